// The supervisor with the real brelm-code-host under its isolated runner:
// cells, nested calls, a host killed mid-cell, shutdown.
#include <signal.h>

#include <gtest/gtest.h>

#include "base/test_files.h"
#include "json/writer.h"
#include "code_runtime/host.h"
#include "code_runtime/test_support.h"
#include "log/capture.h"

namespace brelm::code_runtime {
namespace {

using namespace code_protocol;
using namespace testing;
namespace asio = boost::asio;

class RealHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = real_host_skip_reason()) GTEST_SKIP() << *why;
  }
  std::shared_ptr<ProcessHost> make_host() {
    return ProcessHost::new_with(real_host(), dir_.path(), false, {});
  }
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
  EXPECT_EQ(json::to_string(std::get<DoneOk>(done.outcome.value).value), R"({"n":2})");
  EXPECT_EQ(done.output_count, 1u);
}

}  // namespace
}  // namespace brelm::code_runtime
