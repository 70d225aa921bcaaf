/*
 * Runs a JobNoticeSink against sessions of the actor fixture and checks the places a job event
 * reaches: the store, the session's log, and the runner's next call or inbox. Store and log change
 * inside on_started and on_finished, so they are checked at once; a delivery runs when the test
 * calls stepper.step(), whose non-zero result shows that one was spawned. Most tests set the
 * registry first, since the sink skips records and notices without it.
 */
#include "server/job_notice.h"

#include <gtest/gtest.h>

#include "actor/session.h"
#include "actor/test_support.h"
#include "log/capture.h"
#include "persistence/session_log.h"
#include "protocol/message.h"
#include "server/test_support.h"
#include "session_log/entry.h"

namespace brelm::server {
namespace {

namespace asio = boost::asio;
namespace sl = session_log;
using actor::test::Call;
using actor::test::Finish;
using actor::test::Fixture;
using actor::test::Session;
using Texts = std::vector<std::string>;
using protocol::status::Status;

// A job notice sink over a real registry whose deliveries run by hand.
struct Notices {
  std::shared_ptr<InMemoryJobStore> store = std::make_shared<InMemoryJobStore>();
  test::Stepper stepper;
  // Declared last because it is built from the store and the stepper above; members are
  // initialized in order of declaration and destroyed in reverse.
  JobNoticeSink sink{store, stepper.executor()};
};

// The job records of a log, as "started J kind label" / "finished J status".
Texts job_records(const persistence::SessionLogStore& log) {
  Texts out;
  for (const sl::LogEntry& e : log.entries()) {
    if (const auto* s = std::get_if<sl::JobStarted>(&e.kind)) {
      out.push_back("started " + s->job_id + " " + s->kind + " " + s->label);
    } else if (const auto* f = std::get_if<sl::JobFinished>(&e.kind)) {
      // The status is written as its enumerator's number; the tests below expect 1 for running, 2
      // for completed, 3 for failed and 4 for cancelled.
      out.push_back("finished " + f->job_id + " " + std::to_string(static_cast<int>(f->status)));
    }
  }
  return out;
}

// Gives the job id only for a message whose source is a job notice; one without a source or with
// another kind gives nullopt.
std::optional<std::string> notice_job(const protocol::Message& m) {
  if (!m.source) return std::nullopt;
  const auto* n = std::get_if<protocol::source::JobNotice>(&m.source->value);
  if (!n) return std::nullopt;
  return n->job_id;
}

// Creates a session under a key of the caller's choice, so that it can differ from the log's own
// id. A failed create throws instead of returning a key that names no session.
asio::awaitable<std::string> create_named(Fixture& f, std::string id,
                                          std::shared_ptr<persistence::SessionLog> log) {
  config::Config config;
  auto r = co_await actor::session_create(f.registry, std::move(config), id, actor::SessionMetadata{},
                                          f.runner, std::move(log));
  if (!r.ok()) throw std::runtime_error(std::string(r.error().message()));
  co_return id;
}

TEST(JobNoticeText, NamesTheJobAndHowItEnded) {
  EXPECT_EQ(job_notice_text("J1", "code_cell", "build", "done"),
            "background job J1 (code_cell: build) finished [status: done]. Read its output with "
            "job_output.");
}

TEST(JobNotices, ADoneJobStartsATurnOfAnIdleSession) {
  Fixture f;
  Notices n;
  f.run([&n](Fixture& f) -> asio::awaitable<void> {
    n.sink.set_registry(f.registry);
    Session s = co_await f.create();
    n.sink.on_started(s.id, "J1", "code_cell", "build");
    EXPECT_EQ(n.store->get("J1")->state, JobState::kRunning);
    n.sink.on_finished(s.id, "J1", tools::JobStatus::kDone, std::string_view("out"), false);
    EXPECT_EQ(n.store->get("J1")->state, JobState::kCompleted);
    // Both records are there before any step, and the 2 is kCompleted, which kDone maps to.
    EXPECT_EQ(job_records(*s.log), (Texts{"started J1 code_cell build", "finished J1 2"}));

    EXPECT_GT(n.stepper.step(), 0u);
    Call call = co_await f.next_call();
    EXPECT_EQ(actor::test::texts(call.prompt.messages),
              (Texts{job_notice_text("J1", "code_cell", "build", "done")}));
    EXPECT_EQ(notice_job(call.prompt.messages.at(0)), "J1");
    EXPECT_EQ(call.prompt.messages.at(0).role, protocol::Role::kUser);
    (void)call.release.send(Finish::kComplete);
  });
}

TEST(JobNotices, AFailedJobSteersTheRunningTurn) {
  Fixture f;
  Notices n;
  f.run([&n](Fixture& f) -> asio::awaitable<void> {
    n.sink.set_registry(f.registry);
    Session s = co_await f.create();
    co_await actor::test::prompt(s, "busy");
    // Waiting for the call makes sure the turn runs before the job ends, so the delivery task
    // reads kRunning and picks a Steer.
    Call busy = co_await f.next_call();
    n.sink.on_started(s.id, "J2", "bash", "make");
    n.sink.on_finished(s.id, "J2", tools::JobStatus::kFailed, std::string_view("exit 2"), false);
    EXPECT_GT(n.stepper.step(), 0u);
    // The step only hands the Steer to the session's channel; the actor moves it to the inbox in
    // its own time, so the test polls.
    std::function<bool()> steered = [&] { return !busy.inbox.is_empty(); };
    EXPECT_TRUE(co_await actor::test::eventually(std::move(steered)));
    const auto steps = busy.inbox.take_next_steps();
    EXPECT_EQ(actor::test::texts(steps), (Texts{job_notice_text("J2", "bash", "make", "failed")}));
    (void)busy.release.send(Finish::kComplete);
  });
}

// The notice was chosen as a Steer while the turn ran, but the turn ended
// before the actor took it: the actor starts a turn for it all the same.
TEST(JobNotices, ASteerThatMissedItsTurnStartsOne) {
  Fixture f;
  Notices n;
  f.run([&n](Fixture& f) -> asio::awaitable<void> {
    n.sink.set_registry(f.registry);
    Session s = co_await f.create();
    // With ignore_abort the turn does not end on Cancel, which holds the actor in its stop long
    // enough for the notice to queue behind it.
    f.runner->script({.ignore_abort = true});
    co_await actor::test::prompt(s, "stubborn");
    Call stubborn = co_await f.next_call();
    co_await actor::test::send_op<protocol::op::Cancel>(s);
    // The actor waits on the clock for the stubborn turn; its status still
    // shows the turn, and operations queue behind the stop.
    std::function<bool()> stopping = [&] { return f.timer->sleepers() > 0; };
    EXPECT_TRUE(co_await actor::test::eventually(std::move(stopping)));
    EXPECT_EQ(s.h.status_rx.get(), Status::kRunning);
    // J3 was never started, so the store does not know it and the notice falls back to kind job
    // and label J3.
    n.sink.on_finished(s.id, "J3", tools::JobStatus::kDone, std::nullopt, false);
    EXPECT_GT(n.stepper.step(), 0u);  // the Steer is in the session's queue now

    // Ends the actor's wait for the stubborn turn, after which it reaches the queued Steer.
    f.timer->advance(std::chrono::seconds(5));
    Call late = co_await f.next_call();
    EXPECT_EQ(actor::test::texts(late.prompt.messages),
              (Texts{job_notice_text("J3", "job", "J3", "done")}));
    EXPECT_EQ(notice_job(late.prompt.messages.at(0)), "J3");
    (void)stubborn.after_abort.send(Finish::kThrow);
    (void)late.release.send(Finish::kComplete);
  });
}

TEST(JobNotices, ASessionUnderAnotherKeyIsFoundByItsLog) {
  Fixture f;
  Notices n;
  f.run([&n](Fixture& f) -> asio::awaitable<void> {
    n.sink.set_registry(f.registry);
    auto log = persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4());
    const std::string log_id = log->session_id().to_string();
    // The key my-session and the log's UUID differ, so both the records and the notice depend on
    // live_session_key finding the session from log_id.
    co_await create_named(f, "my-session", log);
    n.sink.on_started(log_id, "J4", "code_cell", "cell");
    n.sink.on_finished(log_id, "J4", tools::JobStatus::kDone, std::nullopt, false);
    EXPECT_EQ(job_records(*log), (Texts{"started J4 code_cell cell", "finished J4 2"}));
    EXPECT_GT(n.stepper.step(), 0u);
    Call call = co_await f.next_call();
    EXPECT_EQ(notice_job(call.prompt.messages.at(0)), "J4");
    (void)call.release.send(Finish::kComplete);
  });
}

// Also every job of a sink made without notices (a headless run's).
TEST(JobNotices, KilledWaitedAndSubagentJobsAreRecordedButNotAnnounced) {
  struct Case {
    std::string job, kind;
    tools::JobStatus status;
    bool waited;
    std::string record;
    bool notices = true;  // the sink's
  };
  // Each row fails one condition of the notice: status for K and R, waited for W, kind for S and
  // F, and the sink's own setting for D and X, which would be announced otherwise.
  const Case kCases[] = {
      {"K", "bash", tools::JobStatus::kKilled, false, "finished K 4"},
      {"W", "bash", tools::JobStatus::kDone, true, "finished W 2"},
      {"S", "subagent", tools::JobStatus::kDone, false, "finished S 2"},
      {"F", "subagent_fork", tools::JobStatus::kFailed, false, "finished F 3"},
      {"R", "bash", tools::JobStatus::kRunning, false, "finished R 1"},
      {"D", "bash", tools::JobStatus::kDone, false, "finished D 2", false},
      {"X", "code_cell", tools::JobStatus::kFailed, false, "finished X 3", false},
  };
  Fixture f;
  Notices n;
  JobNoticeSink quiet{n.store, n.stepper.executor(), base::real_clock(), false};
  f.run([&n, &quiet, &kCases](Fixture& f) -> asio::awaitable<void> {
    n.sink.set_registry(f.registry);
    quiet.set_registry(f.registry);
    Session s = co_await f.create();
    for (const Case& c : kCases) {
      JobNoticeSink& sink = c.notices ? n.sink : quiet;
      sink.on_started(s.id, c.job, c.kind, "l");
      sink.on_finished(s.id, c.job, c.status, std::string_view("(background command killed)"),
                       c.waited);
      EXPECT_EQ(n.store->get(c.job)->state, job_state_of(c.status)) << c.job;
      // All cases write to one session's log, so only the last record belongs to this case.
      EXPECT_EQ(job_records(*s.log).back(), c.record);
      EXPECT_EQ(n.stepper.step(), 0u) << c.job << ": no delivery started";
    }
  });
}

TEST(JobNotices, BeforeTheRegistryOnlyTheStoreChanges) {
  Fixture f;
  Notices n;
  f.run([&n](Fixture& f) -> asio::awaitable<void> {
    Session s = co_await f.create();
    // The session is live, but the sink has no registry to find it through.
    n.sink.on_started(s.id, "J5", "bash", "ls");
    n.sink.on_finished(s.id, "J5", tools::JobStatus::kDone, std::nullopt, false);
    EXPECT_EQ(n.store->get("J5")->state, JobState::kCompleted);
    EXPECT_TRUE(job_records(*s.log).empty());
    EXPECT_EQ(n.stepper.step(), 0u);
  });
}

TEST(JobNotices, AJobTheStoreForgotIsAnnouncedByItsId) {
  log::ScopedCapture capture;
  Fixture f;
  Notices n;
  f.run([&n](Fixture& f) -> asio::awaitable<void> {
    n.sink.set_registry(f.registry);
    Session s = co_await f.create();
    n.sink.on_started(s.id, "J6", "code_cell", "cell");
    // Removes J6 between start and finish; update then finds nothing to change, and the notice has
    // no kind or label to read.
    n.store->purge_session(s.id);
    n.sink.on_finished(s.id, "J6", tools::JobStatus::kDone, std::nullopt, false);
    EXPECT_GT(n.stepper.step(), 0u);
    Call call = co_await f.next_call();
    EXPECT_EQ(actor::test::texts(call.prompt.messages),
              (Texts{job_notice_text("J6", "job", "J6", "done")}));
    (void)call.release.send(Finish::kComplete);
    // A session that is not live gets neither records nor notices.
    n.sink.on_started("gone", "J7", "bash", "ls");
    n.sink.on_finished("gone", "J7", tools::JobStatus::kDone, std::nullopt, false);
    // A delivery is spawned even for a session that is not live; the task itself finds no sender
    // and logs the third warning.
    EXPECT_GT(n.stepper.step(), 0u);
  });
  Texts warnings;
  for (const auto& e : capture.events()) {
    if (e.level == log::Level::warn && e.target == "server::job_notice") {
      warnings.push_back(e.message + " " + e.field("session").value_or("") + " " +
                         e.field("job").value_or(""));
    }
  }
  // The two log warnings, one per call, carry no job field, hence the space at the end of their
  // lines; only the skipped notice names J7.
  EXPECT_EQ(warnings, (Texts{"job log entry dropped: session not registered gone ",
                             "job log entry dropped: session not registered gone ",
                             "job notice skipped: session not registered gone J7"}));
}

}  // namespace
}  // namespace brelm::server
