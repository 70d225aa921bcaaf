#include "base/json_string.h"

#include <cstdint>

#include "base/encoding.h"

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

void append_escape(std::string& out, char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      const auto b = static_cast<uint8_t>(c);
      const char esc[6] = {'\\', 'u', '0', '0', kHexDigits[b >> 4],
                           kHexDigits[b & 0xF]};
      out.append(esc, 6);
    }
  }
}

// The bytes of the escape append_escape writes for `c`.
std::size_t escape_size(char c) {
  switch (c) {
    case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t': return 2;
    default: return 6;
  }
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
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  for (;;) {
    const char* q = scan_plain(p, end);
    out.append(p, static_cast<std::size_t>(q - p));  // (pointer, count): the iterator form goes through replace()
    if (q == end) break;
    append_escape(out, *q);
    p = q + 1;
  }
  out.push_back('"');
}

}  // namespace brelm::base
