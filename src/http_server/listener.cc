#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>

#include "async/notify.h"
#include "async/runtime.h"
#include "async/task.h"
#include "async/timer.h"
#include "http_server/server.h"
#include "log/log.h"
#include "server/auth.h"

namespace brelm::http_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

std::string ServerError::message() const {
  switch (kind) {
    case Kind::kInvalidAddress: return "invalid address: " + detail;
    case Kind::kIo: return "io error: " + detail;
    case Kind::kInvalidConfig: return "invalid server config: " + detail;
    case Kind::kRefused: return detail;
  }
  return detail;
}

namespace {

// One connection as the drain sees it. Touched only on the connection's
// strand.
struct Conn {
  enum class State : uint8_t { kIdle, kBusy, kWebSocket };
  asio::any_io_executor strand;
  State state = State::kIdle;
  beast::tcp_stream* stream = nullptr;
  WebSocket* ws = nullptr;
  bool alive = true;
};

}  // namespace

struct Server::Core {
  server::AppState state;
  config::ServerConfig settings;
  async::BlockingPool& pool;
  Handlers handlers;
  ConnectionLimits limits;
  std::optional<Router> router;
  std::optional<asio::strand<asio::any_io_executor>> acceptor_strand;
  std::optional<tcp::acceptor> acceptor;

  std::mutex mu;
  std::atomic<bool> draining{false};          // set under mu
  std::set<std::shared_ptr<Conn>> conns;      // guarded by mu
  async::Notify drained;
  // Each connection's end: what an accept loop short of descriptors waits for.
  async::Notify closed;

  Core(server::AppState s, config::ServerConfig c, async::BlockingPool& p, Handlers h,
       ConnectionLimits l)
      : state(std::move(s)), settings(std::move(c)), pool(p), handlers(std::move(h)), limits(l) {}

  bool is_draining() const { return draining.load(std::memory_order_acquire); }
  bool add(const std::shared_ptr<Conn>& conn) {
    std::lock_guard lock(mu);
    if (draining) return false;
    conns.insert(conn);
    return true;
  }
  void remove(const std::shared_ptr<Conn>& conn) {
    bool empty = false;
    {
      std::lock_guard lock(mu);
      conns.erase(conn);
      empty = draining && conns.empty();
    }
    closed.notify_one();
    if (empty) drained.notify_one();
  }
  std::size_t open() {
    std::lock_guard lock(mu);
    return conns.size();
  }
};

namespace {

using Core = Server::Core;

// Unregisters its connection when the connection's coroutine ends.
struct Registration {
  std::shared_ptr<Core> core;
  std::shared_ptr<Conn> conn;
  ~Registration() {
    conn->alive = false;
    core->remove(conn);
  }
};

// Counts one open /api/mux WebSocket.
struct WsCount {
  std::shared_ptr<std::atomic<uint64_t>> count;
  explicit WsCount(std::shared_ptr<std::atomic<uint64_t>> c) : count(std::move(c)) { ++*count; }
  ~WsCount() { --*count; }
};

class ConnectionBody final : public BodyReader {
 public:
  ConnectionBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                 http::request_parser<http::empty_body>& parser, const ConnectionLimits& limits,
                 bool expects_continue)
      : stream_(stream), buffer_(buffer), parser_(parser), limits_(limits),
        expects_continue_(expects_continue), complete_(parser.is_done()) {}

  bool complete() const { return complete_; }

  asio::awaitable<base::Result<std::string, BodyError>> read(uint64_t limit) override {
    if (used_) co_return base::Fail(BodyError::kBroken);
    used_ = true;
    if (complete_) co_return std::string();
    if (auto len = parser_.content_length(); len && *len > limit) {
      co_return base::Fail(BodyError::kTooLarge);
    }
    if (expects_continue_) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(limits_.body_idle_timeout);
      error_code ec;
      co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return base::Fail(BodyError::kBroken);
    }
    http::request_parser<http::string_body> body(std::move(parser_));
    body.body_limit(limit);
    while (!body.is_done()) {
      stream_.expires_after(limits_.body_idle_timeout);
      error_code ec;
      co_await http::async_read_some(stream_, buffer_, body,
                                     asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::body_limit) co_return base::Fail(BodyError::kTooLarge);
      if (ec) co_return base::Fail(BodyError::kBroken);
    }
    complete_ = true;
    co_return std::move(body.get().body());
  }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::empty_body>& parser_;
  const ConnectionLimits& limits_;
  bool expects_continue_;
  bool complete_;
  bool used_ = false;
};

