#include "tools/job_output_spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "async/oneshot.h"
#include "async/runtime.h"
#include "async/test_support.h"
#include "base/test_files.h"
#include "tools/in_memory_job_registry.h"

namespace brelm::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls `done` until it holds, for at most 30 s.
bool eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// A job body that runs until `release` is sent.
JobBody held_until(async::OneshotReceiver<bool> release) {
  return [](async::OneshotReceiver<bool> rx) -> JobBody {
    (void)co_await rx.recv();
    co_return std::string("done");
  }(std::move(release));
}

struct SpoolFixture : ::testing::Test {
  base::test::TempDir home;
  std::shared_ptr<async::ManualTimer> clock = std::make_shared<async::ManualTimer>();
  async::Runtime rt{{.worker_threads = 1, .blocking_threads = 1}};
  std::shared_ptr<JobOutputSpool> spool;
  std::shared_ptr<JobRegistry> jobs;

  void SetUp() override {
    auto opened = JobOutputSpool::open(home / "jobs", rt.blocking(), clock);
    ASSERT_TRUE(opened) << opened.error().message;
    spool = std::move(*opened);
    jobs = InMemoryJobRegistry::arc(async::real_timer(), spool);
  }
  void TearDown() override { (void)async::testing::block_on(rt, jobs->kill_all(5s)); }

  struct Started {
    JobId id;
    JobOutputTap tap;
    async::OneshotSender<bool> release;
  };
  Started start(std::optional<std::string> owner) {
    auto [tx, rx] = async::oneshot_channel<bool>();
    auto id = async::testing::block_on(
        rt, jobs->spawn(JobKind::kBash, "job", std::move(owner), held_until(std::move(rx))));
    EXPECT_TRUE(id);
    auto tap = async::testing::block_on(rt, jobs->output_tap(*id));
    EXPECT_TRUE(tap);
    return Started{*id, *tap, std::move(tx)};
  }
  fs::path file_of(const JobId& id) const { return home / "jobs" / kept_output_name(id); }
  // Lets the pending write's interval pass and waits until it is made.
  void write_due(std::uint64_t writes_before) {
    ASSERT_TRUE(eventually([&] { return clock->sleepers() > 0; }));
    clock->advance(100ms);
    ASSERT_TRUE(eventually([&] { return spool->writes() > writes_before; }));
  }
};

TEST_F(SpoolFixture, ARunningJobsOutputIsKeptCoalescedBoundedAndPrivateUntilItsEnd) {
  EXPECT_EQ(mode_of(home / "jobs"), 0700u);
  Started job = start("session-1");
  // A burst within one interval is one write of everything.
  for (int i = 0; i < 1000; ++i) job.tap.append("line " + std::to_string(i) + "\n");
  EXPECT_FALSE(fs::exists(file_of(job.id)));
  write_due(0);
  EXPECT_EQ(spool->writes(), 1u);
  EXPECT_EQ(slurp(file_of(job.id)), job.tap.ring()->snapshot());
  EXPECT_EQ(mode_of(file_of(job.id)), 0600u);

  // Past the ring's cap the file holds what the ring holds, after a line
  // that says how much went before it.
  job.tap.append(std::string(kJobOutputCap, 'x'));
  job.tap.append("tail");
  write_due(1);
  const std::string kept = slurp(file_of(job.id));
  const std::uint64_t dropped = job.tap.ring()->dropped();
  EXPECT_EQ(kept, "[" + std::to_string(dropped) + " earlier bytes of output were not kept]\n" +
                      job.tap.ring()->snapshot());
  EXPECT_LE(kept.size(), kJobOutputCap + 64);

  EXPECT_EQ(async::testing::block_on(rt, jobs->left_output(job.id)), kept);
  (void)job.release.send(true);
  EXPECT_TRUE(eventually([&] { return !fs::exists(file_of(job.id)); }));
}

