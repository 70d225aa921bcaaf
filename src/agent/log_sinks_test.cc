// The log sinks write one record of their kind per call, copying what the
// tool passed, and hand a refused append back as the log error's text;
// append_logged turns a refused append into one error line.
#include "agent/log_sinks.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/test_files.h"
#include "log/capture.h"
#include "persistence/faulty_file_ops.h"
#include "persistence/session_log.h"
#include "persistence/test_support.h"

namespace brelm::agent {
namespace {

namespace sl = session_log;
using persistence::SessionLog;
using persistence::test::run;

// Only the phase "blocked" gets a blocker_reason, so goals of other phases cover the unset case.
// Each call draws a new id, so two goals made here never compare equal by accident.
tools::Goal goal(uint64_t revision, std::string phase) {
  tools::Goal g;
  g.id = base::Uuid::new_v4();
  g.revision = revision;
  g.objective = "ship it";
  g.phase = std::move(phase);
  g.rounds_started = 2;
  g.max_rounds = 9;
  if (g.phase == "blocked") g.blocker_reason = "waiting on review";
  return g;
}

// Spelled out here rather than shared with the sinks, so that a field swapped in their own mapping
// shows up as a mismatch. rounds_started (2) and max_rounds (9) differ for the same reason.
sl::GoalEntry entry_of(const tools::Goal& g) {
  return {g.id, g.revision, g.objective, g.phase, g.rounds_started, g.max_rounds, g.blocker_reason};
}

TEST(LogSinks, EachCallWritesOneRecordOfItsKind) {
  auto log = SessionLog::in_memory_with_id(base::Uuid::new_v4());
  SessionLogTodoSink todo(log);
  SessionLogGoalSink goals(log);
  SessionLogPlanModeSink plan(log);

  const std::vector<tools::TodoItem> items = {{"write tests", "in_progress"},
                                              {"merge", "pending"}};
  const tools::Goal created = goal(1, "active");
  const tools::Goal blocked = goal(2, "blocked");

  std::vector<sl::LogEntryType> expected;
  // Runs one call's check and queues the record it must have written. The order of the expect
  // lines is therefore the order in which the log's records are compared at the end.
  auto expect = [&](tools::SinkResult r, sl::LogEntryType kind) {
    EXPECT_TRUE(r.ok()) << r.error();
    expected.push_back(std::move(kind));
  };
  expect(run(todo.append(items)), sl::TodoUpdate{{{"write tests", "in_progress"}, {"merge", "pending"}}});
  expect(run(todo.append({})), sl::TodoUpdate{});  // an emptied list is a record too
  expect(run(goals.create(created)), sl::GoalCreate{entry_of(created)});
  expect(run(goals.update(blocked)), sl::GoalUpdate{entry_of(blocked)});
  // The sink does not compare: the same flag twice is two records.
  expect(run(plan.append(true)), sl::PlanMode{true});
  expect(run(plan.append(true)), sl::PlanMode{true});
  expect(run(plan.append(false)), sl::PlanMode{false});

  std::vector<sl::LogEntryType> kinds;
  for (const auto& e : log->entries()) kinds.push_back(e.kind);
  // Comparing whole lists checks count, order and content at once: seven calls must give exactly
  // seven records.
  EXPECT_EQ(kinds, expected);
}

// Pins the lazy start of the sinks' coroutines: building the awaitable has no effect on the log,
// and the record appears once it is run.
TEST(LogSinks, NothingIsWrittenBeforeTheCallIsAwaited) {
  auto log = SessionLog::in_memory_with_id(base::Uuid::new_v4());
  SessionLogPlanModeSink plan(log);
  // Passing `true` by value matters here, since the coroutine body reads it only later, when
  // `pending` is run.
  auto pending = plan.append(true);
  EXPECT_EQ(log->len(), 0u);
  EXPECT_TRUE(run(std::move(pending)).ok());
  EXPECT_EQ(log->len(), 1u);
}

// What the turn loop logged (the log's own file lines aside).
std::vector<log::CapturedEvent> agent_lines(const log::ScopedCapture& capture) {
  std::vector<log::CapturedEvent> out;
  for (auto& e : capture.events()) {
    if (e.target == "agent_loop") out.push_back(std::move(e));
  }
  return out;
}

// A log whose file write fails: its appends are refused with an io error.
class RefusingLog : public ::testing::Test {
 protected:
  void SetUp() override {
    persistence::SessionLogOptions o;
    // The log gets a pointer to the fixture's own file operations, which is how a test can make a
    // write fail after the log was built.
    o.ops = &ops_;
    persistence::SessionLogInner inner;
    inner.log_path = dir_ / "s.jsonl";
    log_ = SessionLog::from_state(base::Uuid::new_v4(), std::move(inner), o);
  }
  // Arms a failure for one write only, with the disk-full errno. A test that needs several
  // refusals calls it before each append, and the append after a refused one succeeds with nothing
  // to reset.
  void refuse_next() { ops_.fail_next_write({0, ENOSPC}); }

