#include "persistence/replay.h"

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "base/test_files.h"
#include "log/capture.h"
#include "persistence/factory.h"
#include "persistence/test_support.h"
#include "session_log/codec.h"

namespace brelm::persistence {
namespace {

namespace sl = session_log;
using base::test::read_file;
using base::test::TempDir;

using test::line_of;

struct Opened {
  size_t len;
  std::vector<uint64_t> seqs;
};

// Every cut of the last line, inside a multi-byte character too, opens;
// every whole line replays; the next record lands on a line of its own,
// with crash repair on and off.
TEST(ReplayTest, ALastLineCutAtEveryByteStillOpensAndTheNextRecordStandsAlone) {
  log::ScopedCapture capture("off");
  TempDir dir;
  async::Runtime rt({.worker_threads = 1, .blocking_threads = 2});
  const std::string whole = line_of(1, sl::SessionRename{"first", sl::RenameSource::kUser}) +
                            line_of(2, sl::PlanMode{true});
  const std::string last = line_of(3, sl::SessionRename{"h\xC3\xA9llo \xF0\x9F\x98\x80", sl::RenameSource::kUser});
  const base::Uuid id = base::Uuid::new_v4();
  for (bool repair : {false, true}) {
    const auto path = dir / "s" / "_no-cwd" / (id.to_string() + ".jsonl");
    if (repair) {
      // The first pass's factory gives its last lock back once its writer
      // has closed, which may be just after it is gone.
      const std::string lock = path.string() + ".lock";
      ASSERT_EQ(std::system(("flock -w 30 " + lock + " true").c_str()), 0);
    }
    AsyncLocalFsFactory factory(rt.blocking(), {.sessions_dir = dir / "s", .crash_repair = repair});
    std::filesystem::create_directories(path.parent_path());
    for (size_t cut = 0; cut <= last.size(); ++cut) {
      SCOPED_TRACE("repair " + std::to_string(repair) + ", cut at " + std::to_string(cut));
      base::test::write_file(path, whole + last.substr(0, cut));
      const bool complete = cut + 1 >= last.size();  // only the "\n" missing at most
      {
        auto log = rt.block_on(factory.open_log(id));
        ASSERT_TRUE(log.ok()) << log.error().message;
        EXPECT_EQ((*log)->len(), complete ? 3u : 2u);
        EXPECT_EQ((*log)->title(), complete ? "h\xC3\xA9llo \xF0\x9F\x98\x80" : "first");
        ASSERT_TRUE((*log)->append_best_effort(sl::PlanMode{false}).ok());
      }
      // Reopen (waits for the previous writer to close): the new record
      // replays, so it was not glued to the torn bytes.
      auto again = rt.block_on(factory.open_log(id));
      ASSERT_TRUE(again.ok()) << again.error().message;
      auto entries = (*again)->entries();
      ASSERT_EQ(entries.size(), complete ? 4u : 3u);
      EXPECT_EQ(std::get<sl::PlanMode>(entries.back().kind).active, false);
      if (repair && !complete && cut > 0) {
        // The torn line is gone from the file itself.
        EXPECT_EQ(read_file(path).find("h\xC3"), std::string::npos);
      }
    }
  }
}

TEST(ReplayTest, DerivedStateAndTombstones) {
  log::ScopedCapture capture;
  TempDir dir;
  struct Case {
    const char* name;
    std::string file;
    std::optional<LogError::Kind> error;
    size_t len;
    uint64_t next_seq;
  };
  const std::string rename = line_of(1, sl::SessionRename{"t", sl::RenameSource::kUser});
  const Case cases[] = {
      {"empty file", "", std::nullopt, 0, 1},
      {"line breaks only", "\n\r\n\n", std::nullopt, 0, 1},
      {"CRLF line ends", line_of(1, sl::TurnStart{2}).insert(line_of(1, sl::TurnStart{2}).size() - 1, "\r"),
       std::nullopt, 1, 2},
      {"blank line and trailing text are unparseable",
       rename + "   \n" + "{\"seq\":2,\"type\":\"plan_mode\",\"active\":true,\"at\":0} x\n",
       std::nullopt, 1, 2},
      {"invalid UTF-8 skips the line only", rename + "{\"seq\":9,\"type\":\"session_rename\",\"title\":\"\xC3\",\"source\":\"user\",\"at\":0}\n",
       std::nullopt, 1, 2},
      {"seq out of order keeps file order, next after the largest",
       line_of(7, sl::PlanMode{true}) + line_of(3, sl::PlanMode{false}), std::nullopt, 2, 8},
      {"ignorable unknown kind is a tombstone",
       rename + "{\"seq\":2,\"type\":\"from_the_future\",\"at\":0,\"ignorable\":true}\n",
       std::nullopt, 2, 3},
      {"unknown kind without the marker fails",
       rename + "{\"seq\":2,\"type\":\"from_the_future\",\"at\":0}\n",
       LogError::Kind::kUnknownEntryType, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir.write("log.jsonl", c.file);
    SessionLogInner inner;
    auto r = replay_from_disk(inner, path);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, *c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(inner.entries.size(), c.len);
    EXPECT_EQ(inner.next_seq, c.next_seq);
  }
  // Replay reports as the session log does, whoever opened the file.
  size_t reported = 0;
  for (const auto& e : capture.events()) {
    if (!e.message.starts_with("session log replay: ")) continue;
    ++reported;
    EXPECT_EQ(e.target, "session_log::session_log") << e.message;
    EXPECT_EQ(e.level, log::Level::warn) << e.message;
  }
  EXPECT_GE(reported, 4u);
}

TEST(ReplayTest, RecordedPrunesApplyAgainAndStepsKeepTheirMaximum) {
  TempDir dir;
  protocol::ToolResultData result{"call", json::Value(), std::string(200, 'r'), false};
  const std::string file =
      line_of(1, sl::TurnStart{1}) + line_of(2, sl::StepStart{1, 5}) +
      line_of(3, sl::Message{1, 5, protocol::Message::create(protocol::Role::kTool, {{result}})}) +
      line_of(4, sl::TurnStart{2}) + line_of(5, sl::StepStart{2, 2}) +
      line_of(6, sl::CompactionPrune{190, 1, {{3, "call", "gone"}, {99, "none", "x"}}}) +
      line_of(7, sl::CompactionPrune{2, 1, {{3, "call", "go"}}});
  auto path = dir.write("log.jsonl", file);
  SessionLogInner inner;
  ASSERT_TRUE(replay_from_disk(inner, path).ok());
  EXPECT_EQ(inner.current_turn, 2u);
  EXPECT_EQ(inner.current_step, 5u);
  // The prunes apply in log order: the later one's text stays.
  const auto& m = std::get<sl::Message>(inner.entries[2].kind);
  EXPECT_EQ(std::get<protocol::ToolResultData>(m.message.content[0].value).rendered, "go");
  EXPECT_EQ(inner.tool_result_bytes, 2u);
}

// A tool's output stands in its tool_result record and again in the tool
// message; replay gives the message the record's texts when they are
// equal (one copy in memory, as in a live session) and leaves every other
// block with its own. A prune still reaches only the message.
TEST(ReplayTest, ToolOutputsInTheirRecordAndTheirMessageAreHeldOnce) {
  TempDir dir;
  auto result = [](std::string id, std::string stdout_text, std::string rendered) {
    json::Object canonical;
    canonical.insert_or_assign("stdout", json::Value(std::move(stdout_text)));
    return protocol::ToolResultData{std::move(id), json::Value(std::move(canonical)),
                                    std::move(rendered), false};
  };
  const auto same = result("c1", "out\n\"1\"", "rendered \"one\"\n");
  const auto other = result("c2", "out 2", "rendered two");
  auto changed = other;
  changed.rendered = std::string("rendered otherwise");
  const auto unanswered = result("c3", "out 3", "rendered three");
  const std::string file =
      line_of(1, sl::ToolResult{1, 1, "c1", same}) + line_of(2, sl::ToolResult{1, 1, "c2", other}) +
      line_of(3, sl::ToolResult{1, 1, "c3", unanswered}) +
      line_of(4, sl::Message{1, 1, protocol::Message::create(protocol::Role::kTool,
                                                             {{same}, {changed}})}) +
      line_of(5, sl::CompactionPrune{4, 1, {{4, "c1", "gone"}}});
  SessionLogInner inner;
  ASSERT_TRUE(replay_from_disk(inner, dir.write("log.jsonl", file)).ok());
  ASSERT_EQ(inner.entries.size(), 5u);
  auto record = [&](size_t i) { return std::get<sl::ToolResult>(inner.entries[i].kind).result; };
  const auto& blocks = std::get<sl::Message>(inner.entries[3].kind).message.content;
  const auto& first = std::get<protocol::ToolResultData>(blocks[0].value);
  const auto& second = std::get<protocol::ToolResultData>(blocks[1].value);

  EXPECT_EQ(record(0), same);
  EXPECT_TRUE(first.canonical.same_as(record(0).canonical));
  EXPECT_EQ(first.rendered, "gone");
  EXPECT_EQ(record(0).rendered, same.rendered);
  EXPECT_EQ(record(1), other);
  EXPECT_EQ(second, changed);
  EXPECT_TRUE(second.canonical.same_as(record(1).canonical));
  EXPECT_FALSE(second.rendered.same_as(record(1).rendered));
  EXPECT_EQ(record(2), unanswered);
}

// Lines are read through a buffer of its own: a line across its end, and
// one several times its size, read whole, on one thread and on several.
TEST(ReplayTest, LinesAcrossAndBeyondTheReadBufferReadWhole) {
  TempDir dir;
  std::string file;
  std::vector<size_t> sizes = {700'000, 600'000, 1, 2'500'000, 1'048'000, 5};
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string title(sizes[i], static_cast<char>('a' + i));
    if (i == 2) file += "\r\n";  // an empty line, CRLF
    file += line_of(i + 1, sl::SessionRename{std::move(title), sl::RenameSource::kUser});
  }
  const auto path = dir.write("log.jsonl", file);
  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    SessionLogInner inner;
    auto r = replay_from_disk(inner, path, {.max_threads = threads, .bytes_per_thread = 1 << 20});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->skipped, 0u);
    ASSERT_EQ(inner.entries.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
      const auto& title = std::get<sl::SessionRename>(inner.entries[i].kind).title;
      EXPECT_EQ(title, std::string(sizes[i], static_cast<char>('a' + i))) << i;
    }
  }
}

