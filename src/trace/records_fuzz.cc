// Fuzz entry point of the compact trace and its records: any bytes as a
// session log, one record per line. The lines the session-log reader
// accepts go through the projection, open and sealed, and into records:
// each turn's time must add up to its length, every line must be one
// compact JSON object with the id it was given and no null outside a
// result shape, and a sidecar that holds every id must be given nothing.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/content.h"
#include "trace/internal/fuzz_input.h"
#include "trace/behavior_records.h"
#include "trace/compact.h"

namespace {

using namespace brelm;

bool null_free(const json::Content& v, std::string_view key) {
  if (v.is_null()) return false;
  if (const auto* seq = v.if_seq()) {
    for (const json::Content& e : *seq) {
      if (!null_free(e, key)) return false;
    }
  } else if (const auto* map = v.if_map()) {
    for (const auto& [k, e] : *map) {
      if (k.as_string() != "result_shape" && !null_free(e, k.as_string())) return false;
    }
  }
  return true;
}

bool adds_up(const trace::TraceTurn& t) {
  const trace::TimeBreakdown& b = t.time_breakdown_ms;
  __int128 sum = 0;
  for (int64_t v : {b.waiting_for_user, b.running_tools, b.waiting_for_subagents,
                    b.waiting_for_llm_first_token, b.llm_streaming, b.provider_server_tools,
                    b.waiting_for_background_jobs, b.idle_unaccounted}) {
    if (v < 0) return false;
    sum += v;
  }
  // A window's length saturates at the largest i64, and so may its parts.
  if (t.duration_ms) return sum == std::max<int64_t>(*t.duration_ms, 0) || sum >= INT64_MAX;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<session_log::LogEntry> entries = trace::fuzz::log_entries(data, size);
  const auto id = base::Uuid::v4_from_bytes({});
  const protocol::ClientIdentity device{"i", "macos", "x86_64", "p", "1", std::nullopt};
  for (const std::optional<int64_t> seal :
       {std::optional<int64_t>(), std::optional(std::numeric_limits<int64_t>::max())}) {
    const trace::CompactTrace trace =
        trace::trace_with(std::span<const session_log::LogEntry>(entries), id, device,
                          std::nullopt, seal);
    for (const trace::TraceTurn& t : trace.turns) {
      if (!adds_up(t) || t.ended_at.has_value() != t.duration_ms.has_value()) __builtin_trap();
    }
    const auto records = trace::final_records(trace, id, 0, 0);
    std::set<std::string, std::less<>> ids;
    for (const trace::BehaviorRecord& r : records) {
      auto parsed = json::Content::parse(r.line);
      if (!parsed || parsed->dump() != r.line || !parsed->is_map()) __builtin_trap();
      if (!null_free(*parsed, "")) __builtin_trap();
      if (r.line.find("\"record_id\":\"" + std::string(r.record_id()) + "\"") == std::string::npos) __builtin_trap();
      if (!ids.emplace(r.record_id()).second) __builtin_trap();
    }
    const auto none = trace::final_records(
        trace, id, 0, 0, [&ids](std::string_view record_id) { return ids.contains(record_id); });
    if (!none.empty()) __builtin_trap();
  }
  return 0;
}
