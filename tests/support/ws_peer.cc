/*
 * One I/O thread runs an accept loop and a coroutine for each connection, which answers plain HTTP
 * requests until one asks for an upgrade and then reads WebSocket messages. What arrives is
 * recorded under a mutex, and the test thread reads copies of it. Sends and drops go the other
 * way: they are posted to the I/O thread, which alone touches the latest connection and its queue,
 * so these need no lock.
 */
#include "tests/support/ws_peer.h"

#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace brelm::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Awaited operations return their error code in a tuple instead of throwing, so a lost connection
// is an ordinary end of a loop.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The rpc target must match exactly: "/api/rpc?x=1" gets the 404.
Reply default_http(const RecordedRequest& request) {
  if (request.method == "GET" && request.target.starts_with("/?token=")) {
    Reply r;
    r.status = 302;
    r.headers = {{"Location", "/"}, {"Set-Cookie", "peer_session=1; Path=/; HttpOnly"}};
    return r;
  }
  if (request.method == "POST" && request.target == "/api/rpc") {
    return Reply::text(200, R"({"ok":true,"value":null})", "application/json");
  }
  return Reply::text(404, "not found");
}

struct Outgoing {
  WsPeer::Message::Kind kind;
  std::string data;
};

// Shared by the reading coroutine, the completion handlers of writes and `latest`, so it lives
// until the last of them lets go.
struct Conn {
  explicit Conn(beast::tcp_stream s) : ws(std::move(s)) {}
  int index = 0;
  websocket::stream<beast::tcp_stream> ws;
  std::deque<Outgoing> queue;  // the I/O thread's
  // True while a write or close is in flight; Beast allows one at a time on a stream.
  bool writing = false;
};

}  // namespace

// `mu` guards the three record vectors and `accepted`. `options` and `port` are set before the
// thread starts and only read afterwards.
struct WsPeer::Impl {
  Options options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  std::vector<RecordedRequest> upgrades;
  std::vector<RecordedRequest> http;
  std::vector<Message> messages;
  int accepted = 0;

  std::shared_ptr<Conn> latest;  // the I/O thread's

  void record_message(int connection, Message::Kind kind, std::string data) {
    std::lock_guard lock(mu);
    messages.push_back(Message{connection, kind, std::move(data)});
  }

  // Starts the front item unless one is in flight; its completion starts the next. With A and B
  // posted together, A's write begins, B's call returns at once, and A's completion pops A and
  // sends B.
  static void pump(const std::shared_ptr<Conn>& c) {
    if (c->writing || c->queue.empty()) return;
    c->writing = true;
    Outgoing& next = c->queue.front();
    auto done = [c](beast::error_code ec, auto&&...) {
      // The item leaves the queue only now, because the write reads its bytes in place. Appending
      // to a deque does not move the elements already there.
      c->queue.pop_front();
      c->writing = false;
      if (!ec) pump(c);
    };
    if (next.kind == Message::Kind::kClose) {
      c->ws.async_close(websocket::close_code::normal, done);
      return;
    }
    // The setting stays on the stream, so it is set again for each message.
    c->ws.binary(next.kind == Message::Kind::kBinary);
    c->ws.async_write(asio::buffer(next.data), done);
  }

