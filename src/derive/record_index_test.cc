/*
 * Checks the incrementally built index against plain full scans of the same records. One index is
 * synced with ever longer prefixes of a log, and after each step its hidden ranges, position lists
 * and backward walks are compared with results computed from scratch. The tests feed this
 * comparison a regular log and one with swapped seqs, then check separately that a shorter log and
 * a reset lead to a fresh pass.
 */
#include "derive/record_index.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "derive/test_log.h"

namespace brelm::derive {
namespace {

using namespace test;
namespace src = protocol::source;
using Positions = std::vector<uint32_t>;

// The reference for the position lists: it tests every record in log order, so its result is
// oldest first like the index's.
Positions scan(Records records, const std::function<bool(const sl::LogEntry&)>& take) {
  Positions out;
  for (size_t i = 0; i < records.size(); ++i) {
    if (take(records[i])) out.push_back(static_cast<uint32_t>(i));
  }
  return out;
}

const Message* message_of(const sl::LogEntry& e) {
  const auto* m = std::get_if<sl::Message>(&e.kind);
  return m ? &m->message : nullptr;
}

// False for a record that is no message and for a message without a source, so it can be run over
// the whole log.
template <class Source>
bool has_source(const sl::LogEntry& e) {
  const Message* m = message_of(e);
  return m && m->source && std::holds_alternative<Source>(m->source->value);
}

// The index of `records`, built one record at a time, against scans of
// the same records after every record.
void expect_agrees_after_every_record(const std::vector<sl::LogEntry>& all) {
  RecordIndex index;
  // Starts at the empty log. Since the index outlives the loop body, each later sync() folds in
  // exactly one record, and state left wrong by an earlier step shows up in the following ones.
  for (size_t n = 0; n <= all.size(); ++n) {
    SCOPED_TRACE("records: " + std::to_string(n));
    const Records records = Records(all).first(n);
    index.sync(records);
    ASSERT_EQ(index.covered(), n);

    const std::vector<SeqRange> ranges = surface_hidden_ranges(records);
    EXPECT_EQ(index.hidden_ranges(), ranges);
    const SpanIndex hidden(ranges);
    // Also asks about seq 0, which no record here carries, and about seqs beyond the current
    // prefix, where both sides must still agree.
    for (uint64_t seq = 0; seq <= all.size() + 2; ++seq) {
      EXPECT_EQ(index.hidden(seq), hidden.contains(seq)) << "seq " << seq;
    }

    // Pairs a list from the index with the predicate that finds the same records by scanning. The
    // positions are a view into the index, valid until the next sync(), so the table is built anew
    // for each prefix.
    struct Category {
      std::string name;
      RecordIndex::Positions positions;
      std::function<bool(const sl::LogEntry&)> take;
    };
    auto role = [](Role r) {
      return [r](const sl::LogEntry& e) { return message_of(e) && message_of(e)->role == r; };
    };
    const std::vector<Category> categories = {
        {"messages", index.of_kind<sl::Message>(), [](const auto& e) { return message_of(e); }},
        {"renames", index.of_kind<sl::SessionRename>(),
         [](const auto& e) { return std::holds_alternative<sl::SessionRename>(e.kind); }},
        {"rewinds", index.of_kind<sl::Rewind>(),
         [](const auto& e) { return std::holds_alternative<sl::Rewind>(e.kind); }},
        {"system", index.messages_with_role(Role::kSystem), role(Role::kSystem)},
        {"user", index.messages_with_role(Role::kUser), role(Role::kUser)},
        {"assistant", index.messages_with_role(Role::kAssistant), role(Role::kAssistant)},
        {"time", index.messages_with_source<src::TimeContext>(), has_source<src::TimeContext>},
        {"runtime", index.messages_with_source<src::RuntimeContext>(),
         has_source<src::RuntimeContext>},
        {"skills", index.messages_with_source<src::SkillCatalog>(), has_source<src::SkillCatalog>},
        {"instructions", index.messages_with_source<src::AgentInstructions>(),
         has_source<src::AgentInstructions>},
    };
    for (const Category& c : categories) {
      SCOPED_TRACE(c.name);
      const Positions want = scan(records, c.take);
      EXPECT_EQ(Positions(c.positions.begin(), c.positions.end()), want);
      // Visible ones newest first, as a backward walk that checks each.
      Positions visible_want;
      for (auto it = want.rbegin(); it != want.rend(); ++it) {
        if (!hidden.contains(records[*it].seq)) visible_want.push_back(*it);
      }
      Positions visited;
      index.visit_visible_backwards(records, c.positions, [&](const sl::LogEntry& e) {
        // The walk hands out references into `records` itself, so the distance from its start is
        // the record's position.
        visited.push_back(static_cast<uint32_t>(&e - records.data()));
        // Returning false keeps the walk going through every visible record; the second walk
        // returns true and must stop after the newest one.
        return false;
      });
      EXPECT_EQ(visited, visible_want);
      Positions first;
      index.visit_visible_backwards(records, c.positions, [&](const sl::LogEntry& e) {
        first.push_back(static_cast<uint32_t>(&e - records.data()));
        return true;
      });
      EXPECT_EQ(first, visible_want.empty() ? Positions{} : Positions{visible_want.front()});
    }
  }
}

TEST(RecordIndex, AfterEveryRecordAgreesWithAFullScan) {
  expect_agrees_after_every_record(varied_log());
}

// A damaged file can hold records out of seq order; the walk then checks
// every record instead of jumping over hidden stretches.
TEST(RecordIndex, RecordsOutOfSeqOrderAgreeToo) {
  std::vector<sl::LogEntry> records = varied_log();
  // Position 2 now carries seq 13 and position 3 still seq 4, so the index stops treating seqs as
  // ascending from the fourth record on.
  std::swap(records[2].seq, records[12].seq);
  std::swap(records[18].seq, records[25].seq);
  expect_agrees_after_every_record(records);
}

// A shorter log than the one seen, or one changed in place after reset(),
// is indexed again.
TEST(RecordIndex, ShorterLogAndResetIndexAgain) {
  std::vector<sl::LogEntry> records = varied_log();
  RecordIndex index;
  index.sync(records);
  index.sync(Records(records).first(5));
  EXPECT_EQ(index.covered(), 5u);
  // The first five records hold the user messages "hi", "time 1" and "rc1". The first compaction
  // and rewind come later, so nothing is hidden yet.
  EXPECT_EQ(index.messages_with_role(Role::kUser).size(), 3u);
  EXPECT_TRUE(index.hidden_ranges().empty());

  index.sync(records);
  // Replaces the system message "S1" without changing the log's length. A plain sync() would find
  // nothing new to fold, hence the reset(). Two system messages remain, and a rewind to 0 at seq 1
  // has no records between to hide.
  records[0].kind = sl::Rewind{0};
  index.reset();
  index.sync(records);
  EXPECT_EQ(index.messages_with_role(Role::kSystem).size(), 2u);
  EXPECT_EQ(index.of_kind<sl::Rewind>().front(), 0u);
  EXPECT_EQ(index.hidden_ranges(), surface_hidden_ranges(records));
}

}  // namespace
}  // namespace brelm::derive
