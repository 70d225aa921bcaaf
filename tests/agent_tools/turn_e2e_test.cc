// The agent tools inside real turns: the turn engine against the scripted
// provider over loopback, the tools registered as the service graph
// registers them, and a client that answers questions through the hub.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent_tools/skills.h"
#include "async/test_support.h"
#include "tests/agent_tools/harness.h"
#include "tools/plan_mode_security.h"

namespace brelm::agent_tools {
namespace {

namespace asio = boost::asio;
namespace sl = session_log;
using agent::test::ScriptedReply;
using Strings = AgentToolsHarness::Strings;

tools::AskResult review(std::string_view entry) {
  return json::Value::parse(std::string(R"({"answers":[)") + std::string(entry) + "]}").value();
}

constexpr std::string_view kPlanCall = R"({"plan":"# Write the note\n- write note.txt"})";

TEST(AgentToolsInTurns, PlanModeHoldsWritesUntilTheUserApprovesThePlan) {
  AgentToolsHarness t;
  t.h.machine().set_plan_mode(t.session().to_string(), true);
  const std::string write_call = R"({"file_path":"note.txt","content":"hello"})";
  t.h.provider.enqueue(ScriptedReply().tool_call("c1", "write", {write_call}));
  t.h.provider.enqueue(ScriptedReply().tool_call("c2", "exit_plan_mode", {std::string(kPlanCall)}));
  t.h.provider.enqueue(ScriptedReply().tool_call("c3", "write", {write_call}));
  t.h.provider.enqueue(ScriptedReply().text("written"));
  Strings asked;
  auto client = t.answer({review(R"({"id":"plan-review","selected":["Approve"]})")}, &asked);
  t.h.run("write the note");
  (void)async::testing::block_on(t.h.rt, client.join());

  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find(R"("detail":"# Write the note\n- write note.txt")"), std::string::npos);
  const Strings results = t.results();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], tools::plan_mode_refusal("write"));
  EXPECT_EQ(results[1],
            "Plan approved -- plan mode exited; carry out the plan starting with your next step.");
  EXPECT_EQ(base::test::read_file(t.tmp / "note.txt"), "hello");
  // The exit is in the log, so a later turn starts outside plan mode.
  std::optional<bool> logged;
  for (const auto& e : t.h.log->entries()) {
    if (const auto* p = std::get_if<sl::PlanMode>(&e.kind)) logged = p->active;
  }
  EXPECT_EQ(logged, false);
  EXPECT_EQ(t.h.log->effective_plan_mode(), false);
}

TEST(AgentToolsInTurns, DismissedAndKeptPlanningReviewsStayInPlanMode) {
  AgentToolsHarness t;
  t.h.machine().set_plan_mode(t.session().to_string(), true);
  t.h.provider.enqueue(ScriptedReply().tool_call("c1", "exit_plan_mode", {std::string(kPlanCall)}));
  t.h.provider.enqueue(ScriptedReply().tool_call("c2", "exit_plan_mode", {std::string(kPlanCall)}));
  t.h.provider.enqueue(ScriptedReply().text("revising"));
  Strings asked;
  auto client = t.answer(
      {base::Fail(tools::AskError{tools::AskError::Kind::kDismissed, "dismissed"}),
       review(R"({"id":"plan-review","selected":["Keep planning"],"custom":"add tests"})")},
      &asked);
  t.h.run("plan the note");
  (void)async::testing::block_on(t.h.rt, client.join());
  EXPECT_EQ(t.results(),
            (Strings{"tool error (exit_plan_mode): The user dismissed the plan review to speak "
                     "instead; stay in plan mode, stop here, and wait for their message.",
                     "tool error (exit_plan_mode): The user chose to keep planning; their "
                     "feedback: add tests"}));
  EXPECT_TRUE(t.h.machine().plan_mode_state(t.session().to_string(), false)->active());
}

// A goal round is an automated continuation: it counts a round, once, and
// may neither ask the user nor take over the goal.
TEST(AgentToolsInTurns, AGoalRoundCountsOnceAndMayNotAskOrCreate) {
  AgentToolsHarness t;
  tools::Goal goal;
  goal.id = base::Uuid::new_v4();
  goal.objective = "tidy up";
  goal.phase = "active";
  t.goals->set(t.session(), goal);
  t.h.provider.enqueue(ScriptedReply()
                           .tool_call("c1", "ask_user_question", {R"({"questions":[]})"})
                           .tool_call("c2", "create_goal", {R"({"objective":"mine"})"}));
  t.h.provider.enqueue(ScriptedReply().text("carrying on"));
  std::vector<protocol::Message> round;
  for (int i = 0; i < 2; ++i) {
    protocol::Message m = protocol::Message::create(
        protocol::Role::kUser, {protocol::message::ContentBlock::text("continue the goal")});
    m.source = protocol::source::MessageSource(protocol::source::Goal{goal.id.to_string(), 1, 1});
    round.push_back(std::move(m));
  }
  t.h.run_messages(std::move(round));
  EXPECT_EQ(t.goals->get(t.session())->rounds_started, 1u);
  EXPECT_EQ(t.goals->get(t.session())->objective, "tidy up");
  EXPECT_EQ(t.results(),
            (Strings{"tool error (ask_user_question): DELEGATED_CALLER: ask_user_question can only "
                     "be called from a direct human top-level turn \u2014 subagents and automated "
                     "continuations cannot ask the user",
                     "create_goal requires a direct human top-level turn -- subagents and "
                     "automated continuations cannot create goals"}));
  EXPECT_EQ(t.notices.size(), 0u);
}

TEST(AgentToolsInTurns, ACancelledTurnWithdrawsItsQuestion) {
  AgentToolsHarness t;
  t.h.provider.enqueue(ScriptedReply().tool_call("c1", "ask_user_question", {R"({"questions":[1]})"}));
  auto [tx, rx] = async::unbounded_channel<protocol::event::Event>();
  protocol::op::Submit submit{{protocol::Message::create(
                                  protocol::Role::kUser,
                                  {protocol::message::ContentBlock::text("ask me")})},
                              std::nullopt, std::nullopt};
  turn_runner::TurnRunner& runner = t.h.machine();
  auto turn = async::spawn(t.h.rt.executor(),
                           runner.run_turn(std::move(submit), tx, t.h.log, t.h.config, t.h.inbox));
  const std::string error = async::testing::block_on(
      t.h.rt, [](AgentToolsHarness& t, async::JoinHandle<void>& turn) -> asio::awaitable<std::string> {
        std::optional<PendingQuestion> n = co_await t.notices.recv();
        const std::string id = n->id;
        EXPECT_TRUE(t.hub.register_pending(id, n->session_id, std::move(n->reply)));
        EXPECT_EQ(n->session_id, t.session().to_string());
        turn.abort();
        (void)co_await turn.join();
        auto answered = t.hub.answer(id, json::Value("too late"));
        co_return answered ? std::string("delivered") : answered.error();
      }(t, turn));
  EXPECT_TRUE(error.starts_with("question expired or was cancelled before it was answered: "))
      << error;
  EXPECT_EQ(t.hub.pending_count(), 0u);
}

TEST(AgentToolsInTurns, TheTurnShowsTheWorkspacesSkillCatalogueOnce) {
  AgentToolsHarness t;
  t.tmp.write(".ylorn/skills/release/SKILL.md", "---\ndescription: Cut a release.\n---\nSteps.");
  t.h.provider.enqueue(ScriptedReply().tool_call("c1", "skill", {R"({"name":"release"})"}));
  t.h.provider.enqueue(ScriptedReply().text("done"));
  t.h.provider.enqueue(ScriptedReply().text("again"));
  t.h.run("release it");
  t.h.run("and again");
  std::vector<std::vector<protocol::source::SkillCatalogEntry>> shown;
  for (const auto& e : t.h.log->entries()) {
    const auto* m = std::get_if<sl::Message>(&e.kind);
    if (!m || !m->message.source) continue;
    if (const auto* c = std::get_if<protocol::source::SkillCatalog>(&m->message.source->value)) {
      shown.push_back(c->entries);
    }
  }
  ASSERT_EQ(shown.size(), 1u);  // unchanged in the second turn
  EXPECT_EQ(shown[0], (std::vector<protocol::source::SkillCatalogEntry>{
                          {builtin_skill_name(), *builtin_skills()[0].description},
                          {"release", "Cut a release."}}));
  EXPECT_NE(t.h.step_bodies().at(0).find("Cut a release."), std::string::npos);
  EXPECT_EQ(t.results(), (Strings{render_skill_content(
                             "release", "Steps.", (t.tmp / ".ylorn/skills/release").string())}));
}

}  // namespace
}  // namespace brelm::agent_tools
