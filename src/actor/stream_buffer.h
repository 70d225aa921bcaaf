// The text and reasoning of the step that streams right now, so that a
// client that starts following mid-step can begin from a snapshot and go on
// with the live deltas.
//
// One buffer per live session. The session's event bridge is its only
// writer: `publish` applies each event of the ordered path and sends it on
// the session's broadcast under the buffer's lock, so a snapshot tells by
// the broadcast's positions exactly which deltas it holds (`through`): a
// follower that subscribed before reading it drops those numbered below it
// and shows every later one, and misses none.
// StepStarted opens a stream (dropping an open one); TextDelta and
// ReasoningDelta grow an open stream; FirstTokenReceived of the open step
// is kept with it; StepEnded, AssistantMessage, TurnEnded and StepFailed
// close it; every other event passes. A write that fails half-way (out of
// memory) leaves the buffer inert: later events are ignored and snapshots
// are inactive.
//
// `AssistantStreamBuffer` is a cheap handle; copies share one buffer.
// Thread-safe: one writer and any number of readers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "async/broadcast.h"
#include "protocol/session.h"

namespace brelm::actor {

struct StreamSnapshot {
  std::string text{};
  std::string reasoning{};
  uint64_t turn = 0;
  uint64_t step = 0;
  // The open step's first-token event, once it came: its time, and the
  // broadcast position after it (a follower subscribed below it got the
  // event; one subscribed at or above it did not).
  std::optional<int64_t> first_token_at{};
  uint64_t first_token_next = 0;
  // The broadcast position after the last event published: every delta
  // numbered below it is in `text` or `reasoning`, or in a step that has
  // closed. Set whether a stream is open or not.
  uint64_t through = 0;
  bool active = false;  // false: no stream was open; text to first token are empty
  friend bool operator==(const StreamSnapshot&, const StreamSnapshot&) = default;
};

class AssistantStreamBuffer {
 public:
  AssistantStreamBuffer();

  // Applies `event` and sends it on `out`, the session's broadcast, as
  // one step for the snapshot's readers.
  void publish(protocol::event::Event event,
               async::BroadcastSender<protocol::event::Event>& out);
  StreamSnapshot snapshot() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace brelm::actor
