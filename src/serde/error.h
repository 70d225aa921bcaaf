// The mapper's reading error and the texts it is made of.
//
// Every reader of a declared record, enumeration or union fails with one
// `serde::Error`: a one-line message built from the templates below, plus,
// depending on where the input came from, the dotted key path of the failing
// node (YAML) and a 1-based line and column (YAML and JSON text). Path and
// position are set once, by the innermost reader that fails; outer readers
// pass the error on unchanged (see `Error::locate`).
//
// The found-value texts depend on the input: a null reads "null" where the
// input was JSON and "unit value" where it was YAML, so callers say which
// flavour they want through `NullText`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brelm::serde {

struct Position {
  uint64_t line = 0;    // 1-based
  uint64_t column = 0;  // 1-based
  friend bool operator==(const Position&, const Position&) = default;
};

struct Error : base::Error {
  std::optional<std::string> path;  // "server.port", "providers[2].id", "."
  std::optional<Position> position;

  Error() = default;
  explicit Error(std::string m) : base::Error(std::move(m)) {}

  // Attaches a path and position unless the error already carries one.
  Error& locate(std::optional<std::string> p, std::optional<Position> pos) &;
  Error&& locate(std::optional<std::string> p, std::optional<Position> pos) &&;

  // "<path>: <message> at line L column C"; the path is left out when it is
  // absent or the document root ("."), the suffix when there is no position.
  std::string display() const;
};

using base::Fail;

template <class T>
using Result = base::Result<T, Error>;
using Status = base::Result<void, Error>;

// How a null is told in found-value texts.
enum class NullText : uint8_t { kNull, kUnitValue };

// ---- found-value texts -----------------------------------------------------
std::string found_null(NullText t);      // "null" / "unit value"
std::string found_bool(bool b);          // "boolean `true`"
std::string found_uint(uint64_t v);      // "integer `5`"
std::string found_int(int64_t v);        // "integer `-5`"
std::string found_float(double v);       // "floating point `1.0`"
std::string found_string(std::string_view s);  // "string \"x\"" (escaped)
inline std::string found_seq() { return "sequence"; }
inline std::string found_map() { return "map"; }
inline std::string found_enum() { return "enum"; }

// Plain decimal with the shortest digits that read back, ".0" when whole,
// never an exponent: 1.0, 0.5, 1e21 -> 1000000000000000000000.0.
std::string float_plain(double v);

// ---- name lists -------------------------------------------------------------
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; an empty list reads as
// `empty_text`.
std::string name_list(std::span<const std::string_view> names,
                      std::string_view empty_text = "there are no fields");

// ---- message templates -----------------------------------------------------
Error invalid_type(std::string_view found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error invalid_length(uint64_t n, std::string_view expected);
Error unknown_variant(std::string_view name, std::string_view expected_list);
Error unknown_field(std::string_view name, std::string_view expected_list);
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
Error untagged_no_match(std::string_view enum_name);
Error untagged_enum_input();  // YAML tag inside a buffered union
Error recursion_limit();

// "struct X with 3 elements" / "with 1 element".
std::string with_elements(std::string_view what, uint64_t n);
// "3 elements in sequence" / "1 element in sequence".
std::string elements_in_sequence(uint64_t n);
// "variant index 0 <= i < n".
std::string variant_index_expectation(uint64_t n);

}  // namespace brelm::serde
