// Markdown lines, word wrapping and the text helpers of the view.
#include <gtest/gtest.h>

#include "term/test_support.h"
#include "tui/render/markdown.h"
#include "tui/render/text.h"
#include "tui/render/wrapping.h"

namespace brelm::tui::render {
namespace {

using term::Line;
using term::Span;
using term::Style;

using term::testing::describe_line;
using term::testing::describe_lines;

TEST(Markdown, RenderLines) {
  struct Case {
    std::string_view text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"a\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\nb", {"a", "b"}},
      {"a\r", {"a\r"}},  // a carriage return not before a line feed stays
      {"```rust\nlet x;\n```\nafter", {"let x;{y}", "after"}},
      {"```\n  *not* `markup`\n# no heading", {"  *not* `markup`{y}", "# no heading{y}"}},  // unclosed
      {"  ```\nin\n\t```\nout", {"in{y}", "out"}},  // indented fences toggle too
      {"``", {"{y}"}},                              // two backticks: an empty code span
      {"# Title", {"Title{cbu}"}},
      {"## Title", {"Title{cb}"}},
      {"### **Title**", {"**Title**{b}"}},  // heading text is not scanned for stars
      {"## The `run` command", {"The {cb}|run{yb}| command{cb}"}},  // but its code spans are
      {"# `x`", {"x{yb}"}},
      {"#### Title", {"#### Title"}},
      {"#Title", {"#Title"}},
      {"- **a** b", {"  • |a{b}| b"}},
      {"* item", {"  • item"}},
      {"-item", {"-item"}},
      {"- top\n  - nested\n    * deeper\n - odd", {"  • top", "    ◦ nested", "      ◦ deeper", "  • odd"}},
      {"1. one | a | b |", {"1. one | a | b |"}},
      {"[link](x) _u_ > q", {"[link](x) _u_ > q"}},
      // Tabs: every 8 columns in prose (TSV columns line up), every 4 in code.
      {"name\tsize\nnotes.txt\t7", {"name    size", "notes.txt       7"}},
      {"```\nif (x) {\n\treturn;\n}\n```", {"if (x) {{y}", "    return;{y}", "}{y}"}},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_lines(markdown::render(c.text)), c.lines) << c.text;
}

TEST(Markdown, RenderInline) {
  struct Case {
    std::string_view line;
    std::string spans;
  };
  const Case cases[] = {
      {"use `x` here", "use |x{y}| here"},
      {"a ` b", "a ` b"},
      {"`*a*` *`b`*", "*a*{y}| |`b`{i}"},  // no nesting: contents are literal
      {"**bold**", "bold{b}"},
      {"**ab", "**ab"},
      {"***", "***"},
      {"****", "{b}"},
      {"*it*", "it{i}"},
      {"*a**b*", "a**b{i}"},
      {"a*", "a*"},
      {"*a", "*a"},
      {"x **b** *i* `c` y", "x |b{b}| |i{i}| |c{y}| y"},
      {"日本 *語*", "日本 |語{i}"},
      {"a ` *b*", "a ` |b{i}"},  // a lone backtick is plain; what follows still counts
      {"**日", "**日"},
      {"**日**本", "日{b}|本"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe_line(Line(markdown::render_inline(c.line))), c.spans) << c.line;
  }
}

TEST(Wrapping, WrapSpans) {
  struct Case {
    std::string_view text;
    std::size_t width;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"hello world", 5, {"hello", "world"}},
      {"hello world", 11, {"hello world"}},
      {"hello world", 0, {""}},
      {"", 10, {""}},
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"a    b", 3, {"a", " b"}},
      {" abcdef", 4, {"", "abcd", "ef"}},
      {"日", 1, {"日"}},
      {"日本語", 4, {"日本", "語"}},
      {"ab  ", 10, {"ab  "}},
      {"one two three four", 9, {"one two", "three", "four"}},
      {"a\tb\u00a0c-d e", 5, {"a\tb\u00a0c-", "d e"}},  // only U+0020 breaks; a tab takes no cell
      {"e\u0301e\u0301e\u0301e\u0301", 2, {"e\u0301e\u0301", "e\u0301e\u0301"}},
      {"ab 日本", 4, {"ab", "日本"}},
      {"a\nb c", 3, {"a\nb", "c"}},  // a line feed is a character of no width
      // More bytes than columns: measured, and kept whole when the columns fit.
      {"日本語", 6, {"日本語"}},
      {"e\u0301e\u0301e\u0301e\u0301", 4, {"e\u0301e\u0301e\u0301e\u0301"}},
      {"a\x01" "b", 2, {"a\x01" "b"}},
      {"\U0001F469\u200D\U0001F4BB ok", 5, {"\U0001F469\u200D\U0001F4BB ok"}},
      {"\U0001F469\u200D\U0001F4BB ok", 4, {"\U0001F469\u200D\U0001F4BB", "ok"}},
  };
  for (const Case& c : cases) {
    const std::vector<Span> spans = {Span(std::string(c.text))};
    EXPECT_EQ(describe_lines(wrapping::wrap_spans(spans, c.width)), c.lines) << c.text << " @" << c.width;
  }
}

