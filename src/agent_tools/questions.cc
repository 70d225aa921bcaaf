/*
 * Joins a suspended asking call to a reply that arrives later under its id. ask makes the id and a
 * one-shot channel, queues the sending end with the notice and waits on the receiving end; once
 * the consumer has registered that sender in the hub, answer delivers through it.
 */
#include "agent_tools/questions.h"

#include "base/uuid.h"

namespace brelm::agent_tools {

using tools::AskError;
using tools::AskResult;

namespace {

// What the settle callback is told of a delivered result.
std::string_view settle_outcome(const AskResult& result) {
  // Tests for success, not content: a JSON null is "answered".
  if (result) return "answered";
  return result.error().kind == AskError::Kind::kDismissed ? "dismissed" : "cancelled";
}

}  // namespace

QuestionHub::QuestionHub(std::shared_ptr<const base::Clock> clock)
    : ReplyHub(std::move(clock),
               tools::ReplyHubTexts{"duplicate answer for question: ",
                                    "question expired or was cancelled before it was answered: ",
                                    "unknown question id: "}) {}

base::Result<void, std::string> QuestionHub::answer(std::string_view id, AskResult result) const {
  // Must be worked out before `result` is moved into the reply.
  const std::string_view outcome = settle_outcome(result);
  return deliver(id, QuestionReply{std::move(result)}, outcome);
}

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
  // With these copies in the coroutine frame, the wait no longer reads the sink's members.
  QuestionHub hub = hub_;
  async::Sender<PendingQuestion> notices = notices_;
  auto [reply_tx, reply] = async::oneshot_channel<QuestionReply>();
  PendingQuestion notice{id, std::move(session_id), std::move(questions), std::move(reply_tx)};
  auto sent = co_await notices.send(std::move(notice));
  if (!sent) {
    co_return base::Fail(
        AskError{AskError::Kind::kAborted, "user question channel closed -- no consumer"});
  }
  // From here on, dropping the call cancels the id in the hub.
  tools::WithdrawGuard<QuestionHub> guard{hub, id};
  std::optional<QuestionReply> answer = co_await reply.recv();
  if (!answer) {
    // Refused or withdrawn by the hub: the guard records it as cancelled.
    co_return base::Fail(AskError{AskError::Kind::kAborted, "user question reply dropped"});
  }
  // Disarmed because the hub has already settled this id by delivering.
  guard.armed = false;
  co_return std::move(answer->result);
}

}  // namespace brelm::agent_tools
