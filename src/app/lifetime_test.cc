#include "app/lifetime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "actor/registry.h"
#include "actor/test_support.h"
#include "async/runtime.h"
#include "async/test_support.h"

namespace brelm::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using actor::test::Call;
using actor::test::Finish;
using actor::test::Fixture;
using actor::test::Session;

TEST(ControlLineTest, OnlyAShutdownMessageCounts) {
  struct Case {
    std::string line;
    bool shutdown;
  };
  const std::vector<Case> cases = {
      {"{\"type\":\"shutdown\"}\n", true},
      {" \t{\"type\":\"shutdown\"} \r\n", true},
      {"{\"type\":\"shutdown\",\"why\":1}\n", true},
      {"[\"shutdown\"]\n", true},
      {"{\"type\":\"shutdown\"}", true},  // the last line may lack its feed
      {"{\"type\":\"Shutdown\"}\n", false},
      {"{\"type\":\"stop\"}\n", false},
      {"{\"type\":1}\n", false},
      {"{\"type\":\"shutdown\",\"type\":\"shutdown\"}\n", false},  // repeated
      {"shutdown\n", false},
      {"{}\n", false},
      {"{\"type\":\"shutdown\"}x\n", false},
      {"\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_shutdown_control_line(c.line), c.shutdown) << c.line;
}

// A pipe whose write end is fed `input` and closed by a thread. The read
// end stays open, as the program's stdin does: the line reader's thread is
// detached and may still be reading it when the watcher has returned, and
// a closed read end would pass its number to the next pipe, whose input
// that thread would then take.
struct FedPipe {
  explicit FedPipe(std::string input) {
    EXPECT_EQ(::pipe(fds), 0);
    writer = std::thread([input = std::move(input), w = fds[1]] {
      EXPECT_EQ(::write(w, input.data(), input.size()), static_cast<ssize_t>(input.size()));
      ::close(w);
    });
  }
  ~FedPipe() { writer.join(); }
  int fds[2];
  std::thread writer;
};

TEST(StdinLifetimeTest, EndsOnAShutdownLineOrTheEndOfInput) {
  struct Case {
    const char* name;
    std::string input;
    StdinLifetimeEnd want;
  };
  const std::vector<Case> cases = {
      {"ignored lines, then shutdown", "hello\n{}\n{\"type\":\"shutdown\"}\nlater\n",
       StdinLifetimeEnd::kStdinShutdownMessage},
      {"a last shutdown line without a feed", "x\n{\"type\":\"shutdown\"}",
       StdinLifetimeEnd::kStdinShutdownMessage},
      {"an over-long line is skipped", std::string(kMaxControlLine + 10, ' ') +
                                           "\n{\"type\":\"shutdown\"}\n",
       StdinLifetimeEnd::kStdinShutdownMessage},
      {"the end of input, no connection open", "{\"type\":\"stop\"}\n",
       StdinLifetimeEnd::kParentGone},
      {"a line that is not UTF-8 ends the input", "\xff\n{\"type\":\"shutdown\"}\n",
       StdinLifetimeEnd::kParentGone},
  };
  async::Runtime rt({.worker_threads = 2});
  for (const Case& c : cases) {
    FedPipe pipe(c.input);
    auto connections = std::make_shared<std::atomic<uint64_t>>(0);
    const StdinLifetimeEnd got = async::testing::block_on(
        rt, watch_stdin_lifetime(async::spawn_line_reader(pipe.fds[0]), nullptr, connections,
                                 std::make_shared<async::ManualTimer>()));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// After the end of stdin with a connection open: the idle deadline starts
// when the last connection closes, a new connection clears it, and a
// session running a turn at the deadline moves it by the busy retry.
TEST(StdinLifetimeTest, IdleWaitFollowsConnectionsAndRunningTurns) {
  Fixture f;
  f.run([](Fixture& f) -> asio::awaitable<void> {
    auto timer = std::make_shared<async::ManualTimer>();
    auto connections = std::make_shared<std::atomic<uint64_t>>(1);
    std::shared_ptr<actor::ActorRegistry> registry(std::shared_ptr<void>(), &f.registry);
    const StdinLifetimeTimings timings{.idle_exit = 900s, .poll = 250ms, .busy_retry = 1s};
    FedPipe pipe("");  // the parent is gone at once

    std::optional<StdinLifetimeEnd> ended;
    auto watched = async::spawn(
        co_await asio::this_coro::executor,
        async::keep_result(watch_stdin_lifetime(async::spawn_line_reader(pipe.fds[0]), registry,
                                                connections, timer, timings),
                           ended));
    // One poll: waits for the watcher to sleep, moves the clock, and waits
    // until it sleeps again or has ended. The watcher's task writes `ended`
    // on its own thread: whether it ended is asked of its handle, and
    // `ended` is read only after the join.
    auto poll = [&](std::chrono::nanoseconds d) -> asio::awaitable<bool> {
      const bool sleeping = co_await actor::test::eventually([&] { return timer->sleepers() > 0; });
      EXPECT_TRUE(sleeping);
      timer->advance(d);
      const bool settled = co_await actor::test::eventually(
          [&] { return watched.is_finished() || timer->sleepers() > 0; });
      EXPECT_TRUE(settled);
      co_return watched.is_finished();
    };

    bool done = co_await poll(2000s);  // open connection: no deadline at all
    EXPECT_FALSE(done);
    connections->store(0);
    done = co_await poll(250ms);  // the deadline is set: now + 900 s
    EXPECT_FALSE(done);
    done = co_await poll(899s);
    EXPECT_FALSE(done);
    connections->store(1);
    done = co_await poll(250ms);  // cleared
    EXPECT_FALSE(done);
    connections->store(0);
    done = co_await poll(250ms);  // set again: now + 900 s
    EXPECT_FALSE(done);

    Session s = co_await f.create();
    co_await actor::test::prompt(s, "busy");
    Call turn = co_await f.next_call();
    const bool running = co_await actor::test::status_becomes(s, protocol::status::Status::kRunning);
    EXPECT_TRUE(running);
    done = co_await poll(900s);  // deadline reached with a turn running: + 1 s
    EXPECT_FALSE(done);
    (void)turn.release.send(Finish::kComplete);
    const bool idle = co_await actor::test::status_becomes(s, protocol::status::Status::kIdle);
    EXPECT_TRUE(idle);
    done = co_await poll(500ms);
    EXPECT_FALSE(done);
    done = co_await poll(500ms);
    EXPECT_TRUE(done);
    auto joined = co_await watched.join();
    EXPECT_TRUE(joined.ok());
    EXPECT_EQ(ended, StdinLifetimeEnd::kIdleTimeout);
  });
}

ShutdownWatcherInputs watcher_inputs(async::WatchReceiver<bool> flag, bool lifetime_stdin, int fd) {
  ShutdownWatcherInputs inputs;
  inputs.shutdown_flag = std::move(flag);
  inputs.ws_connection_count = std::make_shared<std::atomic<uint64_t>>(0);
  inputs.lifetime_stdin = lifetime_stdin;
  inputs.stdin_fd = fd;
  return inputs;
}

TEST(ShutdownWatcherTest, TheFlagOrTheStdinLifetimeEndsIt) {
  async::Runtime rt({.worker_threads = 2});

  {  // A raise ends it; with the option off, stdin is not read.
    FedPipe pipe("{\"type\":\"shutdown\"}\n");
    auto [tx, rx] = async::watch_channel<bool>(false);
    auto watcher = shutdown_watcher(watcher_inputs(rx, false, pipe.fds[0]));
    (void)tx.send(true);
    EXPECT_EQ(async::testing::block_on(rt, std::move(watcher)), ShutdownTrigger::kShutdownFlag);
  }
  {  // A gone sender counts as a raise; a false value does not.
    FedPipe pipe("");
    auto [tx, rx] = async::watch_channel<bool>(false);
    (void)tx.send(false);
    { auto gone = std::move(tx); }
    EXPECT_EQ(async::testing::block_on(rt, shutdown_watcher(watcher_inputs(rx, false, pipe.fds[0]))),
              ShutdownTrigger::kShutdownFlag);
  }
  {  // With the option, a shutdown line on stdin.
    FedPipe pipe("{\"type\":\"shutdown\"}\n");
    auto [tx, rx] = async::watch_channel<bool>(false);
    EXPECT_EQ(async::testing::block_on(rt, shutdown_watcher(watcher_inputs(rx, true, pipe.fds[0]))),
              ShutdownTrigger::kStdinLifetime);
  }
}

}  // namespace
}  // namespace brelm::app