  // Declaration order matters: members are destroyed in reverse, so log_ lets go of its log while
  // ops_, which the log's options point to, and the directory still exist.
  base::test::TempDir dir_;
  persistence::test::FaultyFileOps ops_;
  std::shared_ptr<SessionLog> log_;
};

TEST_F(RefusingLog, SinksReturnTheLogErrorTextAndLogNothing) {
  log::ScopedCapture capture;
  SessionLogTodoSink todo(log_);
  SessionLogGoalSink goals(log_);
  SessionLogPlanModeSink plan(log_);
  const tools::Goal g = goal(1, "active");
  using Call = std::function<tools::SinkResult()>;
  const std::vector<std::pair<std::string, Call>> calls = {
      {"todo", [&] { return run(todo.append({{"a", "pending"}})); }},
      {"goal create", [&] { return run(goals.create(g)); }},
      {"goal update", [&] { return run(goals.update(g)); }},
      {"plan mode", [&] { return run(plan.append(true)); }},
  };
  for (const auto& [what, call] : calls) {
    SCOPED_TRACE(what);
    // Armed again in each round, because the previous call used up its failure.
    refuse_next();
    tools::SinkResult r = call();
    // Must be an ASSERT: the next line reads error(), which has a meaning only for a failed
    // result.
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("io error: ")) << r.error();
  }
  // A refused record must not stay in memory either, or the log would show entries that its file
  // lacks.
  EXPECT_EQ(log_->len(), 0u);
  EXPECT_TRUE(agent_lines(capture).empty());
}

// The co_return is reached only if append_logged resumes its caller normally, so a refusal that
// escaped as an exception would surface in the test.
boost::asio::awaitable<int> append_and_return(persistence::SessionLogStore& log, std::string text) {
  auto message = protocol::Message::create(protocol::Role::kUser,
                                           {protocol::message::ContentBlock::text(std::move(text))});
  co_await append_logged(log, std::move(message));
  co_return 0;
}

TEST_F(RefusingLog, AppendLoggedReportsTheLostMessageAndGoesOn) {
  log::ScopedCapture capture;
  refuse_next();
  run(append_and_return(*log_, "lost"));
  EXPECT_EQ(log_->len(), 0u);
  auto events = agent_lines(capture);
  // Stops the test here when no line was captured, since the checks below index events[0].
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::error);
  EXPECT_EQ(events[0].target, "agent_loop");
  EXPECT_EQ(events[0].message, kAppendLostMessage);
  ASSERT_TRUE(events[0].field("error"));
  EXPECT_TRUE(events[0].field("error")->starts_with("io error: "));

  // The next append goes through and logs nothing.
  capture.clear();
  // No failure is armed now, so this append shows that one refusal leaves the log usable.
  run(append_and_return(*log_, "kept"));
  EXPECT_EQ(log_->len(), 1u);
  EXPECT_TRUE(agent_lines(capture).empty());
}

}  // namespace
}  // namespace brelm::agent
