// The cell buffer, the drawing operations and the row layout.
#include "term/buffer.h"

#include <gtest/gtest.h>

#include "term/layout.h"
#include "term/widgets.h"

namespace brelm::term {
namespace {

// The cells of row y joined by "|": each its text, "~" on the second
// half of a wide character.
std::string cells_of(const Buffer& buf, uint16_t y = 0) {
  std::string out;
  for (uint16_t x = 0; x < buf.area().width; ++x) {
    const Cell& c = buf.at(x, y);
    if (x) out += '|';
    out += c.continuation() ? std::string("~") : c.text;
  }
  return out;
}

TEST(Buffer, SetStringPlacesCharactersByDisplayWidth) {
  struct Case {
    std::string_view text;
    uint16_t width;
    std::string_view cells;  // "~" marks the continuation of a wide character
  };
  const Case cases[] = {
      {"ab", 4, "a|b| | "},
      {"日本", 5, "日|~|本|~| "},
      {"日本語", 5, "日|~|本|~| "},  // a wide character that would cross the edge is not drawn
      {"a日", 2, "a| "},
      {"e\u0301x", 3, "e\u0301|x| "},  // a combining mark joins the character before it
      {"\u0301a", 2, "a| "},           // with nothing before it, it is dropped
      {"a\x1b[31mb\nc\x7f\xc2\x9b", 6, "a|[|3|1|m|b"},  // controls are never stored
      {"x\xff", 3, "x|\uFFFD| "},                       // invalid bytes become U+FFFD
      {"\U0001F600!", 3, "\U0001F600|~|!"},
      // One cell for one picture: an emoji sequence, a flag.
      {"\U0001F469\u200D\U0001F4BBx", 4, "\U0001F469\u200D\U0001F4BB|~|x| "},
      {"\U0001F1E9\U0001F1EA\U0001F1EB", 4, "\U0001F1E9\U0001F1EA|~|\U0001F1EB| "},
  };
  for (const Case& c : cases) {
    Buffer buf(Rect{0, 0, c.width, 1});
    buf.set_string(0, 0, c.text, Style{}, c.width);
    EXPECT_EQ(cells_of(buf), c.cells) << c.text;
  }
}

TEST(Buffer, OverwritingHalfAWideCharacterBlanksTheOtherHalf) {
  struct Case {
    uint16_t x;
    std::string_view text;
    std::string_view cells;
  };
  const Case cases[] = {
      {1, "x", " |x|本|~| "},   // over the second half of 日
      {0, "x", "x| |本|~| "},   // over the first half
      {1, "語", " |語|~| | "},  // across both: each keeps a blank half
      {3, "ab", "日|~| |a|b"},
  };
  for (const Case& c : cases) {
    Buffer buf(Rect{0, 0, 5, 1});
    buf.set_string(0, 0, "日本", Style{}, 5);
    buf.set_string(c.x, 0, c.text, Style{}, 5);
    EXPECT_EQ(cells_of(buf), c.cells) << c.x << " " << c.text;
  }
}

TEST(Buffer, SetLineStopsAtTheEdgeAndKeepsStyles) {
  Buffer buf(Rect{0, 0, 6, 2});
  const Style bold{.bold = true};
  // The wide character does not fit before column 4; the span after it is
  // not drawn either, although it would fit.
  const Line cut({Span("abc", bold), Span("日"), Span("d")});
  EXPECT_EQ(buf.set_line(0, 0, cut, 4), 3);
  EXPECT_EQ(cells_of(buf), "a|b|c| | | ");
  EXPECT_EQ(buf.at(0, 0).style, bold);
  EXPECT_EQ(buf.at(3, 0).style, Style{});
  // A combining mark in the next span joins the last cell of the one before.
  buf.set_line(0, 1, Line({Span("e", bold), Span("\u0301f")}), 6);
  EXPECT_EQ(cells_of(buf, 1), "e\u0301|f| | | | ");
  EXPECT_EQ(buf.at(0, 1).style, bold);
  // Rows and columns outside the area draw nothing.
  buf.set_line(0, 5, Line("zz"), 6);
  buf.set_string(9, 0, "zz", Style{}, 20);
  EXPECT_EQ(buf.row_text(0), "abc   ");
}

TEST(Widgets, ParagraphBlockAndClear) {
  Buffer buf(Rect{0, 0, 8, 5});
  const std::vector<Line> lines = {Line("first line"), Line("2"), Line("3"), Line("4")};
  paragraph(buf, Rect{1, 1, 5, 2}, lines);
  EXPECT_EQ(buf.row_text(1), " first  ");
  EXPECT_EQ(buf.row_text(2), " 2      ");
  EXPECT_EQ(buf.row_text(3), "        ");

  Buffer box(Rect{0, 0, 6, 4});
  const Rect inner = block(box, Rect{0, 0, 6, 4}, Borders::kAll, colour(kCyan));
  EXPECT_EQ(inner, (Rect{1, 1, 4, 2}));
  EXPECT_EQ(box.row_text(0), "┌────┐");
  EXPECT_EQ(box.row_text(1), "│    │");
  EXPECT_EQ(box.row_text(3), "└────┘");
  EXPECT_EQ(box.at(5, 2).style, colour(kCyan));

  Buffer top(Rect{0, 0, 4, 3});
  EXPECT_EQ(block(top, Rect{0, 0, 4, 3}, Borders::kTop, Style{}), (Rect{0, 1, 4, 2}));
  EXPECT_EQ(top.row_text(0), "────");
  // Boxes smaller than their border: nothing inside, nothing outside drawn.
  Buffer tiny(Rect{0, 0, 3, 3});
  EXPECT_TRUE(block(tiny, Rect{1, 1, 1, 1}, Borders::kAll, Style{}).empty());
  EXPECT_EQ(tiny.row_text(0), "   ");
  EXPECT_TRUE(block(tiny, Rect{0, 0, 0, 0}, Borders::kAll, Style{}).empty());
  // A box wider than the buffer has no right side.
  Buffer narrow(Rect{0, 0, 4, 3});
  EXPECT_EQ(block(narrow, Rect{1, 0, 6, 3}, Borders::kAll, Style{}), (Rect{2, 1, 4, 1}));
  EXPECT_EQ(narrow.row_text(0), " ┌──");
  EXPECT_EQ(narrow.row_text(1), " │  ");
  EXPECT_EQ(narrow.row_text(2), " └──");

  // Clearing the second half of a wide character blanks the first too.
  Buffer wide(Rect{0, 0, 4, 1});
  wide.set_string(0, 0, "日x", Style{.reversed = true}, 4);
  clear(wide, Rect{1, 0, 3, 1});
  EXPECT_EQ(cells_of(wide), " | | | ");
}

TEST(Layout, SplitRowsByConstraints) {
  using C = RowConstraint;
  struct Case {
    uint16_t height;
    std::vector<C> rows;
    std::vector<uint16_t> want;
  };
  // The terminal UI's bands: status, transcript, queue, notice, input, footer.
  const std::vector<C> bands = {C::exact(1, 1), C::at_least(5, 5), C::exact(2, 4),
                                C::exact(1, 2), C::exact(3, 0), C::exact(1, 3)};
  const Case cases[] = {
      {24, bands, {1, 16, 2, 1, 3, 1}},
      {13, bands, {1, 5, 2, 1, 3, 1}},
      {10, bands, {1, 2, 2, 1, 3, 1}},  // too low: the transcript gives way first
      {6, bands, {1, 0, 0, 1, 3, 1}},
      {2, bands, {0, 0, 0, 0, 2, 0}},
      {0, bands, {0, 0, 0, 0, 0, 0}},
      {10, {C::at_least(1), C::at_least(1)}, {5, 5}},
      {9, {C::at_least(1), C::exact(2), C::at_least(1)}, {4, 2, 3}},
      {5, {C::exact(1), C::exact(1)}, {1, 4}},  // nothing grows: the last row takes the rest
  };
  for (const Case& c : cases) {
    const std::vector<Rect> got = split_rows(Rect{2, 3, 7, c.height}, c.rows);
    ASSERT_EQ(got.size(), c.want.size());
    uint16_t y = 3;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], (Rect{2, y, 7, c.want[i]})) << "height " << c.height << " row " << i;
      y = static_cast<uint16_t>(y + c.want[i]);
    }
  }
}

}  // namespace
}  // namespace brelm::term
