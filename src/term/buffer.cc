#include "term/buffer.h"

#include <algorithm>

#include "base/grapheme.h"
#include "base/utf8.h"

namespace brelm::term {

std::size_t line_width(const Line& line) {
  std::size_t width = 0;
  for (const Span& span : line.spans) width += base::display_width(span.text);
  return width;
}

Rect Rect::intersect(const Rect& other) const {
  const uint32_t left = std::max(x, other.x);
  const uint32_t top = std::max(y, other.y);
  const uint32_t r = std::min(right(), other.right());
  const uint32_t b = std::min(bottom(), other.bottom());
  if (r <= left || b <= top) return Rect{static_cast<uint16_t>(left), static_cast<uint16_t>(top), 0, 0};
  return Rect{static_cast<uint16_t>(left), static_cast<uint16_t>(top),
              static_cast<uint16_t>(r - left), static_cast<uint16_t>(b - top)};
}

void Buffer::reset(Rect area) {
  area_ = area;
  const std::size_t n = std::size_t{area.width} * area.height;
  if (cells_.size() != n) cells_.resize(n);
  for (Cell& cell : cells_) blank_cell(cell);
}

void Buffer::blank_cell(Cell& cell) {
  if (cell.text.size() != 1 || cell.text[0] != ' ') cell.text.assign(1, ' ');
  cell.style = Style{};
  cell.width = 1;
}

void Buffer::blank(Rect rect) {
  const Rect r = rect.intersect(area_);
  for (uint32_t y = r.y; y < r.bottom(); ++y) {
    for (uint32_t x = r.x; x < r.right(); ++x) {
      put(static_cast<uint16_t>(x), static_cast<uint16_t>(y), " ", 1, Style{});
    }
  }
}

void Buffer::put(uint16_t x, uint16_t y, std::string_view text, uint8_t width, Style style) {
  const std::size_t i = index(x, y);
  const uint32_t last = uint32_t{x} + width - 1;  // the last column the character takes
  // The first half of a wide character whose second half is overwritten.
  if (cells_[i].continuation() && x > area_.x) {
    Cell& left = cells_[i - 1];
    const Style keep = left.style;
    blank_cell(left);
    left.style = keep;
  }
  // The second half of a wide character whose first half is overwritten
  // (the wide one in this cell, or one starting in the cell a wide new
  // character covers).
  const uint32_t end = std::min<uint32_t>(last + 1, area_.right());
  for (uint32_t col = x; col < end; ++col) {
    const Cell& c = cells_[index(static_cast<uint16_t>(col), y)];
    if (c.width == 2 && col + 1 > last && col + 1 < area_.right()) {
      Cell& right = cells_[index(static_cast<uint16_t>(col + 1), y)];
      const Style keep = right.style;
      blank_cell(right);
      right.style = keep;
    }
  }
  Cell& cell = cells_[i];
  cell.text.assign(text);
  cell.style = style;
  cell.width = width;
  if (width == 2) {
    Cell& next = cells_[i + 1];
    next.text.clear();
    next.style = style;
    next.width = 0;
  }
}

Buffer::Drawn Buffer::draw_text(uint32_t col, uint16_t y, std::string_view text, Style style,
                                uint32_t limit, std::size_t& last_cell) {
  std::string cluster;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = base::grapheme_length(text, pos);
    const std::string_view raw = text.substr(pos, length);
    pos += length;
    const auto lead = static_cast<unsigned char>(raw[0]);
    int w = 1;
    if (length == 1 && lead < 0x80) {
      // Plain ASCII, most of what is drawn: one column, or a control.
      if (lead < 0x20 || lead == 0x7F) continue;
      cluster.assign(raw);
    } else {
      // Controls are clusters of their own (CR LF one): never drawn.
      const char32_t first = base::utf8_decode_at(raw, 0).scalar;
      if (first < 0x20 || (first >= 0x7F && first <= 0x9F)) continue;
      // Invalid bytes are drawn as U+FFFD.
      cluster.clear();
      for (std::size_t at = 0; at < raw.size();) {
        const base::Utf8Step step = base::utf8_decode_at(raw, at);
        base::append_utf8(cluster, step.scalar);
        at += step.length;
      }
      w = std::min(base::cluster_display_width(cluster), 2);
    }
    if (w <= 0) {
      // A cluster of no width (a mark with no letter before it in this
      // cluster) joins the cell before it; at the start of what is drawn
      // it has nothing to join. A cell holds a bounded text.
      if (last_cell != SIZE_MAX && cells_[last_cell].text.size() + cluster.size() <= kMaxCellBytes) {
        cells_[last_cell].text += cluster;
      }
      continue;
    }
    if (col + static_cast<uint32_t>(w) > limit) return Drawn{col, true};
    put(static_cast<uint16_t>(col), y, cluster, static_cast<uint8_t>(w), style);
    last_cell = index(static_cast<uint16_t>(col), y);
    col += static_cast<uint32_t>(w);
  }
  return Drawn{col, false};
}

uint16_t Buffer::set_string(uint16_t x, uint16_t y, std::string_view text, Style style,
                            uint32_t right) {
  if (y < area_.y || y >= area_.bottom() || x < area_.x) return x;
  std::size_t last_cell = SIZE_MAX;
  return static_cast<uint16_t>(
      draw_text(x, y, text, style, std::min(right, area_.right()), last_cell).end);
}

uint16_t Buffer::set_line(uint16_t x, uint16_t y, const Line& line, uint32_t right) {
  if (y < area_.y || y >= area_.bottom() || x < area_.x) return x;
  const uint32_t limit = std::min(right, area_.right());
  std::size_t last_cell = SIZE_MAX;
  uint32_t col = x;
  for (const Span& span : line.spans) {
    const Drawn drawn = draw_text(col, y, span.text, span.style, limit, last_cell);
    col = drawn.end;
    if (drawn.cut) break;  // nothing after the edge, even a narrower span
  }
  return static_cast<uint16_t>(col);
}

std::string Buffer::row_text(uint16_t y) const {
  std::string out;
  if (y < area_.y || y >= area_.bottom()) return out;
  for (uint16_t x = area_.x; x < area_.right(); ++x) out += at(x, y).text;
  return out;
}

}  // namespace brelm::term
