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
// Per question id: unknown -> pending (register admitted it) -> answered
// (answer delivered, a dismissal included) or cancelled (cancel, or answer
// found the asker gone) -> unknown again once a later recording finds it
// 3600 s old. Settled ids are remembered so that a late or repeated answer
// gets a precise error.
//
// Thread-safety: every hub operation may be called from any thread; none
// suspends. The pending map, the settled ids and the settle slot each have
// their own short-held mutex and no operation holds two at once; the settle
// callback runs with no hub lock held.
#pragma once

#include <functional>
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

class QuestionHub {
 public:
  // (question id, session id or none, "answered", "dismissed" or "cancelled")
  using SettleCallback = std::function<void(std::string_view, std::optional<std::string_view>,
                                            std::string_view)>;

  explicit QuestionHub(std::shared_ptr<const base::Clock> clock = base::real_clock());

  // Admits a pending question; false (and `reply` closed unused) when the
  // id was settled already or the asker is gone. An entry with the same id
  // is replaced and its asker sees a closed reply.
  bool register_pending(std::string id, std::optional<std::string> session_id,
                        async::OneshotSender<QuestionReply> reply) const;
  // Delivers an answer, or an AskError (a dismissal from a client). Errors
  // (each followed by the id): "duplicate answer for question: ",
  // "question expired or was cancelled before it was answered: ",
  // "unknown question id: ".
  base::Result<void, std::string> answer(std::string_view id, tools::AskResult result) const;
  // Withdraws a pending question (its asker sees a closed reply) and
  // remembers the id as cancelled, unless it was answered.
  void cancel(std::string_view id) const;
  // Replaces the callback told of every delivered answer.
  void set_on_settle(std::shared_ptr<SettleCallback> callback) const;

  // Questions pending now (for tests and diagnostics).
  std::size_t pending_count() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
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
