// The multiplexer behind GET /api/mux: one WebSocket per client carrying
// any number of server-to-client streams, each opened by a client frame
// that names an endpoint and cancelled by the id the client chose.
//
//   client → {"endpoint":"session/follow","args":{...},"stream_id":1}
//   client → {"stream_id":1}                       (cancel)
//   server → frames of the stream, each with "stream_id" when it has one
//
// One connection runs a reader (client frames, one at a time, in arrival
// order), one writer (the only code that writes to the socket: queued
// frames, heartbeat pings, application pings) and one task per stream.
// Every outgoing frame waits for room in one bounded queue (512 messages),
// so a client that reads slowly slows its streams down; a stream that
// falls behind its session's events sends a fresh snapshot instead.
//
// The connection closes the TCP connection when the client sends nothing
// (pongs included) for `idle`, and the writer gives up on a client that
// does not take a write within `write`. At server shutdown the HTTP server
// sends the close frame (1001); the writer stops writing queued frames and
// closes TCP when the client has not finished the close within `close`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "async/timer.h"
#include "server/state.h"

namespace brelm::mux {

using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

struct MuxTimings {
  std::chrono::milliseconds heartbeat{20'000};  // protocol pings
  std::chrono::milliseconds app_ping{60'000};   // a text ping after this long without a frame
  std::chrono::milliseconds write{30'000};      // one write, or the connection's output is lost
  std::chrono::milliseconds idle{90'000};       // without any inbound frame
  // For the client's answer to the shutdown's close frame; inside the
  // serve run's graceful deadline (5 s), so a client cannot hold the exit.
  std::chrono::milliseconds close{3'000};
};

// How full one connection's outgoing queue is: the frames queued and not
// yet taken by the writer, their bytes, and the most bytes there have
// been. A client that stops reading holds at most 512 frames and 4 MiB
// there (or one larger frame).
struct QueueGauge {
  std::atomic<std::size_t> frames{0};
  std::atomic<std::size_t> bytes{0};
  std::atomic<std::size_t> peak{0};
};

struct MuxSeams {
  // Every deadline, ping and idle check of the connection runs on it.
  std::shared_ptr<async::Timer> timer = async::real_timer();
  std::shared_ptr<QueueGauge> gauge;  // none: not observed from outside
};

// Serves one accepted WebSocket until it closes; reports nothing.
boost::asio::awaitable<void> serve_connection(server::AppState state, WebSocket& ws,
                                              MuxTimings timings = {}, MuxSeams seams = {});

}  // namespace brelm::mux
