/*
 * Edits UTF-8 text through a cursor counted in characters, which each edit turns into byte offsets
 * by walking the text from its start. Text and cursor are public, so a cursor past the end is
 * clamped or ignored rather than used as it stands. Single steps go by grapheme clusters, word
 * moves by white space alone. Submitted and set-aside texts reach the history through
 * push_history, which enforces the limit.
 */
#include "tui/composer.h"

#include <algorithm>
#include <iterator>

#include "base/grapheme.h"
#include "base/utf8.h"

namespace brelm::tui {

std::size_t Composer::char_count() const { return base::count_scalars(text); }

std::size_t Composer::byte_offset(std::size_t chars) const {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < chars && pos < text.size(); ++i) {
    pos += base::utf8_decode_at(text, pos).length;
  }
  return pos;
}

// Remembers the start of the last cluster walked. For "e", a combining accent and "x", both 1 and
// 2 give 0, and 3 gives 2; a position past the end gives the end.
std::size_t Composer::boundary_before(std::size_t chars) const {
  std::size_t pos = 0, at = 0, last = 0;
  while (pos < text.size() && at < chars) {
    last = at;
    const std::size_t length = base::grapheme_length(text, pos);
    at += base::count_scalars(std::string_view(text).substr(pos, length));
    pos += length;
  }
  return at < chars ? at : last;
}

// In the same text 0 and 1 both give 2, the end of the accented letter; at the end of the text the
// result is the end itself.
std::size_t Composer::boundary_after(std::size_t chars) const {
  std::size_t pos = 0, at = 0;
  while (pos < text.size() && at <= chars) {
    const std::size_t length = base::grapheme_length(text, pos);
    at += base::count_scalars(std::string_view(text).substr(pos, length));
    pos += length;
    if (at > chars) return at;
  }
  return at;
}

// Drops the saved input along with the position: the history entry on show becomes the input being
// edited.
void Composer::end_browsing() {
  history_pos = 0;
  saved_input.reset();
}

void Composer::insert(char32_t ch) {
  cursor = std::min(cursor, char_count());
  std::string encoded;
  base::append_utf8(encoded, ch);
  text.insert(byte_offset(cursor), encoded);
  ++cursor;
  end_browsing();
}

void Composer::insert_str(std::string_view s) {
  if (s.empty()) return;
  cursor = std::min(cursor, char_count());
  text.insert(byte_offset(cursor), s);
  cursor += base::count_scalars(s);
  end_browsing();
}

void Composer::backspace() {
  if (cursor == 0) return;
  const std::size_t n = char_count();
  if (cursor > n) cursor = n;
  // Checked again because clamping can reach zero, as with a stale cursor on an empty text.
  if (cursor == 0) return;
  const std::size_t before = boundary_before(cursor);
  const std::size_t from = byte_offset(before);
  const std::size_t to = byte_offset(cursor);
  text.erase(from, to - from);
  cursor = before;
  end_browsing();
}

void Composer::delete_forward() {
  if (cursor >= char_count()) return;
  const std::size_t from = byte_offset(cursor);
  const std::size_t to = byte_offset(boundary_after(cursor));
  text.erase(from, to - from);
}

void Composer::left() {
  cursor = std::min(cursor, char_count());
  if (cursor > 0) cursor = boundary_before(cursor);
}

void Composer::right() { cursor = std::min(boundary_after(cursor), char_count()); }

void Composer::end() { cursor = char_count(); }

namespace {

// The characters of `text`, for the word moves.
bool space_at(const std::u32string& chars, std::size_t i) { return base::is_white_space(chars[i]); }

}  // namespace

// Works on decoded characters so that the index is a cursor position: in "ab cd " it goes from 6
// over the space to 5, then over the word to 3.
void Composer::word_left() {
  const std::u32string chars = base::to_scalars(text);
  std::size_t i = std::min(cursor, chars.size());
  while (i > 0 && space_at(chars, i - 1)) --i;
  while (i > 0 && !space_at(chars, i - 1)) --i;
  cursor = i;
}

void Composer::word_right() {
  const std::u32string chars = base::to_scalars(text);
  std::size_t i = std::min(cursor, chars.size());
  while (i < chars.size() && space_at(chars, i)) ++i;
  while (i < chars.size() && !space_at(chars, i)) ++i;
  cursor = i;
}

void Composer::kill_to_end() {
  cursor = std::min(cursor, char_count());
  text.erase(byte_offset(cursor));
  end_browsing();
}

void Composer::kill_to_start() {
  cursor = std::min(cursor, char_count());
  text.erase(0, byte_offset(cursor));
  cursor = 0;
  end_browsing();
}

void Composer::delete_word_before() {
  // Kept before word_left moves the cursor, as it marks the end of the range to erase.
  const std::size_t to = std::min(cursor, char_count());
  word_left();
  text.erase(byte_offset(cursor), byte_offset(to) - byte_offset(cursor));
  end_browsing();
}

void Composer::history_up() {
  if (history.empty()) return;
  if (history_pos == 0 && !text.empty()) return;  // browsing begins from an empty input
  if (!saved_input) saved_input = text;
  if (history_pos >= history.size()) return;  // at the oldest entry
  ++history_pos;
  // With three entries, position 1 reads index 2, the newest, and position 3 reads index 0.
  text = history[history.size() - history_pos];
  cursor = char_count();
}

void Composer::history_down() {
  if (history_pos == 0) return;
  --history_pos;
  if (history_pos == 0) {
    text = saved_input ? std::move(*saved_input) : std::string();
    saved_input.reset();
  } else {
    text = history[history.size() - history_pos];
  }
  cursor = char_count();
}

namespace {

void push_history(std::vector<std::string>& history, std::string text) {
  history.push_back(std::move(text));
  // Removes the whole surplus from the front, oldest first, however far the public vector has
  // grown.
  if (history.size() > Composer::kHistoryLimit) {
    history.erase(history.begin(),
                  history.begin() + static_cast<std::ptrdiff_t>(history.size() - Composer::kHistoryLimit));
  }
}

}  // namespace

std::string Composer::take_submission() {
  std::string taken = std::move(text);
  // A moved-from string has an unspecified value, so it is cleared explicitly.
  text.clear();
  cursor = 0;
  end_browsing();
  // Unlike remember, this records a text equal to the newest entry again.
  if (!base::trim_white_space(taken).empty()) push_history(history, taken);
  return taken;
}

void Composer::set_aside() {
  std::string taken = std::move(text);
  text.clear();
  cursor = 0;
  end_browsing();
  remember(std::move(taken));
}

void Composer::remember(std::string entry) {
  // The test for an empty history must precede back(), which is undefined on an empty vector.
  if (base::trim_white_space(entry).empty() || (!history.empty() && history.back() == entry)) return;
  push_history(history, std::move(entry));
}

}  // namespace brelm::tui
