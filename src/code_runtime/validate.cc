/*
 * Checks a code host's messages about one cell against what its earlier messages established. A
 * CellState starts from the cell's manifest, limits and output kinds; on_tool_call, on_output and
 * on_done each return either the accepted result or a Violation, which text() puts into words.
 * Their checks run before any field is written, so a rejected message leaves counters and sets as
 * they were. on_done compares the host's count with the one on_output built up, so it belongs
 * after the last chunk.
 */
#include "code_runtime/validate.h"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"
#include "json/writer.h"

namespace brelm::code_runtime {

using namespace code_protocol;

namespace {

// Clamps at the largest uint64_t instead of wrapping. The test subtracts because max - b cannot
// wrap while a + b can: with b = 10, an a above max - 10 yields max.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Whether a container stands at `level` or deeper below `v` (v at `level`).
// Iterative over an explicit stack: a host may send 127 levels.
bool deeper_than(const json::Value& root, std::size_t limit) {
  std::vector<std::pair<const json::Value*, std::size_t>> stack{{&root, 1}};
  while (!stack.empty()) {
    // Copied out first, since pop_back destroys the entry.
    auto [v, level] = stack.back();
    stack.pop_back();
    if (v->is_array()) {
      // Only containers are tested: with limit 64, a number at level 65 passes, while an empty
      // array there already counts as too deep.
      if (level > limit) return true;
      for (const json::Value& e : v->as_array()) stack.emplace_back(&e, level + 1);
    } else if (v->is_object()) {
      if (level > limit) return true;
      for (const auto& [key, e] : v->as_object()) stack.emplace_back(&e, level + 1);
    }
  }
  return false;
}

}  // namespace

std::string Violation::text() const {
  switch (kind) {
    case Kind::kUnknownCell: return fmt::format("frame for unknown cell `{}`", id);
    case Kind::kCallIdNotIncreasing: return fmt::format("call_id {} not greater than previous {}", a, b);
    case Kind::kUnknownTool: return fmt::format("tool `{}` is not in the cell's manifest", id);
    case Kind::kTooManyInFlight: return fmt::format("more than {} tool calls in flight", a);
    case Kind::kValueTooLarge: return fmt::format("value of {} bytes exceeds max_value_bytes {}", a, b);
    case Kind::kTooDeep: return fmt::format("tool args nested deeper than {}", a);
    case Kind::kOutputSeq: return fmt::format("output seq {}, expected {}", a, b);
    case Kind::kOutputKindNotAllowed: return "output kind not allowed for this host";
    case Kind::kOutputTooLarge: return fmt::format("total output of {} bytes exceeds the cap of {}", a, b);
    case Kind::kOutputCountMismatch:
      return fmt::format("done.output_count {}, but {} outputs were received", a, b);
    case Kind::kEmptyOutput: return "empty Output data";
    case Kind::kCoreOnlyErrorKind: return "host sent core-only error kind host_crash";
  }
  return "unknown violation";
}

std::string cut_text(std::string text, std::size_t max) {
  if (text.size() <= max) return text;
  // Backing up to a boundary can leave fewer than max bytes. The mark then comes on top, 14 bytes
  // in UTF-8, so a text cut at 4096 can end up 4110 bytes long.
  text.resize(base::floor_char_boundary(text, max));
  text += "\u2026[truncated]";
  return text;
}

bool nested_too_deep(const json::Value& v) { return deeper_than(v, kMaxDepth); }

CellState::CellState(std::span<const ManifestEntry> manifest, Limits limits,
                     std::vector<OutputKind> output_kinds)
    : output_kinds_(std::move(output_kinds)), limits_(limits) {
  manifest_tools_.reserve(manifest.size());
  // Only the tool names are kept, as copies: the span need not outlive the constructor, and two
  // entries with the same tool become one.
  for (const ManifestEntry& e : manifest) manifest_tools_.insert(e.tool);
}

base::Result<AcceptedCall, Violation> CellState::on_tool_call(uint64_t call_id, std::string_view tool,
                                                              const json::Value& args) {
  // Unset until a call is accepted, so the first id may be any number, 0 included.
  if (last_call_id_ && call_id <= *last_call_id_) {
    return base::Fail(Violation{Violation::Kind::kCallIdNotIncreasing, {}, call_id, *last_call_id_});
  }
  if (!manifest_tools_.contains(std::string(tool))) {
    return base::Fail(Violation{Violation::Kind::kUnknownTool, std::string(tool), 0, 0});
  }
  if (in_flight_.size() >= kMaxInFlight) {
    return base::Fail(Violation{Violation::Kind::kTooManyInFlight, {}, kMaxInFlight, 0});
  }
  if (nested_too_deep(args)) return base::Fail(Violation{Violation::Kind::kTooDeep, {}, kMaxDepth, 0});
  // The id is used up from here on. A call refused below for its size is in flight as well and
  // holds one of the 256 places until finish_call removes it.
  last_call_id_ = call_id;
  in_flight_.insert(call_id);
  AcceptedCall accepted;
  const uint64_t size = json::to_string(args).size();
  if (size > limits_.max_value_bytes) {
    accepted.refusal =
        fmt::format("tool args of {} bytes exceed max_value_bytes {}", size, limits_.max_value_bytes);
  }
  return accepted;
}

base::Result<void, Violation> CellState::on_output(uint64_t seq, OutputKind kind, std::string_view data) {
  // The count of accepted chunks doubles as the next expected number, starting at 0, so a repeated
  // chunk fails just as a gap does.
  if (seq != outputs_received_) {
    return base::Fail(Violation{Violation::Kind::kOutputSeq, {}, seq, outputs_received_});
  }
  if (data.empty()) return base::Fail(Violation{Violation::Kind::kEmptyOutput, {}, 0, 0});
  bool text_allowed = false;
  for (OutputKind k : output_kinds_) text_allowed = text_allowed || k == OutputKind::kText;
  // Text is the one kind that can pass, and only if the cell's list names it; another kind fails
  // even when listed.
  if (kind != OutputKind::kText || !text_allowed) {
    return base::Fail(Violation{Violation::Kind::kOutputKindNotAllowed, {}, 0, 0});
  }
  const uint64_t max = limits_.max_output_bytes;
  // A limit of 2000 gives 2000 + 1000 + 1024 = 4024 bytes for all chunks together. The clamping
  // keeps a huge limit from wrapping round to a tiny cap.
  const uint64_t cap = saturating_add(saturating_add(max, max / 2), 1024);
  const uint64_t total = saturating_add(output_bytes_, data.size());
  if (total > cap) return base::Fail(Violation{Violation::Kind::kOutputTooLarge, {}, total, cap});
  output_bytes_ = total;
  outputs_received_ = seq + 1;
  return {};
}

base::Result<DoneOutcome, Violation> CellState::on_done(uint64_t output_count, DoneOutcome outcome) {
  if (output_count != outputs_received_) {
    return base::Fail(
        Violation{Violation::Kind::kOutputCountMismatch, {}, output_count, outputs_received_});
  }
  if (auto* ok = std::get_if<DoneOk>(&outcome.value)) {
    std::optional<Violation> rejected;
    // The value came checked; as a tree it can fail only by nesting deeper
    // than the tokenizer's limit, which is too deep here as well.
    auto value = ok->value.to_value();
    // The order matters: a failed conversion must be caught before the value is dereferenced, and
    // the size is measured only on a value within the depth limit.
    if (!value || nested_too_deep(*value)) {
      rejected = Violation{Violation::Kind::kTooDeep, {}, kMaxDepth, 0};
    } else if (const uint64_t size = json::to_string(*value).size(); size > limits_.max_value_bytes) {
      rejected = Violation{Violation::Kind::kValueTooLarge, {}, size, limits_.max_value_bytes};
    }
    if (rejected) {
      // This is a successful Result that carries an error outcome, so the caller sees a failed
      // cell and not a Violation.
      return DoneOutcome{DoneErr{CellErrorKind::kMarshalingError,
                                 "returned value rejected by the core: " + rejected->text(), std::nullopt}};
    }
    return outcome;
  }
  auto& err = std::get<DoneErr>(outcome.value);
  if (err.kind == CellErrorKind::kHostCrash) return base::Fail(Violation{Violation::Kind::kCoreOnlyErrorKind, {}, 0, 0});
  err.message = cut_text(std::move(err.message));
  if (err.stack) err.stack = cut_text(std::move(*err.stack));
  return outcome;
}

}  // namespace brelm::code_runtime
