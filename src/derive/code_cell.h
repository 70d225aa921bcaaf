// Records of the tool calls a code cell makes, and what is kept of them.
//
// A code cell (a script the model runs in code mode) may call tools; each
// such nested call becomes a `code_cell_dispatch` record with the call's
// arguments and result. Scripts pass large values around, so a record keeps
// a value whole only while it fits a per-field cap and what is left of the
// cell's byte budget; anything larger is kept as a string preview, cut to
// the allowance and scrubbed of credentials first.
//
// The cell's call sink owns the budget (starting at kCellByteBudget when the
// cell opens) and calls record_finished_cell() once for the arguments and
// then once for the result of each finished call, under its own lock.
//
// The steps a cell had run also go into the synthetic result that stands in
// for a cell the user interrupted (interrupted_steps_text()).
//
// Every function is pure and may run on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "json/value.h"
#include "session_log/entry.h"

namespace brelm::derive {

// What a code cell may store of all its calls' values together.
inline constexpr uint64_t kCellByteBudget = 1'048'576;
// What one stored value may take.
inline constexpr uint64_t kCellFieldCap = 102'400;

// One value as a record stores it.
struct CappedField {
  json::Value value;        // the value itself, a string preview, or null
  bool truncated = false;   // the stored value is not the value itself
  uint64_t full_bytes = 0;  // compact-JSON length of the whole value; 0 for null
  friend bool operator==(const CappedField&, const CappedField&) = default;
};

// `value` capped at `limit` bytes of compact JSON. Null stays null (not
// truncated, 0 bytes). A value whose compact JSON fits is kept as it is;
// otherwise the compact JSON is cut at the last character boundary within
// `limit`, passed through redact_preview(), and stored as a JSON string.
CappedField truncate_json_field(const json::Value& value, uint64_t limit);

// `value` capped at min(budget, kCellFieldCap), charged to `budget`: every
// non-null stored value costs its own compact-JSON length (a preview's
// quotes and escapes included), and the budget stops at 0. Once the budget
// is 0, every non-null value is stored as null, truncated, with its full
// length.
CappedField record_finished_cell(uint64_t& budget, const json::Value& value);

// `text` with credentials masked by "[redacted]":
//  - from the first PEM begin line ("-----BEGIN <label>-----") on, all is
//    dropped and "[redacted]" put in its place;
//  - the string value after a quoted name that contains "password",
//    "secret", "token", "api_key" or "authorization" (ASCII case ignored),
//    also in JSON escaped inside a JSON string (\"token\":\"...\");
//  - AWS access key ids, GitHub classic personal access tokens, JSON Web
//    Tokens, and the word of 8 characters or more after "Bearer ".
std::string redact_preview(std::string_view text);

// One tool call a code cell made, as the interrupted-cell text lists it.
struct NestedStep {
  std::string tool_name;
  uint32_t index = 0;  // the call's position within the cell
  session_log::ToolOutcome outcome = session_log::ToolOutcome::kUnknown;
  friend bool operator==(const NestedStep&, const NestedStep&) = default;
};

// The log's spelling of an outcome: "ok", "tool_error", ..., "unknown".
std::string_view outcome_name(session_log::ToolOutcome outcome);

// The list of steps a cell had run, appended to the result of an
// interrupted cell: "" for no steps; otherwise a line break and "Nested
// steps already run before the interruption:", then, when there are more
// than 50, a line "... N earlier steps omitted", then one line
// "#<index> <tool>: <outcome>" for each of the last 50 steps.
std::string interrupted_steps_text(std::span<const NestedStep> steps);

}  // namespace brelm::derive
