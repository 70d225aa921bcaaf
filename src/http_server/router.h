// The route table and its layers. Every request passes, outermost first,
// the tracing layer (debug events; "token=" values in the logged target
// show as "***"), the CORS layer (answers OPTIONS itself; adds `vary` and,
// for a listed origin, `access-control-allow-origin`), then on the four API
// routes the authentication check (before any body byte is read) and the
// route's body limit, then the handler:
//
//   POST /api/rpc                       max_body_size       authenticated
//   GET  /api/mux                       (WebSocket)         authenticated
//   GET  /api/files                                         authenticated
//   POST /api/session/upload-file-binary  100 MiB           authenticated
//   GET  /health, POST /shutdown, GET /  public (shutdown checks its own)
//   GET  anything else                  the web GUI's files (`web` mode);
//                                       its pages admitted as "/" admits
//
// Paths match exactly; a GET route answers HEAD too; a routed path with
// another method answers 405 with `allow`.
//
// The RPC dispatcher and the multiplexer handler are slots the composition
// fills; empty slots get stand-ins (RPC: 501 after reading the body; mux: a
// WebSocket that reads and drops until it is closed). The RPC route itself
// reads and checks the envelope (endpoints.h) before the dispatcher runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/result.h"
#include "http_server/http.h"
#include "json/value.h"
#include "protocol/web_api.h"
#include "server/state.h"

namespace brelm::async {
class BlockingPool;
}

namespace brelm::http_server {

using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// Runs one decoded unary call: the method name, the request id, the
// arguments (null when the body had none) and the state; the composition
// fills it with the method dispatcher.
using RpcDispatch = std::function<boost::asio::awaitable<protocol::RemoteResult>(
    std::string, std::optional<std::string>, json::Value, const server::AppState&)>;
// Serves one accepted /api/mux WebSocket until it closes. The server closes
// it with 1001 at shutdown; the handler then sees its reads fail.
using MuxHandler = std::function<boost::asio::awaitable<void>(server::AppState, WebSocket&)>;

struct Handlers {
  RpcDispatch rpc;
  MuxHandler mux;
};

// The CORS settings checked: the exact origins to allow (empty when CORS
// is off), or the message that refuses the configuration.
base::Result<std::vector<std::string>, std::string> cors_policy(
    bool enabled, const std::vector<std::string>& origins);

class Router {
 public:
  Router(server::AppState state, uint64_t max_body_size, std::vector<std::string> cors_origins,
         async::BlockingPool& pool, Handlers handlers);

  // Answers one request through the layers and the route table.
  boost::asio::awaitable<Reply> handle(Request& req) const;

  const server::AppState& state() const { return state_; }
  const MuxHandler& mux() const { return handlers_.mux; }

 private:
  boost::asio::awaitable<Reply> route(Request& req) const;

  server::AppState state_;
  uint64_t max_body_size_;
  std::vector<std::string> cors_origins_;
  async::BlockingPool& pool_;
  Handlers handlers_;
};

// "method target" for logs, with each "token=" value shown as "***".
std::string redacted_target(std::string_view target);

}  // namespace brelm::http_server
