// A grid of terminal cells, what one frame of the screen shows.
//
// Each cell holds the text of one character as a reader sees it (an
// extended grapheme cluster: a letter with its combining marks, a whole
// emoji sequence such as 👩‍💻 or 🇩🇪), its display width and its style. A
// wide character (two cells) takes its cell and marks the next one a
// continuation, which holds no text. Widths come from
// base::cluster_display_width, the one table of widths on the terminal.
//
// Control characters (C0, DEL and C1) are never stored: a text from
// outside cannot move the cursor or change the terminal's modes. Invalid
// UTF-8 is stored as U+FFFD.
//
// Writing keeps the grid consistent: a character written over half of a
// wide one blanks its other half. Plain value; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "term/style.h"

namespace brelm::term {

struct Rect {
  uint16_t x = 0;
  uint16_t y = 0;
  uint16_t width = 0;
  uint16_t height = 0;

  uint32_t right() const { return uint32_t{x} + width; }    // one past the last column
  uint32_t bottom() const { return uint32_t{y} + height; }  // one past the last row
  bool empty() const { return width == 0 || height == 0; }
  // The part of this rectangle that lies inside `other`.
  Rect intersect(const Rect& other) const;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// The most text one cell holds (a cluster, and marks with nothing before
// them joined to it); more is dropped.
inline constexpr std::size_t kMaxCellBytes = 128;

struct Cell {
  std::string text = " ";  // empty on the continuation of a wide character
  Style style;
  uint8_t width = 1;  // 1 or 2; 0 on a continuation

  bool continuation() const { return width == 0; }
  friend bool operator==(const Cell&, const Cell&) = default;
};

class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(Rect area) { reset(area); }

  // Every cell blank (a space, plain), over `area`.
  void reset(Rect area);
  const Rect& area() const { return area_; }

  // The cell at absolute (x, y), inside the area.
  const Cell& at(uint16_t x, uint16_t y) const { return cells_[index(x, y)]; }

  // Writes `text` in `style` from (x, y), stopping before column `right`
  // (clipped to the area): a character that would cross it is not drawn,
  // nor anything after it. A row outside the area draws nothing. Returns
  // the column after the last cell written.
  uint16_t set_string(uint16_t x, uint16_t y, std::string_view text, Style style, uint32_t right);
  // The spans of `line` one after another, as set_string.
  uint16_t set_line(uint16_t x, uint16_t y, const Line& line, uint32_t right);

  // The cells of `rect` (clipped to the area) blank.
  void blank(Rect rect);

  // The text of row y: each cell's text, continuations skipped, so the
  // result takes as many columns as the row.
  std::string row_text(uint16_t y) const;

  friend bool operator==(const Buffer&, const Buffer&) = default;

 private:
  std::size_t index(uint16_t x, uint16_t y) const {
    return std::size_t{static_cast<uint16_t>(y - area_.y)} * area_.width +
           static_cast<uint16_t>(x - area_.x);
  }
  // One character of `width` (1 or 2) into the cell at (x, y); the halves
  // of wide characters it covers partly are blanked.
  void put(uint16_t x, uint16_t y, std::string_view text, uint8_t width, Style style);
  void blank_cell(Cell& cell);
  struct Drawn {
    uint32_t end;  // the column after the last cell written
    bool cut;      // a character did not fit before the limit
  };
  // The characters of `text` from column `col` of row y (inside the
  // area) up to `limit`; `last_cell` is the cell a zero-width scalar joins.
  Drawn draw_text(uint32_t col, uint16_t y, std::string_view text, Style style, uint32_t limit,
                  std::size_t& last_cell);

  Rect area_;
  std::vector<Cell> cells_;
};

}  // namespace brelm::term
