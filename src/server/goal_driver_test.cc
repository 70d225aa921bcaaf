/*
 * Checks the goal round driver at three levels: the prompt text alone, a full run on a live actor,
 * and stub sessions whose events and logs the tests write by hand. In the stub tests nothing runs
 * until the stepper is stepped, so a test can fix the order of log records, events and registry
 * changes before the driver sees them. Results are read from three places: the ops the stub
 * received, the goal in the store and the goal records in the session's log.
 */
#include "server/goal_driver.h"

#include <gtest/gtest.h>

#include "actor/test_support.h"
#include "agent_tools/goals.h"
#include "log/capture.h"
#include "persistence/session_log.h"
#include "protocol/message.h"
#include "server/session_uuid.h"
#include "server/test_support.h"
#include "session_log/entry.h"

namespace brelm::server {
namespace {

namespace asio = boost::asio;
namespace sl = session_log;
using Kind = protocol::event::TurnEndReason::Kind;

// Each call makes a new random id, so tests compare against the goal they kept. The revision
// starts at 4, so a goal blocked by the driver is expected at 5.
tools::Goal active_goal(uint64_t rounds, uint64_t max_rounds) {
  tools::Goal g;
  g.id = base::Uuid::new_v4();
  g.revision = 4;
  g.objective = "ship it";
  g.phase = "active";
  g.rounds_started = rounds;
  g.max_rounds = max_rounds;
  return g;
}

// The goal records of a log.
std::vector<tools::Goal> goal_updates(const persistence::SessionLogStore& log) {
  std::vector<tools::Goal> out;
  for (const sl::LogEntry& e : log.entries()) {
    if (const auto* u = std::get_if<sl::GoalUpdate>(&e.kind)) {
      const sl::GoalEntry& g = u->goal;
      // Rebuilt field by field as the store's type, so that a logged goal can be compared with a
      // stored one by ==.
      out.push_back(tools::Goal{g.id, g.revision, g.objective, g.phase, g.rounds_started,
                                g.max_rounds, g.blocker_reason});
    }
  }
  return out;
}

// Takes a stub session out and lets its watcher end.
void end_session(actor::ActorRegistry& registry, test::StubSession& s, test::Stepper& stepper) {
  // Removal comes first: when the closed subscription wakes the watcher, the session must already
  // be missing from the registry, or the watcher would start to follow it again.
  registry.remove(s.id);
  s.close_events();
  stepper.step();
}

// A driver over a registry of stub sessions, stepped by hand.
struct Rig {
  // The driver's initializer uses the members above it, and members are initialized in order of
  // declaration, so the driver has to stay last. It gets its own copy of the registry handle, yet
  // sees the sessions the tests add later.
  actor::ActorRegistry registry;
  test::Stepper stepper;
  std::shared_ptr<agent_tools::InMemoryGoalStore> goals = std::make_shared<agent_tools::InMemoryGoalStore>(3);
  std::shared_ptr<EventDrivenGoalRoundDriver> driver = EventDrivenGoalRoundDriver::create(
      registry, goals, std::make_shared<RegistryGoalLogResolver>(registry), stepper.executor());
};

TEST(GoalRoundPrompt, RestatesTheObjectiveAndTheRound) {
  tools::Goal g = active_goal(2, 5);
  // Holds a quote, a newline and a backslash, the characters that would break the one-line form if
  // they were copied as they are.
  g.objective = "say \"hi\"\nthen\\stop";
  // The round comes from the argument and the limit from the goal, hence 3/5.
  EXPECT_EQ(goal_round_prompt(g, 3),
            "<goal_round>\n"
            "Objective: \"say \\\"hi\\\"\\nthen\\\\stop\"\n"
            "Round: 3/5\n"
            "\n"
            "Continue working toward the objective in this same session. Treat the current "
            "workspace, tool results, and durable session state as authoritative; inspect them "
            "instead of assuming earlier narration is still current. Make concrete progress and "
            "verify the result. Before claiming completion, gather evidence that the whole "
            "objective is achieved, read the current goal, and mark it complete. If work remains, "
            "leave the goal active for the next round. Follow the configured goal-tool policy "
            "before reporting a blocker.\n"
            "</goal_round>");
  EXPECT_EQ(round_limit_reason(5), "round-limit: goal reached its configured limit of 5 rounds");
}

// A completed turn of a live session runs the next round as a new turn.
TEST(GoalRoundDriver, ACompletedTurnStartsTheNextRound) {
  actor::test::Fixture f;
  auto goals = std::make_shared<agent_tools::InMemoryGoalStore>(3);
  f.run([&goals](actor::test::Fixture& f) -> asio::awaitable<void> {
    // Made inside the coroutine so that the drive task runs on the executor the fixture is
    // running.
    auto driver = EventDrivenGoalRoundDriver::create(
        f.registry, goals, std::make_shared<RegistryGoalLogResolver>(f.registry),
        co_await asio::this_coro::executor);
    actor::test::Session s = co_await f.create();
    const base::Uuid key = session_uuid(s.id);
    const tools::Goal goal = active_goal(2, 5);
    // The goal is set and armed before the first turn, because the driver looks at both when that
    // turn ends.
    goals->set(key, goal);
    goals->arm(key);
    driver->watch(s.id, key);
    driver->watch(s.id, key);  // one watcher per session
    EXPECT_TRUE(driver->watching(s.id));

    co_await actor::test::prompt(s, "go");
    actor::test::Call first = co_await f.next_call();
    (void)first.release.send(actor::test::Finish::kComplete);
    // The test sends no second prompt, so this call can only come from the round the driver
    // submitted.
    actor::test::Call round = co_await f.next_call();
    EXPECT_EQ(actor::test::texts(round.prompt.messages),
              std::vector<std::string>{goal_round_prompt(goal, 3)});
    // Checked before access, so that a missing message is reported as a failure instead of ending
    // the test program.
    if (!round.prompt.messages.empty() && round.prompt.messages[0].source) {
      EXPECT_EQ(std::get<protocol::source::Goal>(round.prompt.messages[0].source->value),
                (protocol::source::Goal{goal.id.to_string(), 4, 3}));
    } else {
      ADD_FAILURE() << "no goal round message";
    }
    EXPECT_EQ(goals->get(key)->rounds_started, 2u);  // the turn loop counts rounds, not the driver
    // Disarmed before the round is released; its completed end would otherwise start another round
    // that nobody answers.
    goals->disarm(key);
    (void)round.release.send(actor::test::Finish::kComplete);
  });
}

// What one turn end leads to, on a session without an actor.
TEST(GoalRoundDriver, OnlyCompletedTurnsOfArmedActiveTopLevelGoalsGoOn) {
  // The defaults describe a session that gets its next round, so a row names only what differs
  // from that and what is expected.
  struct Case {
    std::string name;
    Kind end = Kind::kCompleted;
    uint64_t rounds = 2, max_rounds = 5;
    std::string phase = "active";
    bool armed = true;
    bool child = false;
    bool queued = false;
    std::optional<uint64_t> round{};  // the round submitted
    bool blocked = false;
  };
  // The three limit rows cover equal, zero and exceeded counts. The last one is also disarmed, and
  // since arming is checked before the limit, it must be left alone and not blocked.
  const Case kCases[] = {
      {.name = "completed", .round = 3},
      {.name = "interrupted", .end = Kind::kInterrupted},
      {.name = "error", .end = Kind::kError},
      {.name = "max tokens", .end = Kind::kMaxTokens},
      {.name = "queued prompt", .queued = true},
      {.name = "disarmed", .armed = false},
      {.name = "paused", .phase = "paused"},
      {.name = "child session", .child = true},
      {.name = "limit reached", .rounds = 5, .max_rounds = 5, .blocked = true},
      {.name = "limit zero", .rounds = 0, .max_rounds = 0, .blocked = true},
      {.name = "limit passed, not armed", .rounds = 6, .max_rounds = 5, .armed = false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto& [registry, stepper, goals, driver] = rig;
    actor::SessionMetadata metadata;
    // A parent alone marks the session as a child; its goal is still active and armed.
    if (c.child) metadata.parent_session = "parent";
    auto s = test::stub_session(registry, "s", metadata);
    ASSERT_TRUE(s);
    if (c.queued) registry.queue_push("s", protocol::SessionQueuedItem{"q1", "s", {}, false});
    const base::Uuid key = session_uuid("s");
    tools::Goal goal = active_goal(c.rounds, c.max_rounds);
    goal.phase = c.phase;
    goals->set(key, goal);
    if (c.armed) goals->arm(key);

    driver->watch("s", key);
    // Lets the drive task run up to its first wait; the next step then handles just the emitted
    // turn end.
    stepper.step();
    s->emit(test::turn_ended(c.end));
    stepper.step();

    std::vector<protocol::op::Op> ops = s->ops();
    // Rounds started are 2 in this row, so the prompt must be the one for round 3, sent as a
    // single op with a single message.
    if (c.round) {
      ASSERT_EQ(ops.size(), 1u);
      const auto& submit = std::get<protocol::op::Submit>(ops[0].value);
      ASSERT_EQ(submit.messages.size(), 1u);
      EXPECT_EQ(submit.messages[0].text(), goal_round_prompt(goal, *c.round));
      EXPECT_EQ(submit.model_selection, std::nullopt);
    } else {
      EXPECT_TRUE(ops.empty());
    }
    if (c.blocked) {
      // Apart from phase, revision and reason the goal must be untouched. Exactly one log record
      // is expected, as no other writer interferes and no second append is needed.
      tools::Goal want = goal;
      want.phase = "blocked";
      want.revision = goal.revision + 1;
      want.blocker_reason = round_limit_reason(c.max_rounds);
      EXPECT_EQ(goals->get(key), want);
      EXPECT_EQ(goal_updates(*s->log), std::vector<tools::Goal>{want});
    } else {
      // When no block is due, neither the store nor the log may change, not even when a round was
      // submitted.
      EXPECT_EQ(goals->get(key), goal);
      EXPECT_TRUE(goal_updates(*s->log).empty());
    }
    end_session(registry, *s, stepper);
  }
}

// A turn streaming faster than the driver is scheduled pushes the turn's
// end out of its subscription: the log tells of it, and the round starts
// once. A log whose last turn was not completed, or whose newer turn has
// started, starts none.
TEST(GoalRoundDriver, ATurnEndSkippedByALaggingSubscriptionIsReadFromTheLog) {
  // `rounds` is the number of ops expected once the lagging driver has read this log.
  struct Case {
    std::string name;
    std::vector<sl::LogEntryType> log;
    std::size_t rounds;
  };
  const Case kCases[] = {
      {"completed", {sl::TurnStart{1}, sl::TurnEnd{1, "completed"}}, 1},
      {"interrupted", {sl::TurnStart{1}, sl::TurnEnd{1, "interrupted"}}, 0},
      {"a later turn runs", {sl::TurnStart{1}, sl::TurnEnd{1, "completed"}, sl::TurnStart{2}}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto& [registry, stepper, goals, driver] = rig;
    auto s = test::stub_session(registry, "s");
    const base::Uuid key = session_uuid("s");
    goals->set(key, active_goal(1, 5));
    goals->arm(key);
    driver->watch("s", key);
    stepper.step();
    // The records are in place before the events are sent, as the driver reads the log at the
    // moment it learns of the lag.
    for (const sl::LogEntryType& e : c.log) ASSERT_TRUE(s->log->append_best_effort(e));
    protocol::event::Event end = test::turn_ended(Kind::kCompleted);
    // Same number as in the log, so that the event and the log speak of one turn, which may start
    // one round at most.
    std::get<protocol::event::TurnEnded>(end.value).turn = 1;
    s->emit(std::move(end));
    // No step is taken in between, so the driver cannot keep up. The end is followed by 8 more
    // events than the channel holds, which pushes it out of the subscription.
    for (std::size_t i = 0; i < protocol::kEventBroadcastCapacity + 8; ++i) {
      s->emit(protocol::event::Event{protocol::event::EventValue(protocol::event::TitleChanged{"t"})});
    }
    stepper.step();
    // The title events still in the receiver add nothing: they are no turn ends, and the driver
    // reads on past them.
    EXPECT_EQ(s->ops().size(), c.rounds);
    end_session(registry, *s, stepper);
  }
}

// Another writer changes the goal while the driver records the block: the
// store keeps the other change, and the log ends with the goal as it is.
class RacingResolver final : public GoalLogResolver {
 public:
  // `goals` must be the store the driver uses, since the race is an edit made behind the driver's
  // back.
  RacingResolver(std::shared_ptr<GoalLogResolver> inner, std::shared_ptr<tools::GoalStore> goals,
                 base::Uuid key)
      : inner_(std::move(inner)), goals_(std::move(goals)), key_(key) {}
  asio::awaitable<base::Result<void, std::string>> append_update(std::string session_id,
                                                                 tools::Goal goal) override {
    // Only the first append is raced. The second is the driver's correction; changing the goal
    // again there would leave the store ahead of the log.
    if (!raced_) {
      raced_ = true;
      tools::Goal edited = *goals_->get(key_);
      // Brings revision 4 to 9, which differs from the 4 the driver compares against, so its
      // compare-and-set must fail.
      edited.revision += 5;
      edited.objective = "edited meanwhile";
      // Done before the inner append, that is, after the driver's last check of the revision and
      // before its compare-and-set.
      goals_->set(key_, edited);
    }
    auto r = co_await inner_->append_update(std::move(session_id), std::move(goal));
    co_return r;
  }

 private:
  std::shared_ptr<GoalLogResolver> inner_;
  std::shared_ptr<tools::GoalStore> goals_;
  base::Uuid key_;
  bool raced_ = false;
};

TEST(GoalRoundDriver, ALostRaceAtTheRoundLimitIsCompensatedInTheLog) {
  actor::ActorRegistry registry;
  test::Stepper stepper;
  auto goals = std::make_shared<agent_tools::InMemoryGoalStore>(3);
  const base::Uuid key = session_uuid("s");
  auto resolver = std::make_shared<RacingResolver>(
      std::make_shared<RegistryGoalLogResolver>(registry), goals, key);
  auto driver = EventDrivenGoalRoundDriver::create(registry, goals, resolver, stepper.executor());
  auto s = test::stub_session(registry, "s");
  // All 5 rounds are used, so the turn end leads to the block and not to a prompt.
  const tools::Goal goal = active_goal(5, 5);
  goals->set(key, goal);
  goals->arm(key);
  driver->watch("s", key);
  stepper.step();
  s->emit(test::turn_ended(Kind::kCompleted));
  stepper.step();

  tools::Goal edited = goal;
  edited.revision += 5;
  edited.objective = "edited meanwhile";
  // The edit survives whole: the driver's blocked copy at revision 5 must not replace it.
  EXPECT_EQ(goals->get(key), edited);
  const auto updates = goal_updates(*s->log);
  // First the block, written before the race was noticed, then the goal as the other writer left
  // it. The order matters because the last record is the one that has to match the store.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].phase, "blocked");
  EXPECT_EQ(updates[0].revision, goal.revision + 1);
  EXPECT_EQ(updates[1], edited);
  EXPECT_TRUE(s->ops().empty());
  end_session(registry, *s, stepper);
}

TEST(GoalRoundDriver, WatchersFollowTheLiveActor) {
  // Has to exist before the watch calls, as the test counts the messages they log.
  log::ScopedCapture capture;
  Rig rig;
  auto& [registry, stepper, goals, driver] = rig;
  const base::Uuid key = session_uuid("s");
  goals->set(key, active_goal(1, 5));
  goals->arm(key);

  // Not live: nothing is left behind.
  driver->watch("s", key);
  // The claim made by watch() was taken back when the subscription failed; if it stayed, the watch
  // on the real session below would be skipped.
  EXPECT_FALSE(driver->watching("s"));

  auto old_actor = test::stub_session(registry, "s");
  driver->watch("s", key);
  driver->watch("s", key);
  stepper.step();
  EXPECT_TRUE(driver->watching("s"));
  size_t skipped = 0;
  for (const auto& e : capture.events()) {
    if (e.message == "goal round driver: watch skipped \u2014 a watcher is already live") ++skipped;
  }
  // Of the three watch calls so far only the third is skipped: the first left no entry and the
  // second started the watcher.
  EXPECT_EQ(skipped, 1u);

  // A new actor takes the session over; the old watcher ends and follows it.
  registry.remove("s");
  // Registered before the old events are closed, so the ending watcher finds the session live and
  // subscribes to the new actor within the same step.
  auto new_actor = test::stub_session(registry, "s");
  old_actor->close_events();
  stepper.step();
  EXPECT_TRUE(driver->watching("s"));
  new_actor->emit(test::turn_ended(Kind::kCompleted));
  stepper.step();
  // One op shows that a single watcher follows the new actor, and the empty list below that
  // nothing went to the old one.
  EXPECT_EQ(new_actor->ops().size(), 1u);
  EXPECT_TRUE(old_actor->ops().empty());

  // Gone for good: the watcher ends and leaves no entry.
  registry.remove("s");
  new_actor->close_events();
  stepper.step();
  // This time the registry no longer holds the session when the watcher ends, so it drops its
  // entry and does not start over.
  EXPECT_FALSE(driver->watching("s"));
}

}  // namespace
}  // namespace brelm::server
