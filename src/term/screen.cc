#include "term/screen.h"

#include <fmt/core.h>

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
      if (cell.style != sgr_) {
        out += sgr(cell.style);
        sgr_ = cell.style;
      }
      out += cell.text;
      cx = uint32_t{x} + cell.width;
      cy = y;
      // At the last column the terminal waits to wrap; never rely on it.
      cursor_known = cx < area.right();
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
