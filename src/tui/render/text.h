// Text made fit for the screen before it is drawn: tabs expanded to the
// next tab stop, and control characters made visible where hiding them
// would hide part of what the user decides on. The terminal's own cells
// never receive a control character (term::Buffer drops them), so
// without this a tab would vanish and an escape would leave no trace.
// Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::tui::render {

// Prose, tool output and dialogs stop every 8 columns, as terminals do;
// code blocks every 4, as code is written.
inline constexpr std::size_t kTabStop = 8;
inline constexpr std::size_t kCodeTabStop = 4;

// Each tab of one line becomes the spaces up to the next multiple of
// `stop` columns, counted in cells from the line's start.
std::string expand_tabs(std::string_view line, std::size_t stop = kTabStop);

// Control characters but the line feed and the tab shown as text: C0 and
// DEL in caret form ("^[", "^?"), C1 as "<U+0085>"; so are the marks and
// overrides of bidirectional text (U+200E, U+200F, U+061C, U+202A to
// U+202E, U+2066 to U+2069), which would otherwise show a command in
// another order than the one it runs in ("<U+202E>").
std::string visible_controls(std::string_view text);

// `text` cut to at most `width` cells at a grapheme cluster's end, "…"
// standing for what was cut (so a cut text is at most `width` cells with
// it); the text as it is when it fits.
std::string fit_width(std::string_view text, std::size_t width);

// The lines an edit replaces and the ones it puts in their place: the
// lines both texts share at their start and end are left out, but for one
// each side kept as context. Each line marked '-' (gone), '+' (new) or
// ' ' (context), in order.
struct DiffLine {
  char mark = ' ';
  std::string text;
  friend bool operator==(const DiffLine&, const DiffLine&) = default;
};
std::vector<DiffLine> replacement_diff(std::string_view before, std::string_view after);

}  // namespace brelm::tui::render
