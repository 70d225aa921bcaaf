// Plan mode: the wrapper holds back every tool outside the read-and-plan
// list while the session's flag is on, reports read-only, and is
// transparent while the flag is off; a switch takes effect at the next call.
#include "tools/plan_mode_security.h"

#include <gtest/gtest.h>

#include "tools/pipeline.h"
#include "tools/test_support.h"

namespace brelm::tools {
namespace {

using json::Object;
using json::Value;
using security::CheckResult;
using security::SandboxMode;
using security::SecurityDecision;
using testing::FakeTool;
using testing::run;

// Answers every question with its decision; counts what it was asked.
class CountingPolicy final : public security::Security {
 public:
  explicit CountingPolicy(SecurityDecision answer) : answer_(std::move(answer)) {}
  asio::awaitable<CheckResult> check(std::string_view tool, const Value&) const override {
    // Both check functions append to the same list, so a tool asked about once through each leaves
    // two entries.
    asked.emplace_back(tool);
    co_return answer_;
  }
  asio::awaitable<CheckResult> check_under_mode(std::string_view tool, const Value&,
                                                SandboxMode mode) const override {
    asked.emplace_back(tool);
    under_mode = mode;
    co_return answer_;
  }
  // Differs from the read-only mode that the wrapper reports in plan mode, so a test can see which
  // of the two objects answered.
  SandboxMode sandbox_mode() const override { return SandboxMode::kDangerFullAccess; }
  std::vector<std::filesystem::path> read_grants() const override { return {"/granted"}; }
  std::vector<std::filesystem::path> deny_read_roots() const override { return {"/denied"}; }

  // Mutable because the checks that record into them are const.
  mutable std::vector<std::string> asked;
  mutable std::optional<SandboxMode> under_mode;

 private:
  SecurityDecision answer_;
};

TEST(PlanModeSecurity, OnlyTheReadAndPlanToolsPassWhileTheFlagIsOn) {
  struct Case {
    std::string_view tool;
    bool passes;
  };
  const Case cases[] = {
      {"write", false},        {"edit", false},        {"bash", false},
      {"todo_write", false},   {"exec", false},        {"Read", false},  // names are exact
      {"read", true},          {"grep", true},         {"glob", true},
      {"ask_user_question", true}, {"exit_plan_mode", true}, {"web_fetch", true},
  };
  // The inner policy asks, an answer the wrapper never gives by itself, so seeing it proves that
  // the question was passed on.
  auto inner = std::make_shared<CountingPolicy>(SecurityDecision::ask());
  auto state = PlanModeState::make(true);
  auto policy = PlanModeSecurity::arc(inner, state);
  const Value args(Object{{"path", Value("a.txt")}});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool));
    // The count below is per tool, so entries from the previous row must go first.
    inner->asked.clear();
    // Each tool is tried through both check functions, because a veto missing from
    // check_under_mode would let an approved call slip past plan mode.
    for (bool under_mode : {false, true}) {
      CheckResult r = under_mode ? run(policy->check_under_mode(c.tool, args,
                                                                SandboxMode::kWorkspaceWrite))
                                 : run(policy->check(c.tool, args));
      ASSERT_TRUE(r.ok());
      if (c.passes) {
        EXPECT_EQ(*r, SecurityDecision::ask());
      } else {
        EXPECT_EQ(*r, SecurityDecision::deny(plan_mode_refusal(c.tool)));
      }
    }
    // A refused tool never reaches the wrapped policy.
    EXPECT_EQ(inner->asked.size(), c.passes ? 2u : 0u);
  }
  // The mode given to the wrapper reached the inner policy unchanged.
  EXPECT_EQ(inner->under_mode, SandboxMode::kWorkspaceWrite);
  // Only the sandbox mode is overridden in plan mode; the read grants and denied roots below are
  // still those of the inner policy.
  EXPECT_EQ(policy->sandbox_mode(), SandboxMode::kReadOnly);
  EXPECT_EQ(policy->read_grants(), std::vector<std::filesystem::path>{"/granted"});
  EXPECT_EQ(policy->deny_read_roots(), std::vector<std::filesystem::path>{"/denied"});

  state->set_active(false);  // the same wrapper follows the flag
  inner->asked.clear();
  EXPECT_EQ(run(policy->check("write", args)).value(), SecurityDecision::ask());
  // A single entry, since the list was cleared and just one check followed. "write" now reaches
  // the inner policy, which the flag prevented before.
  EXPECT_EQ(inner->asked, std::vector<std::string>{"write"});
  EXPECT_EQ(policy->sandbox_mode(), SandboxMode::kDangerFullAccess);
}

TEST(PlanModeSecurity, RefusalText) {
  EXPECT_EQ(plan_mode_refusal("write"),
            "plan mode is active -- 'write' is a write/execute tool. Present your plan via "
            "exit_plan_mode and wait for user approval before executing.");
}

TEST(PlanModeSecurity, PipelineRefusesWriteInPlanModeAndRunsItAfterTheSwitch) {
  auto write = std::make_shared<FakeTool>("write");
  auto state = PlanModeState::make(true);
  Pipeline p;
  Disposer keep = p.registry.register_tool(write);
  // The inner policy allows everything, so a refusal in this test can come only from plan mode.
  p.security = PlanModeSecurity::arc(
      std::make_shared<CountingPolicy>(SecurityDecision::allow()), state);
  ToolCall call{"call-1", "write", Value(Object{{"path", Value("a.txt")}})};

  auto refused = run(p.run(call, ToolContext{}));
  // A refusal is an ordinary result, so ok() holds and the denial has to be read from is_error.
  ASSERT_TRUE(refused.ok()) << refused.error().display();
  EXPECT_EQ(write->calls, 0);
  EXPECT_TRUE(refused->is_error);
  EXPECT_EQ(refused->rendered, plan_mode_refusal("write"));
  // The refusal text carries no code of its own, hence the general one.
  EXPECT_EQ(*refused->canonical->find("code"), Value("security_forbidden"));

  // The pipeline, wrapper and call all stay the same; changing the shared flag alone is enough to
  // let the second run through.
  state->set_active(false);
  auto ran = run(p.run(call, ToolContext{}));
  ASSERT_TRUE(ran.ok());
  // Exactly one, because the refused run never entered the tool.
  EXPECT_EQ(write->calls, 1);
  EXPECT_FALSE(ran->is_error);
}

}  // namespace
}  // namespace brelm::tools
