/*
 * Decodes, checks, repairs, trims, splits, case-maps and measures UTF-8 text. Nearly everything
 * non-ASCII goes through utf8_decode_at, which never fails: a malformed sequence comes back as one
 * replacement character with the number of bytes to skip, so the scanning loops here always
 * advance. ascii_prefix lets validation, counting and case mapping pass over plain ASCII without
 * decoding. For display, grapheme_length first cuts the text into clusters, then
 * cluster_display_width gives the columns of each and display_width adds them up. No function
 * keeps state between calls, and those returning a string_view point into the caller's text, which
 * must outlive the result.
 */
#include "base/utf8.h"

#include "base/grapheme.h"

#include <unicode/casemap.h>
#include <unicode/utypes.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace brelm::base {
namespace {

// Plain char may be signed, in which case 0xC3 would compare as a negative number; every range
// test on bytes here needs the unsigned value.
inline unsigned char byte_at(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// Length of the leading run of ASCII bytes, checked 64, 16 or eight at a
// time: lines of stream events and logs are long runs of ASCII.
std::size_t ascii_prefix(std::string_view s) {
  std::size_t i = 0;
#ifdef __SSE2__
  // 64 bytes a step while the text is long, then 16: one test of the high
  // bits for the whole step.
  const char* p = s.data();
  while (i + 64 <= s.size()) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48));
    // Breaking without advancing leaves the non-ASCII byte somewhere in the next 64; the 16-byte
    // loop below then finds its exact position.
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) break;
    i += 64;
  }
  while (i + 16 <= s.size()) {
    const int bits = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    // Bit k of the mask is the high bit of byte k, so the lowest set bit is the first non-ASCII
    // byte: with i = 16 and mask 0b1000 the prefix is 19 bytes long.
    if (bits != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(bits)));
    i += 16;
  }
#endif
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  while (i + 8 <= s.size()) {
    std::uint64_t word;
    // memcpy makes the load legal at any alignment. Byte order does not matter, as the test only
    // asks whether some high bit is set; the byte loop below finds which.
    std::memcpy(&word, s.data() + i, 8);
    if (word & kHighBits) break;
    i += 8;
  }
  while (i < s.size() && byte_at(s, i) < 0x80) ++i;
  return i;
}

bool is_ascii(std::string_view s) { return ascii_prefix(s) == s.size(); }

// Feeds each character (or invalid subsequence, as U+FFFD) of `text` to
// `f(scalar, begin, end)`.
template <class F>
void for_each_char(std::string_view text, F&& f) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Step step = utf8_decode_at(text, i);
    f(step.scalar, i, i + step.length);
    i += step.length;
  }
}

using IcuCaseMapper = int32_t (*)(const char*, uint32_t, const char*, int32_t, char*, int32_t,
                                  icu::Edits*, UErrorCode&);

// ASCII text is mapped byte by byte with `ascii`; anything else is repaired first, then handed to
// ICU under the empty (root) locale, so the result does not depend on the user's language.
std::string map_case(std::string_view text, IcuCaseMapper mapper, char (*ascii)(char)) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) c = ascii(c);
    return out;
  }
  const std::string valid = utf8_lossy(text);
  // Mapping can lengthen text beyond this guess: 100 times U+0390 is 200 bytes, giving a buffer of
  // 316, but its uppercase takes three characters of two bytes each, 600 in all.
  std::string out(valid.size() + valid.size() / 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = mapper("", 0, valid.data(), static_cast<int32_t>(valid.size()), out.data(),
                             static_cast<int32_t>(out.size()), nullptr, status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the full length needed, so the second attempt fits exactly. A
      // missing terminator is only a warning to ICU, not a failure.
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return valid;  // cannot happen for valid input
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return valid;
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

// `pos` must be below s.size(), since the lead byte is read unchecked. For malformed input the
// length covers the lead byte and the continuation bytes accepted so far, at least 1.
Utf8Step utf8_decode_at(std::string_view s, std::size_t pos) {
  const unsigned char b0 = byte_at(s, pos);
  if (b0 < 0x80) return {b0, 1, true};

  // The allowed range of the second byte depends on the lead byte: it is
  // what excludes overlong forms (E0, F0), surrogates (ED) and values past
  // U+10FFFF (F4).
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte (80 to BF), C0 and C1 (which could only start overlong forms), or
    // F5 and above: no valid sequence starts with these, so one byte is skipped.
    return {kReplacementChar, 1, false};
  }

  std::size_t i = pos + 1;
  for (std::size_t k = 0; k < need; ++k, ++i) {
    if (i >= s.size()) return {kReplacementChar, i - pos, false};
    const unsigned char b = byte_at(s, i);
    const unsigned char min = k == 0 ? lo : 0x80;
    const unsigned char max = k == 0 ? hi : 0xBF;
    // The offending byte is not consumed, as it may start a character itself: E2 82 41 gives one
    // replacement of length 2, then 'A'.
    if (b < min || b > max) return {kReplacementChar, i - pos, false};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  return {value, need + 1, true};
}

std::size_t valid_utf8_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (byte_at(s, i) < 0x80) {
      i += ascii_prefix(s.substr(i));
      continue;
    }
    const Utf8Step step = utf8_decode_at(s, i);
    if (!step.valid) return i;
    i += step.length;
  }
  return i;
}

