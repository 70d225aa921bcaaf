// The log visitors: what each reads back from a session's records, with the
// cases where the newest record is not the one that counts.
#include "agent/log_visitors.h"

#include <gtest/gtest.h>

#include "derive/test_log.h"

namespace brelm::agent {
namespace {

namespace sl = session_log;
using derive::test::LogBuilder;
using derive::test::assistant;
using derive::test::user;
using protocol::Message;
using protocol::Role;
using protocol::message::ContentBlock;

// Makes a user message count as injected. Any source would do, because the visitors test only
// whether one is set.
Message with_source(Message m) {
  m.source = protocol::source::MessageSource{protocol::source::TimeContext{}};
  return m;
}

// Takes several texts, one block each, so that a test can see how blocks are joined.
Message system(std::vector<std::string> texts) {
  std::vector<ContentBlock> blocks;
  for (auto& t : texts) blocks.push_back(ContentBlock::text(std::move(t)));
  return Message::create(Role::kSystem, std::move(blocks));
}

// The required arguments are optionals, so a test can leave out origin, parent or root and check
// that such a record is passed over.
sl::SessionInit init(std::optional<sl::SessionOrigin> origin, std::optional<std::string> parent,
                     std::optional<std::string> root, bool continuable = false) {
  sl::SessionInit i;
  i.origin = origin;
  i.parent_session = std::move(parent);
  i.root_session = std::move(root);
  i.continuable = continuable;
  return i;
}

// Covers the paths where nothing matches, among them the early returns that protect back() and
// pointer dereferences.
TEST(LogVisitors, AnEmptyLogGivesEveryNoneResult) {
  const derive::Records none;
  EXPECT_EQ(title_source(none), std::nullopt);
  EXPECT_EQ(last_system_prompt(none), std::nullopt);
  EXPECT_FALSE(has_earlier_human_text(none));
  // kNotFound rather than the default kNotLooked: without a turn_end the search goes on to the
  // step ends and finds none.
  EXPECT_EQ(turn_closed(none, 1), (TurnClosed{false, TurnClosed::StepEnd::kNotFound}));
  EXPECT_EQ(last_turn_outcome(none), TurnOutcome{});
  EXPECT_EQ(last_ended_turn(none), std::nullopt);
  EXPECT_EQ(latest_turns(none), LatestTurns{});
  EXPECT_EQ(parent_link(none), std::nullopt);
  EXPECT_EQ(root_session(none), std::nullopt);
}

TEST(LogVisitors, TitleSourceIsTheNewestRename) {
  LogBuilder log;
  log.add(sl::SessionRename{"a", sl::RenameSource::kUser});
  log.add(sl::SessionRename{"b", sl::RenameSource::kProvider});
  // A message after the renames makes the newest record differ from the newest rename.
  log.add(user("hi"));
  EXPECT_EQ(title_source(log.records()), sl::RenameSource::kProvider);
}

TEST(LogVisitors, LastSystemPromptJoinsTheNewestSystemMessageWithoutSeparator) {
  LogBuilder log;
  log.add(system({"old"}));
  // The space belongs to the first block, so "new prompt" comes out only if nothing is put between
  // the blocks. The older "old" must not appear.
  log.add(system({"new ", "prompt"}));
  log.add(user("later"));
  EXPECT_EQ(last_system_prompt(log.records()), "new prompt");
}

TEST(LogVisitors, HumanTextIgnoresInjectedAndEmptyMessages) {
  // What titles read of a conversation: typed user text only.
  std::vector<Message> conversation = {
      Message::create(Role::kUser, {ContentBlock::text("a"), ContentBlock::text("b")}),
      assistant("answer"),
      with_source(user("injected")),
      user(""),
  };
  std::vector<std::string> texts;
  for (const auto& m : conversation) {
    if (auto t = human_text(m)) texts.push_back(*t);
  }
  // Only the first message passes: the second has the wrong role, the third has a source and the
  // fourth has empty text. Its two blocks are joined by one space.
  EXPECT_EQ(texts, std::vector<std::string>{"a b"});

  LogBuilder log;
  log.add(with_source(user("context")));
  log.add(user(""));
  log.add(assistant("hello"));
  // Each of the three records fails for a different reason: a source, an empty text, the assistant
  // role. The typed message added next is the first to count.
  EXPECT_FALSE(has_earlier_human_text(log.records()));
  log.add(user("typed"));
  EXPECT_TRUE(has_earlier_human_text(log.records()));
}

TEST(LogVisitors, TurnClosedLooksAtTheNewestTwentyRecordsOnly) {
  using S = TurnClosed::StepEnd;
  struct Case {
    std::string_view what;
    std::vector<sl::LogEntryType> records;
    TurnClosed expected;
  };
  // All cases ask about turn 3. The first puts the end of turn 4 after that of turn 3, so the
  // search has to pass over a newer turn_end of another turn.
  const std::vector<Case> cases = {
      {"turn_end of the turn", {sl::TurnEnd{3, "completed"}, sl::TurnEnd{4, "completed"}}, {true, S::kNotLooked}},
      {"only another turn's turn_end", {sl::TurnEnd{2, "completed"}}, {false, S::kNotFound}},
      {"completing step_end", {sl::StepEnd{3, 1, true, "stop"}}, {false, S::kCompleting}},
      {"continuing step_end, newest wins",
       {sl::StepEnd{3, 1, true, std::nullopt}, sl::StepEnd{3, 2, false, std::nullopt}},
       {false, S::kContinuing}},
      {"unmarked step_end", {sl::StepEnd{3, 1, std::nullopt, std::nullopt}}, {false, S::kUnmarked}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    // A new log for each case keeps the records of one case out of the window of the next.
    LogBuilder log;
    for (const auto& r : c.records) log.add(r);
    EXPECT_EQ(turn_closed(log.records(), 3), c.expected);
  }

  // 20 records after the turn_end and the step_end push them out of view.
  LogBuilder log;
  log.add(sl::StepEnd{3, 1, true, std::nullopt});
  log.add(sl::TurnEnd{3, "completed"});
  // The turn_end and 19 rewinds fill the window of 20 exactly, so the turn_end is its oldest
  // record and still counts. The step_end, one further back, is already outside.
  for (int i = 0; i < 19; ++i) log.add(sl::Rewind{0});
  EXPECT_EQ(turn_closed(log.records(), 3), (TurnClosed{true, S::kNotLooked}));
  // The twentieth rewind pushes the turn_end out as well. Neither record is visible now, so the
  // answer changes from ended to kNotFound although the log still holds both.
  log.add(sl::Rewind{0});
  EXPECT_EQ(turn_closed(log.records(), 3), (TurnClosed{false, S::kNotFound}));
}

TEST(LogVisitors, LastTurnOutcome) {
  LogBuilder log;
  log.add(sl::TurnStart{1});
  log.add(assistant("first\u00a0answer"));
  Message two_blocks =
      Message::create(Role::kAssistant, {ContentBlock::text("line 1"), ContentBlock::text("line 2")});
  log.add(two_blocks);
  log.add(sl::TurnEnd{1, "max-tokens"});
  // The newer of the two assistant messages supplies the text, and its blocks are joined by a line
  // break. The reason is passed on as recorded.
  EXPECT_EQ(last_turn_outcome(log.records()), (TurnOutcome{"max-tokens", "line 1\nline 2"}));

  // A newer turn started and did not end: the previous outcome reads
  // "interrupted"; an assistant message of tool calls only is skipped.
  log.add(sl::TurnStart{2});
  log.add(Message::create(Role::kAssistant,
                          {ContentBlock{protocol::message::ToolCall{"c1", "read", nullptr}}}));
  // The newest turn_end is of turn 1 and the newest start of turn 2, so 1 < 2 turns "max-tokens"
  // into "interrupted". The text still comes from turn 1.
  EXPECT_EQ(last_turn_outcome(log.records()), (TurnOutcome{"interrupted", "line 1\nline 2"}));
  EXPECT_EQ(latest_turns(log.records()), (LatestTurns{2, 1}));
  // A started turn does not move this value; only a turn_end does.
  EXPECT_EQ(last_ended_turn(log.records()), 1u);
}

TEST(LogVisitors, LineageOfASubagent) {
  LogBuilder log;
  log.add(init(sl::SessionOrigin::kFresh, std::nullopt, std::nullopt));
  // Has a root but no origin, which shows that root_session does not depend on the origin while
  // parent_link does.
  log.add(init(std::nullopt, std::nullopt, "root-1"));
  EXPECT_EQ(parent_link(log.records()), std::nullopt);  // no subagent origin
  EXPECT_EQ(root_session(log.records()), "root-1");

  log.add(init(sl::SessionOrigin::kSubagent, "parent-a", "root-2", true));
  log.add(init(sl::SessionOrigin::kFork, "parent-b", std::nullopt));
  // The fork record is newer and names parent-b, but only a subagent origin is accepted, so the
  // walk goes back to the record before it.
  EXPECT_EQ(parent_link(log.records()), (ParentLink{"parent-a", true}));
  EXPECT_EQ(root_session(log.records()), "root-1");  // the oldest that names one
}

// The reads that use the store's index, after every record of a log with
// every kind of record they look for, against walks over all records.
TEST(LogVisitors, IndexedReadsAgreeWithAWalkAfterEveryRecord) {
  // Checks each prefix of the log, so an index that is wrong only for a while after some record is
  // caught too.
  derive::test::for_each_indexed_prefix(derive::test::varied_log(), [](const derive::Records& r,
                                                                      const derive::IndexedRecords& indexed) {
    std::optional<std::string> system;
    std::optional<sl::RenameSource> source;
    bool human = false;
    for (const sl::LogEntry& e : r) {
      // Overwritten at each rename on the way forward, so the last value left is the newest one,
      // as the indexed lookup must return; `system` works the same way.
      if (const auto* rename = std::get_if<sl::SessionRename>(&e.kind)) source = rename->source;
      const auto* m = std::get_if<sl::Message>(&e.kind);
      if (m && m->message.role == Role::kSystem) system = m->message.text();
      // This walk leaves out failed turns, unlike has_earlier_human_text. The two agree only while
      // each prefix with a human text has one outside the unanswered failed turns; keep that in
      // mind when changing varied_log.
      human = human || (m && is_human_with_text(m->message));
    }
    EXPECT_EQ(last_system_prompt(indexed), system);
    EXPECT_EQ(title_source(indexed), source);
    EXPECT_EQ(has_earlier_human_text(indexed), human);
  });
}

TEST(LogVisitors, ReadLogRunsOverTheStoreRecords) {
  auto store = persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4());
  ASSERT_TRUE(store->append_best_effort(sl::SessionRename{"t", sl::RenameSource::kUser}).ok());
  // title_source takes IndexedRecords, so read_log goes through the store's index here.
  EXPECT_EQ(read_log(*store, title_source), sl::RenameSource::kUser);
  // The function returns a plain count, so nothing refers to the records once the read lock is
  // released.
  EXPECT_EQ(read_log(*store, [](derive::Records r) { return r.size(); }), 1u);
}

}  // namespace
}  // namespace brelm::agent
