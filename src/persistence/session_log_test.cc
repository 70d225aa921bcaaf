/*
 * Checks that a session log numbers its records from 1 without gaps and that what it reports about
 * the session follows from those records. The tests append records, then read back the turn,
 * title, grants, conversation, pages or forks, and often compare the kept state with a fresh
 * derivation from a copy of the records. In-memory logs serve where only state matters. Logs built
 * with from_state over a temporary path cover direct writes, the writer thread and injected write
 * errors. Many expectations hold literal sequence numbers, so an extra append in the middle of a
 * test shifts the ones after it.
 */
#include "persistence/session_log.h"

#include <gtest/gtest.h>

#include "base/test_files.h"
#include "derive/messages.h"
#include "derive/test_log.h"
#include "log/capture.h"
#include "persistence/faulty_file_ops.h"
#include "persistence/log_writer.h"
#include "persistence/test_support.h"

namespace brelm::persistence {
namespace {

namespace sl = session_log;
using test::run;

sl::SessionInit init_with(config::SandboxMode mode) {
  sl::SessionInit init;
  init.sandbox_mode = mode;
  return init;
}

// Gives each log a new id, so two logs made in one test don't share one. The options matter to the
// tests that set pruning bounds.
std::shared_ptr<SessionLog> memory_log(SessionLogOptions o = {}) {
  return SessionLog::in_memory_with_id(base::Uuid::new_v4(), std::move(o));
}

// Keeps the sequence numbers it is fed, in arrival order, so a test can tell which appends reached
// the tap. The vector has no lock, which suits a test that appends from one thread.
class RecordingTap : public EntryTap {
 public:
  void feed(const LogEntry& e) override { seqs.push_back(e.seq); }
  std::vector<uint64_t> seqs;
};

TEST(SessionLogTest, TurnFenceRefusesOlderTurnsOnlyForTurnKinds) {
  auto log = memory_log();
  auto tap = std::make_shared<RecordingTap>();
  // The tap is attached before the first append, so the turn start with seq 1 is part of what it
  // must see.
  log->set_tap(tap);
  ASSERT_EQ(*log->append_best_effort(sl::TurnStart{5}), 1u);
  EXPECT_EQ(log->current_turn(), 5u);
  struct Case {
    const char* name;
    LogEntryType kind;
    bool accepted;
  };
  // The cases share one log and run in order. The current turn stays 5 throughout, because the
  // only further turn start names turn 5 again.
  const Case cases[] = {
      {"tool_result of an older turn", sl::ToolResult{4, 1, "c", {}}, false},
      {"message of an older turn", sl::Message{4, 0, {}}, false},
      {"tool_result of the current turn", sl::ToolResult{5, 1, "c", {}}, true},
      {"turn_start of the current turn", sl::TurnStart{5}, true},
      {"llm_retry carries a turn but is not fenced",
       sl::LlmRetry{.turn = 1, .provider = "", .retry_id = "", .max_retries = std::nullopt, .failure = ""},
       true},
      {"rewind is not fenced", sl::Rewind{1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sequence numbers have no gaps, so the next accepted record must get the old length plus one.
    const size_t before = log->len();
    auto r = log->append_best_effort(c.kind);
    EXPECT_EQ(r.ok(), c.accepted);
    if (!c.accepted) {
      // Both refused cases carry turn 4, which is why one fixed message fits. A refused case with
      // another turn would need its own text.
      EXPECT_EQ(r.error().message, "stale-turn append rejected: entry turn 4 < current turn 5");
      EXPECT_EQ(log->len(), before);
    } else {
      EXPECT_EQ(*r, before + 1);  // no sequence number was used by a refusal
    }
  }
  // Seq 1 is the opening turn start and 2 to 5 are the four accepted cases. The two refusals never
  // reach the tap.
  EXPECT_EQ(tap->seqs, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
}

TEST(SessionLogTest, TurnsStepsAndDerivedStateFollowTheRecords) {
  auto log = memory_log();
  // start_turn and start_step return the turn or step number, not the record's seq. Steps count
  // from 1 within a turn, and a new turn sets the current step back to 0.
  EXPECT_EQ(*run(log->start_turn()), 1u);
  EXPECT_EQ(*run(log->start_step()), 1u);
  EXPECT_EQ(*run(log->start_step()), 2u);
  EXPECT_EQ(*run(log->start_turn()), 2u);
  EXPECT_EQ(log->current_step(), 0u);
  // Ending a step is accepted even though the current step is 0. It still writes a record, the
  // fifth, which is examined at the end of the test.
  ASSERT_TRUE(run(log->end_step()).ok());

  ASSERT_TRUE(log->append_best_effort(sl::SessionRename{"first", sl::RenameSource::kUser}).ok());
  ASSERT_TRUE(log->append_best_effort(init_with(config::SandboxMode::kReadOnly)).ok());
  // A default init carries no sandbox mode, and the latest init decides, so the read-only mode set
  // just before does not linger.
  ASSERT_TRUE(log->append_best_effort(sl::SessionInit{}).ok());
  // Grants keep first-seen order without duplicates. The second "/a" adds nothing, the user
  // message's "/b" is already present and its "/c" is new. The assistant message's "/d" is not
  // granted, since only the user's file references count here.
  ASSERT_TRUE(log->append_best_effort(sl::ReadGrants{{"/a", "/b", "/a"}}).ok());
  protocol::message::FileRef file{"r", "n", 1, "/b"};
  protocol::message::FileRef file_c{"r", "n", 1, "/c"};
  ASSERT_TRUE(log->append_best_effort(sl::Message{2, 0, protocol::Message::create(
      protocol::Role::kUser, {{file}, {file_c}})}).ok());
  ASSERT_TRUE(log->append_best_effort(sl::Message{2, 0, protocol::Message::create(
      protocol::Role::kAssistant, {{protocol::message::FileRef{"r", "n", 1, "/d"}}})}).ok());
  ASSERT_TRUE(log->append_best_effort(sl::SeedBoundary{}).ok());
  ASSERT_TRUE(log->append_best_effort(sl::SeedBoundary{}).ok());

  EXPECT_EQ(log->title(), "first");
  EXPECT_EQ(log->effective_security().first, std::nullopt);  // cleared by the second init
  EXPECT_EQ(log->read_grants(), (std::vector<std::string>{"/a", "/b", "/c"}));
  // The first boundary wins: the two were appended as seq 12 and 13, and the later one does not
  // move it.
  EXPECT_EQ(log->seed_boundary_seq(), 12u);
  auto entries = log->entries();
  // Entries are ordered by seq from 1, so index 4 is seq 5, the step end.
  const auto& step_end = std::get<sl::StepEnd>(entries[4].kind);
  EXPECT_EQ(step_end.turn, 2u);
  EXPECT_FALSE(step_end.turn_completing.has_value());
}

// The store answers the derivations over its own records: a rewound
// message is gone from what the model sees next, and the title shows.
TEST(SessionLogTest, DerivationsReadTheStoresRecords) {
  auto log = memory_log();
  ASSERT_TRUE(run(log->start_turn()).ok());
  auto first = protocol::Message::create(protocol::Role::kUser, {protocol::message::ContentBlock::text("first")});
  auto second = protocol::Message::create(protocol::Role::kUser, {protocol::message::ContentBlock::text("second")});
  const uint64_t first_seq = *run(log->append_message(first));
  ASSERT_TRUE(run(log->append_message(second)).ok());
  // A rewind names the last record to keep, not the first to drop. Here it names seq 2, the first
  // message, so only seq 3, the second message, leaves the conversation.
  ASSERT_TRUE(log->append_best_effort(sl::Rewind{first_seq}).ok());
  ASSERT_TRUE(log->append_best_effort(sl::SessionRename{"named", sl::RenameSource::kUser}).ok());
  auto messages = log->derive_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].id, first.id);
  EXPECT_EQ(log->derive_projections().find("title")->as_string(), "named");
}

// The conversation is kept for a running turn only: its steps share one
// block of messages, and once the turn has ended a derivation shares none
// (the session holds its history once, in its records) while reading the
// same as before; the next turn keeps one again.
TEST(SessionLogTest, TheConversationIsKeptWhileATurnRunsOnly) {
  using derive::test::assistant;
  using derive::test::user;
  auto log = memory_log();
  ASSERT_TRUE(run(log->start_turn()).ok());
  ASSERT_TRUE(run(log->append_message(user("hi"))).ok());
  const protocol::MessageList first = log->derive_messages();
  ASSERT_TRUE(run(log->append_message(assistant("", {"c1"}))).ok());
  const protocol::MessageList second = log->derive_messages();
  // The size is asserted first so that the pointer comparison below can't pass merely because both
  // shared parts are empty.
  ASSERT_EQ(first.shared_part().size(), 1u);
  // Equal addresses show that the later append extended the same block rather than building a new
  // one, while the earlier list still points into it.
  EXPECT_EQ(second.shared_part().data(), first.shared_part().data());
  EXPECT_EQ(second.size(), 3u);  // the open call's stand-in result at the end

  ASSERT_TRUE(run(log->end_turn("interrupted")).ok());
  const protocol::MessageList idle = log->derive_messages();
  EXPECT_TRUE(idle.shared_part().empty());
  const std::vector<LogEntry> records = log->entries();
  // Once the turn is over, the list must match a derivation made from nothing but a copy of the
  // records.
  derive::test::expect_same_conversation(idle.to_vector(), derive::derive_messages(records),
                                         records);
  // A list handed out during the turn still reads as it did.
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].text(), "hi");