bool is_valid_utf8(std::string_view s) { return valid_utf8_prefix(s) == s.size(); }

std::string utf8_lossy(std::string_view s) {
  // Throughout the loop, [i, good) is valid text not yet copied and `good` is either the end or
  // the start of a malformed sequence. For "a", FF, "b": copy "a", replace FF, rescan from 2, copy
  // "b".
  std::size_t good = valid_utf8_prefix(s);
  if (good == s.size()) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  std::size_t i = 0;
  while (i < s.size()) {
    out.append(s.substr(i, good - i));
    i = good;
    if (i == s.size()) break;
    const Utf8Step bad = utf8_decode_at(s, i);
    append_utf8(out, kReplacementChar);
    i += bad.length;
    good = i + valid_utf8_prefix(s.substr(i));
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values past U+10FFFF have no UTF-8 form; replacing them keeps `out` valid.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// A malformed sequence counts as one, so the result equals to_scalars(text).size() without
// building the string.
std::size_t count_scalars(std::string_view text) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (byte_at(text, i) < 0x80) {
      const std::size_t run = ascii_prefix(text.substr(i));
      n += run;
      i += run;
      continue;
    }
    i += utf8_decode_at(text, i).length;
    ++n;
  }
  return n;
}

std::u32string to_scalars(std::string_view text) {
  std::u32string out;
  // Every step consumes at least one byte, so the byte count is an upper bound on the characters.
  out.reserve(text.size());
  for_each_char(text, [&](char32_t c, std::size_t, std::size_t) { out.push_back(c); });
  return out;
}

bool is_char_boundary(std::string_view s, std::size_t pos) {
  // The end is a boundary but has no byte to look at, so it must be settled before byte_at.
  if (pos == 0 || pos == s.size()) return true;
  if (pos > s.size()) return false;
  return (byte_at(s, pos) & 0xC0) != 0x80;
}

// In valid text this steps back at most three bytes: for C3 A9 and a limit of 1 the result is 0,
// dropping the character rather than splitting it.
std::size_t floor_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (max_bytes >= text.size()) return text.size();
  std::size_t pos = max_bytes;
  while (pos > 0 && !is_char_boundary(text, pos)) --pos;
  return pos;
}

std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes) {
  return text.substr(0, floor_char_boundary(text, max_bytes));
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004:
    case 0x2005: case 0x2006: case 0x2007: case 0x2008: case 0x2009:
    case 0x200A: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Step step = utf8_decode_at(text, i);
    if (!step.valid || !is_white_space(step.scalar)) break;
    i += step.length;
  }
  return text.substr(i);
}

// Walks back from the end, so a long text costs only its trailing white
// space. A character is taken from its lead byte, found over at most three
// continuation bytes, and counts only when it decodes to exactly the bytes
// up to the end: the same characters a forward scan meets there, since
// every forward step starts afresh at a lead byte.
std::string_view trim_white_space_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t begin = end - 1;
    while (begin > 0 && end - begin < 4 && (byte_at(text, begin) & 0xC0) == 0x80) --begin;
    const Utf8Step step = utf8_decode_at(text, begin);
    // With 'a' E3 80 80, begin stops at 1 and the three bytes decoded reach end = 4, so U+3000 is
    // trimmed. With a space then a stray 80, the space decodes to one byte and stops short of the
    // end, so nothing is trimmed.
    if (!step.valid || begin + step.length != end || !is_white_space(step.scalar)) break;
    end = begin;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  return trim_white_space_end(trim_white_space_start(text));
}

