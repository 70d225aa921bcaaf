#include "tui/composer.h"

#include <algorithm>
#include <iterator>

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
  if (cursor == 0) return;
  const std::size_t from = byte_offset(cursor - 1);
  const std::size_t to = byte_offset(cursor);
  text.erase(from, to - from);
  --cursor;
  end_browsing();
}

void Composer::delete_forward() {
  if (cursor >= char_count()) return;
  const std::size_t from = byte_offset(cursor);
  const std::size_t to = byte_offset(cursor + 1);
  text.erase(from, to - from);
}

void Composer::right() { cursor = std::min(cursor + 1, char_count()); }

void Composer::end() { cursor = char_count(); }

void Composer::history_up() {
  if (history.empty()) return;
  if (history_pos == 0 && !text.empty()) return;  // browsing begins from an empty input
  if (!saved_input) saved_input = text;
  if (history_pos >= history.size()) return;  // at the oldest entry
  ++history_pos;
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

std::string Composer::take_submission() {
  std::string taken = std::move(text);
  text.clear();
  cursor = 0;
  end_browsing();
  if (!base::trim_white_space(taken).empty()) {
    history.push_back(taken);
    if (history.size() > kHistoryLimit) {
      history.erase(history.begin(),
                    history.begin() + static_cast<std::ptrdiff_t>(history.size() - kHistoryLimit));
    }
  }
  return taken;
}

}  // namespace brelm::tui
