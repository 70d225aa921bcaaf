#include "base/json_string.h"

#include <gtest/gtest.h>

#include <string>

namespace brelm::base {
namespace {

// The quoted form as its rules state it, one byte at a time.
std::string reference(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static const char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[static_cast<unsigned char>(c) >> 4];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Every byte that is escaped, at every place in and around the 16-byte
// blocks the writer copies, alone and in runs that outgrow the room made
// for the plain text; appended after what the string already holds.
TEST(JsonStringTest, QuotesAsTheRulesSayWhereverTheEscapesFall) {
  const std::string specials = std::string("\"\\\b\f\n\r\t\x01\x1f", 9) + std::string(1, '\0');
  const std::string plain = "abcdefghijklmnopqrstuvwxyz0123456789 é€😀/";
  for (char special : specials) {
    for (size_t len : {0, 1, 15, 16, 17, 31, 33, 47, 64}) {
      for (size_t at = 0; at <= len; ++at) {
        std::string s = plain.substr(0, std::min(len, plain.size()));
        while (s.size() < len) s += 'x';
        s.insert(at, 1, special);
        std::string out = "prefix:";
        append_json_string(out, s);
        ASSERT_EQ(out, "prefix:" + reference(s)) << int(special) << " at " << at << " of " << len;
        EXPECT_EQ(json_string_size(s), reference(s).size());
      }
    }
  }
  // Nothing but escapes, long: the room grows as the text does.
  const std::string many = std::string(5000, '\x01') + std::string(3000, '"') + "end";
  std::string out;
  append_json_string(out, many);
  EXPECT_EQ(out, reference(many));
  EXPECT_EQ(json_string_size(many), out.size());
}

}  // namespace
}  // namespace brelm::base
