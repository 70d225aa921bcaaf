// The plain runs of JSON strings copied 16 bytes a step, as they are
// scanned: shared by the JSON string writer and the tokenizer's decoder of
// escaped strings.
#pragma once

#include <cstddef>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace brelm::base {

// Copies whole 16-byte blocks from `p` to the output at `w` while 16 or
// more bytes are left, up to the first byte that ends the plain run: `"`,
// `\`, a control below 0x20 and, with kStopNonAscii, any byte from 0x80 on
// (a decoder checks those). `room(16)` makes room for a block at `w` and
// returns the output's start. Each block is stored whole before it is
// checked, so only the bytes before the stop count. Returns true when it
// stopped at such a byte (at `p`), false when fewer than 16 bytes are left:
// the caller copies those one at a time.
template <bool kStopNonAscii, class Room>
inline bool copy_plain_blocks(const char*& p, const char* end, size_t& w, Room&& room) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i limit = _mm_set1_epi8(kStopNonAscii ? 0x20 : 0x1F);
  while (end - p >= 16) {
    char* out = room(16);
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + w), x);
    // Signed, bytes from 0x80 on are below 0x20; unsigned, only controls
    // are at most 0x1F.
    const __m128i low = kStopNonAscii ? _mm_cmplt_epi8(x, limit)
                                      : _mm_cmpeq_epi8(_mm_min_epu8(x, limit), x);
    const __m128i m =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)), low);
    const int bits = _mm_movemask_epi8(m);
    if (bits != 0) {
      const int k = __builtin_ctz(static_cast<unsigned>(bits));
      w += static_cast<size_t>(k);
      p += k;
      return true;
    }
    w += 16;
    p += 16;
  }
#else
  (void)p, (void)end, (void)w, (void)room;
#endif
  return false;
}

}  // namespace brelm::base
