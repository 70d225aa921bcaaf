// UTF-8 and Unicode text helpers.
//
// Text inside brelm is UTF-8 in std::string / std::string_view. Bytes from
// outside (files, child processes, HTTP bodies, paths) may be anything; they
// become text through utf8_lossy(), which replaces each maximal invalid
// subsequence with one U+FFFD, the way WHATWG decoders and the Unicode
// "substitution of maximal subparts" practice do. So "\xF0\x9F\x98" (a
// truncated four-byte sequence) becomes one U+FFFD, and "\xC0\x80" two.
//
// Functions taking "text" expect valid UTF-8; given invalid bytes they do
// not crash, they treat each maximal invalid subsequence as one U+FFFD.
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::base {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// One step of decoding at a byte offset.
struct Utf8Step {
  char32_t scalar;     // the decoded scalar value, or U+FFFD when !valid
  std::size_t length;  // bytes consumed, >= 1 (for invalid input: the
                       // length of the maximal invalid subsequence)
  bool valid;
};

// Decodes the character that starts at `pos` (< bytes.size()).
Utf8Step utf8_decode_at(std::string_view bytes, std::size_t pos);

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Length of the longest prefix of `bytes` that is well-formed UTF-8.
std::size_t valid_utf8_prefix(std::string_view bytes);

// `bytes` as text: each maximal invalid subsequence becomes one U+FFFD.
// Valid input is returned unchanged.
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 encoding of `scalar` (a surrogate or a value above
// U+10FFFF appends U+FFFD).
void append_utf8(std::string& out, char32_t scalar);

// Number of Unicode scalar values (each invalid subsequence counts as one).
std::size_t count_scalars(std::string_view text);

// The text decoded to scalar values.
std::u32string to_scalars(std::string_view text);

// True when `pos` is 0, bytes.size(), or the offset of a byte that is not a
// continuation byte (10xxxxxx).
bool is_char_boundary(std::string_view bytes, std::size_t pos);

// The largest character boundary <= min(max_bytes, text.size()).
std::size_t floor_char_boundary(std::string_view text, std::size_t max_bytes);

// The longest prefix of `text` of at most `max_bytes` bytes that does not
// split a character.
std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes);

// The Unicode White_Space property (25 code points: U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000).
bool is_white_space(char32_t c);

// `text` without leading and/or trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// The ASCII white space of web formats: tab, line feed, form feed,
// carriage return and space (no vertical tab).
bool is_ascii_white_space(char c);
// `text` without ASCII white space at either end.
std::string_view trim_ascii_white_space(std::string_view text);

// The non-empty runs of `text` between White_Space characters, in order.
std::vector<std::string_view> split_white_space(std::string_view text);

// Full (context-sensitive, possibly length-changing) case mapping in the
// root locale: "ß" upper-cases to "SS", a final "Σ" lower-cases to "ς".
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);

// `text` with the ASCII letters A-Z lower-cased and every other byte as it
// is: for protocol tokens, header names, URLs and hex.
std::string ascii_lower(std::string_view text);

// Terminal columns a character occupies: 0 (combining marks, controls,
// zero-width), 1, or 2 (East Asian wide and fullwidth, most emoji).
int char_display_width(char32_t c);
// Sum of the columns of the text's characters.
std::size_t display_width(std::string_view text);

}  // namespace brelm::base
