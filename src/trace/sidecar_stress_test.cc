// Sessions appended from their own threads while their sidecars flush on
// the real clock, one session deleted and one closed and reopened
// meanwhile: once every task has flushed, each record is in its sidecar
// once, in order. Run under ThreadSanitizer (-DTSAN=ON) to check the tap,
// the tasks and the hook's tables.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "async/runtime.h"
#include "async/test_support.h"
#include "base/test_files.h"
#include "derive/test_log.h"
#include "persistence/factory.h"
#include "trace/sidecar.h"
#include "trace/sink.h"
#include "trace/test_support.h"

namespace brelm::trace::sidecar_stress_test {
namespace {

namespace sl = session_log;
using namespace std::chrono_literals;
using Log = std::shared_ptr<persistence::SessionLogStore>;

// Each session reopens or is deleted around turn 20, so about half of the turns fall on either
// side of that event. With seven log entries a turn, a session appends 280.
constexpr uint64_t kTurns = 40;

// ASSERT_TRUE returns from this helper alone: a failed append is reported, and the writer goes on
// to its next entry and still reaches the `halfway` count.
void add(const Log& log, sl::LogEntryType kind) {
  auto r = log->append_best_effort(std::move(kind));
  ASSERT_TRUE(r) << r.error().message;
}

void one_turn(const Log& log, uint64_t n) {
  add(log, sl::TurnStart{n});
  add(log, sl::Message{n, 0, derive::test::user("go")});
  for (uint64_t s = 1; s <= 2; ++s) {
    add(log, sl::StepStart{n, s});
    add(log, derive::test::step_end(n, s));
  }
  add(log, sl::TurnEnd{n, "completed"});
}

// Record ids in file order, with the session id cut off: its text is 36 characters long, so
// "<id>/turn/1/started" becomes "/turn/1/started".
std::vector<std::string> sidecar_ids(const std::filesystem::path& path) {
  std::vector<std::string> out;
  const std::string text = base::test::read_file(path);
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    const json::Value v = test::js(text.substr(at, end - at));
    out.push_back(v.as_object().find("record_id")->as_string().substr(36));
    at = end + 1;
  }
  return out;
}

TEST(SidecarStress, EachRecordOnceInOrderWhileSessionsComeAndGo) {
  base::test::TempDir tmp;
  async::Runtime rt({.worker_threads = 4, .blocking_threads = 4});
  auto sink = std::make_shared<LocalJsonlAppendSink>(tmp / "behavior");
  // With 2 ms in place of the default second, delayed flushes fall among the appends and mix with
  // those that a turn's end starts at once.
  auto hook = std::make_shared<SidecarHook>(sink, rt.executor(), rt.blocking(),
                                            test::test_identity(), SidecarOptions{nullptr, 2ms});
  auto options = persistence::LocalFactoryOptions::from_config(tmp / "sessions", {});
  persistence::AsyncLocalFsFactory factory(rt.blocking(), std::move(options));
  factory.set_behavior_sink(hook);

  constexpr int kSessions = 4;
  constexpr int kDeleted = 0;
  constexpr int kReopened = 1;
  std::vector<base::Uuid> ids;
  std::vector<Log> logs;
  for (int i = 0; i < kSessions; ++i) {
    ids.push_back(base::Uuid::new_v4());
    auto created = async::testing::block_on(rt, factory.create_log(ids.back(), "/ws"));
    ASSERT_TRUE(created);
    logs.push_back(*created);
  }

  std::atomic<int> halfway{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kSessions; ++i) {
    // `i` is copied because the loop changes it while the threads run; what is captured by
    // reference lives until the joins below.
    writers.emplace_back([&, i] {
      // Moving the handle out leaves this thread with the test's only one, so the reset below
      // closes the log, and so does the end of the lambda.
      Log log = std::move(logs[i]);
      for (uint64_t n = 1; n <= kTurns; ++n) {
        one_turn(log, n);
        if (n == kTurns / 2) {
          // Counted before the reopen, so that a failed open, which ends this thread, can't leave
          // the main thread spinning.
          ++halfway;
          if (i == kReopened) {
            const base::Uuid id = log->session_id();
            log.reset();  // closed: its task writes what is left and ends
            auto opened = async::testing::block_on(rt, factory.open_log(id));
            ASSERT_TRUE(opened);
            log = *opened;
          }
        }
      }
    });
  }
  while (halfway < kSessions) std::this_thread::yield();
  // Session 0's writer may still be appending here, and `add` expects those appends to succeed all
  // the same.
  auto deleted = async::testing::block_on(rt, factory.delete_log(ids[kDeleted]));
  EXPECT_TRUE(deleted && *deleted);
  for (auto& w : writers) w.join();
  EXPECT_TRUE(async::testing::block_on(rt, hook->flush_all(60s)));

  EXPECT_FALSE(std::filesystem::exists(sink->path_of(ids[kDeleted])));
  for (int i = 0; i < kSessions; ++i) {
    if (i == kDeleted) continue;
    SCOPED_TRACE(i);
    const std::vector<std::string> got = sidecar_ids(sink->path_of(ids[i]));
    std::map<std::string, size_t> at;
    for (size_t k = 0; k < got.size(); ++k) {
      // The set comparison below would hide a repeated id, so duplicates are caught here.
      EXPECT_TRUE(at.emplace(got[k], k).second) << "twice: " << got[k];
    }
    std::vector<std::string> expected{"/opened/0"};
    // The log closes right after turn 20 has ended, so the reopen finds no turn to close as
    // "unended" and adds this one id: 202 in all, against 201 for an undisturbed session.
    if (i == kReopened) expected.push_back("/opened/1");
    for (uint64_t n = 1; n <= kTurns; ++n) {
      const std::string t = "/turn/" + std::to_string(n);
      for (const std::string& id : {t + "/started", t + "/step/1", t + "/step/2", t + "/ended",
                                    "/summary/after_turn/" + std::to_string(n)}) {
        expected.push_back(id);
      }
    }
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
              std::set<std::string>(expected.begin(), expected.end()));
    // A turn's records in their order, and turns one after the other.
    for (uint64_t n = 1; n <= kTurns; ++n) {
      const std::string t = "/turn/" + std::to_string(n);
      // A missing id would read as position 0 here; the set comparison above is what reports it.
      EXPECT_LT(at[t + "/started"], at[t + "/step/1"]);
      EXPECT_LT(at[t + "/step/2"], at[t + "/ended"]);
      EXPECT_LT(at[t + "/ended"], at["/summary/after_turn/" + std::to_string(n)]);
      if (n > 1) {
        // In the reopened session, n = 21 compares across two tasks: the first wrote turn 20's
        // summary, the second turn 21's start.
        EXPECT_LT(at["/summary/after_turn/" + std::to_string(n - 1)], at[t + "/started"]);
      }
    }
  }
  logs.clear();
}

}  // namespace
}  // namespace brelm::trace::sidecar_stress_test
