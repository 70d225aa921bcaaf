// Typing of YAML scalars by the YAML 1.2 core schema, and the grammars of
// the settings readers.
//
// A plain scalar is typed by its text:
//   null     empty, ~, null, Null, NULL
//   boolean  true, True, TRUE, false, False, FALSE
//   integer  the unsigned forms of parse_yaml_uint, optionally after one
//            leading '-' (negative values are signed; -0 is unsigned 0)
//   float    a decimal number with a point or an exponent ([-+]?(.d+|d+(.d*)?)
//            ([eE][-+]?d+)?, finite), .inf/.Inf/.INF with an optional sign,
//            .nan/.NaN/.NAN; a decimal integer too large for 64 bits is a
//            float as well
//   string   everything else, and digits with a leading zero (007, -00).
// Quoted and block scalars are strings. The core tags (!!null, !!bool,
// !!int, !!float, !!str) set the kind themselves; their text must then be
// of that kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "yaml/document.h"
#include "yaml/error.h"

namespace brelm::yaml {

enum class ScalarKind : uint8_t { kNull, kBool, kUInt, kInt, kFloat, kString };

struct ResolvedScalar {
  ScalarKind kind = ScalarKind::kString;
  bool boolean = false;
  uint64_t uint = 0;   // kUInt
  int64_t sint = 0;    // kInt (always negative)
  double real = 0.0;   // kFloat
};

// Typing of a plain, untagged scalar text.
ResolvedScalar resolve_plain(std::string_view text);

// Typing of a scalar event: its style and tag decide first, then the text.
// A local or other non-core tag does not type the scalar: it is typed as
// if untagged (callers that care about local tags look at event.tag).
// Fails with kInvalidValue for a core-tagged text of the wrong kind, e.g.
// "invalid value: string \"x\", expected null".
Result<ResolvedScalar> resolve_scalar(const Event& scalar);

// The six boolean words.
std::optional<bool> parse_yaml_bool(std::string_view text);

// The unsigned integer grammar of the settings readers: one leading '+'
// dropped; 0x (hex, either digit case), 0o, 0b prefixes in lower case with
// no sign after them; otherwise decimal digits only, no leading zero
// unless the number is 0, no '_', point or exponent; the value fits in 64
// bits.
std::optional<uint64_t> parse_yaml_uint(std::string_view text);

// The integer forms of the core schema: parse_yaml_uint, or '-' followed by
// it. Values are returned as a magnitude and a sign so that the whole range
// of both u64 and i64 fits; negative magnitudes beyond 2^63 are refused.
struct YamlInt {
  bool negative = false;
  uint64_t magnitude = 0;
};
std::optional<YamlInt> parse_yaml_int(std::string_view text);

// The float forms above (not the integers). NaN and the infinities
// included.
std::optional<double> parse_yaml_float(std::string_view text);

// The null words (~, null, Null, NULL) and the empty text.
bool is_yaml_null(std::string_view text);

}  // namespace brelm::yaml
