// The text and reasoning of the step that streams right now, so that a
// client that starts following mid-step can begin from a snapshot and go on
// with the live deltas.
//
// One buffer per live session. The session's event bridge is its only
// writer: it applies every event of the ordered path just before
// broadcasting it, so a snapshot never lacks a delta that a follower has
// already received. StepStarted opens a stream (dropping an open one);
// TextDelta and ReasoningDelta grow an open stream; StepEnded,
// AssistantMessage, TurnEnded and StepFailed close it; every other event
// passes. A write that fails half-way (out of memory) leaves the buffer
// inert: later events are ignored and snapshots are inactive.
//
// `AssistantStreamBuffer` is a cheap handle; copies share one buffer.
// Thread-safe: one writer and any number of readers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "protocol/session.h"

namespace brelm::actor {

struct StreamSnapshot {
  std::string text{};
  std::string reasoning{};
  uint64_t turn = 0;
  uint64_t step = 0;
  uint64_t start_index = 0;  // the bridge's index of the opening StepStarted
  bool active = false;       // false: no stream was open; the rest is empty
  friend bool operator==(const StreamSnapshot&, const StreamSnapshot&) = default;
};

class AssistantStreamBuffer {
 public:
  AssistantStreamBuffer();

  // Applies one event; `index` is its position in the session's ordered
  // event stream.
  void accept(const protocol::event::Event& event, uint64_t index);
  StreamSnapshot snapshot() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace brelm::actor
