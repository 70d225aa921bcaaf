// The terminal UI's reducer: folds one message into the state and returns
// the one effect the event loop is to carry out. Pure: no input or output,
// nothing spawned, nothing blocks; the clock (steady time) is read only
// for the two-press confirmations of the keys.
//
// Frames of the followed session's stream ("snapshot", "event",
// "assistant-stream", "projections", "error") are taken only from the
// follow stream (or from any stream before one is known); "queue" and
// "baseline" frames of the state stream from any stream. A frame that is
// not an object with a string "type" (an outcome frame, say) is dropped.
// Every visible change sets `dirty`; frames never yield an effect.
//
// Questions and approvals that arrive while a dialog is open, and those a
// snapshot shows still pending, wait in arrival order and open one after
// another as dialogs close.
#pragma once

#include "base/clock.h"
#include "tui/msg.h"
#include "tui/state.h"

namespace brelm::tui {

Effect reduce(AppState& state, AppMsg msg, const base::Clock& clock);

}  // namespace brelm::tui
