#include "agent_tools/questions.h"

#include "base/uuid.h"
#include "tools/approval_hub.h"
#include "tools/pending_replies.h"

namespace brelm::agent_tools {

using tools::AskError;
using tools::AskResult;
using tools::Closed;

namespace {

constexpr std::string_view kExpired = "question expired or was cancelled before it was answered: ";

// What the settle callback is told of a delivered result.
std::string_view settle_outcome(const AskResult& result) {
  if (result) return "answered";
  return result.error().kind == AskError::Kind::kDismissed ? "dismissed" : "cancelled";
}

}  // namespace

// An answered question is remembered as Closed::kDecided.
struct QuestionHub::State {
  explicit State(std::shared_ptr<const base::Clock> clock) : closed(std::move(clock)) {}

  tools::PendingReplies<QuestionReply> pending;
  tools::ClosedIds closed;
  tools::SettleSlot<SettleCallback> on_settle;
};

QuestionHub::QuestionHub(std::shared_ptr<const base::Clock> clock)
    : state_(std::make_shared<State>(std::move(clock))) {}

bool QuestionHub::register_pending(std::string id, std::optional<std::string> session_id,
                                   async::OneshotSender<QuestionReply> reply) const {
  // A settled id is never admitted again, and an asker that already left
  // is not worth admitting; either way the reply closes unused.
  if (state_->closed.find(id)) return false;
  if (reply.is_closed()) return false;
  state_->pending.put(std::move(id), {std::move(session_id), std::move(reply)});
  return true;
}

base::Result<void, std::string> QuestionHub::answer(std::string_view id, AskResult result) const {
  auto entry = state_->pending.take(id);
  const std::string key(id);
  if (!entry) {
    std::optional<Closed> closed = state_->closed.find(id);
    if (closed == Closed::kDecided) return base::Fail("duplicate answer for question: " + key);
    if (closed == Closed::kCancelled) return base::Fail(std::string(kExpired) + key);
    return base::Fail("unknown question id: " + key);
  }
  const std::string_view outcome = settle_outcome(result);
  if (!entry->reply.send(QuestionReply{std::move(result)})) {
    state_->closed.remember(key, Closed::kCancelled);
    return base::Fail(std::string(kExpired) + key);
  }
  state_->closed.remember(key, Closed::kDecided);
  std::shared_ptr<SettleCallback> callback = state_->on_settle.get();
  if (callback && *callback) {
    std::optional<std::string_view> session;
    if (entry->session_id) session = *entry->session_id;
    (*callback)(key, session, outcome);
  }
  return {};
}

void QuestionHub::cancel(std::string_view id) const {
  state_->pending.drop(id);  // its asker sees a closed reply
  // An answer is never overwritten by a later cancellation.
  if (state_->closed.find(id) == Closed::kDecided) return;
  state_->closed.remember(std::string(id), Closed::kCancelled);
}

void QuestionHub::set_on_settle(std::shared_ptr<SettleCallback> callback) const {
  state_->on_settle.set(std::move(callback));
}

std::size_t QuestionHub::pending_count() const { return state_->pending.size(); }

std::tuple<std::shared_ptr<HubQuestionSink>, async::Receiver<PendingQuestion>, QuestionHub>
HubQuestionSink::create(std::shared_ptr<const base::Clock> clock) {
  auto [tx, rx] = async::channel<PendingQuestion>(kNoticeCapacity);
  QuestionHub hub(std::move(clock));
  auto sink = std::make_shared<HubQuestionSink>(std::move(tx), hub);
  return {std::move(sink), std::move(rx), std::move(hub)};
}

asio::awaitable<AskResult> HubQuestionSink::ask(std::optional<std::string> session_id,
                                                json::Value questions) {
  const std::string id = base::Uuid::new_v4().to_string();
  QuestionHub hub = hub_;
  async::Sender<PendingQuestion> notices = notices_;
  auto [reply_tx, reply] = async::oneshot_channel<QuestionReply>();
  PendingQuestion notice{id, std::move(session_id), std::move(questions), std::move(reply_tx)};
  auto sent = co_await notices.send(std::move(notice));
  if (!sent) {
    co_return base::Fail(
        AskError{AskError::Kind::kAborted, "user question channel closed -- no consumer"});
  }
  tools::WithdrawGuard<QuestionHub> guard{hub, id};
  std::optional<QuestionReply> answer = co_await reply.recv();
  if (!answer) {
    // Refused or withdrawn by the hub: the guard records it as cancelled.
    co_return base::Fail(AskError{AskError::Kind::kAborted, "user question reply dropped"});
  }
  guard.armed = false;
  co_return std::move(answer->result);
}

}  // namespace brelm::agent_tools
