// Byte-to-text encodings: hexadecimal and base64 (RFC 4648).
//
// Encoders take any bytes and cannot fail. Decoders are strict: they accept
// exactly the text their encoder would write for some input (hex digits of
// either case excepted), so that a value has one spelling, which matters
// for signatures and tokens compared as text. A decoder's error message
// describes the fault in one line, e.g. "invalid symbol '*' at offset 3".
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brelm::base {

// The digits hex_encode() writes, by value.
inline constexpr char kHexDigits[] = "0123456789abcdef";

namespace encoding_detail {
// Digit values by byte, -1 for a byte that is not a digit: a lookup takes
// no branch, where a digit after a letter costs a mispredicted one (ids are
// read in bulk).
struct HexValues {
  signed char value[256];
  constexpr HexValues() : value() {
    for (int c = 0; c < 256; ++c) {
      value[c] = c >= '0' && c <= '9'   ? static_cast<signed char>(c - '0')
                 : c >= 'a' && c <= 'f' ? static_cast<signed char>(c - 'a' + 10)
                 : c >= 'A' && c <= 'F' ? static_cast<signed char>(c - 'A' + 10)
                                        : static_cast<signed char>(-1);
    }
  }
};
inline constexpr HexValues kHexValues;
}  // namespace encoding_detail

// The value of a hex digit of either case, or -1 for any other character.
constexpr int hex_digit_value(char c) {
  return encoding_detail::kHexValues.value[static_cast<unsigned char>(c)];
}

// Lower-case hexadecimal, two digits per byte.
std::string hex_encode(std::string_view bytes);
std::string hex_encode(std::span<const std::uint8_t> bytes);
// Accepts digits of either case; fails on an odd length or a non-digit.
Expected<std::string> hex_decode(std::string_view text);

// RFC 3986 percent-encoding: every byte but A-Z, a-z, 0-9 and "-._~" as
// %XX, with upper-case hex digits (lower-case with `lower_case_digits`).
std::string percent_encode(std::string_view bytes, bool lower_case_digits = false);

// Standard alphabet ("+", "/") with "=" padding to a multiple of four.
std::string base64_encode(std::string_view bytes);
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Requires the padded form; rejects characters outside the alphabet
// (white space included), missing or misplaced padding and a last symbol
// whose unused low bits are not zero.
Expected<std::string> base64_decode(std::string_view text);

// URL-safe alphabet ("-", "_") without padding: 32 bytes give 43 symbols.
std::string base64url_encode(std::string_view bytes);
std::string base64url_encode(std::span<const std::uint8_t> bytes);
// Rejects "=" and any other character outside the alphabet, a length of
// 1 mod 4, and a last symbol whose unused low bits are not zero.
Expected<std::string> base64url_decode(std::string_view text);

}  // namespace brelm::base
