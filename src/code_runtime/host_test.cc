// The supervisor on the manual clock, with fault hosts: back-off, disabling,
// one start for concurrent requests, and shutdown.
#include <gtest/gtest.h>

#include "base/test_files.h"
#include "code_runtime/host.h"
#include "code_runtime/test_support.h"
#include "json/writer.h"
#include "log/capture.h"

namespace brelm::code_runtime {
namespace {

using namespace code_protocol;
using namespace test;
namespace asio = boost::asio;

// Runs starts and cells through a ProcessHost and checks what the supervisor answers, how often it
// launches and what it logs. The host binary is reached through a symbolic link that can be
// re-pointed, so one supervisor may meet a failing host and then a working one. The manual timer
// moves only when a test advances it, which makes the back-off limits exact; the live shutdown
// test uses the real timer instead. Scripted cells carry their actions as JSON, with the wanted
// value spliced in as raw JSON text.
std::string done_cell_actions(const std::string& value) {
  return R"([{"send":{"type":"done","cell_id":"$cell","output_count":0,"outcome":{"status":"ok","value":)" +
         value + "}}}]";
}

class SupervisorTest : public ::testing::Test {
 protected:
  // The host binary is a link the test may point elsewhere between starts.
  std::shared_ptr<ProcessHost> host_at_link(std::string_view target) {
    point_link_to(target);
    // launch() looks up the host path afresh each time, so a link re-pointed later takes effect at
    // the next start. The fixture's launcher is replaced here, so launches() counts from zero for
    // each host made.
    launcher_ = std::make_shared<CountingLauncher>(
        std::make_shared<ProcessLauncher>(options_for(dir_.path(), link_)));
    return h_.owned(ProcessHost::with_launcher(launcher_, SupervisorSettings{}, timer_));
  }
  void point_link_to(std::string_view target) {
    fs::remove(link_);
    fs::create_symlink(fault_host(target), link_);
  }
  std::string ensure(const std::shared_ptr<ProcessHost>& host) {
    auto r = h_.run(host->ensure_started());
    return r ? "started" : r.error();
  }
  // Reduces a cell to one string: the refusal with its prefix, the ok value as JSON text, or the
  // error of the final event. The last event has to be Done, since std::get throws on anything
  // else.
  std::string run_to_done(const std::shared_ptr<ProcessHost>& host, CellRequest cell) {
    return h_.run([](std::shared_ptr<ProcessHost> host, CellRequest cell) -> asio::awaitable<std::string> {
      auto started = co_await host->run_cell(std::move(cell));
      if (!started) co_return "refused: " + started.error().message;
      std::vector<CellEvent> events = co_await collect(*started);
      const auto& done = std::get<CellEvent::Done>(events.back().value);
      if (const auto* ok = std::get_if<DoneOk>(&done.outcome.value)) co_return json::to_string(ok->value.to_value().value());
      co_return done_error(events.back());
    }(host, std::move(cell)));
  }
  size_t warnings(std::string_view prefix) { return count_warnings(capture_, prefix); }

