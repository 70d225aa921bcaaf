// The HTTP server handle: the application state with the `server` section of
// the configuration, bound to one listening address and served until it is
// told to stop.
//
//   auto server = Server::create(state, config.server, pool, handlers);
//   if (auto bound = server->bind(executor); !bound) fail(bound.error());
//   ... co_await server->serve();   // returns once drained
//   server->shutdown();             // from anywhere: starts the drain
//
// Connections: a request head must arrive whole within 30 s and fit in
// 16 KiB (else 431); a body that makes no progress for 30 s, or a keep-alive
// connection idle for 60 s, is closed. The drain stops accepting, closes
// idle keep-alive connections, lets running requests finish (their
// connections then close) and closes /api/mux WebSockets with 1001.
//
// Thread-safe: shutdown() may be called from any thread; bind() once, then
// serve() once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "config/config.h"
#include "http_server/router.h"
#include "server/state.h"

namespace brelm::async {
class BlockingPool;
}

namespace brelm::http_server {

struct ServerError {
  // kRefused: an address the server will not listen on (--no-auth off
  // loopback); a failure to bind like the others, told in its own words.
  enum class Kind : uint8_t { kInvalidAddress, kIo, kInvalidConfig, kRefused };
  Kind kind = Kind::kIo;
  std::string detail;

  // "invalid address: ...", "io error: ...", "invalid server config: ..."
  // or, for kRefused, the detail alone.
  std::string message() const;
};

struct ConnectionLimits {
  std::chrono::seconds head_timeout{30};
  std::chrono::seconds body_idle_timeout{30};
  std::chrono::seconds keep_alive_idle{60};
  uint32_t max_head_bytes = 16 * 1024;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // `pool` serves the file endpoints; it must outlive the server.
  static std::shared_ptr<Server> create(server::AppState state, config::ServerConfig settings,
                                        async::BlockingPool& pool, Handlers handlers = {},
                                        ConnectionLimits limits = {});
  ~Server();

  // Checks the CORS settings and that --no-auth runs on a loopback host
  // (127.0.0.1 or [::1]), parses "host:port" (an IP literal; IPv6 in
  // brackets), logs "brelm server binding" and listens.
  base::Result<void, ServerError> bind(const boost::asio::any_io_executor& executor);
  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Accepts and serves until shutdown(), then waits for the drain.
  boost::asio::awaitable<base::Result<void, ServerError>> serve();
  void shutdown();

  const server::AppState& state() const;

  struct Core;

 private:
  explicit Server(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace brelm::http_server
