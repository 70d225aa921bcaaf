// Test helper: session logs built record by record. Header-only, test-only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  uint64_t add(sl::LogEntryType kind, std::optional<int64_t> at_ms = std::nullopt) {
    const int64_t ms = at_ms.value_or(last_ms_ + 1000);
    last_ms_ = ms;
    records_.push_back(sl::LogEntry::create(records_.size() + 1, std::move(kind),
                                            base::WallTime{std::chrono::milliseconds(ms)}));
    return records_.back().seq;
  }
  uint64_t add(Message m, std::optional<int64_t> at_ms = std::nullopt) {
    return add(sl::Message{0, 0, std::move(m)}, at_ms);
  }

  uint64_t next_seq() const { return records_.size() + 1; }
  const std::vector<sl::LogEntry>& records() const { return records_; }

 private:
  std::vector<sl::LogEntry> records_;
  int64_t last_ms_ = 1'765'843'200'000;
};

inline Message user(std::string text) {
  return Message::create(Role::kUser, {ContentBlock::text(std::move(text))});
}

// An assistant message: `text`, then one call per id (tool "bash").
inline Message assistant(std::string text, std::initializer_list<std::string_view> call_ids = {}) {
  std::vector<ContentBlock> blocks{ContentBlock::text(std::move(text))};
  for (std::string_view id : call_ids) {
    blocks.push_back(ContentBlock{protocol::message::ToolCall{std::string(id), "bash", nullptr}});
  }
  return Message::create(Role::kAssistant, std::move(blocks));
}

inline protocol::ToolResultData result(std::string_view call_id, std::string rendered) {
  return {std::string(call_id), json::Value(rendered), std::move(rendered), false};
}

// A user message holding one result per id, rendered "done <id>".
inline Message results(std::initializer_list<std::string_view> call_ids) {
  std::vector<ContentBlock> blocks;
  for (std::string_view id : call_ids) {
    blocks.push_back(ContentBlock{result(id, "done " + std::string(id))});
  }
  return Message::create(Role::kUser, std::move(blocks));
}

inline sl::CompactionSummary summary(Message m, uint64_t first, uint64_t last) {
  return {std::move(m), first, last, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

inline sl::StepEnd step_end(uint64_t turn, uint64_t step) {
  return {turn, step, std::nullopt, std::nullopt};
}

// `cached` equals `fresh` field by field; messages the derivation made
// (ids not among the logged messages of `records`) may differ in their ids.
inline void expect_same_conversation(const std::vector<Message>& cached,
                                     const std::vector<Message>& fresh,
                                     std::span<const sl::LogEntry> records) {
  std::set<std::string> logged;
  for (const sl::LogEntry& e : records) {
    if (const auto* m = std::get_if<sl::Message>(&e.kind)) logged.insert(m->message.id.to_string());
  }
  ASSERT_EQ(cached.size(), fresh.size());
  for (size_t i = 0; i < fresh.size(); ++i) {
    Message c = cached[i];
    if (!logged.contains(fresh[i].id.to_string())) c.id = fresh[i].id;
    EXPECT_EQ(c, fresh[i]) << "message " << i;
  }
}

}  // namespace brelm::derive::test