// Narrower than is_white_space even within ASCII: vertical tab (0x0B) is not included.
bool is_ascii_white_space(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

std::string_view trim_ascii_white_space(std::string_view text) {
  while (!text.empty() && is_ascii_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_white_space(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> parts;
  // npos means no part is open. Runs of white space, and white space at either end, therefore
  // yield no empty parts.
  std::size_t start = std::string_view::npos;
  for_each_char(text, [&](char32_t c, std::size_t begin, std::size_t) {
    if (is_white_space(c)) {
      if (start != std::string_view::npos) parts.push_back(text.substr(start, begin - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = begin;
    }
  });
  if (start != std::string_view::npos) parts.push_back(text.substr(start));
  return parts;
}

std::string to_upper(std::string_view text) {
  return map_case(text, &icu::CaseMap::utf8ToUpper, &ascii_upper);
}

std::string to_lower(std::string_view text) {
  return map_case(text, &icu::CaseMap::utf8ToLower, &ascii_lower);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Bytes of multi-byte characters lie outside 'A' to 'Z' and pass through unchanged, so no
  // decoding is needed.
  for (char& c : out) c = ascii_lower(c);
  return out;
}

int char_display_width(char32_t c) {
  if (c > 0x10FFFF) return 1;  // shown as U+FFFD
  return utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
}

// `pos` must be below text.size(). The result is at least 1, which callers advancing by it rely
// on.
std::size_t grapheme_length(std::string_view text, std::size_t pos) {
  // ASCII followed by ASCII always breaks between the two, but for CR LF:
  // what joins a character before it (marks, joiners, selectors) is never
  // ASCII. Most text a terminal draws takes this path alone.
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) {
    if (pos + 1 == text.size()) return 1;
    const auto next = static_cast<unsigned char>(text[pos + 1]);
    if (next < 0x80 && !(lead == '\r' && next == '\n')) return 1;
  }
  // Some breaks depend on more than the two neighbours: four regional indicators in a row are two
  // flags, and only the carried state makes the break fall after the second.
  utf8proc_int32_t state = 0;
  Utf8Step step = utf8_decode_at(text, pos);
  std::size_t end = pos + step.length;
  while (end < text.size()) {
    const Utf8Step next = utf8_decode_at(text, end);
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(step.scalar),
                                         static_cast<utf8proc_int32_t>(next.scalar), &state)) {
      break;
    }
    // The cap falls between characters, never inside one, and does not apply to the first
    // character. The rest of an overlong cluster is measured as a cluster of its own.
    if (end + next.length - pos > kMaxClusterBytes) break;
    end += next.length;
    step = next;
  }
  return end - pos;
}

namespace {

bool is_regional_indicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

}  // namespace

int cluster_display_width(std::string_view cluster) {
  if (cluster.empty()) return 0;
  if (cluster.size() == 1 && static_cast<unsigned char>(cluster[0]) < 0x80) {
    const auto c = static_cast<unsigned char>(cluster[0]);
    return c >= 0x20 && c < 0x7F ? 1 : 0;  // a control takes no column
  }
  const Utf8Step first = utf8_decode_at(cluster, 0);
  int width = char_display_width(first.scalar);
  for (std::size_t pos = first.length; pos < cluster.size();) {
    const Utf8Step step = utf8_decode_at(cluster, pos);
    pos += step.length;
    const char32_t c = step.scalar;
    if (c == 0x200D) break;  // what follows a joiner is drawn into the first picture
    // An emoji variation selector, or a second regional indicator completing a flag, asks for a
    // two-column picture: U+2764 U+FE0F is 2 wide. max only ever widens.
    if (c == 0xFE0F || (is_regional_indicator(first.scalar) && is_regional_indicator(c))) {
      width = std::max(width, 2);
    }
  }
  return width;
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    // ASCII that no mark follows: one column (none for a control).
    if (byte < 0x80 && (pos + 1 == text.size() || static_cast<unsigned char>(text[pos + 1]) < 0x80)) {
      // CR LF takes this path as two controls of no width, the same total as when measured as one
      // cluster.
      width += byte >= 0x20 && byte < 0x7F ? 1 : 0;
      ++pos;
      continue;
    }
    const std::size_t length = grapheme_length(text, pos);
    width += static_cast<std::size_t>(std::max(cluster_display_width(text.substr(pos, length)), 0));
    pos += length;
  }
  return width;
}

}  // namespace brelm::base
