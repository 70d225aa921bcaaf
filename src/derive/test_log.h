// Test helper: session logs built record by record. Test-only; defined in
// test_log.cc (library brelm_derive_test_support).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "derive/record_index.h"
#include "protocol/message.h"
#include "session_log/entry.h"

namespace brelm::derive::test {

namespace sl = session_log;
using protocol::Message;
using protocol::Role;
using protocol::message::ContentBlock;

// Records numbered from seq 1; each one a second after the previous unless
// its time is given.
class LogBuilder {
 public:
  // Appends `kind`; returns its seq.
  uint64_t add(sl::LogEntryType kind, std::optional<int64_t> at_ms = std::nullopt);
  uint64_t add(Message m, std::optional<int64_t> at_ms = std::nullopt);

  uint64_t next_seq() const { return records_.size() + 1; }
  const std::vector<sl::LogEntry>& records() const { return records_; }

 private:
  std::vector<sl::LogEntry> records_;
  int64_t last_ms_ = 1'765'843'200'000;
};

Message user(std::string text);

// An assistant message: `text`, then one call per id (tool "bash").
Message assistant(std::string text, std::initializer_list<std::string_view> call_ids = {});

protocol::ToolResultData result(std::string_view call_id, std::string rendered);

// A user message holding one result per id, rendered "done <id>".
Message results(std::initializer_list<std::string_view> call_ids);

sl::CompactionSummary summary(Message m, uint64_t first, uint64_t last);

sl::StepEnd step_end(uint64_t turn, uint64_t step);

Message with_source(Message m, protocol::source::MessageSource source);

// Calls `check(records, indexed)` for every prefix of `all`, from none to
// all of them, with one index synced as the records arrive, the way the
// store keeps it.
void for_each_indexed_prefix(
    const std::vector<sl::LogEntry>& all,
    const std::function<void(const Records&, const IndexedRecords&)>& check);

// A log with every kind of record the turn engine's newest-first reads look
// for (system prompts, renames, time and runtime contexts, skill catalogues,
// instruction changes, plain exchange messages), hidden in every way: a
// compaction with an open start, one with its own span, rewinds inside
// rewinds, a rewind that kills a summary, a compaction of almost all.
std::vector<sl::LogEntry> varied_log();

// `cached` equals `fresh` field by field; messages the derivation made
// (ids not among the logged messages of `records`) may differ in their ids.
void expect_same_conversation(const std::vector<Message>& cached,
                              const std::vector<Message>& fresh,
                              std::span<const sl::LogEntry> records);

// `kept` (an index synced as records arrived) indexes what a fresh index
// of `records` does.
void expect_same_index(const RecordIndex& kept, std::span<const sl::LogEntry> records);

}  // namespace brelm::derive::test
