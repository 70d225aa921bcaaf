/*
 * Builds logs and messages for the derivation tests and compares derived results. LogBuilder
 * numbers and times the records, the small factories make the messages and records put into it,
 * and varied_log() combines them into one log whose spans and rewinds refer to each other by seq.
 * The expect functions compare state kept across appends with state computed anew from the same
 * records.
 */
#include "derive/test_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

namespace brelm::derive::test {

uint64_t LogBuilder::add(sl::LogEntryType kind, std::optional<int64_t> at_ms) {
  // A given time also moves the clock for what follows: after a record at 5000, the next one
  // without a time gets 6000.
  const int64_t ms = at_ms.value_or(last_ms_ + 1000);
  last_ms_ = ms;
  // The seq is taken from the size before the append, so it is one more than the record's
  // position: position 0 has seq 1.
  records_.push_back(sl::LogEntry::create(records_.size() + 1, std::move(kind),
                                          base::WallTime{std::chrono::milliseconds(ms)}));
  return records_.back().seq;
}

uint64_t LogBuilder::add(Message m, std::optional<int64_t> at_ms) {
  return add(sl::Message{0, 0, std::move(m)}, at_ms);
}

Message user(std::string text) {
  return Message::create(Role::kUser, {ContentBlock::text(std::move(text))});
}

Message assistant(std::string text, std::initializer_list<std::string_view> call_ids) {
  // The text block is there even when `text` is empty, so calls start at the second block.
  std::vector<ContentBlock> blocks{ContentBlock::text(std::move(text))};
  for (std::string_view id : call_ids) {
    blocks.push_back(ContentBlock{protocol::message::ToolCall{std::string(id), "bash", nullptr}});
  }
  return Message::create(Role::kAssistant, std::move(blocks));
}

protocol::ToolResultData result(std::string_view call_id, std::string rendered) {
  // Braced initialisers are evaluated left to right, so the JSON value is built from `rendered`
  // before the last use moves the string away.
  return {std::string(call_id), json::Value(rendered), std::move(rendered), false};
}

Message results(std::initializer_list<std::string_view> call_ids) {
  std::vector<ContentBlock> blocks;
  for (std::string_view id : call_ids) {
    blocks.push_back(ContentBlock{result(id, "done " + std::string(id))});
  }
  // Results travel under the user role here, so an index lists them with Role::kUser and not with
  // Role::kTool.
  return Message::create(Role::kUser, std::move(blocks));
}

// Passing 0 for `first` leaves the summary without a span of its own; RecordIndex then uses the
// span of the compaction still open, or records none if there is none.
sl::CompactionSummary summary(Message m, uint64_t first, uint64_t last) {
  return {std::move(m), first, last, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

sl::StepEnd step_end(uint64_t turn, uint64_t step) {
  return {turn, step, std::nullopt, std::nullopt};
}

Message with_source(Message m, protocol::source::MessageSource source) {
  m.source = std::move(source);
  return m;
}

void for_each_indexed_prefix(
    const std::vector<sl::LogEntry>& all,
    const std::function<void(const Records&, const IndexedRecords&)>& check) {
  RecordIndex index;
  for (size_t n = 0; n <= all.size(); ++n) {
    SCOPED_TRACE("records: " + std::to_string(n));
    const Records r = Records(all).first(n);
    index.sync(r);
    // The IndexedRecords only points at the shared index, and the next sync() changes it, so
    // `check` must not keep it past the call.
    check(r, IndexedRecords(r, index));
  }
}

// The seqs in the right-hand comments are what the spans and rewinds below name, and the tests
// also pick records by position. Inserting or removing a line shifts them all, so new records are
// easiest to add at the end.
std::vector<sl::LogEntry> varied_log() {
  namespace src = protocol::source;
  auto instructions = [](std::string scope, std::string path) {
    return src::AgentInstructions{{{src::InstructionAction::kSet, std::move(scope),
                                    std::move(path), std::nullopt}},
                                  false, std::nullopt};
  };
  auto runtime = [](std::string text) {
    return with_source(user(std::move(text)), {src::RuntimeContext{"snapshot", "snapshot"}});
  };
  auto system = [](std::string text) {
    return Message::create(Role::kSystem, {ContentBlock::text(std::move(text))});
  };
  LogBuilder b;
  b.add(system("S1"));                                                      // 1
  b.add(user("hi"));                                                        // 2
  b.add(assistant("hello"));                                                // 3
  b.add(with_source(user("time 1"), {src::TimeContext{}}));                 // 4
  b.add(runtime("rc1"));                                                    // 5
  b.add(with_source(user("skills"), {src::SkillCatalog{{{"a", "first"}}}}));  // 6
  b.add(with_source(user("agents"), {instructions("project", "AGENTS.md")}));  // 7
  b.add(sl::SessionRename{"named", sl::RenameSource::kProvider});           // 8
  b.add(assistant("a2", {"c1"}));                                           // 9
  b.add(sl::CompactionStart{2, 7});                                         // 10
  // Its span starts at 0, so it takes 2..7 from the start above. It has to come before the
  // CompactionEnd, which clears the open span.
  b.add(summary(user("summary 2-7"), 0, 0));                                // 11
  b.add(sl::CompactionEnd{});                                               // 12
  b.add(results({"c1"}));                                                   // 13
  b.add(runtime("rc2"));                                                    // 14
  b.add(sl::Rewind{13});                                                    // 15: kills 14
  b.add(system("S2"));                                                      // 16
  // No compaction is open at this point; the summary hides 13..16 through its own span.
  b.add(summary(user("summary 13-16"), 13, 16));                            // 17
  // With the summary at 17 dead, 13 and 16 are visible again, while 14 stays hidden by the rewind
  // at 15.
  b.add(sl::Rewind{16});                                                    // 18: kills 17
  b.add(with_source(user("time 2"), {src::TimeContext{}}));                 // 19
  // A system message with a time source: it must appear both in the system role's list and in the
  // time context list.
  b.add(with_source(Message::create(Role::kSystem, {ContentBlock::text("sys time")}),
                    {src::TimeContext{}}));                                 // 20
  // The dead range also takes in the summary at 11, so the span 2..7 it had hidden comes back into
  // view.
  b.add(sl::Rewind{9});                                                     // 21: kills 10..20
  b.add(sl::SessionRename{"mine", sl::RenameSource::kUser});                // 22
  b.add(with_source(user("agents 2"), {instructions("user", "~/AGENTS.md")}));  // 23
  b.add(with_source(user("skills 2"), {src::SkillCatalog{}}));              // 24
  b.add(runtime("rc3"));                                                    // 25
  b.add(user("tail"));                                                      // 26
  // This live summary covers all earlier dead ranges, so they merge into 2..26, leaving 1 and 27
  // onwards visible.
  b.add(summary(user("summary 2-26"), 2, 26));                              // 27
  b.add(assistant("last"));                                                 // 28
  b.add(with_source(user("time 3"), {src::TimeContext{}}));                 // 29
  return b.records();
}

void expect_same_conversation(const std::vector<Message>& cached,
                                     const std::vector<Message>& fresh,
                                     std::span<const sl::LogEntry> records) {
  std::set<std::string> logged;
  for (const sl::LogEntry& e : records) {
    if (const auto* m = std::get_if<sl::Message>(&e.kind)) logged.insert(m->message.id.to_string());
  }
  // An assertion, not an expectation: it returns on a size mismatch, before the loop could read
  // past the end of `cached`.
  ASSERT_EQ(cached.size(), fresh.size());
  for (size_t i = 0; i < fresh.size(); ++i) {
    Message c = cached[i];
    // Only an id the log does not hold is overwritten, and only in the copy. A message that was
    // logged must match in its id as well.
    if (!logged.contains(fresh[i].id.to_string())) c.id = fresh[i].id;
    EXPECT_EQ(c, fresh[i]) << "message " << i;
  }
}

void expect_same_index(const RecordIndex& kept, std::span<const sl::LogEntry> records) {
  namespace src = protocol::source;
  RecordIndex fresh;
  fresh.sync(records);
  auto same = [](RecordIndex::Positions a, RecordIndex::Positions b) {
    // The form with both ends given also returns false when the lengths differ, so a list that is
    // merely a prefix of the other fails.
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  };
  EXPECT_EQ(kept.covered(), records.size());
  EXPECT_EQ(kept.hidden_ranges(), fresh.hidden_ranges());
  EXPECT_TRUE(same(kept.of_kind<sl::Message>(), fresh.of_kind<sl::Message>()));
  EXPECT_TRUE(same(kept.of_kind<sl::SessionRename>(), fresh.of_kind<sl::SessionRename>()));
  for (Role r : {Role::kSystem, Role::kUser, Role::kAssistant, Role::kTool}) {
    EXPECT_TRUE(same(kept.messages_with_role(r), fresh.messages_with_role(r)));
  }
  EXPECT_TRUE(same(kept.messages_with_source<src::TimeContext>(),
                   fresh.messages_with_source<src::TimeContext>()));
  EXPECT_TRUE(same(kept.messages_with_source<src::RuntimeContext>(),
                   fresh.messages_with_source<src::RuntimeContext>()));
  EXPECT_TRUE(same(kept.messages_with_source<src::SkillCatalog>(),
                   fresh.messages_with_source<src::SkillCatalog>()));
  EXPECT_TRUE(same(kept.messages_with_source<src::AgentInstructions>(),
                   fresh.messages_with_source<src::AgentInstructions>()));
}

}  // namespace brelm::derive::test
