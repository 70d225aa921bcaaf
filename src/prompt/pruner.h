// Cutting the middle out of long tool results the model can still see,
// keeping their beginning and end. The cheapest thing to shrink in a
// transcript; compaction tries it before summarising anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "derive/ranges.h"
#include "session_log/entry.h"

namespace brelm::prompt {

// A result is long above this many characters (Unicode scalar values);
// the cut keeps the first kPruneHeadChars and the last kPruneTailChars with
// the marker between them, so a pruned result is never long again.
inline constexpr size_t kPruneLongChars = 8192;
inline constexpr size_t kPruneHeadChars = 4096;
inline constexpr size_t kPruneTailChars = 1024;
inline constexpr std::string_view kPruneMarker = "\n\n[... tool result middle pruned ...]\n\n";

// The head, the marker and the tail of a long text; nullopt for a text of
// at most kPruneLongChars characters. Walks the head forwards and the tail
// backwards; the middle is only counted.
std::optional<std::string> head_tail_cut(std::string_view text);

// One record per long tool-result block in a visible user message, in log
// order.
std::vector<session_log::PruneRecord> collect_prune_records(derive::Records records);

}  // namespace brelm::prompt