  ASSERT_TRUE(run(log->start_turn()).ok());
  ASSERT_TRUE(run(log->append_message(user("again"))).ok());
  const protocol::MessageList next = log->derive_messages();
  EXPECT_FALSE(next.shared_part().empty());
  const std::vector<LogEntry> now = log->entries();
  derive::test::expect_same_conversation(next.to_vector(), derive::derive_messages(now), now);
}

// The store keeps the conversation between calls and extends it as
// records arrive. After every kind of change (messages, results, repaired
// calls, interrupted turns, rewinds, compactions, prunes of either kind,
// rewritten file paths) it equals a fresh derivation of its records, and
// its record index a fresh index.
TEST(SessionLogTest, KeptConversationFollowsEveryKindOfChange) {
  using derive::test::assistant;
  using derive::test::user;
  SessionLogOptions o;
  // Low marks small enough for a few short messages to trigger pruning: crossing a high mark
  // prunes old content down towards the matching low mark.
  o.bounds.tool_result_high = 300;
  o.bounds.tool_result_low = 150;
  o.bounds.reasoning_high = 60;
  o.bounds.reasoning_low = 10;
  auto log = memory_log(o);
  // An ASSERT needs a function returning void, and a failure in here leaves only the lambda, so
  // later appends of the step still run.
  auto add = [&](sl::LogEntryType kind) { ASSERT_TRUE(run(log->append(std::move(kind))).ok()); };
  // The turn is read at the moment of the call, so a message built after the second turn start
  // carries turn 2 and passes the turn fence.
  auto msg = [&](protocol::Message m) {
    return sl::Message{log->current_turn(), 0, std::move(m)};
  };
  protocol::Message with_file = user("see file");
  with_file.content.push_back(
      protocol::message::ContentBlock{protocol::message::FileRef{"r1", "a.txt", 3, "/old/a.txt"}});
  protocol::Message reasoning = assistant("thought");
  reasoning.content.insert(reasoning.content.begin(),
                           protocol::message::ContentBlock{protocol::message::ReasoningData{
                               std::string(80, 'r'), std::nullopt, std::nullopt, std::nullopt}});

  // The steps build on one another in a single log, so their order matters. Later steps refer to
  // earlier calls and to fixed sequence numbers. Put new steps at the end, or recheck those
  // numbers.
  const std::vector<std::pair<const char*, std::function<void()>>> kSteps = {
      {"turn and user message", [&] { add(sl::TurnStart{1}); add(msg(user("hi"))); }},
      {"assistant with calls", [&] { add(msg(assistant("", {"c1", "c2"}))); }},
      {"recorded result", [&] { add(sl::ToolResult{1, 1, "c1", derive::test::result("c1", "ok")}); }},
      {"partial answer repaired", [&] { add(test::tool_result_message(1, "c2", "two")); }},
      {"user message after the answer", [&] { add(msg(user("more"))); }},
      {"open call at the end", [&] { add(msg(assistant("", {"c3"}))); }},
      {"interrupted turn", [&] { add(sl::TurnEnd{1, "interrupted"}); }},
      {"late result of a repaired call",
       [&] { add(sl::ToolResult{1, 1, "c3", derive::test::result("c3", "late")}); }},
      {"neutral records", [&] { add(sl::TurnStart{2}); add(sl::StepStart{2, 1}); }},
      {"rewind", [&] { add(msg(user("gone"))); add(sl::Rewind{log->len() - 1}); }},
      {"compaction",
       [&] {
         add(sl::CompactionStart{2, 4});
         add(derive::test::summary(user("S"), 0, 0));
         add(sl::CompactionEnd{});
         add(msg(user("after")));
       }},
      {"explicit prune", [&] {
         // Seq 5 is the result for c2. The records before it are the turn start, "hi", the
         // assistant's calls and the result for c1.
         ASSERT_TRUE(run(log->prune_tool_results({{5, "c2", "[gone]"}})).ok());
       }},
      {"memory prunes", [&] {
         // Four results of 100 bytes pass the high mark of 300, and a single reasoning text of 80
         // bytes already passes its mark of 60.
         for (int i = 0; i < 4; ++i) {
           const std::string id = "m" + std::to_string(i);
           add(msg(assistant("", {id})));
           add(test::tool_result_message(2, id, std::string(100, 'x')));
         }
         add(msg(reasoning));
         add(msg(reasoning));
       }},
      {"file paths rewritten", [&] {
         add(msg(with_file));
         (void)log->derive_messages();
         // The derivation just before puts the old path into the kept conversation, so the rewrite
         // has to reach that copy as well as the records. The callback ignores its arguments and
         // gives every file reference the same new path.
         log->rebase_file_refs([](std::string_view, std::string_view, std::string_view) {
           return std::optional<std::filesystem::path>("/new/a.txt");
         });
       }},
  };
  // Deriving after each step, not once at the end, makes the store extend a conversation it
  // already holds. That is where a missed update would show.
  for (const auto& [name, step] : kSteps) {
    SCOPED_TRACE(name);
    step();
    const std::vector<LogEntry> records = log->entries();
    derive::test::expect_same_conversation(log->derive_messages().to_vector(),
                                           derive::derive_messages(records), records);
    log->read_indexed([](const derive::IndexedRecords& r) {
      derive::test::expect_same_index(r.index(), r.records());
    });
  }
  // The prunes and the rewrite did reach the conversation.
  bool new_path = false, reasoning_pruned = false, result_pruned = false;
  // The comparisons above would also pass if no prune or rewrite had taken effect on either side,
  // so the outcome is looked up in the conversation itself.
  for (const protocol::Message& m : log->derive_messages()) {
    for (const auto& b : m.content) {
      if (const auto* f = std::get_if<protocol::message::FileRef>(&b.value)) {
        new_path |= f->path == "/new/a.txt";
      } else if (const auto* r = std::get_if<protocol::message::ReasoningData>(&b.value)) {
        reasoning_pruned |= r->text == kReasoningPruneMarker;
      } else if (const auto* t = std::get_if<protocol::ToolResultData>(&b.value)) {
        // The explicit prune left "[gone]", so finding this marker shows that the memory bound
        // caused a prune too.
        result_pruned |= t->rendered == kToolResultPruneMarker;
      }
    }
  }
  EXPECT_TRUE(new_path);
  EXPECT_TRUE(reasoning_pruned);
  EXPECT_TRUE(result_pruned);
}

// A record whose direct write fails was never in the log: neither its
// sequence number nor its effect on the session's state may survive (a
// sandbox widening that the file does not hold would otherwise apply).
TEST(SessionLogTest, AFailedDirectWriteLeavesTheStateUntouched) {
  base::test::TempDir dir;
  log::ScopedCapture capture;
  SessionLogInner inner;
  // The parent directory does not exist and no writer is set, so the append tries to write the
  // line itself and fails.
  inner.log_path = dir / "missing-dir" / "s.jsonl";
  auto log = SessionLog::from_state(base::Uuid::new_v4(), std::move(inner), {});
  auto r = log->append_best_effort(
      init_with(config::SandboxMode::kDangerFullAccess));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, LogError::Kind::kIo);
  EXPECT_EQ(log->effective_security().first, std::nullopt);
  EXPECT_EQ(log->len(), 0u);

