/*
 * Accepts loopback connections on one thread and serves each on a thread of its own, reading
 * requests with Beast and playing back scripted replies step by step. A request travels from
 * serve() to next_reply(), which records it and picks the answer, and then play() writes that
 * answer out. The queue, the records, the open descriptors and the stop flag are shared under one
 * mutex, which is let go before blocking waits so that stop() and caught_up() can get in. At the
 * end come helpers for cross-origin redirects and for a temporary certificate authority built with
 * the openssl tool.
 */
#include "tests/support/loopback_server.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
// Asio is built with separate compilation; its TLS part is used only here.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

namespace brelm::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string standard_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Chunk sizes go on the wire in hexadecimal without a prefix: 255 gives "ff".
std::string hex(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequal(n, name)) return v;
  }
  return std::nullopt;
}

// Counts repeated headers that header() would hide, since that one stops at the first match.
std::size_t RecordedRequest::header_count(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& h : headers) count += iequal(h.first, name) ? 1 : 0;
  return count;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.header("Content-Type", std::move(content_type));
  r.chunk(std::move(body));
  return r;
}

// The gap falls between events, not before the first or after the last: three events with a 10 ms
// gap become five steps. Events are sent as given, so each must bring its own closing blank line.
Reply Reply::sse(std::vector<std::string> events, Millis gap) {
  Reply r;
  r.header("Content-Type", "text/event-stream");
  r.framing = Framing::kChunked;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0 && gap.count() > 0) r.delay(gap);
    r.chunk(std::move(events[i]));
  }
  return r;
}

// With no steps, the default framing announces "Content-Length: 0", so the client can follow the
// redirect without waiting for a body.
Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.header("Location", std::move(location));
  return r;
}

Reply& Reply::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}
Reply& Reply::chunk(std::string bytes) {
  steps.push_back({Step::Kind::kBytes, std::move(bytes), Millis(0), 0});
  return *this;
}
Reply& Reply::delay(Millis d) {
  steps.push_back({Step::Kind::kDelay, {}, d, 0});
  return *this;
}
Reply& Reply::then_call(std::function<void()> call) {
  Step step{Step::Kind::kCall, {}, Millis(0), 0};
  step.call = std::move(call);
  steps.push_back(std::move(step));
  return *this;
}
Reply& Reply::stall() {
  steps.push_back({Step::Kind::kStall, {}, Millis(0), 0});
  return *this;
}
Reply& Reply::close() {
  steps.push_back({Step::Kind::kClose, {}, Millis(0), 0});
  return *this;
}
Reply& Reply::timestamp() {
  steps.push_back({Step::Kind::kTimestamp, {}, Millis(0), 0});
  return *this;
}
Reply& Reply::generate(std::uint64_t count) {
  steps.push_back({Step::Kind::kGenerate, {}, Millis(0), count});
  return *this;
}

namespace {

// A connection's byte stream, plain or TLS, behind one interface: the
// request loop and the reply player below compile once instead of once per
// stream type. Beast's read and Asio's write see a synchronous stream whose
// calls serve the first non-empty buffer of a sequence (a short read or
// write, which both allow and continue from).
class ByteStream {
 public:
  virtual ~ByteStream() = default;

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    return read(first<asio::mutable_buffer>(buffers), ec);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    return write(first<asio::const_buffer>(buffers), ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  template <class Buffer, class Buffers>
  static Buffer first(const Buffers& buffers) {
    // Empty buffers are skipped because a zero-byte read or write would look like no progress to
    // the caller. If all are empty, an empty buffer comes back.
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }
  virtual std::size_t read(asio::mutable_buffer b, boost::system::error_code& ec) = 0;
  virtual std::size_t write(asio::const_buffer b, boost::system::error_code& ec) = 0;
};

template <class Stream>
class StreamOf final : public ByteStream {
 public:
  // Keeps a reference only: the stream must outlive this wrapper.
  explicit StreamOf(Stream& s) : s_(s) {}