// A large file is read on several threads, each taking its own stretch of
// bytes. Wherever the stretches are cut (inside a line, right after a
// "\n", inside a line longer than a stretch, inside a "\r\n"), replay
// ends exactly as on one thread: the same records in the same order, the
// same derived state, the same lines skipped.
TEST(ReplayTest, ReadingInStretchesOnSeveralThreadsEndsAsOnOne) {
  log::ScopedCapture capture("off");
  TempDir dir;
  std::string file;
  uint64_t seq = 0;
  for (int i = 0; i < 40; ++i) {
    file += line_of(++seq, sl::TurnStart{static_cast<uint64_t>(i)});
    switch (i % 8) {
      case 1: file += "{\"seq\":99,\"type\":\"plan_mode\",\"act\n"; break;  // torn
      case 2: file += "\n"; break;
      case 3: file += "{\"seq\":98}\n"; break;  // JSON, but no record
      case 4: {
        std::string crlf = line_of(++seq, sl::PlanMode{i % 16 == 4});
        file += crlf.insert(crlf.size() - 1, "\r");
        break;
      }
      case 5:
        file += line_of(++seq, sl::SessionRename{std::string(300 + i, 't'), sl::RenameSource::kUser});
        break;
      case 6:
        file += "{\"seq\":" + std::to_string(++seq) +
                ",\"type\":\"from_the_future\",\"at\":0,\"ignorable\":true}\n";
        break;
      default: break;
    }
  }
  file += "{\"seq\":" + std::to_string(++seq) + ",\"type\":\"plan_mode\",\"active\":true,\"at\":0}";
  const auto path = dir.write("log.jsonl", file);

  auto lines_of = [](const SessionLogInner& inner) {
    std::string out;
    for (const LogEntry& e : inner.entries) out += sl::write_log_entry(e) + "\n";
    return out;
  };
  SessionLogInner one;
  auto serial = replay_from_disk(one, path, {.max_threads = 1});
  ASSERT_TRUE(serial.ok());
  EXPECT_EQ(serial->skipped, 10u);
  EXPECT_EQ(one.entries.size(), seq);
  for (uint64_t per : {1, 2, 5, 64, 333, 1000, 4096}) {
    for (unsigned threads : {2u, 3u, 16u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(per) + " bytes each");
      SessionLogInner many;
      auto r = replay_from_disk(many, path, {.max_threads = threads, .bytes_per_thread = per});
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->skipped, serial->skipped);
      EXPECT_EQ(lines_of(many), lines_of(one));
      EXPECT_EQ(many.next_seq, one.next_seq);
      EXPECT_EQ(many.title, one.title);
      EXPECT_EQ(many.plan_mode, one.plan_mode);
      EXPECT_EQ(many.current_turn, one.current_turn);
    }
  }
}

