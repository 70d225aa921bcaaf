#include "base/escape.h"

#include <gtest/gtest.h>

#include <string_view>

namespace brelm::base {
namespace {

using namespace std::string_view_literals;

TEST(EscapeDebug, EscapesQuotesBackslashesAndControlBytes) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"x", R"("x")"},
      {"a\"b\\c\n\t\r", R"("a\"b\\c\n\t\r")"},
      {"\0"sv, R"("\0")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},  // no leading zeros
      {"\x1f\x1b", R"("\u{1f}\u{1b}")"},
      {"\b\f\v", R"("\u{8}\u{c}\u{b}")"},  // no short forms beyond the six
      {"héllo ☃", R"("héllo ☃")"},       // UTF-8 kept as is
      {"\xff\x80", "\"\xff\x80\""},        // and so are stray high bytes
      {"'", R"("'")"},
      {" ~\x7f~ a\"", R"(" ~\u{7f}~ a\"")"},  // the edges of plain ASCII around escapes
      // Characters that would not show as themselves, beyond ASCII.
      {"\u0085\u009f", R"("\u{85}\u{9f}")"},               // C1 controls
      {"a\u00a0b\u2028\u2029", R"("a\u{a0}b\u{2028}\u{2029}")"},  // separators
      {"\u200b\u200d\ufeff\u00ad", R"("\u{200b}\u{200d}\u{feff}\u{ad}")"},  // format
      {"\ue000\U0010fffd", R"("\u{e000}\u{10fffd}")"},       // private use
      {"\U000e0001", R"("\u{e0001}")"},                        // tag character
      {"\xcd\xb8", R"("\u{378}")"},                            // unassigned
      {"日本 é ∑ 😀", R"("日本 é ∑ 😀")"},                      // printable kept
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote_debug(c.text), c.quoted) << c.text;
    EXPECT_EQ(escape_debug(c.text), c.quoted.substr(1, c.quoted.size() - 2)) << c.text;
  }
  std::string out = "k=";
  append_escaped_debug(out, "v\n");
  EXPECT_EQ(out, R"(k=v\n)");
}

// Outside text shown on a terminal: only what could drive the terminal is
// escaped; line breaks, tabs, backslashes and printable text stay.
TEST(EscapeControls, EscapesTerminalControlsOnly) {
  struct Case {
    std::string_view text;
    std::string_view shown;
  };
  const Case cases[] = {
      {"plain\ttext\nnext \\ \"q\" é ☃", "plain\ttext\nnext \\ \"q\" é ☃"},
      {"\x1b[31mred\x1b]0;title\x07", R"(\u{1b}[31mred\u{1b}]0;title\u{7})"},  // SGR, OSC, BEL
      {"a\rb\0c\x7f"sv, R"(a\u{d}b\u{0}c\u{7f})"},
      {"\u009b2J\u0085", R"(\u{9b}2J\u{85})"},  // C1 as UTF-8
      // Stray bytes: those in the C1 range escaped, the others kept.
      {"\x9b\xe2\x9b x\xff", R"(\x9b)" "\xe2" R"(\x9b x)" "\xff"},
      {"\u00a0\u200b", "\u00a0\u200b"},  // not controls: kept
  };
  for (const Case& c : cases) EXPECT_EQ(escape_controls(c.text), c.shown) << c.text;
}

TEST(DescribeByte, PrintableInQuotesOthersAsHex) {
  EXPECT_EQ(describe_byte('*'), "'*'");
  EXPECT_EQ(describe_byte(' '), "' '");
  EXPECT_EQ(describe_byte('~'), "'~'");
  EXPECT_EQ(describe_byte('\n'), "\\x0a");
  EXPECT_EQ(describe_byte('\x7f'), "\\x7f");
  EXPECT_EQ(describe_byte('\xff'), "\\xff");
  EXPECT_EQ(describe_byte('\0'), "\\x00");
}

}  // namespace
}  // namespace brelm::base
