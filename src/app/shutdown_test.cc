#include "app/shutdown.h"

#include <gtest/gtest.h>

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

// A running turn is interrupted at once, without waiting for it to end on
// its own (the stop has seconds, a turn may take minutes), and closed in
// the log as interrupted; an idle session is left alone.
TEST(SessionDrainTest, ARunningTurnIsInterruptedAtOnceAndClosedInTheLog) {
  log::ScopedCapture capture;
  Fixture f;
  f.run([&capture](Fixture& f) -> asio::awaitable<void> {
    auto timer = std::make_shared<async::ManualTimer>();
    ShutdownHandles handles;
    handles.actors = std::shared_ptr<actor::ActorRegistry>(std::shared_ptr<void>(), &f.registry);
    handles.timer = timer;

    Session idle = co_await f.create();
    Session busy = co_await f.create();
    co_await actor::test::prompt(busy, "work");
    Call turn = co_await f.next_call();  // held: the turn runs until aborted
    bool ok = co_await actor::test::status_becomes(busy, Status::kRunning);
    EXPECT_TRUE(ok);

    // No clock moves: nothing waits for a grace.
    co_await stop_all_actors(handles);
    auto status = f.registry.get_status(busy.id);
    EXPECT_TRUE(status && status->get() == Status::kShutdown);
    std::optional<std::string> reason;
    for (const auto& e : busy.log->entries()) {
      if (const auto* end = std::get_if<session_log::TurnEnd>(&e.kind)) reason = end->reason;
    }
    EXPECT_EQ(reason, "interrupted");

    EXPECT_EQ(messages(capture), std::vector<std::string>{"shutdown: interrupting the running turn"});
    EXPECT_EQ(capture.events().empty() ? "" : capture.events().back().field("session").value_or(""),
              busy.id);
    status = f.registry.get_status(idle.id);
    EXPECT_TRUE(status && status->get() == Status::kIdle);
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

    auto draining = async::spawn(executor, drain_session_on_shutdown("wedged", handles));
    const std::vector<std::string> expected{
        "shutdown: interrupting the running turn",
        "Op::Shutdown send timed out (dispatcher wedged?) — proceeding anyway"};
    // The send waits for room until its limit.
    bool sending = co_await actor::test::eventually(
        [&] { return timer->sleepers() >= 1 && messages(capture).size() == 1; });
    EXPECT_TRUE(sending);
    timer->advance(1s);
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
