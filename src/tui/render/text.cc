/*
 * Rewrites text for display and compares two texts line by line. The functions keep no state and
 * do not call one another: visible_controls leaves tabs in place, so text that needs both
 * treatments has to pass through expand_tabs as well. Widths are counted in terminal cells, while
 * cuts are made at byte positions between whole characters.
 */
#include "tui/render/text.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/grapheme.h"
#include "base/utf8.h"

namespace brelm::tui::render {

std::string expand_tabs(std::string_view line, std::size_t stop) {
  if (line.find('\t') == std::string_view::npos) return std::string(line);
  std::string out;
  out.reserve(line.size() + 8);
  std::size_t column = 0;
  std::size_t from = 0;
  for (std::size_t tab = line.find('\t'); tab != std::string_view::npos; tab = line.find('\t', from)) {
    const std::string_view before = line.substr(from, tab - from);
    out += before;
    column += base::display_width(before);
    // Ranges from 1 to stop, so a tab already at a stop still moves on: with stop 8, column 9
    // gives 7 spaces. A stop of 0 would divide by zero.
    const std::size_t spaces = stop - column % stop;
    out.append(spaces, ' ');
    column += spaces;
    from = tab + 1;
  }
  out += line.substr(from);
  return out;
}

namespace {

bool bidi_control(char32_t c) {
  return c == 0x200E || c == 0x200F || c == 0x061C || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string visible_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const base::Utf8Step step = base::utf8_decode_at(text, pos);
    const char32_t c = step.scalar;
    // Tested first because these code points lie above 0x9F, where the next branch would copy them
    // unchanged.
    if (bidi_control(c)) {
      out += fmt::format("<U+{:04X}>", static_cast<uint32_t>(c));
    } else if (c == U'\n' || c == U'\t' || (c >= 0x20 && c < 0x7F) || (c > 0x9F)) {
      out.append(text.substr(pos, step.length));
    } else if (c < 0x20) {
      out += '^';
      out += static_cast<char>(c + 0x40);
    } else if (c == 0x7F) {
      out += "^?";
    } else {
      out += fmt::format("<U+{:04X}>", static_cast<uint32_t>(c));
    }
    pos += step.length;
  }
  return out;
}

std::string fit_width(std::string_view text, std::size_t width) {
  if (base::display_width(text) <= width) return std::string(text);
  if (width == 0) return std::string();
  std::string out;
  // With width 4 and three wide characters, the first is taken; the second would need 2 + 2 + 1 =
  // 5 cells and ends the loop.
  std::size_t used = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = base::grapheme_length(text, pos);
    const std::string_view cluster = text.substr(pos, length);
    // Clamped before use, since a negative width would wrap around as size_t.
    const std::size_t cells = static_cast<std::size_t>(std::max(base::cluster_display_width(cluster), 0));
    if (used + cells + 1 > width) break;  // the ellipsis keeps its cell
    out += cluster;
    used += cells;
    pos += length;
  }
  return out + "\u2026";
}

std::vector<DiffLine> replacement_diff(std::string_view before, std::string_view after) {
  const auto lines = [](std::string_view text) {
    std::vector<std::string_view> out;
    for (std::size_t from = 0;;) {
      const std::size_t feed = text.find('\n', from);
      if (feed == std::string_view::npos) {
        // An empty text still yields one empty line.
        if (from < text.size() || out.empty()) out.push_back(text.substr(from));
        return out;
      }
      out.push_back(text.substr(from, feed - from));
      from = feed + 1;
    }
  };
  const std::vector<std::string_view> a = lines(before);
  const std::vector<std::string_view> b = lines(after);
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  // Bounded by what head left over, so no line counts for both ends: "a" against "a\na" gives head
  // 1, tail 0 and one added line.
  std::size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  std::vector<DiffLine> out;
  if (head > 0) out.push_back(DiffLine{' ', std::string(a[head - 1])});
  for (std::size_t i = head; i < a.size() - tail; ++i) out.push_back(DiffLine{'-', std::string(a[i])});
  for (std::size_t i = head; i < b.size() - tail; ++i) out.push_back(DiffLine{'+', std::string(b[i])});
  if (tail > 0) out.push_back(DiffLine{' ', std::string(a[a.size() - tail])});
  return out;
}

}  // namespace brelm::tui::render
