#include "persistence/factory.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <thread>

#include "async/runtime.h"
#include "async/task.h"
#include "async/test_support.h"
#include "base/test_files.h"
#include "log/capture.h"
#include "persistence/faulty_file_ops.h"
#include "persistence/project_key.h"
#include "persistence/test_support.h"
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
    EXPECT_EQ(create(id, "/home/u/proj"), log);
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

// A session has one log: creating it again under another working
// directory is refused, whether the log is open here or only on disk, and
// makes no second file or lock.
TEST_F(FactoryFixture, ALogIsNeverMadeTwiceForOneSession) {
  const auto id = base::Uuid::new_v4();
  auto log = create(id, "/home/u/proj");
  for (bool open : {true, false}) {
    SCOPED_TRACE(open ? "open here" : "on disk");
    if (!open) {
      log.reset();
      async::testing::block_on(rt, factory.flush_all());
    }
    auto again = async::testing::block_on(rt, factory.create_log(id, "/elsewhere"));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind, LogError::Kind::kIo);
    EXPECT_EQ(again.error().code, EEXIST);
    EXPECT_NE(again.error().message.find(id.to_string() + ".jsonl"), std::string::npos)
        << again.error().message;
    EXPECT_FALSE(fs::exists(sessions / project_key("/elsewhere")));
  }
  auto reopened = async::testing::block_on(rt, factory.create_log(id, "/home/u/proj"));
  ASSERT_TRUE(reopened.ok()) << reopened.error().message;
}

