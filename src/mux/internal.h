// What the connection and its streams share: the outgoing queue and the
// one way frames enter it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/channel.h"
#include "json/value.h"
#include "protocol/web_api.h"
#include "server/state.h"

namespace brelm::protocol {
struct SessionFollowFrame;
}

namespace brelm::mux {

// Ready-made text frames; the writer is the one receiver.
using Outgoing = async::Sender<std::string>;
inline constexpr std::size_t kQueueCapacity = 512;

// Milliseconds since the Unix epoch, the events' "time".
inline int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Queues `frame` (a frame's JSON value) with `stream_id` set at its top
// level when given, keys sorted at every depth. Waits for room; a closed
// queue drops the frame.
boost::asio::awaitable<void> send_mux_frame(Outgoing& tx, std::optional<uint64_t> stream_id,
                                            json::Value frame);
boost::asio::awaitable<void> send_follow_frame(Outgoing& tx, std::optional<uint64_t> stream_id,
                                               const protocol::SessionFollowFrame& frame);

// "session/follow": a snapshot of one session, then its live events.
boost::asio::awaitable<void> follow_stream(server::AppState state, protocol::StreamOpen open,
                                           Outgoing tx);
// "session/state": every live session's queue, jobs and title.
boost::asio::awaitable<void> state_stream(server::AppState state, protocol::StreamOpen open,
                                          Outgoing tx);
// "$events": every registered session's live events.
boost::asio::awaitable<void> events_stream(server::AppState state, protocol::StreamOpen open,
                                           Outgoing tx);

}  // namespace brelm::mux
