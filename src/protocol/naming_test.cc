// Tables of the path, title, product-naming and glob helpers.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "protocol/naming.h"

namespace brelm::protocol {
namespace {

// Both members view string literals, which live for the whole run, so tables of this type can be
// constexpr.
struct Row {
  std::string_view input;
  std::string_view want;
};

// Only "." and empty components go. ".." stays, as in "a/../b", because `normalize_lexical` is the
// one that resolves it. A leading "/" survives, and a path of nothing but "." becomes empty.
TEST(Paths, StripCurdir) {
  static constexpr Row kRows[] = {
      {"a/./b", "a/b"}, {"/a//b/", "/a/b"}, {"./", ""}, {".", ""}, {"./a/.", "a"},
      {"a/../b", "a/../b"}, {"/", "/"}, {"", ""}, {"//a", "/a"},
  };
  for (const Row& r : kRows) EXPECT_EQ(path::strip_curdir(r.input), r.want) << r.input;
}

// Each ".." removes the name before it. In "a/../../../b" the first one removes "a" and the other
// two find no name left, so they stay: "../../b". A relative path that cancels out entirely is "",
// not ".".
TEST(Paths, NormalizeLexical) {
  static constexpr Row kRows[] = {
      {"a/b/../c", "a/c"},
      {"a/..", ""},
      {"x/..", ""},
      {"a/../..", ".."},
      {"../a", "../a"},
      {"./../a/./b/..", "../a"},
      // Leading ".." of a relative path are kept: nothing climbs out unseen.
      {"../..", "../.."},
      {"../../etc/passwd", "../../etc/passwd"},
      {"a/../../../b", "../../b"},
      // Above the root is the root.
      {"/..", "/"},
      {"/../x", "/x"},
      {"/a/../../b", "/b"},
      {"/a/b/../../..", "/"},
      {"/a/./b//", "/a/b"},
      {"", ""},
  };
  for (const Row& r : kRows) EXPECT_EQ(path::normalize_lexical(r.input), r.want) << r.input;
}

// Both functions must agree on these rows. The `UNC\` form gets its two leading backslashes back,
// while before a drive letter the whole prefix goes.
TEST(Paths, VerbatimPrefixAndDisplay) {
  static constexpr Row kRows[] = {
      {R"(\\?\UNC\srv\share\x)", R"(\\srv\share\x)"},
      {R"(\\?\C:\x)", R"(C:\x)"},
      {"/Users/x", "/Users/x"},
  };
  for (const Row& r : kRows) {
    EXPECT_EQ(path::strip_verbatim_prefix(r.input), r.want) << r.input;
    EXPECT_EQ(display::display_path(r.input), r.want) << r.input;
  }
  // Invalid UTF-8 is kept byte for byte by the stripper and shown as U+FFFD.
  EXPECT_EQ(path::strip_verbatim_prefix("/a\xff"), "/a\xff");
  EXPECT_EQ(display::display_path("/a\xff"), "/a\xef\xbf\xbd");
}

// The limit is 200 bytes, not characters: 100 two-byte letters fit exactly, and the 101st goes
// whole rather than being split. Trimming follows the cut, so 199 letters, a space and "y" end as
// 199 letters. An unterminated escape sequence swallows the rest of the input.
TEST(Titles, Normalize) {
  const std::string ascii300(300, 'x');
  std::string two_byte_100;
  for (int i = 0; i < 100; ++i) two_byte_100 += "\xc3\xa9";  // é
  const std::string two_byte_101 = two_byte_100 + "\xc3\xa9";
  // Some literals are split after a hex escape because C++ would otherwise read on: in "\x9b"
  // "1mX" the digit 1 would join the escape.
  const struct {
    std::string input;
    std::string want;
  } rows[] = {
      {"", ""},
      {"\x1b[31mRed\x1b[0m title", "Red title"},
      {"\x1b]0;win\x07Name", "Name"},
      {"\x1b]0;win\x1b\\Name", "Name"},
      {"abc\x1b[31", "abc"},
      {"abc\x1b]unterminated", "abc"},
      {"abc\x1b", "abc"},
      {"abc\x1b[", "abc"},
      {"  a \t\n b  ", "a b"},
      {ascii300, ascii300.substr(0, 200)},
      {two_byte_100, two_byte_100},
      {two_byte_101, two_byte_100},
      {"a\u200bb", "ab"},
      {"a\u200cb\u200db", "a\u200cb\u200db"},
      {"\x1b\xc3\xa9rest", "rest"},
      {"\xc2\x9b" "1mX", "X"},
      {"\xc2\x9d" "0;t\x07Y", "Y"},
      {"a\x01\x7f\xc2\x85" "b", "ab"},  // U+0085 goes with the C1 controls
      {"\xef\xbb\xbf" "Title\u202e", "Title"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {std::string(199, 'x') + " y", std::string(199, 'x')},
  };
  for (const auto& r : rows) EXPECT_EQ(title::normalize_session_title(r.input), r.want) << r.input;
}

// At most eight words are kept, then at most 60 bytes. In the last row five words with their
// spaces take 55 bytes, which leaves room for "foxtr". Input with nothing printable gives
// "Untitled".
TEST(Titles, Fallback) {
  const struct {
    std::string input;
    std::string want;
  } rows[] = {
      {"\x1b[31m\x01\x02", "Untitled"},
      {"", "Untitled"},
      {"one two three four five six seven eight nine ten",
       "one two three four five six seven eight"},
      {"  fix   the\tbuild  ", "fix the build"},
      // 59 bytes, a space, then more: the cut ends in the space, which goes.
      {std::string(29, 'a') + " " + std::string(29, 'b') + " " + "cccccccccc",
       std::string(29, 'a') + " " + std::string(29, 'b')},
      {"alpha12345 bravo12345 charlie123 delta12345 echo123456 foxtrot123 golf hotel",
       "alpha12345 bravo12345 charlie123 delta12345 echo123456 foxtr"},
  };
  for (const auto& r : rows) EXPECT_EQ(title::fallback_session_title(r.input), r.want) << r.input;
}

// ASCII letters are uppercased, digits kept, and any other character in these rows becomes one
// underscore, so the two-byte letter in the third row yields one, not two. A closing underscore is
// added even to an empty name.
TEST(Product, Naming) {
  EXPECT_EQ(product::env_var_prefix(), "Y_LORN_");
  EXPECT_EQ(product::env_var_prefix() + "HOME", "Y_LORN_HOME");
  EXPECT_EQ(product::data_dir_name(), "Y-Lorn");
  static constexpr Row kRows[] = {
      {"Y-Lorn", "Y_LORN_"}, {"a b", "A_B_"}, {"\xc3\xa9" "1", "_1_"}, {"", "_"},
      {"x9Z", "X9Z_"},
  };
  for (const Row& r : kRows) EXPECT_EQ(product::env_var_prefix_for(r.input), r.want) << r.input;
}

// Only `*` is special; `?` and `[` stand for themselves. The pattern must cover the whole name:
// "*a" fails on "bab" because the last "b" is left over.
TEST(CodeMode, GlobMatch) {
  const struct {
    std::string_view pattern;
    std::string_view name;
    bool want;
  } rows[] = {
      {"*", "", true},         {"", "", true},           {"", "a", false},
      {"read*", "read_file", true}, {"*_file", "read_file", true},
      {"a*b*c", "aXbYbZc", true},   {"a?c", "abc", false},   {"a?c", "a?c", true},
      {"Read", "read", false},      {"[ab]", "a", false},    {"*a", "bab", false},
      {"**x**", "yxy", true},       {"é*", "éa", true},      {"a*", "b", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(code_mode::glob_match(r.pattern, r.name), r.want) << r.pattern << " " << r.name;
  }
}

}  // namespace
}  // namespace brelm::protocol
