#include "server/cold_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "async/runtime.h"
#include "async/test_support.h"
#include "base/test_files.h"
#include "derive/test_log.h"
#include "persistence/factory.h"
#include "persistence/replay.h"
#include "persistence/session_log.h"
#include "server/generated_store.h"
#include "session_log/codec.h"
#include "session_log/entry.h"

namespace brelm::server {
namespace {

namespace fs = std::filesystem;
namespace sl = session_log;
using derive::test::LogBuilder;
using protocol::Message;
using protocol::Role;
using protocol::message::ContentBlock;

Message message(Role role, std::vector<ContentBlock> blocks) {
  return Message::create(role, std::move(blocks));
}

sl::SessionInit init(std::string cwd) {
  sl::SessionInit i;
  i.cwd = std::move(cwd);
  i.agent_preset = "standard";
  i.client_kind = "tui";
  i.sandbox_mode = protocol::SandboxMode::kReadOnly;
  i.approval_policy = protocol::ApprovalPolicy::kNever;
  i.origin = protocol::SessionOrigin::kFork;
  i.parent_session = "p";
  i.continuable = true;
  return i;
}

TEST(SessionSummaryClosure, OnePassOverTheRecords) {
  const base::Uuid id = base::Uuid::new_v4();
  LogBuilder b;
  b.add(init("/old"));
  b.add(sl::TurnStart{1});
  b.add(message(Role::kUser, {ContentBlock::text("Fix THE Build")}));
  b.add(message(Role::kAssistant, {ContentBlock{protocol::message::ReasoningData{"secret thoughts", {}, {}, {}}},
                                   ContentBlock::text("Done.")}));
  b.add(message(Role::kSystem, {ContentBlock::text("system words")}));
  b.add(sl::TurnEnd{1, "completed"});
  const uint64_t keep = b.add(sl::JobStarted{"j1", "bash", "make"});
  b.add(sl::TurnStart{2});
  b.add(message(Role::kUser, {ContentBlock::text("rewound words")}));
  b.add(sl::TurnEnd{2, "interrupted"});
  b.add(init("/new"));  // counts, rewound or not
  b.add(sl::PlanMode{true});
  b.add(sl::Rewind{keep});
  b.add(sl::JobStarted{"sub", "subagent", "child"});
  const int64_t last = b.records().back().ts_ms.value();

  const ColdSummary s = session_summary_closure("A Title", 42, b.records(), id);
  ColdSummary want;
  want.title = "A Title";
  want.created_at = 42;
  want.updated_at = last;
  want.seq = b.records().size();
  want.blank = false;
  sl::SessionInit i = init("/new");
  want.cwd = i.cwd;
  want.agent_preset = i.agent_preset;
  want.parent_session = i.parent_session;
  want.sandbox_mode = i.sandbox_mode;
  want.approval_policy = i.approval_policy;
  want.client_kind = i.client_kind;
  want.origin = i.origin;
  want.continuable = true;
  want.plan_mode = true;
  want.last_turn_end = "completed";  // the newer turn_end was rewound
  want.jobs = {{"j1", id.to_string(), protocol::SessionJobStatus::kFailed, "make", "bash"}};
  want.search_blob = "a title\nfix the build\ndone.";
  // What a picker tells it by: the first prompt typed, the turns started
  // (the rewound one left out).
  want.first_prompt = "Fix THE Build";
  want.turns = 1;
  want.owed_prompts = 0;
  EXPECT_EQ(s, want);
}

TEST(SessionSummaryClosure, BlankUntilSomethingOutsideARewindWasSaid) {
  struct Case {
    std::string name;
    std::function<void(LogBuilder&)> build;
    bool blank;
  };
  const Case kCases[] = {
      {"empty", [](LogBuilder&) {}, true},
      {"only rewound messages",
       [](LogBuilder& b) {
         const uint64_t at = b.add(sl::PlanMode{false});
         b.add(message(Role::kUser, {ContentBlock::text("x")}));
         b.add(sl::Rewind{at});
       },
       true},
      {"a queued prompt outside",
       [](LogBuilder& b) {
         const uint64_t at = b.add(sl::PlanMode{false});
         b.add(message(Role::kUser, {ContentBlock::text("x")}));
         b.add(sl::Rewind{at});
         b.add(sl::QueuePush{"q", {}});
       },
       false},
      {"a tool message", [](LogBuilder& b) { b.add(message(Role::kTool, {})); }, false},
  };
  for (const Case& c : kCases) {
    LogBuilder b;
    c.build(b);
    const ColdSummary s = session_summary_closure(std::nullopt, 7, b.records(), base::Uuid());
    EXPECT_EQ(s.blank, c.blank) << c.name;
    EXPECT_EQ(s.search_blob, "") << c.name;
  }
  const ColdSummary empty = session_summary_closure(std::nullopt, 7, {}, base::Uuid());
  EXPECT_EQ(empty.updated_at, std::nullopt);
  EXPECT_EQ(empty.seq, 0u);
  EXPECT_EQ(empty.last_turn_end, std::nullopt);
}

TEST(MtimeMillis, TruncatesTowardsZeroOnBothSidesOfTheEpoch) {
  using std::chrono::file_clock;
  auto at = [](int64_t ns) {
    return file_clock::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>(
        std::chrono::nanoseconds(ns)));
  };
  EXPECT_EQ(mtime_millis(at(1'500'999'999)), 1500);
  EXPECT_EQ(mtime_millis(at(-1'500'999'999)), -1500);
  EXPECT_EQ(mtime_millis(at(0)), 0);
}

// A summary store that keeps what it was given.
class MemoryStore final : public SummaryStore {
 public:
  SummaryCheckpoint stored;
  int loads = 0;
  int saves = 0;
  boost::asio::awaitable<SummaryCheckpoint> load() override {
    ++loads;
    co_return stored;
  }
  boost::asio::awaitable<void> save(const SummaryCheckpoint& c) override {
    ++saves;
    stored = c;
    co_return;
  }
};

// Counts the logs opened through it.
class CountingFactory final : public persistence::SessionLogFactory {
 public:
  explicit CountingFactory(persistence::SessionLogFactory& inner) : inner_(inner) {}
  std::atomic<int> opens{0};
  boost::asio::awaitable<persistence::StoreResult> create_log(base::Uuid id,
                                                              std::optional<std::string> cwd) override {
    return inner_.create_log(id, std::move(cwd));
  }
  boost::asio::awaitable<persistence::LogResult<std::vector<base::Uuid>>> list_persisted() override {
    return inner_.list_persisted();
  }
  boost::asio::awaitable<persistence::StoreResult> open_log(base::Uuid id) override {
    ++opens;
    return inner_.open_log(id);
  }
  boost::asio::awaitable<persistence::LogResult<bool>> delete_log(base::Uuid id) override {
    return inner_.delete_log(id);
  }
  std::optional<fs::file_time_type> log_mtime(const base::Uuid& id) const override {
    return inner_.log_mtime(id);
  }

 private:
  persistence::SessionLogFactory& inner_;
};

struct ColdFixture {
  base::test::TempDir dir;
  async::Runtime rt{{.worker_threads = 2}};
  persistence::AsyncLocalFsFactory files{rt.blocking(), {.sessions_dir = dir / "sessions"}};
  CountingFactory factory{files};

  // A session on disk with `texts` as user messages, its log closed again.
  base::Uuid session(std::vector<std::string> texts) {
    const base::Uuid id = base::Uuid::new_v4();
    append(id, std::move(texts), true);
    return id;
  }
  void append(const base::Uuid& id, std::vector<std::string> texts, bool create = false) {
    async::testing::block_on(rt, [&]() -> boost::asio::awaitable<void> {
      std::optional<persistence::StoreResult> opened;
      if (create) {
        opened.emplace(co_await files.create_log(id, "/w"));
      } else {
        opened.emplace(co_await files.open_log(id));
      }
      persistence::StoreResult& log = *opened;
      EXPECT_TRUE(log.ok());
      for (std::string& t : texts) {
        sl::LogEntryType record = sl::Message{0, 0, message(Role::kUser, {ContentBlock::text(t)})};
        auto r = co_await (*log)->append(std::move(record));
        EXPECT_TRUE(r.ok());
      }
    }());
    async::testing::block_on(rt, files.flush_all());
    // An open waits until the writer of the last one has closed the file,
    // so nothing changes it afterwards.
    EXPECT_TRUE(async::testing::block_on(rt, files.open_log(id)).ok());
  }
  // Moves the log's modification time by `d`.
  void touch(const base::Uuid& id, std::chrono::milliseconds d) {
    const fs::path p = *files.find_log_path(id);
    fs::last_write_time(p, fs::last_write_time(p) + d);
  }
  std::optional<ColdSummary> lookup(ColdSessionCache& cache, const base::Uuid& id) {
    return async::testing::block_on(rt, cold_session_list(factory, cache, id, rt.blocking()));
  }
};

TEST(ColdSessionCache, ReusesASummaryWhileTheLogIsUnchanged) {
  ColdFixture f;
  ColdSessionCache cache;
  const base::Uuid a = f.session({"Hello"});
  auto first = f.lookup(cache, a);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->search_blob, "hello");
  EXPECT_EQ(f.factory.opens.load(), 1);
  EXPECT_EQ(f.lookup(cache, a), first);
  EXPECT_EQ(f.factory.opens.load(), 1);  // from the cache

  f.append(a, {"Again"});
  f.touch(a, std::chrono::milliseconds(1));  // the next millisecond at least
  auto second = f.lookup(cache, a);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->search_blob, "hello\nagain");
  EXPECT_EQ(f.factory.opens.load(), 2);
  EXPECT_EQ(cache.snapshot_checkpoint().entries.size(), 1u);

  // A log that cannot be opened gives nothing and leaves the cache alone.
  EXPECT_EQ(f.lookup(cache, base::Uuid::new_v4()), std::nullopt);
  EXPECT_EQ(cache.snapshot_checkpoint().entries.size(), 1u);
}

TEST(ColdSessionCache, TheCheckpointAnswersWhatThisProcessHasNotDerived) {
  ColdFixture f;
  auto store = std::make_shared<MemoryStore>();
  ColdSessionCache cache(store);
  const base::Uuid a = f.session({"mine"});
  const base::Uuid b = f.session({"theirs"});
  const int64_t b_mtime = mtime_millis(*f.files.log_mtime(b));
  ColdSummary stale;
  stale.search_blob = "from an older run";
  ColdSummary marker;
  marker.search_blob = "from the checkpoint";
  store->stored.version = 1;
  store->stored.entries = {{a, {0, stale}}, {b, {b_mtime, marker}}};
  store->stored.original_ids = {{b, "b-id"}};

  cache.record_original_id(a, "a-id");
  auto mine = f.lookup(cache, a);  // a miss: loads the checkpoint once, then derives
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->search_blob, "mine");
  EXPECT_EQ(store->loads, 1);
  const int opens = f.factory.opens.load();
  EXPECT_EQ(f.lookup(cache, b)->search_blob, "from the checkpoint");
  EXPECT_EQ(f.factory.opens.load(), opens);  // answered without opening the log
  EXPECT_EQ(store->loads, 1);
  EXPECT_EQ(cache.original_id(b), "b-id");
  EXPECT_EQ(cache.original_id(a), "a-id");

  // The list ends: what belongs to sessions gone is dropped and saved.
  async::testing::block_on(f.rt, cache.retain_persisted({a}));
  EXPECT_EQ(store->saves, 1);
  EXPECT_EQ(store->stored.entries.count(b), 0u);
  EXPECT_EQ(store->stored.entries.at(a).summary.search_blob, "mine");
  EXPECT_EQ(store->stored.original_ids, (std::map<base::Uuid, std::string>{{a, "a-id"}}));
  // Nothing changed since: nothing written.
  async::testing::block_on(f.rt, cache.retain_persisted({a}));
  EXPECT_EQ(store->saves, 1);
  // The same original id again, or another for a session that has one,
  // is nothing to save.
  cache.record_original_id(a, "a-id");
  cache.record_original_id(a, "renamed");
  async::testing::block_on(f.rt, cache.retain_persisted({a}));
  EXPECT_EQ(store->saves, 1);
  // An empty set empties both maps and writes that.
  async::testing::block_on(f.rt, cache.retain_persisted({}));
  EXPECT_EQ(store->saves, 2);
  EXPECT_EQ(store->stored, (SummaryCheckpoint{1, {}, {}}));
  // forget always writes.
  async::testing::block_on(f.rt, cache.forget(b));
  EXPECT_EQ(store->saves, 3);
}

TEST(ColdSessionCache, WithoutAStoreNothingIsDroppedOrSaved) {
  ColdFixture f;
  ColdSessionCache cache;
  const base::Uuid a = f.session({"x"});
  ASSERT_TRUE(f.lookup(cache, a));
  cache.record_original_id(a, "a-id");
  async::testing::block_on(f.rt, cache.retain_persisted({}));
  async::testing::block_on(f.rt, cache.forget(a));
  EXPECT_EQ(cache.snapshot_checkpoint().entries.size(), 1u);
  EXPECT_EQ(cache.original_id(a), "a-id");
}

// A list with no checkpoint reads each log straight from its file; what it
// answers over a generated store of 3,000 logs (odd lines included) is
// what replaying each log whole and deriving its summary gives, and what a
// later process answers from the checkpoint of those summaries.
TEST(ColdSessionList, ReadFromTheFilesItAnswersAsTheReplayedLogsCheckpointDoes) {
  base::test::TempDir dir;
  async::Runtime rt{{.worker_threads = 2}};
  persistence::AsyncLocalFsFactory files{rt.blocking(), {.sessions_dir = dir / "sessions"}};
  CountingFactory factory{files};
  const test::GeneratedStore generated = test::write_generated_store(dir / "sessions", {.output_bytes = 100});
  auto listed = async::testing::block_on(rt, files.list_persisted_with_mtimes());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), generated.ids.size());

  // Each log replayed whole, as opening it does, and its summary derived
  // from all its records (on a few threads); kept in the checkpoint.
  std::vector<std::optional<ColdSummary>> replayed(listed->size());
  {
    std::atomic<size_t> next{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (size_t i; (i = next++) < listed->size();) {
          const persistence::PersistedLog& log = (*listed)[i];
          persistence::SessionLogInner inner;
          if (!persistence::replay_from_disk(inner, *log.path)) continue;
          auto opened = persistence::SessionLog::from_state(log.id, std::move(inner), {});
          opened->read_entries([&](const std::vector<sl::LogEntry>& records) {
            replayed[i] = session_summary_closure(opened->title(), opened->created_at(), records, log.id);
          });
        }
      });
    }
  }
  auto store = std::make_shared<MemoryStore>();
  store->stored.version = 1;
  for (size_t i = 0; i < listed->size(); ++i) {
    const persistence::PersistedLog& log = (*listed)[i];
    if (replayed[i]) store->stored.entries[log.id] = SummaryEntry{mtime_millis(*log.mtime), *replayed[i]};
  }

