#include "app/consumers.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "actor/registry.h"
#include "actor/test_support.h"
#include "log/capture.h"
#include "persistence/session_log.h"
#include "session_log/entry.h"

namespace brelm::app {
namespace {

namespace asio = boost::asio;
namespace sl = session_log;
namespace ev = protocol::event;
using actor::test::Fixture;
using actor::test::Session;

template <class Kind>
std::size_t records_of(const Session& s) {
  std::size_t n = 0;
  for (const auto& e : s.log->entries()) n += std::holds_alternative<Kind>(e.kind) ? 1 : 0;
  return n;
}

std::shared_ptr<actor::ActorRegistry> shared(Fixture& f) {
  return std::shared_ptr<actor::ActorRegistry>(std::shared_ptr<void>(), &f.registry);
}

// Until an event of kind `E` arrives (others are skipped).
template <class E>
asio::awaitable<std::optional<E>> next_of(async::BroadcastReceiver<ev::Event>& events) {
  for (;;) {
    auto got = co_await events.recv();
    if (!got) co_return std::nullopt;
    if (const E* e = std::get_if<E>(&got->value)) co_return *e;
  }
}

// Registers `id` with `hub` for the session and withdraws it unanswered
// (as a dropped call does): by the time its settled event comes, the log
// holds it settled "cancelled".
template <class Reply, class Record, class Hub, class Settled>
asio::awaitable<void> expect_withdrawal_recorded(const Hub& hub, std::string id,
                                                 std::string Settled::*id_of, const Session& s,
                                                 async::BroadcastReceiver<ev::Event>& events) {
  auto [tx, rx] = async::oneshot_channel<Reply>();
  EXPECT_TRUE(hub.register_pending(id, s.id, std::move(tx)));
  const std::size_t before = records_of<Record>(s);
  hub.cancel(id);
  std::optional<Settled> settled = co_await next_of<Settled>(events);
  EXPECT_TRUE(settled && (*settled).*id_of == id && settled->outcome == "cancelled");
  EXPECT_EQ(records_of<Record>(s), before + 1);
  EXPECT_EQ(std::get<Record>(s.log->entries().back().kind).outcome, "cancelled");
}

// A question for a live session: the hub holds it, then the log, then the
// followers learn of it (the record is there when the event is); its
// answer is recorded and announced with the hub's outcome. One withdrawn
// unanswered (its call dropped by a cancel or a stop) is settled
// "cancelled" in the log by the time its followers hear of it. A question
// without a session is answerable and leaves no trace.
TEST(QuestionConsumer, RegistersRecordsAnnouncesAndSettles) {
  Fixture f;
  f.run([](Fixture& f) -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    Session s = co_await f.create();
    auto events = *f.registry.subscribe(s.id);
    agent_tools::QuestionHub hub;
    tools::ApprovalHub approvals;
    install_settle_callbacks(hub, approvals, shared(f), executor);
    auto [tx, rx] = async::channel<agent_tools::PendingQuestion>(16);
    auto consumer = async::spawn(executor, question_consumer(std::move(rx), hub, shared(f)));

    auto [reply_tx, reply_rx] = async::oneshot_channel<agent_tools::QuestionReply>();
    agent_tools::PendingQuestion q1{"q1", s.id, json::Value::parse(R"([{"q":"?"}])").value(),
                                    std::move(reply_tx)};
    auto sent = co_await tx.send(std::move(q1));
    EXPECT_TRUE(sent.ok());
    auto asked = co_await next_of<ev::QuestionAsked>(events);
    EXPECT_TRUE(asked && asked->question_id == "q1");
    EXPECT_EQ(records_of<sl::UserQuestion>(s), 1u);
    EXPECT_EQ(hub.pending_count(), 1u);

    EXPECT_TRUE(hub.answer("q1", tools::AskResult(json::Value::parse(R"({"a":1})").value())).ok());
    auto settled = co_await next_of<ev::QuestionSettled>(events);
    EXPECT_TRUE(settled && settled->outcome == "answered");
    EXPECT_EQ(records_of<sl::UserQuestionSettled>(s), 1u);
    auto answer = co_await reply_rx.recv();
    EXPECT_TRUE(answer && answer->result.ok());

    // No session: registered and answerable, nothing recorded anywhere.
    auto [lone_tx, lone_rx] = async::oneshot_channel<agent_tools::QuestionReply>();
    agent_tools::PendingQuestion q2{"q2", std::nullopt, json::Value(), std::move(lone_tx)};
    sent = co_await tx.send(std::move(q2));
    EXPECT_TRUE(sent.ok());
    std::function<bool()> registered = [&] { return hub.pending_count() == 1; };
    const bool held = co_await actor::test::eventually(std::move(registered));
    EXPECT_TRUE(held);
    EXPECT_TRUE(hub.answer("q2", tools::AskResult(json::Value())).ok());
    EXPECT_EQ(records_of<sl::UserQuestion>(s) + records_of<sl::UserQuestionSettled>(s), 2u);

    co_await expect_withdrawal_recorded<agent_tools::QuestionReply, sl::UserQuestionSettled>(
        hub, "q3", &ev::QuestionSettled::question_id, s, events);

    // A closed queue ends the consumer.
    { auto closing = std::move(tx); }
    auto ended = co_await consumer.join();
    EXPECT_TRUE(ended.ok());
  });
}

// An approval arrives the same way; a decision settles it, and so does its
// withdrawal.
TEST(ApprovalConsumer, RegistersRecordsAnnouncesAndSettles) {
  Fixture f;
  f.run([](Fixture& f) -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    Session s = co_await f.create();
    auto events = *f.registry.subscribe(s.id);
    agent_tools::QuestionHub questions;
    tools::ApprovalHub hub;
    install_settle_callbacks(questions, hub, shared(f), executor);
    auto [tx, rx] = async::channel<tools::PendingApproval>(16);
    auto consumer = async::spawn(executor, approval_consumer(std::move(rx), hub, shared(f)));

    auto [reply_tx, reply_rx] = async::oneshot_channel<tools::ApprovalResponse>();
    protocol::ApprovalSource source{"code_cell", "c1", std::nullopt, "build", 2};
    tools::PendingApproval a1{"a1", s.id, "shell", json::Value::parse(R"({"cmd":"ls"})").value(),
                              source, std::move(reply_tx)};
    auto sent = co_await tx.send(std::move(a1));
    EXPECT_TRUE(sent.ok());
    auto asked = co_await next_of<ev::ApprovalRequested>(events);
    EXPECT_TRUE(asked && asked->tool_name == "shell" && asked->source == source);
    EXPECT_EQ(records_of<sl::ApprovalRequest>(s), 1u);

    EXPECT_TRUE(hub.decide("a1", tools::ApprovalResponse::deny("no")).ok());
    auto settled = co_await next_of<ev::ApprovalSettled>(events);
    EXPECT_TRUE(settled && settled->approval_id == "a1" && settled->outcome == "deny");
    EXPECT_EQ(records_of<sl::ApprovalRequestSettled>(s), 1u);

    co_await expect_withdrawal_recorded<tools::ApprovalResponse, sl::ApprovalRequestSettled>(
        hub, "a2", &ev::ApprovalSettled::approval_id, s, events);
    { auto closing = std::move(tx); }
    auto ended = co_await consumer.join();
    EXPECT_TRUE(ended.ok());
  });
}

