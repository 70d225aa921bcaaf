// The channels of one live session.
//
//   ops      bounded, 512 slots, many producers, consumed only by the
//            session's actor loop in arrival order; producers wait for a
//            free slot, and a send fails only once the actor has ended
//   events   an unbounded ordered channel feeding a broadcast of 1024 slots
//            through the session's bridge task (actor/session.h); a
//            follower that falls more than 1024 events behind loses the
//            oldest and is told how many it missed
//   status   latest value only; a waiting reader wakes on every change
//
// Events sent through `events_in` reach followers in the order sent,
// through the assistant stream buffer (actor/stream_buffer.h); events sent
// straight to `events` bypass it.
//
// Thread-safety: senders may be copied and used from any thread; each
// receiver is used by one coroutine at a time.
#pragma once

#include <cstddef>

#include "async/broadcast.h"
#include "async/channel.h"
#include "async/watch.h"
#include "protocol/session.h"

namespace brelm::protocol {

inline constexpr std::size_t kOpChannelCapacity = 512;
inline constexpr std::size_t kEventBroadcastCapacity = 1024;

struct SessionChannels {
  async::Sender<op::Op> ops;
  async::Receiver<op::Op> ops_rx;  // the actor's
  async::UnboundedSender<event::Event> events_in;
  async::Receiver<event::Event> events_in_rx;  // the bridge's
  async::BroadcastSender<event::Event> events;
  async::WatchSender<status::Status> status;
  async::WatchReceiver<status::Status> status_rx;
};

// Fresh channels; the status starts Idle. The broadcast has no follower
// yet: followers subscribe through `events.subscribe()`.
SessionChannels make_session_channels();

}  // namespace brelm::protocol
