// Rows of a rectangle by height constraints: the layout solver of the
// terminal UI's screen.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "term/buffer.h"

namespace brelm::term {

struct RowConstraint {
  enum class Kind : uint8_t { kExact, kAtLeast };
  Kind kind = Kind::kExact;
  uint16_t rows = 0;
  // When the rectangle is lower than the rows asked for, rows are served
  // by rising priority (ties in order) until none are left.
  uint8_t priority = 0;

  static RowConstraint exact(uint16_t rows, uint8_t priority = 0) {
    return {Kind::kExact, rows, priority};
  }
  static RowConstraint at_least(uint16_t rows, uint8_t priority = 0) {
    return {Kind::kAtLeast, rows, priority};
  }
};

// Splits `area` top to bottom into one rectangle per constraint, in their
// order, with no gaps. When every constraint fits, each row gets its rows
// and the rows left over go to the kAtLeast rows, evenly, the earlier ones
// taking the remainder (to the last row when there is none). When they do
// not fit, rows go by priority as above and the later ones may get 0.
std::vector<Rect> split_rows(Rect area, std::span<const RowConstraint> constraints);

}  // namespace brelm::term
