// Many cells at once on a few threads, with the host killed under them and
// the runtime shut down while cells run: every cell ends, nothing races.
// Meant to run under ThreadSanitizer (-DTSAN=ON) as well.
#include <signal.h>

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "async/task.h"
#include "base/test_files.h"
#include "code_runtime/host.h"
#include "code_runtime/test_support.h"

namespace brelm::code_runtime {
namespace {

using namespace code_protocol;
using namespace test;
namespace asio = boost::asio;

const std::vector<ManifestEntry> kTool = {{"t", "t"}};

std::string cell_actions(int kind) {
  const std::string done_last =
      R"({"send":{"type":"done","cell_id":"$cell","output_count":0,"outcome":{"status":"ok","value":"$last"}}})";
  switch (kind % 3) {
    case 0:  // a nested call
      return R"([{"send":{"type":"tool_call","cell_id":"$cell","call_id":0,"tool":"t","args":{}}},)"
             R"({"wait":"result"},)" + done_last + "]";
    case 1:  // output, then done
      return R"([{"send":{"type":"output","cell_id":"$cell","seq":0,"kind":"text","data":"x"}},)"
             R"({"send":{"type":"done","cell_id":"$cell","output_count":1,"outcome":{"status":"ok","value":1}}}])";
    default:  // runs until terminated
      return R"([{"wait":"terminate"},)" + done_last + "]";
  }
}

// Runs one cell to its end, answering its call or terminating it. True
// when it ended with a Done; false when it could not start.
asio::awaitable<bool> one_cell(std::shared_ptr<ProcessHost> host, int n) {
  CellRequest request = scripted_cell("call_" + std::to_string(n % 5), cell_actions(n), kTool);
  auto started = co_await host->run_cell(std::move(request));
  if (!started) co_return false;
  CellHandle handle = std::move(*started);
  if (n % 3 == 2) handle.send(CellCommand{CellTerminate{"stress"}});
  for (;;) {
    std::optional<CellEvent> event = co_await handle.next_event();
    if (!event) throw std::runtime_error("events ended without a done");
    if (auto* call = std::get_if<CellEvent::ToolCall>(&event->value)) {
      handle.send(CellCommand{CellToolResult{call->call_id, ToolOutcome{ToolOk{json::Value("r")}}}});
    }
    if (handle.finished()) co_return true;
  }
}

// Runs `cells` cells one after the other, and more until `until` is set,
// pausing a little after a cell refused while the host restarts. The
// number of cells that ended.
asio::awaitable<int> worker(std::shared_ptr<ProcessHost> host, int id, int cells,
                            std::shared_ptr<const std::atomic<bool>> until) {
  std::shared_ptr<async::Timer> timer = async::real_timer();
  int done = 0;
  for (int i = 0; i < cells || !until->load(); ++i) {
    bool ended = co_await one_cell(host, id * 1000 + i);
    done += ended ? 1 : 0;
    const std::chrono::nanoseconds pause = ended ? 0ms : 2ms;
    asio::awaitable<void> later = timer->sleep_for(pause);
    co_await std::move(later);
    if (i % 7 == 0) {
      auto started = co_await host->ensure_started();
      (void)started;
    }
  }
  co_return done;
}

TEST(CodeRuntimeStressTest, CellsHostDeathsAndShutdownInterleave) {
  base::test::TempDir dir;
  Harness h;
  SupervisorSettings settings;
  settings.backoff_base = 1ms;  // a killed host comes back at once
  settings.backoff_cap = 1ms;
  settings.failure_limit = 1000;
  auto launcher = std::make_shared<CountingLauncher>(
      std::make_shared<ProcessLauncher>(options_for(dir.path(), fault_host("scripted"))));
  auto host = ProcessHost::with_launcher(launcher, settings, async::real_timer());

  constexpr int kWorkers = 6;
  constexpr int kCells = 30;
  // A host comes back only when a cell or a start asks for it, so the
  // workers go on until the last kill: a slow test thread must not find
  // every cell done and wait for a host that nobody starts.
  auto kills_done = std::make_shared<std::atomic<bool>>(false);
  std::vector<async::JoinHandle<int>> workers;
  for (int w = 0; w < kWorkers; ++w) workers.push_back(h.start(worker(host, w, kCells, kills_done)));
  // Kill the host under the cells a few times.
  std::optional<pid_t> killed;
  for (int kills = 0; kills < 3; ++kills) {
    wait_until([&] { return host->host_pid().has_value() && host->host_pid() != killed; });
    killed = host->host_pid();
    ::kill(-*killed, SIGKILL);
  }
  kills_done->store(true);
  int ended = 0;
  for (auto& w : workers) {
    auto r = h.run(w.join());
    ASSERT_TRUE(r) << r.error().message;
    ended += *r;
  }
  EXPECT_GT(ended, kWorkers * kCells / 2);

  // Shut down while cells run: each still ends.
  std::vector<async::JoinHandle<int>> last;
  for (int w = 0; w < kWorkers; ++w) last.push_back(h.start(worker(host, 100 + w, 5, kills_done)));
  h.run_void(host->shutdown(100ms));
  for (auto& w : last) {
    auto r = h.run(w.join());
    ASSERT_TRUE(r) << r.error().message;
  }
  auto after = h.run(host->ensure_started());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "code runtime shut down");
}

}  // namespace
}  // namespace brelm::code_runtime