// Repair cuts the bytes after the last "\n" when they are not one whole
// JSON value, in place, and touches nothing else: a complete line that
// does not read, however broken, stays as it was written.
TEST(ReplayTest, RepairCutsOnlyATornTail) {
  TempDir dir;
  struct Case {
    std::string before, after;
  };
  const std::string bad_utf8 = "{\"seq\":2,\"type\":\"session_rename\",\"title\":\"\xC3\",\"at\":0}\n";
  const Case cases[] = {
      {"{\"a\":1}\n\n[1]\n", "{\"a\":1}\n\n[1]\n"},     // sound: untouched, blanks kept
      {"{\"a\n{\"b\n", "{\"a\n{\"b\n"},                   // complete lines stay, parse or not
      {"{\"a\":1}\n" + bad_utf8, "{\"a\":1}\n" + bad_utf8},  // invalid UTF-8 stays
      {"{\"a\":1}\n{\"b\":", "{\"a\":1}\n"},               // the torn tail goes
      {bad_utf8 + "{\"b\":\"\xF0\x9F", bad_utf8},           // cut inside a character
      {"{\"a\":1}\n{\"b\n[1]", "{\"a\":1}\n{\"b\n[1]"},   // a whole value lost only its "\n"
      {"{\"a\":1}\r", "{\"a\":1}\r"},
      {"{\"b\":", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    auto path = dir.write("log.jsonl", c.before);
    auto cut = repair_log_file(path);
    ASSERT_TRUE(cut.ok()) << cut.error().message;
    EXPECT_EQ(*cut, c.before.size() - c.after.size());
    EXPECT_EQ(read_file(path), c.after);
  }
  // A tail longer than one read of the file is found all the same.
  const std::string long_tail = "{\"a\":1}\n{\"t\":\"" + std::string(200'000, 'x');
  auto path = dir.write("log.jsonl", long_tail);
  ASSERT_TRUE(repair_log_file(path).ok());
  EXPECT_EQ(read_file(path), "{\"a\":1}\n");
}

// The temporaries an older build's killed repair left, and whose log
// they belong to; near misses belong to no log.
TEST(ReplayTest, RepairLeftoverNamesNameTheirLog) {
  const std::string name = "0b0c4e3e-0000-4000-8000-000000000000.jsonl";
  const std::string hex(32, 'a');
  const struct {
    std::string file;
    std::optional<std::string> owner;
  } cases[] = {
      {"." + name + "." + hex + ".tmp", name},
      {"." + name + ".0123456789abcdef0123456789abcdef.tmp", name},
      {".other.jsonl." + hex + ".tmp", "other.jsonl"},
      {".x." + hex + ".tmp", "x"},
      {".." + hex + ".tmp", std::nullopt},
      {name, std::nullopt},
      {"." + name + "." + std::string(31, 'a') + ".tmp", std::nullopt},
      {"." + name + "." + std::string(33, 'a') + ".tmp", std::nullopt},
      {"." + name + "." + hex + ".tm", std::nullopt},
      {"." + name + "." + std::string(32, 'A') + ".tmp", std::nullopt},
      {"." + name + "-" + hex + ".tmp", std::nullopt},
      {name + "." + hex + ".tmp", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto owner = repair_leftover_owner(c.file);
    EXPECT_EQ(owner ? std::optional<std::string>(*owner) : std::nullopt, c.owner);
  }
}

}  // namespace
}  // namespace brelm::persistence