  // Once the file can be written, the next record takes seq 1.
  std::filesystem::create_directories(dir / "missing-dir");
  EXPECT_EQ(*log->append_best_effort(sl::PlanMode{true}), 1u);
  // Nine characters cover the text up to and including the comma, so a seq such as 10 would not
  // match.
  EXPECT_EQ(base::test::read_file(dir / "missing-dir" / "s.jsonl").substr(0, 9), "{\"seq\":1,");
}

TEST(SessionLogTest, AClosedWriterFallsBackToWritingTheLineItself) {
  base::test::TempDir dir;
  log::ScopedCapture capture;
  // Declared before the writer and the log, so it is destroyed after both.
  WriterThread thread;
  auto path = dir / "s.jsonl";
  auto writer = LogWriter::open(thread, path);
  ASSERT_TRUE(writer.ok());
  SessionLogInner inner;
  inner.log_path = path;
  inner.writer = *writer;
  auto log = SessionLog::from_state(base::Uuid::new_v4(), std::move(inner), {});
  ASSERT_TRUE(log->append_best_effort(sl::PlanMode{true}).ok());
  std::promise<void> closed;
  (*writer)->close([&] { closed.set_value(); });
  // Waiting for the callback makes sure the writer is closed before the next append. Otherwise
  // that append might still go through the writer.
  closed.get_future().wait();
  ASSERT_TRUE(log->append_best_effort(sl::PlanMode{false}).ok());
  const std::string text = base::test::read_file(path);
  EXPECT_NE(text.find("{\"seq\":1,"), std::string::npos);
  // The leading newline shows that the fallback added a line of its own after the writer's line
  // instead of overwriting or joining it.
  EXPECT_NE(text.find("\n{\"seq\":2,"), std::string::npos);
  size_t fallbacks = 0;
  // Exactly one event is expected: the first append went through the open writer, and only the
  // second had to fall back.
  for (const auto& e : capture.events())
    fallbacks += e.message == "session log sync write fallback — blocks the async runtime";
  EXPECT_EQ(fallbacks, 1u);
}

