/*
 * Exercises the goal store directly, then the three goal tools through a call helper, comparing
 * error texts word for word. The fixture's tools share one store whose minimum for an automated
 * block is three rounds, so a test plants a goal with set, runs a tool and reads the store back.
 * Planted goals start at revision 5, which the update helper also sends by default, so an accepted
 * change shows up as revision 6. A recording sink shows what was logged and can be told to refuse;
 * another sink alters the store in the middle of an update to stage a race.
 */
#include "agent_tools/goals.h"

#include <gtest/gtest.h>

#include "agent_tools/test_support.h"

namespace brelm::agent_tools {
namespace {

using testing::call;
using testing::js;
using tools::Goal;

const base::Uuid kGoalSession = *base::parse_uuid("33333333-3333-4333-8333-333333333333");
// The expected error texts below repeat this id literally, so a new value has to be changed there
// too.
const base::Uuid kGoalId = *base::parse_uuid("44444444-4444-4444-8444-444444444444");

// The goal that tests plant. Its id and revision are the ones update() sends by default. The
// default cap of 256 is also what create_goal stores when it is given none, and goal_in("paused",
// 4, 4) makes a goal that has used up its rounds.
Goal goal_in(std::string phase, std::uint64_t rounds = 0, std::uint64_t max_rounds = 256) {
  Goal g;
  g.id = kGoalId;
  g.revision = 5;
  g.objective = "ship it";
  g.phase = std::move(phase);
  g.rounds_started = rounds;
  g.max_rounds = max_rounds;
  return g;
}

TEST(InMemoryGoalStore, RoundsRevisionsAndArming) {
  InMemoryGoalStore store(3);
  // With no goal stored, neither call creates one. The compare fails although the goal passed in
  // has revision 5 itself, because the expected revision is held against the stored goal.
  EXPECT_FALSE(store.increment_rounds(kGoalSession));
  EXPECT_FALSE(store.compare_and_set(kGoalSession, 5, goal_in("active")));
  store.set(kGoalSession, goal_in("active"));
  EXPECT_FALSE(store.is_armed(kGoalSession));  // storing does not arm
  EXPECT_TRUE(store.increment_rounds(kGoalSession));
  EXPECT_EQ(store.get(kGoalSession)->rounds_started, 1u);

  Goal paused = goal_in("paused");
  // The caller sets the next revision; the store keeps the goal exactly as handed over, as the
  // equality check below shows.
  paused.revision = 6;
  EXPECT_FALSE(store.compare_and_set(kGoalSession, 4, paused));  // stale
  // Revision 5 still matches after the round counted above: increment_rounds raises rounds_started
  // but not the revision, so a starting round does not make a revision the model has read stale.
  EXPECT_TRUE(store.compare_and_set(kGoalSession, 5, paused));
  EXPECT_EQ(store.get(kGoalSession), paused);
  // get still returns the paused goal while get_active hides it, and a paused goal gains no
  // rounds.
  EXPECT_EQ(store.get_active(kGoalSession), std::nullopt);
  EXPECT_FALSE(store.increment_rounds(kGoalSession));

  store.arm(kGoalSession);
  EXPECT_TRUE(store.is_armed(kGoalSession));
  store.set(kGoalSession, std::nullopt);  // removes and disarms
  EXPECT_EQ(store.get(kGoalSession), std::nullopt);
  EXPECT_FALSE(store.is_armed(kGoalSession));
  store.arm(kGoalSession);  // allowed without a goal
  store.clear(kGoalSession);
  EXPECT_FALSE(store.is_armed(kGoalSession));
}

// gtest builds a new fixture for each test, so no goal, arming or log record carries over. The
// store is declared before the tools because members are initialised in declaration order and the
// tools take it.
struct GoalFixture : ::testing::Test {
  std::shared_ptr<InMemoryGoalStore> store = std::make_shared<InMemoryGoalStore>(3);
  std::shared_ptr<testing::RecordingSinks> sinks = std::make_shared<testing::RecordingSinks>();
  GetGoalTool get_tool{store};
  CreateGoalTool create_tool{store};
  UpdateGoalTool update_tool{store};

