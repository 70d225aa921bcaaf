/*
 * Checks the JSON checkpoint of session summaries in two layers: first the text form and its
 * strict reader, then the file store with its warnings. One sample checkpoint feeds the golden
 * comparison and the store tests, so its values decide which parts of the format they cover. The
 * store tests go through a fixture that gives each a directory and a runtime of its own and blocks
 * until the coroutine is done. A save returns nothing, so the tests read the captured log to learn
 * why one was dropped.
 */
#include "server/summary_store.h"

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/test_support.h"
#include "base/test_files.h"
#include "brelm_test_paths.h"
#include "log/capture.h"

namespace brelm::server {
namespace {

namespace fs = std::filesystem;
using base::test::TempDir;
using protocol::SessionJobStatus;

// Points into the source tree, so a rewrite changes the very file that later runs compare with.
const fs::path kSummaryGolden =
    fs::path(BRELM_SOURCE_DIR) / "src/server/testdata/session-summaries.json";

// kA sorts before kB in byte order (0x11 before 0xaa), which fixes the order of the two entries in
// the golden text.
const base::Uuid kA = *base::parse_uuid("11111111-2222-4333-8444-555555555555");
const base::Uuid kB = *base::parse_uuid("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");

// One entry with most fields set and one with every optional absent, so both ways of writing an
// absent value show up in the text. A change to any value here changes the golden text too.
SummaryCheckpoint sample_checkpoint() {
  ColdSummary full;
  full.title = "Fix the \"build\"";
  full.created_at = 1'765'843'200'000;
  full.updated_at = 1'765'843'260'500;
  full.seq = 12;
  full.blank = false;
  full.cwd = "/w/proj";
  full.agent_preset = "standard";
  full.sandbox_mode = protocol::SandboxMode::kWorkspaceWrite;
  full.approval_policy = protocol::ApprovalPolicy::kAsk;
  full.client_kind = "tui";
  full.origin = protocol::SessionOrigin::kFresh;
  full.plan_mode = true;
  full.last_turn_end = "completed";
  // The first job carries a label and a kind; the second has neither, so its two keys must be
  // missing from the text rather than null.
  full.jobs = {{"j1", kA.to_string(), SessionJobStatus::kFailed, "make", "bash"},
               {"j2", kA.to_string(), SessionJobStatus::kQueued, std::nullopt, std::nullopt}};
  full.search_blob = "fix the \"build\"\nit fails";
  ColdSummary bare;  // every optional absent
  // Negative times, here and in the mtime of -1 below, must survive the round trip: both fields
  // are signed.
  bare.created_at = -5;
  bare.blank = true;
  SummaryCheckpoint c;
  c.version = 1;
  c.entries = {{kA, {1'765'843'260'999, full}}, {kB, {-1, bare}}};
  // kB has an id in this map while its summary has no original_id; the two are stored separately
  // and neither is filled from the other.
  c.original_ids = {{kB, "my-session"}};
  return c;
}

TEST(SummaryCheckpoint, GoldenTextReadsBackTheSame) {
  const SummaryCheckpoint c = sample_checkpoint();
  const std::string text = write_summary_checkpoint(c);
  // Runs before the comparison, so a rewriting run then compares the new file with itself. The
  // variable only has to exist; its value is not looked at.
  if (std::getenv("BRELM_REWRITE_GOLDEN") != nullptr) base::test::write_file(kSummaryGolden, text);
  EXPECT_EQ(text, base::test::read_file(kSummaryGolden))
      << "set BRELM_REWRITE_GOLDEN=1 to rewrite " << kSummaryGolden;
  auto back = read_summary_checkpoint(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, c);
}

// Each case is a whole document and either a part of the expected message or nullopt when it must
// read.
TEST(SummaryCheckpoint, ReaderRules) {
  const std::string a = kA.to_string();
  // Just the four keys a summary cannot do without; every other one falls back to its default.
  const std::string minimal = R"({"created_at":1,"seq":2,"blank":true,"search_blob":""})";
  // Puts a summary under kA. The three closing braces end the entry, the entries map and the
  // document.
  auto doc = [&](std::string summary) {
    return R"({"version":1,"entries":{")" + a + R"(":{"mtime_ms":7,"summary":)" + summary + "}}}";
  };
  auto job = [&](std::string j) {
    return doc(R"({"created_at":1,"seq":2,"blank":true,"search_blob":"","jobs":[)" + j + "]}");
  };
  struct Case {
    std::string text;
    std::optional<std::string> error;  // a part of the message; nullopt: reads
  };
  // A record may also be an array of its fields in order: [1,{}] reads with original_ids
  // defaulted, while [1] lacks entries and fails. A defaulted field may be left out but not be
  // null, as jobs and continuable show. Version 0 reads here, since judging the version is left to
  // the store.
  const Case kCases[] = {
      {R"({"version":1,"entries":{}})", std::nullopt},
      {R"([1,{}])", std::nullopt},
      {R"({"version":0,"entries":{},"unknown":[1,2]})", std::nullopt},
      {doc(minimal), std::nullopt},
      {R"({"entries":{}})", "missing field `version`"},
      {R"({})", "missing field `version`"},
      {R"([1])", "invalid length 1, expected struct SummaryCheckpoint with 3 elements"},
      {R"({"version":-1,"entries":{}})", "invalid value: integer `-1`, expected u32"},
      {R"({"version":1,"entries":{"abc":{}}})", "UUID parsing failed: "},
      {R"({"version":1,"entries":{},"original_ids":{"abc":"x"}})", "UUID parsing failed: "},
      {R"({"version":1,"entries":{}} {})", "trailing"},
      {doc(R"({"created_at":1,"blank":true})"), "missing field `seq`"},
      {doc(R"({"created_at":1,"seq":2,"seq":3,"blank":true,"search_blob":""})"),
       "duplicate field `seq`"},
      {doc(R"({"created_at":2.5,"seq":2,"blank":true,"search_blob":""})"),
       "invalid type: floating point `2.5`, expected i64"},
      {doc(R"({"created_at":1,"seq":-1,"blank":true,"search_blob":""})"),
       "invalid value: integer `-1`, expected u64"},
      {doc(R"({"created_at":1,"seq":2,"blank":true,"search_blob":"","jobs":null})"),
       "invalid type: null, expected a sequence"},
      {doc(R"({"created_at":1,"seq":2,"blank":true,"search_blob":"","continuable":null})"),
       "invalid type: null, expected a boolean"},
      {doc(R"({"created_at":1,"seq":2,"blank":true,"search_blob":"","sandbox_mode":"read_only"})"),
       "`read-only`, `workspace-write`"},
      {doc(R"({"created_at":1,"seq":2,"blank":true,"search_blob":"","approval_policy":"always"})"),
       "expected `ask` or `never`"},
      {job(R"({"job_id":"j","session_id":"s","status":"done"})"), "`queued`, `running`"},
      {job(R"(["j","s","running",null])"), std::nullopt},
      {job(R"(["j","s","running"])"), "invalid length 3, expected struct SessionJob with 5 elements"},
  };
  for (const Case& c : kCases) {
    auto r = read_summary_checkpoint(c.text);
    if (!c.error) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().display();
      continue;
    }
    // Must be fatal: the next line asks for an error, which a successful result does not have.
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().display().find(*c.error), std::string::npos)
        << c.text << ": " << r.error().display();
  }

