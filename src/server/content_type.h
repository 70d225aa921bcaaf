// The media type of a stored or served file, guessed from its name.
//
// Only the extension counts: the part of the last path component after its
// last dot, when that dot is not the component's first character, compared
// without regard to ASCII case. Known extensions map to their type (no
// charset parameter); everything else, a name without extension, "." and
// "..", and an extension that is not UTF-8 give "application/octet-stream".
// Trailing slashes are ignored.
//
// Pure; any thread.
#pragma once

#include <string_view>

namespace brelm::server {

inline constexpr std::string_view kOctetStream = "application/octet-stream";

std::string_view guess_content_type(std::string_view path);

}  // namespace brelm::server