// One entry whose processing throws is logged and lost; the next is
// processed.
TEST(PendingConsumer, AThrowingEntryIsContained) {
  log::ScopedCapture capture;
  async::Runtime rt;
  rt.block_on([&capture]() -> asio::awaitable<void> {
    auto [tx, rx] = async::channel<agent_tools::PendingQuestion>(4);
    std::vector<std::string> done;
    std::function<asio::awaitable<void>(agent_tools::PendingQuestion)> work =
        [&done](agent_tools::PendingQuestion q) -> asio::awaitable<void> {
      if (q.id == "q1") throw std::runtime_error("boom");
      done.push_back(q.id);
      co_return;
    };
    for (const char* id : {"q1", "q2"}) {
      auto [reply, unused] = async::oneshot_channel<agent_tools::QuestionReply>();
      agent_tools::PendingQuestion q{id, std::nullopt, json::Value(), std::move(reply)};
      auto sent = co_await tx.send(std::move(q));
      EXPECT_TRUE(sent.ok());
    }
    { auto closing = std::move(tx); }
    std::string prefix = "question consumer: processing panicked: ";
    co_await consume_pending(std::move(rx), std::move(work), std::move(prefix));
    EXPECT_EQ(done, std::vector<std::string>{"q2"});
    std::vector<std::string> errors;
    for (const auto& e : capture.events()) {
      if (e.level == log::Level::error) errors.push_back(e.message);
    }
    EXPECT_EQ(errors.size(), 1u);
    const std::string error = errors.empty() ? "" : errors[0];
    EXPECT_TRUE(error.starts_with("question consumer: processing panicked: ")) << error;
    EXPECT_NE(error.find("boom"), std::string::npos) << error;
  }());
}

}  // namespace
}  // namespace brelm::app
