// A quick reader for the small compact objects of provider stream events.
//
// Nearly every event of a streamed answer has one shape (a text delta and a
// few scalar members), and the event readers take that shape through this
// reader instead of the general tokenizer. It accepts a strict subset of
// JSON: member names of plain printable ASCII, strings, non-negative
// integers of at most 19 digits, null, true and false, and objects and
// arrays of those nested at most kMaxDepth deep, with JSON white space
// between tokens. Strings with escapes or bytes of 0x80 and up are checked
// and decoded by json::Tokenizer with the stream-event options, so they read
// exactly as there.
//
// Whatever lies outside the subset (every invalid text among it) makes a
// call answer false / kNo. Its caller then gives up on the quick reading
// (having handed nothing out) and reads the event on the general path, which
// decides and reports errors. A reader built on this one must therefore
// give, for every text it accepts, what the general path gives; it may
// refuse any text it is unsure of.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace brelm::llm::compact {

inline constexpr int kMaxDepth = 16;

// A string value: a view into the text, or into `decoded` when it had to be
// decoded.
struct String {
  std::string_view view;
  std::string decoded;
  bool in_decoded = false;
  // The value as an owned string; the String is spent afterwards.
  std::string take() { return in_decoded ? std::move(decoded) : std::string(view); }
};

class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  enum class Step : std::uint8_t { kItem, kClose, kNo };

  // '{' or '[' next.
  bool open_object() { return open('{'); }
  bool open_array() { return open('['); }
  // The next member of the open object: kItem with its name (the colon
  // passed), kClose after the '}', kNo when neither comes.
  Step next_member(std::string_view& name) {
    const Step step = next('}');
    if (step != Step::kItem) return step;
    const char* p = p_;
    if (p == end_ || *p != '"') return Step::kNo;
    bool plain = true;
    const char* close = string_end(p, plain);
    // Escaped or non-ASCII names are left to the general path.
    if (close == nullptr || !plain) return Step::kNo;
    const char* after = skip_ws(close + 1);
    if (after == end_ || *after != ':') return Step::kNo;
    p_ = after + 1;
    name = std::string_view(p + 1, static_cast<std::size_t>(close - p - 1));
    return Step::kItem;
  }
  // The next element of the open array: kItem (its value comes next),
  // kClose after the ']'.
  Step next_element() { return next(']'); }

  // Values. Each answers false (kNo) when the next value is not of its kind.
  bool string(String& out) {
    p_ = skip_ws(p_);
    if (p_ == end_ || *p_ != '"') return false;
    bool plain = true;
    const char* close = string_end(p_, plain);
    if (close == nullptr) return false;
    if (plain) {
      out.view = std::string_view(p_ + 1, static_cast<std::size_t>(close - p_ - 1));
      out.in_decoded = false;
    } else {
      if (!decode(p_, close, &out.decoded)) return false;
      out.view = out.decoded;
      out.in_decoded = true;
    }
    p_ = close + 1;
    return true;
  }
  bool u64(std::uint64_t& out) {
    p_ = skip_ws(p_);
    const char* q = p_;
    std::uint64_t v = 0;
    while (q < end_ && static_cast<unsigned char>(*q - '0') <= 9) {
      v = v * 10 + static_cast<std::uint64_t>(*q - '0');
      ++q;
    }
    const std::ptrdiff_t digits = q - p_;
    // No leading zero; 19 digits always fit.
    if (digits == 0 || digits > 19 || (digits > 1 && *p_ == '0')) return false;
    out = v;
    p_ = q;
    return true;
  }
  // `null` next: consumed and true; false (nothing consumed) otherwise.
  bool null() {
    p_ = skip_ws(p_);
    return literal("null");
  }
  // Passes over any value of the subset; `scalar_only` refuses containers.
  bool skip(bool scalar_only = false);
  // Only white space is left.
  bool at_end();

 private:
  static bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
  // The first byte at or after `p` that is not white space (or the end).
  const char* skip_ws(const char* p) const {
    // Compact text has none: one comparison settles the common case.
    while (p < end_ && static_cast<unsigned char>(*p) <= ' ' && is_ws(*p)) ++p;
    return p;
  }
  bool open(char bracket) {
    const char* p = skip_ws(p_);
    if (p == end_ || *p != bracket || depth_ == kMaxDepth) return false;
    p_ = p + 1;
    ++depth_;
    first_ = true;
    return true;
  }
  // Leaves p_ at the item (white space passed) on kItem.
  Step next(char close) {
    const char* p = skip_ws(p_);
    if (p == end_ || depth_ == 0) return Step::kNo;
    if (*p == close) {
      p_ = p + 1;
      --depth_;
      first_ = false;  // the container was a value of the one around it
      return Step::kClose;
    }
    if (!first_) {
      if (*p != ',') return Step::kNo;
      p = skip_ws(p + 1);
    }
    p_ = p;
    first_ = false;
    return Step::kItem;
  }
  // The closing quote of the string whose opening quote is at `quote`, or
  // nullptr; `plain` tells whether it is printable ASCII without escapes.
  const char* string_end(const char* quote, bool& plain) const {
    const char* q = quote + 1;
#ifdef __SSE2__
    // Whole blocks of printable ASCII first.
    for (;;) {
      unsigned mask;
      if (end_ - q >= 16) {
        mask = special_bytes(q);
      } else if (end_ - begin_ >= 16) {
        // The last block of the text, shifted to start at q.
        if (q >= end_) return nullptr;
        mask = special_bytes(end_ - 16) >> (16 - (end_ - q));
        if (mask == 0) return nullptr;  // no closing quote
      } else {
        break;
      }
      if (mask != 0) {
        q += __builtin_ctz(mask);
        if (*q == '"') {
          plain = true;
          return q;
        }
        break;
      }
      q += 16;
    }
#endif
    return string_end_slow(q, plain);
  }
#ifdef __SSE2__
  // A bit per byte of the 16 at `q` that is a quote, a backslash, below
  // 0x20 or 0x80 and up (a signed comparison below 0x20 catches both).
  static unsigned special_bytes(const char* q) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
                     _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)));
    return static_cast<unsigned>(_mm_movemask_epi8(special));
  }
#endif
  // string_end() from `q` on, byte by byte.
  const char* string_end_slow(const char* q, bool& plain) const;
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }
  // Checks (and with `out`, decodes) the string from `quote` to `close`.
  bool decode(const char* quote, const char* close, std::string* out) const;
  bool skip_value(int depth, bool scalar_only);

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  bool first_ = true;  // nothing read yet in the innermost open container
};

}  // namespace brelm::llm::compact
