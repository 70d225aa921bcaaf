#include "session_log/entry.h"

#include <chrono>
#include <type_traits>

namespace brelm::session_log {

// The only place the variant's copy, move, destruction and comparison are
// compiled; the header promises these never throw where a std::variant
// of the same alternatives would not.
static_assert(std::is_nothrow_default_constructible_v<LogEntryType::Base>);
static_assert(std::is_nothrow_move_constructible_v<LogEntryType::Base>);
static_assert(std::is_nothrow_move_assignable_v<LogEntryType::Base>);
LogEntryType::LogEntryType() noexcept = default;
LogEntryType::LogEntryType(const LogEntryType&) = default;
LogEntryType::LogEntryType(LogEntryType&&) noexcept = default;
LogEntryType& LogEntryType::operator=(const LogEntryType&) = default;
LogEntryType& LogEntryType::operator=(LogEntryType&&) noexcept = default;
LogEntryType::~LogEntryType() = default;
bool operator==(const LogEntryType& a, const LogEntryType& b) {
  return static_cast<const LogEntryType::Base&>(a) == static_cast<const LogEntryType::Base&>(b);
}

size_t match_entry_type_tag(std::string_view tag) {
  // The unknown tag itself never names a kind: a line that says "unknown"
  // is a tombstone like any other tag this build does not know.
  for (size_t i = 0; i < kUnknownKind; ++i) {
    if (kEntryTags[i] == tag) return i;
  }
  return kUnknownKind;
}

bool kind_is_ignorable(const LogEntryType& kind) {
  return std::holds_alternative<UserQuestion>(kind) ||
         std::holds_alternative<UserQuestionSettled>(kind) ||
         std::holds_alternative<ApprovalRequest>(kind) ||
         std::holds_alternative<ApprovalRequestSettled>(kind) ||
         std::holds_alternative<ToolMode>(kind) || std::holds_alternative<CodeCellDispatch>(kind);
}

LogEntry LogEntry::create(uint64_t seq, LogEntryType kind, base::WallTime now) {
  LogEntry e;
  e.seq = seq;
  e.ignorable = kind_is_ignorable(kind);
  e.kind = std::move(kind);
  const auto since_epoch = now.time_since_epoch();
  e.at = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
  e.ts_ms = std::chrono::floor<std::chrono::milliseconds>(since_epoch).count();
  return e;
}

}  // namespace brelm::session_log
