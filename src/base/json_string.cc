#include "base/json_string.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/encoding.h"
#include "base/plain_run.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace brelm::base {

namespace {

struct EscapeTable {
  bool escape[256];
  constexpr EscapeTable() : escape() {
    for (int c = 0; c < 256; ++c) escape[c] = c < 0x20 || c == '"' || c == '\\';
  }
};
constexpr EscapeTable kEscape;

// First byte in [p, end) that must be escaped, or end.
inline const char* scan_plain(const char* p, const char* end) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i ctl_max = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i ctl = _mm_cmpeq_epi8(_mm_min_epu8(x, ctl_max), x);  // x <= 0x1F, unsigned
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)), ctl);
    int bits = _mm_movemask_epi8(m);
    if (bits != 0) return p + __builtin_ctz(static_cast<unsigned>(bits));
    p += 16;
  }
#endif
  while (p < end && !kEscape.escape[static_cast<uint8_t>(*p)]) ++p;
  return p;
}

// The bytes of the escape append_json_string writes for `c`.
std::size_t escape_size(char c) {
  switch (c) {
    case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t': return 2;
    default: return 6;
  }
}

// Writes the escape of `c` (one that must be escaped) at `d`; returns its
// bytes (escape_size(c)).
inline std::size_t write_escape(char c, char* d) {
  const char* short_form = nullptr;
  switch (c) {
    case '"': short_form = "\\\""; break;
    case '\\': short_form = "\\\\"; break;
    case '\b': short_form = "\\b"; break;
    case '\f': short_form = "\\f"; break;
    case '\n': short_form = "\\n"; break;
    case '\r': short_form = "\\r"; break;
    case '\t': short_form = "\\t"; break;
    default: break;
  }
  if (short_form != nullptr) {
    d[0] = short_form[0];
    d[1] = short_form[1];
    return 2;
  }
  const auto b = static_cast<uint8_t>(c);
  const char esc[6] = {'\\', 'u', '0', '0', kHexDigits[b >> 4], kHexDigits[b & 0xF]};
  std::memcpy(d, esc, 6);
  return 6;
}

}  // namespace

std::size_t json_string_size(std::string_view s) {
  std::size_t n = s.size() + 2;
  const char* p = s.data();
  const char* end = p + s.size();
  for (;;) {
    const char* q = scan_plain(p, end);
    if (q == end) return n;
    n += escape_size(*q) - 1;
    p = q + 1;
  }
}

void append_json_string(std::string& out, std::string_view s) {
  // Written through a pointer into room made ahead (the text's size and a
  // little): plain runs are copied 16 bytes at a time, whole blocks, as
  // they are scanned, so that a short run between escapes costs no call.
  // An escape that outgrows the room makes more.
  const char* p = s.data();
  const char* const end = p + s.size();
  // The room is made for this string alone (`out` may already hold a long
  // text): what is left of it, plus as much again for escapes, each time
  // it runs out.
  size_t w = out.size();
  out.resize(w + s.size() + s.size() / 8 + 34);
  char* d = out.data();
  size_t room = out.size();
  auto ensure = [&](size_t n) {
    if (w + n > room) {
      out.resize(w + n + 2 * static_cast<size_t>(end - p) + 64);
      d = out.data();
      room = out.size();
    }
  };
  d[w++] = '"';
  for (;;) {
    if (!copy_plain_blocks<false>(p, end, w, [&](size_t n) {
          ensure(n);
          return d;
        })) {
      ensure(static_cast<size_t>(end - p));
      while (p < end && !kEscape.escape[static_cast<uint8_t>(*p)]) d[w++] = *p++;
      if (p == end) break;
    }
    // *p is escaped.
    ensure(6);
    w += write_escape(*p++, d + w);
  }
  ensure(1);
  d[w++] = '"';
  out.resize(w);
}

std::size_t write_json_chars(std::string_view s, std::size_t& pos, char* out, std::size_t room) {
  std::size_t w = 0;
  const char* const end = s.data() + s.size();
  while (pos < s.size() && w < room) {
    const char* p = s.data() + pos;
    const char* q = scan_plain(p, std::min(end, p + (room - w)));
    const std::size_t plain = static_cast<std::size_t>(q - p);
    std::memcpy(out + w, p, plain);
    w += plain;
    pos += plain;
    if (pos == s.size() || w == room || !kEscape.escape[static_cast<uint8_t>(s[pos])]) continue;
    // s[pos] is escaped.
    if (escape_size(s[pos]) > room - w) break;
    w += write_escape(s[pos], out + w);
    ++pos;
  }
  return w;
}

}  // namespace brelm::base
