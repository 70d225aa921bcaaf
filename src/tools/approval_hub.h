// ApprovalHub: the one place where a call that needs the user's consent
// waits for the decision, and where a decision from any client reaches the
// waiting call: the reply hub of reply_hub.h (its states, memory of settled
// ids and locking) with the approval texts. One hub per process; copies
// share all state.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "async/channel.h"
#include "async/oneshot.h"
#include "base/clock.h"
#include "base/result.h"
#include "tools/approval.h"
#include "tools/reply_hub.h"

namespace brelm::tools {

class ApprovalHub : public ReplyHub<ApprovalResponse> {
 public:
  explicit ApprovalHub(std::shared_ptr<const base::Clock> clock = base::real_clock());

  // Delivers the decision; the settle callback is told "allow" or "deny".
  // Errors (each followed by the id): "duplicate decision for approval: ",
  // "approval expired or was cancelled before it was decided: ",
  // "unknown approval id: ".
  base::Result<void, std::string> decide(std::string_view id, ApprovalResponse response) const;
};

// The approval sink of every session the process serves: turns a request
// into a PendingApproval notice on a bounded channel of 16, waits without a
// time limit for the hub to deliver the decision, and cancels the request
// in the hub when the waiting call is dropped.
class HubApprovalSink final : public ApprovalSink {
 public:
  static constexpr std::size_t kNoticeCapacity = 16;

  // The sink, the receiving end of its notice channel (for the one
  // consumer), and the hub whose state the sink shares.
  static std::tuple<std::shared_ptr<HubApprovalSink>, async::Receiver<PendingApproval>,
                    ApprovalHub>
  create(std::shared_ptr<const base::Clock> clock = base::real_clock());

  HubApprovalSink(async::Sender<PendingApproval> notices, ApprovalHub hub)
      : notices_(std::move(notices)), hub_(std::move(hub)) {}

  // Errors: "approval channel closed -- no consumer", "approval reply
  // dropped".
  asio::awaitable<ApprovalResult> request_with_source(
      std::optional<std::string> session_id, std::string tool_name, const json::Value& arguments,
      std::optional<protocol::ApprovalSource> source, std::string kept_place) override;

 private:
  async::Sender<PendingApproval> notices_;
  ApprovalHub hub_;
};

}  // namespace brelm::tools
