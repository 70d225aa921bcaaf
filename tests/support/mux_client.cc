/*
 * Drives an asynchronous WebSocket stream as if it were blocking. The constructor resolves,
 * connects and upgrades, leaving any failure in error_, and send and recv then use that one
 * stream. Each recv starts a single read and runs the private io_context until it ends or the time
 * is up.
 */
#include "tests/support/mux_client.h"

#include <chrono>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace brelm::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// `io` must be declared before `ws`, which is built on it and has to be destroyed first.
struct MuxClient::Impl {
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws{io};
};

MuxClient::MuxClient(const std::string& base, const std::string& cookie) : impl_(std::make_unique<Impl>()) {
  const std::string hostport = base.substr(base.find("//") + 2);
  // The last colon is taken because an IPv6 host has colons of its own: "[::1]:8080" splits into
  // "[::1]" and "8080". The brackets are then stripped for the resolver, while the handshake keeps
  // `hostport` whole.
  const std::size_t colon = hostport.rfind(':');
  std::string host = hostport.substr(0, colon);
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  const std::string port = hostport.substr(colon + 1);
  boost::system::error_code ec;
  asio::ip::tcp::resolver resolver(impl_->io);
  auto results = resolver.resolve(host, port, ec);
  if (!ec) asio::connect(impl_->ws.next_layer(), results, ec);
  if (ec) {
    error_ = "connect: " + ec.message();
    return;
  }
  impl_->ws.set_option(websocket::stream_base::decorator([cookie](websocket::request_type& req) {
    if (!cookie.empty()) req.set(beast::http::field::cookie, cookie);
  }));
  impl_->ws.handshake(hostport, "/api/mux", ec);
  if (ec) error_ = "handshake: " + ec.message();
}

MuxClient::~MuxClient() {
  boost::system::error_code ignored;
  impl_->ws.next_layer().close(ignored);
}

void MuxClient::send(const std::string& text) {
  boost::system::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text), ec);
}

std::optional<std::string> MuxClient::recv(bool keep_pings) {
  for (;;) {
    beast::flat_buffer buffer;
    // Holds an error until the handler overwrites it, so a read that has not completed cannot pass
    // for a success.
    boost::system::error_code ec = asio::error::timed_out;
    impl_->ws.async_read(buffer, [&ec](boost::system::error_code e, std::size_t) { ec = e; });
    // A context that ran out of work stays stopped, and run_for would return at once without this.
    impl_->io.restart();
    impl_->io.run_for(std::chrono::seconds(60));
    if (!impl_->io.stopped()) {
      // Bounded only against a hang: the connection is given up.
      boost::system::error_code ignored;
      impl_->ws.next_layer().close(ignored);
      impl_->io.restart();
      // Closing the socket makes the pending read complete with an error. Its handler must run
      // before the return, because it refers to the local `ec` and the read uses `buffer`.
      impl_->io.run();
      return std::nullopt;
    }
    if (ec) return std::nullopt;
    std::string text = beast::buffers_to_string(buffer.data());
    // Compared byte for byte. Each skipped ping starts a new read with a full minute of its own.
    if (!keep_pings && text == R"({"type":"ping"})") continue;
    return text;
  }
}

int MuxClient::close_code() const { return static_cast<int>(impl_->ws.reason().code); }

}  // namespace brelm::testing