 private:
  std::size_t read(asio::mutable_buffer b, boost::system::error_code& ec) override {
    return s_.read_some(b, ec);
  }
  std::size_t write(asio::const_buffer b, boost::system::error_code& ec) override {
    return s_.write_some(b, ec);
  }
  Stream& s_;
};

// A plain connection whose reads are counted: each read takes what the
// socket holds under `mu` and adds it to `unrecorded`, so that the bytes a
// client sent are always either in the socket or counted (caught_up).
class CountedSocket final : public ByteStream {
 public:
  CountedSocket(tcp::socket& s, std::mutex& mu, std::size_t& unrecorded)
      : s_(s), mu_(mu), unrecorded_(unrecorded) {}

 private:
  std::size_t read(asio::mutable_buffer b, boost::system::error_code& ec) override {
    const int fd = s_.native_handle();
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // The wait for data happens without `mu`; holding it here would block every other connection
      // and stop(). An interrupted poll falls through to the recv, which finds nothing and loops
      // back.
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      std::lock_guard lock(mu_);
      // MSG_DONTWAIT because `mu` is held. Taking the bytes and counting them under one lock
      // leaves no moment when caught_up() could find them neither in the socket nor in the
      // counter.
      const ssize_t n = ::recv(fd, b.data(), b.size(), MSG_DONTWAIT);
      if (n > 0) {
        unrecorded_ += static_cast<std::size_t>(n);
        return static_cast<std::size_t>(n);
      }
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
    }
  }
  std::size_t write(asio::const_buffer b, boost::system::error_code& ec) override {
    return s_.write_some(b, ec);
  }
  tcp::socket& s_;
  std::mutex& mu_;
  std::size_t& unrecorded_;
};

}  // namespace

// State shared by the accept thread, the connection threads and the public methods. `owner` gives
// access to the atomic counters, which need no lock. A descriptor stays in `open_fds` only while
// its socket is open, so stop() can shut down whatever it finds there.
struct LoopbackServer::Impl {
  LoopbackServer* owner = nullptr;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::unique_ptr<asio::ssl::context> ssl;
  std::thread accept_thread;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::deque<Reply> queue;
  Handler handler;
  std::vector<RecordedRequest> requests;
  std::set<int> open_fds;
  std::set<int> reset_fds;  // connections to close with RST (under mu)
  std::vector<std::thread> conn_threads;
  // Accepted connections not yet serving; per plain connection, the bytes
  // read since its last request was recorded (all guarded by mu).
  int starting = 0;
  std::map<int, std::size_t> unrecorded;

