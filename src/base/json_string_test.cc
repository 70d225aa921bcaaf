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

// Written piece by piece into buffers of any size, the text is the quoted
// form without its quotes; a buffer too small for the next escape takes
// nothing more.
TEST(JsonStringTest, WrittenInPiecesItJoinsIntoTheQuotedForm) {
  const std::string text = std::string("plain \"quoted\" back\\slash\n\ttab \x01\x1f") +
                           std::string(40, 'y') + "\u00e9 end\"";
  const std::string quoted = reference(text);
  const std::string want = quoted.substr(1, quoted.size() - 2);
  for (std::size_t room : {1u, 2u, 3u, 5u, 6u, 7u, 16u, 17u, 1000u}) {
    std::string joined;
    std::size_t pos = 0;
    char buf[1000];
    while (pos < text.size()) {
      const std::size_t n = write_json_chars(text, pos, buf, room);
      if (n == 0) break;
      joined.append(buf, n);
    }
    if (room < 6) {
      EXPECT_LT(pos, text.size()) << room;  // the \u escape never fits
      EXPECT_TRUE(want.starts_with(joined)) << room;
    } else {
      EXPECT_EQ(joined, want) << room;
    }
  }
}

}  // namespace
}  // namespace brelm::base