  // Defaults of a minimal summary, an origin given as a one-key object, and
  // a map key twice (the later value stays).
  auto read = read_summary_checkpoint(doc(minimal));
  ASSERT_TRUE(read);
  // Refers into read, so it may be used only until read is assigned again below.
  const ColdSummary& s = read->entries.at(kA).summary;
  // The values are positional and follow the declared order of ColdSummary; a field inserted
  // before search_blob shifts them. Those after it take their default initializers.
  EXPECT_EQ(s, (ColdSummary{std::nullopt, 1, std::nullopt, 2, true, {}, {}, {}, {}, {}, {}, {},
                            false, false, {}, {}, ""}));
  read = read_summary_checkpoint(
      doc(R"({"created_at":1,"seq":2,"blank":true,"search_blob":"","origin":{"fork":null}})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->entries.at(kA).summary.origin, protocol::SessionOrigin::kFork);
  read = read_summary_checkpoint(R"({"version":1,"entries":{},"original_ids":{")" + a +
                                 R"(":"x",")" + a + R"(":"y"}})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->original_ids.at(kA), "y");
}

// Member order matters: the store takes the runtime's pool, so it is built after the runtime and
// destroyed before it, and the directory outlives both.
struct StoreFixture {
  TempDir home;
  async::Runtime rt{{.worker_threads = 1}};
  LocalFsSummaryStore store{home / "session-summaries.json", rt.blocking()};