  // Sleeps for `d` or until the server stops; false when stopping.
  bool sleep(Millis d) {
    std::unique_lock lock(mu);
    // wait_for returns the predicate's value, so a full sleep yields false from it and true from
    // here. The predicate also covers a stop that came before the wait began.
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }
  bool is_stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }

  // `leftover`: what the connection read beyond the request.
  Reply next_reply(const RecordedRequest& req, int fd, std::size_t leftover) {
    std::unique_lock lock(mu);
    // Recording the request and lowering the count share one lock, so caught_up() cannot see one
    // without the other. If 150 bytes were read and the request took 100, the count drops from 150
    // to 50 and stays above zero until the next request is recorded.
    requests.push_back(req);
    if (auto it = unrecorded.find(fd); it != unrecorded.end()) it->second = leftover;
    if (!queue.empty()) {
      Reply r = std::move(queue.front());
      queue.pop_front();
      return r;
    }
    // The handler is copied and called with `mu` released, so it can call enqueue() or requests()
    // without a deadlock and set_handler() can replace it meanwhile. Several connections may run
    // it at the same time, so it must guard its own state.
    Handler h = handler;
    lock.unlock();
    if (h) return h(req);
    return Reply::text(404, "not found");
  }

  // Waits until the peer hangs up or the server stops.
  void stall(int fd) {
    for (;;) {
      if (is_stopping()) return;
      // Only a hang-up or an error wakes this poll; further request bytes do not. A client that
      // closes just its sending side counts as gone as well. The 50 ms limit brings the loop back
      // to the stop flag.
      pollfd p{fd, POLLRDHUP, 0};
      int rc = ::poll(&p, 1, 50);
      if (rc > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
        owner->client_aborts_++;
        return;
      }
    }
  }

  bool write(ByteStream& s, std::string_view data) {
    boost::system::error_code ec;
    // asio::write repeats write_some until all the data is out or an error occurs, so short writes
    // are fine here.
    asio::write(s, asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }

  // Plays one reply; false when the connection must end.
  bool play(ByteStream& s, int fd, Reply& r, bool client_wants_close) {
    // The outcomes are tried in this order: a stall beats everything, and the head delay also runs
    // before a close or a reset.
    if (r.stall_before_head) {
      stall(fd);
      return false;
    }
    if (r.head_delay.count() > 0 && !sleep(r.head_delay)) return false;
    if (r.close_before_head) return false;
    if (r.reset_before_head) {
      // A zero linger makes the close send RST instead of FIN.
      linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      // Tells connection() to close this socket without a shutdown; the linger setting alone would
      // not be enough.
      std::lock_guard lock(mu);
      reset_fds.insert(fd);
      return false;
    }

    bool has_length = false;
    // A Content-Length set by the script is sent as it stands and no second one is added, so a
    // test can announce a length that differs from the body.
    for (const auto& [n, v] : r.headers) has_length |= iequal(n, "content-length");
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                       (r.reason.empty() ? standard_reason(r.status) : r.reason) +
                       "\r\n";
    for (const auto& [n, v] : r.headers) head += n + ": " + v + "\r\n";
    bool chunked = r.framing == Reply::Framing::kChunked;
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (r.framing == Reply::Framing::kLength && !has_length) {
      std::uint64_t total = 0;
      // Only bytes and generated steps add to the length: chunk("abc") followed by generate(10)
      // announces 13.
      for (const auto& st : r.steps) {
        if (st.kind == Reply::Step::Kind::kBytes) total += st.bytes.size();
        if (st.kind == Reply::Step::Kind::kGenerate) total += st.count;
      }
      head += "Content-Length: " + std::to_string(total) + "\r\n";
    }
    // `drop_after` is deliberately absent from this condition: it closes the connection too, but
    // the client gets no "Connection: close" to warn it.
    bool close_after = client_wants_close || r.framing == Reply::Framing::kUntilClose;
    if (close_after) head += "Connection: close\r\n";
    head += "\r\n";
    if (!write(s, head)) return false;

    auto send_body = [&](std::string_view piece) {
      // In chunked coding a chunk of size zero ends the body, so an empty piece must not be
      // written.
      if (piece.empty()) return true;
      // Size line, data and trailing CRLF go out in one write, so each piece stays a single unit
      // on the wire: "hello" becomes "5\r\nhello\r\n".
      bool ok = chunked ? write(s, hex(piece.size()) + "\r\n" + std::string(piece) + "\r\n")
                        : write(s, piece);
      if (!ok) {
        owner->client_aborts_++;
        return false;
      }
      // Counts body bytes without the chunk framing, and only once the whole piece was written; a
      // piece that fails midway adds nothing.
      owner->body_bytes_sent_ += piece.size();
      return true;
    };
    for (const auto& st : r.steps) {
      switch (st.kind) {
        case Reply::Step::Kind::kBytes:
          if (!send_body(st.bytes)) return false;
          break;
        case Reply::Step::Kind::kDelay:
          if (!sleep(st.delay)) return false;
          break;
        case Reply::Step::Kind::kStall:
          stall(fd);
          return false;
        case Reply::Step::Kind::kClose:
          return false;
        case Reply::Step::Kind::kCall:
          st.call();
          // The call may have blocked until the server stopped, so the flag is read again before
          // more is sent.
          if (is_stopping()) return false;
          break;
        case Reply::Step::Kind::kTimestamp: {
          auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
          if (!send_body(std::to_string(ns) + "\n")) return false;
          break;
        }
        case Reply::Step::Kind::kGenerate: {
          // The pattern repeats every 26 bytes: every piece is a window of
          // one precomputed buffer, so that the server keeps up with the
          // fastest client in throughput benchmarks.
          constexpr std::size_t kPiece = 256 * 1024;
          static const std::string cycle = [] {
            // The 26 extra bytes let a full piece start at any phase of the pattern: the latest
            // start, 25, needs 25 + 262144 bytes, and the buffer has 262170.
            std::string c(kPiece + 26, '\0');
            for (std::size_t i = 0; i < c.size(); ++i) c[i] = Reply::pattern(i);
            return c;
          }();
          for (std::uint64_t off = 0; off < st.count;) {
            std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, st.count - off));
            // Starting at `off % 26` keeps the pattern unbroken across pieces. The second piece
            // has offset 262144, which leaves 12, so it begins with 'm', just as
            // Reply::pattern(262144) says.
            std::string_view piece = std::string_view(cycle).substr(off % 26, n);
            if (is_stopping() || !send_body(piece)) return false;
            off += n;
          }
          break;
        }
      }
    }
    // The zero-size chunk marks a complete body. Steps that return early, such as kClose and
    // kStall, never get here, so a chunked client sees a truncated reply.
    if (chunked && !write(s, "0\r\n\r\n")) return false;
    return !close_after && !r.drop_after;
  }

  void serve(ByteStream& s, int fd) {
    // The buffer outlives each request because one read may bring in the start of the next,
    // pipelined one. What remains in it is the `leftover` given to next_reply().
    beast::flat_buffer buffer;
    for (;;) {
      // A Beast parser handles one message only, hence a new one per round.
      beast::http::request_parser<beast::http::string_body> parser;
      // Raised to 1 GiB of body and 1 MiB of headers, since Beast's much smaller defaults would
      // refuse large test requests.
      parser.body_limit(1ULL << 30);
      parser.header_limit(1 << 20);
      boost::system::error_code ec;
      beast::http::read(s, buffer, parser, ec);
      // Ends the loop on a client's close, a malformed request, or the shutdown that stop()
      // performs on the socket.
      if (ec) return;
      auto& msg = parser.get();
      RecordedRequest rec;
      rec.method = std::string(msg.method_string());
      rec.target = std::string(msg.target());
      for (const auto& f : msg) {
        rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      }
      rec.body = msg.body();
      bool wants_close = !msg.keep_alive();
      Reply r = next_reply(rec, fd, buffer.size());
      if (!play(s, fd, r, wants_close)) return;
    }
  }

  // Body of a connection's thread, which owns the socket from here to the close. It registers the
  // descriptor, serves requests, then unregisters it.
  void connection(tcp::socket sock) {
    int fd = sock.native_handle();
    {
      std::lock_guard lock(mu);
      // Leaving `starting` and entering `unrecorded` happen under one lock, so caught_up() sees a
      // plain connection in one place or the other.
      --starting;
      // stop() has already gone through `open_fds`, so a descriptor added now would never be shut
      // down and its thread could block the join. Returning lets the socket's destructor close it.
      if (stopping) return;
      open_fds.insert(fd);
      if (!ssl) unrecorded[fd] = 0;
    }
    if (ssl) {
      // The TLS stream only refers to `sock`, which therefore stays usable for the shutdown and
      // close below.
      asio::ssl::stream<tcp::socket&> tls(sock, *ssl);
      boost::system::error_code ec;
      tls.handshake(asio::ssl::stream_base::server, ec);
      StreamOf<asio::ssl::stream<tcp::socket&>> stream(tls);
      if (!ec) serve(stream, fd);
    } else {
      std::size_t* counted = nullptr;
      {
        std::lock_guard lock(mu);
        counted = &unrecorded[fd];  // a map's elements stay where they are
      }
      CountedSocket stream(sock, mu, *counted);
      serve(stream, fd);
    }
    bool reset = false;
    {
      std::lock_guard lock(mu);
      // The descriptor is forgotten before it is closed. After the close the system may give the
      // same number to a new connection, and a late erase would remove that one's entries.
      open_fds.erase(fd);
      unrecorded.erase(fd);
      reset = reset_fds.erase(fd) > 0;
    }
    boost::system::error_code ignored;
    // A reset goes out on the close alone: a shutdown would send FIN first.
    if (!reset) sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  // Accepts under `mu` (a connection is either waiting in the backlog or
  // counted as starting: caught_up), waiting for one outside it.
  void accept_loop() {
    for (;;) {
      pollfd p{acceptor.native_handle(), POLLIN, 0};
      (void)::poll(&p, 1, 50);
      if (is_stopping()) return;
      tcp::socket sock(ioc);
      boost::system::error_code ec;
      {
        std::lock_guard lock(mu);
        // The acceptor is non-blocking, so this returns an error at once when the poll timed out
        // or the waiting client has gone; otherwise it would block with `mu` held.
        acceptor.accept(sock, ec);
        if (!ec) ++starting;
      }
      if (ec) continue;
      // Replies go out in pieces (head, then events): without this, Nagle's
      // wait for the client's delayed ACK may hold each later piece ~40 ms.
      if (owner->no_delay_.load()) sock.set_option(tcp::no_delay(true), ec);
      owner->accepted_++;
      // `mu` guards the list against caught-up readers of shared state and against stop(), which
      // swaps the list out.
      std::lock_guard lock(mu);
      conn_threads.emplace_back(
          [this, s = std::move(sock)]() mutable { connection(std::move(s)); });
    }
  }
};

