/*
 * Drives Pipeline::run with scripted collaborators and checks both what comes back and whether a
 * tool body was entered. The policy, sink and guard fakes give answers fixed at construction and
 * record how they were used, which lets a test tell which path a call took. A table covers the
 * refusals and errors of single calls; separate tests cover the approval request, hook order, time
 * limits and a replaced policy. Tests that depend on deadlines install a ManualTimer, so they move
 * the clock themselves instead of waiting. The last tests check the result builders and the
 * defaults of the Tool base class.
 */
#include "tools/pipeline.h"

#include <gtest/gtest.h>

#include "tools/approval.h"
#include "tools/hooks.h"
#include "tools/test_support.h"

namespace brelm::tools {
namespace {

using namespace std::chrono_literals;
using json::Object;
using json::Value;
using security::CheckResult;
using security::SandboxMode;
using security::SecurityDecision;
using security::SecurityError;
using testing::FakeTool;
using testing::run;

// A policy that answers what it is told and remembers what it was asked.
class ScriptedPolicy final : public security::Security {
 public:
  // `first` answers the initial check and `again` every later question, so one object can script
  // an ask followed by any outcome of the re-check after approval.
  ScriptedPolicy(CheckResult first, CheckResult again) : first_(first), again_(again) {}
  asio::awaitable<CheckResult> check(std::string_view, const json::Value&) const override {
    // The post-increment compares the old count: the first call sees 0 and returns first_, the
    // second sees 1 and returns again_.
    co_return checks_++ == 0 ? first_ : again_;
  }
  asio::awaitable<CheckResult> check_under_mode(std::string_view, const json::Value&,
                                                SandboxMode mode) const override {
    // checks_ is left alone here, so a test can tell a re-check under a mode from a plain second
    // check by looking at the two fields.
    under_mode_ = mode;
    co_return again_;
  }
  SandboxMode sandbox_mode() const override { return SandboxMode::kWorkspaceWrite; }
  std::vector<std::filesystem::path> read_grants() const override { return {}; }

  // Mutable because the Security interface is const, while the fake still has to record its calls.
  mutable int checks_ = 0;
  mutable std::optional<SandboxMode> under_mode_;

 private:
  CheckResult first_, again_;
};

// Gives one fixed answer to every approval request. The recorded fields describe the latest
// request only, while `requests` counts them all.
class ScriptedSink final : public ApprovalSink {
 public:
  explicit ScriptedSink(ApprovalResult answer) : answer_(std::move(answer)) {}
  asio::awaitable<ApprovalResult> request_with_source(
      std::optional<std::string> session_id, std::string tool_name, const json::Value&,
      std::optional<protocol::ApprovalSource> source, std::string kept_place) override {
    session = std::move(session_id);
    tool = std::move(tool_name);
    asked_source = std::move(source);
    asked_place = std::move(kept_place);
    ++requests;
    // A member is copied by co_return, not moved, so the sink can give the same answer again.
    co_return answer_;
  }
  int requests = 0;
  std::optional<std::string> session;
  std::string tool;
  std::optional<protocol::ApprovalSource> asked_source;
  std::string asked_place;

 private:
  ApprovalResult answer_;
};

// Returns the same verdict for every call, whatever the call or context holds, and counts how
// often it was consulted.
class ScriptedGuard final : public Guard {
 public:
  explicit ScriptedGuard(CheckResult verdict) : verdict_(std::move(verdict)) {}
  asio::awaitable<CheckResult> check(const ToolCall&, const ToolContext&) override {
    ++checks;
    co_return verdict_;
  }
  int checks = 0;

 private:
  CheckResult verdict_;
};

// Appends its mark to every result it sees.
class MarkHook final : public PostHook {
 public:
  explicit MarkHook(std::string mark) : mark_(std::move(mark)) {}
  asio::awaitable<void> run(const ToolCall&, ToolResultData& r, const ToolContext&) override {
    // Appending instead of replacing keeps the earlier text, so the final string shows which hooks
    // ran and in what order.
    r.rendered.edit() += mark_;
    co_return;
  }

