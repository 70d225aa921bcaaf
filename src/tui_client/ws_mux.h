// The client end of the server's WebSocket multiplexer (/api/mux): many
// logical streams over one WebSocket, each named by a 64-bit id the client
// picks when it opens the stream.
//
// `WsMux` is the handle of one live connection. Two coroutines own the
// socket, on one strand (one read and one write in flight): the writer
// writes the queued messages in order, one at a time; the reader routes
// every inbound text frame that carries a "stream_id" to the one frame
// channel of the backend client, drops what cannot be routed, and answers
// the server's pings while it waits. The multiplexer keeps no table of
// streams: which ids matter is the consumer's business.
//
// Lifetime: `connected` turns false when the reader ends (the server
// closed, the socket failed, nobody receives frames any more) or at
// `close`; it never turns true again (a lost connection is replaced by a
// new WsMux). Dropping the last handle closes the writer's queue, so the
// writer closes its half and ends; only `close` stops both coroutines.
// Thread-safe: `send` and `connected` from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/channel.h"
#include "base/result.h"
#include "json/value.h"
#include "tui_client/client_frame.h"
#include "tui_client/error.h"

namespace brelm::tui_client {

namespace asio = boost::asio;

// {"args":ARGS,"endpoint":ENDPOINT,"stream_id":ID} (keys ascending).
json::Value stream_open(std::string_view endpoint, json::Value args, uint64_t stream_id);
// {"stream_id":ID}.
json::Value stream_cancel(uint64_t stream_id);
// An inbound text as a routed frame: one JSON object whose top-level
// "stream_id" is a non-negative integer within 64 bits (1.0, 1e2, -1, "3"
// and 2^64 are not). Nothing otherwise.
std::optional<ClientFrame> parse_routed(std::string_view text);

namespace detail {
struct WsConnection;
// One message for the writer: a text frame, or the Close that ends it.
struct Outbound {
  std::string text;
  bool close = false;
};
}  // namespace detail

class WsMux {
 public:
  WsMux(std::shared_ptr<detail::WsConnection> connection,
        async::UnboundedSender<detail::Outbound> out_tx);
  ~WsMux();
  WsMux(const WsMux&) = delete;
  WsMux& operator=(const WsMux&) = delete;

  // Queues `frame` (compact JSON) as one text message; never waits.
  // Error: "ws writer closed" once the writer has ended.
  base::Result<void, ClientError> send(const json::Value& frame);

  bool connected() const;

  // Queues a Close without payload after what is queued, clears
  // `connected`, waits for the writer to put it on the wire (at most the
  // close pause), then stops both coroutines. Never fails.
  asio::awaitable<void> close();

 private:
  async::UnboundedSender<detail::Outbound> out_tx_;  // the writer's queue; its only sender
  std::shared_ptr<detail::WsConnection> connection_;
};

struct WsConnectOptions {
  // Resolve, connect and the opening handshake together.
  std::chrono::milliseconds deadline{10'000};
  // The longest `close` waits for the writer before stopping it.
  std::chrono::milliseconds close_pause{50};
};

// Opens the multiplexer connection at `url` ("ws://HOST:PORT/api/mux"),
// sending `cookie` and `origin` as the Cookie and Origin headers, and
// starts the two coroutines; routed frames go to `frames`. Errors:
// "invalid ws url: URL"; "invalid cookie header" / "invalid origin header"
// (a control byte: nothing is attempted); "WebSocket connect timed out
// after 10s"; "ws connect failed: URL" (refused, no address, a response
// other than 101, a scheme other than ws; cause: the client's error).
asio::awaitable<base::Result<std::shared_ptr<WsMux>, ClientError>> connect_ws_mux(
    asio::any_io_executor executor, std::string url, std::string cookie, std::string origin,
    async::UnboundedSender<ClientFrame> frames, WsConnectOptions options = {});

}  // namespace brelm::tui_client
