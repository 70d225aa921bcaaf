// The bytes of a frame: what changed since the last one, and nothing else.
#include "term/screen.h"

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "term/terminal_codes.h"
#include "term/test_support.h"

namespace brelm::term {
namespace {

// A screen that has shown one frame of `rows` (plain text) already.
Screen shown_screen(uint16_t width, const std::vector<std::string>& rows) {
  Screen screen;
  Buffer& buf = screen.begin_frame(width, static_cast<uint16_t>(rows.size()));
  for (std::size_t y = 0; y < rows.size(); ++y) {
    buf.set_string(0, static_cast<uint16_t>(y), rows[y], Style{}, width);
  }
  (void)screen.end_frame();
  return screen;
}

TEST(Screen, FirstFrameHidesTheCursorClearsAndDrawsTheText) {
  Screen screen;
  Buffer& buf = screen.begin_frame(4, 2);
  buf.set_string(0, 0, "ab", Style{}, 4);
  buf.set_string(2, 1, "c", colour(kRed), 4);
  EXPECT_EQ(screen.end_frame(), "\x1b[?25l\x1b[2J\x1b[1;1Hab\x1b[2;3H\x1b[0;38;5;1mc");
  // The same frame again writes nothing.
  Buffer& again = screen.begin_frame(4, 2);
  again.set_string(0, 0, "ab", Style{}, 4);
  again.set_string(2, 1, "c", colour(kRed), 4);
  EXPECT_EQ(screen.end_frame(), "");
  // Release resets the attributes the last frame left and shows the cursor.
  EXPECT_EQ(screen.release(), "\x1b[0m\x1b[?25h");
  EXPECT_EQ(screen.release(), "");
  EXPECT_EQ(Screen().release(), "");
}

TEST(Screen, ChangedCellsOnly) {
  struct Case {
    std::string_view name;
    std::vector<std::string> before;
    // Drawn over a blank frame of the same size: text at (x, y) in a style.
    struct Put {
      uint16_t x, y;
      std::string text;
      Style style;
    };
    std::vector<Put> after;
    std::string bytes;
  };
  const Style red = colour(kRed);
  const Style cyan_bold{.fg = kCyan, .bold = true};
  const Case cases[] = {
      {"one plain cell", {"abcd", "efgh"}, {{0, 0, "abcd", {}}, {0, 1, "efXh", {}}}, "\x1b[2;3HX"},
      {"one styled cell: one move, one SGR, the cell",
       {"abcd", "efgh"},
       {{0, 0, "abcd", {}}, {0, 1, "ef", {}}, {2, 1, "X", red}, {3, 1, "h", {}}},
       "\x1b[2;3H\x1b[0;38;5;1mX"},
      {"a run of changed cells: one move, SGR where the style changes",
       {"abcd", "efgh"},
       {{0, 0, "a", {}}, {1, 0, "XY", cyan_bold}, {3, 0, "Z", {}}, {0, 1, "efgh", {}}},
       "\x1b[1;2H\x1b[0;1;38;5;6mXY\x1b[0mZ"},
      {"two changes apart: a move each",
       {"abcd", "efgh"},
       {{0, 0, "Xbcd", {}}, {0, 1, "efgY", {}}},
       "\x1b[1;1HX\x1b[2;4HY"},
      {"a wide character replaced by two narrow ones rewrites both cells",
       {"日cd"},
       {{0, 0, "abcd", {}}},
       "\x1b[1;1Hab"},
      {"two narrow ones replaced by a wide one: the wide one only",
       {"abcd"},
       {{0, 0, "日cd", {}}},
       "\x1b[1;1H日"},
      {"a changed cell after a wide one continues the run", {"ab  "}, {{0, 0, "日x", {}}}, "\x1b[1;1H日x"},
      {"the last column of a row, then the next row: a move again",
       {"abcd", "efgh"},
       {{0, 0, "abcX", {}}, {0, 1, "Yfgh", {}}},
       "\x1b[1;4HX\x1b[2;1HY"},
      {"all cells blanked", {"ab"}, {}, "\x1b[1;1H  "},
      // Terminals draw a cluster as wide as they think right: its cells
      // are blanked first, and the cursor placed again after it.
      {"an emoji sequence: blanked, written, the next cell placed",
       {"abcd"},
       {{0, 0, "\U0001F469\u200D\U0001F4BBXd", {}}},
       "\x1b[1;1H  \x1b[1;1H\U0001F469\u200D\U0001F4BB\x1b[1;3HX"},
      {"a letter with a mark", {"ab"}, {{0, 0, "e\u0301b", {}}}, "\x1b[1;1H \x1b[1;1He\u0301"},
  };
  for (const Case& c : cases) {
    Screen screen = shown_screen(static_cast<uint16_t>(base::display_width(c.before[0])), c.before);
    Buffer& buf = screen.begin_frame(screen.shown().area().width, screen.shown().area().height);
    for (const auto& p : c.after) buf.set_string(p.x, p.y, p.text, p.style, buf.area().width);
    EXPECT_EQ(screen.end_frame(), c.bytes) << c.name;
  }
}

TEST(Screen, NewSizeOrInvalidateClearsAndDrawsEverything) {
  Screen screen = shown_screen(3, {"abc", "def"});
  // A new size: cleared, every non-blank cell drawn again, the attributes
  // reset before the clear so that it erases with the default ones.
  Buffer& wider = screen.begin_frame(4, 2);
  wider.set_string(0, 0, "abc", Style{.underlined = true}, 4);
  wider.set_string(0, 1, "d f", Style{}, 4);
  EXPECT_EQ(screen.end_frame(), "\x1b[2J\x1b[1;1H\x1b[0;4mabc\x1b[2;1H\x1b[0md\x1b[2;3Hf");
  Buffer& styled = screen.begin_frame(4, 1);
  styled.set_string(0, 0, "x", Style{.italic = true}, 4);
  EXPECT_EQ(screen.end_frame(), "\x1b[2J\x1b[1;1H\x1b[0;3mx");
  // Invalidated: the same frame is drawn in full.
  screen.invalidate();
  Buffer& same = screen.begin_frame(4, 1);
  same.set_string(0, 0, "x", Style{.italic = true}, 4);
  EXPECT_EQ(screen.end_frame(), "\x1b[0m\x1b[2J\x1b[1;1H\x1b[0;3mx");
  // A frame of no cells clears and writes nothing else.
  screen.begin_frame(0, 0);
  EXPECT_EQ(screen.end_frame(), "\x1b[0m\x1b[2J");
}

// NO_COLOR keeps the attributes and drops the colours; an ASCII-only
// terminal gets the drawing's symbols by look and "?" for the rest.
TEST(Screen, PlainFramesWithoutColourOrBeyondAscii) {
  Screen screen;
  screen.set_plain(true, true);
  Buffer& buf = screen.begin_frame(12, 1);
  buf.set_string(0, 0, "─●", Style{.fg = kRed, .bold = true}, 12);
  buf.set_string(2, 0, "日e\u0301\U0001F469\u200D\U0001F4BB⠙x", colour(kCyan), 12);
  EXPECT_EQ(screen.end_frame(), "\x1b[?25l\x1b[2J\x1b[1;1H\x1b[0;1m-*\x1b[0m??e?\?/x");
  EXPECT_EQ(ascii_stand_in("a", 1), "a");
  EXPECT_EQ(ascii_stand_in("\u2026", 1), ".");
}

// Frames after frames, fed to a real terminal: what it shows is what the
// buffer holds, wide characters and combining marks included.
TEST(Screen, TmuxShowsTheBuffer) {
  if (!testing::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const std::vector<std::vector<std::string>> frames = {
      {"plain ascii", "日本語の文字", "e\u0301te\u0301 cafe\u0301", "emoji \U0001F600\U0001F680 ok"},
      {"日本 changed", "abcdef", "中文 mixed 한국어", "x\U0001F600x"},
      {"ab", "", "wide at the edge: 日本語日本語日本語日本語", "  \u0301 lone mark"},
      // Emoji sequences drawn over other text: no cell of it stays.
      {"\U0001F469\u200D\U0001F4BB technologist", "\U0001F468\u200D\U0001F469\u200D\U0001F467 family",
       "\U0001F1E9\U0001F1EA flag e\u0301", "x"},
      {"plain row again", "\U0001F469\u200D\U0001F4BB\U0001F469\u200D\U0001F4BB two", "flag", "\U0001F1E9\U0001F1EA"},
  };
  Screen screen;
  std::string bytes;
  std::vector<std::string> want;
  for (const auto& rows : frames) {
    Buffer& buf = screen.begin_frame(20, 4);
    for (std::size_t y = 0; y < rows.size(); ++y) {
      buf.set_string(0, static_cast<uint16_t>(y), rows[y], Style{.bold = y % 2 == 1}, 20);
    }
    want.clear();
    for (uint16_t y = 0; y < 4; ++y) want.push_back(testing::trim_end_spaces(buf.row_text(y)));
    bytes += screen.end_frame();
  }
  const auto got = testing::tmux_screen(bytes, 20, 4, want);
  ASSERT_TRUE(got.has_value()) << "tmux did not start";
  EXPECT_EQ(*got, want);
}

}  // namespace
}  // namespace brelm::term
