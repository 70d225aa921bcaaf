/*
 * Drives a Composer through short edit scripts and direct calls, then compares what it is left
 * holding. The table test gives each case a fresh Composer with a preset history; play turns the
 * script into calls and collects submitted texts. The other tests call the Composer directly, for
 * cluster-wise movement and the history limit. Cursor positions count Unicode scalars throughout,
 * neither bytes nor clusters.
 */
#include "tui/composer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"

namespace brelm::tui {
namespace {

// A composer program: steps separated by "|". "i:X" inserts the
// characters of X one by one, "s:X" inserts X as one string (a paste),
// "take" submits; "bs", "del", "left", "right", "home", "end", "up",
// "down" are the keys ("left" and "home" move the cursor as the key
// handler does).
void play(Composer& c, std::string_view program, std::vector<std::string>& taken) {
  std::size_t start = 0;
  // The bound includes size(), so an empty program or a trailing "|" gives one last empty step,
  // which is ignored. After the final step start is size() + 1, which ends the loop.
  while (start <= program.size()) {
    std::size_t bar = program.find('|', start);
    if (bar == std::string_view::npos) bar = program.size();
    const std::string_view step = program.substr(start, bar - start);
    start = bar + 1;
    if (step.starts_with("i:")) {
      for (char32_t ch : base::to_scalars(step.substr(2))) c.insert(ch);
    } else if (step.starts_with("s:")) {
      c.insert_str(step.substr(2));
    } else if (step == "take") {
      taken.push_back(c.take_submission());
    } else if (step == "bs") {
      c.backspace();
    } else if (step == "del") {
      c.delete_forward();
    } else if (step == "left") {
      // The cursor is unsigned: without the guard a step left at 0 would wrap to a huge position.
      if (c.cursor > 0) --c.cursor;
    } else if (step == "right") {
      c.right();
    } else if (step == "home") {
      c.cursor = 0;
    } else if (step == "end") {
      c.end();
    } else if (step == "up") {
      c.history_up();
    } else if (step == "down") {
      c.history_down();
    } else if (!step.empty()) {
      // ADD_FAILURE does not stop the run: a misspelt step fails the test, yet the steps after it
      // still play.
      ADD_FAILURE() << "unknown step " << step;
    }
  }
}

struct ComposerCase {
  std::string_view name;
  std::vector<std::string> history;
  std::string_view program;
  std::string text;
  std::size_t cursor;
  // Counts back from the newest entry: 1 is the newest, 2 the one before, and 0 means no browsing.
  // With history {"A", "B"}, "up|up" shows "A" at 2.
  std::size_t history_pos = 0;
  std::vector<std::string> taken = {};
  std::vector<std::string> history_after = {};  // when different from `history`
};

TEST(ComposerTest, EditsAndBrowses) {
  const std::vector<ComposerCase> cases = {
      {"the cursor counts characters", {}, "i:日本|left|i:x", "日x本", 2},
      {"Ctrl+J between two characters", {}, "i:ab|left|i:\n", "a\nb", 2},
      {"right at the end and left at the start change nothing", {}, "i:ab|right|home|left", "ab", 0},
      {"backspace and delete around the cursor", {}, "i:abcd|left|left|bs|del", "ad", 1},
      {"an empty paste changes nothing", {"A"}, "up|s:", "A", 1, 1},
      {"browsing from an empty input, newest first", {"A", "B"}, "up", "B", 1, 1},
      {"browsing stops at the oldest", {"A", "B"}, "up|up|up", "A", 1, 2},
      {"down walks back to the saved input", {"A", "B"}, "up|up|up|down", "B", 1, 1},
      {"down past the newest restores the input and ends browsing", {"A", "B"},
       "up|down|down", "", 0, 0},
      {"up on a typed input does nothing", {"A"}, "i:x|up", "x", 1, 0},
      {"up with no history does nothing", {}, "up", "", 0, 0},
      {"typing ends browsing; down and up then do nothing", {"A", "B"}, "up|i:x|down|up", "Bx", 2, 0},
      {"delete keeps browsing: the next up replaces the edited entry", {"A", "BC"},
       "up|left|del|up", "A", 1, 2},
      {"backspace at the start keeps browsing", {"A"}, "up|home|bs", "A", 0, 1},
      {"take returns and records the text as typed", {}, "s:  hi \n|take", "", 0, 0,
       {"  hi \n"}, {"  hi \n"}},
      {"a blank take records nothing", {"A"}, "s: \n |take", "", 0, 0, {" \n "}, {"A"}},
      {"the same text twice is recorded twice", {}, "i:a|take|i:a|take", "", 0, 0, {"a", "a"},
       {"a", "a"}},
  };
  for (const ComposerCase& c : cases) {
    Composer composer;
    composer.history = c.history;
    std::vector<std::string> taken;
    play(composer, c.program, taken);
    EXPECT_EQ(composer.text, c.text) << c.name;
    EXPECT_EQ(composer.cursor, c.cursor) << c.name;
    EXPECT_EQ(composer.history_pos, c.history_pos) << c.name;
    // The saved input must exist exactly while browsing, so this ties it to the expected position
    // instead of needing a field per case.
    EXPECT_EQ(composer.saved_input.has_value(), c.history_pos > 0) << c.name;
    EXPECT_EQ(taken, c.taken) << c.name;
    // An empty history_after stands for "unchanged", so a case cannot use it to expect a history
    // that was emptied.
    EXPECT_EQ(composer.history, c.history_after.empty() ? c.history : c.history_after) << c.name;
  }
}

// An emoji sequence or a letter with its mark is one step of the cursor
// and goes whole: no half of one is left behind.
TEST(ComposerTest, MovesAndDeletionsTakeWholeClusters) {
  Composer c;
  c.insert_str("a\U0001F469\u200D\U0001F4BBe\u0301b");  // a 👩‍💻 é b: 7 characters
  c.left();
  EXPECT_EQ(c.cursor, 6u);
  c.left();
  EXPECT_EQ(c.cursor, 4u);  // before é
  c.left();
  EXPECT_EQ(c.cursor, 1u);  // before 👩‍💻
  c.right();
  EXPECT_EQ(c.cursor, 4u);
  // From 4 this removes the three scalars of the emoji sequence, positions 1 to 3, so the cursor
  // lands on 1, just before the e and its mark.
  c.backspace();
  EXPECT_EQ(c.text, "ae\u0301b");
  EXPECT_EQ(c.cursor, 1u);
  c.delete_forward();
  EXPECT_EQ(c.text, "ab");
}

TEST(ComposerTest, HistoryKeepsTheNewestHundred) {
  Composer c;
  // Submits "0" to "100", 101 texts, so exactly one has to go: the oldest, "0". The check also
  // relies on take_submission emptying the input, or the numbers would run together.
  for (int i = 0; i < 101; ++i) {
    c.insert_str(std::to_string(i));
    c.take_submission();
  }
  // ASSERT rather than EXPECT: front() and back() must not be reached on an empty history.
  ASSERT_EQ(c.history.size(), 100u);
  EXPECT_EQ(c.history.front(), "1");
  EXPECT_EQ(c.history.back(), "100");
}

}  // namespace
}  // namespace brelm::tui