TEST_F(SpoolFixture, NothingIsWrittenForAJobWithoutOwnerAndOnlyTheEndOfOneThatEndsWithinItsFirstInterval) {
  Started ownerless = start(std::nullopt);
  ownerless.tap.append("not kept");
  Started quick = start("session-1");
  quick.tap.append("printed and ended at once");
  (void)quick.release.send(true);
  (void)ownerless.release.send(true);
  // The interval of the quick job's write passes after its end.
  ASSERT_TRUE(eventually([&] {
    auto out = async::testing::block_on(rt, jobs->output(quick.id, std::nullopt));
    return out && out->status != JobStatus::kRunning;
  }));
  if (clock->sleepers() > 0) clock->advance(100ms);
  // A later job's write proves the pool got past anything queued before it.
  Started later = start("session-1");
  later.tap.append("x");
  write_due(0);
  EXPECT_EQ(spool->writes(), 1u);
  ASSERT_TRUE(eventually([&] { return spool->pending_ends() == 0; }));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(home / "jobs")) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{kept_output_name(later.id), ended_output_name(quick.id)}));
  EXPECT_EQ(slurp(home / "jobs" / ended_output_name(quick.id)), "done");
}

// However a job ends, its final text is on disk for a later process: the
// body's own text, or for a stopped job the line that says how it was
// stopped and the output it retained; kill_all returns only once the ends
// of the jobs it stopped are written, since the process may end next.
TEST_F(SpoolFixture, EveryEndIsKeptAndKillAllReturnsOnceTheEndsAreOnDisk) {
  Started done = start("session-1");
  done.tap.append("printed before the end\n");
  (void)done.release.send(true);
  ASSERT_TRUE(eventually([&] { return fs::exists(home / "jobs" / ended_output_name(done.id)); }));
  EXPECT_EQ(async::testing::block_on(rt, jobs->ended_output(done.id)), "done");

  Started killed = start("session-1");
  killed.tap.append("half\n");
  (void)async::testing::block_on(rt, jobs->kill(killed.id, std::nullopt));
  ASSERT_TRUE(eventually([&] { return fs::exists(home / "jobs" / ended_output_name(killed.id)); }));
  EXPECT_EQ(slurp(home / "jobs" / ended_output_name(killed.id)),
            "[killed before it finished; its output until then follows]\nhalf\n");

  std::vector<Started> running;
  for (int i = 0; i < 3; ++i) {
    running.push_back(start("session-" + std::to_string(i)));
    running.back().tap.append("job " + std::to_string(i) + "\n");
  }
  EXPECT_EQ(async::testing::block_on(rt, jobs->kill_all(30s)), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(slurp(home / "jobs" / ended_output_name(running[i].id)),
              "[stopped when the process that ran it ended; its output until then follows]\njob " +
                  std::to_string(i) + "\n");
    EXPECT_FALSE(fs::exists(file_of(running[i].id)));
  }
  // Control: a job without an owner is never shown again, so nothing of it is kept.
  Started ownerless = start(std::nullopt);
  ownerless.tap.append("x");
  EXPECT_EQ(async::testing::block_on(rt, jobs->kill_all(30s)), 1u);
  EXPECT_FALSE(fs::exists(home / "jobs" / ended_output_name(ownerless.id)));

  // A deleted session's jobs go, with what the disk kept of them; another
  // session's stay.
  (void)async::testing::block_on(rt, jobs->delete_jobs_of("session-1"));
  for (const JobId& id : {done.id, killed.id, running[1].id}) {
    EXPECT_FALSE(fs::exists(home / "jobs" / ended_output_name(id)));
    EXPECT_EQ(async::testing::block_on(rt, jobs->output(id, std::nullopt)), std::nullopt);
  }
  EXPECT_TRUE(fs::exists(home / "jobs" / ended_output_name(running[0].id)));
}