  // A fresh context for one call. `human` alone decides whether the call has full authority; the
  // sink is shared, so records of several calls collect in one list.
  tools::ToolContext context(bool human) const {
    tools::ToolContext c;
    c.session_id = kGoalSession;
    c.direct_human_turn = human;
    c.goal_sink = sinks;
    return c;
  }
  // `extra` is spliced in as raw JSON after the revision, so it has to begin with a comma. For
  // example, update(R"(,"action":"pause")", true) sends the goal id, "revision":5 and
  // "action":"pause".
  testing::Called update(std::string_view extra, bool human, std::uint64_t revision = 5) {
    std::string args = R"({"goal_id":")" + kGoalId.to_string() + R"(","revision":)" +
                       std::to_string(revision) + std::string(extra) + "}";
    return call(update_tool, js(args), context(human));
  }
};

// Every action against every phase, from a human turn and from an
// automated one: the error, the refusal, or the phase and arming after.
TEST_F(GoalFixture, ActionByCallerByPhase) {
  struct Case {
    std::string_view action;  // the JSON members after revision
    bool human;
    std::string_view phase;
    // Needed apart from the phase because resume depends on both: an active goal that is disarmed
    // can be resumed, an active and armed one is an error.
    bool armed_before;
    std::string_view outcome;  // "<phase> armed|disarmed", "refused", or the error
  };
  // Every row starts with 2 rounds, one short of the minimum of 3. That is why the automated block
  // fails with "current round is 2" while the same block from a human turn passes. Editing a
  // completed goal is accepted and leaves it completed.
  const Case cases[] = {
      {R"(,"action":"pause")", true, "active", true, "paused disarmed"},
      {R"(,"action":"pause")", true, "blocked", false,
       R"(cannot pause goal "44444444-4444-4444-8444-444444444444" from phase "blocked"; expected active)"},
      {R"(,"action":"pause")", false, "active", true, "refused"},
      {R"(,"action":"resume")", true, "paused", false, "active armed"},
      {R"(,"action":"resume")", true, "blocked", false, "active armed"},
      {R"(,"action":"resume")", true, "active", false, "active armed"},  // a restored session
      {R"(,"action":"resume")", true, "active", true,
       R"(goal "44444444-4444-4444-8444-444444444444" is already active and armed -- nothing to resume)"},
      {R"(,"action":"resume")", true, "completed", false,
       R"(cannot resume goal "44444444-4444-4444-8444-444444444444" from phase "completed"; expected active, paused, or blocked)"},
      {R"(,"action":"resume")", false, "paused", false, "refused"},
      {R"(,"action":"complete")", true, "paused", false, "completed disarmed"},
      {R"(,"action":"complete")", false, "active", true, "completed disarmed"},
      {R"(,"action":"complete")", false, "completed", false,
       R"(cannot complete goal "44444444-4444-4444-8444-444444444444" from phase "completed"; expected active, paused, or blocked)"},
      {R"(,"action":"blocked","blocked_reason":"no key")", true, "active", true, "blocked disarmed"},
      {R"(,"action":"blocked","blocked_reason":"no key")", false, "active", true,
       "blocked requires at least 3 consecutive goal rounds; current round is 2"},
      {R"(,"action":"blocked","blocked_reason":"no key")", true, "paused", false,
       R"(cannot blocked goal "44444444-4444-4444-8444-444444444444" from phase "paused"; expected active)"},
      {R"(,"action":"edit","objective":"ship it twice")", true, "completed", false,
       "completed disarmed"},
      {R"(,"action":"edit","objective":"x")", false, "active", true, "refused"},
  };
  for (const Case& c : cases) {
    // Replaces whatever the row before left behind, including a revision raised to 6, so rows can
    // be added or reordered freely.
    store->set(kGoalSession, goal_in(std::string(c.phase), 2));
    // Arming is kept apart from the goal, so it is set explicitly both ways instead of being
    // inherited from the previous row.
    c.armed_before ? store->arm(kGoalSession) : store->disarm(kGoalSession);
    testing::Called r = update(c.action, c.human);
    std::string got;
    if (r.error) {
      // Cuts off the common prefix so that the table holds just the message.
      got = r.error->substr(std::string_view("tool error (update_goal): ").size());
      EXPECT_EQ(store->get(kGoalSession)->revision, 5u);
    } else if (r.is_error) {
      // A refusal arrives as a normal result with is_error set and no error, so this branch has to
      // come after the error check. The model is shown the bare reason, not the JSON around it.
      got = "refused";
      EXPECT_EQ(r.content.find("code")->as_string(), "goal_authority");
      EXPECT_EQ(r.rendered, r.content.find("reason")->as_string());
    } else {
      const Goal now = *store->get(kGoalSession);
      got = now.phase + (store->is_armed(kGoalSession) ? " armed" : " disarmed");
      // One accepted call raises the revision by exactly one, from 5 to 6, whatever the action.
      EXPECT_EQ(now.revision, 6u);
      EXPECT_EQ(r.content, goal_json(now, store->is_armed(kGoalSession)));
    }
    EXPECT_EQ(got, c.outcome) << c.action << " human=" << c.human << " from " << c.phase;
  }
  // The automated block passes once three rounds have started.
  store->set(kGoalSession, goal_in("active", 3));
  EXPECT_FALSE(update(R"(,"action":"blocked","blocked_reason":"stuck")", false).error);
  // A refusal would also leave error empty, so the stored reason is what proves that the block
  // took effect.
  EXPECT_EQ(store->get(kGoalSession)->blocker_reason, "stuck");
}

TEST_F(GoalFixture, ArgumentChecksMismatchesAndCaps) {
  // Four rounds started out of a cap of four: exhausted, which the resume and cap checks further
  // down rely on.
  store->set(kGoalSession, goal_in("paused", 4, 4));
  const std::string prefix = "tool error (update_goal): ";
  struct Case {
    std::string_view args;
    bool human;
    std::string_view error;
  };
  // These rows also pin the order of checks. Most name the goal "x", which does not match the
  // stored id, yet the complaint about the arguments comes first. A negative revision counts as
  // missing, and an objective of blanks counts as not given.
  const Case cases[] = {
      {R"({"goal_id":"x","revision":5})", true, "action is required"},
      // Refused before the authority check, whoever asks.
      {R"({"action":"archive"})", false, "action must be one of edit/pause/resume/complete/blocked"},
      {R"({"action":"edit"})", true, "goal_id is required"},
      {R"({"action":"edit","goal_id":"x","revision":-1})", true, "revision is required"},
      {R"({"action":"edit","goal_id":"x","revision":5,"objective":"  "})", true,
       "goal edit requires objective and/or max_goal_rounds"},
      {R"({"action":"edit","goal_id":"x","revision":5,"objective":"a","blocked_reason":"b"})", true,
       "blocked_reason is valid only with action blocked"},
      {R"({"action":"pause","goal_id":"x","revision":5,"max_goal_rounds":9})", true,
       "objective and max_goal_rounds are valid only with action edit"},
      {R"({"action":"blocked","goal_id":"x","revision":5})", true,
       "blocked_reason is required with action blocked"},
      {R"({"action":"complete","goal_id":"x","revision":5,"blocked_reason":"b"})", true,
       "blocked_reason is valid only with action blocked"},
      {R"({"action":"complete","goal_id":"44444444-4444-4444-8444-44444444444A","revision":5})", true,
       "goal_id mismatch: provided '44444444-4444-4444-8444-44444444444A' does not match active "
       "goal '44444444-4444-4444-8444-444444444444'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(update_tool, js(c.args), context(c.human)).error, prefix + std::string(c.error))
        << c.args;
  }
  // The id is right but the revision is one behind the stored 5.
  EXPECT_EQ(update(R"(,"action":"complete")", true, 4).error,
            prefix + "revision mismatch: provided 4 but current revision is 5 (the goal was "
                     "updated since you last read it \u2014 call get_goal and retry)");

  // Resuming an exhausted goal needs a higher cap first; a cap below the
  // rounds started is refused, one equal to them is not.
  EXPECT_EQ(update(R"(,"action":"resume")", true).error,
            prefix + "resume rejected: goal exhausted 4 goal rounds; increase max_goal_rounds via "
                     "edit before resuming");
  EXPECT_EQ(update(R"(,"action":"edit","max_goal_rounds":3)", true).error,
            prefix + "max_goal_rounds (3) cannot be below rounds already started (4)");
  // Each accepted edit raises the revision, so the next two calls have to send 6 and then 7. With
  // the cap at 8 and 4 rounds started, the resume that failed above now passes.
  EXPECT_FALSE(update(R"(,"action":"edit","max_goal_rounds":4)", true).error);
  EXPECT_FALSE(update(R"(,"action":"edit","max_goal_rounds":8)", true, 6).error);
  EXPECT_FALSE(update(R"(,"action":"resume")", true, 7).error);
  // Only the three accepted changes were logged, each with its new revision; the failed calls
  // above left no record.
  EXPECT_EQ(sinks->goals,
            (std::vector<std::string>{"update paused r6", "update paused r7", "update active r8"}));
  EXPECT_TRUE(store->is_armed(kGoalSession));

  store->clear(kGoalSession);
  // Revision 8 would have matched the goal just cleared, so the missing goal is the sole cause of
  // the failure.
  EXPECT_EQ(update(R"(,"action":"complete")", true, 8).error, prefix + "no active goal");
  tools::ToolContext no_session = context(true);
  no_session.session_id.reset();
  // The arguments are well formed, which leaves the missing session as the reason for the error.
  EXPECT_EQ(call(update_tool, js(R"({"action":"complete","goal_id":"x","revision":1})"), no_session)
                .error,
            prefix + "no active session");
  EXPECT_EQ(call(get_tool, js("{}"), no_session).error, "tool error (get_goal): no active session");
}

TEST_F(GoalFixture, CreateAndGet) {
  // Reading is open to automated callers too, and having no goal is a normal result, not an error.
  EXPECT_EQ(call(get_tool, js("{}"), context(false)).content, js(R"({"goal":null})"));
  // Not from an automated turn: a refusal the model reads, nothing stored.
  testing::Called refused = call(create_tool, js(R"({"objective":"x"})"), context(false));
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.content,
            js(R"({"code":"goal_authority","denied":true,"reason":"create_goal requires a direct )"
               R"(human top-level turn -- subagents and automated continuations cannot create goals"})"));
  EXPECT_EQ(store->get(kGoalSession), std::nullopt);
  EXPECT_EQ(call(create_tool, js("{}"), context(true)).error,
            "tool error (create_goal): objective is required");

