// The situation messages besides the system prompt: the time context, the
// skill catalogue and the runtime-context snapshot. The turn engine injects
// each as a user-role message tagged with its MessageSource and, for each,
// first reads from the session log what the model can still see of the
// previous one, so that it injects a new one only when something changed.
//
// "Visible" means a message record outside the log's hidden ranges (spans
// replaced by compaction summaries, ranges undone by a rewind). The reads
// of one kind of context look it up in the records' index (newest first,
// hidden stretches skipped); retained_context walks every record.
//
// Pure functions over their inputs; none can fail. The time-zone database
// is read on first use (base/time_format.h): preload it at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "derive/ranges.h"
#include "derive/record_index.h"
#include "prompt/instructions.h"
#include "prompt/registry.h"
#include "protocol/message.h"
#include "protocol/source.h"

namespace brelm::prompt {

using protocol::source::SkillCatalogEntry;

// ---- time context --------------------------------------------------------------------

// Three lines: when the step was prepared, the client's zone (or why it is
// unavailable) and the time since the baseline ("unavailable" without
// one; a baseline after `now` counts as no time).
std::string render_time_context(base::WallTime now, uint64_t turn, uint64_t step,
                                std::optional<int64_t> baseline_ms,
                                std::optional<std::string_view> zone);

struct TimeContextBaselines {
  std::optional<int64_t> last_time_context_ms;  // newest visible time context
  std::optional<int64_t> last_message_ms;       // newest visible user/assistant message
  friend bool operator==(const TimeContextBaselines&, const TimeContextBaselines&) = default;
};
TimeContextBaselines time_context_baselines(const derive::IndexedRecords& records);

// The message to inject: user role, the text, source "time-context".
protocol::Message time_context_message(std::string text);

// ---- skill catalogue -----------------------------------------------------------------

// `replacement`: an earlier catalogue is still visible.
std::string render_skill_catalog_text(const std::vector<SkillCatalogEntry>& entries,
                                      bool replacement);
// The entries of the newest visible catalogue message.
std::optional<std::vector<SkillCatalogEntry>> retained_skill_catalog_entries(
    const derive::IndexedRecords& records);
// The message to inject: user role, the text, source "skill-catalog" with
// the entries.
protocol::Message skill_catalog_message(std::string text, std::vector<SkillCatalogEntry> entries);

// ---- runtime context -----------------------------------------------------------------

// The rendered contexts of the assembly under one header; "" when none
// renders.
std::string render_runtime_context_snapshot(const AssembledPrompt& prompt);
// The text of the newest visible runtime-context message.
std::optional<std::string> retained_runtime_context_text(const derive::IndexedRecords& records);
// The message to inject: user role, the text, source "runtime-context"
// named and formed "snapshot".
protocol::Message runtime_context_snapshot_message(std::string text);

// ---- all at once -----------------------------------------------------------------

// What the log still shows of every kind of injected context, in one pass
// over the records: the same values as retained_runtime_context_text,
// retained_skill_catalog_entries, time_context_baselines and
// visible_instruction_changes. For the turn engine's per-step reads.
struct RetainedContext {
  std::optional<std::string> runtime_text;
  std::optional<std::vector<SkillCatalogEntry>> skill_entries;
  TimeContextBaselines time;
  VisibleInstructionChanges instructions;
};
RetainedContext retained_context(derive::Records records);

}  // namespace brelm::prompt
