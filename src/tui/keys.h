// Key handling: what terminal input does to the state, in layers. Key
// releases are dropped; a key press clears the notice; the global keys
// come first (Ctrl+C twice within 800 ms and Ctrl+D quit, Esc twice
// within 800 ms interrupts a running turn, Ctrl+O verbose, Ctrl+L redraw);
// an open dialog takes every other key; with the input line empty the
// transcript's scroll keys apply; the rest edits the input line and the
// slash-command popup, and Enter submits.
#pragma once

#include "base/clock.h"
#include "term/event.h"
#include "tui/msg.h"
#include "tui/state.h"

namespace brelm::tui {

// The two-press confirmation window.
inline constexpr std::chrono::milliseconds kConfirmWindow{800};

// One terminal event (key, paste, resize, focus, mouse); `now` is the
// steady time of its arrival.
Effect handle_terminal(AppState& state, const term::Event& event, base::SteadyTime now);

// A key press once the global keys and dialogs had their turn.
Effect handle_key(AppState& state, const term::Key& key);

// A key press while a dialog is open (Ctrl+C and Ctrl+D aside).
Effect handle_modal_key(AppState& state, const term::Key& key);

}  // namespace brelm::tui
