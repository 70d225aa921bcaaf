// A small, line-oriented subset of Markdown as the transcript shows it.
//
// Lines are split at line feeds (a carriage return before one removed; a
// final line feed starts no line). A line whose text after its leading
// white space starts with three backticks toggles a fence and shows
// nothing (an info string after the backticks is ignored); a fence runs to
// the end when it is not closed. Inside a fence a line is one yellow span,
// as written. Outside, the line's own start decides:
//   "### "  the rest, bold          "- " / "* "  "  • " and the rest, inline
//   "## "   the rest, cyan bold     anything else  the line, inline
//   "# "    the rest, cyan bold underlined
// Heading texts are not scanned for inline markup. "#### x", "#x", tables,
// links, underscores, numbered lists and block quotes stay as written.
//
// A tab is drawn as the spaces to the next tab stop: every 4 columns
// inside a fence, every 8 outside (render/text.h).
//
// Inline markup: `code` (yellow), **bold**, *italic*; spans do not nest,
// their contents are taken literally, and a marker without its closing
// partner is a plain character. Pure functions.
#pragma once

#include <string_view>
#include <vector>

#include "term/style.h"

namespace brelm::tui::render::markdown {

// The lines of `text`; an empty text has none.
std::vector<term::Line> render(std::string_view text);

// The spans of one line's inline markup.
std::vector<term::Span> render_inline(std::string_view line);

// The lines of `text` as render() splits it: at line feeds, a carriage
// return before one removed, no line after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace brelm::tui::render::markdown
