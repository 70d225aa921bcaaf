// The exec tool with the real brelm-code-host under its isolated runner:
// cells that call tools through the pipeline, limits, the yield deadline
// with and without a job registry, approvals, kills and cancellation.
#include <gtest/gtest.h>

#include <mutex>

#include "async/sync.h"
#include "async/timer.h"
#include "base/test_files.h"
#include "code_mode/exec_tool.h"
#include "code_mode/result.h"
#include "code_runtime/host.h"
#include "code_runtime/test_support.h"
#include "json/writer.h"
#include "security/security.h"
#include "tools/in_memory_job_registry.h"
#include "tools/job_registry.h"
#include "tools/test_support.h"

namespace brelm::code_mode {
namespace {

using namespace std::chrono_literals;
using code_runtime::test::wait_until;
using tools::testing::FakeTool;
namespace asio = boost::asio;

// A parse failure is recorded as a test failure, but a default value still comes back, so the
// caller runs on and may report further mismatches.
json::Value parse_json(std::string_view text) {
  auto v = json::Value::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Allows every call but those of "guarded" (asks) and "forbidden" (denied).
class TestPolicy final : public security::Security {
 public:
  // The decision depends on the tool name alone; arguments are ignored. An "ask" is what sends a
  // nested call to the approval sink, here HeldApprovals.
  asio::awaitable<security::CheckResult> check(std::string_view tool, const json::Value&) const override {
    if (tool == "guarded") co_return security::SecurityDecision::ask();
    if (tool == "forbidden") co_return security::SecurityDecision::deny("FORBIDDEN: not here");
    co_return security::SecurityDecision::allow();
  }
  asio::awaitable<security::CheckResult> check_under_mode(std::string_view tool, const json::Value& args,
                                                          security::SandboxMode) const override {
    // This is a plain function that hands back check()'s awaitable, so the mode changes nothing,
    // and the name and arguments must stay alive until that awaitable has been awaited.
    return check(tool, args);
  }
  security::SandboxMode sandbox_mode() const override { return security::SandboxMode::kWorkspaceWrite; }
  std::vector<std::filesystem::path> read_grants() const override { return {}; }
};

// Answers approvals when the test says so.
class HeldApprovals final : public tools::ApprovalSink {
 public:
  // Each request parks its coroutine on a oneshot channel whose sender is kept in `pending`, so an
  // approval stays open until the test calls allow_all().
  asio::awaitable<tools::ApprovalResult> request_with_source(
      std::optional<std::string>, std::string, const json::Value&,
      std::optional<protocol::ApprovalSource>, std::string) override {
    auto [tx, rx] = async::oneshot_channel<tools::ApprovalResponse>();
    {
      // The lock ends with this block, before the co_await below. Held across the suspension, it
      // would block asked() and allow_all(), and the answer could never be sent.
      std::lock_guard lock(mu);
      pending.push_back(std::move(tx));
    }
    std::optional<tools::ApprovalResponse> answer = co_await rx.recv();
    // An empty receive means the sender was destroyed without an answer; the request then fails
    // with an error instead of counting as a denial.
    if (!answer) co_return base::Fail(std::string("dropped"));
    co_return std::move(*answer);
  }
  std::size_t asked() {
    std::lock_guard lock(mu);
    // Senders are not removed once answered, so this is the number of requests made so far, not
    // the number still open.
    return pending.size();
  }
  void allow_all() {
    std::lock_guard lock(mu);
    for (auto& tx : pending) (void)tx.send(tools::ApprovalResponse::allow());
  }
  std::mutex mu;
  std::vector<async::OneshotSender<tools::ApprovalResponse>> pending;
};

// Turns job notices into text lines. The mutex lets a test poll snapshot() while notices are still
// arriving.
struct StatusCalls final : tools::JobStatusSink {
  void on_started(std::string_view, std::string_view job, std::string_view kind,
                  std::string_view label) override {
    std::lock_guard lock(mu);
    lines.push_back("started " + std::string(kind) + " " + std::string(label));
    job_id = job;
  }
  void on_finished(std::string_view, std::string_view, tools::JobStatus status,
                   std::optional<tools::JobText> text, bool) override {
    std::lock_guard lock(mu);
    // The text is an optional holding a pointer-like value, hence the double dereference. With no
    // text the line still ends in a space, as in "finished Done ".
    lines.push_back("finished " + std::string(tools::job_status_name(status)) + " " +
                    (text ? std::string(**text) : std::string()));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
  std::string job_id;
};

// One object serves as both the observer and the sink of every cell, so all cells record into the
// same lists. shared_from_this() requires that a shared_ptr already owns it, which the fixture's
// make_shared provides.
struct RecordedCalls final : CellObserver, CellCallSink, std::enable_shared_from_this<RecordedCalls> {
  std::shared_ptr<CellCallSink> open_cell(std::string_view, std::string_view) override {
    return shared_from_this();
  }
  void call_started(uint32_t index, std::string_view tool) override {
    std::lock_guard lock(mu);
    lines.push_back("started " + std::to_string(index) + " " + std::string(tool));
  }
  void call_finished(FinishedCall call) override {
    std::lock_guard lock(mu);
    // Gives lines such as "c1:0 list ok": call id (cell id, colon, index), the registered tool
    // name, then the outcome label.
    finished.push_back(call.call_id + " " + call.tool_name + " " +
                       std::string(step_outcome_label(call.outcome)));
  }
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> finished;
};

class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here returns from SetUp at once and keeps the test body from running, so no test
    // sees a null host_.
    if (auto why = code_runtime::test::real_host_skip_reason()) GTEST_SKIP() << *why;
    host_ = h_.owned(code_runtime::ProcessHost::new_with(code_runtime::test::real_host(), dir_.path(),
                                                         false, {}));
    add("list", [](const json::Value&) { return parse_json(R"(["a.txt","b.txt"])"); });
    // Registered with a dot, but scripts call it as tools.read_file; the recorded calls show the
    // dotted name. Only "a.txt" gives "A"; another path, or none, gives "B".
    add("read.file", [](const json::Value& args) {
      const json::Value* path = args.find("path");
      return json::Value(path && path->is_string() && path->as_string() == "a.txt" ? "A" : "B");
    });
    // 200 characters pass under the default value limit and are too large only for a turn made
    // with a smaller one, such as 150 bytes.
    add("big", [](const json::Value&) { return json::Value(std::string(200, 'x')); });
    add("guarded", [](const json::Value&) { return json::Value("seen"); });
    // The policy denies this tool, so "never" reaching a script would mean that the check had been
    // bypassed.
    add("forbidden", [](const json::Value&) { return json::Value("never"); });
    auto failing = std::make_shared<FakeTool>("failing");
    failing->handler = [](const json::Value&, const tools::ToolContext&) -> asio::awaitable<tools::ToolResult> {
      // The tool returns normally with the error flag set. The script's call then rejects with
      // kind "tool_error" and can read {"exit_code":3} from the exception's result.
      co_return tools::ToolOutput{json::Value(json::Object{{"exit_code", json::Value(3)}}), true};
    };
    keep_.push_back(registry_.register_tool(failing));
    auto gate = std::make_shared<FakeTool>("gate");
    gate->long_running = true;
    // The lambda holds its own reference to the semaphore, so a call still waiting in a background
    // job does not depend on the fixture's member.
    gate->handler = [sem = gate_](const json::Value&, const tools::ToolContext&) -> asio::awaitable<tools::ToolResult> {
      async::SemaphorePermit p = co_await sem->acquire(1);
      // Forgetting the permit uses it up instead of giving it back, so one open_gate() lets
      // exactly one gate call through.
      p.forget();
      co_return tools::ToolOutput{json::Value("opened"), false};
    };
    keep_.push_back(registry_.register_tool(gate));
    context_.session_id = session_;
    context_.call_id = "c1";
    context_.approval_sink = approvals_;
    context_.job_sink = status_;
  }

  void add(std::string name, std::function<json::Value(const json::Value&)> answer) {
    auto tool = std::make_shared<FakeTool>(name);
    tool->handler = [answer](const json::Value& args, const tools::ToolContext& ctx)
        -> asio::awaitable<tools::ToolResult> {
      // Every call of a cell names its cell and index.
      EXPECT_TRUE(ctx.source.is_code_cell());
      co_return tools::ToolOutput{answer(args), false};
    };
    keep_.push_back(registry_.register_tool(tool));
  }

  // The timer passed here measures the yield deadline and call budgets. A test with a ManualTimer
  // therefore decides when active time passes; one with real_timer() runs on the clock.
  std::shared_ptr<const CodeModeTurn> make_turn(std::shared_ptr<async::Timer> timer,
                                                config::CodeModeConfig config = {},
                                                uint64_t max_value_bytes = 4194304) {
    CodeModeSettings s;
    s.config = std::move(config);
    s.runtime = host_;
    s.parallel_pool = new_parallel_pool(4);
    s.security = std::make_shared<TestPolicy>();
    s.observer = calls_;
    s.max_value_bytes = max_value_bytes;
    s.call_budget = 120s;
    s.timer = std::move(timer);
    auto turn = CodeModeTurn::create(registry_, std::move(s));
    EXPECT_TRUE(turn);
    return *turn;
  }

  tools::ToolResult exec(ExecTool& tool, const json::Value& args) {
    // Blocks until the call ends, so passing `args` and context_ by reference is fine here, unlike
    // in start_exec.
    return h_.run(tool.handle(args, context_));
  }

  async::JoinHandle<tools::ToolResult> start_exec(std::shared_ptr<ExecTool> tool, json::Value args) {
    // handle() takes references, so the arguments and context are passed by value to live in this
    // coroutine's frame while the call runs. The lambda captures nothing because the closure
    // itself is destroyed at the end of this statement. Changes to context_ must come before
    // start_exec, since it is copied here.
    return h_.start([](std::shared_ptr<ExecTool> tool, json::Value args,
                       tools::ToolContext ctx) -> asio::awaitable<tools::ToolResult> {
      tools::ToolResult r = co_await tool->handle(args, ctx);
      co_return r;
    }(std::move(tool), std::move(args), context_));
  }

  tools::ToolResult join(async::JoinHandle<tools::ToolResult>& handle) {
    auto joined = h_.run(handle.join());
    EXPECT_TRUE(joined);
    return std::move(*joined);
  }

  // The one job of the session.
  tools::JobId the_job(tools::JobRegistry& jobs) {
    std::vector<tools::JobHandle> all;
    // The call registers its job some time after start_exec returns, so the list is polled until
    // it is no longer empty.
    wait_until([&] {
      all = h_.run(jobs.list(session_.to_string()));
      return !all.empty();
    });
    return all.front().id;
  }

  // The permit is stored if no call is waiting yet, so the gate may be opened before or after the
  // script reaches it.
  void open_gate() { gate_->add_permits(1); }

  base::test::TempDir dir_;
  code_runtime::test::Harness h_;
  std::shared_ptr<code_runtime::ProcessHost> host_;
  tools::ToolRegistry registry_;
  std::vector<tools::Disposer> keep_;
  std::shared_ptr<async::Semaphore> gate_ = std::make_shared<async::Semaphore>(0);
  std::shared_ptr<HeldApprovals> approvals_ = std::make_shared<HeldApprovals>();
  std::shared_ptr<StatusCalls> status_ = std::make_shared<StatusCalls>();
  std::shared_ptr<RecordedCalls> calls_ = std::make_shared<RecordedCalls>();
  // The same id goes into context_ and, as text, into the job registry calls, which look jobs up
  // by session.
  base::Uuid session_ = base::Uuid::new_v4();
  tools::ToolContext context_;
};

json::Value code_args(std::string code, std::optional<uint64_t> yield = std::nullopt) {
  json::Object args{{"code", json::Value(std::move(code))}};
  // An absent deadline and a deadline of 0 are different: without a value the field is left out,
  // while 0 is sent and asks for promotion at once.
  if (yield) args.insert_or_assign("yield_time_ms", json::Value(*yield));
  return json::Value(std::move(args));
}

TEST_F(ExecTest, ACellCallsToolsThroughThePipelineAndOnlyItsResultReturns) {
  ExecTool tool(make_turn(async::real_timer()), nullptr);
  auto r = exec(tool, code_args(R"(
    const files = await tools.list({});
    const texts = await Promise.all(files.map((f) => tools.read_file({path: f})));
    text('read ' + texts.length);
    return texts.join(',');)"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(r->is_error);
  // Comparing the whole text also proves that a completed result carries no other fields. The
  // printed text goes to "output" and the returned string to "value".
  EXPECT_EQ(json::to_string(r->content),
            R"({"cell_id":"c1","output":"read 2","status":"completed","value":"A,B","warnings":[]})");
  EXPECT_EQ(tool.render(json::Value(), *r), "read 2\n\nResult:\nA,B");
  // Indexes count the cell's calls from 0; the two reads may end in any order.
  std::vector<std::string> finished = calls_->finished;
  ASSERT_EQ(finished.size(), 3u);
  EXPECT_EQ(finished[0], "c1:0 list ok");
  // The script awaits list before it starts the reads, so entry 0 is fixed and only the two
  // entries after it need sorting.
  std::sort(finished.begin() + 1, finished.end());
  EXPECT_EQ(finished[1], "c1:1 read.file ok");
  EXPECT_EQ(finished[2], "c1:2 read.file ok");
}

TEST_F(ExecTest, FailedCallsRejectWithTheirKindAndLimitsAreReported) {
  config::CodeModeConfig config;
  config.limits.max_nested_calls = 5;
  ExecTool tool(make_turn(async::real_timer(), config, /*max_value_bytes=*/150), nullptr);
  // Traced against the limit of 5: failing, forbidden, big and the first two lists take indexes 0
  // to 4, so even denied and oversized calls use up the allowance. The last two lists are refused.
  auto r = exec(tool, code_args(R"(
    const seen = [];
    for (const call of [() => tools.failing({}), () => tools.forbidden({}), () => tools.big({}),
                        () => tools.list({}), () => tools.list({}), () => tools.list({}),
                        () => tools.list({})]) {
      try { await call(); seen.push('ok'); }
      catch (e) { seen.push(e.kind + (e.result ? ' ' + JSON.stringify(e.result) : '')); }
    }
    return seen;)"));
  ASSERT_TRUE(r) << r.error().display();
  const json::Value& value = *r->content.find("value");
  EXPECT_EQ(json::to_string(value),
            R"(["tool_error {\"exit_code\":3}","denied","limit_exceeded","ok","ok","limit_exceeded","limit_exceeded"])");
  // Three calls saw limit_exceeded, but for two reasons, which are counted apart: two never ran,
  // while "big" ran and its 200 characters did not fit in 150 bytes.
  EXPECT_EQ(json::to_string(*r->content.find("warnings")),
            R"(["2 tool call(s) were rejected with limit_exceeded (nested call limit); they did not run",)"
            R"("1 tool result(s) were too large for the script and were rejected with limit_exceeded"])");
  // Only the call at the limit is recorded of the two refused.
  EXPECT_EQ(calls_->finished.back(), "c1:5 list limit_exceeded");
  // Five calls within the limit plus the first refused one, index 5, make six; the second refused
  // call leaves no entry.
  EXPECT_EQ(calls_->finished.size(), 6u);
}

TEST_F(ExecTest, WithoutAJobRegistryTheYieldDeadlineStopsTheCell) {
  auto timer = std::make_shared<async::ManualTimer>();
  auto tool = std::make_shared<ExecTool>(make_turn(timer), nullptr);
  context_.call_id = "";  // a random cell id
  // The promise never settles, so only the deadline can end this cell.
  auto running = start_exec(tool, code_args("await new Promise(() => {});", 1000));
  // Time may be advanced only once the driver sleeps on the timer; an earlier advance would pass
  // before the deadline was set, and the call would never end.
  wait_until([&] { return timer->sleepers() > 0; });  // the driver waits on its deadline
  timer->advance(1s);
  auto r = join(running);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(json::to_string(*r->content.find("error")->find("kind")), R"("timeout")");
  EXPECT_EQ(r->content.find("error")->find("message")->as_string(),
            "timed out, no background capacity: the script did not finish within yield_time_ms and "
            "no background job slot was free");
  // 36 is the length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(r->content.find("cell_id")->as_string().size(), 36u);
}

TEST_F(ExecTest, YieldZeroPromotesAtOnceAndTheJobKeepsTheResult) {
  auto jobs = tools::InMemoryJobRegistry::arc();
  auto tool = std::make_shared<ExecTool>(make_turn(async::real_timer()), jobs);
  // The closed gate keeps the script from finishing first, so the call has to return a promoted
  // result.
  auto r = exec(*tool, code_args("text('started'); await tools.gate({}); return 42;", 0));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(r->is_error);
  EXPECT_EQ(*r->content.find("status"), json::Value("promoted"));
  const std::string job = r->content.find("job_id")->as_string();
  EXPECT_EQ(r->content.find("warnings")->as_array()[0].as_string(),
            "Script still running after 0ms; continuing as background job " + job +
                ". Use job_output / job_kill.");
  open_gate();
  auto id = base::parse_uuid(job);
  ASSERT_TRUE(id);
  auto done = h_.run(jobs->wait(*id, 60s, session_.to_string()));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, tools::JobStatus::kDone);
  // The job's text has the same form as render() gives a direct result: output, a blank line, then
  // the value.
  EXPECT_EQ(done->text, "started\n\nResult:\n42");
  // The finish notice may arrive after wait() has returned, so it is polled for.
  wait_until([&] { return status_->snapshot().size() == 2; });
  EXPECT_EQ(status_->snapshot(),
            (std::vector<std::string>{
                "started code_cell code: text('started'); await tools.gate({}); return 42;",
                "finished Done started\n\nResult:\n42"}));
}

TEST_F(ExecTest, AnOpenApprovalHoldsTheYieldDeadline) {
  auto timer = std::make_shared<async::ManualTimer>();
  // The registry and the turn share one manual timer, so a single advance moves both.
  auto jobs = tools::InMemoryJobRegistry::arc(timer);
  auto tool = std::make_shared<ExecTool>(make_turn(timer), jobs);
  auto running = start_exec(tool, code_args(
      "await tools.guarded({}); text('approved'); await tools.gate({}); return 1;", 1000));
  wait_until([&] { return approvals_->asked() == 1; });
  // Two seconds with the approval open: no active time passes.
  timer->advance(2s);
  // Four seconds have now passed against a deadline of 1000 ms, yet the call still waits, because
  // time with an approval open does not count.
  timer->advance(2s);
  EXPECT_FALSE(running.is_finished());
  approvals_->allow_all();
  const tools::JobId job = the_job(*jobs);
  // "approved" is printed only after the guarded call has returned, so seeing it shows that the
  // approval is over. Advancing before that could still fall into the pause and not count.
  wait_until([&] {
    auto out = h_.run(jobs->output(job, session_.to_string()));
    return out && out->text.find("approved") != std::string::npos;
  });
  // None of the 1000 ms was spent during the approval, so 999 ms must leave the call waiting and
  // one more must promote it.
  timer->advance(999ms);
  EXPECT_FALSE(running.is_finished());
  timer->advance(1ms);
  auto r = join(running);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r->content.find("status"), json::Value("promoted"));
  // rfind with position 0 tests for a prefix; the rest of the message holds the job id, which
  // differs on each run.
  EXPECT_EQ(r->content.find("warnings")->as_array()[0].as_string().rfind("Script still running after 1000ms", 0), 0u);
  // Output taken from a cell that is still running keeps its final newline, while the completed
  // result in the first test shows "read 2" without one.
  EXPECT_EQ(*r->content.find("output"), json::Value("approved\n"));
  open_gate();
}

TEST_F(ExecTest, KillingTheJobWhileTheCallWaitsReturnsKilledWithTheOutput) {
  auto jobs = tools::InMemoryJobRegistry::arc();
  auto tool = std::make_shared<ExecTool>(make_turn(async::real_timer()), jobs);
  // Ten minutes of yield time keep the deadline out of play, so the kill is what ends the call.
  auto running = start_exec(tool, code_args("text('partial'); await tools.gate({});", 600000));
  const tools::JobId job = the_job(*jobs);
  // The kill must wait until the printed text has reached the job, or the result could come back
  // with empty output.
  wait_until([&] {
    auto out = h_.run(jobs->output(job, session_.to_string()));
    return out && !out->text.empty();
  });
  (void)h_.run(jobs->kill(job, session_.to_string()));
  auto r = join(running);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(json::to_string(*r->content.find("error")),
            R"({"kind":"killed","message":"the script was killed"})");
  EXPECT_EQ(*r->content.find("output"), json::Value("partial\n"));
  wait_until([&] { return status_->snapshot().size() == 2; });
  // The notice carries a fixed text for a killed cell; the partial output goes only into the
  // call's own result.
  EXPECT_EQ(status_->snapshot()[1], "finished Killed (code cell killed)");
}

TEST_F(ExecTest, ACancelledCallKillsItsJob) {
  auto jobs = tools::InMemoryJobRegistry::arc();
  auto tool = std::make_shared<ExecTool>(make_turn(async::real_timer()), jobs);
  auto running = start_exec(tool, code_args("await tools.gate({});", 600000));
  // The job must exist before the abort, as its status is the only place where the kill can be
  // seen.
  const tools::JobId job = the_job(*jobs);
  running.abort();
  // The abort returns before the kill has taken effect, so the status is polled. The job can still
  // be looked up after it was killed.
  wait_until([&] {
    auto out = h_.run(jobs->output(job, session_.to_string()));
    return out && out->status == tools::JobStatus::kKilled;
  });
}

}  // namespace
}  // namespace brelm::code_mode
