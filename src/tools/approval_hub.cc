/*
 * Fits the generic reply hub to approvals and runs the asking side of a request. A request gets a
 * fresh id, goes out as a notice carrying a one-shot responder, and waits on the other end of it.
 * The consumer registers id and responder with the hub, after which decide() can wake the waiter.
 * The sink and the hub that create() returns share state, so a decision made through one reaches a
 * request made through the other.
 */
#include "tools/approval_hub.h"

#include "base/uuid.h"

namespace brelm::tools {

ApprovalHub::ApprovalHub(std::shared_ptr<const base::Clock> clock)
    : ReplyHub(std::move(clock),
               ReplyHubTexts{"duplicate decision for approval: ",
                             "approval expired or was cancelled before it was decided: ",
                             "unknown approval id: "}) {}

base::Result<void, std::string> ApprovalHub::decide(std::string_view id,
                                                    ApprovalResponse response) const {
  // Taken before the move: call arguments are evaluated in no fixed order, so reading it inside
  // the call could see a moved-from response.
  const std::string_view outcome = response.outcome();
  return deliver(id, std::move(response), outcome);
}

std::tuple<std::shared_ptr<HubApprovalSink>, async::Receiver<PendingApproval>, ApprovalHub>
HubApprovalSink::create(std::shared_ptr<const base::Clock> clock) {
  auto [tx, rx] = async::channel<PendingApproval>(kNoticeCapacity);
  ApprovalHub hub(std::move(clock));
  auto sink = std::make_shared<HubApprovalSink>(std::move(tx), hub);
  return {std::move(sink), std::move(rx), std::move(hub)};
}

asio::awaitable<ApprovalResult> HubApprovalSink::request_with_source(
    std::optional<std::string> session_id, std::string tool_name, const json::Value& arguments,
    std::optional<protocol::ApprovalSource> source, std::string kept_place) {
  const std::string id = base::Uuid::new_v4().to_string();
  ApprovalHub hub = hub_;
  async::Sender<PendingApproval> notices = notices_;
  auto [responder, reply] = async::oneshot_channel<ApprovalResponse>();
  PendingApproval notice{id, std::move(session_id), std::move(tool_name), arguments,
                         std::move(source), std::move(responder), std::move(kept_place)};
  auto sent = co_await notices.send(std::move(notice));
  if (!sent) {
    co_return base::Fail(std::string("approval channel closed -- no consumer"));
  }
  // Armed once the notice is queued: if the frame is destroyed during the wait, the id is
  // cancelled in the hub.
  WithdrawGuard<ApprovalHub> guard{hub, id};
  std::optional<ApprovalResponse> answer = co_await reply.recv();
  guard.armed = false;
  if (!answer) co_return base::Fail(std::string("approval reply dropped"));
  co_return std::move(*answer);
}

}  // namespace brelm::tools
