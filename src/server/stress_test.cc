// The stores under concurrent callers; run under ThreadSanitizer
// (-DTSAN=ON) as well as in the ordinary build.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "actor/test_support.h"
#include "agent_tools/goals.h"
#include "async/runtime.h"
#include "async/task.h"
#include "async/test_support.h"
#include "base/test_files.h"
#include "persistence/session_log.h"
#include "server/file_store.h"
#include "server/goal_driver.h"
#include "server/job_notice.h"
#include "server/job_store.h"
#include "server/session_uuid.h"
#include "server/test_support.h"
#include "server/workspaces.h"
#include "session_log/entry.h"

namespace brelm::server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::test::TempDir;

// Sixteen threads upload the same 256 KiB to one session while cleanups run in between. Equal
// content must be stored once, yet each upload must get a receipt of its own that resolves to the
// full content.
TEST(StoreStress, SixteenUploadersOfOneContentMakeOneObject) {
  TempDir home;
  auto opened = LocalFileStore::open({home / "uploads", home / "attachments"});
  ASSERT_TRUE(opened);
  LocalFileStore& store = **opened;
  const std::string content(256 * 1024, 'z');
  constexpr int kUploaders = 16;
  // Sized before the threads start, so each thread writes just its own element and the vector
  // never reallocates. No lock is needed, and the joins make the writes visible to the checks
  // below.
  std::vector<std::optional<UploadReceipt>> receipts(kUploaders);
  std::vector<std::thread> threads;
  for (int i = 0; i < kUploaders; ++i) {
    threads.emplace_back([&, i] {
      auto r = store.upload("s", std::nullopt, content);
      if (r) receipts[i] = std::move(*r);
      // Others sweep and bind meanwhile.
      (void)store.cleanup_all(3600);
      if (r) store.bind("s", {r->receipt_id}, "req-" + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> ids;
  for (const auto& r : receipts) {
    // A failed upload leaves its slot empty, so this is also where a failure inside a thread shows
    // up.
    ASSERT_TRUE(r);
    ids.insert(r->receipt_id);
    const auto resolved = store.resolve("s", r->receipt_id);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(base::test::read_file(resolved->path), content);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kUploaders));
  size_t objects = 0;  // temporaries included
  for (const auto& e : fs::recursive_directory_iterator(home / "uploads" / "objects")) {
    if (e.is_regular_file()) ++objects;
  }
  // A second copy, or a temporary left by an uploader that came too late, would make this 2 or
  // more.
  EXPECT_EQ(objects, 1u);
}

TEST(StoreStress, ThirtyTwoConcurrentTouchesKeepEveryFolder) {
  TempDir tmp;
  async::Runtime rt{{.worker_threads = 4}};
  auto file_store = std::make_shared<LocalFsWorkspaceStore>(tmp / "workspaces.json", rt.blocking());
  WorkspaceRegistry registry(file_store, rt.blocking());
  constexpr int kTouches = 32;
  // The registry is a parameter and not a capture, because a coroutine keeps its parameters in its
  // own frame while captures stay in the closure object.
  async::testing::block_on(rt, [](WorkspaceRegistry& registry) -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    std::vector<async::JoinHandle<std::vector<WorkspaceRecord>>> touches;
    // All 32 touches are spawned before the first join. Awaiting each one right after its spawn
    // would run them one by one and test no overlap.
    for (int i = 0; i < kTouches; ++i) {
      touches.push_back(async::spawn(ex, registry.touch("/w/p" + std::to_string(i))));
    }
    for (auto& t : touches) {
      auto r = co_await t.join();
      EXPECT_TRUE(r.ok());
    }
  }(registry));
  std::set<std::string> paths;
  for (const auto& r : async::testing::block_on(rt, registry.records())) paths.insert(r.path);
  EXPECT_EQ(paths.size(), static_cast<size_t>(kTouches));
  // The file is checked apart from the records in memory: an older list saved over a newer one
  // would leave 32 records in memory but fewer on disk.
  auto saved = read_workspace_state(base::test::read_file(tmp / "workspaces.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->items.size(), static_cast<size_t>(kTouches));
}

// Job starts and ends from eight threads, with a subscriber reading along:
// every job ends in the store, and the subscriber only ever lags.
TEST(StoreStress, EightThreadsStartAndEndJobs) {
  auto store = std::make_shared<InMemoryJobStore>();
  JobStoreSink sink(store, base::real_clock());
  auto rx = store->subscribe();
  std::atomic<bool> done{false};
  std::atomic<uint64_t> seen{0};
  // It reads at least once, even if the writers are done before it is
  // first scheduled (on a machine of few cores).
  std::thread reader([&] {
    do {
      auto r = rx.try_recv();
      // A lagged receive counts as well, since the reader may fall behind the writers; other
      // errors add nothing. The list call below reads the session that writer thread 3 is
      // changing.
      if (r || r.error().is_lagged()) seen.fetch_add(1);
      (void)store->list("s3");
    } while (!done.load());
  });
  constexpr int kThreads = 8;
  // Eight threads with 200 jobs make 1600. The lower bound below holds only while kMaxFinishedJobs
  // is no larger than that.
  constexpr int kJobs = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string session = "s" + std::to_string(t);
      for (int i = 0; i < kJobs; ++i) {
        const std::string id = session + "-" + std::to_string(i);
        sink.on_started(session, id, "bash", "cmd");
        // Odd jobs end as done and even ones as failed, so both end states pass through the store.
        // A job's start and end come from one thread, in that order.
        sink.on_finished(session, id, i % 2 ? tools::JobStatus::kDone : tools::JobStatus::kFailed,
                         std::nullopt, false);
      }
    });
  }
  for (auto& t : threads) t.join();
  done.store(true);
  reader.join();
  const auto all = store->list_all();
  // 1600 finished; each start caps them, and the ends after the last start
  // of each thread may add one more each.
  EXPECT_GE(all.size(), kMaxFinishedJobs);
  EXPECT_LE(all.size(), kMaxFinishedJobs + kThreads);
  // The cap applies to finished jobs, so a job whose end got lost would still be listed here as
  // running.
  for (const Job& j : all) EXPECT_NE(j.state, JobState::kRunning);
  EXPECT_GT(seen.load(), 0u);
}

// Eight job threads report to one live session while its registry is set
// again and again: every record lands in the log and every notice arrives.
TEST(StoreStress, JobNoticesFromEightThreads) {
  async::Runtime rt{{.worker_threads = 2}};
  actor::ActorRegistry registry;
  auto s = test::stub_session(registry, "s");
  ASSERT_TRUE(s);
  // The sink is addressed by the id of the session's log, not by the name "s" under which the
  // session was made.
  const std::string log_id = s->log->session_id().to_string();
  auto store = std::make_shared<InMemoryJobStore>();
  JobNoticeSink sink(store, rt.executor());
  sink.set_registry(registry);
  constexpr int kThreads = 8;
  constexpr int kJobs = 40;
  std::atomic<bool> done{false};
  // Sets the same registry over and over while the job threads report, so that the replacement
  // races with the sink's use of it. It must be joined before the registry goes away.
  std::thread resetter([&] {
    while (!done.load()) sink.set_registry(registry);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kJobs; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        sink.on_started(log_id, id, "bash", "cmd");
        sink.on_finished(log_id, id, tools::JobStatus::kDone, std::nullopt, false);
      }
    });
  }
  for (auto& t : threads) t.join();
  done.store(true);
  resetter.join();
  // Two records per job, one for the start and one for the end: 2 * 8 * 40 = 640. They are checked
  // without waiting, so the sink must have written them before its calls return.
  EXPECT_EQ(s->log->entries().size(), static_cast<size_t>(2 * kThreads * kJobs));
  size_t notices = 0;
  const auto deadline = std::chrono::steady_clock::now() + actor::test::kPatience;
  // Notices travel through the runtime's executor and may arrive after the job threads have ended,
  // hence the polling with a deadline. The sizes are added up, which is right only because ops()
  // hands out each op once.
  while (notices < kThreads * kJobs && std::chrono::steady_clock::now() < deadline) {
    notices += s->ops().size();
    std::this_thread::yield();
  }
  // One notice per job, 8 * 40 = 320, although each job left two records in the log.
  EXPECT_EQ(notices, static_cast<size_t>(kThreads * kJobs));
}

