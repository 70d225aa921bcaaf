/*
 * Turns a worker's answer into a RoundReport, checks it and renders it again as JSON. The Describe
 * specializations drive both directions, so reading and writing share one set of names and one
 * order. parse_report only finds text that has the right shape; validate applies the content rules
 * and has to be called separately before a report is relied on.
 */
#include "agent_tools/round_report.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.h"
#include "serde/serde.h"

template <>
struct brelm::serde::Describe<brelm::agent_tools::RoundStatus> {
  // The variants name no enumerator, so their order has to match RoundStatus: continue, complete,
  // blocked.
  static constexpr EnumOpts enumeration{.name = "RoundStatus"};
  static constexpr std::array variants = {Variant{"continue"}, Variant{"complete"},
                                          Variant{"blocked"}};
};

template <>
struct brelm::serde::Describe<brelm::agent_tools::RoundReport> {
  using T = brelm::agent_tools::RoundReport;
  static constexpr RecordOpts record{.name = "RoundReport"};
  // This order is part of the format: it fixes the order of the written keys and the meaning of
  // the positions when a report arrives as an array.
  static constexpr auto fields = serde::Fields{
      field("status", &T::status),
      field("summary", &T::summary),
      field("evidence", &T::evidence),
      field("nextSteps", &T::next_steps),
      field("blocker", &T::blocker),
  };
};

namespace brelm::agent_tools {

namespace {

base::Result<RoundReport, std::string> read_report(std::string_view text) {
  serde::Result<RoundReport> r = serde::from_json_text<RoundReport>(text);
  if (!r) return base::Fail(r.error().display());
  return std::move(*r);
}

// Trimming only removes from the ends, so equal sizes mean nothing was removed. An empty string
// passes, which is why callers test for emptiness themselves.
bool normalized(std::string_view text) { return base::trim_white_space(text).size() == text.size(); }

// An empty list passes; whether a list may be empty depends on the status and is decided in
// validate.
bool all_filled_and_normalized(const std::vector<std::string>& texts) {
  return std::all_of(texts.begin(), texts.end(),
                     [](const std::string& t) { return !t.empty() && normalized(t); });
}

// The last line that is not blank, trimmed; empty when every line is.
std::string_view last_filled_line(std::string_view text) {
  std::size_t end = text.size();
  // Here end is exclusive and moves back to the line feed just examined. For "a\n\n" it goes 3, 2,
  // 1 and then "a" is returned. The loop condition keeps end - 1 from wrapping when the text
  // starts with a line feed.
  while (end > 0) {
    const std::size_t nl = text.rfind('\n', end - 1);
    const std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = base::trim_white_space(text.substr(begin, end - begin));
    if (!line.empty()) return line;
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  return {};
}

}  // namespace

base::Result<void, std::string> RoundReport::validate(std::uint64_t limit) const {
  if (summary.empty() || !normalized(summary)) {
    return base::Fail(std::string("Ralph round report summary must be non-empty and normalized"));
  }
  if (!all_filled_and_normalized(evidence)) {
    return base::Fail(
        std::string("Ralph round report evidence must contain only non-empty normalized strings"));
  }
  if (!all_filled_and_normalized(next_steps)) {
    return base::Fail(
        std::string("Ralph round report nextSteps must contain only non-empty normalized strings"));
  }
  if (!normalized(blocker)) {
    return base::Fail(std::string("Ralph round report blocker must be a normalized string"));
  }
  switch (status) {
    case RoundStatus::kContinue:
      if (next_steps.empty() || !blocker.empty()) {
        return base::Fail(std::string("a continuing Ralph report needs nextSteps and an empty blocker"));
      }
      break;
    case RoundStatus::kComplete:
      if (evidence.empty() || !next_steps.empty() || !blocker.empty()) {
        return base::Fail(
            std::string("a complete Ralph report needs evidence, no nextSteps, and an empty blocker"));
      }
      break;
    // Evidence and next steps are left free for a blocked report.
    case RoundStatus::kBlocked:
      if (blocker.empty()) return base::Fail(std::string("a blocked Ralph report needs a concrete blocker"));
      break;
  }
  // Measures the same JSON that the next prompt quotes, so keys, quotes and escapes count too.
  const std::size_t length = compact_text(*this).size();
  if (length > limit) {
    return base::Fail(fmt::format("Ralph round report exceeds maxHandoffChars ({} > {})", length, limit));
  }
  return {};
}

base::Result<RoundReport, std::string> parse_report(std::string_view answer) {
  const std::string_view text = base::trim_white_space(answer);
  base::Result<RoundReport, std::string> whole = read_report(text);
  if (whole) return whole;
  if (const std::string_view line = last_filled_line(text); !line.empty()) {
    base::Result<RoundReport, std::string> from_line = read_report(line);
    if (from_line) return from_line;
  }
  // Catches a label on the same line, as in "Report: {...}". A report holds no nested object, so
  // the last brace is its own unless one of its strings contains a "{"; then this attempt fails as
  // well.
  if (const std::size_t brace = text.rfind('{'); brace != std::string_view::npos) {
    base::Result<RoundReport, std::string> from_brace = read_report(text.substr(brace));
    if (from_brace) return from_brace;
  }
  return whole;
}

std::string compact_text(const RoundReport& report) { return serde::to_json(report); }

std::string indented_text(const RoundReport& report) {
  return serde::to_json(report, json::Layout::kPretty);
}

json::Value report_value(const RoundReport& report) { return serde::to_value(report); }

std::string handoff_note(const RoundReport* last) {
  if (!last) return "No previous handoff was available.";
  return "Last successful handoff:\n" + compact_text(*last);
}

}  // namespace brelm::agent_tools
