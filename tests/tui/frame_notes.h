// The notes behind `Notes` (frame_recording.h): what the server read from
// the log at each moment (frame_history.cc) and what its streams make of
// it (frame_streams.cc).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/value.h"
#include "protocol/mux_frames.h"
#include "protocol/session.h"

namespace brelm::tui::testing {

// An event; with the projections derived from the log through its record
// when it is one that changes them (a turn's start and end, a step's end).
struct Happened {
  protocol::event::Event event;
  std::optional<json::Value> projections;
};
// A follow stream opened: the snapshot it sends first.
struct FollowOpened {
  uint64_t stream_id = 0;
  protocol::FollowSnapshot snapshot;
};
// A state stream opened: its baseline, and the session's queue in it.
struct StateOpened {
  uint64_t stream_id = 0;
  protocol::ControlBaseline baseline;
  std::vector<protocol::SessionQueuedItem> queue;
};
// The session's display queue as the state stream looked at it.
struct QueueSeen {
  std::vector<protocol::SessionQueuedItem> queue;
};
// The session's broadcast ended with the session gone.
struct SessionGone {};

using Noted = std::variant<Happened, FollowOpened, StateOpened, QueueSeen, SessionGone>;

// The frames of the follow and state streams, in order, one JSON text
// each, times and ids normalised.
std::vector<std::string> stream_frames(const std::string& session_id, const std::vector<Noted>& noted);

}  // namespace brelm::tui::testing