TEST(SessionLogTest, PagesRunBothWays) {
  auto log = memory_log();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(log->append_best_effort(sl::Rewind{0}).ok());
  using D = PageDirection;
  struct Case {
    std::optional<uint64_t> cursor;
    D direction;
    uint32_t limit;
    std::vector<uint64_t> seqs;
    bool has_more;
  };
  // With five records, has_more tells whether records remain beyond the page in its direction. A
  // limit of 0 gives an empty page and reports no more, although records exist.
  const Case cases[] = {
      {std::nullopt, D::kBackward, 2, {5, 4}, true},
      {std::nullopt, D::kBackward, 10, {5, 4, 3, 2, 1}, false},
      {3, D::kBackward, 2, {3, 2}, true},  // the cursor's record is included
      {2, D::kBackward, 2, {2, 1}, false},
      {0, D::kBackward, 2, {}, false},
      {std::nullopt, D::kForward, 2, {1, 2}, true},
      {2, D::kForward, 2, {3, 4}, true},  // the cursor's record is excluded
      {4, D::kForward, 2, {5}, false},
      {5, D::kForward, 2, {}, false},
      {std::nullopt, D::kForward, 0, {}, false},
      {std::nullopt, D::kBackward, 0, {}, false},
  };
  for (const Case& c : cases) {
    EntryPage page = log->entries_paginated(c.cursor, c.direction, c.limit);
    std::vector<uint64_t> seqs;
    for (const auto& e : page.entries) seqs.push_back(e.seq);
    EXPECT_EQ(seqs, c.seqs);
    EXPECT_EQ(page.has_more, c.has_more);
    // The next cursor is the seq of the last record on the page. Going forward, a first page of 1
    // and 2 gives cursor 2, and that cursor yields 3 and 4. An empty page has none.
    EXPECT_EQ(page.next_cursor,
              c.seqs.empty() ? std::nullopt : std::optional<uint64_t>(c.seqs.back()));
  }
  // Pages are copies: changing one leaves the log alone.
  EntryPage page = log->entries_paginated(std::nullopt, D::kForward, 1);
  page.entries[0].seq = 99;
  EXPECT_EQ(log->entries()[0].seq, 1u);
}

