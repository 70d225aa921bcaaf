/*
 * Draws lines, borders and blanks into a Buffer, which block and paragraph reach through its
 * string and line setters.
 */
#include "term/widgets.h"

#include <cstdint>

namespace brelm::term {

void paragraph(Buffer& buf, Rect area, std::span<const Line> lines) {
  // Clipped first, so rows are counted from the top of the visible part.
  const Rect r = area.intersect(buf.area());
  if (r.empty()) return;
  std::size_t row = 0;
  for (const Line& line : lines) {
    if (row >= r.height) break;
    buf.set_line(r.x, static_cast<uint16_t>(r.y + row), line, r.right());
    ++row;
  }
}

Rect block(Buffer& buf, Rect r, Borders borders, Style style) {
  if (r.empty()) return Rect{r.x, r.y, 0, 0};
  // Drawn cell by cell: the parts outside the buffer are left out, so a
  // box wider than the screen loses its right side.
  const uint32_t right = r.right();
  const auto cell = [&](uint32_t x, uint32_t y, const char* piece) {
    // Checked before the casts, which would wrap a large coordinate round to the opposite edge.
    if (x > UINT16_MAX || y > UINT16_MAX) return;
    buf.set_string(static_cast<uint16_t>(x), static_cast<uint16_t>(y), piece, style, x + 1);
  };
  const auto row = [&](uint32_t y, const char* left, const char* mid, const char* end) {
    // The end piece is tested first, so a box one cell wide gets "┐" and not "┌".
    for (uint32_t x = r.x; x < right; ++x) cell(x, y, x + 1 == right ? end : x == r.x ? left : mid);
  };
  if (borders == Borders::kTop) {
    row(r.y, "─", "─", "─");
    return Rect{r.x, static_cast<uint16_t>(r.y + 1), r.width, static_cast<uint16_t>(r.height - 1)};
  }
  row(r.y, "┌", "─", "┐");
  if (r.height > 1) row(r.bottom() - 1, "└", "─", "┘");
  for (uint32_t y = r.y + 1; y + 1 < r.bottom(); ++y) {
    cell(r.x, y, "│");
    if (r.width > 1) cell(right - 1, y, "│");
  }
  // A 10 × 4 box at (2, 1) leaves 8 × 2 at (3, 2); sides under 2 give 0 instead of wrapping below
  // zero.
  const uint16_t inner_w = r.width >= 2 ? r.width - 2 : 0;
  const uint16_t inner_h = r.height >= 2 ? r.height - 2 : 0;
  return Rect{static_cast<uint16_t>(r.x + 1), static_cast<uint16_t>(r.y + 1), inner_w, inner_h};
}

void clear(Buffer& buf, Rect area) { buf.blank(area); }

}  // namespace brelm::term