  void post_out(Message::Kind kind, std::string data) {
    // The connection is chosen when this handler runs, not when the send is called; with none open
    // the message is discarded.
    asio::post(io, [this, kind, data = std::move(data)]() mutable {
      if (!latest) return;
      latest->queue.push_back(Outgoing{kind, std::move(data)});
      pump(latest);
    });
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Kept across requests, since one read may take in bytes of the next.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, req, kTuple);
      if (ec) co_return;
      RecordedRequest recorded;
      recorded.method = std::string(req.method_string());
      recorded.target = std::string(req.target());
      for (const auto& field : req) {
        recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      recorded.body = req.body();
      if (websocket::is_upgrade(req)) {
        {
          std::lock_guard lock(mu);
          // Recorded before the answer is chosen, so refused and unanswered upgrades are listed
          // too, though connections() does not count them.
          upgrades.push_back(recorded);
        }
        co_await upgrade(std::move(stream), std::move(req));
        co_return;
      }
      {
        std::lock_guard lock(mu);
        http.push_back(recorded);
      }
      // The callback runs on the I/O thread, so a slow one holds up every connection. The lock is
      // already released, so it may call http_requests() and will find this request there.
      Reply reply = options.http ? options.http(recorded) : default_http(recorded);
      bhttp::response<bhttp::string_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(reply.status));
      // insert keeps repeated names, so two Set-Cookie headers both go out.
      for (const auto& [name, value] : reply.headers) res.insert(name, value);
      for (const auto& step : reply.steps) res.body() += step.bytes;
      // Sets Content-Length from the body, so it has to follow the last append.
      res.prepare_payload();
      res.keep_alive(req.keep_alive());
      auto [wec, wn] = co_await bhttp::async_write(stream, res, kTuple);
      if (wec || !req.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> upgrade(beast::tcp_stream stream, bhttp::request<bhttp::string_body> req) {
    // Tested first, so it wins over a refuse_status that is also set.
    if (options.leave_upgrade_unanswered) {
      // Hold the connection, answering nothing, until the client leaves.
      char sink[256];
      for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
        if (ec) co_return;
      }
    }
    if (options.refuse_status != 0) {
      bhttp::response<bhttp::string_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(options.refuse_status));
      res.body() = "refused";
      res.prepare_payload();
      res.keep_alive(false);
      auto [ec, n] = co_await bhttp::async_write(stream, res, kTuple);
      (void)ec;
      co_return;
    }
    auto c = std::make_shared<Conn>(std::move(stream));
    auto [aec] = co_await c->ws.async_accept(req, kTuple);
    if (aec) co_return;
    {
      std::lock_guard lock(mu);
      // Numbers start at 1, and a failed handshake uses none up.
      c->index = ++accepted;
    }
    // There is no co_await between the count and this line, so a send made after
    // wait_connections() returns runs later and finds this connection.
    latest = c;
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await c->ws.async_read(buffer, kTuple);
      // Only a closing handshake is recorded as a Close; a connection that just breaks off ends
      // the loop without a message.
      if (ec == websocket::error::closed) record_message(c->index, Message::Kind::kClose, "");
      if (ec) break;
      record_message(c->index, c->ws.got_text() ? Message::Kind::kText : Message::Kind::kBinary,
                     beast::buffers_to_string(buffer.cdata()));
      // async_read appends, so without this the next message would begin with this one.
      buffer.consume(buffer.size());
    }
    // An older connection that ends must not clear a newer one.
    if (latest == c) latest.reset();
  }
};

WsPeer::WsPeer() : WsPeer(Options{}) {}

WsPeer::WsPeer(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  // Port 0 lets the system pick a free port, which is read back after bind.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, because run() returns at once when it has no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

WsPeer::~WsPeer() {
  // stop() makes run() return without waiting for open connections; the join then ensures the
  // thread is done with Impl before it is destroyed.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t WsPeer::port() const { return impl_->port; }
std::string WsPeer::base() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<RecordedRequest> WsPeer::upgrades() const {
  std::lock_guard lock(impl_->mu);
  return impl_->upgrades;
}
std::vector<RecordedRequest> WsPeer::http_requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->http;
}
std::vector<WsPeer::Message> WsPeer::messages() const {
  std::lock_guard lock(impl_->mu);
  return impl_->messages;
}
int WsPeer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

// Counts messages over all connections, Closes included.
bool WsPeer::wait_messages(std::size_t n) const {
  return LoopbackServer::wait_until([&] { return messages().size() >= n; }, Millis(60'000));
}
bool WsPeer::wait_connections(int n) const {
  return LoopbackServer::wait_until([&] { return connections() >= n; }, Millis(60'000));
}

void WsPeer::send_text(std::string text) { impl_->post_out(Message::Kind::kText, std::move(text)); }
void WsPeer::send_binary(std::string bytes) {
  impl_->post_out(Message::Kind::kBinary, std::move(bytes));
}
void WsPeer::send_close() { impl_->post_out(Message::Kind::kClose, ""); }

void WsPeer::drop() {
  asio::post(impl_->io, [impl = impl_.get()] {
    if (!impl->latest) return;
    beast::error_code ignored;
    // Closing the TCP socket beneath the WebSocket layer sends no Close frame. The pending read
    // then fails and ends that connection's coroutine.
    auto& socket = beast::get_lowest_layer(impl->latest->ws).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    impl->latest.reset();
  });
}

}  // namespace brelm::testing
