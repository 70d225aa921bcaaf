// Key handling: what terminal input does to the state, in layers. Key
// releases are dropped; a key press clears the notice; the global keys
// come first (Ctrl+C twice within 800 ms and Ctrl+D quit, Esc twice
// within 800 ms interrupts a running turn and keeps what is typed, Esc
// when idle sets the input aside into its history, Ctrl+O verbose, Ctrl+L
// redraw); an open dialog takes every other key; with the input line empty
// the transcript's scroll keys apply; the rest edits the input line and
// the slash-command popup, and Enter submits.
//
// A question or an approval opens on its own, while the user may be
// typing. It takes a key only from a user who turned to it: before it has
// been on screen for kDialogPause, while the user types (keys less than
// kTypingGap apart) and while the input line holds a draft, every key
// goes on to the input line (none is lost, and a prompt's Enter sends the
// prompt); Tab, or once the typing stopped an arrow, a page key or Esc,
// turns to it, and so does an empty input line once the pause is over and
// the typing stopped. A paste always goes to the input line (a free-text
// answer turned to aside). A key that decided a dialog counts as typing,
// so the next dialog waits for a key of its own.
//
// Prompts queued while a turn ran wait once it was interrupted (the server
// marks them): Enter on an empty line sends them, one turn each, Ctrl+X
// drops them (into the input history), and a new prompt waits in the input
// line until one of the two.
#pragma once

#include "base/clock.h"
#include "term/event.h"
#include "tui/msg.h"
#include "tui/state.h"

namespace brelm::tui {

// The two-press confirmation window.
inline constexpr std::chrono::milliseconds kConfirmWindow{800};
// How long a question or approval is on screen before it takes keys.
inline constexpr std::chrono::milliseconds kDialogPause{700};
// Keys closer together than this are one stretch of typing.
inline constexpr std::chrono::milliseconds kTypingGap{1000};

// After a frame was drawn at `now`: the open dialog's first showing.
void note_drawn(AppState& state, base::SteadyTime now);
// On a tick: the open dialog takes keys once its pause is over and the
// typing stopped (marked for a redraw, whose hint then says so).
void settle_dialog(AppState& state, base::SteadyTime now);

// One terminal event (key, paste, resize, focus, mouse); `now` is the
// steady time of its arrival.
Effect handle_terminal(AppState& state, const term::Event& event, base::SteadyTime now);

// A key press once the global keys and dialogs had their turn.
Effect handle_key(AppState& state, const term::Key& key);

// A key press while a dialog is open (Ctrl+C and Ctrl+D aside).
Effect handle_modal_key(AppState& state, const term::Key& key);

// The first waiting prompt not sent yet goes, as a turn of its own (echoed
// when it starts one now), and the sending goes on: the next goes once its
// turn started. With none left, the sending ends.
Effect send_waiting(AppState& state);

}  // namespace brelm::tui
