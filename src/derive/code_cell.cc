#include "derive/code_cell.h"

#include <algorithm>
#include <array>

#include "base/utf8.h"
#include "serde/describe.h"

namespace brelm::derive {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

// ---- key blocks ----------------------------------------------------------------------

// A PEM label character: printable ASCII except '-'.
bool is_label_char(char c) { return c >= 0x21 && c <= 0x7E && c != '-'; }

// Whether a complete begin line "-----BEGIN <label>-----" starts at `pos`
// (which holds "-----BEGIN "). A label is label characters, with single
// spaces or hyphens allowed between them; it may be empty.
bool begin_line_at(std::string_view text, size_t pos) {
  constexpr std::string_view kDashes = "-----";
  size_t i = pos + std::string_view("-----BEGIN ").size();
  bool after_label_char = false;
  while (i < text.size()) {
    if (text.substr(i).starts_with(kDashes)) return true;
    const char c = text[i];
    if (is_label_char(c)) {
      after_label_char = true;
      ++i;
    } else if ((c == ' ' || c == '-') && after_label_char && i + 1 < text.size() &&
               is_label_char(text[i + 1])) {
      i += 2;
    } else {
      return false;
    }
  }
  return false;
}

// `text` up to the first PEM begin line, "[redacted]" in its place.
std::string drop_key_blocks(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  for (size_t pos = text.find(kBegin); pos != std::string_view::npos;
       pos = text.find(kBegin, pos + 1)) {
    if (begin_line_at(text, pos)) {
      std::string out(text.substr(0, pos));
      out += kRedacted;
      return out;
    }
  }
  return std::string(text);
}

// ---- credential fields ---------------------------------------------------------------

bool is_sensitive_name(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kMarks = {"password", "secret", "token",
                                                             "api_key", "authorization"};
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::any_of(kMarks.begin(), kMarks.end(),
                     [&](std::string_view m) { return lower.find(m) != std::string::npos; });
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_space(std::string_view text, size_t i) {
  while (i < text.size() && is_space(text[i])) ++i;
  return i;
}

// The quote that ends a string value starting at `from`, or npos. A value
// of plain JSON ends at a quote after an even run of backslashes (none, or
// escaped backslashes); one of JSON nested in a JSON string (opened by \")
// ends at \" itself, i.e. a quote after a run of 1, 5, 9, ... backslashes:
// the runs of 3, 7, ... are quotes escaped inside the nested value. Escaped
// quotes thus never end a value early and leave the rest of it in the
// clear.
size_t closing_quote(std::string_view text, size_t from, bool nested) {
  for (size_t q = text.find('"', from); q != std::string_view::npos; q = text.find('"', q + 1)) {
    size_t run = 0;
    while (q - run > from && text[q - run - 1] == '\\') ++run;
    if (nested ? run % 4 == 1 : run % 2 == 0) return q;
  }
  return std::string_view::npos;
}

// Every quoted stretch is a candidate name: the text from each double quote
// to the next one, and the scan moves on from that next quote, so that the
// names of JSON escaped inside a JSON string ({\"token\":\"...\"}) line up
// too once their trailing backslashes are removed. A sensitive name's string
// value is masked, and the scan goes on after the value.
std::string mask_credential_fields(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;  // everything before it is in `out`
  size_t open = text.find('"');
  while (open != std::string_view::npos) {
    const size_t close = text.find('"', open + 1);
    if (close == std::string_view::npos) break;
    std::string_view name = text.substr(open + 1, close - open - 1);
    while (!name.empty() && name.back() == '\\') name.remove_suffix(1);
    open = close;
    if (!is_sensitive_name(name)) continue;

    size_t j = skip_space(text, close + 1);
    if (j < text.size() && text[j] == ':') j = skip_space(text, j + 1);
    size_t value_start;
    if (j < text.size() && text[j] == '"') {
      value_start = j + 1;
    } else if (j + 1 < text.size() && text[j] == '\\' && text[j + 1] == '"') {
      value_start = j + 2;
    } else {
      continue;  // not a string value: left alone
    }
    const bool nested = value_start == j + 2;
    out.append(text.substr(copied, value_start - copied));
    out += kRedacted;
    const size_t end_quote = closing_quote(text, value_start, nested);
    if (end_quote == std::string_view::npos) return out;  // the value ran to the end
    copied = nested ? end_quote - 1 : end_quote;
    open = text.find('"', end_quote + 1);
  }
  out.append(text.substr(copied));
  return out;
}

// ---- credential tokens ---------------------------------------------------------------

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_word_char(char c) {
  return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_';
}

bool is_aws_access_key_id(std::string_view w) {
  return w.size() >= 16 && w.starts_with("AKIA") && std::all_of(w.begin(), w.end(), is_ascii_alnum);
}

bool is_github_token(std::string_view w) { return w.size() > 4 && w.starts_with("ghp_"); }

// Header and payload of a JSON Web Token are base64url JSON objects, which
// all begin with "eyJ" ('{' and '"' then a key's first letter).
bool has_jwt_shape(std::string_view w) {
  return w.starts_with("eyJ") && std::count(w.begin(), w.end(), '.') >= 2;
}

std::string mask_credential_tokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool bearer_next = false;  // this word follows "Bearer "
  size_t i = 0;
  while (i < text.size()) {
    if (!is_word_char(text[i])) {
      const size_t start = i;
      while (i < text.size() && !is_word_char(text[i])) ++i;
      out.append(text.substr(start, i - start));
      continue;
    }
    const size_t start = i;
    while (i < text.size() && is_word_char(text[i])) ++i;
    const std::string_view word = text.substr(start, i - start);
    const bool bearer = bearer_next && word.size() >= 8;
    const bool jwt = has_jwt_shape(word) && word.back() != '.';
    if (bearer || jwt || is_aws_access_key_id(word) || is_github_token(word)) {
      out += kRedacted;
    } else {
      out.append(word);
    }
    bearer_next = word == "Bearer" && i < text.size() && text[i] == ' ';
  }
  return out;
}

}  // namespace