TEST(JobOutputSpool, ReadsOnlyItsOwnRegularBoundedFilesAndSweepsStaleOnes) {
  base::test::TempDir home;
  async::Runtime rt({.worker_threads = 1, .blocking_threads = 1});
  const fs::path dir = home / "jobs";
  const JobId kept = base::Uuid::new_v4(), stale = base::Uuid::new_v4(),
              linked = base::Uuid::new_v4(), huge = base::Uuid::new_v4(),
              missing = base::Uuid::new_v4(), stale_end = base::Uuid::new_v4();
  home.write("jobs/" + kept_output_name(kept), "so far\n");
  home.write("jobs/" + kept_output_name(stale), "old");
  home.write("jobs/" + kept_output_name(huge), std::string(kJobOutputCap + 10000, 'h'));
  home.write("jobs/notes.txt", "not ours");
  const fs::path secret = home.write("secret", "private");
  fs::create_symlink(secret, dir / kept_output_name(linked));
  home.write("jobs/" + ended_output_name(stale_end), "old end");
  fs::last_write_time(dir / kept_output_name(stale), fs::file_time_type::clock::now() - 200h);
  fs::last_write_time(dir / ended_output_name(stale_end), fs::file_time_type::clock::now() - 200h);
  fs::last_write_time(dir / "notes.txt", fs::file_time_type::clock::now() - 200h);
  fs::permissions(dir, fs::perms::all);

  auto spool = JobOutputSpool::open(dir, rt.blocking());
  ASSERT_TRUE(spool);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_FALSE(fs::exists(dir / kept_output_name(stale)));
  EXPECT_FALSE(fs::exists(dir / ended_output_name(stale_end)));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));

  auto left = [&](const JobId& id) { return async::testing::block_on(rt, (*spool)->left_output(id)); };
  EXPECT_EQ(left(kept), "so far\n");
  EXPECT_EQ(left(linked), std::nullopt);
  EXPECT_EQ(left(huge), std::nullopt);
  EXPECT_EQ(left(missing), std::nullopt);
  // Settled: the kept output gives way to the job's end.
  async::testing::block_on(rt, (*spool)->settle_left_output(kept, "[cut]\nso far\n"));
  EXPECT_FALSE(fs::exists(dir / kept_output_name(kept)));
  EXPECT_EQ(left(kept), std::nullopt);
  EXPECT_EQ(async::testing::block_on(rt, (*spool)->ended_output(kept)), "[cut]\nso far\n");
  fs::create_symlink(secret, dir / ended_output_name(linked));
  EXPECT_EQ(async::testing::block_on(rt, (*spool)->ended_output(linked)), std::nullopt);
  EXPECT_EQ(slurp(secret), "private");
}

// Many jobs printing from plain threads while they are killed or end: the
// writes and the removals of each job's file never cross, so no running
// copy outlives its job and each job's end is what it came to.
TEST(JobOutputSpoolStress, NoRunningCopyOutlivesItsJob) {
  base::test::TempDir home;
  async::Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  JobOutputSpoolOptions options;
  options.interval = 1ms;
  auto spool = JobOutputSpool::open(home / "jobs", rt.blocking(), async::real_timer(), options);
  ASSERT_TRUE(spool);
  auto jobs = InMemoryJobRegistry::arc(async::real_timer(), *spool);
  constexpr int kJobs = 24;
  std::vector<std::thread> printers;
  std::vector<async::OneshotSender<bool>> releases;
  std::vector<JobId> ids;
  for (int i = 0; i < kJobs; ++i) {
    auto [tx, rx] = async::oneshot_channel<bool>();
    auto id = async::testing::block_on(
        rt, jobs->spawn(JobKind::kBash, "job", "s" + std::to_string(i % 3), held_until(std::move(rx))));
    ASSERT_TRUE(id);
    auto tap = async::testing::block_on(rt, jobs->output_tap(*id));
    ASSERT_TRUE(tap);
    ids.push_back(*id);
    releases.push_back(std::move(tx));
    // Within the ring's cap: what is exercised is the crossing, not the
    // ring's own cutting.
    printers.emplace_back([tap = *tap, i] {
      for (int n = 0; n < 800; ++n) {
        tap.append(std::string(100, char('a' + i % 26)));
        std::this_thread::sleep_for(100us);
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return (*spool)->writes() >= kJobs; }));
  for (int i = 0; i < kJobs; ++i) {
    if (i % 2 == 0) {
      (void)releases[i].send(true);
    } else {
      (void)async::testing::block_on(rt, jobs->kill(ids[i], std::nullopt));
    }
  }
  for (auto& t : printers) t.join();
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(home / "jobs")) out.insert(e.path().filename());
    return out;
  };
  std::set<std::string> ends;
  for (const JobId& id : ids) ends.insert(ended_output_name(id));
  EXPECT_TRUE(eventually([&] { return names() == ends; }));
  for (int i = 0; i < kJobs; ++i) {
    const std::string end = slurp(home / "jobs" / ended_output_name(ids[i]));
    if (i % 2 == 0) {
      EXPECT_EQ(end, "done");
    } else {
      EXPECT_TRUE(end.starts_with("[killed before it finished")) << end.substr(0, 100);
    }
  }
}

}  // namespace
}  // namespace brelm::tools