  auto list = [&](ColdSessionCache& cache) {
    return async::testing::block_on(rt, cold_session_list_many(factory, cache, *listed, &rt.blocking()));
  };
  ColdSessionCache fresh;
  std::vector<std::optional<ColdSummary>> from_files = list(fresh);
  ColdSessionCache later(store);
  const std::vector<std::optional<ColdSummary>> from_checkpoint = list(later);
  EXPECT_EQ(factory.opens.load(), 0);  // no log opened as a session

  ASSERT_EQ(from_files.size(), replayed.size());
  size_t absent = 0, with_title = 0, by_position = 0;
  for (size_t i = 0; i < from_files.size(); ++i) {
    const std::string id = (*listed)[i].id.to_string();
    // A log without records was made "now", which differs between the two.
    if (from_files[i] && replayed[i] && from_files[i]->seq == 0) {
      from_files[i]->created_at = replayed[i]->created_at;
    }
    EXPECT_EQ(from_files[i], replayed[i]) << id;
    if (replayed[i]) {
      EXPECT_EQ(from_checkpoint[i], replayed[i]) << id;
    } else {
      EXPECT_FALSE(from_checkpoint[i]) << id;  // not in the checkpoint, and read as nothing
    }
    absent += !replayed[i];
    with_title += replayed[i] && replayed[i]->title;
    by_position += replayed[i] && replayed[i]->search_blob.find("by position") != std::string::npos;
  }
  // What the store holds shows in the answers: one log no list shows,
  // titles, and blocks in the other accepted forms.
  EXPECT_EQ(absent, 1u);
  EXPECT_GT(with_title, generated.ids.size() / 2);
  EXPECT_GT(by_position, 0u);
}

