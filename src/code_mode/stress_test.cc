// Many cells at once, each with many concurrent tool calls and approvals,
// some promoted to jobs while their calls run and some of those killed: the
// shared cell state, the activity clock, the call bookkeeping, the approval
// sink and the job hand-over under load
// (run it under ThreadSanitizer: -DTSAN=ON).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "base/test_files.h"
#include "base/uuid.h"
#include "code_mode/exec_tool.h"
#include "code_runtime/host.h"
#include "code_runtime/test_support.h"
#include "json/writer.h"
#include "security/security.h"
#include "tools/in_memory_job_registry.h"
#include "tools/job_registry.h"

namespace brelm::code_mode {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

class Quick final : public tools::Tool {
 public:
  explicit Quick(std::string name, bool parallel) : name_(std::move(name)), parallel_(parallel) {}
  std::string_view name() const override { return name_; }
  tools::ToolSpec spec() const override { return {name_, "", json::Value()}; }
  bool supports_parallel() const override { return parallel_; }
  bool is_long_running() const override { return false; }
  asio::awaitable<tools::ToolResult> handle(const json::Value& args, const tools::ToolContext&) override {
    co_return tools::ToolOutput{args, false};
  }

 private:
  std::string name_;
  bool parallel_;
};

// "ask" asks for approval; everything else is allowed.
class AskPolicy final : public security::Security {
 public:
  asio::awaitable<security::CheckResult> check(std::string_view tool, const json::Value&) const override {
    if (tool == "ask") co_return security::SecurityDecision::ask();
    co_return security::SecurityDecision::allow();
  }
  asio::awaitable<security::CheckResult> check_under_mode(std::string_view tool, const json::Value& a,
                                                          security::SandboxMode) const override {
    return check(tool, a);
  }
  security::SandboxMode sandbox_mode() const override { return security::SandboxMode::kWorkspaceWrite; }
  std::vector<std::filesystem::path> read_grants() const override { return {}; }
};

class AllowingSink final : public tools::ApprovalSink {
 public:
  asio::awaitable<tools::ApprovalResult> request_with_source(
      std::optional<std::string>, std::string, const json::Value&,
      std::optional<protocol::ApprovalSource>, std::string) override {
    asked.fetch_add(1);
    co_return tools::ApprovalResponse::allow();
  }
  std::atomic<int> asked{0};
};

// Counts the calls of each cell that started and that finished.
struct CountingSink final : CellObserver {
  struct Cell final : CellCallSink {
    void call_started(uint32_t, std::string_view) override { started.fetch_add(1); }
    void call_finished(FinishedCall) override { finished.fetch_add(1); }
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
  };
  std::shared_ptr<CellCallSink> open_cell(std::string_view cell_id, std::string_view) override {
    std::lock_guard lock(mu);
    auto& cell = cells[std::string(cell_id)];
    if (!cell) cell = std::make_shared<Cell>();
    return cell;
  }
  // A cell killed before it ran has no entry: an empty one.
  std::shared_ptr<Cell> of(const std::string& cell_id) {
    std::lock_guard lock(mu);
    auto& cell = cells[cell_id];
    if (!cell) cell = std::make_shared<Cell>();
    return cell;
  }
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Cell>> cells;  // guarded by mu
};

TEST(CodeModeStress, ManyCellsManyCallsPromotionsAndKills) {
  if (auto why = code_runtime::test::real_host_skip_reason()) GTEST_SKIP() << *why;
  base::test::TempDir dir;
  code_runtime::test::Harness h;
  auto host = h.owned(code_runtime::ProcessHost::new_with(code_runtime::test::real_host(),
                                                          dir.path(), false, {}));
  tools::ToolRegistry registry;
  auto a = registry.register_tool(std::make_shared<Quick>("fast", true));
  auto b = registry.register_tool(std::make_shared<Quick>("slow", false));
  auto c = registry.register_tool(std::make_shared<Quick>("ask", true));
  auto observer = std::make_shared<CountingSink>();
  CodeModeSettings s;
  s.runtime = host;
  s.parallel_pool = new_parallel_pool(4);
  s.security = std::make_shared<AskPolicy>();
  s.observer = observer;
  auto turn = CodeModeTurn::create(registry, std::move(s));
  ASSERT_TRUE(turn);
  auto jobs = tools::InMemoryJobRegistry::arc();
  auto exec = std::make_shared<ExecTool>(*turn, jobs);
  auto approvals = std::make_shared<AllowingSink>();

  // Three kinds of cell, each making 30 calls of the three tools at once:
  // 0 runs inline; 1 is promoted at once and finishes as a job; 2 is
  // promoted at once, then waits for ever and its job is killed as soon as
  // the exec call returns, while its calls may still be running.
  constexpr int kCells = 12;
  const std::string calls =
      "const r = await Promise.all(Array.from({length: 30}, (_, i) =>"
      " i % 3 === 0 ? tools.slow({i}) : i % 3 === 1 ? tools.fast({i}) : tools.ask({i}).catch((e) => e.kind)));";
  auto cell_id = [](int i) { return "cell-" + std::to_string(i); };
  std::vector<async::JoinHandle<tools::ToolResult>> running;
  for (int i = 0; i < kCells; ++i) {
    tools::ToolContext ctx;
    ctx.session_id = base::Uuid::new_v4();
    ctx.call_id = cell_id(i);
    ctx.approval_sink = approvals;
    json::Object args{
        {"code", json::Value(calls + (i % 3 == 2 ? "await new Promise(() => {});" : "return r.length;"))}};
    if (i % 3 != 0) args.insert_or_assign("yield_time_ms", json::Value(0));
    running.push_back(h.start([](std::shared_ptr<ExecTool> exec, json::Value args,
                                 tools::ToolContext ctx) -> asio::awaitable<tools::ToolResult> {
      tools::ToolResult r = co_await exec->handle(args, ctx);
      co_return r;
    }(exec, json::Value(std::move(args)), std::move(ctx))));
  }
  std::vector<tools::JobId> killed;
  for (int i = 0; i < kCells; ++i) {
    auto joined = h.run(running[i].join());
    ASSERT_TRUE(joined);
    ASSERT_TRUE(*joined) << joined->error().display();
    const json::Value& content = (*joined)->content;
    const std::string status = content.find("status")->as_string();
    if (i % 3 == 0) {
      EXPECT_EQ(status, "completed") << json::to_string(content);
      EXPECT_EQ(*content.find("value"), json::Value(30)) << json::to_string(content);
    } else {
      // A job may also end before its exec call looks.
      EXPECT_TRUE(status == "promoted" || (i % 3 == 1 && status == "completed")) << json::to_string(content);
    }
    if (i % 3 == 2) {
      ASSERT_NE(content.find("job_id"), nullptr) << json::to_string(content);
      auto id = base::parse_uuid(content.find("job_id")->as_string());
      ASSERT_TRUE(id);
      killed.push_back(*id);
      auto k = h.run(jobs->kill(*id, std::nullopt));
      ASSERT_TRUE(k);
    }
  }
  // Every job ends, the killed ones as killed; every call that started also
  // finished, and the cells that were not killed made all their calls.
  code_runtime::test::wait_until([&] {
    for (const auto& job : h.run(jobs->list(std::nullopt))) {
      if (job.status == tools::JobStatus::kRunning) return false;
    }
    return true;
  });
  for (const tools::JobId& id : killed) {
    auto out = h.run(jobs->output(id, std::nullopt));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, tools::JobStatus::kKilled);
  }
  for (int i = 0; i < kCells; ++i) {
    auto cell = observer->of(cell_id(i));
    code_runtime::test::wait_until([&] { return cell->finished.load() == cell->started.load(); });
    if (i % 3 != 2) {
      EXPECT_EQ(cell->started.load(), 30) << cell_id(i);
    }
  }
}

}  // namespace
}  // namespace brelm::code_mode
