/*
 * Turns repeated tool-call batches into reminder texts for the model. The tracker keeps one batch
 * and a run length, so its answer depends on observe being called once per step, in step order,
 * and a different batch starts the run again. The argument shortener bounds what the detailed
 * reminder quotes.
 */
#include "agent/advisories.h"

#include <algorithm>

namespace brelm::agent {

namespace {

constexpr std::string_view kMildReminder =
    "You are repeating the exact same tool call with identical arguments. Carefully analyze the "
    "previous result before calling again: if the task is not complete, try a different approach "
    "or different arguments instead of repeating the call.";
constexpr std::string_view kDetailedTail =
    "The repeated calls are not making progress. Do not call these tools with these exact "
    "arguments again. Inspect the latest result and choose a different action, different "
    "arguments, or finish the task if enough evidence has been gathered.";

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string shorten_arguments(std::string_view text, uint64_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The cut moves back only when it would split a character. With limit 4 and "ab" followed by a
  // three-byte character and "z" (6 bytes), byte 4 is a continuation byte, so the cut drops to 2
  // and the suffix says +4. The suffix comes on top of the limit.
  std::size_t cut = static_cast<std::size_t>(limit);
  // Back to the start of the character that holds the cut (at most 3 bytes).
  for (int i = 0; i < 3 && cut > 0 && is_continuation(static_cast<unsigned char>(text[cut])); ++i) {
    --cut;
  }
  std::string out(text.substr(0, cut));
  out += "\u2026 (+";
  out += std::to_string(text.size() - cut);
  out += " more bytes)";
  return out;
}

std::optional<std::string> RepeatTracker::observe(std::vector<CallKey> batch,
                                                  const std::vector<uint32_t>& thresholds,
                                                  uint64_t argument_limit) {
  // Compare before the move below, which empties batch. A first batch counts 1, its exact repeat
  // 2.
  count_ = (previous_ && *previous_ == batch) ? count_ + 1 : 1;
  previous_ = std::move(batch);
  if (std::find(thresholds.begin(), thresholds.end(), count_) == thresholds.end()) {
    return std::nullopt;
  }
  // The mild text belongs to the first list element, not the smallest value: with {3, 5}, count 3
  // gets it and count 5 the detailed one.
  if (!thresholds.empty() && thresholds.front() == count_) return std::string(kMildReminder);
  std::string text = "Repeated tool call detected:\n";
  for (const CallKey& call : *previous_) {
    text += "- tool: " + call.first + "\n";
    text += "- consecutive calls: " + std::to_string(count_) + "\n";
    text += "- arguments: " + shorten_arguments(call.second, argument_limit) + "\n";
  }
  text += kDetailedTail;
  return text;
}

void RepeatTracker::reset() {
  previous_.reset();
  count_ = 0;
}

}  // namespace brelm::agent
