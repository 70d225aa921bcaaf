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

namespace brelm::tui::render {

// Prose, tool output and dialogs stop every 8 columns, as terminals do;
// code blocks every 4, as code is written.
inline constexpr std::size_t kTabStop = 8;
inline constexpr std::size_t kCodeTabStop = 4;

// Each tab of one line becomes the spaces up to the next multiple of
// `stop` columns, counted in cells from the line's start.
std::string expand_tabs(std::string_view line, std::size_t stop = kTabStop);

// Control characters but the line feed and the tab shown as text: C0 and
// DEL in caret form ("^[", "^?"), C1 as "<U+0085>".
std::string visible_controls(std::string_view text);

}  // namespace brelm::tui::render
