// The drawing operations the terminal UI's screen is made of: lines into
// a rectangle, a bordered box, a cleared area. Each draws into a Buffer and
// stays inside the rectangle given (clipped to the buffer's area).
#pragma once

#include <span>

#include "term/buffer.h"
#include "term/style.h"

namespace brelm::term {

// One line per row from the top of `area`: not wrapped, cut at its right
// edge; lines below its bottom are not drawn.
void paragraph(Buffer& buf, Rect area, std::span<const Line> lines);

enum class Borders : uint8_t { kAll, kTop };

// The single-line border ("┌─┐│└┘") of `area` on the sides named, in
// `style`; returns the area inside it. Cells outside the buffer are left
// out (a box wider than the screen has no right side).
Rect block(Buffer& buf, Rect area, Borders borders, Style style);

// Every cell of `area` blank (within the buffer).
void clear(Buffer& buf, Rect area);

}  // namespace brelm::term
