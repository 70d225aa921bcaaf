#include "persistence/factory.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "async/runtime.h"
#include "async/test_support.h"
#include "base/test_files.h"
#include "log/capture.h"
#include "persistence/faulty_file_ops.h"
#include "brelm_test_paths.h"

namespace brelm::persistence {
namespace {

namespace fs = std::filesystem;
namespace sl = session_log;
using base::test::TempDir;

// A child process in its own process group with its stdout on a pipe; the
// group is killed and the child reaped on exit.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);  // its own group: a kill takes its children too
      ::dup2(fds[1], 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    kill();
    ::close(out_);
  }
  // The next line of its stdout; empty at end of output.
  std::string read_line() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1) {
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

int run_status(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct FactoryFixture : ::testing::Test {
  TempDir dir;
  log::ScopedCapture capture{"persistence=debug"};
  // Declared before the runtime, so it outlives it: a blocking job can
  // hold a log's last reference until the runtime stops, and the log's
  // writer writes its last line through these ops.
  test::FaultyFileOps ops;
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 3}};
  fs::path sessions = dir / "sessions";
  AsyncLocalFsFactory factory{rt.blocking(),
                              {.sessions_dir = sessions,
                               .ops = &ops,
                               .delete_retry_wait = std::chrono::milliseconds(1)}};

  std::shared_ptr<SessionLogStore> create(const base::Uuid& id,
                                          std::optional<std::string> cwd = std::nullopt) {
    auto r = async::testing::block_on(rt, factory.create_log(id, std::move(cwd)));
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? *r : nullptr;
  }
  size_t count(std::string_view message) {
    size_t n = 0;
    for (const auto& e : capture.events()) n += e.message == message;
    return n;
  }
};

TEST_F(FactoryFixture, OneOpenLogPerSessionAndItsRecordsSurviveAReopen) {
  const auto id = base::Uuid::new_v4();
  const fs::path log_path = sessions / "--home-u-proj--" / (id.to_string() + ".jsonl");
  {
    auto log = create(id, "/home/u/proj");
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->append_best_effort(sl::SessionRename{"kept", sl::RenameSource::kUser}).ok());
    EXPECT_EQ(*async::testing::block_on(rt, factory.open_log(id)), log);  // the same log, not a second writer
    EXPECT_EQ(create(id, "/elsewhere"), log);
    EXPECT_TRUE(fs::exists(log_path));
    EXPECT_TRUE(fs::exists(fs::path(log_path).concat(".lock")));
  }
  auto reopened = async::testing::block_on(rt, factory.open_log(id));
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ((*reopened)->title(), "kept");
  EXPECT_EQ(*(*reopened)->append_best_effort(sl::PlanMode{true}), 2u);

  // Unknown session: NotFound, and nothing is created.
  auto missing = async::testing::block_on(rt, factory.open_log(base::Uuid::new_v4()));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "session log not found");
  EXPECT_EQ(std::distance(fs::directory_iterator(sessions), fs::directory_iterator()), 1);
}

TEST_F(FactoryFixture, ALockHeldByAnotherProcessMakesTheSessionBusy) {
  const auto id = base::Uuid::new_v4();
  create(id).reset();
  const fs::path lock = sessions / "_no-cwd" / (id.to_string() + ".jsonl.lock");
  ASSERT_EQ(run_status("flock -w 30 " + lock.string() + " true"), 0);  // our writer has closed
  {
    // -o: the lock stays with flock itself, so killing it frees the lock.
    Child holder({"flock", "-n", "-o", lock.string(), "-c", "echo held; exec sleep 60"});
    ASSERT_EQ(holder.read_line(), "held");
    for (auto r : {async::testing::block_on(rt, factory.open_log(id)), async::testing::block_on(rt, factory.create_log(id, {}))}) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, LogError::Kind::kBusy);
      EXPECT_EQ(r.error().message, "session log is held by another process");
    }
    auto del = async::testing::block_on(rt, factory.delete_log(id));
    ASSERT_FALSE(del.ok());
    EXPECT_EQ(del.error().kind, LogError::Kind::kBusy);
  }
  auto log = async::testing::block_on(rt, factory.open_log(id));
  ASSERT_TRUE(log.ok());
  // While this process holds it, an independent flock cannot take it.
  EXPECT_EQ(run_status("flock -n " + lock.string() + " true"), 1);
  log->reset();
  // The lock goes only after the writer has closed; then others may take it.
  auto again = async::testing::block_on(rt, factory.open_log(id));  // waits for the writer
  again->reset();
  async::testing::block_on(rt, factory.flush_all());
  EXPECT_EQ(run_status("flock -w 10 " + lock.string() + " true"), 0);
}

