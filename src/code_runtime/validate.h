// The checks every message of the code host about a cell passes before the
// core believes it. The host runs model-written code and is not trusted:
// a tool call must name a tool of the cell's manifest, call ids rise, at
// most 256 calls wait for results, arguments nest at most 64 levels, output
// chunks are numbered without gaps and stay within one and a half times
// the cell's output limit plus 1 KiB, the done report counts the chunks
// that came, and the host never claims the core's own host_crash. A broken
// rule is a `Violation`, for which the connection fails the whole host.
//
// Two things are refused without blaming the host: tool arguments larger
// than the cell's value limit (the call is answered with limit_exceeded)
// and a returned value that is too deep or too large (the cell ends with
// marshaling_error).
//
// A CellState is owned by the cell's entry in the connection's cell table
// and touched only under that table's lock. Not thread-safe by itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/result.h"
#include "code_protocol/message.h"

namespace brelm::code_runtime {

inline constexpr std::size_t kMaxInFlight = 256;
inline constexpr std::size_t kMaxDepth = 64;
inline constexpr std::size_t kMaxErrorTextBytes = 4096;

struct Violation {
  enum class Kind : uint8_t {
    kUnknownCell,           // id: "frame for unknown cell `{}`"
    kCallIdNotIncreasing,   // a, b: "call_id {} not greater than previous {}"
    kUnknownTool,           // id: "tool `{}` is not in the cell's manifest"
    kTooManyInFlight,       // a: "more than {} tool calls in flight"
    kValueTooLarge,         // a, b: "value of {} bytes exceeds max_value_bytes {}"
    kTooDeep,               // a: "tool args nested deeper than {}"
    kOutputSeq,             // a, b: "output seq {}, expected {}"
    kOutputKindNotAllowed,  // "output kind not allowed for this host"
    kOutputTooLarge,        // a, b: "total output of {} bytes exceeds the cap of {}"
    kOutputCountMismatch,   // a, b: "done.output_count {}, but {} outputs were received"
    kEmptyOutput,           // "empty Output data"
    kCoreOnlyErrorKind,     // "host sent core-only error kind host_crash"
  };
  Kind kind = Kind::kUnknownCell;
  std::string id;  // a cell id or a tool name
  uint64_t a = 0;
  uint64_t b = 0;

  std::string text() const;
  friend bool operator==(const Violation&, const Violation&) = default;
};

// `text` cut to at most `max` bytes on a character boundary, followed by
// "…[truncated]" when anything was cut; unchanged when it fits.
std::string cut_text(std::string text, std::size_t max = kMaxErrorTextBytes);

// True when an array or object of `v` stands at level 65 or deeper (the
// value itself is level 1; scalars never count).
bool nested_too_deep(const json::Value& v);

// An accepted tool call; `refusal` is set when the call must be answered
// with limit_exceeded instead of being run.
struct AcceptedCall {
  std::optional<std::string> refusal;
};

class CellState {
 public:
  CellState(std::span<const code_protocol::ManifestEntry> manifest, code_protocol::Limits limits,
            std::vector<code_protocol::OutputKind> output_kinds);

  base::Result<AcceptedCall, Violation> on_tool_call(uint64_t call_id, std::string_view tool,
                                                     const json::Value& args);
  base::Result<void, Violation> on_output(uint64_t seq, code_protocol::OutputKind kind,
                                          std::string_view data);
  // The outcome as the driver may see it: a rejected returned value becomes
  // marshaling_error, error texts are cut at 4 KiB.
  base::Result<code_protocol::DoneOutcome, Violation> on_done(uint64_t output_count,
                                                              code_protocol::DoneOutcome outcome);

  // Takes `call_id` off the calls awaiting a result; false when it was not
  // there (never asked, or answered already).
  bool finish_call(uint64_t call_id) { return in_flight_.erase(call_id) > 0; }

  uint64_t outputs_received() const { return outputs_received_; }

 private:
  std::optional<uint64_t> last_call_id_;
  std::vector<code_protocol::OutputKind> output_kinds_;
  std::unordered_set<std::string> manifest_tools_;
  std::unordered_set<uint64_t> in_flight_;
  code_protocol::Limits limits_;
  uint64_t outputs_received_ = 0;
  uint64_t output_bytes_ = 0;
};

}  // namespace brelm::code_runtime
