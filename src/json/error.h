// Errors of the JSON reader: one line of text and, when the failure comes
// from JSON text, the place where the reader stood.
//
// The place is a 1-based line and a column that counts bytes: the column is
// the number of bytes of the line up to and including the byte the reader was
// looking at when it failed (0 at the very start of a line or of an empty
// input). Readers over an already parsed tree have no place: line is 0.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brelm::json {

struct Error {
  std::string message;
  size_t line = 0;    // 1-based; 0 when the error carries no position
  size_t column = 0;  // bytes, see above

  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}
  Error(std::string m, size_t l, size_t c) : message(std::move(m)), line(l), column(c) {}

  bool has_position() const { return line != 0; }

  // "<message> at line L column C", or the bare message without a position.
  std::string to_string() const;

  // The same text as a base error, for callers that wrap it in context.
  base::Error to_base() const { return base::Error(to_string()); }

  friend bool operator==(const Error&, const Error&) = default;
};

// The reader's own syntax messages. Exposed so that readers built on the
// tokenizer (the record mapper) report the same words for the same faults.
namespace msg {
inline constexpr std::string_view kEofWhileParsingList = "EOF while parsing a list";
inline constexpr std::string_view kEofWhileParsingObject = "EOF while parsing an object";
inline constexpr std::string_view kEofWhileParsingString = "EOF while parsing a string";
inline constexpr std::string_view kEofWhileParsingValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kKeyMustBeAString = "key must be a string";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidUnicodeCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kLoneTrailingSurrogate = "lone trailing surrogate in hex escape";
}  // namespace msg

}  // namespace brelm::json
