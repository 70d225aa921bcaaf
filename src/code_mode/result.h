// The result of a code cell: one canonical JSON record per exec call (its
// structured result), fitted to the caller's output budget, and the text
// the model reads, rendered from that record.
//
// The record is an object (keys in byte order):
//   "status"          "completed", "promoted" or "failed"
//   "output"          what the script printed; cut in the middle when over
//                     budget ("\n[... N tokens omitted ...]\n")
//   "value"           the returned value or null; a string when it was cut
//   "value_truncated" true, only when the value was cut
//   "warnings"        notes on the run, each capped (cap_text)
//   "job_id"          the background job now running the cell, when set
//   "cell_id"         the cell's id, when set
//   "error"           {"kind","message"[,"stack"]}, message and stack capped
//   "steps"           the most recent tool calls that fit, oldest first,
//                     each {"tool","outcome","duration_ms"}; only when the
//                     cell made calls
//   "steps_omitted"   how many older calls were left out, when any
//   "truncated"       {"original_tokens","kept_tokens"} when output was cut
//
// Budgets are in tokens of 4 bytes. The fitting order is value, then steps
// (at most the last 50), then output: each is measured against the record
// rendered without what comes after it. A record that still exceeds the
// budget (long warnings, message or stack) is returned as it is.
//
// Pure functions; nothing fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.h"

namespace brelm::code_mode {

// What caps warnings, error messages and stacks.
inline constexpr std::size_t kCapTextBytes = 4096;
// The most steps a record lists.
inline constexpr std::size_t kMaxResultSteps = 50;

enum class CellStatus : uint8_t { kCompleted, kPromoted, kFailed };
// "completed", "promoted", "failed".
std::string_view cell_status_name(CellStatus status);

struct CellError {
  std::string kind;  // a short lower-case code: "runtime_unavailable", "timeout", ...
  std::string message;
  std::optional<std::string> stack;
  friend bool operator==(const CellError&, const CellError&) = default;
};

// One tool call a cell made.
struct StepInfo {
  std::string tool;
  std::string outcome;  // "ok", "tool_error", ...
  uint64_t duration_ms = 0;
  friend bool operator==(const StepInfo&, const StepInfo&) = default;
};

struct CellResult {
  CellStatus status = CellStatus::kCompleted;
  std::string output;
  json::Value value;  // null: nothing returned
  std::optional<CellError> error;
  std::vector<std::string> warnings;
  std::vector<StepInfo> steps;  // oldest first
  std::optional<std::string> job_id;
  std::optional<std::string> cell_id;
};

// The canonical record of `result` within `budget_tokens`.
json::Value build_canonical(CellResult result, uint32_t budget_tokens);

// The model's text of a record: the output (trailing line feeds removed),
// "Result:\n<value>", "Error (<kind>): <message>[\n<stack>]", the steps
// ("Tool calls made before the failure (their effects are not undone):"
// and one "- <tool> -> <outcome> (<n> ms)" line each), "(no output)" in
// front when there is no output, value or error, all joined by blank lines,
// then "\nWarnings:\n- ..." when there are warnings. Members missing or of
// the wrong type count as absent; a value that is not an object renders
// "(no output)".
std::string render(const json::Value& record);

// The record of a cell that failed outside its script (no runtime, a
// refused request, a killed job), and its error flag, always true.
std::pair<json::Value, bool> failed_cell_result(std::string cell_id, std::string kind,
                                                std::string message, uint32_t budget_tokens);

// `text` when it is at most 4,096 bytes; else its first 4,096 bytes (back
// to a character boundary) and "... [truncated]".
std::string cap_text(std::string text);

}  // namespace brelm::code_mode
