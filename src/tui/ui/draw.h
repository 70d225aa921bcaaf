// One whole frame of the terminal UI, drawn from the state.
//
// The screen is six bands, top to bottom: the status line (1 row), the
// transcript (at least 5, taking the rest), the queue (a row per queued
// prompt, at least 1), the notice or key hints (1), the input box (3) and
// the footer (1). A screen lower than that gives its rows to the input
// box, the status line, the notice, the footer and the queue first; the
// transcript takes what is left, down to none. The slash-command popup
// stands just above the input box, and an open dialog in the middle,
// over everything.
//
// The transcript shows the items' lines (through the cache), the live
// reply and a spinner line while a turn runs, the window ending `scroll`
// lines above the last line. The input box shows one line of the
// composer: a line feed as "⏎" (dark gray), the cursor as a reversed cell,
// moved along so that the cursor stays inside the box. Pickers scroll to
// keep the selected item in view.
//
// draw changes nothing in the state but `view`, the figures of this
// drawing the reducer reads (the transcript's inner width and height and
// its number of lines). Any state and any size (down to 0 × 0) draws.
#pragma once

#include "term/buffer.h"
#include "tui/state.h"
#include "tui/ui/item_lines.h"

namespace brelm::tui::ui {

// Draws `state` over all of `frame` (a blank buffer); the item lines come
// from `cache`, which keeps them for the next frame.
void draw(term::Buffer& frame, const AppState& state, LineCache& cache);

}  // namespace brelm::tui::ui