  log::ScopedCapture capture_;
  base::test::TempDir dir_;
  fs::path link_ = dir_ / "host";
  std::shared_ptr<async::ManualTimer> timer_ = std::make_shared<async::ManualTimer>();
  Harness h_;
  std::shared_ptr<CountingLauncher> launcher_;
};

// The delay is 1 s after the first failure and 2 s after the second, and the third disables the
// host. A request made during a delay is refused without a launch.
TEST_F(SupervisorTest, BacksOffOneThenTwoSecondsThenDisables) {
  auto host = host_at_link("fatal_first");
  const std::string failed = "handshake failed: host reported fatal before Ready: no engine";
  const std::string disabled = "code host failed 3 times in a row: " + failed;
  EXPECT_EQ(ensure(host), failed);
  EXPECT_EQ(ensure(host), "code host restarting after a failure; retry in about 1 s");
  // One millisecond later 999 ms remain, and the message must still say 1 s, not 0. The next
  // advance lands on exactly 1 s, where a new try is due.
  timer_->advance(1ms);
  EXPECT_EQ(ensure(host), "code host restarting after a failure; retry in about 1 s");
  timer_->advance(999ms);
  EXPECT_EQ(ensure(host), failed);
  EXPECT_EQ(ensure(host), "code host restarting after a failure; retry in about 2 s");
  timer_->advance(2s);
  EXPECT_EQ(ensure(host), failed);  // the third failure: its own error
  EXPECT_EQ(ensure(host), disabled);
  // Seven requests have been made and only three reached the launcher: two were refused in the
  // first delay, one in the second and one after disabling.
  EXPECT_EQ(launcher_->launches(), 3);
  EXPECT_EQ(warnings("code host disabled after 3 failures: " + failed), 1u);

  // After the cool-down one more try; its failure disables at once.
  timer_->advance(299s);
  EXPECT_EQ(ensure(host), disabled);
  timer_->advance(1s);
  EXPECT_EQ(ensure(host), failed);
  EXPECT_EQ(ensure(host), disabled);
  EXPECT_EQ(launcher_->launches(), 4);
  timer_->advance(300s);
  point_link_to("scripted");
  EXPECT_EQ(ensure(host), "started");
}

// Two failures are built up first. Were they not forgotten once a cell completes, the death in
// round 0 would be the third in a row and disable the host instead of giving the 1 s delay.
TEST_F(SupervisorTest, ADeathAfterACompletedCellCountsAsAFirstFailure) {
  auto host = host_at_link("fatal_first");
  ensure(host);
  timer_->advance(1s);
  ensure(host);  // two failures in a row
  point_link_to("scripted");
  timer_->advance(2s);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(run_to_done(host, scripted_cell("ok", done_cell_actions("1"))), "1");
    EXPECT_EQ(run_to_done(host, scripted_cell("dies", R"([{"exit":1}])")), "host process exited");
    EXPECT_EQ(ensure(host), "code host restarting after a failure; retry in about 1 s");
    timer_->advance(1s);
  }
  EXPECT_EQ(launcher_->launches(), 5);
}

// Both tasks are spawned with no host started yet. The differing values show that each caller gets
// its own cell's result from the shared host.
TEST_F(SupervisorTest, ConcurrentRequestsShareOneStart) {
  auto host = host_at_link("scripted");
  auto both = h_.run([](std::shared_ptr<ProcessHost> host) -> asio::awaitable<std::pair<std::string, std::string>> {
    auto one = [](std::shared_ptr<ProcessHost> host, std::string value) -> asio::awaitable<std::string> {
      CellRequest cell = scripted_cell("c", done_cell_actions(value));
      auto started = co_await host->run_cell(std::move(cell));
      if (!started) co_return started.error().message;
      std::vector<CellEvent> events = co_await collect(*started);
      const auto& done = std::get<CellEvent::Done>(events.back().value);
      co_return json::to_string(std::get<DoneOk>(done.outcome.value).value.to_value().value());
    };
    auto ex = co_await asio::this_coro::executor;
    auto a = async::spawn(ex, one(host, "1"));
    auto b = async::spawn(ex, one(host, "2"));
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    co_return std::pair(ra ? *ra : ra.error().message, rb ? *rb : rb.error().message);
  }(host));
  EXPECT_EQ(both, (std::pair<std::string, std::string>{"1", "2"}));
  EXPECT_EQ(launcher_->launches(), 1);
}

TEST_F(SupervisorTest, ShutdownEndsAStartInProgress) {
  auto host = host_at_link("silent");
  auto start = h_.start(host->ensure_started());
  // Without this wait the shutdown could come before the start, and no host would be launched. The
  // clock is never advanced, so a timeout cannot end the start instead.
  wait_until([&] { return timer_->sleepers() > 0; });  // waiting for Ready
  h_.run_void(host->shutdown(5s));
  auto r = h_.run(start.join());
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), "code runtime shut down");
  EXPECT_EQ(ensure(host), "code runtime shut down");
  EXPECT_EQ(launcher_->launches(), 1);
  // The abandoned host was killed (it would wait for ever).
  h_.run_void(launcher_->last_control()->wait_exit());
}

// The manual clock stands still here, so a shutdown that waited for its 5 s would never return.
TEST_F(SupervisorTest, ShutdownWhenIdleOrBackingOffIsImmediate) {
  auto idle = host_at_link("scripted");
  h_.run_void(idle->shutdown(5s));
  EXPECT_EQ(ensure(idle), "code runtime shut down");
  EXPECT_EQ(launcher_->launches(), 0);

  auto failing = host_at_link("fatal_first");
  ensure(failing);
  h_.run_void(failing->shutdown(5s));
  EXPECT_EQ(ensure(failing), "code runtime shut down");
}

TEST_F(SupervisorTest, ShutdownOfALiveHost) {
  struct Case {
    std::string host;
    size_t ignored_warnings;
  };
  for (const Case& c : {Case{"scripted", 0}, Case{"ignore_shutdown", 1}}) {
    SCOPED_TRACE(c.host);
    capture_.clear();
    point_link_to(c.host);
    // Real time: the grace is waited for.
    launcher_ = std::make_shared<CountingLauncher>(std::make_shared<ProcessLauncher>(options_for(dir_.path(), link_)));
    auto host = ProcessHost::with_launcher(launcher_, SupervisorSettings{}, async::real_timer());
    auto ended = h_.run([](std::shared_ptr<ProcessHost> host) -> asio::awaitable<std::string> {
      // With no actions the cell does not finish on its own, so it is still running when shutdown
      // comes.
      CellRequest cell = scripted_cell("running", "[]");
      auto started = co_await host->run_cell(std::move(cell));
      CellHandle handle = std::move(*started);
      co_await host->shutdown(300ms);
      std::vector<CellEvent> events = co_await collect(handle);
      co_return done_error(events.back());
    }(host));
    EXPECT_EQ(ended, "runtime shut down");
    EXPECT_EQ(warnings("code host ignored Shutdown within 300ms; killing it"), c.ignored_warnings);
    // A host ended on request is not logged as failed, even when it had to be killed.
    EXPECT_EQ(warnings("code host failed"), 0u);
    EXPECT_EQ(run_to_done(host, scripted_cell("late", "[]")), "refused: code runtime shut down");
    EXPECT_EQ(launcher_->launches(), 1);
  }
}

}  // namespace
}  // namespace brelm::code_runtime
