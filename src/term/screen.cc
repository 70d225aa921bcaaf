#include "term/screen.h"

#include <fmt/core.h>

#include <algorithm>
#include <utility>

#include "base/grapheme.h"
#include "base/utf8.h"
#include "term/terminal_codes.h"

namespace brelm::term {

std::string sgr(const Style& style) {
  std::string out = "\x1b[0";
  if (style.bold) out += ";1";
  if (style.italic) out += ";3";
  if (style.underlined) out += ";4";
  if (style.reversed) out += ";7";
  if (style.fg) fmt::format_to(std::back_inserter(out), ";38;5;{}", *style.fg);
  out += 'm';
  return out;
}

std::string ascii_stand_in(std::string_view text, uint8_t width) {
  if (text.empty()) return std::string();
  const auto first = static_cast<unsigned char>(text[0]);
  bool ascii = true;
  for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return std::string(text);
  static const std::pair<std::string_view, std::string_view> kLooks[] = {
      {"─", "-"}, {"│", "|"}, {"┌", "+"}, {"┐", "+"}, {"└", "+"}, {"┘", "+"}, {"●", "*"},
      {"⚠", "!"}, {"✓", "v"}, {"✗", "x"}, {"…", "."}, {"▓", "#"}, {"░", "."}, {"·", "-"},
      {"—", "-"}, {"×", "x"}, {"⏎", "~"}, {"⧗", "~"}, {"↻", "~"}, {"•", "*"}, {"↑", "^"},
      {"↓", "v"}, {"⠋", "|"}, {"⠙", "/"}, {"⠹", "-"}, {"⠸", "\\"}, {"⠼", "|"}, {"⠴", "/"},
      {"⠦", "-"}, {"⠧", "\\"}, {"⠇", "|"}, {"⠏", "/"},
  };
  for (const auto& [look, stand_in] : kLooks) {
    if (text == look) return std::string(stand_in);
  }
  if (first < 0x80) return std::string(1, static_cast<char>(first));
  return std::string(std::max<uint8_t>(width, 1), '?');
}

void Screen::set_plain(bool no_colour, bool ascii_only) {
  if (no_colour == no_colour_ && ascii_only == ascii_only_) return;
  no_colour_ = no_colour;
  ascii_only_ = ascii_only;
  valid_ = false;
}

Buffer& Screen::begin_frame(uint16_t width, uint16_t height) {
  drawing_.reset(Rect{0, 0, width, height});
  return drawing_;
}

std::string Screen::end_frame() {
  std::string out;
  const Rect area = drawing_.area();
  if (!cursor_hidden_) {
    out += kHideCursor;
    cursor_hidden_ = true;
  }
  if (!valid_ || shown_.area() != area) {
    if (!sgr_.plain()) {
      out += kResetStyle;
      sgr_ = Style{};
    }
    out += kClearScreen;
    shown_.reset(area);  // the cleared screen: blank cells
    valid_ = true;
  }
  // Where the terminal's cursor stands: after the last cell written, or
  // unknown (a move comes first).
  bool cursor_known = false;
  uint32_t cx = 0, cy = 0;
  for (uint16_t y = area.y; y < area.bottom(); ++y) {
    for (uint16_t x = area.x; x < area.right(); ++x) {
      const Cell& cell = drawing_.at(x, y);
      if (cell.continuation() || cell == shown_.at(x, y)) continue;
      if (!cursor_known || cx != x || cy != y) {
        fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", y + 1, x + 1);
      }
      Style style = cell.style;
      if (no_colour_) style.fg.reset();
      if (style != sgr_) {
        out += sgr(style);
        sgr_ = style;
      }
      if (ascii_only_) {
        out += ascii_stand_in(cell.text, cell.width);
        cx = uint32_t{x} + cell.width;
        cy = y;
        cursor_known = cx < area.right();
        continue;
      }
      // A cluster of several characters (an emoji sequence, a letter with
      // marks) is drawn by terminals in as many columns as they think
      // right, and they do not agree: its cells are blanked first and the
      // cursor placed again after it, so that a terminal that draws it
      // narrower leaves no stale cell and one that draws it wider shifts
      // nothing.
      const bool cluster = cell.text.size() > base::utf8_decode_at(cell.text, 0).length;
      if (cluster) {
        out.append(cell.width, ' ');
        fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", y + 1, x + 1);
      }
      out += cell.text;
      cx = uint32_t{x} + cell.width;
      cy = y;
      // At the last column the terminal waits to wrap; never rely on it.
      cursor_known = !cluster && cx < area.right();
    }
  }
  std::swap(shown_, drawing_);
  return out;
}

std::string Screen::release() {
  std::string out;
  if (!sgr_.plain()) {
    out += kResetStyle;
    sgr_ = Style{};
  }
  if (cursor_hidden_) {
    out += kShowCursor;
    cursor_hidden_ = false;
  }
  return out;
}

}  // namespace brelm::term