TEST(SessionLogTest, OldToolResultsArePrunedOldestFirstAndTheAppendReturnsItsSeq) {
  SessionLogOptions o;
  o.bounds.tool_result_high = 300;
  o.bounds.tool_result_low = 150;
  log::ScopedCapture capture("session_log::session_log=debug");
  auto log = memory_log(o);
  ASSERT_TRUE(log->append_best_effort(sl::TurnStart{1}).ok());
  const std::string big(100, 'x');
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(run(log->append(test::tool_result_message(1, "c" + std::to_string(i), big))).ok());
  EXPECT_EQ(log->counters().tool_result_bytes, 300u);  // at the mark: nothing yet
  auto seq = run(log->append(test::tool_result_message(1, "c3", big)));
  ASSERT_TRUE(seq.ok());
  // The turn start is seq 1 and the results are 2 to 5. The append returns the result's own seq,
  // although the prune it set off is recorded after it as a sixth entry.
  EXPECT_EQ(*seq, 5u);
  // 400 - 150 = 250 to free: three results of 42 bytes saved each do not
  // cover it, so the fourth, of the current turn, goes too.
  auto entries = log->entries();
  ASSERT_EQ(entries.size(), 6u);
  const auto& prune = std::get<sl::CompactionPrune>(entries[5].kind);
  EXPECT_EQ(prune.pruned_count, 4u);
  EXPECT_EQ(prune.chars_removed, 4u * (100 - kToolResultPruneMarker.size()));
  // The markers left in place of the results count as result bytes, so the counter falls to the
  // size of four markers and not to zero.
  EXPECT_EQ(log->counters().tool_result_bytes, 4 * kToolResultPruneMarker.size());
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "auto-pruning old tool results to bound session memory (S-K1)");
  EXPECT_EQ(events[0].field("count"), "4");
}

