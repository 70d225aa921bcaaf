// A live session with the real turn engine against the scripted provider
// over loopback: a prompt streams into the buffer, a cancel stops the
// engine mid-stream and closes the turn, and the queued prompt runs with
// the next one to completion.
#include <gtest/gtest.h>

#include "actor/session.h"
#include "actor/test_support.h"
#include "async/test_support.h"
#include "persistence/session_log.h"
#include "agent/test_support.h"

namespace brelm::actor {
namespace {

namespace asio = boost::asio;
namespace ev = protocol::event;
namespace op = protocol::op;
using agent::test::ScriptedReply;
using agent::test::TurnHarness;
using protocol::status::Status;
using Strings = std::vector<std::string>;

TEST(ActorWithTurnEngine, StreamCancelQueueAndCompleteThroughTheEngine) {
  TurnHarness h;
  h.provider.enqueue(ScriptedReply().text("Hel").stall());
  h.provider.enqueue(ScriptedReply().text("done").usage(10, 2));
  // The harness owns the engine and outlives every session below.
  std::shared_ptr<turn_runner::TurnRunner> engine(&h.machine(), [](turn_runner::TurnRunner*) {});
  // On a manual clock the stop deadline never passes: the engine itself
  // must give way to the cancel.
  auto timer = std::make_shared<async::ManualTimer>();
  ActorRegistry registry(timer);

  async::testing::block_on(h.rt, [](ActorRegistry& registry, std::shared_ptr<turn_runner::TurnRunner> engine,
                   TurnHarness& h) -> asio::awaitable<void> {
    const std::string id = h.log->session_id().to_string();
    config::Config config = h.config;
    auto created = co_await session_create(registry, std::move(config), id, SessionMetadata{},
                                           engine, h.log);
    EXPECT_TRUE(created.ok());
    if (!created.ok()) co_return;
    test::Session s{id, h.log, std::move(*created)};
    auto follower = *registry.subscribe(id);

    co_await test::prompt(s, "hi");
    // The answer streams into the buffer a late follower reads.
    std::function<bool()> streaming = [&] {
      auto snap = registry.get_stream_snapshot(id);
      return snap && snap->active && snap->text == "Hel";
    };
    EXPECT_TRUE(co_await test::eventually(std::move(streaming)));
    EXPECT_EQ(s.h.status_rx.get(), Status::kRunning);

    co_await test::prompt(s, "queued");
    co_await test::send_op<op::Cancel>(s);
    EXPECT_TRUE(co_await test::status_becomes(s, Status::kIdle));
    Strings records = agent::test::describe_all(*h.log);
    EXPECT_EQ(records.back(), "turn_end 1 interrupted");
    EXPECT_FALSE(s.h.inbox.is_empty());  // the queued prompt waits

    co_await test::prompt(s, "next");
    // Followers saw the first turn end interrupted, then the second
    // complete.
    std::vector<ev::TurnEnded> ended;
    while (ended.size() < 2) {
      auto e = co_await async::with_timeout(test::kPatience, follower.recv());
      EXPECT_TRUE(e.ok());
      if (!e.ok()) co_return;
      if (!e->ok()) continue;  // a lag notice
      if (auto* t = std::get_if<ev::TurnEnded>(&(*e)->value)) ended.push_back(*t);
    }
    EXPECT_EQ(ended[0].reason.kind, ev::TurnEndReason::Kind::kInterrupted);
    EXPECT_EQ(ended[1].turn, 2u);
    EXPECT_EQ(ended[1].reason.kind, ev::TurnEndReason::Kind::kCompleted);
    EXPECT_TRUE(co_await test::status_becomes(s, Status::kIdle));

    // The second turn got both prompts, in order, and the answer.
    Strings users;
    std::string answer;
    for (const auto& e : h.log->entries()) {
      const auto* m = std::get_if<session_log::Message>(&e.kind);
      if (!m || m->turn != 2) continue;
      if (m->message.role == protocol::Role::kUser && !m->message.source) {
        users.push_back(m->message.text());
      }
      if (m->message.role == protocol::Role::kAssistant) answer = m->message.text();
    }
    EXPECT_EQ(users, (Strings{"queued", "next"}));
    EXPECT_EQ(answer, "done");

    co_await test::send_op<op::Shutdown>(s);
    EXPECT_TRUE(co_await test::status_becomes(s, Status::kShutdown));
  }(registry, engine, h));
}

}  // namespace
}  // namespace brelm::actor
