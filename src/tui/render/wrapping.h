// Word wrapping of one styled line to a width in terminal cells.
//
// Characters are measured one grapheme cluster at a time
// (base::cluster_display_width: controls 0, wide characters and emoji
// sequences 2), are never split, and keep the style of the span they came
// from. Only the space (U+0020) is a break
// opportunity: a word that does not fit moves to the next line with what
// follows; a word longer than the width is cut at it; a character wider
// than the width gets a line of its own; the spaces at a break are
// dropped, those at the end of the last line kept. Line feeds are not
// interpreted (they take no cell). Each line's neighbouring characters of
// equal style form one span. Pure function.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "term/style.h"

namespace brelm::tui::render::wrapping {

// The lines of `spans` wrapped at `width`: at least one; one empty line
// when `width` is 0.
std::vector<term::Line> wrap_spans(std::span<const term::Span> spans, std::size_t width);

}  // namespace brelm::tui::render::wrapping
