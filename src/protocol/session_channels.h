// The channels of one live session.
//
//   ops      bounded, 512 slots, many producers, consumed only by the
//            session's actor loop in arrival order; producers wait for a
//            free slot, and a send fails only once the actor has ended
//   events   an unbounded ordered channel feeding a broadcast of 1024 slots
//            through one bridge task; a follower that falls more than 1024
//            events behind loses the oldest and is told how many it missed
//   status   latest value only; a waiting reader wakes on every change
//
// Events sent through `events_in` reach followers in the order sent, after
// the bridge's observer (the assistant stream buffer) has seen them; events
// sent straight to `events` bypass the observer.
//
// Thread-safety: senders may be copied and used from any thread; each
// receiver is used by one coroutine at a time.
#pragma once

#include <cstddef>
#include <functional>

#include <boost/asio/awaitable.hpp>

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

// The bridge: takes each event from `in`, shows it to `observe` (may be
// empty) and publishes it on `out`, until every sender of `in` is gone.
// An event published while nobody follows is dropped.
boost::asio::awaitable<void> run_event_bridge(async::Receiver<event::Event> in,
                                              async::BroadcastSender<event::Event> out,
                                              std::function<void(const event::Event&)> observe);

}  // namespace brelm::protocol