// An empty certificate path selects plain HTTP.
LoopbackServer::LoopbackServer() : LoopbackServer(Tls{}) {}

LoopbackServer::LoopbackServer(Tls tls) : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  if (!tls.cert_chain.empty()) {
    tls_ = true;
    impl_->ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->ssl->use_certificate_chain_file(tls.cert_chain.string());
    impl_->ssl->use_private_key_file(tls.private_key.string(), asio::ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, read back below, so servers in parallel tests do not
  // collide.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->acceptor.non_blocking(true);
  port_ = impl_->acceptor.local_endpoint().port();
  // Started last, because the loop uses the acceptor and its threads use the TLS context as soon
  // as they run.
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

LoopbackServer::~LoopbackServer() { stop(); }

// Ends every thread in a fixed order: set the flag, wake whatever blocks, join the accept thread,
// then join the connections. Queued replies not yet used are simply left.
void LoopbackServer::stop() {
  {
    std::lock_guard lock(impl_->mu);
    // A second call, such as the destructor's after an explicit stop(), does nothing.
    if (impl_->stopping) return;
    impl_->stopping = true;
    // A shutdown wakes threads blocked in reads or writes but leaves the descriptors open; closing
    // them remains the job of connection().
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->cv.notify_all();
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  // Once this thread has ended, no further connection thread can be added, so the list taken below
  // is complete.
  impl_->accept_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    // The threads are joined without the lock, since each needs `mu` to unregister its descriptor
    // before it can finish.
    threads.swap(impl_->conn_threads);
  }
  for (auto& t : threads) t.join();
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
}

// Holding `mu` throughout keeps connections from moving between stages during the check, which
// follows their path: waiting in the backlog, accepted but starting, then serving with bytes read
// or still in the socket.
bool LoopbackServer::caught_up() const {
  std::lock_guard lock(impl_->mu);
  if (impl_->starting > 0) return false;
  pollfd p{impl_->acceptor.native_handle(), POLLIN, 0};
  // A zero timeout only asks whether a connection is waiting; it never blocks.
  if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) return false;
  for (const auto& [fd, count] : impl_->unrecorded) {
    // Bytes were read but their request is not recorded yet, perhaps because it is still
    // incomplete.
    if (count > 0) return false;
    int waiting = 0;
    // FIONREAD gives the number of bytes that have arrived in the socket and were not read.
    if (::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) return false;
  }
  return true;
}

std::string LoopbackServer::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" +
         std::to_string(port_) + std::string(path);
}

