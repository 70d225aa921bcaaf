/*
 * Turns the status and body of a failed response into an LlmError. For status 400 and 413 the
 * lowercased body, and its message strings when it parses as JSON, are tested for wordings that
 * mean too many tokens. On a match the counts are read from the lowercased raw body, first by
 * pattern_a and then phrase by phrase. Any other response, or one without a match, becomes a plain
 * HTTP error whose body is first redacted and then shortened.
 */
#include "llm/http_error.h"

#include <charconv>
#include <string>
#include <vector>

#include "base/held_secrets.h"
#include "base/utf8.h"
#include "json/value.h"

namespace brelm::llm {

namespace {

constexpr std::size_t kBodyKept = 500;

bool has(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// Expects lowercased text, because find() is case-sensitive and the needles are lowercase. The
// broader wordings need a second word: "input tokens are invalid" is no overflow, while "input
// tokens exceed the configured limit" is.
bool is_overflow(std::string_view t) {
  for (std::string_view p : {"context length", "context window", "context limit",
                             "maximum context", "prompt is too long", "too many tokens"}) {
    if (has(t, p)) return true;
  }
  if (has(t, "input tokens") && (has(t, "exceed") || has(t, "limit") || has(t, "maximum"))) {
    return true;
  }
  return has(t, "request too large") && (has(t, "token") || has(t, "context"));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::uint32_t> parse_u32(std::string_view digits) {
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars reports an error for an empty text and for values above 32 bits, so "5000000000"
  // gives nothing instead of a wrapped number. The pointer check refuses trailing characters, as
  // in the array index "1x".
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Pattern "N tokens > M".
std::optional<std::pair<std::uint32_t, std::uint32_t>> pattern_a(std::string_view lowered) {
  constexpr std::string_view kPattern = " tokens > ";
  std::size_t at = lowered.find(kPattern);
  if (at == std::string_view::npos || at == 0 || !is_digit(lowered[at - 1])) return std::nullopt;
  // Walks back from the match to the start of the number: in "long: 215000 tokens > 200000
  // maximum" it stops at the 2 of 215000, and the limit is then read forwards as 200000.
  std::size_t begin = at;
  while (begin > 0 && is_digit(lowered[begin - 1])) --begin;
  auto used = parse_u32(lowered.substr(begin, at - begin));
  if (!used) return std::nullopt;
  auto limit = leading_number(base::trim_white_space_start(lowered.substr(at + kPattern.size())));
  if (!limit) return std::nullopt;
  return std::pair{*used, *limit};
}

std::string cut_body(std::string_view body) {
  if (body.size() <= kBodyKept) return std::string(body);
  // The cut moves back to the start of a character, so fewer than kBodyKept bytes may stay; the
  // dots come on top.
  std::string out(body.substr(0, base::floor_char_boundary(body, kBodyKept)));
  out += "...";
  return out;
}

}  // namespace

const json::Value* json_pointer(const json::Value& root, std::string_view pointer) {
  const json::Value* at = &root;
  while (!pointer.empty()) {
    if (pointer.front() != '/') return nullptr;
    pointer.remove_prefix(1);
    std::size_t end = pointer.find('/');
    std::string_view token = pointer.substr(0, end);
    // The rest keeps its leading slash, which the next round checks: "/error/message" gives the
    // token "error" and leaves "/message".
    pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
    if (const json::Object* o = at->if_object()) {
      at = o->find(token);
      if (at == nullptr) return nullptr;
    } else if (const json::Array* a = at->if_array()) {
      auto index = parse_u32(token);
      if (!index || *index >= a->size()) return nullptr;
      at = &(*a)[*index];
    } else {
      return nullptr;
    }
  }
  return at;
}

std::optional<std::uint32_t> leading_number(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && is_digit(text[n])) ++n;
  if (n == 0) return std::nullopt;
  return parse_u32(text.substr(0, n));
}

std::optional<std::uint32_t> number_after_phrase(std::string_view text, std::string_view phrase) {
  std::size_t at = text.find(phrase);
  if (at == std::string_view::npos) return std::nullopt;
  return leading_number(base::trim_white_space_start(text.substr(at + phrase.size())));
}

LlmError classify_http_error(std::uint16_t status, std::string_view body) {
  if (status == 400 || status == 413) {
    std::string lowered = base::ascii_lower(body);
    std::vector<std::string> candidates;
    candidates.push_back(lowered);
    if (auto parsed = json::Value::parse(body)) {
      for (std::string_view ptr : {"/error/message", "/message"}) {
        const json::Value* v = json_pointer(*parsed, ptr);
        if (v != nullptr && v->is_string()) candidates.push_back(base::ascii_lower(v->as_string()));
      }
    }
    bool overflow = false;
    for (const auto& c : candidates) overflow = overflow || is_overflow(c);
    if (overflow) {
      if (auto both = pattern_a(lowered)) {
        return LlmError::context_window_exceeded(both->first, both->second);
      }
      std::uint32_t limit = 0;
      // A phrase counts only if a number follows its first occurrence; otherwise the next one is
      // tried. "context window: maximum 8192, requested 9000" gets its limit from "maximum". A
      // count that no phrase yields stays 0.
      for (std::string_view p : {"maximum context length is", "context length is", "maximum"}) {
        if (auto n = number_after_phrase(lowered, p)) {
          limit = *n;
          break;
        }
      }
      std::uint32_t used = 0;
      for (std::string_view p : {"you requested", "requested"}) {
        if (auto n = number_after_phrase(lowered, p)) {
          used = *n;
          break;
        }
      }
      return LlmError::context_window_exceeded(used, limit);
    }
  }
  // The secrets go before the cut, which could leave a key's first part.
  return LlmError::http(status, cut_body(base::redact_secrets(std::string(body))));
}

}  // namespace brelm::llm
