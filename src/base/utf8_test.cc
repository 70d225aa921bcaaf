#include "base/grapheme.h"
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace brelm::base {
namespace {

#define FFFD "\xEF\xBF\xBD"

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubsequenceOnce) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"h\xC3\xA9llo \xF0\x9F\x98\x80", "h\xC3\xA9llo \xF0\x9F\x98\x80"},  // valid, unchanged
      {"a\x80z", "a" FFFD "z"},                      // lone continuation byte
      {"\x80\x80", FFFD FFFD},                        // each stray continuation
      {"\xC0\x80", FFFD FFFD},                        // overlong lead C0 is never valid
      {"\xC1\xBF", FFFD FFFD},
      {"\xE0\x80\x80", FFFD FFFD FFFD},               // overlong three-byte form
      {"\xED\xA0\x80", FFFD FFFD FFFD},               // surrogate U+D800
      {"\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},      // above U+10FFFF
      {"\xF5\x80", FFFD FFFD},
      {"\xFF", FFFD},
      {"\xF0\x9F\x98", FFFD},                         // truncated at end: one
      {"\xF0\x9F\x98z", FFFD "z"},                    // truncated mid-text: one
      {"\xE2\x82z\xE2", FFFD "z" FFFD},
      {"\xC3", FFFD},
      {"\xC3\xC3\xA9", FFFD "\xC3\xA9"},              // bad continuation starts a new char
      {"\xEF\xBF\xBF", "\xEF\xBF\xBF"},               // U+FFFF is a scalar value
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},       // U+10FFFF
      {std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_lossy(c.input), c.expected) << testing::PrintToString(c.input);
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << testing::PrintToString(c.input);
  }
}

TEST(Utf8Lossy, LongAsciiRunsAroundInvalidBytes) {
  const std::string head(37, 'x');
  const std::string input = head + "\xFE" + head + "\xE2\x82";
  EXPECT_EQ(utf8_lossy(input), head + FFFD + head + FFFD);
  EXPECT_EQ(valid_utf8_prefix(input), head.size());
  EXPECT_EQ(count_scalars(input), 2 * head.size() + 2);
}

// The first byte that is not ASCII is found wherever it stands in or
// after the blocks the scan takes at a time.
TEST(Utf8Lossy, TheFirstNonAsciiByteIsFoundAtEveryOffset) {
  for (size_t n = 0; n <= 150; ++n) {
    const std::string ascii(n, 'x');
    EXPECT_EQ(valid_utf8_prefix(ascii), n);
    const std::string valid = ascii + "\xC3\xA9" + std::string(20, 'y');
    EXPECT_EQ(valid_utf8_prefix(valid), valid.size()) << n;
    EXPECT_EQ(valid_utf8_prefix(ascii + "\xFE" + valid), n) << n;
  }
}

TEST(Utf8Decode, StepsAndScalars) {
  EXPECT_EQ(to_scalars("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
            std::u32string(U"a\u00E9\u20AC\U0001F600"));
  const Utf8Step bad = utf8_decode_at("\xF0\x9F\x98z", 0);
  EXPECT_FALSE(bad.valid);
  EXPECT_EQ(bad.length, 3u);
  EXPECT_EQ(bad.scalar, kReplacementChar);
  EXPECT_EQ(count_scalars("\xC3\xA9t\xC3\xA9"), 3u);

  for (char32_t c : {U'\0', U'\u007F', U'\u0080', U'\u07FF', U'\u0800', U'\uFFFF',
                     U'\U00010000', U'\U0010FFFF'}) {
    std::string s;
    append_utf8(s, c);
    EXPECT_EQ(to_scalars(s), std::u32string(1, c));
  }
  std::string s;
  append_utf8(s, 0xD800);
  append_utf8(s, 0x110000);
  EXPECT_EQ(s, FFFD FFFD);
}

TEST(Utf8Cut, NeverSplitsACharacter) {
  // "aé€😀": a=1 byte, é=2, €=3, 😀=4; boundaries at 0,1,3,6,10.
  const std::string_view text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  struct Case {
    std::size_t max;
    std::size_t expected;
  };
  const Case cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3},
                        {6, 6}, {9, 6}, {10, 10}, {100, 10}};
  for (const Case& c : cases) {
    EXPECT_EQ(floor_char_boundary(text, c.max), c.expected) << c.max;
    EXPECT_EQ(truncate_utf8(text, c.max), text.substr(0, c.expected)) << c.max;
  }
  EXPECT_TRUE(is_char_boundary(text, 10));
  EXPECT_FALSE(is_char_boundary(text, 11));
  EXPECT_FALSE(is_char_boundary(text, 2));
}