CrossOriginRedirect::CrossOriginRedirect(int status) {
  // The target is passed on whole: "/a?b=1" redirects to the same path and query on `to`. The
  // handler holds `this`, so the object must stay at its address.
  from.set_handler([this, status](const RecordedRequest& r) {
    return Reply::redirect(status, to_url(r.target));
  });
}

std::string CrossOriginRedirect::to_url(std::string_view path) const {
  return "http://localhost:" + std::to_string(to.port()) + std::string(path);
}

// One queue serves all connections: whichever records its request next takes the front reply.
void LoopbackServer::enqueue(Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->queue.push_back(std::move(reply));
}

void LoopbackServer::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

bool LoopbackServer::wait_until(const std::function<bool()>& pred, Millis timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // The predicate gets a last try at the deadline, so a condition met during the final sleep
    // still counts.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(Millis(10));
  }
  return true;
}

TestPki::TestPki(TestPki&& o) noexcept
    : dir(std::move(o.dir)),
      ca_cert(std::move(o.ca_cert)),
      server_cert(std::move(o.server_cert)),
      server_key(std::move(o.server_key)),
      ca_pem(std::move(o.ca_pem)) {
  // A moved-from path has no guaranteed value; clearing it keeps the old object's destructor from
  // deleting the directory the new one now owns.
  o.dir.clear();
}