bool expects_continue(const RequestHead& head) {
  auto it = head.find(http::field::expect);
  if (it == head.end()) return false;
  std::string v(it->value().data(), it->value().size());
  for (char& c : v) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  return v == "100-continue";
}

asio::awaitable<void> mux_stand_in(server::AppState, WebSocket& ws) {
  beast::flat_buffer buffer;
  for (;;) {
    error_code ec;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    buffer.clear();
  }
}

asio::awaitable<void> close_going_away(WebSocket& ws) {
  error_code ec;
  co_await ws.async_close(websocket::close_code::going_away,
                          asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> serve_websocket(std::shared_ptr<Core> core, std::shared_ptr<Conn> conn,
                                      beast::tcp_stream stream, RequestHead head) {
  stream.expires_never();
  WebSocket ws(std::move(stream));
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  conn->stream = nullptr;
  conn->state = Conn::State::kWebSocket;
  // Counted before the handshake's answer: a client that has seen its
  // connection open must find it counted (the stdin lifetime reads the
  // count when the spawner goes).
  WsCount counted(core->state.ws_connection_count);
  error_code ec;
  co_await ws.async_accept(head, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  // The drain closes only a WebSocket it can see, and sees one only once its
  // handshake is answered: a close frame sent into the handshake, or a second
  // close, leaves the connection waiting and the drain unfinished. A drain
  // that began before this point closes it here (same strand, no suspension
  // between the check and publishing the socket).
  if (core->is_draining()) {
    co_await close_going_away(ws);
    co_return;
  }
  conn->ws = &ws;
  const MuxHandler& handler = core->router->mux();
  try {
    if (handler) {
      co_await handler(core->state, ws);
    } else {
      co_await mux_stand_in(core->state, ws);
    }
  } catch (const std::exception& e) {
    BRELM_WARN("brelm::http_server", "mux connection failed", {{"error", std::string(e.what())}});
  }
  conn->ws = nullptr;
}

asio::awaitable<void> write_response(beast::tcp_stream& stream, Response& res, bool head_only,
                                     const ConnectionLimits& limits, error_code& ec) {
  res.prepare_payload();
  stream.expires_after(limits.head_timeout);
  if (head_only) {
    http::response_serializer<http::string_body> sr(res);
    co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> connection(std::shared_ptr<Core> core, tcp::socket socket) {
  auto conn = std::make_shared<Conn>();
  conn->strand = socket.get_executor();
  if (!core->add(conn)) co_return;
  Registration registration{core, conn};
  beast::tcp_stream stream(std::move(socket));
  conn->stream = &stream;
  const ConnectionLimits& limits = core->limits;
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    conn->state = Conn::State::kIdle;
    if (core->is_draining()) break;
    // The first request's head must be whole within the head's time from
    // the connection's start; a kept-alive connection waits longer for the
    // first byte of its next request, whose head then has the head's time.
    bool head_armed = false;
    if (buffer.size() == 0) {
      stream.expires_after(first ? limits.head_timeout : limits.keep_alive_idle);
      head_armed = first;
      error_code ec;
      const std::size_t n = co_await stream.async_read_some(
          buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      buffer.commit(n);
    }
    conn->state = Conn::State::kBusy;
    first = false;

    http::request_parser<http::empty_body> parser;
    parser.header_limit(limits.max_head_bytes);
    parser.body_limit(boost::none);  // each route reads under its own
    if (!head_armed) stream.expires_after(limits.head_timeout);
    error_code ec;
    co_await http::async_read_header(stream, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::header_limit) {
      Response res = text_response(http::status::request_header_fields_too_large,
                                   "request header too large\n");
      res.keep_alive(false);
      co_await write_response(stream, res, false, limits, ec);
      break;
    }
    if (ec) {
      if (ec != beast::error::timeout && ec != http::error::end_of_stream &&
          ec != asio::error::eof && ec != asio::error::operation_aborted) {
        Response res = text_response(http::status::bad_request, "bad request\n");
        res.keep_alive(false);
        co_await write_response(stream, res, false, limits, ec);
      }
      break;
    }

    Request req;
    // The parser keeps its framing state; the body reader needs no fields.
    req.head = std::move(parser.get());
    ConnectionBody body(stream, buffer, parser, limits, expects_continue(req.head));
    req.body = &body;
    Reply reply;
    try {
      Reply routed = co_await core->router->handle(req);
      reply = std::move(routed);
    } catch (const std::exception& e) {
      BRELM_ERROR("brelm::http_server", "request handler failed", {{"error", std::string(e.what())}});
      reply.response = text_response(http::status::internal_server_error, "internal error\n");
    }
    if (reply.websocket) {
      co_await serve_websocket(core, conn, std::move(stream), std::move(req.head));
      co_return;
    }
    // A body left unread leaves the connection's framing unknown.
    const bool keep = req.head.keep_alive() && body.complete() && !core->is_draining();
    reply.response.keep_alive(keep);
    co_await write_response(stream, reply.response, req.head.method() == http::verb::head, limits, ec);
    if (ec || !keep) break;
  }
  if (conn->stream != nullptr) {
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    conn->stream = nullptr;
  }
}

// The host as an IP literal ("127.0.0.1", "[::1]"); names are not looked up.
base::Result<asio::ip::address, ServerError> parse_host(const std::string& host) {
  auto invalid = [] {
    return ServerError{ServerError::Kind::kInvalidAddress, "invalid socket address syntax"};
  };
  error_code ec;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto v6 = asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
    if (ec) return base::Fail(invalid());
    return asio::ip::address(v6);
  }
  auto v4 = asio::ip::make_address_v4(host, ec);
  if (ec) return base::Fail(invalid());
  return asio::ip::address(v4);
}

}  // namespace

std::shared_ptr<Server> Server::create(server::AppState state, config::ServerConfig settings,
                                       async::BlockingPool& pool, Handlers handlers,
                                       ConnectionLimits limits) {
  auto core = std::make_shared<Core>(std::move(state), std::move(settings), pool,
                                     std::move(handlers), limits);
  return std::shared_ptr<Server>(new Server(std::move(core)));
}

Server::~Server() { shutdown(); }

const server::AppState& Server::state() const { return core_->state; }

base::Result<void, ServerError> Server::bind(const asio::any_io_executor& executor) {
  const config::ServerConfig& s = core_->settings;
  auto cors = cors_policy(s.cors_enabled, s.cors_allowed_origins);
  if (!cors) return base::Fail(ServerError{ServerError::Kind::kInvalidConfig, cors.error()});
  // Without credentials only this machine's own users may reach the API.
  if (core_->state.auth->is_disabled() && s.host != "127.0.0.1" && s.host != "[::1]") {
    return base::Fail(
        ServerError{ServerError::Kind::kRefused, "--no-auth requires a loopback host"});
  }
  auto address = parse_host(s.host);
  if (!address) return base::Fail(address.error());
  const tcp::endpoint endpoint(*address, s.port);
  BRELM_INFO("server", "brelm server binding",
             {{"addr", (address->is_v6() ? "[" + address->to_string() + "]" : address->to_string()) +
                           ":" + std::to_string(s.port)}});
  core_->router.emplace(core_->state, s.max_body_size, std::move(*cors), core_->pool,
                        core_->handlers);
  core_->acceptor_strand.emplace(asio::make_strand(executor));
  core_->acceptor.emplace(*core_->acceptor_strand);
  error_code ec;
  core_->acceptor->open(endpoint.protocol(), ec);
  if (!ec) core_->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) core_->acceptor->bind(endpoint, ec);
  if (!ec) core_->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    core_->acceptor.reset();
    return base::Fail(ServerError{ServerError::Kind::kIo, ec.message()});
  }
  return {};
}

tcp::endpoint Server::local_endpoint() const {
  error_code ec;
  return core_->acceptor ? core_->acceptor->local_endpoint(ec) : tcp::endpoint();
}

namespace {

// How long an accept loop short of descriptors or memory waits for a
// connection to close before it tries again.
constexpr std::chrono::milliseconds kAcceptBackoff{100};

// Errors that say the process (or the system) has no room for one more
// connection: retrying at once fails again at once, as the connection
// waits in the backlog and keeps the listener readable.
bool out_of_resources(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  const int code = ec.value();
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

// Runs on the acceptor's strand, where shutdown() closes the acceptor.
asio::awaitable<void> accept_loop(std::shared_ptr<Core> core) {
  const asio::any_io_executor executor = core->acceptor_strand->get_inner_executor();
  const std::shared_ptr<async::Timer> timer = async::real_timer();
  // Told once per episode of accepts that fail for want of resources.
  bool starved = false;
  for (;;) {
    error_code ec;
    // Each connection's strand sits on the context's own executor: every
    // handler of the connection passes through it, and a strand over a
    // type-erased executor costs an extra indirect dispatch each time.
    // Tasks that a connection spawns get strands of their own (task_strand
    // looks through this one), so they share nothing with it but what is
    // made for threads.
    tcp::socket socket = co_await core->acceptor->async_accept(
        async::detail::task_strand(executor), asio::redirect_error(asio::use_awaitable, ec));
    if (core->is_draining()) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      if (out_of_resources(ec)) {
        if (!starved) {
          BRELM_WARN("brelm::http_server",
                     "accept failed -- no room for more connections; waiting for one to close",
                     {{"error", ec.message()}});
          starved = true;
        }
        auto waiting = core->closed.until_notified(timer->sleep_for(kAcceptBackoff));
        const auto slept = co_await std::move(waiting);
        (void)slept;
        continue;
      }
      // A connection that failed on its own (reset before it was taken):
      // the listener itself is fine.
      BRELM_WARN("brelm::http_server", "accept failed", {{"error", ec.message()}});
      continue;
    }
    if (starved) {
      BRELM_INFO("brelm::http_server", "accepting connections again");
      starved = false;
    }
    socket.set_option(tcp::no_delay(true), ec);
    const asio::any_io_executor strand = socket.get_executor();
    asio::co_spawn(strand, connection(core, std::move(socket)), asio::detached);
  }
}

}  // namespace

asio::awaitable<base::Result<void, ServerError>> Server::serve() {
  std::shared_ptr<Core> core = core_;
  if (!core->acceptor) co_return base::Fail(ServerError{ServerError::Kind::kIo, "not bound"});
  asio::awaitable<void> loop = accept_loop(core);
  co_await asio::co_spawn(*core->acceptor_strand, std::move(loop), asio::use_awaitable);
  while (core->open() > 0) co_await core->drained.notified();
  co_return base::Result<void, ServerError>{};
}

void Server::shutdown() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(core_->mu);
    if (core_->is_draining()) return;
    core_->draining.store(true, std::memory_order_release);
    conns.assign(core_->conns.begin(), core_->conns.end());
  }
  if (core_->acceptor_strand) {
    asio::post(*core_->acceptor_strand, [core = core_] {
      error_code ignored;
      core->acceptor->close(ignored);
    });
  }
  for (const std::shared_ptr<Conn>& conn : conns) {
    asio::post(conn->strand, [conn] {
      if (!conn->alive) return;
      if (conn->state == Conn::State::kIdle && conn->stream != nullptr) {
        error_code ignored;
        conn->stream->socket().cancel(ignored);
      } else if (conn->state == Conn::State::kWebSocket && conn->ws != nullptr) {
        asio::co_spawn(conn->strand, close_going_away(*conn->ws), asio::detached);
      }
      // A busy connection finishes its request and then closes.
    });
  }
  if (conns.empty()) core_->drained.notify_one();
}

}  // namespace brelm::http_server
