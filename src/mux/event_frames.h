// A session's live events rendered once for all of its followers.
//
// Every follower of a session sends the same event frame but for three
// values: the event's "seq" (each follower counts from its own snapshot),
// its "time" (read when the follower takes the event) and the frame's
// "stream_id". `EventFrameText` holds the text around those values;
// `SharedEventFrames` hands the followers of one broadcast channel the
// same `EventFrameText` for the same value of the channel.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "protocol/session_event.h"

namespace brelm::protocol::event {
struct Event;
}

namespace brelm::mux {

// The frame text of one event with its per-follower values left out.
class EventFrameText {
 public:
  // `event`'s own "seq" and "time" are ignored.
  explicit EventFrameText(const protocol::history::SessionEvent& event);
  // The same text as writing the frame with these values in place.
  std::string frame(uint64_t seq, int64_t time_ms, uint64_t stream_id) const;

 private:
  // Around the values of "seq", "time" and "stream_id", in that order.
  std::array<std::string, 4> pieces_;
};

// The frames of the latest values of one broadcast channel, by their
// position in it. Thread-safe. A value older than those kept is rendered
// again (the text is the same).
class SharedEventFrames {
 public:
  static constexpr std::size_t kKept = 256;

  // The frames shared by every holder for `channel` (`BroadcastReceiver::
  // channel()`). Hold the result no longer than a receiver of that channel:
  // the channel's address may name another channel once it is gone.
  static std::shared_ptr<SharedEventFrames> of(const void* channel);

  explicit SharedEventFrames(const void* channel) : channel_(channel) {}
  ~SharedEventFrames();
  SharedEventFrames(const SharedEventFrames&) = delete;
  SharedEventFrames& operator=(const SharedEventFrames&) = delete;

  // The frame of `e`, the channel's value at `position`.
  std::shared_ptr<const EventFrameText> get(uint64_t position, const protocol::event::Event& e);

 private:
  struct Slot {
    uint64_t position = 0;
    std::shared_ptr<const EventFrameText> text;
  };
  const void* channel_;
  std::mutex mu_;
  std::array<Slot, kKept> slots_;  // guarded by mu_
};

}  // namespace brelm::mux
