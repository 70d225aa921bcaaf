/*
 * Masks secret values in text that will be kept or shown, and percent-encodes query components.
 * Text is decoded to code points, scanned once from left to right for a keyword, its separators
 * and the value behind them, and encoded as UTF-8 again. Because the length cut is made on code
 * points, it cannot split a multi-byte character.
 */
#include "mcp/redact.h"

#include <array>

#include "base/encoding.h"
#include "base/utf8.h"

namespace brelm::mcp {
namespace {

// Entries must be lower case: keyword_at folds only the text, so a capital here would never match.
constexpr std::array<std::u32string_view, 7> kKeywords = {
    U"bearer", U"token", U"secret", U"password", U"api_key", U"api-key", U"apikey"};

constexpr std::size_t kMaxChars = 500;

char32_t fold_ascii(char32_t c) { return (c >= U'A' && c <= U'Z') ? c + (U'a' - U'A') : c; }

// Gives the length of the keyword that starts at i, or 0. Needs i <= s.size(), or the unsigned
// subtraction below wraps.
std::size_t keyword_at(const std::u32string& s, std::size_t i) {
  for (auto kw : kKeywords) {
    if (s.size() - i < kw.size()) continue;
    bool ok = true;
    for (std::size_t k = 0; k < kw.size() && ok; ++k) ok = fold_ascii(s[i + k]) == kw[k];
    if (ok) return kw.size();
  }
  return 0;
}

// What may stand between a secret word and its value. Quotes count too: a
// value in quotes (`password='x'`, JSON's `"access_token":"x"`) is as
// secret as a bare one.
bool is_separator(char32_t c) {
  return c == U'\t' || c == U' ' || c == U':' || c == U'=' || c == U'"' || c == U'\'';
}

bool ends_value(char32_t c) {
  switch (c) {
    case U'"': case U'&': case U'\'': case U')': case U',': case U';':
      return true;
    default:
      return base::is_white_space(c);
  }
}

std::u32string redact(const std::u32string& s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = keyword_at(s, i);
    if (n == 0) {
      out.push_back(s[i++]);
      continue;
    }
    out.append(s, i, n);
    i += n;
    std::size_t sep = i;
    while (sep < s.size() && is_separator(s[sep])) ++sep;
    // A longer word is no match: in "tokens ran" an "s" follows the keyword, so the scan resumes
    // there.
    if (sep == i) continue;
    out.append(s, i, sep - i);
    i = sep;
    std::size_t end = i;
    while (end < s.size() && !ends_value(s[end])) ++end;
    // An empty value gets no mask: "token:" stays as it is.
    if (end > i) out += U"***";
    i = end;
  }
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) base::append_utf8(out, c);
  return out;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  return to_utf8(redact(base::to_scalars(text)));
}

std::string sanitize_error(const mcp_client::McpError& error) {
  std::u32string out = redact(base::to_scalars(error.message));
  if (out.size() > kMaxChars) out.resize(kMaxChars);
  return to_utf8(out);
}

std::string encode_query_component(std::string_view bytes) { return base::percent_encode(bytes); }

}  // namespace brelm::mcp
