// The live sidecar over the real file factory, real logs and a real
// sidecar directory, on a manual clock: when the task flushes, what a
// reopened or stored log adds, a removed sidecar, a failing sink.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "async/runtime.h"
#include "async/test_support.h"
#include "async/timer.h"
#include "base/clock.h"
#include "base/test_files.h"
#include "json/value.h"
#include "json/writer.h"
#include "log/capture.h"
#include "persistence/factory.h"
#include "session_log/codec.h"
#include "trace/behavior_records.h"
#include "trace/record.h"
#include "trace/sidecar.h"
#include "trace/sink.h"
#include "trace/test_support.h"
#include "brelm_test_paths.h"

namespace brelm::trace::sidecar_test {
namespace {

namespace fs = std::filesystem;
namespace sl = session_log;
using namespace std::chrono_literals;
using base::test::TempDir;
using Log = std::shared_ptr<persistence::SessionLogStore>;

// Polls until `done` holds; false when it did not within a generous bound
// (the bound only keeps a broken build from hanging the suite).
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The text of the member at `path` ("<none>" when absent), a non-string as
// its JSON.
std::string member(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* at = &v;
  for (std::string_view key : path) {
    if (!at->is_object()) return "<none>";
    at = at->as_object().find(key);
    if (!at) return "<none>";
  }
  return at->is_string() ? at->as_string() : json::to_string(*at);
}

// The sidecar files, with every batch that reached them recorded; appends
// fail or throw on demand.
class RecordingSink final : public SidecarSink {
 public:
  explicit RecordingSink(fs::path dir) : inner_(std::move(dir)) {}

  base::Result<RecordIds, base::IoError> open(const base::Uuid& s) override {
    return inner_.open(s);
  }
  base::Result<void, base::IoError> append(const base::Uuid& s,
                                           const BehaviorRecords& records) override {
    std::vector<std::string> ids;
    for (const auto& r : records) ids.emplace_back(r.record_id());
    std::lock_guard lock(mu_);
    if (throwing) throw std::runtime_error("sink exploded");
    attempts_.push_back(ids);
    if (failing) return base::Fail(base::IoError("No space left on device", ENOSPC));
    auto r = inner_.append(s, records);
    if (r) batches_.push_back(std::move(ids));
    return r;
  }
  base::Result<void, base::IoError> remove(const base::Uuid& s) override { return inner_.remove(s); }

  std::vector<std::vector<std::string>> batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }
  size_t attempts() const {
    std::lock_guard lock(mu_);
    return attempts_.size();
  }
  const LocalJsonlAppendSink& files() const { return inner_; }

  std::atomic<bool> failing{false};
  std::atomic<bool> throwing{false};

 private:
  LocalJsonlAppendSink inner_;
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> attempts_;
  std::vector<std::vector<std::string>> batches_;
};

struct Hooked : ::testing::Test {
  log::ScopedCapture capture;  // first: outlives the runtime's threads
  TempDir tmp;
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<base::ManualClock> clock =
      std::make_shared<base::ManualClock>(base::from_unix_millis(test::kT0));
  std::shared_ptr<async::ManualTimer> timer = std::make_shared<async::ManualTimer>(clock);
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>(tmp / "home" / "behavior");
  std::shared_ptr<SidecarHook> hook = std::make_shared<SidecarHook>(
      sink, rt.executor(), rt.blocking(), test::test_identity(), SidecarOptions{timer, 1000ms});
  std::unique_ptr<persistence::AsyncLocalFsFactory> factory = make_factory();

  std::unique_ptr<persistence::AsyncLocalFsFactory> make_factory() {
    auto o = persistence::LocalFactoryOptions::from_config(tmp / "home" / "sessions", {});
    o.clock = clock;
    auto f = std::make_unique<persistence::AsyncLocalFsFactory>(rt.blocking(), std::move(o));
    f->set_behavior_sink(hook);
    return f;
  }

