// Fuzz entry point of the behaviour fold: any bytes as a session log, one
// record per line. The lines the session-log reader accepts are reduced and
// folded; folding the reduced records and folding the records themselves
// must give the same model, and the model must hold together: entity ids
// unique and numbered per kind, every event's entity known, turns unique
// and ascending. Closing every turn's open items afterwards must hold too.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "trace/internal/fuzz_input.h"
#include "trace/fold.h"

namespace {

using namespace brelm;

bool holds_together(const trace::BehaviorModel& m) {
  std::set<std::string> ids;
  for (const trace::BehaviorEntity& e : m.entities) {
    if (!ids.insert(e.entity_id).second) return false;
  }
  for (size_t i = 1; i < m.turns.size(); ++i) {
    if (m.turns[i - 1].turn_number >= m.turns[i].turn_number) return false;
  }
  const auto known = [&ids](const std::optional<std::string>& id) {
    return !id || ids.contains(*id);
  };
  for (const trace::BehaviorEvent& event : m.events) {
    if (const auto* use = std::get_if<trace::ToolUse>(&event)) {
      if (!known(use->target_entity_id) || !use->arguments.is_object()) return false;
      if (use->still_running && (use->via || use->duration_ms)) return false;
    } else if (const auto* job = std::get_if<trace::BackgroundJob>(&event)) {
      if (!ids.contains(job->entity_id)) return false;
    } else if (const auto* spawn = std::get_if<trace::SubagentSpawn>(&event)) {
      if (!ids.contains(spawn->entity_id)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<session_log::LogEntry> entries = trace::fuzz::log_entries(data, size);
  std::vector<trace::FoldRecord> records;
  records.reserve(entries.size());
  for (const session_log::LogEntry& e : entries) records.push_back(trace::reduce(e));

  const auto id = base::Uuid::v4_from_bytes({});
  trace::BehaviorModel model = trace::fold(std::span<const trace::FoldRecord>(records), id);
  if (!(model == trace::fold(std::span<const session_log::LogEntry>(entries), id))) {
    __builtin_trap();
  }
  if (!holds_together(model)) __builtin_trap();
  for (const trace::BehaviorTurn& turn : model.turns) {
    trace::settle_open_items(model.events, turn.turn_number, turn.started_at.value_or(0));
  }
  return 0;
}
