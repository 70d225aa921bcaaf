// The input line editor: the text being typed (possibly several lines), a
// cursor, and the history of submitted inputs with a browsing position.
//
// The cursor counts characters (Unicode scalar values) from the start of
// the text, never bytes or columns: every edit walks the text to turn it
// into a byte offset, so no edit splits a character. Left, Right,
// Backspace and Delete step over a whole grapheme cluster (an emoji
// sequence, a letter with its combining marks), so none is left half. Browsing the history
// begins only from an empty input (Up), shows entries newest first, and
// ends with any insertion or backspace, or when Down returns to the input
// saved when it began. Delete, Right and End never end browsing.
//
// Infallible and synchronous; owned by the application state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::tui {

class Composer {
 public:
  static constexpr std::size_t kHistoryLimit = 100;

  void insert(char32_t ch);
  // An empty string changes nothing (browsing continues).
  void insert_str(std::string_view s);
  void backspace();
  void delete_forward();  // Delete
  void left();
  void right();
  void end();
  // The readline edits: to the start of the previous word and past the
  // end of the next one (a word: a run of characters that are not white
  // space); the text after the cursor, before it, and the word before it
  // removed.
  void word_left();
  void word_right();
  void kill_to_end();
  void kill_to_start();
  void delete_word_before();
  void history_up();
  void history_down();
  // Takes the text out (the composer is left empty, not browsing); a text
  // with more than white space is recorded in the history, untrimmed.
  // Returns the text as typed, also when blank.
  std::string take_submission();
  // Empties the input line, keeping a text with more than white space as
  // the newest history entry (once: the newest entry is not repeated), so
  // that Up brings it back.
  void set_aside();
  // `text` as the newest history entry, unless it is blank or the newest
  // entry already; the oldest goes past the limit.
  void remember(std::string text);

  std::size_t char_count() const;

  std::string text;
  std::size_t cursor = 0;  // characters from the start, 0..char_count()
  std::vector<std::string> history;  // oldest first
  std::size_t history_pos = 0;       // 0: not browsing; k: the k-th newest shown
  std::optional<std::string> saved_input;  // held exactly while browsing

  friend bool operator==(const Composer&, const Composer&) = default;

 private:
  void end_browsing();
  std::size_t byte_offset(std::size_t chars) const;
  // The start of the grapheme cluster that ends before `chars`, and the
  // end of the one that starts at (or holds) `chars`: moves and deletions
  // take a whole cluster (an emoji sequence, a letter with its marks).
  std::size_t boundary_before(std::size_t chars) const;
  std::size_t boundary_after(std::size_t chars) const;
};

}  // namespace brelm::tui
