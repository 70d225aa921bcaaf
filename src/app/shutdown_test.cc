#include "app/shutdown.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "actor/registry.h"
#include "actor/test_support.h"
#include "log/capture.h"

namespace brelm::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using actor::test::Call;
using actor::test::Finish;
using actor::test::Fixture;
using actor::test::Session;
using protocol::status::Status;

std::vector<std::string> messages(const log::ScopedCapture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) {
    if (e.target == "brelm") out.push_back(e.message);
  }
  return out;
}

// An idle session gets nothing; a turn that ends within the grace gets
// nothing either; one that outlives it is told to shut down.
TEST(SessionDrainTest, OnlyATurnPastTheGraceIsShutDown) {
  log::ScopedCapture capture;
  Fixture f;
  f.run([&capture](Fixture& f) -> asio::awaitable<void> {
    auto timer = std::make_shared<async::ManualTimer>();
    ShutdownHandles handles;
    handles.actors = std::shared_ptr<actor::ActorRegistry>(std::shared_ptr<void>(), &f.registry);
    handles.timer = timer;
    auto executor = co_await asio::this_coro::executor;

    Session idle = co_await f.create();
    Session quick = co_await f.create();
    Session slow = co_await f.create();
    co_await actor::test::prompt(quick, "quick");
    Call quick_turn = co_await f.next_call();
    co_await actor::test::prompt(slow, "slow");
    Call slow_turn = co_await f.next_call();
    bool ok = co_await actor::test::status_becomes(quick, Status::kRunning);
    EXPECT_TRUE(ok);
    ok = co_await actor::test::status_becomes(slow, Status::kRunning);
    EXPECT_TRUE(ok);

    auto stopping = async::spawn(executor, stop_all_actors(30s, handles));
    // Both running drains wait on the clock.
    ok = co_await actor::test::eventually([&] { return timer->sleepers() >= 2; });
    EXPECT_TRUE(ok);
    (void)quick_turn.release.send(Finish::kComplete);
    ok = co_await actor::test::status_becomes(quick, Status::kIdle);
    EXPECT_TRUE(ok);
    timer->advance(30s);
    // The slow turn is aborted by Op::Shutdown; the drain then ends.
    ok = co_await actor::test::status_becomes(slow, Status::kShutdown);
    EXPECT_TRUE(ok);
    auto stopped = co_await stopping.join();
    EXPECT_TRUE(stopped.ok());

    EXPECT_EQ(messages(capture),
              std::vector<std::string>{"in-flight turn outlived the shutdown grace period, aborting"});
    EXPECT_EQ(capture.events().empty() ? "" : capture.events().back().field("session").value_or(""),
              slow.id);
    // Neither the idle session nor the one that finished in time was told.
    for (const Session* s : {&idle, &quick}) {
      auto status = f.registry.get_status(s->id);
      EXPECT_TRUE(status && status->get() == Status::kIdle) << s->id;
    }
  });
}

// A session whose dispatcher never reads its operations (the channel full)
// while its turn runs on: the drain warns once the send's room has passed,
// waits out the turn's last chance, and ends without it.
TEST(SessionDrainTest, AWedgedDispatcherIsWarnedAboutAndLeftToTheExit) {
  log::ScopedCapture capture;
  Fixture f;
  f.run([&capture](Fixture& f) -> asio::awaitable<void> {
    auto timer = std::make_shared<async::ManualTimer>();
    ShutdownHandles handles;
    handles.actors = std::shared_ptr<actor::ActorRegistry>(std::shared_ptr<void>(), &f.registry);
    handles.timer = timer;
    handles.durations.op_send_limit = 1s;
    handles.durations.after_abort = 10s;
    auto executor = co_await asio::this_coro::executor;

    auto [op_tx, op_rx] = async::channel<actor::Op>(1);
    auto [status_tx, status_rx] = async::watch_channel<Status>(Status::kRunning);
    auto [events_tx, events_rx] = async::broadcast_channel<actor::Event>(4);
    auto [ordered_tx, ordered_rx] = async::unbounded_channel<actor::Event>();
    auto filled = op_tx.try_send(actor::Op{protocol::op::Cancel{}});
    EXPECT_TRUE(filled.ok());
    auto entry = std::shared_ptr<actor::AgentEntry>(new actor::AgentEntry{
        .handles = actor::ActorHandles{.op_tx = op_tx,
                                       .status_rx = status_rx,
                                       .events = events_tx,
                                       .ordered_tx = ordered_tx,
                                       .stream_buffer = {},
                                       .model_selection = {},
                                       .inbox = {}},
        .log = nullptr,
        .log_id = "",
        .queue = {},
        .metadata_mu = {},
        .metadata = {},
        .compacting = {},
        .followers = std::make_shared<std::atomic<uint64_t>>(0),
        .idle_mu = {},
        .idle_since = std::nullopt});
    EXPECT_TRUE(f.registry.insert_if_absent("wedged", entry));

    auto draining = async::spawn(executor, drain_session_on_shutdown("wedged", 30s, handles));
    const std::vector<std::string> expected{
        "in-flight turn outlived the shutdown grace period, aborting",
        "Op::Shutdown send timed out (dispatcher wedged?) — proceeding anyway"};
    for (std::size_t step = 0; step < expected.size(); ++step) {
      bool waiting = co_await actor::test::eventually(
          [&] { return timer->sleepers() >= 1 && messages(capture).size() == step; });
      EXPECT_TRUE(waiting) << step;
      timer->advance(step == 0 ? 30s : 1s);
    }
    // The turn's last chance after the abort: it ignores it too.
    bool waiting = co_await actor::test::eventually(
        [&] { return timer->sleepers() >= 1 && messages(capture).size() == 2; });
    EXPECT_TRUE(waiting);
    timer->advance(10s);
    auto drained = co_await draining.join();
    EXPECT_TRUE(drained.ok());
    EXPECT_EQ(messages(capture), expected);
    (void)f.registry.remove("wedged");
  });
}

}  // namespace
}  // namespace brelm::app
