// Grapheme clusters on a terminal: what a reader takes for one character
// (a letter with its combining marks, an emoji sequence such as 👩‍💻 or a
// flag such as 🇩🇪), and the columns terminals draw it in. The one table of
// widths on the terminal: base::display_width (utf8.h) sums these, the
// terminal UI's cells, wrapping and input line count by them.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace brelm::base {

// The bytes of the extended grapheme cluster that starts at `pos`
// (< text.size()). A cluster longer than kMaxClusterBytes ends there: text
// crafted to pile marks on one letter does not make one cell unbounded.
inline constexpr std::size_t kMaxClusterBytes = 64;
std::size_t grapheme_length(std::string_view text, std::size_t pos);

// Terminal columns of a grapheme cluster: its first character's width,
// with emoji sequences counted as the one picture terminals draw, 2
// columns wide (a ZWJ sequence, a flag of two regional indicators, a
// skin-tone modifier, a character that U+FE0F asks to show as emoji);
// combining marks, variation selectors and joiners add nothing.
int cluster_display_width(std::string_view cluster);

}  // namespace brelm::base