// A process killed at any moment leaves a log that reopens, holding every
// record that was synced before the kill.
TEST_F(FactoryFixture, EveryReopenAfterSigkillHoldsEverySyncedRecord) {
  const auto id = base::Uuid::new_v4();
  std::mt19937 rng(7);
  uint64_t synced = 0;
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    {
      Child child({BRELM_BINARY_DIR "/src/persistence/persistence_append_child", sessions.string(),
                   id.to_string()});
      const int lines = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < lines; ++i) {
        std::string seq = child.read_line();
        ASSERT_FALSE(seq.empty());
        synced = std::stoull(seq);
      }
      child.kill();
    }
    auto log = async::testing::block_on(rt, factory.open_log(id));
    ASSERT_TRUE(log.ok()) << log.error().message;
    std::vector<uint64_t> seqs;
    for (const LogEntry& e : (*log)->entries()) seqs.push_back(e.seq);
    ASSERT_GE(seqs.size(), synced);
    for (uint64_t s = 1; s <= synced; ++s) ASSERT_EQ(seqs[s - 1], s);
    log->reset();
    // Our lock goes once the writer has closed; the next child needs it.
    ASSERT_EQ(run_status("flock -w 30 " +
                         (sessions / "_no-cwd" / (id.to_string() + ".jsonl.lock")).string() +
                         " true"),
              0);
  }
}

TEST_F(FactoryFixture, DeletingAnOpenLogDetachesItAndRemovesEveryFile) {
  const auto id = base::Uuid::new_v4();
  auto log = create(id);
  ASSERT_TRUE(log->append_best_effort(sl::PlanMode{true}).ok());
  const fs::path dir_path = sessions / "_no-cwd";
  base::test::write_file(dir_path / (id.to_string() + ".behavior.jsonl"), "{}\n");
  auto del = async::testing::block_on(rt, factory.delete_log(id));
  ASSERT_TRUE(del.ok());
  EXPECT_TRUE(*del);
  EXPECT_TRUE(fs::is_empty(dir_path));
  // The detached log goes on in memory and never re-creates the file.
  EXPECT_EQ(*log->append_best_effort(sl::PlanMode{false}), 2u);
  async::testing::block_on(rt, factory.flush_all());
  EXPECT_TRUE(fs::is_empty(dir_path));
  EXPECT_FALSE(*async::testing::block_on(rt, factory.delete_log(id)));  // nothing left to delete
}

TEST_F(FactoryFixture, ARemovalThatKeepsFailingGivesUpAfterFiveAttempts) {
  struct Case {
    int failures;
    bool removed;
  };
  for (Case c : {Case{4, true}, Case{5, false}}) {
    SCOPED_TRACE(c.failures);
    capture.clear();
    const auto id = base::Uuid::new_v4();
    create(id).reset();
    const fs::path lock = sessions / "_no-cwd" / (id.to_string() + ".jsonl.lock");
    ops.fail_removes(c.failures);
    auto del = async::testing::block_on(rt, factory.delete_log(id));
    ASSERT_TRUE(del.ok());
    EXPECT_EQ(*del, c.removed);
    EXPECT_EQ(fs::exists(lock), !c.removed);
    EXPECT_EQ(count("delete_log: file busy (writer still open?) — retrying"), 4u);
    EXPECT_EQ(count("delete_log: could not remove the log file after retries"), c.removed ? 0u : 1u);
  }
}

TEST_F(FactoryFixture, ListingFindsLogFilesByTheirUuidNames) {
  EXPECT_TRUE(async::testing::block_on(rt, factory.list_persisted())->empty());  // no sessions dir yet
  const auto a = base::Uuid::new_v4(), b = base::Uuid::new_v4();
  create(a, "/p1").reset();
  create(b, "/p2").reset();
  dir.write("sessions/--p2--/" + a.to_string() + ".jsonl", "");
  dir.write("sessions/--p2--/" + b.to_string() + ".behavior.jsonl", "");
  dir.write("sessions/--p2--/not-a-uuid.jsonl", "");
  dir.write("sessions/stray.jsonl", "");
  auto ids = async::testing::block_on(rt, factory.list_persisted());
  ASSERT_TRUE(ids.ok());
  std::vector<base::Uuid> got = *ids, want = {a, a, b};
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_TRUE(factory.log_mtime(a).has_value());
  EXPECT_FALSE(factory.log_mtime(base::Uuid::new_v4()).has_value());
}

TEST_F(FactoryFixture, TheFlushBarrierReportsAFailedSync) {
  auto log = create(base::Uuid::new_v4());
  ASSERT_TRUE(log->append_best_effort(sl::PlanMode{true}).ok());
  ops.fail_syncs(1);
  async::testing::block_on(rt, factory.flush_all());
  EXPECT_EQ(count("shutdown: session log flush barrier failed — entries may be lost"), 1u);
  capture.clear();
  async::testing::block_on(rt, factory.flush_all());
  EXPECT_EQ(count("shutdown: session log flush barrier failed — entries may be lost"), 0u);
}

}  // namespace
}  // namespace brelm::persistence
