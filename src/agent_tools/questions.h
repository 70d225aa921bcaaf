// Questions to the user: the hub where an asking tool call waits for the
// answer, and the sink through which it asks.
//
// A tool asks through HubQuestionSink, which queues a PendingQuestion on a
// bounded channel of 16 for whoever serves the user (the server's question
// consumer, or the headless `run`), and waits on the question's one-shot
// reply without a time limit. The consumer registers the question in the
// QuestionHub; an answer or a dismissal from any client reaches the hub by
// id and is delivered to the waiting call.
//
// The hub is the reply hub of tools/reply_hub.h (its states, memory of
// settled ids and locking) with the question texts. A dismissal from a
// client is delivered like an answer.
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
#include "json/value.h"
#include "tools/agent_services.h"
#include "tools/reply_hub.h"

namespace brelm::agent_tools {

namespace asio = boost::asio;

// What reaches the asker over its one-shot reply channel.
struct QuestionReply {
  tools::AskResult result{json::Value()};
};

// The notice a sink queues for the question consumer.
struct PendingQuestion {
  std::string id;  // a fresh v4 UUID, 36 characters
  std::optional<std::string> session_id;
  json::Value questions;  // the asking tool's payload, untouched
  async::OneshotSender<QuestionReply> reply;
};

class QuestionHub : public tools::ReplyHub<QuestionReply> {
 public:
  explicit QuestionHub(std::shared_ptr<const base::Clock> clock = base::real_clock());

  // Delivers an answer, or an AskError (a dismissal from a client); the
  // settle callback is told "answered", "dismissed" (an AskError of that
  // kind) or "cancelled" (any other AskError). Errors (each followed by the
  // id): "duplicate answer for question: ", "question expired or was
  // cancelled before it was answered: ", "unknown question id: ".
  base::Result<void, std::string> answer(std::string_view id, tools::AskResult result) const;
};

// The question sink of every session the process serves.
class HubQuestionSink final : public tools::UserQuestionSink {
 public:
  static constexpr std::size_t kNoticeCapacity = 16;

  // The sink, the receiving end of its notice channel (for the one
  // consumer), and the hub whose state the sink shares.
  static std::tuple<std::shared_ptr<HubQuestionSink>, async::Receiver<PendingQuestion>,
                    QuestionHub>
  create(std::shared_ptr<const base::Clock> clock = base::real_clock());

  HubQuestionSink(async::Sender<PendingQuestion> notices, QuestionHub hub)
      : notices_(std::move(notices)), hub_(std::move(hub)) {}

  // Waits while all 16 slots are taken. Aborted kinds: "user question
  // channel closed -- no consumer", "user question reply dropped". A
  // dropped (cancelled) ask cancels its question in the hub.
  asio::awaitable<tools::AskResult> ask(std::optional<std::string> session_id,
                                        json::Value questions) override;

 private:
  async::Sender<PendingQuestion> notices_;
  QuestionHub hub_;
};

}  // namespace brelm::agent_tools
