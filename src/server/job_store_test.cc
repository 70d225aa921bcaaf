/*
 * Drives the in-memory store, its status sink and the merge of store and log into client entries,
 * with no server around them. A clock moved by hand makes start and finish times exact numbers,
 * and signals are read back by polling a receiver after the calls under test. The steps of a store
 * test run on one store, so later expectations depend on the records, time and signals that
 * earlier steps left. The merge is checked apart from the store, on records and jobs built by
 * hand.
 */
#include "server/job_store.h"

#include <gtest/gtest.h>


#include "derive/jobs.h"

namespace brelm::server {
namespace {

using protocol::SessionJob;
using protocol::SessionJobStatus;

// A store on a clock that starts at 1'000'000 ms and moves only when a test advances it. The clock
// is declared before the store because members are initialised in that order and the store's
// initialiser reads it.
struct JobStoreFixture {
  std::shared_ptr<base::ManualClock> clock =
      std::make_shared<base::ManualClock>(base::from_unix_millis(1'000'000));
  InMemoryJobStore store{clock};

  // Builds a record ready for register_job. Passing a finish time also makes it completed, so no
  // record from here is both running and finished; the start time is 0 whatever the clock says.
  Job job(std::string id, std::string session, std::optional<int64_t> finished = std::nullopt) {
    Job j{std::move(id), std::move(session), "bash", "label", JobState::kRunning, std::nullopt,
          0, finished};
    if (finished) j.state = JobState::kCompleted;
    return j;
  }
};

// The session ids of the signals received so far.
std::vector<std::string> drain(async::BroadcastReceiver<JobMutation>& rx) {
  std::vector<std::string> out;
  // Polls without waiting, so the signals must have been sent before the call; the first empty
  // result ends the loop.
  for (;;) {
    auto r = rx.try_recv();
    if (!r) return out;
    out.push_back(r->session_id);
  }
}

TEST(JobStore, UpdatesStampFinishesAndSignalOnlyRealChanges) {
  JobStoreFixture f;
  // Subscribed before the first change, since the list checked below begins with the signal from
  // create.
  auto rx = f.store.subscribe();
  const Job made = f.store.create("s1", "code_cell", "build");
  // A hyphenated UUID takes 36 characters: 32 digits and 4 hyphens.
  EXPECT_EQ(made.job_id.size(), 36u);
  EXPECT_EQ(made.started_at_ms, 1'000'000);

  f.store.update("nope", JobState::kFailed, "x");
  EXPECT_EQ(f.store.get("nope"), std::nullopt);

  f.clock->advance(std::chrono::milliseconds(5));
  f.store.update(made.job_id, JobState::kCompleted, "ok");
  EXPECT_EQ(f.store.get(made.job_id)->finished_at_ms, 1'000'005);
  f.clock->advance(std::chrono::milliseconds(5));
  f.store.update(made.job_id, JobState::kFailed, std::nullopt);  // clears the detail
  const Job failed = *f.store.get(made.job_id);
  EXPECT_EQ(failed.state, JobState::kFailed);
  EXPECT_EQ(failed.detail, std::nullopt);
  EXPECT_EQ(failed.finished_at_ms, 1'000'010);
  f.store.update(made.job_id, JobState::kRunning, "again");  // the finish time stays
  EXPECT_EQ(f.store.get(made.job_id)->finished_at_ms, 1'000'010);

  // A huge detail is kept cut at a character boundary.
  f.store.update(made.job_id, JobState::kFailed, std::string(kMaxJobDetailBytes - 1, 'x') + "\u00e9");
  // 4095 one-byte characters and a two-byte one make 4097 bytes, one over the bound. A cut at 4096
  // would split the last character, so it goes whole and 4095 bytes stay.
  EXPECT_EQ((*f.store.get(made.job_id)->detail)->size(), kMaxJobDetailBytes - 1);

  f.store.purge_session("empty");  // signals even with nothing removed
  f.store.remove("nope");          // does not
  // Five signals for s1: one from create and four from the updates that found the job. The unknown
  // id added none, neither in update nor in remove.
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"s1", "s1", "s1", "s1", "s1", "empty"}));

  // A subscriber sees only what came after it.
  auto late = f.store.subscribe();
  f.store.remove(made.job_id);
  EXPECT_EQ(drain(late), (std::vector<std::string>{"s1"}));
  EXPECT_TRUE(f.store.list("s1").empty());
}