// A new log's name is synced into its directory, and each directory made
// for it into its parent, before create_log answers; a sync that fails
// fails the creation and leaves nothing behind.
TEST_F(FactoryFixture, ANewLogIsDurableBeforeCreateAnswers) {
  const fs::path project = sessions / project_key("/p");
  create(base::Uuid::new_v4(), "/p").reset();
  EXPECT_EQ(ops.synced_dirs(), (std::vector<fs::path>{project, sessions, dir.path()}));

  const auto second = base::Uuid::new_v4();
  create(second, "/p").reset();
  EXPECT_EQ(ops.synced_dirs().size(), 4u);
  EXPECT_EQ(ops.synced_dirs().back(), project);
  // Opening a log that exists makes no new name.
  ASSERT_TRUE(async::testing::block_on(rt, factory.open_log(second)).ok());
  EXPECT_EQ(ops.synced_dirs().size(), 4u);

  ops.fail_dir_syncs(1);
  const auto failed = base::Uuid::new_v4();
  auto r = async::testing::block_on(rt, factory.create_log(failed, "/p"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, LogError::Kind::kIo);
  EXPECT_FALSE(fs::exists(project / (failed.to_string() + ".jsonl")));
  // Nothing holds the session: a second try creates it, durably.
  ASSERT_TRUE(create(failed, "/p"));
  EXPECT_EQ(ops.synced_dirs().back(), project);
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
    EXPECT_EQ(count("session log is held by another Y-Lorn process"), 3u);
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

// A holder that noted its pid in the lock file is named in the error
// (a brelm process does, writing "PID\n"); one that did not, or whose
// note names no living process, is not. This process's own note is gone
// once it gave the lock back.
TEST_F(FactoryFixture, TheBusyErrorNamesTheHolderThatNotedItsPid) {
  const auto id = base::Uuid::new_v4();
  create(id).reset();
  async::testing::block_on(rt, factory.flush_all());
  const fs::path lock = sessions / "_no-cwd" / (id.to_string() + ".jsonl.lock");
  ASSERT_EQ(run_status("flock -w 30 " + lock.string() + " true"), 0);
  EXPECT_EQ(fs::file_size(lock), 0u);
  struct Case {
    const char* name;
    std::string note;  // shell words; $$ is the holder itself
    bool named;
  };
  const Case cases[] = {
      {"its own pid", "$$", true},
      {"nothing", "", false},
      {"a pid no process has", "4194304", false},
      {"not a number", "12ab", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = "printf '%s\\n' " + c.note + " > '" + lock.string() + "'; echo $$; exec sleep 60";
    Child holder({"flock", "-n", "-o", lock.string(), "-c", c.note.empty() ? ": > '" + lock.string() + "'; echo $$; exec sleep 60" : script});
    const std::string pid = holder.read_line();
    ASSERT_FALSE(pid.empty());
    auto r = async::testing::block_on(rt, factory.open_log(id));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, LogError::Kind::kBusy);
    if (c.named) {
      EXPECT_EQ(r.error().message, "session log is held by another process (pid " + pid + ")");
      EXPECT_EQ(std::to_string(r.error().holder_pid), pid);
    } else {
      EXPECT_EQ(r.error().message, "session log is held by another process");
      EXPECT_EQ(r.error().holder_pid, 0u);
    }
  }
}

// A log opened for one request is given back before the request answers:
// release_log ends only once the writer has closed the file and the lock
// is free, even when the disk is slow to sync. A log that is still open
// elsewhere in this process stays open and is not waited for.
TEST_F(FactoryFixture, ReleasingALogWaitsUntilItsLockIsFree) {
  const auto id = base::Uuid::new_v4();
  create(id).reset();
  const fs::path lock = sessions / "_no-cwd" / (id.to_string() + ".jsonl.lock");
  auto opened = async::testing::block_on(rt, factory.open_log(id));  // after the first close
  ASSERT_TRUE(opened.ok());
  auto other = async::testing::block_on(rt, factory.open_log(id));
  async::testing::block_on(rt, factory.release_log(std::move(*other)));  // the log stays open
  EXPECT_EQ(run_status("flock -n " + lock.string() + " true"), 1);

  ops.hold_syncs();  // before the append: its sync or the close's waits
  ASSERT_TRUE((*opened)->append_best_effort(sl::PlanMode{true}).ok());
  async::JoinHandle<void> releasing = async::spawn(rt.executor(), factory.release_log(std::move(*opened)));
  // The writer cannot close before its sync answers.
  EXPECT_EQ(run_status("flock -n " + lock.string() + " true"), 1);
  EXPECT_FALSE(releasing.is_finished());
  ops.release_syncs();
  (void)async::testing::block_on(rt, releasing.join());
  EXPECT_EQ(run_status("flock -n " + lock.string() + " true"), 0);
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

// A process killed while it opens (and repairs) a large log with a torn
// tail, at any moment, leaves the file holding every complete line as it
// was written, lines that do not read included, and at most the torn
// bytes after them; the next open cuts those, and removes what an older
// build's interrupted repair left beside the log.
TEST_F(FactoryFixture, KillsDuringTheRepairOfALargeTornLogLoseNoCompleteLine) {
  const auto id = base::Uuid::new_v4();
  const fs::path project = sessions / "_no-cwd";
  const fs::path path = project / (id.to_string() + ".jsonl");
  fs::create_directories(project);
  std::string whole;
  uint64_t records = 0;
  const std::string filler(1000, 'f');
  while (whole.size() < (10u << 20)) {
    ++records;
    whole += test::line_of(records, sl::SessionRename{filler + std::to_string(records),
                                                      sl::RenameSource::kUser});
    if (records % 3000 == 0) {
      whole += "{\"seq\":1,\"type\":\"session_rename\",\"title\":\"\xC3\",\"at\":0}\n";
      whole += "{\"seq\":2}\n";
    }
  }
  const std::string next = test::line_of(records + 1, sl::PlanMode{true});
  const std::string leftover = "." + path.filename().string() + "." + std::string(32, 'e') + ".tmp";
  std::mt19937 rng(11);
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::string torn = next.substr(0, 1 + rng() % (next.size() - 2));
    base::test::write_file(path, whole + torn);
    if (run % 4 == 0) base::test::write_file(project / leftover, std::string(1 << 20, 'x'));
    {
      Child child({BRELM_BINARY_DIR "/src/persistence/persistence_append_child", sessions.string(),
                   id.to_string(), "open"});
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 150'000));
      child.kill();
    }
    const std::string now = base::test::read_file(path);
    ASSERT_TRUE(now == whole || now == whole + torn) << now.size() << " bytes";
  }
  auto log = async::testing::block_on(rt, factory.open_log(id));
  ASSERT_TRUE(log.ok()) << log.error().message;
  EXPECT_EQ((*log)->len(), records);
  EXPECT_TRUE(base::test::read_file(path) == whole);
  for (const auto& e : fs::directory_iterator(project)) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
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

// One listing gives the stored logs with the times looking each up alone
// gives: the newest of a session's files wins, and names that are not its
// log file have none.
TEST_F(FactoryFixture, ListingWithTimesMatchesLookingEachLogUp) {
  const auto twice = base::Uuid::new_v4(), upper = base::Uuid::new_v4(), dir_named = base::Uuid::new_v4(),
             linked = base::Uuid::new_v4(), outside = base::Uuid::new_v4();
  const fs::path older = dir.write("sessions/--p1--/" + twice.to_string() + ".jsonl", "");
  const fs::path newer = dir.write("sessions/--p2--/" + twice.to_string() + ".jsonl", "");
  fs::last_write_time(older, fs::last_write_time(newer) - std::chrono::hours(1));
  std::string upper_name = upper.to_string();
  for (char& c : upper_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  dir.write("sessions/--p1--/" + upper_name + ".jsonl", "");
  fs::create_directories(sessions / "--p1--" / (dir_named.to_string() + ".jsonl"));
  const fs::path target = dir.write("elsewhere.jsonl", "");
  fs::last_write_time(target, fs::last_write_time(newer) - std::chrono::hours(2));
  fs::create_symlink(target, sessions / "--p2--" / (linked.to_string() + ".jsonl"));
  dir.write("sessions/" + outside.to_string() + ".jsonl", "");  // not in a project directory

  auto with_times = async::testing::block_on(rt, factory.list_persisted_with_mtimes());
  auto ids = async::testing::block_on(rt, factory.list_persisted());
  ASSERT_TRUE(with_times.ok() && ids.ok());
  ASSERT_EQ(with_times->size(), ids->size());
  std::map<base::Uuid, std::optional<fs::file_time_type>> times;
  for (size_t i = 0; i < ids->size(); ++i) {
    const PersistedLog& log = (*with_times)[i];
    EXPECT_EQ(log.id, (*ids)[i]);
    EXPECT_EQ(log.mtime, factory.log_mtime(log.id)) << log.id.to_string();
    // The path is the file opening the log reads, each time it is listed.
    const auto opened = find_session_log(sessions, log.id);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(log.path.has_value(), log.mtime.has_value()) << log.id.to_string();
    if (log.path) {
      EXPECT_EQ(fs::path(*log.path), opened->value_or(fs::path())) << log.id.to_string();
    }
    times[log.id] = log.mtime;
  }
  EXPECT_EQ(with_times->size(), 5u);  // twice (two files), upper, dir_named, linked
  EXPECT_EQ(times.at(twice), fs::last_write_time(newer));
  EXPECT_EQ(times.at(linked), fs::last_write_time(target));
  EXPECT_FALSE(times.at(upper) || times.at(dir_named));
}

// Opening a log removes the temporaries an older build's killed repair
// left beside it, also after another log of its directory was opened, and
// leaves those of logs not opened.
TEST_F(FactoryFixture, OpeningALogRemovesItsRepairLeftoversOnly) {
  const auto a = base::Uuid::new_v4(), b = base::Uuid::new_v4(), c = base::Uuid::new_v4();
  const std::string project = "sessions/--p--/";
  auto leftover = [&](const base::Uuid& id) {
    return dir.write(project + "." + id.to_string() + ".jsonl." + std::string(32, 'e') + ".tmp", "x");
  };
  for (const auto& id : {a, b, c}) dir.write(project + id.to_string() + ".jsonl", "");
  const fs::path of_a = leftover(a), of_b = leftover(b), of_c = leftover(c);
  auto log_a = async::testing::block_on(rt, factory.open_log(a));
  ASSERT_TRUE(log_a.ok());
  EXPECT_FALSE(fs::exists(of_a));
  EXPECT_TRUE(fs::exists(of_b));
  auto log_b = async::testing::block_on(rt, factory.open_log(b));
  ASSERT_TRUE(log_b.ok());
  EXPECT_FALSE(fs::exists(of_b));
  EXPECT_TRUE(fs::exists(of_c));
  EXPECT_EQ(count("open_log: removed temporaries of an interrupted repair"), 2u);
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

// A writer that never answers (a disk that stops responding) holds the
// shutdown flush only up to its time-out, and the loss is reported.
TEST_F(FactoryFixture, AFlushWithoutAnAnswerEndsAtItsTimeout) {
  AsyncLocalFsFactory quick{rt.blocking(),
                            {.sessions_dir = sessions,
                             .ops = &ops,
                             .flush_timeout = std::chrono::milliseconds(20)}};
  auto log = async::testing::block_on(rt, quick.create_log(base::Uuid::new_v4(), std::nullopt));
  ASSERT_TRUE(log.ok());
  ASSERT_TRUE((*log)->append_best_effort(sl::PlanMode{true}).ok());
  ops.hold_syncs();
  async::testing::block_on(rt, quick.flush_all());
  EXPECT_EQ(count("shutdown: session log flush barrier timed out — entries may be lost"), 1u);
  ops.release_syncs();
  // Once the disk answers again the record is written and synced.
  log->reset();
  async::testing::block_on(rt, quick.flush_all());
}

}  // namespace
}  // namespace brelm::persistence
