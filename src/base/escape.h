// How messages show text that came from outside: a user's setting, a key
// read from a file, a byte a decoder rejected. The forms are chosen so that
// a message stays one readable line whatever the text holds.
// All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace brelm::base {

// `text` with \" \\ \n \r \t \0 escaped and every other character that
// would not show as itself as \u{hex} in lower case without leading zeros:
// the other control characters (below 0x20, 0x7f, 0x80-0x9f), format and
// invisible characters (U+200B, U+FEFF, ...), separators other than the
// plain space (U+00A0, U+2028, ...), private-use and unassigned code
// points: "a\"b\x01" -> a\"b\u{1}. Other characters are kept as they are;
// so are bytes that are not UTF-8.
std::string escape_debug(std::string_view text);
void append_escaped_debug(std::string& out, std::string_view text);

// escape_debug(text) in double quotes: "a\n" -> "\"a\\n\"".
std::string quote_debug(std::string_view text);

// `text` made safe for a terminal: the control characters of C0 (other
// than line feed and tab), DEL and C1 (U+0080-U+009F, and the stray bytes
// 0x80-0x9f that are not UTF-8) are written as \u{hex} (\x9b for a
// stray byte), so that outside text shown as it is cannot drive the
// terminal (colours, titles, cursor moves). Everything else, backslashes
// and line breaks included, is kept: "a\x1b[31mb\n" -> a\u{1b}[31mb
// followed by a line feed.
std::string escape_controls(std::string_view text);

// One byte as a message names it: printable ASCII in single quotes ('*'),
// any other byte as \xNN (\x0a, \xff).
std::string describe_byte(char c);

}  // namespace brelm::base
