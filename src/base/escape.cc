#include "base/escape.h"

#include "base/encoding.h"

namespace brelm::base {

void append_escaped_debug(std::string& out, std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += kHexDigits[c >> 4];
          out += kHexDigits[c & 0xf];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
}

std::string escape_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped_debug(out, text);
  return out;
}

std::string quote_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  append_escaped_debug(out, text);
  out += '"';
  return out;
}

std::string describe_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
  return std::string("\\x") + kHexDigits[u >> 4] + kHexDigits[u & 0xf];
}

}  // namespace brelm::base
