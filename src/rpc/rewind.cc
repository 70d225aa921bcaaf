// session/rewind: cuts a session's conversation back to an earlier record
// by appending one `rewind` record; the log's projections skip what lies
// between. Refused while a turn runs, prompts wait, or a compaction or
// another rewind holds the session.
#include "rpc/rewind.h"

#include <string>
#include <type_traits>
#include <utility>

#include "actor/registry.h"
#include "agent/log_visitors.h"
#include "persistence/session_log.h"
#include "protocol/records.h"
#include "protocol/session_requests.h"
#include "rpc/internal/compact_guard.h"
#include "rpc/internal/handlers.h"
#include "rpc/live.h"
#include "server/state.h"

namespace brelm::rpc {

namespace sl = session_log;

// Decides by the exact static type of the record, so the chain of alternatives is the whole rule.
// A record type added to the log later counts as false until it is listed here.
bool counts_as_rewound(const sl::LogEntryType& kind) {
  return std::visit(
      [](const auto& record) {
        using T = std::decay_t<decltype(record)>;
        return std::is_same_v<T, sl::Message> || std::is_same_v<T, sl::TurnStart> ||
               std::is_same_v<T, sl::TurnEnd> || std::is_same_v<T, sl::StepStart> ||
               std::is_same_v<T, sl::StepEnd> || std::is_same_v<T, sl::LlmRetry> ||
               std::is_same_v<T, sl::LlmRetryStarted> || std::is_same_v<T, sl::ToolCall> ||
               std::is_same_v<T, sl::ToolResult> || std::is_same_v<T, sl::CompactionStart> ||
               std::is_same_v<T, sl::CompactionSummary> || std::is_same_v<T, sl::CompactionEnd> ||
               std::is_same_v<T, sl::StepError> || std::is_same_v<T, sl::UserQuestion> ||
               std::is_same_v<T, sl::UserQuestionSettled> || std::is_same_v<T, sl::ApprovalRequest> ||
               std::is_same_v<T, sl::ApprovalRequestSettled> || std::is_same_v<T, sl::CodeCellDispatch>;
      },
      static_cast<const sl::LogEntryType::Base&>(kind));
}

// With at_seq 4, head 9 and one dead range 6 to 7, records 5, 8 and 9 are weighed. If 8 is a
// bookkeeping record, the result is 2.
uint64_t count_rewound_entries(derive::Records records, uint64_t at_seq, uint64_t head,
                               std::span<const derive::SeqRange> dead) {
  const derive::SpanIndex cut(dead);
  uint64_t count = 0;
  for (const sl::LogEntry& e : records) {
    if (e.seq <= at_seq || e.seq > head || cut.contains(e.seq)) continue;
    count += counts_as_rewound(e.kind) ? 1 : 0;
  }
  return count;
}

namespace internal {

// Holds the session quiet, measures the cut, appends the record, ends the hold, tells the
// followers and answers. Each refusal returns before the append, so a refused call leaves the log
// as it was.
Reply handle_rewind(json::Value args, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::SessionRewindRequest>(args);
  if (!request) co_return bad_args("invalid args: ", request.error());
  std::variant<QuietSession, RemoteResult> taken =
      co_await take_quiet_session(state, request->session_id, "rewinding");
  if (auto* refused = std::get_if<RemoteResult>(&taken)) co_return std::move(*refused);
  // A reference into `taken`, which lives in the coroutine frame and so stays valid across the
  // awaits below.
  QuietSession& quiet = std::get<QuietSession>(taken);
  const std::shared_ptr<persistence::SessionLogStore>& log = quiet.log;

  const uint64_t at_seq = request->at_seq;
  // One pass over the records under the log's read lock, no copy.
  struct Cut {
    // An empty log keeps head 0, so at_seq 0 is accepted there and 1 or more is refused.
    uint64_t head = 0;
    uint64_t count = 0;
  };
  const Cut cut = agent::read_log(*log, [&](derive::Records records) {
    Cut out;
    if (!records.empty()) out.head = records.back().seq;
    // The lambda cannot end the coroutine itself, so it hands back the head with count 0 and the
    // check after the read refuses the call.
    if (at_seq > out.head) return out;
    // Derived before this call's own record is appended, so only the cuts of earlier rewinds are
    // left out of the count.
    const std::vector<derive::SeqRange> dead = derive::rewind_dead_ranges(records);
    out.count = count_rewound_entries(records, at_seq, out.head, dead);
    return out;
  });
  if (at_seq > cut.head) {
    co_return bad_request("at_seq " + std::to_string(at_seq) + " is beyond the session head (" +
                          std::to_string(cut.head) + "); the rewind prefix must exist");
  }
  sl::LogEntryType record(sl::Rewind{at_seq});
  // Comes before the event: when the append fails, followers never hear of a cut that the log does
  // not hold. An at_seq equal to the head also gets here and is recorded, with count 0.
  auto appended = co_await log->append(std::move(record));
  if (!appended) co_return internal_error("rewind failed: " + appended.error().message);
  // The hold ends before the event goes out, so a follower that answers the event with a new call
  // does not meet this rewind's own hold.
  quiet.guard->release();
  state.registry->emit_event(quiet.key, actor::Event{protocol::event::Rewound{at_seq}});

  json::Object out;
  out.insert_or_assign("session_id", request->session_id);
  out.insert_or_assign("at_seq", json::Value(at_seq));
  out.insert_or_assign("rewound_count", json::Value(cut.count));
  co_return RemoteResult::ok(std::move(out));
}

}  // namespace internal
}  // namespace brelm::rpc