  struct Rounds {
    std::string_view given;
    std::uint64_t stored;
  };
  // An explicit cap of 0 is kept as 0. A missing, fractional or negative cap falls back to 256
  // without an error.
  for (const Rounds& r : {Rounds{"", 256}, Rounds{R"(,"max_goal_rounds":0)", 0},
                          Rounds{R"(,"max_goal_rounds":2.5)", 256}, Rounds{R"(,"max_goal_rounds":-1)", 256}}) {
    // Without this, the active goal from the previous pass would make create_goal fail.
    store->clear(kGoalSession);
    testing::Called made =
        call(create_tool, js(R"({"objective":" as is ")" + std::string(r.given) + "}"), context(true));
    ASSERT_FALSE(made.error) << *made.error;
    const Goal g = *store->get(kGoalSession);
    EXPECT_EQ(g.max_rounds, r.stored) << r.given;
    // Blanks around the objective are kept, not trimmed.
    EXPECT_EQ(g.objective, " as is ");
    EXPECT_EQ(g.id.version(), 4);
    EXPECT_TRUE(store->is_armed(kGoalSession));
    EXPECT_EQ(made.content, goal_json(g, true));
    EXPECT_EQ(call(get_tool, js("{}"), context(false)).content, goal_json(g, true));
  }
  // The goal of the last pass is still active, which is the phase that blocks a new one.
  const Goal active = *store->get(kGoalSession);
  EXPECT_EQ(call(create_tool, js(R"({"objective":"y"})"), context(true)).error,
            "tool error (create_goal): goal \"" + active.id.to_string() +
                "\" already exists with phase \"active\" -- complete or pause it before creating "
                "a new goal");
  // A paused goal is replaced; a log that refuses stores nothing.
  store->set(kGoalSession, goal_in("paused"));
  EXPECT_FALSE(call(create_tool, js(R"({"objective":"y"})"), context(true)).error);
  store->set(kGoalSession, goal_in("completed"));
  // Stays set to the end of the test, so the update below meets the same refusal. A completed goal
  // may be replaced, so create_goal gets as far as the log before failing.
  sinks->refuse = "read-only log";
  EXPECT_EQ(call(create_tool, js(R"({"objective":"z"})"), context(true)).error,
            "tool error (create_goal): failed to append goal create to log: read-only log");
  EXPECT_EQ(store->get(kGoalSession)->phase, "completed");
  store->set(kGoalSession, goal_in("active"));
  EXPECT_EQ(update(R"(,"action":"complete")", true).error,
            "tool error (update_goal): failed to append goal update to log: read-only log");
  // Compares the whole goal, so the revision is shown to be still 5 as well as the phase
  // unchanged.
  EXPECT_EQ(store->get(kGoalSession), goal_in("active"));
}

// The goal changes between the check and the store (the round driver, or
// another call): the update fails and the log is told the stored goal
// again; a goal cleared meanwhile fails as gone.
TEST_F(GoalFixture, ARaceWithAnotherChangeIsReported) {
  // The tool awaits update after checking the revision and before storing the change. Running
  // `meanwhile` in there places the competing change exactly in that gap, without threads or
  // timing.
  struct RacingSink final : tools::GoalLogSink {
    std::function<void()> meanwhile;
    std::vector<std::uint64_t> revisions;
    asio::awaitable<tools::SinkResult> create(const Goal&) override { co_return tools::SinkResult{}; }
    asio::awaitable<tools::SinkResult> update(const Goal& goal) override {
      revisions.push_back(goal.revision);
      // The exchange empties `meanwhile` before running it, so it fires once. The tool calls
      // update a second time to log the stored goal again; firing then would repeat a compare
      // against revision 5 when the store is already at 6.
      if (meanwhile) std::exchange(meanwhile, nullptr)();
      co_return tools::SinkResult{};
    }
  };
  auto racing = std::make_shared<RacingSink>();
  tools::ToolContext ctx = context(true);
  ctx.goal_sink = racing;
  const std::string args = R"({"action":"complete","goal_id":")" + kGoalId.to_string() +
                           R"(","revision":5})";

  store->set(kGoalSession, goal_in("active"));
  racing->meanwhile = [&] {
    Goal moved = goal_in("blocked");
    // Moves the store from 5 to 6, so the tool's own compare against 5 fails.
    moved.revision = 6;
    ASSERT_TRUE(store->compare_and_set(kGoalSession, 5, moved));
  };
  EXPECT_EQ(call(update_tool, js(args), ctx).error,
            "tool error (update_goal): goal changed while updating (revision moved past 5) "
            "\u2014 call get_goal and retry");
  // The first 6 is the completed goal the tool tried to store; the second is the blocked goal that
  // won, logged again so that the last record agrees with the store.
  EXPECT_EQ(racing->revisions, (std::vector<std::uint64_t>{6, 6}));
  EXPECT_EQ(store->get(kGoalSession)->phase, "blocked");

  store->set(kGoalSession, goal_in("active"));
  racing->meanwhile = [&] { store->clear(kGoalSession); };
  EXPECT_EQ(call(update_tool, js(args), ctx).error, "tool error (update_goal): no active goal");
  // The losing update must not bring the cleared goal back.
  EXPECT_EQ(store->get(kGoalSession), std::nullopt);
}

}  // namespace
}  // namespace brelm::agent_tools