TestPki::~TestPki() {
  // An empty `dir` means there is nothing to remove, as in a default or moved-from value.
  if (dir.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

TestPki make_test_pki() {
  TestPki pki;
  std::string tmpl = (std::filesystem::temp_directory_path() / "brelm-pki-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `tmpl` then holds the real directory name.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "make_test_pki: mkdtemp failed\n");
    std::abort();
  }
  pki.dir = tmpl;
  pki.ca_cert = pki.dir / "ca.pem";
  pki.server_cert = pki.dir / "server.pem";
  pki.server_key = pki.dir / "server.key";
  {
    // The inner scope closes the stream, and so flushes the file, before openssl reads it.
    std::ofstream ext(pki.dir / "server.ext");
    // url() uses the numeric address, which TLS clients match against IP entries and not DNS ones,
    // so both kinds are listed.
    ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
           "basicConstraints=CA:FALSE\n"
           "keyUsage=digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=serverAuth\n";
  }
  // Single quotes keep a temp path with spaces as one shell word.
  std::string d(1, '\'');
  d += pki.dir.string();
  d += '\'';
  // -nodes leaves the keys unencrypted, so openssl does not ask for a passphrase and the server
  // can load its key without one.
  std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // The order matters: the authority's key and certificate come first, then the server's key and
  // signing request, and the last command signs that request with the authority.
  std::vector<std::string> commands = {
      "openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d +
          "/ca.pem -days 2 -subj '/CN=brelm test CA'"
          " -addext basicConstraints=critical,CA:TRUE"
          " -addext keyUsage=critical,keyCertSign,cRLSign",
      "openssl req" + ec + " -keyout " + d + "/server.key -out " + d +
          "/server.csr -subj /CN=localhost",
      "openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
          "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d +
          "/server.ext",
  };
  for (const auto& cmd : commands) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
      std::fprintf(stderr, "make_test_pki: failed: %s\n", cmd.c_str());
      std::abort();
    }
  }
  std::ifstream in(pki.ca_cert);
  std::stringstream ss;
  ss << in.rdbuf();
  pki.ca_pem = ss.str();
  return pki;
}

}  // namespace brelm::testing