  Log create(const base::Uuid& id) {
    auto r = async::testing::block_on(rt, factory->create_log(id, "/ws"));
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : nullptr;
  }
  Log open(const base::Uuid& id) {
    auto r = async::testing::block_on(rt, factory->open_log(id));
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : nullptr;
  }
  void add(const Log& log, sl::LogEntryType kind) {
    auto r = async::testing::block_on(rt, log->append(std::move(kind)));
    EXPECT_TRUE(r) << r.error().message;
  }
  // A user prompt opening turn `turn` (a second after what came before,
  // unless `later` is false), then `steps` model steps.
  void turn(const Log& log, uint64_t turn, int steps, bool later = true) {
    if (later) timer->advance(1s);
    add(log, sl::TurnStart{turn});
    add(log, sl::Message{turn, 0, derive::test::user("go")});
    for (int s = 1; s <= steps; ++s) {
      add(log, sl::StepStart{turn, static_cast<uint64_t>(s)});
      add(log, derive::test::step_end(turn, s));
    }
  }
  void end(const Log& log, uint64_t turn) { add(log, sl::TurnEnd{turn, "completed"}); }

  SidecarHook::Progress progress(const base::Uuid& id) const {
    return hook->progress(id).value_or(SidecarHook::Progress{});
  }
  bool flushed(const base::Uuid& id, uint64_t flushes) const {
    return eventually([&] { return progress(id).flushes >= flushes; });
  }
  // The sidecar's complete lines, parsed. The task may be appending while
  // a test polls: a last line without its newline is still being written.
  std::vector<json::Value> lines(const base::Uuid& id) const {
    std::vector<json::Value> out;
    const std::string text = base::test::read_file(sink->files().path_of(id));
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      if (end == std::string::npos) break;
      out.push_back(test::js(text.substr(at, end - at)));
      at = end + 1;
    }
    return out;
  }
  std::vector<std::string> ids(const base::Uuid& id) const {
    std::vector<std::string> out;
    for (const json::Value& v : lines(id)) out.push_back(member(v, {"record_id"}));
    return out;
  }
  size_t logged(log::Level level, std::string_view message) const {
    size_t n = 0;
    for (const auto& e : capture.events()) n += e.level == level && e.message == message;
    return n;
  }
  // Ids relative to the session: "/turn/1/started" for "<id>/turn/1/started".
  static std::vector<std::string> tails(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (const std::string& id : ids) out.push_back(id.substr(36));
    return out;
  }
};

TEST_F(Hooked, ABurstWaitsForTheDelayATurnEndGoesAtOnce) {
  const base::Uuid id = base::Uuid::new_v4();
  Log log = create(id);
  // Twenty records within 200 ms. The first one brings the first flush,
  // over what the log held before it: nothing to write.
  add(log, sl::TurnStart{1});
  ASSERT_TRUE(flushed(id, 1));
  EXPECT_EQ(sink->attempts(), 0u);
  add(log, sl::Message{1, 0, derive::test::user("go")});
  for (uint64_t s = 1; s <= 9; ++s) {
    timer->advance(10ms);
    add(log, sl::StepStart{1, s});
    add(log, derive::test::step_end(1, s));
  }
  ASSERT_TRUE(eventually([&] { return progress(id).received == 20 && timer->sleepers() == 1; }));
  timer->advance(909ms);  // 999 ms after the first flush
  EXPECT_EQ(progress(id).flushes, 1u);
  timer->advance(1ms);
  ASSERT_TRUE(flushed(id, 2));
  // One batch, stamped a second after the first flush; the running turn's
  // last step waits.
  ASSERT_EQ(sink->batches().size(), 1u);
  EXPECT_EQ(tails(sink->batches()[0]),
            (std::vector<std::string>{"/opened/0", "/turn/1/started", "/turn/1/step/1",
                                      "/turn/1/step/2", "/turn/1/step/3", "/turn/1/step/4",
                                      "/turn/1/step/5", "/turn/1/step/6", "/turn/1/step/7",
                                      "/turn/1/step/8"}));
  EXPECT_EQ(member(lines(id)[0], {"written_at"}), "2025-12-16T00:00:01.000Z");

  // The turn's end is written without waiting for the clock.
  end(log, 1);
  ASSERT_TRUE(flushed(id, 3));
  ASSERT_EQ(sink->batches().size(), 2u);
  EXPECT_EQ(tails(sink->batches()[1]),
            (std::vector<std::string>{"/turn/1/step/9", "/turn/1/ended", "/summary/after_turn/1"}));
  EXPECT_EQ(member(lines(id).back(), {"written_at"}), "2025-12-16T00:00:01.000Z");
  EXPECT_EQ(timer->sleepers(), 0u);  // nothing waits: an idle session costs nothing
}

