/*
 * Sets up one WebSocket connection and runs it with two coroutines, a writer and a reader, on a
 * shared strand. `connect_ws_mux` validates its input, then resolves, connects and does the
 * handshake, and only after that spawns the coroutines and returns the handle. Outgoing JSON
 * passes from `send` through an unbounded queue to the writer; incoming text passes from the
 * reader through `parse_routed` into the caller's frame channel. The handle and both coroutines
 * share one `WsConnection`, which lives until the last of them lets go. `close` queues a Close,
 * waits a bounded time for the writer to end, then cancels both coroutines and closes the socket.
 */
#include "tui_client/ws_mux.h"

#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "async/task.h"
#include "http/headers.h"
#include "http/url.h"

namespace brelm::tui_client {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Our own server sends messages up to 64 MiB; frames of any size.
constexpr std::size_t kReadMessageMax = 64u << 20;

namespace detail {

// State shared by the handle and both coroutines. Each holds a shared_ptr, so a coroutine still
// running keeps the socket and signals alive after the handle is gone.
struct WsConnection {
  explicit WsConnection(asio::strand<asio::any_io_executor> s) : strand(s), ws(s) {}

  asio::strand<asio::any_io_executor> strand;
  websocket::stream<beast::tcp_stream> ws;  // used on `strand` only
  std::atomic<bool> connected{true};
  std::chrono::milliseconds close_pause{50};
  // Ends (yields nothing) once the writer is done; taken by the first close.
  std::mutex done_mu;
  std::optional<async::Receiver<int>> writer_done;  // guarded by done_mu
  // Two signals are needed because a cancellation slot holds a single handler, so one signal could
  // not stop both coroutines.
  asio::cancellation_signal writer_stop;  // emitted on `strand`
  asio::cancellation_signal reader_stop;
};

}  // namespace detail

namespace {

using detail::Outbound;
using detail::WsConnection;

// `done` goes with the coroutine's frame, however it ends.
asio::awaitable<void> write_frames(std::shared_ptr<WsConnection> c,
                                   async::Receiver<Outbound> queue,
                                   [[maybe_unused]] async::UnboundedSender<int> done) {
  for (;;) {
    std::optional<Outbound> message = co_await queue.recv();
    if (!message) break;
    // A Close ends the writer for good: a message queued behind it is never written, even if its
    // `send` succeeded.
    if (message->close) {
      // An empty reason gives a Close frame without payload. The result does not matter, since the
      // writer ends either way.
      auto [ec] = co_await c->ws.async_close(websocket::close_reason(),
                                             asio::as_tuple(asio::use_awaitable));
      (void)ec;
      co_return;
    }
    c->ws.text(true);
    auto [ec, n] = co_await c->ws.async_write(asio::buffer(message->text),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the socket is gone: what is queued is lost
  }
  // Every sender is gone: close our half.
  if (c->ws.is_open()) {
    auto [ec] = co_await c->ws.async_close(websocket::close_reason(),
                                           asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
}

asio::awaitable<void> read_frames(std::shared_ptr<WsConnection> c,
                                  async::UnboundedSender<ClientFrame> frames) {
  // Clears the flag however the reader ends, cancellation included. As a local it is destroyed
  // before the parameter `c`, so the reference is still valid when the destructor runs.
  struct ClearOnExit {
    std::atomic<bool>& flag;
    ~ClearOnExit() { flag.store(false); }
  } clear{c->connected};
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await c->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) break;  // closed by the server, a protocol error, a reset, an abort
    if (!c->ws.got_text()) {
      buffer.consume(buffer.size());
      continue;
    }
    // The view points into `buffer`, so the parse has to come before the consume.
    const auto data = buffer.cdata();
    std::optional<ClientFrame> frame =
        parse_routed(std::string_view(static_cast<const char*>(data.data()), data.size()));
    // `async_read` appends to the buffer; without this the next message would be parsed together
    // with this one.
    buffer.consume(buffer.size());
    if (!frame) continue;
    auto sent = frames.send(std::move(*frame));
    if (!sent) break;  // nobody receives frames any more
  }
}

// The request target of a URL: its path and query ("/" when it has none).
std::string request_target(std::string_view url) {
  const auto scheme_end = url.find("://");
  const auto start = url.find('/', scheme_end == std::string_view::npos ? 0 : scheme_end + 3);
  if (start == std::string_view::npos) return "/";
  std::string target(url.substr(start));
  if (auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  return target;
}

}  // namespace

json::Value stream_open(std::string_view endpoint, json::Value args, uint64_t stream_id) {
  json::Object frame;
  frame.insert_or_assign("args", std::move(args));
  frame.insert_or_assign("endpoint", json::Value(std::string(endpoint)));
  frame.insert_or_assign("stream_id", json::Value(stream_id));
  return json::Value(std::move(frame));
}

json::Value stream_cancel(uint64_t stream_id) {
  json::Object frame;
  frame.insert_or_assign("stream_id", json::Value(stream_id));
  return json::Value(std::move(frame));
}

std::optional<ClientFrame> parse_routed(std::string_view text) {
  auto parsed = json::Value::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* id = parsed->find("stream_id");
  if (!id || !id->is_u64()) return std::nullopt;
  ClientFrame frame;
  // Read the id before the move below, because `id` points into `parsed`. The frame handed on
  // still contains its "stream_id" key.
  frame.stream_id = id->as_u64();
  frame.frame = std::move(*parsed);
  return frame;
}

WsMux::WsMux(std::shared_ptr<detail::WsConnection> connection,
             async::UnboundedSender<detail::Outbound> out_tx)
    : out_tx_(std::move(out_tx)), connection_(std::move(connection)) {}

// Neither waits for nor cancels the coroutines; destroying `out_tx_` ends the queue, and the
// writer sends what is left before it closes.
WsMux::~WsMux() = default;

// Success means queued, not delivered: a later write error loses the message without telling the
// caller.
base::Result<void, ClientError> WsMux::send(const json::Value& frame) {
  Outbound message;
  message.text = frame.dump();
  auto queued = out_tx_.send(std::move(message));
  if (!queued) return base::Fail(ClientError("ws writer closed", "channel closed"));
  return {};
}

bool WsMux::connected() const { return connection_->connected.load(); }

// Uses members after its suspension, so the caller must keep the handle alive until this
// completes. A second call finds `writer_done` already taken, skips the wait and only repeats the
// stop.
asio::awaitable<void> WsMux::close() {
  Outbound bye;
  bye.close = true;
  (void)out_tx_.send(std::move(bye));
  connection_->connected.store(false);
  // The writer puts what is queued and the Close on the wire; it is
  // stopped when it has not finished within the pause.
  std::optional<async::Receiver<int>> writer_done;
  {
    // Take the receiver out under the lock and release it before the co_await; a mutex must not
    // stay locked across a suspension.
    std::lock_guard lock(connection_->done_mu);
    writer_done.swap(connection_->writer_done);
  }
  if (writer_done) {
    std::optional<std::optional<int>> ended;
    auto in_time = co_await async::with_timeout(connection_->close_pause,
                                                async::keep_result(writer_done->recv(), ended));
    (void)in_time;
  }
  // The signals and the socket are not thread-safe, so they are touched on the strand. The lambda
  // holds the connection, not `this`, so the handle may go before it runs.
  asio::post(connection_->strand, [c = connection_] {
    c->writer_stop.emit(asio::cancellation_type::terminal);
    c->reader_stop.emit(asio::cancellation_type::terminal);
    beast::error_code ignored;
    beast::get_lowest_layer(c->ws).socket().close(ignored);
  });
}

asio::awaitable<base::Result<std::shared_ptr<WsMux>, ClientError>> connect_ws_mux(
    asio::any_io_executor executor, std::string url, std::string cookie, std::string origin,
    async::UnboundedSender<ClientFrame> frames, WsConnectOptions options) {
  using Out = base::Result<std::shared_ptr<WsMux>, ClientError>;
  auto parsed = http::parse_url(url);
  if (!parsed) co_return Out(base::Fail(ClientError("invalid ws url: " + url, parsed.error())));
  if (parsed->host.empty()) {
    co_return Out(base::Fail(ClientError("invalid ws url: " + url, "the URL names no host")));
  }
  if (!http::valid_header_value(cookie)) {
    co_return Out(base::Fail(ClientError("invalid cookie header", "a control byte in the value")));
  }
  if (!http::valid_header_value(origin)) {
    co_return Out(base::Fail(ClientError("invalid origin header", "a control byte in the value")));
  }
  const std::string failed = "ws connect failed: " + url;
  if (parsed->scheme != "ws") {
    co_return Out(base::Fail(ClientError(failed, "unsupported scheme " + parsed->scheme)));
  }
  const std::string timed_out =
      fmt::format("WebSocket connect timed out after {}", deadline_text(options.deadline));
  // One absolute point in time for all steps: if resolving takes 4 s of 10 s, connect and
  // handshake share the remaining 6 s.
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;

  std::string host = parsed->host;
  // The resolver wants a bare IPv6 address, "::1" for "[::1]". The Host header below uses
  // `parsed->host`, which keeps the brackets.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  const int port = parsed->effective_port != 0 ? parsed->effective_port : 80;
  auto strand = asio::make_strand(executor);
  auto c = std::make_shared<WsConnection>(strand);
  c->close_pause = options.close_pause;

  tcp::resolver resolver(strand);
  auto resolving = resolver.async_resolve(host, std::to_string(port),
                                          asio::as_tuple(asio::use_awaitable));
  auto resolved = co_await async::with_timeout(options.deadline, std::move(resolving));
  if (!resolved) co_return Out(base::Fail(ClientError(timed_out)));
  auto [resolve_ec, endpoints] = std::move(*resolved);
  if (resolve_ec) co_return Out(base::Fail(ClientError(failed, resolve_ec.message())));

  auto& tcp_layer = beast::get_lowest_layer(c->ws);
  // Stays armed through the WebSocket handshake as well; expiry shows up as
  // `beast::error::timeout`.
  tcp_layer.expires_at(deadline);
  auto [connect_ec, endpoint] =
      co_await tcp_layer.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (connect_ec == beast::error::timeout) co_return Out(base::Fail(ClientError(timed_out)));
  if (connect_ec) co_return Out(base::Fail(ClientError(failed, connect_ec.message())));

  c->ws.read_message_max(kReadMessageMax);
  c->ws.set_option(websocket::stream_base::decorator(
      [cookie, origin](websocket::request_type& request) {
        request.set(beast::http::field::cookie, cookie);
        request.set(beast::http::field::origin, origin);
      }));
  // The Host the HTTP requests carry: the session cookie is bound to it.
  const std::string host_header = fmt::format("{}:{}", parsed->host, port);
  const std::string target = request_target(url);
  auto [handshake_ec] = co_await c->ws.async_handshake(host_header, target,
                                                       asio::as_tuple(asio::use_awaitable));
  if (handshake_ec == beast::error::timeout) co_return Out(base::Fail(ClientError(timed_out)));
  if (handshake_ec) co_return Out(base::Fail(ClientError(failed, handshake_ec.message())));
  // Without this the set-up deadline would still apply to the reader's reads and cut a healthy
  // connection.
  tcp_layer.expires_never();
  websocket::stream_base::timeout timeouts;
  timeouts.handshake_timeout = options.deadline;  // also bounds the closing handshake
  // No idle limit and no pings of our own: a quiet connection stays open indefinitely.
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  c->ws.set_option(timeouts);

  auto [out_tx, out_rx] = async::unbounded_channel<Outbound>();
  auto [done_tx, done_rx] = async::unbounded_channel<int>();
  // Stored before the handle exists, so `close` can rely on finding it. The matching sender lives
  // in the writer's frame, and its destruction is what ends this channel.
  c->writer_done.emplace(std::move(done_rx));
  asio::co_spawn(strand, write_frames(c, std::move(out_rx), std::move(done_tx)),
                 asio::bind_cancellation_slot(c->writer_stop.slot(), asio::detached));
  asio::co_spawn(strand, read_frames(c, std::move(frames)),
                 asio::bind_cancellation_slot(c->reader_stop.slot(), asio::detached));
  co_return std::make_shared<WsMux>(std::move(c), std::move(out_tx));
}

}  // namespace brelm::tui_client
