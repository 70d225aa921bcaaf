// The frames a terminal UI receives, recorded from the real session
// pieces: scripted turns run through the actor registry and the turn
// engine against the scripted provider (real SSE on loopback), and the
// events they broadcast become the multiplexer's frames as its follow
// stream ("session/follow" with the assistant stream) and control stream
// ("session/state") send them: session events of `event_to_session_event`,
// snapshots and history from the history projection, projections derived
// from the log, each frame a protocol record written with `mux_frame_text`.
//
// The server's own handlers are played by the scenarios where the turn
// needs them: the model selection and rename a client asks for, the
// approval consumer (register with the hub, log and announce, settle), the
// question consumer (its events; the ask-user tool does not exist yet),
// queueing a prompt, deleting the session.
//
// Frames are one JSON text per line; times (event and chunk "time",
// "created_at", "at_ms") become a rising series in order of appearance,
// the session statistics' durations 0, and UUIDs ordinal ones, so that a
// recording is byte-stable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brelm::tui::testing {

// The scenarios, by the stem of their file in tests/tui/frames.
std::vector<std::string> frame_scenarios();

// Runs one scenario and returns its frames.
std::vector<std::string> record_frames(std::string_view scenario);

}  // namespace brelm::tui::testing