TEST_F(Hooked, AReopenedLogContinuesItsSidecarAndOpensAgain) {
  const base::Uuid id = base::Uuid::new_v4();
  {
    Log log = create(id);
    turn(log, 1, 1);
    end(log, 1);
    turn(log, 2, 1);  // left running: the log closes in the middle of it
  }
  // Closing the log flushes what is left, and the task ends.
  ASSERT_TRUE(eventually([&] { return !hook->progress(id); }));
  const std::vector<std::string> first = tails(ids(id));
  EXPECT_EQ(first, (std::vector<std::string>{"/opened/0", "/turn/1/started", "/turn/1/step/1",
                                             "/turn/1/ended", "/summary/after_turn/1",
                                             "/turn/2/started"}));

  timer->advance(5s);
  Log again = open(id);
  EXPECT_TRUE(async::testing::block_on(rt, hook->flush_all(2s)));
  EXPECT_EQ(tails(ids(id)), first);
  EXPECT_EQ(progress(id).flushes, 0u);
  add(again, sl::SessionRename{"renamed", sl::RenameSource::kUser});
  ASSERT_TRUE(flushed(id, 1));
  // The second opening; turn 2, which never ended, is closed as "unended"
  // at the last instant the log holds.
  std::vector<std::string> all = tails(ids(id));
  ASSERT_EQ(all.size(), first.size() + 4);
  EXPECT_EQ(std::vector<std::string>(all.begin() + first.size(), all.end()),
            (std::vector<std::string>{"/opened/1", "/turn/2/step/1", "/turn/2/ended",
                                      "/summary/after_turn/2"}));
  const json::Value ended = lines(id)[first.size() + 2];
  EXPECT_EQ(member(ended, {"turn_outcome"}), "unended");
  EXPECT_EQ(member(ended, {"ended_at"}), "2025-12-16T00:00:02.000Z");

  // A later turn of this run carries on with the same ids.
  turn(again, 3, 1);
  end(again, 3);
  ASSERT_TRUE(eventually([&] { return tails(ids(id)).back() == "/summary/after_turn/3"; }));
  std::set<std::string> unique(all.begin(), all.end());
  EXPECT_EQ(unique.size(), all.size());
}

TEST_F(Hooked, AJobAStoredLogLeavesOpenIsCancelledAtTheReopen) {
  const base::Uuid id = base::Uuid::new_v4();
  {
    Log log = create(id);
    add(log, sl::TurnStart{1});
    add(log, sl::Message{1, 0, derive::test::user("go")});
    add(log, sl::StepStart{1, 1});
    add(log, test::tool_call(1, 1, "c1", "bash", R"({"command":"sleep 100","run_in_background":true})"));
    add(log, sl::JobStarted{"j1", "bash", "sleep 100"});
    sl::ToolResult result = test::tool_result("c1", R"({"job_id":"j1"})");
    result.turn = 1;
    result.step = 1;
    add(log, std::move(result));
    add(log, derive::test::step_end(1, 1));
    end(log, 1);
  }
  ASSERT_TRUE(eventually([&] { return !hook->progress(id); }));
  // The call waits while its job runs.
  for (const std::string& t : tails(ids(id))) EXPECT_EQ(t.find("tool_call"), std::string::npos) << t;

  Log again = open(id);
  add(again, sl::SessionRename{"renamed", sl::RenameSource::kUser});
  ASSERT_TRUE(flushed(id, 1));
  const json::Value call = lines(id).back();
  EXPECT_EQ(member(call, {"record_type"}), "tool_call");
  EXPECT_EQ(member(call, {"tracked_job", "job_status"}), "cancelled") << json::to_string(call);
  // The log itself was not changed.
  for (const auto& e : again->entries()) EXPECT_FALSE(std::holds_alternative<sl::JobFinished>(e.kind));
}