std::string redact_preview(std::string_view text) {
  return mask_credential_tokens(mask_credential_fields(drop_key_blocks(text)));
}

CappedField truncate_json_field(const json::Value& value, uint64_t limit) {
  if (value.is_null()) return {};
  const std::string text = value.dump();
  const uint64_t n = text.size();
  if (n <= limit) return {value, false, n};
  const size_t cut = base::floor_char_boundary(text, static_cast<size_t>(limit));
  return {json::Value(redact_preview(std::string_view(text).substr(0, cut))), true, n};
}

CappedField record_finished_cell(uint64_t& budget, const json::Value& value) {
  CappedField field = truncate_json_field(value, std::min(budget, kCellFieldCap));
  if (budget == 0 && field.truncated) return {json::Value(), true, field.full_bytes};
  if (!field.value.is_null()) {
    const uint64_t stored = field.truncated ? field.value.dump().size() : field.full_bytes;
    budget -= std::min(budget, stored);
  }
  return field;
}

std::string_view outcome_name(session_log::ToolOutcome outcome) {
  return serde::Describe<session_log::ToolOutcome>::variants[static_cast<size_t>(outcome)].name;
}

std::string interrupted_steps_text(std::span<const NestedStep> steps) {
  constexpr size_t kShown = 50;
  if (steps.empty()) return {};
  std::string out = "\nNested steps already run before the interruption:";
  if (steps.size() > kShown) {
    out += "\n... ";
    out += std::to_string(steps.size() - kShown);
    out += " earlier steps omitted";
    steps = steps.last(kShown);
  }
  for (const NestedStep& s : steps) {
    out += "\n#";
    out += std::to_string(s.index);
    out += ' ';
    out += s.tool_name;
    out += ": ";
    out += outcome_name(s.outcome);
  }
  return out;
}

}  // namespace brelm::derive
