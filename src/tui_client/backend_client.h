// BackendClient: the terminal UI application's only view of its server:
// unary calls, streams opened and cancelled on the multiplexer, and one
// channel on which every frame of every open stream arrives, tagged with
// its stream id. `HttpWsClient` is the implementation over the child
// server's wire; tests of the application may put their own in its place.
//
// Held by std::shared_ptr and used from many tasks at once: callers keep
// the client alive for as long as an awaitable they got from it runs.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/channel.h"
#include "base/result.h"
#include "json/value.h"
#include "protocol/web_api.h"
#include "tui_client/client_frame.h"
#include "tui_client/error.h"

namespace brelm::tui_client {

class BackendClient {
 public:
  virtual ~BackendClient() = default;

  // One unary call; every answer of the server is a RemoteResult, an error
  // only when no answer could be had. Works while the stream connection is
  // down.
  virtual boost::asio::awaitable<base::Result<protocol::RemoteResult, ClientError>> rpc(
      std::string endpoint, json::Value args) = 0;

  // Opens a stream (connecting first when there is no live connection) and
  // returns its id, unique for the client's life, as soon as the open frame
  // is queued: its frames arrive later on the frame channel.
  virtual boost::asio::awaitable<base::Result<uint64_t, ClientError>> open_stream(
      std::string endpoint, json::Value args) = 0;

  // Asks the server to stop a stream; nothing is sent without a connection.
  virtual boost::asio::awaitable<base::Result<void, ClientError>> cancel_stream(
      uint64_t stream_id) = 0;

  // The frame channel's one receiver, handed out once. It outlives every
  // reconnection. Error: "subscribe called twice — the frame channel has
  // one consumer".
  virtual base::Result<async::Receiver<ClientFrame>, ClientError> subscribe() = 0;

  // Makes sure a live stream connection exists (nothing when one does).
  // Streams of a lost connection are not carried over: the caller opens
  // them again.
  virtual boost::asio::awaitable<base::Result<void, ClientError>> connect() = 0;

  // Whether the current stream connection is alive.
  virtual boost::asio::awaitable<bool> is_connected() = 0;

  // Closes the stream connection at exit. Unary calls keep working.
  virtual boost::asio::awaitable<void> shutdown() = 0;
};

}  // namespace brelm::tui_client
