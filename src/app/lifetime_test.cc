#include "app/lifetime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "async/runtime.h"
#include "async/test_support.h"

namespace brelm::app {
namespace {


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
      {"the end of input", "{\"type\":\"stop\"}\n", StdinLifetimeEnd::kParentGone},
      {"a line that is not UTF-8 ends the input", "\xff\n{\"type\":\"shutdown\"}\n",
       StdinLifetimeEnd::kParentGone},
  };
  async::Runtime rt({.worker_threads = 2});
  for (const Case& c : cases) {
    FedPipe pipe(c.input);
    const StdinLifetimeEnd got =
        async::testing::block_on(rt, watch_stdin_lifetime(async::spawn_line_reader(pipe.fds[0])));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

ShutdownWatcherInputs watcher_inputs(async::WatchReceiver<bool> flag, bool lifetime_stdin, int fd) {
  ShutdownWatcherInputs inputs;
  inputs.shutdown_flag = std::move(flag);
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
  // With the option, a shutdown line on stdin, or its end (the spawner
  // gone).
  for (const std::string input : {"{\"type\":\"shutdown\"}\n", ""}) {
    FedPipe pipe(input);
    auto [tx, rx] = async::watch_channel<bool>(false);
    EXPECT_EQ(async::testing::block_on(rt, shutdown_watcher(watcher_inputs(rx, true, pipe.fds[0]))),
              ShutdownTrigger::kStdinLifetime)
        << input;
  }
}

}  // namespace
}  // namespace brelm::app
