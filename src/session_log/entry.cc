#include "session_log/entry.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace brelm::session_log {

// The only place the variant's copy, move, destruction and comparison are
// compiled; the header promises these never throw where a std::variant
// of the same alternatives would not.
static_assert(std::is_nothrow_default_constructible_v<LogEntryType::Base>);
static_assert(std::is_nothrow_move_constructible_v<LogEntryType::Base>);
static_assert(std::is_nothrow_move_assignable_v<LogEntryType::Base>);
// A live session keeps every record of its log in memory, each as large as
// the largest kind: a kind that grows past this bound grows them all. Keep
// large members that most records leave absent in a base::Boxed.
static_assert(sizeof(LogEntry) <= 200, "a record kind outgrew the in-memory entry");
LogEntryType::LogEntryType() noexcept = default;
LogEntryType::LogEntryType(const LogEntryType&) = default;
LogEntryType::LogEntryType(LogEntryType&&) noexcept = default;
LogEntryType& LogEntryType::operator=(const LogEntryType&) = default;
LogEntryType& LogEntryType::operator=(LogEntryType&&) noexcept = default;
LogEntryType::~LogEntryType() = default;
LogEntryType::LogEntryType(Message v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(TurnStart v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(TurnEnd v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(StepStart v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(StepEnd v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(FirstToken v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(StreamEnd v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(LlmRetry v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(LlmRetryStarted v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(ToolCall v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(ToolResult v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(CompactionStart v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(CompactionSummary v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(CompactionEnd v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(CompactionPrune v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(Rewind v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(SessionRename v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(ModelSelection v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(QueuePush v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(QueueEdit v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(QueueRemove v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(TodoUpdate v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(GoalCreate v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(GoalUpdate v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(Usage v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(StepError v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(UserQuestion v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(UserQuestionSettled v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(ApprovalRequest v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(ApprovalRequestSettled v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(SessionInit v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(PlanMode v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(ReadGrants v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(ToolMode v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(JobStarted v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(JobFinished v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(SubagentCatalog v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(SeedBoundary v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(CodeCellDispatch v) : variant(std::move(v)) {}
LogEntryType::LogEntryType(Unknown v) : variant(std::move(v)) {}
bool operator==(const LogEntryType& a, const LogEntryType& b) {
  return static_cast<const LogEntryType::Base&>(a) == static_cast<const LogEntryType::Base&>(b);
}

namespace {

// Every line read names its kind, so tags are found through a small open
// hash table rather than by comparing each of them in turn. The hash takes
// a tag's length and three of its bytes, with no loop over the text: a
// listing looks up the tag of every line it meets.
constexpr size_t kTagSlots = 128;  // a power of two, well above the kinds

constexpr size_t tag_hash(std::string_view tag) {
  const size_t n = tag.size();
  if (n == 0) return 0;
  const auto byte = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(tag[i])); };
  const size_t h = n * 97 + byte(0) * 31 + byte(n / 2) * 131 + byte(n - 1) * 7;
  return (h ^ (h >> 7)) & (kTagSlots - 1);
}

// Slot -> kind + 1; 0 for an empty slot.
constexpr std::array<uint8_t, kTagSlots> make_tag_table() {
  std::array<uint8_t, kTagSlots> slots{};
  // The unknown tag itself never names a kind: a line that says "unknown"
  // is a tombstone like any other tag this build does not know.
  for (size_t i = 0; i < kUnknownKind; ++i) {
    size_t s = tag_hash(kEntryTags[i]);
    while (slots[s] != 0) s = (s + 1) & (kTagSlots - 1);
    slots[s] = static_cast<uint8_t>(i + 1);
  }
  return slots;
}

constexpr std::array<uint8_t, kTagSlots> kTagTable = make_tag_table();

}  // namespace

size_t match_entry_type_tag(std::string_view tag) {
  for (size_t s = tag_hash(tag); kTagTable[s] != 0; s = (s + 1) & (kTagSlots - 1)) {
    const size_t kind = kTagTable[s] - 1u;
    const std::string_view known = kEntryTags[kind];
    if (known.size() == tag.size() && std::memcmp(known.data(), tag.data(), tag.size()) == 0) {
      return kind;
    }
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