 private:
  std::string mark_;
};

// Both are successful results that hold a decision. A failed check is a different thing and is
// built by broken().
const CheckResult kAllow = SecurityDecision::allow();
const CheckResult kAsk = SecurityDecision::ask();
CheckResult deny(std::string m) { return SecurityDecision::deny(std::move(m)); }
// An error result, not a decision to deny. The pipeline turns it into a ToolError such as
// "security service error: denied: x", whereas deny("x") becomes an ordinary result with is_error
// set.
CheckResult broken(std::string m) { return base::Fail(SecurityError::denied(std::move(m))); }
ApprovalResult approved() { return ApprovalResponse::allow(); }

Value args(std::initializer_list<Object::value_type> pairs) { return Value(Object(pairs)); }

// One row of the failure table: the inputs come first, then what is expected. The defaults
// describe a model call to "t" with no policy, sink or guard, so a row names only what differs
// from that.
struct Case {
  std::string_view what{};
  std::string tool = "t";
  CallSource source = CallSource::model();
  std::optional<CheckResult> policy{};  // the first check; none: no policy at all
  CheckResult again = kAllow;           // the re-check after an approval
  std::optional<ApprovalResult> answer{};  // none: no approval sink
  // An empty object has no sandbox_permissions, so by default an approved call takes the plain
  // re-check.
  Value arguments = Value(Object{});
  std::optional<CheckResult> guard{};
  std::optional<ToolResult> tool_result{};  // what the tool answers; default: ok
  // Expected: a ToolError's display text, or a result's rendered text and
  // its canonical code (empty for a result that is no refusal).
  std::string error{};
  std::string rendered{};
  std::string code{};
  // Whether a tool body was entered. It is true for a tool that then fails, and false for
  // everything refused earlier.
  bool ran = false;
};

std::vector<Case> failure_table() {
  // The text in parentheses is the sink's own error message, so it must match the failure scripted
  // in the "approval request failed" row.
  const std::string cancelled =
      "approval was cancelled before the user decided (approval reply dropped) \u2014 this is NOT "
      "a user rejection. Do not retry the same call automatically; ask the user how to proceed.";
  // The rows follow the stages of a call: lookup, code-cell restriction, policy, approval,
  // re-check, guard, tool. The first row denies in both policy and guard yet expects "tool not
  // found", which pins lookup as the earliest stage. A re-check that still asks has two outcomes:
  // with sandbox_permissions the call is refused as approval_unresolved, without it the approval
  // stands and the tool runs. For codes, "INVALID_ARGUMENTS: bad" gives invalid_arguments, while
  // "[sandbox: no]" has no valid prefix and falls back to security_forbidden; a guard's fallback
  // is guard_forbidden.
  return {
      {.what = "unknown tool, even under a forbidding policy", .tool = "nope",
       .policy = deny("no"), .guard = deny("no"), .error = "tool not found: nope"},
      {.what = "code cell calls a direct-only tool", .tool = "direct",
       .source = CallSource::code_cell("c1", 0), .policy = kAllow,
       .error = "security service error: tool 'direct' is direct-only and cannot be called from "
                "a code cell"},
      {.what = "code cell calls exec", .tool = "exec", .source = CallSource::code_cell("c1", 1),
       .error = "security service error: tool 'exec' is direct-only and cannot be called from a "
                "code cell"},
      {.what = "the model calls a direct-only tool", .tool = "direct", .rendered = R"({"ok":true})",
       .ran = true},
      {.what = "policy failure", .policy = broken("x"),
       .error = "security service error: denied: x"},
      {.what = "policy forbids with a code", .policy = deny("INVALID_ARGUMENTS: bad"),
       .rendered = "INVALID_ARGUMENTS: bad", .code = "invalid_arguments"},
      {.what = "policy forbids without a code", .policy = deny("[sandbox: no]"),
       .rendered = "[sandbox: no]", .code = "security_forbidden"},
      {.what = "approval needed, no sink", .policy = kAsk,
       .rendered = "no answerer available (Prompt without approval sink)",
       .code = "approval_unavailable"},
      {.what = "approval request failed", .policy = kAsk,
       .answer = base::Fail(std::string("approval reply dropped")), .rendered = cancelled,
       .code = "approval_cancelled"},
      {.what = "user denied", .policy = kAsk, .answer = ApprovalResponse::deny("not today"),
       .rendered = "not today", .code = "approval_denied"},
      {.what = "approved, re-check under the mode still asks", .policy = kAsk, .again = kAsk,
       .answer = approved(),
       .arguments = args({{"sandbox_permissions", "workspace-write"}, {"justification", "j"}}),
       .rendered = "escalation re-check did not resolve under the approved mode \u2014 denied",
       .code = "approval_unresolved"},
      {.what = "approved, re-check under the mode forbids", .policy = kAsk,
       .again = deny("FS_X: no"), .answer = approved(),
       .arguments = args({{"sandbox_permissions", "danger-full-access"}}), .rendered = "FS_X: no",
       .code = "fs_x"},
      {.what = "approved, re-check under the mode fails", .policy = kAsk, .again = broken("y"),
       .answer = approved(), .arguments = args({{"sandbox_permissions", "workspace-write"}}),
       .error = "security service error: denied: y"},
      {.what = "approved, sandbox_permissions a number", .policy = kAsk, .answer = approved(),
       .arguments = args({{"sandbox_permissions", 5}}),
       .rendered = "invalid sandbox_permissions value in approved call", .code = "approval_invalid"},
      {.what = "approved, sandbox_permissions names no wider mode", .policy = kAsk,
       .answer = approved(), .arguments = args({{"sandbox_permissions", "read-only"}}),
       .rendered = "invalid sandbox_permissions value in approved call", .code = "approval_invalid"},
      {.what = "approved, plain re-check still asks: the call runs", .policy = kAsk, .again = kAsk,
       .answer = approved(), .rendered = R"({"ok":true})", .ran = true},
      {.what = "approved, plain re-check forbids", .policy = kAsk, .again = deny("gone"),
       .answer = approved(), .rendered = "gone", .code = "security_forbidden"},
      {.what = "approved, plain re-check fails", .policy = kAsk, .again = broken("z"),
       .answer = approved(), .error = "security service error: denied: z"},
      {.what = "guard forbids with a code", .policy = kAllow,
       .guard = deny("FS_NOT_OBSERVED: read it first"), .rendered = "FS_NOT_OBSERVED: read it first",
       .code = "fs_not_observed"},
      {.what = "guard forbids without a code", .guard = deny("Fs_not: x"), .rendered = "Fs_not: x",
       .code = "guard_forbidden"},
      {.what = "guard asks: a guard cannot ask, the call runs", .guard = kAsk,
       .rendered = R"({"ok":true})", .ran = true},
      {.what = "guard fails", .guard = broken("g"), .error = "security service error: denied: g"},
      {.what = "tool fails", .tool_result = base::Fail(ToolError::failed("t", "boom")),
       .error = "tool error (t): boom", .ran = true},
      {.what = "tool reports a security service error",
       .tool_result = base::Fail(ToolError::security_service("down")),
       .error = "tool error (t): security service error: down", .ran = true},
      {.what = "tool output with is_error renders by its reason",
       .tool_result = ToolOutput{args({{"reason", "refused"}}), true}, .rendered = "refused",
       .ran = true},
  };
}

TEST(Pipeline, FailureTable) {
  // Each row builds its own pipeline, tools and context, so no counter or scripted answer carries
  // over to the next.
  for (const Case& c : failure_table()) {
    SCOPED_TRACE(std::string(c.what));
    auto tool = std::make_shared<FakeTool>("t");
    if (c.tool_result) {
      ToolResult r = *c.tool_result;
      // The captured result lives in the closure, not in the coroutine frame, so the closure must
      // outlive the coroutine. Storing it in the tool, which outlasts the run, ensures that.
      tool->handler = [r](const Value&, const ToolContext&) -> asio::awaitable<ToolResult> {
        co_return r;
      };
    }
    auto direct = std::make_shared<FakeTool>("direct", CodeModeExposure::kDirectOnly);
    // Registered as kBoth on purpose: the row that refuses "exec" to a code cell thereby shows
    // that the refusal does not depend on the tool's declared exposure.
    auto exec = std::make_shared<FakeTool>("exec", CodeModeExposure::kBoth);
    Pipeline p;
    std::vector<Disposer> keep;
    for (auto t : {tool, direct, exec}) keep.push_back(p.registry.register_tool(t));
    std::shared_ptr<ScriptedPolicy> policy;
    // A row without a policy leaves p.security null, which the pipeline treats as allowing the
    // call.
    if (c.policy) p.security = policy = std::make_shared<ScriptedPolicy>(*c.policy, c.again);
    std::shared_ptr<ScriptedGuard> guard;
    if (c.guard) p.guards.push_back(guard = std::make_shared<ScriptedGuard>(*c.guard));
    ToolContext ctx;
    ctx.source = c.source;
    // Without an answer the context keeps no sink, which is what leads an asking policy to
    // approval_unavailable.
    if (c.answer) ctx.approval_sink = std::make_shared<ScriptedSink>(*c.answer);

    ToolCall call{"call-1", c.tool, c.arguments};
    auto out = run(p.run(call, ctx));

    // Summed over all three tools, so a call that reached the wrong one would be noticed too.
    const int calls = tool->calls + direct->calls + exec->calls;
    EXPECT_EQ(calls > 0, c.ran);
    if (!c.error.empty()) {
      // An ASSERT leaves the whole test, so a mismatch here also skips the remaining rows; the
      // EXPECT checks let them run.
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(out->tool_call_id, "call-1");
    EXPECT_EQ(out->rendered, c.rendered);
    // An empty code marks a result that is no refusal, such as a tool's own is_error output, and
    // its canonical value is then not inspected.
    if (!c.code.empty()) {
      EXPECT_TRUE(out->is_error);
      EXPECT_EQ(*out->canonical->find("code"), Value(c.code));
      EXPECT_EQ(*out->canonical->find("reason"), Value(c.rendered));
      // A cancelled approval is not a denial: `denied` is false and an extra `cancelled` key is
      // present. Every other refusal in the table has `denied` true and lacks that key.
      const bool cancelled = c.code == "approval_cancelled";
      EXPECT_EQ(*out->canonical->find("denied"), Value(!cancelled));
      EXPECT_EQ(out->canonical->find("cancelled") != nullptr, cancelled);
    }
  }
}

TEST(Pipeline, ApprovalRequestCarriesSessionSourceAndTheApprovedMode) {
  auto tool = std::make_shared<FakeTool>("t");
  Pipeline p;
  Disposer d = p.registry.register_tool(tool);
  // Asking first sends the call to the sink; the allow is then given by the re-check, so the tool
  // runs.
  auto policy = std::make_shared<ScriptedPolicy>(kAsk, kAllow);
  p.security = policy;
  auto sink = std::make_shared<ScriptedSink>(approved());
  ToolContext ctx;
  ctx.approval_sink = sink;
  // Given in upper case, while the sink is expected to receive the lower-case form.
  ctx.session_id = *base::parse_uuid("67E55044-10B1-426F-9247-BB680E5FE0C8");
  ctx.source = CallSource::code_cell("cell-9", 4);
  ToolCall call{"c", "t", args({{"sandbox_permissions", "danger-full-access"}})};
  auto out = run(p.run(call, ctx));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(tool->calls, 1);
  EXPECT_EQ(sink->session, "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(sink->tool, "t");
  EXPECT_EQ(sink->asked_source,
            (protocol::ApprovalSource{"code_cell", "cell-9", std::nullopt, "", 4}));
  EXPECT_EQ(policy->under_mode_, SandboxMode::kDangerFullAccess);
  EXPECT_EQ(policy->checks_, 1);  // the re-check went through check_under_mode

  // A call issued by the model names no source, unlike the code cell above.
  EXPECT_EQ(CallSource::model().approval_source(), std::nullopt);
}

TEST(Pipeline, HooksRunInOrderOnEveryResultThatReachedTheTool) {
  auto tool = std::make_shared<FakeTool>("t");
  // The handler reads the call id from its context although the test passes an empty ToolContext,
  // so the id must have been filled in by the pipeline.
  tool->handler = [](const Value&, const ToolContext& ctx) -> asio::awaitable<ToolResult> {
    co_return ToolOutput{args({{"call", *ctx.call_id}}), true};
  };
  Pipeline p;
  Disposer d = p.registry.register_tool(tool);
  p.hooks = {std::make_shared<MarkHook>("1"), std::make_shared<MarkHook>("2")};
  auto out = run(p.run(ToolCall{"id-7", "t", Value()}, ToolContext{}));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->rendered, R"({"call":"id-7"}12)");  // the tool saw its call id
  // The hooks ran on an output flagged as an error, and the flag survived them.
  EXPECT_TRUE(out->is_error);

  // Neither a refusal nor a tool error goes through the hooks.
  p.guards = {std::make_shared<ScriptedGuard>(deny("no"))};
  // The text is exactly "no"; had the hooks run it would end in "12".
  EXPECT_EQ(run(p.run(ToolCall{"x", "t", Value()}, ToolContext{}))->rendered, "no");
  // With the guard still in place the next call would be refused as an ordinary result and never
  // reach the failing handler.
  p.guards.clear();
  tool->handler = [](const Value&, const ToolContext&) -> asio::awaitable<ToolResult> {
    co_return base::Fail(ToolError::failed("t", "e"));
  };
  EXPECT_FALSE(run(p.run(ToolCall{"x", "t", Value()}, ToolContext{})).ok());
}

// The deadline a call sees, for budgets of the pipeline and the tool.
TEST(Pipeline, BudgetChoosesTheLongerLimitAndLongRunningToolsHaveNone) {
  struct Case {
    std::optional<Duration> pipeline, tool;
    bool long_running;
    std::optional<Duration> expected;
  };
  // When both budgets are set the longer one wins: 120s with 150s gives 150s, and 120s with 40s
  // stays at 120s, so a tool can extend the default but not shorten it. A single budget applies as
  // it is, and a long-running tool gets no deadline even when both are set.
  const Case cases[] = {
      {120s, 150s, false, 150s},
      {120s, std::nullopt, false, 120s},
      {std::nullopt, 40s, false, 40s},
      {120s, 40s, false, 120s},
      {std::nullopt, std::nullopt, false, std::nullopt},
      {120s, 150s, true, std::nullopt},
      {120s, Duration::max(), false, std::nullopt},  // beyond the clock: no limit
  };
  for (const Case& c : cases) {
    auto timer = std::make_shared<async::ManualTimer>();
    auto tool = std::make_shared<FakeTool>("t");
    tool->budget = c.tool;
    tool->long_running = c.long_running;
    std::optional<base::SteadyTime> seen;
    // Capturing `seen` by reference is sound because run() finishes the call while the variable is
    // still in scope.
    tool->handler = [&seen](const Value&, const ToolContext& ctx) -> asio::awaitable<ToolResult> {
      seen = ctx.deadline;
      co_return ToolOutput{};
    };
    Pipeline p;
    p.timer = timer;
    p.budget = c.pipeline;
    Disposer d = p.registry.register_tool(tool);
    ASSERT_TRUE(run(p.run(ToolCall{"c", "t", Value()}, ToolContext{})).ok());
    std::optional<Duration> limit;
    // The manual clock does not move during the call, so the deadline minus the present time is
    // exactly the limit chosen. With no deadline `limit` stays empty, which the expected nullopt
    // requires.
    if (seen) limit = *seen - timer->now();
    EXPECT_EQ(limit, c.expected);
  }
}

TEST(Pipeline, TimeOutDropsTheToolAndReportsTheTimeItHad) {
  auto timer = std::make_shared<async::ManualTimer>();
  auto tool = std::make_shared<FakeTool>("t");
  tool->budget = 150s;
  std::atomic<bool> released{false};
  tool->handler = [&released](const Value&, const ToolContext&) -> asio::awaitable<ToolResult> {
    // The tool never finishes by itself, so the flag can turn true only when its coroutine frame,
    // and this object with it, is destroyed.
    async::testing::Guard g(&released);
    co_await async::testing::forever();
    co_return ToolOutput{};
  };
  Pipeline p;
  p.timer = timer;
  p.budget = 120s;
  p.hooks = {std::make_shared<MarkHook>("hook")};
  Disposer d = p.registry.register_tool(tool);

  auto out = run([](Pipeline& p, async::ManualTimer& t) -> asio::awaitable<ToolError> {
    auto ex = co_await asio::this_coro::executor;
    auto call = async::spawn(ex, p.run(ToolCall{"c", "t", Value()}, ToolContext{}));
    // Waits until the call sleeps on its deadline. Moving the clock earlier would let the deadline
    // be computed from the later time, and the steps below would fall short of it.
    co_await testing::until([&] { return t.sleepers() == 1; });
    // 149s is past the pipeline's 120s but one second short of the tool's 150s, so a call that
    // used the shorter budget would already have ended.
    t.advance(149s);
    // Gives the spawned call a chance to run, so that a premature time-out would show in the next
    // check.
    co_await testing::yield();
    EXPECT_FALSE(call.is_finished());
    t.advance(1s);
    auto r = co_await call.join();
    // The outer result is that of the join; the inner one is the pipeline's, whose error is
    // wanted.
    co_return r.value().error();
  }(p, *timer));
  EXPECT_EQ(out.display(), "tool timed out after 150s");
  EXPECT_TRUE(released.load());

  // A deadline carried in from the caller that has passed: the tool still
  // starts once, then the call times out with no time left.
  ToolContext late;
  // The caller's deadline takes effect although the tool's own budget would allow another 150s.
  // Nothing advances the clock here, so the run ends only because the deadline has already passed.
  late.deadline = timer->now() - 1s;
  auto again = run(p.run(ToolCall{"c", "t", Value()}, late));
  // One start from the first part of the test and one from this call.
  EXPECT_EQ(tool->calls, 2);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, ToolError::Kind::kTimedOut);
  // The deadline lies one second back, yet the reported time is zero and not negative.
  EXPECT_EQ(again.error().after, Duration::zero());
}

TEST(Pipeline, OwnedPartsWithAReplacementPolicy) {
  OwnedPipeline owned;
  owned.security = std::make_shared<ScriptedPolicy>(deny("owned"), kAllow);
  auto tool = std::make_shared<FakeTool>("t");
  Disposer d = owned.registry.register_tool(tool);
  // No replacement is given, so the owned policy decides and its message comes back as the
  // rendered text.
  EXPECT_EQ(run(pipeline_with(owned).run(ToolCall{"c", "t", Value()}, {}))->rendered, "owned");
  auto other = std::make_shared<ScriptedPolicy>(kAllow, kAllow);
  // The tool was registered through `owned` only; the call succeeds because the new pipeline uses
  // the same registry and just swaps the policy.
  EXPECT_FALSE(run(pipeline_with(owned, other).run(ToolCall{"c", "t", Value()}, {}))->is_error);
}

TEST(ResultBuilders, ReasonCodes) {
  struct Case {
    std::string_view message;
    std::optional<std::string> code;
  };
  // The length limits are tested on both sides: 3 bytes pass and 2 do not, 40 pass and 41 do not.
  // "YL_17:x:y" shows that only the first colon matters and that no space has to follow it.
  const Case cases[] = {
      {"FS_STALE_VERSION: changed", "fs_stale_version"},
      {"ABC: x", "abc"},
      {"AB: too short", std::nullopt},
      {"Fs_x: lower case", std::nullopt},
      {"1AB: starts with a digit", std::nullopt},
      {"NO COLON HERE", std::nullopt},
      {": empty", std::nullopt},
      {"A234567890123456789012345678901234567890: 40 bytes", "a234567890123456789012345678901234567890"},
      {"A2345678901234567890123456789012345678901: 41 bytes", std::nullopt},
      {"YL_17:x:y", "yl_17"},
  };
  for (const Case& c : cases) EXPECT_EQ(reason_code(c.message), c.code) << c.message;
  EXPECT_EQ(forbidden_code("plain"), "security_forbidden");
}

TEST(ToolInterface, DefaultsAndDisplayTexts) {
  FakeTool t("t");
  // The qualified name bypasses virtual dispatch, so the base-class default is tested and not
  // FakeTool's override.
  EXPECT_EQ(t.Tool::execution_budget(Value()), std::nullopt);
  EXPECT_EQ(t.Tool::code_mode_exposure(), CodeModeExposure::kScriptOnly);
  EXPECT_EQ(t.code_mode_returns(), std::nullopt);
  EXPECT_TRUE(t.code_mode_resolves(ToolOutput{Value(), false}));
  EXPECT_FALSE(t.code_mode_resolves(ToolOutput{Value(), true}));

  struct Render {
    ToolOutput output;
    std::string text;
  };
  // The reason alone is rendered only when the output is an error and `reason` is a string. A
  // numeric reason, or a successful output, is rendered as whole JSON, which is why the bare
  // string keeps its quotes.
  const Render renders[] = {
      {{args({{"reason", "why"}, {"code", "c"}}), true}, "why"},
      {{args({{"reason", 5}}), true}, R"({"reason":5})"},
      {{args({{"reason", "why"}}), false}, R"({"reason":"why"})"},
      {{Value("s"), true}, R"("s")"},
  };
  for (const Render& r : renders) EXPECT_EQ(t.render(Value(), r.output), r.text);

  EXPECT_EQ(ToolError::timed_out(150s).display(), "tool timed out after 150s");
  EXPECT_EQ(ToolError::timed_out(1500ms).display(), "tool timed out after 1.5s");
  EXPECT_EQ(ToolError::backend_unavailable("x").display(), "backend unavailable: x");
  // A time-out is not yet a kFailed error, so it is wrapped, and its own display text becomes the
  // message after the tool name.
  EXPECT_EQ(execution_error("t", ToolError::timed_out(2s)).display(),
            "tool error (t): tool timed out after 2s");
}

}  // namespace
}  // namespace brelm::tools
