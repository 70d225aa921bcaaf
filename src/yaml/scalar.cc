/*
 * Decides whether a YAML scalar is null, a boolean, an integer, a float or a string. Small text
 * grammars form the lower layer, and each reports text outside its grammar as nullopt or false,
 * not as an error. resolve_plain tries them in a fixed order and falls back to string, so it
 * cannot fail. resolve_scalar looks at the tag and style first and passes on only plain scalars
 * that no tag has settled. Only a core tag can lead to an error, when the text does not fit it.
 */
#include "yaml/scalar.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/encoding.h"
#include "base/escape.h"

namespace brelm::yaml {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Takes the digits after any sign and prefix. An empty run is refused, which is what makes "0x"
// invalid.
std::optional<uint64_t> parse_base(std::string_view s, int base) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    const int d = brelm::base::hex_digit_value(c);
    if (d < 0 || d >= base) return std::nullopt;
    // Tests before multiplying, so v never wraps. In base 10 with v at 1844674407370955161, a next
    // digit of 5 gives the largest uint64_t and passes, while 6 is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) /
                static_cast<uint64_t>(base)) {
      return std::nullopt;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return v;
}

// Digits with a leading zero ("007", "-00"): a string under YAML 1.2, never
// a number of any kind.
bool digits_but_not_number(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  // A lone "0" is a number and so is not caught here. "007.5" is not caught either, because the
  // point ends the digit run, and it goes on to be a float.
  if (s.size() < 2 || s[0] != '0') return false;
  for (char c : s.substr(1)) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool matches_float_syntax(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t int_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // Digits on one side of the point are enough, so "1." and ".5" match but "." does not. A bare
  // run such as "5" matches too, which lets an integer too large for 64 bits become a float.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

std::string found_string(std::string_view text) {
  return "string " + base::quote_debug(text);
}

}  // namespace

bool is_yaml_null(std::string_view t) {
  return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

std::optional<bool> parse_yaml_bool(std::string_view t) {
  if (t == "true" || t == "True" || t == "TRUE") return true;
  if (t == "false" || t == "False" || t == "FALSE") return false;
  return std::nullopt;
}

std::optional<uint64_t> parse_yaml_uint(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.size() >= 2 && t[0] == '0') {
    // Only lower-case prefixes are known. "0X1F" gets base 0 and is refused below for its leading
    // zero.
    int base = t[1] == 'x' ? 16 : t[1] == 'o' ? 8 : t[1] == 'b' ? 2 : 0;
    if (base != 0) return parse_base(t.substr(2), base);  // a sign is no digit
  }
  // One '+' is already gone, so a sign here is a second one, as in "++1", or a minus, which this
  // unsigned grammar does not take.
  if (t.empty() || t[0] == '+' || t[0] == '-') return std::nullopt;
  if (t.size() >= 2 && t[0] == '0') return std::nullopt;
  return parse_base(t, 10);
}

std::optional<YamlInt> parse_yaml_int(std::string_view t) {
  if (!t.empty() && t[0] == '-') {
    std::string_view rest = t.substr(1);
    // parse_yaml_uint would drop a '+', so without this check "-+5" would be read as -5.
    if (rest.empty() || rest[0] == '+' || rest[0] == '-') return std::nullopt;
    auto m = parse_yaml_uint(rest);
    if (!m) return std::nullopt;
    // The limit is 2^63, one more than the largest int64_t, so that the smallest int64_t still
    // fits.
    if (*m > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
    // "-0" has magnitude 0 and is returned as not negative.
    return YamlInt{*m != 0, *m};
  }
  auto m = parse_yaml_uint(t);
  if (!m) return std::nullopt;
  return YamlInt{false, *m};
}

std::optional<double> parse_yaml_float(std::string_view t) {
  std::string_view unsigned_part = t;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    unsigned_part = t.substr(1);
  }
  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // Compares the whole text, sign included, so "-.nan" is not a NaN and ends up a string.
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  // Must come before from_chars, which would also accept words such as "inf" and "nan" without the
  // point.
  if (!matches_float_syntax(t)) return std::nullopt;
  // from_chars takes no leading '+'.
  std::string_view digits = (!t.empty() && t[0] == '+') ? t.substr(1) : t;
  double v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // A number outside the range of double, such as "1e400", is refused, and resolve_plain then
  // makes it a string.
  if (ec != std::errc() || p != digits.data() + digits.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

namespace {

// A negative integer as kInt, any other as kUInt.
ResolvedScalar int_scalar(YamlInt i) {
  ResolvedScalar r;
  if (i.negative) {
    r.kind = ScalarKind::kInt;
    // The subtraction wraps in unsigned arithmetic, so magnitude 2^63 becomes the smallest int64_t
    // without signed overflow.
    r.sint = static_cast<int64_t>(0 - i.magnitude);
  } else {
    r.kind = ScalarKind::kUInt;
    r.uint = i.magnitude;
  }
  return r;
}

}  // namespace

ResolvedScalar resolve_plain(std::string_view t) {
  ResolvedScalar r;
  if (is_yaml_null(t)) {
    r.kind = ScalarKind::kNull;
    return r;
  }
  if (auto b = parse_yaml_bool(t)) {
    r.kind = ScalarKind::kBool;
    r.boolean = *b;
    return r;
  }
  // Must precede the number attempts: parse_yaml_int refuses "007", but the float grammar would
  // then accept it as 7.
  if (digits_but_not_number(t)) return r;  // a string
  // Integers go before floats because plain digits match both grammars.
  if (auto i = parse_yaml_int(t)) return int_scalar(*i);
  if (auto f = parse_yaml_float(t)) {
    r.kind = ScalarKind::kFloat;
    r.real = *f;
    return r;
  }
  return r;
}

Result<ResolvedScalar> resolve_scalar(const Event& s) {
  const std::string& t = s.value;
  // Builds the error from the text as written and the event's position; the path stays empty.
  auto invalid = [&](std::string_view expected) {
    return base::Fail(Error(ErrorKind::kInvalidValue,
                            "invalid value: " + found_string(t) + ", expected " +
                                std::string(expected),
                            s.mark));
  };
  // The kind starts as kString, so returning r untouched means a string.
  ResolvedScalar r;
  if (s.tag == kTagStr) return r;
  if (s.tag == kTagNull) {
    // Narrower than the plain rule: empty text under the null tag is an error, although untagged
    // empty text is null.
    if (t.empty() || !is_yaml_null(t)) return invalid("null");
    r.kind = ScalarKind::kNull;
    return r;
  }
  if (s.tag == kTagBool) {
    auto b = parse_yaml_bool(t);
    if (!b) return invalid("a boolean");
    r.kind = ScalarKind::kBool;
    r.boolean = *b;
    return r;
  }
  if (s.tag == kTagInt) {
    auto i = parse_yaml_int(t);
    if (!i || digits_but_not_number(t)) return invalid("an integer");
    return int_scalar(*i);
  }
  if (s.tag == kTagFloat) {
    std::optional<double> f;
    if (!digits_but_not_number(t)) {
      f = parse_yaml_float(t);
      if (!f) {
        // Reached by prefixed integers such as "0x10", which the float grammar refuses; it becomes
        // 16.0.
        if (auto i = parse_yaml_int(t)) {
          f = i->negative ? -static_cast<double>(i->magnitude) : static_cast<double>(i->magnitude);
        }
      }
    }
    if (!f) return invalid("a float");
    r.kind = ScalarKind::kFloat;
    r.real = *f;
    return r;
  }
  // The non-specific tag "!" makes a string; quoted and block scalars are
  // strings; other tags do not type the scalar.
  if (s.tag == "!" || s.style != ScalarStyle::kPlain) return r;
  return resolve_plain(t);
}

}  // namespace brelm::yaml