TEST(WhiteSpace, ExactlyTheTwentyFivePropertyCharacters) {
  const std::vector<char32_t> expected = {
      0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
      0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
      0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  std::vector<char32_t> found;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (is_white_space(c)) found.push_back(c);
  }
  EXPECT_EQ(found, expected);
  // Look-alikes that are not White_Space.
  for (char32_t c : {0x180E, 0x200B, 0x2060, 0xFEFF, 0x1C}) EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
}

TEST(WhiteSpace, TrimAndSplit) {
  struct Case {
    std::string_view input;
    std::string_view trimmed;
    std::vector<std::string_view> words;
  };
  const Case cases[] = {
      {"", "", {}},
      {" \t\r\n", "", {}},
      {" 5m ", "5m", {"5m"}},
      {"\xC2\xA0" "1h\xE3\x80\x80", "1h", {"1h"}},                  // NBSP, ideographic space
      {"\xE2\x80\xA8" "a b\xE2\x80\x83" "c\xC2\x85", "a b\xE2\x80\x83" "c", {"a", "b", "c"}},
      {"a\xE2\x80\x8B" "b", "a\xE2\x80\x8B" "b", {"a\xE2\x80\x8B" "b"}},  // ZWSP is not space
      {"\x80 x \x80", "\x80 x \x80", {"\x80", "x", "\x80"}},       // invalid bytes are content
      // A space's tail bytes without their lead, or a lead without its
      // tail, are content; a space after a stray lead byte is not.
      {"a\xA0", "a\xA0", {"a\xA0"}},
      {"a\xE3\x80", "a\xE3\x80", {"a\xE3\x80"}},
      {"a\x80\x80\x80\x80", "a\x80\x80\x80\x80", {"a\x80\x80\x80\x80"}},
      {"a\xF0\xE3\x80\x80 ", "a\xF0", {"a\xF0"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_white_space(c.input), c.trimmed) << testing::PrintToString(c.input);
    EXPECT_EQ(split_white_space(c.input), c.words) << testing::PrintToString(c.input);
  }
  EXPECT_EQ(trim_white_space_start("  a  "), "a  ");
  EXPECT_EQ(trim_white_space_end("  a  "), "  a");
  // ASCII white space alone: no vertical tab, nothing beyond ASCII.
  EXPECT_EQ(trim_ascii_white_space("\t\n\f\r a b \r\n"), "a b");
  EXPECT_EQ(trim_ascii_white_space("\v a\xC2\xA0"), "\v a\xC2\xA0");
}

TEST(CaseMapping, FullMappingsInTheRootLocale) {
  struct Case {
    std::string_view input;
    std::string_view upper;
    std::string_view lower;
  };
  const Case cases[] = {
      {"Hello, World 42", "HELLO, WORLD 42", "hello, world 42"},
      {"stra\xC3\x9F" "e", "STRASSE", "stra\xC3\x9F" "e"},                // ß -> SS
      {"\xEF\xAC\x81" "x", "FIX", "\xEF\xAC\x81" "x"},                    // ﬁ ligature
      {"\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},    // Été
      {"\xCE\x9F\xCE\xA3", "\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},       // final sigma
      {"\xC4\xB0", "\xC4\xB0", "i\xCC\x87"},                              // İ, not Turkish rules
      {"i", "I", "i"},                                                    // not Turkish either
      {"\xD0\xBF\xD1\x80\xD0\xB8", "\xD0\x9F\xD0\xA0\xD0\x98", "\xD0\xBF\xD1\x80\xD0\xB8"},
      {"a\xFF" "b", "A" FFFD "B", "a" FFFD "b"},                          // invalid bytes
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_upper(c.input), c.upper) << testing::PrintToString(c.input);
    EXPECT_EQ(to_lower(c.input), c.lower) << testing::PrintToString(c.input);
  }
}

TEST(DisplayWidth, ColumnsPerCharacter) {
  struct Case {
    std::string_view text;
    std::size_t width;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"e\xCC\x81", 1},                    // e + combining acute
      {"\xE4\xB8\xAD\xE6\x96\x87", 4},     // 中文
      {"\xEF\xBC\xA1", 2},                 // fullwidth A
      {"\xF0\x9F\x98\x80", 2},             // emoji
      {"a\xE2\x80\x8B" "b", 2},            // zero-width space
      {"\U0001F469\u200D\U0001F4BB!", 3},   // a ZWJ sequence is one picture
  };
  for (const Case& c : cases) {
    EXPECT_EQ(display_width(c.text), c.width) << testing::PrintToString(c.text);
  }
}

// What terminals draw one character as: the cluster and its columns.
TEST(DisplayWidth, GraphemeClustersAreOnePictureEach) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::vector<std::string_view> clusters;
    std::vector<int> widths;
  };
  const Case cases[] = {
      {"ZWJ sequence", "\U0001F469\u200D\U0001F4BBx", {"\U0001F469\u200D\U0001F4BB", "x"}, {2, 1}},
      {"family", "\U0001F468\u200D\U0001F469\u200D\U0001F467", {"\U0001F468\u200D\U0001F469\u200D\U0001F467"}, {2}},
      {"flags pair up", "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", {"\U0001F1E9\U0001F1EA", "\U0001F1EB\U0001F1F7"}, {2, 2}},
      {"skin tone", "\U0001F44D\U0001F3FD", {"\U0001F44D\U0001F3FD"}, {2}},
      {"emoji presentation asked", "\u2764\uFE0F\u2764", {"\u2764\uFE0F", "\u2764"}, {2, 1}},
      {"combining marks", "e\u0301\u0323a", {"e\u0301\u0323", "a"}, {1, 1}},
      {"wide", "\u65E5\u672C", {"\u65E5", "\u672C"}, {2, 2}},
      {"a mark with nothing before it", "\u0301", {"\u0301"}, {0}},
      {"CR LF is one, controls alone", "\r\n\x1b", {"\r\n", "\x1b"}, {0, 0}},
      {"CR before other ASCII", "\rx\n", {"\r", "x", "\n"}, {0, 1, 0}},
      {"tab and DEL", "a\t\x7f", {"a", "\t", "\x7f"}, {1, 0, 0}},
      {"a mark after ASCII joins it", "ab\u0301c", {"a", "b\u0301", "c"}, {1, 1, 1}},
      {"keycap", "#1\uFE0F\u20E3", {"#", "1\uFE0F\u20E3"}, {1, 2}},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> clusters;
    std::vector<int> widths;
    for (std::size_t pos = 0; pos < c.text.size();) {
      const std::size_t n = grapheme_length(c.text, pos);
      clusters.push_back(c.text.substr(pos, n));
      widths.push_back(cluster_display_width(c.text.substr(pos, n)));
      pos += n;
    }
    EXPECT_EQ(clusters, c.clusters) << c.name;
    EXPECT_EQ(widths, c.widths) << c.name;
  }
  // A lone ASCII character is as wide as its character says.
  for (int b = 0; b < 0x80; ++b) {
    const char byte = static_cast<char>(b);
    EXPECT_EQ(cluster_display_width(std::string_view(&byte, 1)), char_display_width(char32_t(b)))
        << b;
  }
  // Marks piled on one letter do not make one unbounded cluster.
  std::string zalgo = "a";
  for (int i = 0; i < 200; ++i) zalgo += "\u0301";
  EXPECT_LE(grapheme_length(zalgo, 0), kMaxClusterBytes);
}

}  // namespace
}  // namespace brelm::base
