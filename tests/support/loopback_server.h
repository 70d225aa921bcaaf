// A scripted HTTP/1.1 server on 127.0.0.1 for tests: it stands in for every
// remote service (model providers, web pages, OAuth issuers, MCP servers).
// Each request gets the next scripted Reply (or the handler's answer); the
// server records every request and counts what it managed to send.
//
// Runs on its own threads (one per connection, blocking I/O) inside the
// test process, plain or over TLS. Never listens beyond loopback.
// Thread-safe: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brelm::testing {

using Millis = std::chrono::milliseconds;

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of a header, names compared without case.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

// What the server does after it has read a request.
struct Reply {
  struct Step {
    enum class Kind { kBytes, kDelay, kStall, kClose, kGenerate, kTimestamp, kCall };
    Kind kind = Kind::kBytes;
    std::string bytes;      // kBytes: body bytes (framed when chunked)
    Millis delay{0};        // kDelay
    std::uint64_t count = 0;  // kGenerate: that many pattern bytes
    std::function<void()> call{};  // kCall: run on the connection's thread
  };

  int status = 200;
  std::string reason;  // empty: a standard phrase
  std::vector<std::pair<std::string, std::string>> headers;
  Millis head_delay{0};        // wait before the status line
  bool stall_before_head = false;  // never answer (until the client leaves)
  bool close_before_head = false;  // hang up without answering
  bool reset_before_head = false;  // reset the connection (RST) without answering
  // Body framing: Content-Length computed from the steps (default), chunked
  // transfer coding, or neither (the body ends when the server closes).
  enum class Framing { kLength, kChunked, kUntilClose } framing = Framing::kLength;
  std::vector<Step> steps;
  // Once the reply is whole, the server closes the connection without
  // having said so (as a server does when a kept-alive connection idles
  // past its limit).
  bool drop_after = false;

  static Reply text(int status, std::string body,
                    std::string content_type = "text/plain");
  // A text/event-stream reply, one chunk per event, `gap` between events.
  static Reply sse(std::vector<std::string> events, Millis gap = Millis(0));
  static Reply redirect(int status, std::string location);

  Reply& header(std::string name, std::string value);
  Reply& chunk(std::string bytes);
  Reply& delay(Millis d);
  Reply& stall();  // stop sending until the client goes away
  Reply& close();  // close the connection at this point
  Reply& generate(std::uint64_t count);
  // Runs `call` at this point of the reply (it may block, holding the
  // reply back; it must return once the server stops).
  Reply& then_call(std::function<void()> call);
  // A body piece holding the steady clock's nanoseconds at the moment of
  // sending, in decimal, then "\n" (for latency measurements; the
  // Content-Length framing cannot be used with it).
  Reply& timestamp();

  // Pattern byte at `offset` of a generated body, for checking contents.
  static char pattern(std::uint64_t offset) { return char('a' + offset % 26); }
};

class LoopbackServer {
 public:
  struct Tls {
    std::filesystem::path cert_chain;  // PEM
    std::filesystem::path private_key;  // PEM
  };
  using Handler = std::function<Reply(const RecordedRequest&)>;

  LoopbackServer();
  explicit LoopbackServer(Tls tls);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port><path>" (https with TLS).
  std::string url(std::string_view path = "/") const;

  // Connections accepted from now on set TCP_NODELAY (the default) or
  // not. Without it, each of a reply's pieces (the head, every event of a
  // stream) is still one write of its own, and the kernel holds a piece
  // back until the client has acknowledged the one before, as it does for
  // a server that writes small events and never sets the option.
  void set_no_delay(bool on) { no_delay_ = on; }

  // Replies are used in order; with none left, the handler answers, and
  // without a handler the server answers 404.
  void enqueue(Reply reply);
  void set_handler(Handler handler);

  std::vector<RecordedRequest> requests() const;
  // Whether every byte that has reached this (plain) server so far is
  // read, and every request it read is in requests(): a request not there
  // now was sent after this call began. Connections of a TLS server count
  // only by their accept.
  bool caught_up() const;
  std::uint64_t body_bytes_sent() const { return body_bytes_sent_.load(); }
  int connections_accepted() const { return accepted_.load(); }
  // Connections the client dropped while the server was still sending or
  // stalling.
  int client_aborts() const { return client_aborts_.load(); }

  // Polls `pred` until it holds or `timeout` passes; returns its last value.
  static bool wait_until(const std::function<bool()>& pred,
                         Millis timeout = Millis(20000));

  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
  std::atomic<std::uint64_t> body_bytes_sent_{0};
  std::atomic<int> accepted_{0};
  std::atomic<int> client_aborts_{0};
  std::atomic<bool> no_delay_{true};
};

// Two loopback origins for redirect tests: `from` (127.0.0.1) answers
// every request with `status` and a Location with the same path and query
// on `to`, which is reached as localhost on a port of its own: another
// origin. `to` records what arrives there; give it the replies.
struct CrossOriginRedirect {
  explicit CrossOriginRedirect(int status = 307);
  // "http://localhost:<to's port><path>".
  std::string to_url(std::string_view path = "/") const;

  LoopbackServer to;
  LoopbackServer from;  // after `to`: it stops first, as it points there
};

// A throw-away certificate authority and a server certificate for
// 127.0.0.1 and localhost, made with the openssl command line. The files
// live in a fresh directory under the system temp dir, removed with the
// value.
struct TestPki {
  std::filesystem::path dir;
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
  std::string ca_pem;  // contents of ca_cert

  TestPki() = default;
  TestPki(TestPki&& o) noexcept;
  TestPki& operator=(TestPki&&) = delete;
  ~TestPki();
};
// Aborts the test process with a message when openssl fails.
TestPki make_test_pki();

}  // namespace brelm::testing
