// Text decoding of fetched bodies by the labels of the WHATWG Encoding
// standard (the names browsers accept in a Content-Type charset).
// Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brelm::web_tools {

// An encoding by its canonical WHATWG name ("UTF-8", "windows-1252", ...).
struct Encoding {
  std::string_view name;
};

// The encoding a label names: ASCII case and surrounding ASCII white space
// are ignored ("ISO-8859-1" names windows-1252, as in browsers). nullopt
// for a label the standard does not know.
std::optional<Encoding> encoding_for_label(std::string_view label);

// Decodes `bytes` to UTF-8. A byte-order mark is dropped only when it
// belongs to the encoding itself (EF BB BF for UTF-8, FF FE for UTF-16LE,
// FE FF for UTF-16BE); malformed sequences become U+FFFD, so decoding never
// fails.
std::string decode_to_utf8(std::string_view bytes, Encoding encoding);

}  // namespace brelm::web_tools