TEST(SessionLogTest, AFailingPruneIsLoggedAndTheRecordStays) {
  base::test::TempDir dir;
  log::ScopedCapture capture;
  // The log's options hold a pointer to this object, so it is declared first and outlives the log.
  test::FaultyFileOps ops;
  SessionLogOptions o;
  o.ops = &ops;
  o.bounds.tool_result_high = 10;
  o.bounds.tool_result_low = 5;
  SessionLogInner inner;
  inner.log_path = dir / "s.jsonl";
  auto log = SessionLog::from_state(base::Uuid::new_v4(), std::move(inner), o);
  ops.fail_next_write({0, 0});          // the record's own line goes through
  ops.fail_next_write({0, ENOSPC});  // the compaction_prune line does not
  // One result of 100 bytes is over the high mark of 10, so this single append writes its record
  // and then tries to prune. A fresh log is at turn 0, so a result of turn 0 is not stale.
  auto seq = run(log->append(test::tool_result_message(0, "c", std::string(100, 'y'))));
  ASSERT_TRUE(seq.ok());
  EXPECT_EQ(*seq, 1u);
  // The failed prune leaves no record, and its error does not turn the append that caused it into
  // a failure.
  EXPECT_EQ(log->len(), 1u);
  bool logged = false;
  for (const auto& e : capture.events())
    logged = logged || e.message.starts_with("append: pruning old tool results failed");
  EXPECT_TRUE(logged);
}

TEST(SessionLogTest, ForkCopiesUpToASeqUnderANewId) {
  auto log = memory_log();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(log->append_best_effort(sl::Rewind{0}).ok());
  struct Case {
    std::optional<uint64_t> up_to;
    size_t len;
  };
  // The bound is inclusive: 4 copies seq 1 to 4. No bound copies the whole log, while 0 is a real
  // bound that copies nothing.
  for (const Case& c : {Case{std::nullopt, 10}, Case{4, 4}, Case{0, 0}}) {
    auto f = run(log->fork(c.up_to));
    ASSERT_TRUE(f.ok());
    EXPECT_EQ((*f)->len(), c.len);
    EXPECT_NE((*f)->session_id(), log->session_id());
  }
  // Forking leaves the source log at its full length.
  EXPECT_EQ(log->len(), 10u);
}

}  // namespace
}  // namespace brelm::persistence
