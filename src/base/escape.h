// How messages show text that came from outside: a user's setting, a key
// read from a file, a byte a decoder rejected. The forms are chosen so that
// a message stays one readable line whatever the text holds.
// All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace brelm::base {

// `text` with \" \\ \n \r \t \0 escaped and the other control characters
// (below 0x20, and 0x7f) as \u{hex} in lower case without leading zeros:
// "a\"b\x01" -> a\"b\u{1}. Every other byte, UTF-8 sequences included, is
// kept as it is.
std::string escape_debug(std::string_view text);
void append_escaped_debug(std::string& out, std::string_view text);

// escape_debug(text) in double quotes: "a\n" -> "\"a\\n\"".
std::string quote_debug(std::string_view text);

// One byte as a message names it: printable ASCII in single quotes ('*'),
// any other byte as \xNN (\x0a, \xff).
std::string describe_byte(char c);

}  // namespace brelm::base