// The file-level edges of reading a log straight from its file: lines
// ended by CRLF, a line far longer than the read buffer, lines cut across
// the buffer's refills, and a torn last line. The summary is the one of
// the log replayed whole.
TEST(ColdSessionList, ReadFromAFileItAnswersAsTheReplayedLogAtItsEdges) {
  base::test::TempDir dir;
  const base::Uuid id = base::Uuid::new_v4();
  const fs::path path = dir / (id.to_string() + ".jsonl");
  std::string text;
  uint64_t seq = 0;
  auto add = [&](sl::LogEntryType kind, std::string_view end) {
    text += sl::write_log_entry(sl::LogEntry::create(++seq, std::move(kind), base::WallTime::clock::now()));
    text += end;
  };
  add(init("/w"), "\r\n");
  for (uint64_t turn = 1; turn <= 400; ++turn) {
    add(sl::TurnStart{turn}, "\r\n");
    // One prompt of 300 KB; the others make the log some 150 KB more, so
    // that the buffer is refilled in the middle of lines.
    std::string prompt = "Prompt " + std::to_string(turn) + (turn == 7 ? std::string(300'000, 'P') : "");
    add(sl::Message{turn, 0, message(Role::kUser, {ContentBlock::text(prompt)})}, "\n");
    add(sl::Message{turn, 1, message(Role::kAssistant, {ContentBlock::text("Answer \"" + std::to_string(turn) + "\"")})},
        "\r\n");
    add(sl::Message{turn, 1, message(Role::kTool, {ContentBlock::text(std::string(200, 't'))})}, "\n");
    add(sl::TurnEnd{turn, "completed"}, "\n");
  }
  // Three prompts queued: one delivered, one removed, one owed.
  for (const char* q : {"q-taken", "q-owed", "q-removed"}) {
    add(sl::QueuePush{q, {protocol::content::ContentBlock::text(q)}}, "\n");
  }
  protocol::Message taken = message(Role::kUser, {ContentBlock::text("q-taken")});
  taken.rpc_id = "q-taken";
  add(sl::Message{400, 0, std::move(taken)}, "\n");
  add(sl::QueueRemove{"q-removed"}, "\n");
  add(sl::SessionRename{"Edges", sl::RenameSource::kUser}, "\n");
  add(sl::TurnStart{401}, "\n");
  text.resize(text.size() - 10);  // the last line torn
  std::ofstream(path, std::ios::binary) << text;

  persistence::SessionLogInner inner;
  ASSERT_TRUE(persistence::replay_from_disk(inner, path));
  auto replayed = persistence::SessionLog::from_state(id, std::move(inner), {});
  std::optional<ColdSummary> want;
  replayed->read_entries([&](const std::vector<sl::LogEntry>& records) {
    want = session_summary_closure(replayed->title(), replayed->created_at(), records, id);
  });
  std::string buffer;
  const std::optional<ColdSummary> got = summarize_log_file(path, id, 0, buffer);
  ASSERT_TRUE(got);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got->seq, seq - 1);
  EXPECT_EQ(got->turns, 400u);
  EXPECT_EQ(got->title, "Edges");
  EXPECT_EQ(got->owed_prompts, 1u);
}

}  // namespace
}  // namespace brelm::server
