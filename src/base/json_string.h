// The quoted form of a JSON string, shared by the JSON writers and the log's
// JSON lines (which sit below the JSON component).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brelm::base {

// Appends `s` in double quotes with `"` and `\` escaped, \b \f \n \r \t in
// their short forms and the other bytes below 0x20 as \u00xx (lower-case
// hex). Every other byte is copied: the caller hands in valid UTF-8.
void append_json_string(std::string& out, std::string_view s);

// The number of bytes append_json_string(out, s) appends.
std::size_t json_string_size(std::string_view s);

// The same escaped text, without the quotes, written piece by piece into
// a buffer as it is needed (a request body sent as it is read): from
// s[pos] on into out[0, room), up to the last whole escape that fits;
// `pos` moves past what was written. Returns the bytes written (0 only when
// nothing is left or not even one escape fits).
std::size_t write_json_chars(std::string_view s, std::size_t& pos, char* out, std::size_t room);

}  // namespace brelm::base
