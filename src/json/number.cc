/*
 * Writes doubles and 64-bit integers as decimal text appended to a caller's string. A double is
 * first cut into its shortest digits and the position of its decimal point, then laid out from
 * these two as a plain decimal or with an exponent, so both styles share the same digits.
 */
#include "json/number.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace brelm::json {

namespace {

// Shortest round-trip digits of a finite |v|, and n such that
// |v| = 0.d1d2...dk x 10^n.
struct Digits {
  char buf[32];
  int count;
  int point;  // n
};

Digits shortest_digits(double v) {
  char sci[40];
  auto res = std::to_chars(sci, sci + sizeof(sci), std::fabs(v), std::chars_format::scientific);
  Digits d{};
  const char* p = sci;
  const char* end = res.ptr;
  while (p < end && *p != 'e') {
    if (*p != '.') d.buf[d.count++] = *p;
    ++p;
  }
  int exp = 0;
  // from_chars accepts no leading '+', so that sign is stepped over, while a '-' is left for it to
  // read. 1.25e-06 gives the digits 125 and exp -6, so point is -5.
  std::from_chars(p + 1 + (p[1] == '+'), end, exp);
  d.point = exp + 1;
  return d;
}

void append_zeros(std::string& out, int n) {
  if (n > 0) out.append(static_cast<size_t>(n), '0');
}

}  // namespace

void append_double(std::string& out, double v, FloatStyle style) {
  if (!std::isfinite(v)) {
    if (style == FloatStyle::kJson) {
      out += "null";
    } else if (std::isnan(v)) {
      out += "NaN";
    } else {
      out += v < 0 ? "-inf" : "inf";
    }
    return;
  }
  // signbit and not v < 0, so that -0.0 keeps its sign; the digits come from |v|.
  if (std::signbit(v)) out.push_back('-');
  Digits d = shortest_digits(v);
  const int k = d.count;
  const int n = d.point;
  const bool plain = style == FloatStyle::kMessage || (n > -6 && n <= 21);
  if (plain) {
    // The point falls at or after the last digit: 100000.0 has the one digit 1 and n = 6, so five
    // zeros follow.
    if (n >= k) {
      out.append(d.buf, static_cast<size_t>(k));
      append_zeros(out, n - k);
      out += ".0";
    } else if (n > 0) {
      out.append(d.buf, static_cast<size_t>(n));
      out.push_back('.');
      out.append(d.buf + n, static_cast<size_t>(k - n));
    } else {
      // The point falls before the first digit: 1.25e-6 has n = -5, hence five zeros and then 125.
      out += "0.";
      append_zeros(out, -n);
      out.append(d.buf, static_cast<size_t>(k));
    }
    return;
  }
  out.push_back(d.buf[0]);
  if (k > 1) {
    out.push_back('.');
    out.append(d.buf + 1, static_cast<size_t>(k - 1));
  }
  // n belongs to the form 0.d1d2, the printed exponent to d1.d2, hence one less: 1e21 has n = 22.
  const int e = n - 1;
  out.push_back('e');
  out.push_back(e < 0 ? '-' : '+');
  char eb[8];
  auto r = std::to_chars(eb, eb + sizeof(eb), e < 0 ? -e : e);
  out.append(eb, static_cast<size_t>(r.ptr - eb));
}

std::string format_double(double v, FloatStyle style) {
  std::string out;
  append_double(out, v, style);
  return out;
}

void append_u64(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));  // (pointer, count): the iterator form goes through replace()
}

void append_i64(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));  // (pointer, count): the iterator form goes through replace()
}

}  // namespace brelm::json