TEST(Wrapping, StylesSurviveTheBreaks) {
  const Style bold{.bold = true};
  const std::vector<Span> spans = {Span("ab", bold), Span("cd"), Span(" ef", bold), Span("gh", bold)};
  EXPECT_EQ(describe_lines(wrapping::wrap_spans(spans, 10)), (std::vector<std::string>{"ab{b}|cd| efgh{b}"}));
  // A carried word keeps each character's style.
  EXPECT_EQ(describe_lines(wrapping::wrap_spans(spans, 5)), (std::vector<std::string>{"ab{b}|cd", "efgh{b}"}));
  // Neighbours of equal style merge, whatever span they came from.
  const std::vector<Span> same = {Span("a", term::colour(term::kCyan)), Span("b", term::colour(term::kCyan))};
  EXPECT_EQ(describe_lines(wrapping::wrap_spans(same, 4)), (std::vector<std::string>{"ab{c}"}));
  // So do they in a line measured to fit, empty spans left out.
  const std::vector<Span> wide = {Span("日", bold), Span(""), Span("本", bold), Span("!")};
  EXPECT_EQ(describe_lines(wrapping::wrap_spans(wide, 5)), (std::vector<std::string>{"日本{b}|!"}));
}

}  // namespace
// What reaches the screen of a text the user decides on: controls and the
// overrides of bidirectional text shown, not obeyed.
TEST(Text, VisibleControls) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"plain \u00e9 text\tand\nlines", "plain \u00e9 text\tand\nlines"},
      {"\x1b[2Jwiped", "^[[2Jwiped"},
      {"del\x7f", "del^?"},
      {"c1 \u0085", "c1 <U+0085>"},
      {"echo safe \u202e; rm -rf ~ #", "echo safe <U+202E>; rm -rf ~ #"},
      {"\u2066isolate\u2069 \u200f\u061c", "<U+2066>isolate<U+2069> <U+200F><U+061C>"},
  };
  for (const auto& c : cases) EXPECT_EQ(render::visible_controls(c.in), c.out) << c.in;
}

TEST(Text, FitWidthCutsAtAClusterAndSaysSo) {
  const struct {
    std::string_view in;
    std::size_t width;
    std::string_view out;
  } cases[] = {
      {"short", 5, "short"},
      {"a longer title", 8, "a longe\u2026"},
      {"\u65e5\u672c\u8a9e", 4, "\u65e5\u2026"},           // a wide character is never cut in half
      {"cafe\u0301 au lait", 5, "cafe\u0301\u2026"},       // nor a letter from its mark
      {"anything", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(render::fit_width(c.in, c.width), c.out) << c.in;
}

TEST(Text, ReplacementDiff) {
  const auto diff = [](std::string_view a, std::string_view b) {
    std::vector<std::string> out;
    for (const render::DiffLine& d : render::replacement_diff(a, b)) out.push_back(std::string(1, d.mark) + d.text);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(diff("one two three", "one 2 three"), (V{"-one two three", "+one 2 three"}));
  // Shared lines at both ends left out but one of each as context.
  EXPECT_EQ(diff("a\nb\nc\nd\ne", "a\nb\nX\nd\ne"), (V{" b", "-c", "+X", " d"}));
  EXPECT_EQ(diff("a\nb", "a\nb\nc"), (V{" b", "+c"}));
  EXPECT_EQ(diff("a\nold\n", "a\n"), (V{" a", "-old"}));
  EXPECT_EQ(diff("", "new"), (V{"-", "+new"}));
}

}  // namespace brelm::tui::render
