#include "term/widgets.h"

namespace brelm::term {

void paragraph(Buffer& buf, Rect area, std::span<const Line> lines) {
  const Rect r = area.intersect(buf.area());
  if (r.empty()) return;
  std::size_t row = 0;
  for (const Line& line : lines) {
    if (row >= r.height) break;
    buf.set_line(r.x, static_cast<uint16_t>(r.y + row), line, r.right());
    ++row;
  }
}

Rect block(Buffer& buf, Rect area, Borders borders, Style style) {
  const Rect r = area.intersect(buf.area());
  if (r.empty()) return Rect{r.x, r.y, 0, 0};
  const uint32_t right = r.right();
  const auto row = [&](uint16_t y, const char* left, const char* mid, const char* end) {
    for (uint32_t x = r.x; x < right; ++x) {
      const char* piece = mid;
      if (x == r.x) piece = left;
      if (x + 1 == right) piece = end;
      buf.set_string(static_cast<uint16_t>(x), y, piece, style, right);
    }
  };
  if (borders == Borders::kTop) {
    row(r.y, "─", "─", "─");
    return Rect{r.x, static_cast<uint16_t>(r.y + 1), r.width, static_cast<uint16_t>(r.height - 1)};
  }
  row(r.y, "┌", "─", "┐");
  if (r.height > 1) row(static_cast<uint16_t>(r.bottom() - 1), "└", "─", "┘");
  for (uint32_t y = r.y + 1; y + 1 < r.bottom(); ++y) {
    buf.set_string(r.x, static_cast<uint16_t>(y), "│", style, right);
    if (r.width > 1) buf.set_string(static_cast<uint16_t>(right - 1), static_cast<uint16_t>(y), "│", style, right);
  }
  const uint16_t inner_w = r.width >= 2 ? r.width - 2 : 0;
  const uint16_t inner_h = r.height >= 2 ? r.height - 2 : 0;
  return Rect{static_cast<uint16_t>(r.x + (r.width ? 1 : 0)), static_cast<uint16_t>(r.y + 1), inner_w, inner_h};
}

void clear(Buffer& buf, Rect area) { buf.blank(area); }

}  // namespace brelm::term