  SummaryCheckpoint load() { return async::testing::block_on(rt, store.load()); }
  void save(const SummaryCheckpoint& c) { async::testing::block_on(rt, store.save(c)); }
};

// Keeps the order of the events and drops their fields, so a test can compare the complete list of
// messages.
std::vector<std::string> warnings(const log::ScopedCapture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) {
    if (e.level == log::Level::warn) out.push_back(e.message);
  }
  return out;
}

TEST(LocalFsSummaryStore, LoadsWhatItCanAndWarnsOfTheRest) {
  struct Case {
    std::optional<std::string> file;  // nullopt: no file
    std::optional<std::string> warning;
    bool loads = false;  // the checkpoint of the file, else the empty one
  };
  const std::string valid = write_summary_checkpoint(sample_checkpoint());
  SummaryCheckpoint v0 = sample_checkpoint();
  v0.version = 0;
  SummaryCheckpoint v2 = sample_checkpoint();
  v2.version = 2;
  // The text "{}" is valid JSON without the required keys, and the two raw bytes are not UTF-8;
  // both give the same warning. The version 2 text differs from the valid one in its number alone,
  // so only the version check can refuse it.
  const Case kCases[] = {
      {std::nullopt, std::nullopt},
      {"{}", "summary checkpoint unreadable \u2014 ignoring"},
      {"\xff\xfe", "summary checkpoint unreadable \u2014 ignoring"},
      {write_summary_checkpoint(v2), "summary checkpoint from a newer format \u2014 ignoring, re-deriving"},
      {write_summary_checkpoint(v0), std::nullopt, true},
      {valid, std::nullopt, true},
  };
  for (const Case& c : kCases) {
    // A new home per case, so the case without a file does not find the one written before it.
    StoreFixture f;
    log::ScopedCapture capture;
    if (c.file) base::test::write_file(f.store.path(), *c.file);
    const SummaryCheckpoint got = f.load();
    if (c.loads) {
      EXPECT_EQ(write_summary_checkpoint(got), *c.file);
    } else {
      EXPECT_EQ(got, SummaryCheckpoint{});
    }
    const auto warned = warnings(capture);
    if (c.warning) {
      // Compares the whole list, so a second warning for the same load fails as well.
      EXPECT_EQ(warned, std::vector<std::string>{*c.warning});
    } else {
      EXPECT_TRUE(warned.empty());
    }
  }
  // The newer-format warning names the version.
  StoreFixture f;
  log::ScopedCapture capture;
  base::test::write_file(f.store.path(), write_summary_checkpoint(v2));
  (void)f.load();
  // Counts events of every level, so the load may log nothing besides the warning.
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].field("version"), "2");
}

TEST(LocalFsSummaryStore, SavesWholeOrNotAtAll) {
  StoreFixture f;
  f.save(sample_checkpoint());
  EXPECT_EQ(f.load(), sample_checkpoint());
  EXPECT_EQ(base::test::read_file(f.store.path()), write_summary_checkpoint(sample_checkpoint()));

  // The file is a directory now: the rename fails, no temporary is left.
  {
    log::ScopedCapture capture;
    fs::remove(f.store.path());
    // Makes the store's own path a directory with something in it. The temporary can still be
    // written beside it, but a file cannot be renamed over a directory, so the failure comes at
    // the publish step.
    fs::create_directories(f.store.path() / "occupied");
    f.save(sample_checkpoint());
    EXPECT_EQ(warnings(capture),
              std::vector<std::string>{"summary checkpoint publish failed \u2014 skipping save"});
    // Only the directory in the file's place may remain. The iterator does not descend, so
    // "occupied" is not counted, and a leftover temporary would make the count 2.
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(f.home.path())) {
      (void)e;
      ++files;
    }
    EXPECT_EQ(files, 1u);
  }
  // No directory to write the temporary in.
  {
    log::ScopedCapture capture;
    // The parent directory does not exist, and the check below makes sure that save does not
    // create it.
    LocalFsSummaryStore nowhere(f.home / "missing" / "session-summaries.json", f.rt.blocking());
    async::testing::block_on(f.rt, nowhere.save(sample_checkpoint()));
    EXPECT_EQ(warnings(capture),
              std::vector<std::string>{"summary checkpoint temp write failed \u2014 skipping save"});
    EXPECT_FALSE(fs::exists(f.home / "missing"));
  }
}

}  // namespace
}  // namespace brelm::server
