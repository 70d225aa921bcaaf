/*
 * Builds the wording of reading errors and the final line shown for them. The found-value and
 * expectation helpers return plain strings, which callers hand to the message templates; most of
 * these join their pieces through make. The resulting Error has no location until locate is called
 * on it, and display adds path and position around the message only when asked, so message itself
 * stays unchanged.
 */
#include "serde/error.h"

#include "base/escape.h"
#include "json/number.h"

namespace brelm::serde {

// Path and position are taken as a pair: if either is already set, both arguments are dropped, so
// an error never mixes the path of one node with the position of another. A call with both
// arguments empty leaves the error open to a later call.
Error& Error::locate(std::optional<std::string> p,
                     std::optional<Position> pos) & {
  if (!path && !position) {
    path = std::move(p);
    position = pos;
  }
  return *this;
}

Error&& Error::locate(std::optional<std::string> p,
                      std::optional<Position> pos) && {
  // Inside this overload *this is an lvalue, so the call picks the & version above and does not
  // recurse.
  locate(std::move(p), pos);
  return std::move(*this);
}

std::string Error::display() const {
  std::string out;
  if (path && *path != ".") {
    out += *path;
    out += ": ";
  }
  out += message;
  if (position) {
    out += " at line ";
    out += std::to_string(position->line);
    out += " column ";
    out += std::to_string(position->column);
  }
  return out;
}

std::string found_null(NullText t) {
  return t == NullText::kNull ? "null" : "unit value";
}

std::string found_bool(bool b) {
  return b ? "boolean `true`" : "boolean `false`";
}

// Separate from found_int because values above the int64_t maximum would turn negative there.
std::string found_uint(uint64_t v) {
  return "integer `" + std::to_string(v) + "`";
}

std::string found_int(int64_t v) {
  return "integer `" + std::to_string(v) + "`";
}

std::string float_plain(double v) {
  return json::format_double(v, json::FloatStyle::kMessage);
}

std::string found_float(double v) {
  return "floating point `" + float_plain(v) + "`";
}

std::string found_string(std::string_view s) {
  return "string " + base::quote_debug(s);
}

std::string name_list(std::span<const std::string_view> names,
                      std::string_view empty_text) {
  auto tick = [](std::string& o, std::string_view n) {
    o.push_back('`');
    o += n;
    o.push_back('`');
  };
  std::string out;
  // The word "or" joins exactly two names; from three on, commas alone separate them. Names are
  // written in the order given, and repeats are kept.
  switch (names.size()) {
    case 0:
      return std::string(empty_text);
    case 1:
      tick(out, names[0]);
      return out;
    case 2:
      tick(out, names[0]);
      out += " or ";
      tick(out, names[1]);
      return out;
    default:
      out = "one of ";
      for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        tick(out, names[i]);
      }
      return out;
  }
}

namespace {
// The views need to live only for the duration of the call, since the pieces are copied into m.
// Reserving the summed length first lets the four appends run without reallocating.
Error make(std::string_view a, std::string_view b = {}, std::string_view c = {},
           std::string_view d = {}) {
  std::string m;
  m.reserve(a.size() + b.size() + c.size() + d.size());
  m += a;
  m += b;
  m += c;
  m += d;
  return Error(std::move(m));
}
}  // namespace

Error invalid_type(std::string_view found, std::string_view expected) {
  return make("invalid type: ", found, ", expected ", expected);
}
Error invalid_value(std::string_view found, std::string_view expected) {
  return make("invalid value: ", found, ", expected ", expected);
}
Error invalid_length(uint64_t n, std::string_view expected) {
  // The temporary from to_string lasts until the full expression ends, so the view of it stays
  // valid while make copies.
  return make("invalid length ", std::to_string(n), ", expected ", expected);
}
Error unknown_variant(std::string_view name, std::string_view expected_list) {
  return make("unknown variant `", name, "`, expected ", expected_list);
}
Error unknown_field(std::string_view name, std::string_view expected_list) {
  return make("unknown field `", name, "`, expected ", expected_list);
}
Error missing_field(std::string_view name) {
  return make("missing field `", name, "`");
}
Error duplicate_field(std::string_view name) {
  return make("duplicate field `", name, "`");
}
Error untagged_no_match(std::string_view enum_name) {
  return make("data did not match any variant of untagged enum ", enum_name);
}
Error untagged_enum_input() {
  return Error("untagged and internally tagged enums do not support enum input");
}
Error recursion_limit() { return Error("recursion limit exceeded"); }

std::string with_elements(std::string_view what, uint64_t n) {
  std::string out(what);
  out += " with ";
  out += std::to_string(n);
  // Only 1 takes the singular; 0 gives "0 elements".
  out += n == 1 ? " element" : " elements";
  return out;
}

std::string elements_in_sequence(uint64_t n) {
  // The parentheses are needed because + binds tighter than == and ?:.
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

// n is the number of variants, so the upper bound is exclusive: 8 allows indexes 0 to 7.
std::string variant_index_expectation(uint64_t n) {
  return "variant index 0 <= i < " + std::to_string(n);
}

}  // namespace brelm::serde