TEST(JobStore, StartsEvictTheOldestFinishedRecordsBeyondTheCap) {
  JobStoreFixture f;
  for (size_t i = 0; i < kMaxFinishedJobs; ++i) {
    // Finish times run from 5000 to 5999, so f0 is the oldest; even numbers belong to session b
    // and odd ones to a.
    f.store.register_job(f.job("f" + std::to_string(i), i % 2 ? "a" : "b", 5000 + i));
  }
  f.store.register_job(f.job("run", "c"));
  EXPECT_EQ(f.store.list_all().size(), kMaxFinishedJobs + 1);  // exactly the cap: nothing goes

  // Puts the finish of "run" at 4'600'000 ms, later than all the others, so the next eviction must
  // not pick it.
  f.clock->advance(std::chrono::hours(1));
  f.store.update("run", JobState::kCompleted, std::nullopt);  // 1001 finished: update never evicts
  EXPECT_EQ(f.store.list_all().size(), kMaxFinishedJobs + 1);
  f.store.register_job(f.job("next", "c"));
  // 1001 finished records and the new running one, less the evicted f0, leave 1001.
  EXPECT_EQ(f.store.list_all().size(), kMaxFinishedJobs + 1);
  EXPECT_EQ(f.store.get("f0"), std::nullopt);  // the oldest finish, whatever its session
  EXPECT_TRUE(f.store.get("f1") && f.store.get("run") && f.store.get("next"));

  // A second start of one job resets it to the new record.
  f.store.register_job(f.job("f1", "z"));
  // f1 was a finished job of session a; the new record replaces its owner too, so it is not among
  // those purged next.
  EXPECT_EQ(f.store.get("f1")->state, JobState::kRunning);
  EXPECT_EQ(f.store.get("f1")->session_id, "z");
  f.store.purge_session("a");
  for (const Job& j : f.store.list_all()) EXPECT_NE(j.session_id, "a");
}

TEST(JobStoreSink, MapsTheRegistrysStatuses) {
  auto clock = std::make_shared<base::ManualClock>(base::from_unix_millis(42));
  auto store = std::make_shared<InMemoryJobStore>(clock);
  JobStoreSink sink(store, clock);
  struct Case {
    tools::JobStatus status;
    JobState state;
  };
  const Case kCases[] = {{tools::JobStatus::kRunning, JobState::kRunning},
                         {tools::JobStatus::kDone, JobState::kCompleted},
                         {tools::JobStatus::kKilled, JobState::kCancelled},
                         {tools::JobStatus::kFailed, JobState::kFailed}};
  for (const Case& c : kCases) {
    // Every round reuses the id j, so from the second on a start has to wipe the state, detail and
    // finish time the round before left. Comparing the whole record shows that it does.
    sink.on_started("s", "j", "bash", "ls");
    EXPECT_EQ(*store->get("j"), (Job{"j", "s", "bash", "ls", JobState::kRunning, std::nullopt, 42,
                                     std::nullopt}));
    // This text is far below the detail bound, so no cut copy is made and the same_as check can
    // hold.
    const tools::JobText text("why");
    sink.on_finished("s", "j", c.status, text, false);
    EXPECT_EQ(store->get("j")->state, c.state);
    // The job's own text, kept shared with whoever else holds it.
    ASSERT_TRUE(store->get("j")->detail);
    EXPECT_TRUE(store->get("j")->detail->same_as(text));
  }
}

TEST(WireJobs, MergesTheStoreAndTheLog) {
  auto record = [](std::string id, std::string kind, SessionJobStatus status) {
    derive::JobRecord r;
    r.job_id = std::move(id);
    r.kind = std::move(kind);
    // Read from r.job_id because id has already been moved from.
    r.label = "l-" + r.job_id;
    r.status = status;
    return r;
  };
  const std::vector<derive::JobRecord> records = {
      record("b", "bash", SessionJobStatus::kRunning),      // never finished, not held: failed
      record("q", "bash", SessionJobStatus::kQueued),
      record("d", "code_cell", SessionJobStatus::kCompleted),
      record("live", "bash", SessionJobStatus::kRunning),   // the store's view wins
      record("sub", "subagent", SessionJobStatus::kRunning),
  };
  const std::vector<Job> live = {
      Job{"live", "other-session", "bash", "l-live", JobState::kCompleted, {}, 0, 1},
      Job{"z", "s", "code_cell", "", JobState::kRunning, {}, 0, {}},
      Job{"a", "s", "bash", "x", JobState::kRunning, {}, 0, {}},
      Job{"fork", "s", "subagent_fork", "f", JobState::kRunning, {}, 0, {}},
  };
  // The running z comes before the finished b, as the groups are formed before ids are compared;
  // the queued q falls in the second group. The job of other-session carries S like the rest, and
  // both subagent kinds are gone.
  const std::vector<SessionJob> want = {
      {"a", "S", SessionJobStatus::kRunning, "x", "bash"},
      {"z", "S", SessionJobStatus::kRunning, "", "code_cell"},
      {"b", "S", SessionJobStatus::kFailed, "l-b", "bash"},
      {"d", "S", SessionJobStatus::kCompleted, "l-d", "code_cell"},
      {"live", "S", SessionJobStatus::kCompleted, "l-live", "bash"},
      {"q", "S", SessionJobStatus::kQueued, "l-q", "bash"},
  };
  EXPECT_EQ(wire_jobs("S", records, live), want);
}

}  // namespace
}  // namespace brelm::server
