// The supervisor with the real brelm-code-host under its isolated runner:
// cells, nested calls, a host killed mid-cell, shutdown.
#include <signal.h>

#include <gtest/gtest.h>

#include "base/test_files.h"
#include "json/writer.h"
#include "code_runtime/host.h"
#include "code_runtime/test_support.h"
#include "log/capture.h"
#include "async/timer.h"

namespace brelm::code_runtime {
namespace {

using namespace code_protocol;
using namespace test;
namespace asio = boost::asio;

class RealHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = real_host_skip_reason()) GTEST_SKIP() << *why;
  }
  std::shared_ptr<ProcessHost> make_host() {
    return h_.owned(ProcessHost::new_with(real_host(), dir_.path(), false, {}));
  }
  log::ScopedCapture capture_;
  base::test::TempDir dir_;
  Harness h_;
};

const std::vector<ManifestEntry> kEcho = {{"echo", "echo"}};

TEST_F(RealHostTest, RunsACellWithANestedCall) {
  auto host = make_host();
  auto events = h_.run([](std::shared_ptr<ProcessHost> host) -> asio::awaitable<std::vector<CellEvent>> {
    auto handle = co_await host->run_cell(js_cell("call_1", "text('hi'); return await tools.echo({n: 2});", kEcho));
    if (!handle) throw std::runtime_error(handle.error().message);
    std::vector<CellEvent> seen;
    for (;;) {
      std::optional<CellEvent> e = co_await handle->next_event();
      if (!e) break;
      if (auto* call = std::get_if<CellEvent::ToolCall>(&e->value)) {
        handle->send(CellCommand{CellCommand::ToolResult{call->call_id, ToolOutcome{ToolOk{call->args}}}});
      }
      seen.push_back(std::move(*e));
      if (handle->finished()) break;
    }
    co_await host->shutdown(std::chrono::seconds(2));
    co_return seen;
  }(host));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<CellEvent::Output>(events[0].value).data, "hi");
  auto& call = std::get<CellEvent::ToolCall>(events[1].value);
  EXPECT_EQ(call.tool, "echo");
  auto& done = std::get<CellEvent::Done>(events[2].value);
  ASSERT_TRUE(std::holds_alternative<DoneOk>(done.outcome.value)) << done_error(events[2]);
  EXPECT_EQ(json::to_string(std::get<DoneOk>(done.outcome.value).value.to_value().value()), R"({"n":2})");
  EXPECT_EQ(done.output_count, 1u);
}

TEST_F(RealHostTest, AHostKilledMidCellFailsItsCellsAndIsReplacedAfterTheBackOff) {
  auto timer = std::make_shared<async::ManualTimer>();
  LauncherOptions options;
  options.root = dir_.path();
  options.host_path = real_host();
  auto launcher = std::make_shared<CountingLauncher>(std::make_shared<ProcessLauncher>(options));
  auto host = h_.owned(ProcessHost::with_launcher(launcher, SupervisorSettings{}, timer));
  std::atomic<int> calling{0};
  auto cells = h_.start([](std::shared_ptr<ProcessHost> host, std::atomic<int>* calling)
                            -> asio::awaitable<std::vector<std::string>> {
    std::vector<CellHandle> handles;
    for (int i = 0; i < 3; ++i) {
      CellRequest cell = js_cell("call_" + std::to_string(i), "return await tools.echo({});", kEcho);
      auto started = co_await host->run_cell(std::move(cell));
      if (!started) throw std::runtime_error(started.error().message);
      handles.push_back(std::move(*started));
    }
    for (CellHandle& h : handles) {
      std::optional<CellEvent> call = co_await h.next_event();  // each waits on its tool call
      ++*calling;
    }
    std::vector<std::string> errors;
    for (CellHandle& h : handles) {
      std::vector<CellEvent> events = co_await collect(h);
      errors.push_back(done_error(events.back()));
    }
    co_return errors;
  }(host, &calling));
  wait_until([&] { return calling.load() == 3; });
  const pid_t first_pid = *host->host_pid();
  ASSERT_EQ(::kill(-first_pid, SIGKILL), 0);
  auto errors = h_.run(cells.join());
  ASSERT_TRUE(errors);
  EXPECT_EQ(*errors, std::vector<std::string>(3, "host process exited"));
  size_t failures = 0;
  for (const auto& e : capture_.events()) failures += e.message == "code host failed: host process exited";
  EXPECT_EQ(failures, 1u);

  auto again = [&] {
    auto r = h_.run(host->ensure_started());
    return r ? std::string("started") : r.error();
  };
  EXPECT_EQ(again(), "code host restarting after a failure; retry in about 1 s");
  timer->advance(1s);
  EXPECT_EQ(again(), "started");
  EXPECT_EQ(launcher->launches(), 2);
  EXPECT_NE(*host->host_pid(), first_pid);
  h_.run_void(host->shutdown(2s));
}

}  // namespace
}  // namespace brelm::code_runtime
