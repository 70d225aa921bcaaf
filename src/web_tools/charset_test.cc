/*
 * Runs label lookup and decoding as one chain: each row's label goes through encoding_for_label,
 * and the encoding it finds is handed to decode_to_utf8 with the row's bytes. Unknown and empty
 * labels are checked apart.
 */
#include "web_tools/charset.h"

#include <gtest/gtest.h>

namespace brelm::web_tools {
namespace {

TEST(CharsetTest, LabelsAndDecoding) {
  struct Case {
    const char* label;
    std::string bytes;
    std::string text;  // UTF-8
  };
  // Rows with zero bytes give an explicit length, since a plain literal would end at the first
  // zero. In the "utf-16" row, 3D D8 00 DE reads low byte first as D83D DE00, the pair for
  // U+1F600.
  const Case cases[] = {
      {"ISO-8859-1", "caf\xe9 \x80", "caf\xc3\xa9 \xe2\x82\xac"},  // windows-1252, as browsers
      {" latin1 ", "\x93q\x94", "\xe2\x80\x9cq\xe2\x80\x9d"},
      {"utf-8", "\xef\xbb\xbfhi", "hi"},                    // its own mark is dropped
      {"utf-8", "\xff\xfehi", "\xef\xbf\xbd\xef\xbf\xbdhi"},  // a foreign mark is not
      {"UTF-16LE", std::string("\xff\xfeh\0i\0", 6), "hi"},
      {"utf-16be", std::string("\xfe\xff\0h\0i", 6), "hi"},
      {"utf-16", std::string("\x3d\xd8\x00\xde", 4), "\xf0\x9f\x98\x80"},
      {"utf-16le", std::string("\x3d\xd8", 2), "\xef\xbf\xbd"},  // lone surrogate
      {"koi8-r", "\xe1", "\xd0\x90"},
      {"shift_jis", "\x82\xa0", "\xe3\x81\x82"},
      {"euc-kr", "\xb0\xa1", "\xea\xb0\x80"},
      {"gbk", "\xc4\xe3", "\xe4\xbd\xa0"},
      {"big5", "\xa4\x40", "\xe4\xb8\x80"},
      {"windows-1251", "\xcf", "\xd0\x9f"},
      {"iso-8859-2", "\xb1", "\xc4\x85"},
      {"macintosh", "\x8e", "\xc3\xa9"},
      {"x-user-defined", "a\x80", "a\xef\x9e\x80"},
      {"iso-2022-kr", "abc", "\xef\xbf\xbd"},  // the replacement encoding
  };
  for (const Case& c : cases) {
    auto enc = encoding_for_label(c.label);
    // Ends the test here on a missing encoding, because the next line dereferences it.
    ASSERT_TRUE(enc) << c.label;
    EXPECT_EQ(decode_to_utf8(c.bytes, *enc), c.text) << c.label;
  }
  EXPECT_FALSE(encoding_for_label("utf-9"));
  EXPECT_FALSE(encoding_for_label(""));
  EXPECT_EQ(encoding_for_label("ISO-8859-1")->name, "windows-1252");
}

}  // namespace
}  // namespace brelm::web_tools