TEST_F(Hooked, ARemovedSidecarStopsItsTaskAndIsNotMadeAgain) {
  struct Case {
    const char* name;
    std::function<void(Hooked&, const base::Uuid&)> remove;
  };
  const Case cases[] = {
      {"file deleted", [](Hooked& h, const base::Uuid& id) { fs::remove(h.sink->files().path_of(id)); }},
      {"session deleted",
       [](Hooked& h, const base::Uuid& id) {
         auto r = async::testing::block_on(h.rt, h.factory->delete_log(id));
         EXPECT_TRUE(r && *r);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    const base::Uuid id = base::Uuid::new_v4();
    Log log = create(id);
    turn(log, 1, 1, false);
    end(log, 1);
    ASSERT_TRUE(flushed(id, 2));
    const size_t batches = sink->batches().size();
    c.remove(*this, id);
    // The log works on; the next flush finds no sidecar and the task stops.
    turn(log, 2, 1, false);
    end(log, 2);
    ASSERT_TRUE(eventually([&] {
      return logged(log::Level::debug, "behavior sidecar removed \u2014 trace stopped for this session") == 1;
    }));
    turn(log, 3, 1, false);
    end(log, 3);
    EXPECT_EQ(log->current_turn(), 3u);
    EXPECT_EQ(sink->batches().size(), batches);
    EXPECT_FALSE(fs::exists(sink->files().path_of(id)));
    log.reset();
    ASSERT_TRUE(eventually([&] { return !hook->progress(id); }));
    EXPECT_FALSE(fs::exists(sink->files().path_of(id)));
  }
}

TEST_F(Hooked, AFailingSinkWarnsPerFlushThenWritesWhatWasMissingOnce) {
  const base::Uuid id = base::Uuid::new_v4();
  Log log = create(id);
  sink->failing = true;
  turn(log, 1, 1, false);
  end(log, 1);
  ASSERT_TRUE(flushed(id, 2));
  turn(log, 2, 1, false);
  end(log, 2);
  ASSERT_TRUE(flushed(id, 3));
  EXPECT_EQ(logged(log::Level::warn, "behavior sidecar append failed"), 2u);
  EXPECT_FALSE(sink->files().path_of(id).empty());
  EXPECT_EQ(lines(id).size(), 0u);

  sink->failing = false;
  turn(log, 3, 1, false);
  end(log, 3);
  ASSERT_TRUE(flushed(id, 4));
  const std::vector<std::string> all = tails(ids(id));
  EXPECT_EQ(all, (std::vector<std::string>{
                     "/opened/0", "/turn/1/started", "/turn/1/step/1", "/turn/1/ended",
                     "/summary/after_turn/1", "/turn/2/started", "/turn/2/step/1", "/turn/2/ended",
                     "/summary/after_turn/2", "/turn/3/started", "/turn/3/step/1", "/turn/3/ended",
                     "/summary/after_turn/3"}));

  // A flush that ends without a result loses the task: later records are
  // taken and dropped.
  sink->throwing = true;
  turn(log, 4, 1, false);
  end(log, 4);
  ASSERT_TRUE(eventually([&] {
    return logged(log::Level::warn, "behavior sidecar flush failed \u2014 trace stopped") == 1;
  }));
  const size_t attempts = sink->attempts();
  sink->throwing = false;
  turn(log, 5, 1, false);
  end(log, 5);
  ASSERT_TRUE(eventually([&] { return progress(id).received == 5 * 5; }));
  EXPECT_EQ(sink->attempts(), attempts);
  EXPECT_EQ(ids(id).size(), all.size());
}

TEST_F(Hooked, FlushAllWritesWhatEveryTaskReceived) {
  const base::Uuid a = base::Uuid::new_v4(), b = base::Uuid::new_v4();
  Log la = create(a);
  Log lb = create(b);
  turn(la, 1, 2);
  turn(lb, 1, 1);
  end(lb, 1);
  turn(lb, 2, 1);
  const bool done = async::testing::block_on(rt, hook->flush_all(2s));
  EXPECT_TRUE(done);
  EXPECT_EQ(tails(ids(a)), (std::vector<std::string>{"/opened/0", "/turn/1/started", "/turn/1/step/1"}));
  EXPECT_EQ(tails(ids(b)).back(), "/turn/2/started");
  EXPECT_EQ(timer->sleepers(), 0u);  // nothing left waiting for the delay
}

// The trace command's records of a log equal what the live sidecar wrote
// while the log was appended, flushing after every record: what is logged
// between turns changes no record already written. `written_at` aside.
TEST_F(Hooked, WhatTheLiveSidecarWroteIsWhatTheStoredLogGives) {
  const base::Uuid id = base::Uuid::new_v4();
  Log log = create(id);
  const std::string fixture = base::test::read_file(
      fs::path(BRELM_SOURCE_DIR) / "src/trace/testdata/between_turns.log.jsonl");
  for (size_t at = 0; at < fixture.size();) {
    const size_t end = fixture.find('\n', at);
    auto entry = sl::read_log_entry(std::string_view(fixture).substr(at, end - at));
    at = end + 1;
    ASSERT_TRUE(entry) << entry.error().display();
    clock->set_wall(base::from_unix_millis(entry->ts_ms.value_or(entry->at * 1000)));
    add(log, std::move(entry->kind));
    ASSERT_TRUE(async::testing::block_on(rt, hook->flush_all(60s)));
  }

  async::testing::block_on(rt, factory->flush_all());
  std::vector<FoldRecord> stored;
  auto path = persistence::find_session_log(tmp / "home" / "sessions", id);
  ASSERT_TRUE(path && *path);
  const std::string text = base::test::read_file(**path);
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    auto entry = sl::read_log_entry(std::string_view(text).substr(at, end - at));
    at = end + 1;
    ASSERT_TRUE(entry) << entry.error().display();
    stored.push_back(reduce(*entry));
  }
  BehaviorRecords command;
  stored_session_records(std::move(stored), id, test::test_identity(), test::kT0 + 3'600'000,
                         [&command](const BehaviorRecord& r) {
                           command.add(r.line, r.id_at, r.id_size);
                         });

  auto settled = [](const json::Value& line) {
    json::Value v = line;
    v.as_object().erase("written_at");
    return json::to_string(v);
  };
  std::map<std::string, std::string> live;
  for (const json::Value& v : lines(id)) live.emplace(member(v, {"record_id"}), settled(v));
  size_t compared = 0;
  for (const BehaviorRecord& r : command) {
    if (r.record_id().find("/turn/") == std::string::npos) continue;
    SCOPED_TRACE(std::string(r.record_id()));
    auto it = live.find(std::string(r.record_id()));
    ASSERT_NE(it, live.end());
    EXPECT_EQ(it->second, settled(test::js(r.line)));
    ++compared;
  }
  EXPECT_EQ(compared, 6u);  // two turns: started, one step, ended
}

TEST(SidecarJobs, OpenJobsOfAStoredLogAreCancelledAfterItsLastRecord) {
  auto record = [](uint64_t seq, reduced::Kind kind) {
    FoldRecord r;
    r.seq = seq;
    r.at_ms = static_cast<int64_t>(seq) * 1000;
    r.kind = std::move(kind);
    return r;
  };
  auto started = [](std::string id) {
    reduced::JobStarted j;
    j.job_id = std::move(id);
    j.kind = "bash";
    return reduced::Kind(Boxed<reduced::JobStarted>(std::move(j)));
  };
  std::vector<FoldRecord> records{
      record(1, started("A")), record(2, started("B")), record(3, started("A")),
      record(4, reduced::JobFinished{"A", "completed"}),
      record(5, reduced::JobFinished{"never-started", "failed"}), record(9, reduced::Ignored{})};
  const std::vector<FoldRecord> cancelled = cancelled_jobs(records);
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].seq, 10u);
  EXPECT_EQ(cancelled[0].at_ms, 9000);
  EXPECT_EQ(cancelled[0].kind, reduced::Kind(reduced::JobFinished{"B", "cancelled"}));
  EXPECT_TRUE(cancelled_jobs({}).empty());
}

}  // namespace
}  // namespace brelm::trace::sidecar_test
