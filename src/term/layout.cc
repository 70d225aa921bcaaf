/*
 * Works out one height per constraint, then stacks the rectangles downwards from the area's top.
 * The sum of the rows asked for picks the path: spare rows are handed out, or scarce ones are
 * served by priority. Either way the heights add up to the area's height, unless there are no
 * constraints.
 */
#include "term/layout.h"

#include <algorithm>
#include <numeric>

namespace brelm::term {

std::vector<Rect> split_rows(Rect area, std::span<const RowConstraint> constraints) {
  const std::size_t n = constraints.size();
  std::vector<uint32_t> heights(n, 0);
  uint32_t asked = 0;
  for (const RowConstraint& c : constraints) asked += c.rows;
  if (asked <= area.height) {
    uint32_t rest = area.height - asked;
    std::vector<std::size_t> growing;
    for (std::size_t i = 0; i < n; ++i) {
      heights[i] = constraints[i].rows;
      if (constraints[i].kind == RowConstraint::Kind::kAtLeast) growing.push_back(i);
    }
    if (growing.empty() && n > 0) growing.push_back(n - 1);
    // Still empty only without constraints; the check avoids dividing by zero.
    if (!growing.empty()) {
      const uint32_t share = rest / growing.size();
      rest -= share * growing.size();
      for (std::size_t i : growing) {
        // With 5 spare rows and 3 growing, share is 1 and 2 remain, giving 2, 2 and 1.
        const uint32_t extra = rest > 0 ? 1 : 0;
        heights[i] += share + extra;
        rest -= extra;
      }
    }
  } else {
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    // Stability keeps ties in order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return constraints[a].priority < constraints[b].priority;
    });
    uint32_t left = area.height;
    for (std::size_t i : order) {
      heights[i] = std::min<uint32_t>(constraints[i].rows, left);
      left -= heights[i];
    }
  }
  std::vector<Rect> rows;
  rows.reserve(n);
  uint32_t y = area.y;
  for (std::size_t i = 0; i < n; ++i) {
    rows.push_back(Rect{area.x, static_cast<uint16_t>(y), area.width, static_cast<uint16_t>(heights[i])});
    y += heights[i];
  }
  return rows;
}

}  // namespace brelm::term
