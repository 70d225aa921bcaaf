// The report a ralph round's worker ends its answer with: the only thing
// that crosses from one round to the next (quoted in the next round's
// prompt) and the only account of the work the ralph tool returns.
//
// A report is read from JSON as an object with exactly the keys "status",
// "summary", "evidence", "nextSteps" and "blocker" (others are skipped), or
// as an array of the five values in that order. Every rendering writes the
// fields in that order, non-ASCII text as it is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/value.h"

namespace brelm::agent_tools {

// "continue": useful work remains; "complete": the objective is reached;
// "blocked": no progress is possible without a person or a change outside
// the workspace.
enum class RoundStatus : std::uint8_t { kContinue, kComplete, kBlocked };

struct RoundReport {
  RoundStatus status = RoundStatus::kContinue;
  std::string summary;
  std::vector<std::string> evidence;
  std::vector<std::string> next_steps;  // "nextSteps"
  std::string blocker;

  // Checks, in this order, that the texts are normalized (equal to
  // themselves trimmed of white space; the summary and the list entries
  // non-empty), that the status agrees with the lists and the blocker, and
  // that the compact text is at most `limit` bytes. The first failure's
  // one-line message.
  base::Result<void, std::string> validate(std::uint64_t limit) const;

  friend bool operator==(const RoundReport&, const RoundReport&) = default;
};

// Finds the report in a worker's answer: the whole answer trimmed, else its
// last non-blank line, else the text from its last "{" on. When none reads,
// the error of reading the whole answer.
base::Result<RoundReport, std::string> parse_report(std::string_view answer);

// Compact JSON text: no white space between tokens.
std::string compact_text(const RoundReport& report);
// Two-space indented JSON text, "[]" for an empty list.
std::string indented_text(const RoundReport& report);
// The report as a JSON value (for the ralph tool's result).
json::Value report_value(const RoundReport& report);

// "No previous handoff was available." without a report, else "Last
// successful handoff:", a line feed and the report's compact text.
std::string handoff_note(const RoundReport* last);

}  // namespace brelm::agent_tools
