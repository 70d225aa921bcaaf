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

}  // namespace brelm::base
