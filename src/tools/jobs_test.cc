/*
 * Tests the output ring and the sink that writes to it, then the in-memory registry that runs job
 * bodies, and at the end a race of spawns and kills on several threads. The registry's other tests
 * are coroutines with a manual clock: a job moves on when the test awaits or yields, and a
 * time-out fires when the test advances the timer. Gated bodies end on a signal, finished ones as
 * soon as they run, and sleeping ones when they are stopped. The tests poll with output, which
 * uses nothing up, whereas read moves the job's read position.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "async/oneshot.h"
#include "async/runtime.h"
#include "async/test_support.h"
#include "log/capture.h"
#include "tools/in_memory_job_registry.h"
#include "tools/job_tools.h"
#include "tools/output_ring.h"
#include "tools/test_support.h"

namespace brelm::tools {
namespace {

using namespace std::chrono_literals;
using json::Object;
using json::Value;
using testing::run;
using testing::until;

TEST(OutputRing, KeepsTheTailOnCharacterBoundaries) {
  OutputRing ring;
  // Exactly what the ring holds, so nothing is dropped yet.
  ring.append(std::string(100'000, 'a'));
  EXPECT_EQ(ring.dropped(), 0u);
  EXPECT_EQ(ring.total(), 100'000u);
  // One byte too many pushes out one at the front. total counts the bytes ever appended, so it
  // equals dropped plus kept: 1 + 100000.
  ring.append("b");
  EXPECT_EQ(ring.dropped(), 1u);
  EXPECT_EQ(ring.total(), 100'001u);
  EXPECT_EQ(ring.snapshot(), std::string(99'999, 'a') + "b");
  ring.append("");
  EXPECT_EQ(ring.total(), 100'001u);

  OutputRing split;  // the cut falls on the second byte of "é": it goes too
  // These are 2 + 99999 = 100001 bytes, one over the limit. Dropping one would leave a stray
  // continuation byte at the front, so two go and 99999 stay.
  split.append("\xC3\xA9" + std::string(99'999, 'a'));
  EXPECT_EQ(split.snapshot(), std::string(99'999, 'a'));
  EXPECT_EQ(split.dropped(), 2u);
}

TEST(OutputRing, ReadersLearnWhatWasDropped) {
  OutputRing ring;
  // 25 chunks make 250000 bytes, of which the last 100000 stay. They begin at offset 150000, the
  // start of chunk 15, whose letter is 'p'.
  for (int i = 0; i < 25; ++i) ring.append(std::string(10'000, static_cast<char>('a' + i)));
  // A reader at offset 0 has missed the first 150000 bytes, which sets the flag. next is an offset
  // into everything ever appended, not into the retained text, so it keeps its meaning when older
  // bytes go.
  OutputRing::Since first = ring.since(0);
  EXPECT_TRUE(first.dropped);
  EXPECT_EQ(first.text.size(), 100'000u);
  EXPECT_EQ(first.text.front(), 'p');
  EXPECT_EQ(first.next, 250'000u);
  // Reading on from the end gives an empty text and no flag, although the ring did drop bytes
  // earlier: this reader missed none since its last read.
  OutputRing::Since second = ring.since(first.next);
  EXPECT_FALSE(second.dropped);
  EXPECT_EQ(second.text, "");
  ring.append("new");
  EXPECT_EQ(ring.since(first.next).text, "new");
}

TEST(OutputRing, TruncateTail) {
  // The limit is inclusive: a text of exactly 100000 bytes comes back without a notice.
  EXPECT_EQ(truncate_tail(std::string(100'000, 'x')), std::string(100'000, 'x'));
  // The notice comes on top of the 100000 bytes kept and does not count towards them.
  EXPECT_EQ(truncate_tail("y" + std::string(100'000, 'x')),
            "[...output truncated, showing last 100000 bytes...]\n" + std::string(100'000, 'x'));
  // Cutting one byte would split the two-byte character, so both go, and the notice names the
  // 99999 bytes really shown.
  EXPECT_EQ(truncate_tail("\xC3\xA9" + std::string(99'999, 'x')),
            "[...output truncated, showing last 99999 bytes...]\n" + std::string(99'999, 'x'));
}

TEST(JobOutputSink, MarksTheFirstStandardErrorChunkOnce) {
  auto ring = std::make_shared<OutputRing>();
  JobOutputSink sink(JobOutputTap{ring});
  // Copies share the mark: "b" goes through the copy and "c" through the original, yet the heading
  // appears once.
  JobOutputSink copy = sink;
  sink(false, "a");
  sink(true, "");
  copy(true, "b");
  sink(true, "c");
  EXPECT_EQ(ring->snapshot(), "a\n[stderr]\nbc");
  // Without a tap the sink accepts chunks and discards them, so a caller need not check first.
  JobOutputSink nowhere(std::nullopt);
  nowhere(true, "ignored");
}

// A job body that runs until `release` is sent (or dropped: then it fails).
struct Gate {
  // Has to stay alive for as long as the job is meant to run, which is why the tests below keep
  // their gates in a vector even after the bodies have moved out.
  async::OneshotSender<std::string> release;
  JobBody body;
};
Gate gate() {
  auto [tx, rx] = async::oneshot_channel<std::string>();
  // The receiver goes in as a parameter and is stored in the coroutine's frame. A capture would
  // sit in the closure, which is gone before the body first runs.
  auto body = [](async::OneshotReceiver<std::string> rx) -> JobBody {
    std::optional<std::string> text = co_await rx.recv();
    if (!text) co_return base::Fail(std::string("gate dropped"));
    co_return *text;
  }(std::move(rx));
  return Gate{std::move(tx), std::move(body)};
}
JobBody sleeps_forever(std::atomic<bool>* released = nullptr) {
  return [](std::atomic<bool>* released) -> JobBody {
    // Lives in the coroutine's frame, so the flag is set when a started body is destroyed. That is
    // how a test sees that a kill dropped the body and did not merely change the status.
    std::optional<async::testing::Guard> g;
    if (released) g.emplace(released);
    co_await async::testing::forever();
    co_return std::string();
  }(released);
}
JobBody finished(std::string text) {
  return [](std::string t) -> JobBody { co_return t; }(std::move(text));
}

struct JobsFixture : ::testing::Test {
  std::shared_ptr<async::ManualTimer> timer = std::make_shared<async::ManualTimer>();
  std::shared_ptr<InMemoryJobRegistry> jobs = std::make_shared<InMemoryJobRegistry>(timer);

  // Runs `body` on a context of its own; the jobs it spawns run there too.
  // Every job still running at the end is stopped, so the context drains.
  template <class F>
  void with_jobs(F body) {
    testing::run_with_jobs(*jobs, std::move(body));
  }
  asio::awaitable<JobId> spawn(JobBody body, std::optional<std::string> owner = {},
                               std::string label = "job") {
    auto r = co_await jobs->spawn(JobKind::kBash, std::move(label), std::move(owner),
                                  std::move(body));
    // Throwing stops the test body, so no test goes on with an id that names no job. Tests that
    // expect a refusal call the registry's spawn themselves.
    if (!r) throw std::runtime_error(r.error());
    co_return *r;
  }
  asio::awaitable<JobStatus> status(JobId id) {
    // The null owner finds the job whatever its session. The answer is dereferenced unchecked, so
    // the id must still be in the table.
    co_return (co_await jobs->output(id, std::nullopt))->status;
  }
  // Lets the runner tasks go until `id` has ended.
  asio::awaitable<void> ended(JobId id) {
    for (;;) {
      // (Awaited into a variable: GCC 12 mishandles an await inside the
      // condition of this loop.)
      JobStatus now = co_await status(id);
      if (now != JobStatus::kRunning) co_return;
      // Gives the runner its turn; a loop without it could spin while the job gets no chance to
      // end.
      co_await testing::yield();
    }
  }
};

TEST_F(JobsFixture, PerSessionLimitCountsOnlyRunningJobsOfThatSession) {
  with_jobs([this]() -> asio::awaitable<void> {
    std::vector<Gate> gates;
    std::vector<JobId> ids;
    // Ten running jobs fill the session's limit, so the next spawn is refused.
    for (int i = 0; i < 10; ++i) {
      gates.push_back(gate());
      ids.push_back(co_await spawn(std::move(gates.back().body), "S"));
    }
    auto refused = co_await jobs->spawn(JobKind::kBash, "x", "S", sleeps_forever());
    EXPECT_EQ(refused.error(),
              "background job limit reached for this session \u2014 wait for a job to finish or "
              "kill one (10 active)");
    // Neither another session nor a job without an owner is held back by the full session.
    EXPECT_TRUE((co_await jobs->spawn(JobKind::kBash, "x", "T", finished("t"))).ok());
    EXPECT_TRUE((co_await jobs->spawn(JobKind::kBash, "x", std::nullopt, finished("n"))).ok());

    (void)gates[3].release.send("done");
    // The place becomes free when the job has ended, not when its result is sent, so the spawn
    // below has to wait for the end.
    co_await ended(ids[3]);
    EXPECT_TRUE((co_await jobs->spawn(JobKind::kBash, "x", "S", finished("s"))).ok());
    // Ten gated jobs less the released one leave nine to stop.
    EXPECT_EQ(co_await jobs->delete_jobs_of("S"), 9u);  // the one that ended is not counted
    EXPECT_EQ(co_await jobs->delete_jobs_of("S"), 0u);
    // Even a lookup without an owner finds nothing: the ended job was removed from the table, not
    // just hidden.
    EXPECT_EQ(co_await jobs->output(ids[3], std::nullopt), std::nullopt);  // forgotten
  });
}

TEST_F(JobsFixture, TheTableEvictsTheOldestEndedJobsOrWarnsWhenAllRun) {
  log::ScopedCapture capture("warn");
  with_jobs([this, &capture]() -> asio::awaitable<void> {
    std::vector<JobId> ids;
    std::vector<Gate> gates;
    for (int i = 0; i < 200; ++i) {
      gates.push_back(gate());
      // Spawned without an owner, since a session's limit of ten would stop the loop long before
      // the table's 200 places are taken.
      ids.push_back(co_await spawn(std::move(gates.back().body)));
    }
    // Two jobs end, the later-spawned one first; each further spawn evicts
    // the job that ended first.
    (void)gates[7].release.send("a");
    co_await ended(ids[7]);
    // Moves the clock between the two ends so that their times differ and the order of eviction is
    // settled.
    timer->advance(1s);
    (void)gates[2].release.send("b");
    co_await ended(ids[2]);
    co_await spawn(sleeps_forever());
    // One ended job went out for the one that came in. It is number 7, although number 2 was
    // spawned earlier: the time of the end decides, not that of the spawn.
    EXPECT_EQ(jobs->size(), 200u);
    EXPECT_FALSE((co_await jobs->output(ids[7], std::nullopt)).has_value());
    EXPECT_TRUE((co_await jobs->output(ids[2], std::nullopt)).has_value());
    co_await spawn(sleeps_forever());
    EXPECT_EQ(jobs->size(), 200u);
    EXPECT_FALSE((co_await jobs->output(ids[2], std::nullopt)).has_value());
    // As long as an ended job could make room, no warning was due.
    EXPECT_TRUE(capture.events().empty());

    co_await spawn(sleeps_forever());  // all 201 run: tolerated, with a warning
    // 198 gated jobs and three sleepers are running. None may be evicted, so the table grows past
    // its cap.
    EXPECT_EQ(jobs->size(), 201u);
    auto events = capture.events();
    EXPECT_EQ(events.size(), 1u);
    if (events.size() != 1) co_return;
    EXPECT_EQ(events[0].target, "tools::seam::jobs");
    EXPECT_EQ(events[0].message,
              "job registry over cap with only running jobs \u2014 tolerating (each output is "
              "bounded)");
    EXPECT_EQ(events[0].field("running"), "201");
    EXPECT_EQ(co_await jobs->kill_all(1s), 201u);
    EXPECT_EQ(capture.events().size(), 1u);  // everything stopped within the grace period
  });
}

TEST_F(JobsFixture, JobsOfAnotherSessionLookUnknown) {
  with_jobs([this]() -> asio::awaitable<void> {
    const std::optional<std::string> S = "S", T = "T";
    JobId mine = co_await spawn(sleeps_forever(), S, std::string("mine"));
    JobId shared = co_await spawn(sleeps_forever(), std::nullopt, std::string("shared"));
    co_await spawn(sleeps_forever(), T, std::string("theirs"));
    auto labels = [](std::vector<JobHandle> hs) {
      std::set<std::string> out;
      for (auto& h : hs) out.insert(h.label);
      return out;
    };
    // (No braced lists in an expression that awaits: GCC 12 cannot
    // keep their arrays in the coroutine frame.)
    const std::set<std::string> everyone{"mine", "shared", "theirs"};
    const std::set<std::string> for_s{"mine", "shared"};
    // A null owner means no filter, so jobs of both sessions and the one without an owner come
    // back.
    EXPECT_EQ(labels(co_await jobs->list(std::nullopt)), everyone);
    EXPECT_EQ(labels(co_await jobs->list(S)), for_s);
    // Four operations answer the wrong owner with nothing, exactly as the unknown id further down
    // is answered.
    EXPECT_FALSE((co_await jobs->output(mine, T)).has_value());
    EXPECT_FALSE((co_await jobs->read(mine, T)).has_value());
    EXPECT_FALSE((co_await jobs->wait(mine, 0s, T)).has_value());
    EXPECT_FALSE((co_await jobs->kill(mine, T)).has_value());
    EXPECT_FALSE((co_await jobs->output(JobId::new_v4(), std::nullopt)).has_value());
    // A job without an owner is open to a session that did not start it.
    EXPECT_TRUE((co_await jobs->read(shared, T)).has_value());
    // The refused kill above must have left the job running, so its own session can still stop it.
    EXPECT_EQ((co_await jobs->kill(mine, S))->status, JobStatus::kKilled);
    co_await jobs->kill_all(1s);
  });
}

TEST_F(JobsFixture, ReadsHandOutNewOutputAndTheResultOnce) {
  // Awaited values go into variables before they are checked: GCC 12
  // mishandles temporaries that share a full expression with an await.
  with_jobs([this]() -> asio::awaitable<void> {
    Gate g = gate();
    JobId id = co_await spawn(std::move(g.body));
    std::optional<JobOutputTap> tap = co_await jobs->output_tap(id);
    tap->append("line 1\n");
    // Shows the retained output without moving the read position, so the read that follows still
    // gets the line.
    std::optional<JobSnapshot> out = co_await jobs->output(id, std::nullopt);
    EXPECT_EQ(out->text, "line 1\n");
    EXPECT_EQ(out->status, JobStatus::kRunning);
    std::optional<JobRead> r = co_await jobs->read(id, std::nullopt);
    EXPECT_EQ(r->new_output, "line 1\n");
    EXPECT_EQ(r->result, std::nullopt);
    EXPECT_FALSE(r->output_dropped);
    r = co_await jobs->read(id, std::nullopt);
    EXPECT_EQ(r->new_output, "");

    tap->append(std::string(100'001, 'z'));  // more than the ring keeps since the last read
    (void)g.release.send("the end");
    co_await ended(id);
    r = co_await jobs->read(id, std::nullopt);
    EXPECT_TRUE(r->output_dropped);
    EXPECT_EQ(r->new_output.size(), 100'000u);
    EXPECT_EQ(r->result, "the end");
    EXPECT_EQ(r->status, JobStatus::kDone);
    r = co_await jobs->read(id, std::nullopt);
    EXPECT_EQ(r->new_output, "");
    EXPECT_EQ(r->result, std::nullopt);
    // The flag tells of a loss since the previous read, which had moved the position to the end,
    // so it is clear again.
    EXPECT_FALSE(r->output_dropped);
    out = co_await jobs->output(id, std::nullopt);
    // Once the job has ended, output answers with the final text instead of the ring's content,
    // and goes on doing so after read has handed the result out.
    EXPECT_EQ(out->text, "the end");
    EXPECT_EQ(out->status, JobStatus::kDone);
    std::optional<JobOutputTap> late_tap = co_await jobs->output_tap(id);
    EXPECT_FALSE(late_tap.has_value());
    tap->append("late");  // a tap outlives its job
    r = co_await jobs->read(id, std::nullopt);
    // Text written after the end reaches the next read as new output, without the result coming a
    // second time.
    EXPECT_EQ(r->new_output, "late");
  });
}

// An ended job lets its output go once it was read to its end; what the
// job tools answer about it stays as it was, whatever was read before the
// end and however the job ended.
TEST_F(JobsFixture, EndedJobsAnswerTheSameAfterTheirOutputIsLetGo) {
  struct Case {
    std::string name;
    bool read_before_end;        // the output was read while the job ran
    std::optional<std::string> result;  // the body's text; none: killed
    std::string want_result;     // output() and read()'s result after the end
    JobStatus want_status;
  };
  // One byte over the limit, so the leading 'y' is what gets cut and the notice is put in front.
  const std::string long_text = "y" + std::string(100'000, 'x');
  const std::string cut_text =
      "[...output truncated, showing last 100000 bytes...]\n" + std::string(100'000, 'x');
  const std::vector<Case> cases = {
      {"finished, read", true, "done", "done", JobStatus::kDone},
      {"finished, unread", false, "done", "done", JobStatus::kDone},
      {"truncated, read", true, long_text, cut_text, JobStatus::kDone},
      {"killed, read", true, std::nullopt, "", JobStatus::kKilled},
      {"killed, unread", false, std::nullopt, "", JobStatus::kKilled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    with_jobs([&]() -> asio::awaitable<void> {
      // The killed cases use a gated body as well; nothing is sent to it, so it is still running
      // when the kill comes.
      Gate g = gate();
      JobId id = co_await spawn(std::move(g.body));
      std::optional<JobOutputTap> tap = co_await jobs->output_tap(id);
      tap->append("first\n");
      if (c.read_before_end) {
        std::optional<JobRead> early = co_await jobs->read(id, std::nullopt);
        EXPECT_EQ(early->new_output, "first\n");
      }
      if (c.result) {
        (void)g.release.send(*c.result);
        co_await ended(id);
      } else {
        // No polling is needed here: the status is already Killed when kill answers.
        co_await jobs->kill(id, std::nullopt);
      }
      std::optional<JobSnapshot> out = co_await jobs->output(id, std::nullopt);
      // For the killed cases this is empty even while "first\n" is still unread: an ended job
      // answers with its final text, not with its output.
      EXPECT_EQ(out->text, c.want_result);
      EXPECT_EQ(out->status, c.want_status);
      std::optional<JobRead> r = co_await jobs->read(id, std::nullopt);
      // The end of the job loses no unread output: without an early read the line is handed out
      // here, next to the result.
      EXPECT_EQ(r->new_output, c.read_before_end ? "" : "first\n");
      EXPECT_FALSE(r->output_dropped);
      // A killed job hands out an empty text as its result, which is not the same as the missing
      // result that later reads get.
      EXPECT_EQ(r->result, c.result ? std::optional(c.want_result) : std::optional(std::string()));
      EXPECT_EQ(r->status, c.want_status);
      for (int i = 0; i < 2; ++i) {  // read to the end: nothing more, the text unchanged
        r = co_await jobs->read(id, std::nullopt);
        EXPECT_EQ(r->new_output, "");
        EXPECT_FALSE(r->output_dropped);
        EXPECT_EQ(r->result, std::nullopt);
        out = co_await jobs->output(id, std::nullopt);
        EXPECT_EQ(out->text, c.want_result);
        // The timer is not advanced here, so this returns just because a wait on an ended job does
        // not sleep.
        std::optional<JobSnapshot> waited = co_await jobs->wait(id, std::chrono::seconds(1), std::nullopt);
        EXPECT_EQ(waited->text, c.want_result);
      }
    });
  }
}

TEST_F(JobsFixture, BodiesThatFailOrThrowEndFailed) {
  with_jobs([this]() -> asio::awaitable<void> {
    // The failure's text becomes the text of the job.
    JobId failed = co_await spawn([]() -> JobBody { co_return base::Fail(std::string("bad")); }());
    // The co_return after the throw cannot be reached but makes this lambda a coroutine. Without
    // it the exception would leave the call itself, before spawn had a body to run.
    JobId threw = co_await spawn([]() -> JobBody {
      throw std::runtime_error("exploded");
      co_return std::string();
    }());
    co_await ended(failed);
    co_await ended(threw);
    std::optional<JobSnapshot> a = co_await jobs->output(failed, std::nullopt);
    std::optional<JobSnapshot> b = co_await jobs->output(threw, std::nullopt);
    EXPECT_EQ(a->text, "bad");
    EXPECT_EQ(a->status, JobStatus::kFailed);
    EXPECT_EQ(b->text, "exploded");
    EXPECT_EQ(b->status, JobStatus::kFailed);
  });
}

TEST_F(JobsFixture, WaitWakesOnTheEndOrTimesOut) {
  with_jobs([this]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Gate g = gate();
    JobId id = co_await spawn(std::move(g.body));
    std::optional<JobOutputTap> tap = co_await jobs->output_tap(id);
    tap->append("so far");
    // A zero time-out reports the present state at once, with the output so far as the text, and
    // leaves no waiter behind.
    std::optional<JobSnapshot> w = co_await jobs->wait(id, 0s, std::nullopt);
    EXPECT_EQ(w->text, "so far");
    EXPECT_EQ(w->status, JobStatus::kRunning);
    bool waiter = co_await jobs->has_waiter(id);
    EXPECT_FALSE(waiter);

    // Waits in a task of its own so that this coroutine can end the job meanwhile.
    auto waiting = async::spawn(ex, jobs->wait(id, 30s, std::nullopt));
    // The registered sleep shows that the wait has really begun; has_waiter asked sooner could
    // still say no.
    co_await until([&] { return timer->sleepers() == 1; });
    waiter = co_await jobs->has_waiter(id);
    EXPECT_TRUE(waiter);
    (void)g.release.send("finished");
    // The clock has not moved, so it is the end of the job that woke the waiter, not the time-out.
    auto woke = co_await waiting.join();
    EXPECT_EQ(woke.value()->text, "finished");
    EXPECT_EQ(woke.value()->status, JobStatus::kDone);
    waiter = co_await jobs->has_waiter(id);
    EXPECT_FALSE(waiter);
    w = co_await jobs->wait(id, 30s, std::nullopt);  // an ended job answers at once
    EXPECT_EQ(w->text, "finished");

    JobId other = co_await spawn(sleeps_forever());
    auto timed = async::spawn(ex, jobs->wait(other, 10s, std::nullopt));
    co_await until([&] { return timer->sleepers() == 1; });
    timer->advance(10s);
    auto timed_out = co_await timed.join();
    // A wait that runs out still answers with a snapshot; the status tells that the job goes on.
    EXPECT_EQ(timed_out.value()->status, JobStatus::kRunning);

    auto killed = async::spawn(ex, jobs->wait(other, 10s, std::nullopt));
    co_await until([&] { return timer->sleepers() == 1; });
    // A kill wakes the waiter just as a normal end does, well before its 10 s are over.
    co_await jobs->kill(other, std::nullopt);
    auto after_kill = co_await killed.join();
    EXPECT_EQ(after_kill.value()->text, "");
    EXPECT_EQ(after_kill.value()->status, JobStatus::kKilled);
  });
}

TEST_F(JobsFixture, KillStopsRunningJobsOnly) {
  log::ScopedCapture capture("warn");
  // Declared outside the run because the body's guard writes to it whenever the frame is
  // destroyed, which may be as late as the final clean-up.
  std::atomic<bool> released{false};
  with_jobs([this, &released]() -> asio::awaitable<void> {
    JobId running = co_await spawn(sleeps_forever(&released));
    // Lets the body start and create its guard. A body dropped before its first step would not set
    // the flag, and the wait for it below would not end.
    co_await testing::yield();
    std::optional<JobHandle> h = co_await jobs->kill(running, std::nullopt);
    EXPECT_EQ(h->status, JobStatus::kKilled);
    h = co_await jobs->kill(running, std::nullopt);
    EXPECT_EQ(h->status, JobStatus::kKilled);
    co_await until([&] { return released.load(); });  // the body was dropped
    std::optional<JobSnapshot> out = co_await jobs->output(running, std::nullopt);
    EXPECT_EQ(out->text, "");
    EXPECT_EQ(out->status, JobStatus::kKilled);

    JobId done = co_await spawn(finished("ok"));
    co_await ended(done);
    h = co_await jobs->kill(done, std::nullopt);
    // A job that has ended keeps its status: the kill reports Done and changes nothing.
    EXPECT_EQ(h->status, JobStatus::kDone);
    std::size_t stopped = co_await jobs->kill_all(1s);
    // Both jobs have ended, one killed and one done, and neither counts as stopped.
    EXPECT_EQ(stopped, 0u);
  });
  EXPECT_TRUE(capture.events().empty());
}

// Spawns race kills that look the new job up by its label (so some land
// before spawn has stored the runner's handle), on several threads. Every
// job must end Killed with its body dropped, and none may be lost.
TEST(JobRegistryStress, ConcurrentSpawnsAndKillsLoseNothing) {
  constexpr int kJobs = 300;
  async::Runtime rt({.worker_threads = 4, .blocking_threads = 1});
  auto jobs = InMemoryJobRegistry::arc();
  std::atomic<int> released{0};
  auto body = [](std::atomic<int>* released) -> JobBody {
    // The body does not leave its wait by itself, so the destructor runs when the frame is
    // dropped. The final count shows that no killed body was left behind.
    struct Count {
      std::atomic<int>* n;
      ~Count() { n->fetch_add(1); }
    } count{released};
    co_await async::testing::forever();
    co_return std::string();
  };
  auto one = [](std::shared_ptr<JobRegistry> jobs, int i, JobBody b) -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    const std::string label = "job-" + std::to_string(i);
    // An owner of its own for each job keeps the limit of ten per session out of play and lets the
    // killer's list show just this job.
    const std::optional<std::string> owner = "s" + std::to_string(i);
    // Started before the spawn and given its arguments by value, since it runs beside this
    // coroutine and perhaps on another thread. It asks for the list until the label turns up, so
    // the kill can land while spawn is still at work.
    auto killer = async::spawn(ex, [](std::shared_ptr<JobRegistry> jobs, std::string label,
                                      std::optional<std::string> owner) -> asio::awaitable<bool> {
      for (;;) {
        std::vector<JobHandle> seen = co_await jobs->list(owner);
        for (const JobHandle& h : seen) {
          if (h.label != label) continue;
          std::optional<JobHandle> after = co_await jobs->kill(h.id, owner);
          co_return after && after->status == JobStatus::kKilled;
        }
        co_await testing::yield();
      }
    }(jobs, label, owner));
    auto id = co_await jobs->spawn(JobKind::kBash, label, owner, std::move(b));
    // With no job to find, the killer would look for the label for ever and the join would not
    // return.
    if (!id) killer.abort();
    auto killed = co_await killer.join();
    if (!id || !killed.ok() || !*killed) co_return false;
    // Ended jobs may be evicted by later spawns; running ones never are.
    std::optional<JobSnapshot> end = co_await jobs->output(*id, std::nullopt);
    // With 300 jobs and a table of 200 places, a killed job may be gone already, so a missing one
    // passes. One that is still there has to be Killed.
    co_return !end || end->status == JobStatus::kKilled;
  };
  std::vector<async::JoinHandle<bool>> all;
  for (int i = 0; i < kJobs; ++i) all.push_back(rt.spawn(one(jobs, i, body(&released))));
  int ok = 0;
  for (auto& h : all) {
    auto r = async::testing::block_on(rt, h.join());
    // Adds one for a task that ended normally with true; a task that failed or was aborted adds
    // nothing.
    ok += r.ok() && *r;
  }
  EXPECT_EQ(ok, kJobs);
  std::size_t left = async::testing::block_on(rt, jobs->kill_all(std::chrono::seconds(5)));
  // Nothing may still be running, or a job would have slipped past its kill.
  EXPECT_EQ(left, 0u);
  // Bodies may be destroyed on worker threads shortly after kill has answered, so the count gets
  // up to 5000 sleeps of at least 1 ms to catch up before it is checked.
  for (int spin = 0; released.load() < kJobs && spin < 5000; ++spin) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(released.load(), kJobs);
}

}  // namespace
}  // namespace brelm::tools