// Many threads ask to watch one session at once: one watcher follows it.
TEST(StoreStress, ConcurrentWatchesStartOneWatcher) {
  actor::ActorRegistry registry;
  test::Stepper stepper;
  auto goals = std::make_shared<agent_tools::InMemoryGoalStore>(3);
  auto driver = EventDrivenGoalRoundDriver::create(
      registry, goals, std::make_shared<RegistryGoalLogResolver>(registry), stepper.executor());
  auto s = test::stub_session(registry, "s");
  const base::Uuid key = session_uuid("s");
  tools::Goal goal;
  goal.id = base::Uuid::new_v4();
  goal.objective = "o";
  goal.phase = "active";
  goal.max_rounds = 5;
  // The goal is set and armed before the first watch, under the same key that the watch calls
  // pass. It is active with rounds left, so the end of a turn has something to continue.
  goals->set(key, goal);
  goals->arm(key);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // 8 threads with 20 calls each ask 160 times for the same session.
      for (int i = 0; i < 20; ++i) driver->watch("s", key);
    });
  }
  for (auto& t : threads) t.join();
  // Gives the watcher its turn to start before the event is emitted.
  stepper.step();
  s->emit(test::turn_ended(protocol::event::TurnEndReason::Kind::kCompleted));
  stepper.step();
  // Each watcher would answer the ended turn with an op of its own, so a duplicate watcher would
  // show as a count above 1.
  EXPECT_EQ(s->ops().size(), 1u);
  // The session leaves the registry first, then its event stream closes; after one more step the
  // driver must have forgotten it.
  registry.remove("s");
  s->close_events();
  stepper.step();
  EXPECT_FALSE(driver->watching("s"));
}

}  // namespace
}  // namespace brelm::server
