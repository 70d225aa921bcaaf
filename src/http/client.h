// The outbound HTTP client every remote call goes through: model calls,
// model lists, web fetch and search, OAuth, MCP over HTTP, telemetry.
//
// A Client owns one libcurl multi handle, hence its own connection pool and
// DNS cache: two clients never share a connection or an address pin. The
// multi handle is driven by the Asio reactor on the client's strand (curl
// handles are not thread-safe); callers use coroutines from any executor.
//
//   auto client = Client::create(ioc.get_executor(), options);
//   auto resp = co_await (*client)->send(request);
//   if (!resp) ...resp.error().kind...
//   while (auto chunk = co_await resp->next_chunk()) { if (!*chunk) break; ... }
//
// What the client does on its own, and what it leaves alone: it negotiates
// the HTTP version (HTTP/2 over TLS when the server offers it) and reuses
// connections per host; it never follows redirects by itself (a
// RedirectPolicy decides each hop), never decompresses (byte caps count
// bytes as sent), keeps no cookies, and sends no "Expect: 100-continue".
//
// Errors: every failure is an HttpError whose kind tells timeouts, refusals
// and transport failures apart; its message is one line and never carries
// a URL's query string or user info.
//
// Lifetimes: a Client and every Response must be destroyed before the
// io_context (the async::Runtime) they run on, whose services free their
// timers and sockets; destroying one afterwards is a use after free. Whoever
// owns a client (a tool backend, a route, the assembly's AppServices) must
// therefore be dropped before the runtime shuts down.
// A Response keeps its client's machinery alive; dropping it (or cancelling
// the coroutine awaiting it) removes the transfer at once.
// Cancellation: cancelling a `send` or a `next_chunk` (an abort, a timeout,
// the losing side of `||`) ends the whole transfer; later reads fail with
// kCancelled, even when the cancelled read's bytes had already arrived.
// Thread-safe: a Client may be used from any thread; one Response must be
// read by one coroutine at a time, on an executor that serialises its
// steps (a strand: every task of the async runtime runs on one), since
// that is where its cancellations are emitted and handled.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/shared.h"
#include "http/error.h"
#include "http/headers.h"
#include "http/tls_policy.h"

namespace brelm::http {

using Millis = std::chrono::milliseconds;

// Decides one redirect hop (301, 302, 303, 307, 308 with a Location).
// `target` is the absolute URL the response points at; `previous` the URLs
// visited so far, the one that answered with this redirect last. Returning
// a failure refuses the hop with that message (ErrorKind::kRedirectRefused,
// message in HttpError::cause). 303, and 301/302 after a POST, continue as
// GET without a body; 307 and 308 repeat the method and body. The policy
// owns the hop limit (the client stops at 50 regardless).
struct RedirectAttempt {
  std::string_view target;
  std::span<const std::string> previous;
};
using RedirectPolicy =
    std::function<base::Result<void, std::string>(const RedirectAttempt&)>;

// True when two absolute http(s) URLs have one origin: the same scheme,
// host and port (a missing port is the scheme's default). False when
// either does not parse. A redirect to another origin goes without the
// request's credentials (see Request::sensitive_headers).
bool same_origin(std::string_view a, std::string_view b);

// Checks the addresses of a host before anything connects to them: given
// the host and its resolved addresses (or the literal address of a URL),
// returns the ones that may be used, or a refusal message. Connections are
// pinned to the returned addresses, and every socket is checked against
// them again when it opens. Runs on the blocking pool or the client's
// strand; it must be thread-safe and must not block.
using AddressFilter =
    std::function<base::Result<std::vector<boost::asio::ip::address>, std::string>(
        const std::string& host, std::vector<boost::asio::ip::address> resolved)>;

// A limit of a request that is unset takes the client's; kNoLimit turns
// the client's limit off for that request. In ClientOptions an unset limit
// is no limit.
struct Timeouts {
  std::optional<Millis> connect;  // TCP connect plus TLS handshake
  std::optional<Millis> headers;  // from the start of each hop to the headers
  std::optional<Millis> idle;     // longest silence between body bytes
  std::optional<Millis> request;  // the whole request, redirects and body
};
inline constexpr Millis kNoLimit = Millis::max();

// What a client waits at most unless told otherwise: a peer that never
// answers, or stalls, must not hold a caller forever.
inline constexpr Timeouts kDefaultTimeouts{.connect = Millis(30'000),
                                           .headers = Millis(60'000),
                                           .idle = Millis(300'000),
                                           .request = std::nullopt};

struct ClientOptions {
  TlsTrust tls;               // usually tls_policy::snapshot()
  bool use_proxies = true;    // false: always connect directly
  std::string user_agent;     // empty: no User-Agent unless a request adds one
  AddressFilter address_filter;    // empty: curl resolves and connects freely
  RedirectPolicy redirect_policy;  // empty: 3xx responses are returned as is
  Timeouts timeouts = kDefaultTimeouts;  // defaults for every request
  // Body bytes buffered for a consumer that does not read before the
  // transfer is paused (back-pressure).
  std::size_t receive_window = 1024 * 1024;
  // Threads for blocking name lookups when an address filter is set.
  int resolver_threads = 2;
  // Acknowledge received bytes at once while a response streams
  // (TCP_QUICKACK, re-armed after every read): a server that writes small
  // pieces without TCP_NODELAY waits for the acknowledgement of each one
  // before it sends the next, and a reused connection otherwise delays
  // that acknowledgement by some 40 ms. For event streams; a bulk download
  // gains nothing from it.
  bool quick_ack = false;
};

enum class SizeCapMode { kFail, kTruncate };

// One piece of a body given in pieces (Request::body_pieces): its text
// sent as it is, or, with `json_string`, as the content of a JSON string
// (escaped as base::append_json_string escapes it, without the quotes),
// written out only as it is sent. `size` is the bytes it sends.
struct BodyPiece {
  std::shared_ptr<const std::string> text;
  bool json_string = false;
  std::size_t size = 0;

  static BodyPiece plain(std::shared_ptr<const std::string> text);
  // Scans the text once for its escaped size.
  static BodyPiece escaped(std::shared_ptr<const std::string> text);
};
using BodyPieces = std::vector<BodyPiece>;

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in order, duplicates included. A header the client would add by
  // itself (Host, User-Agent, Accept) is replaced by the request's own.
  // A body goes without Content-Type unless the request names one. A name
  // or value that is not valid fails the request before anything is sent.
  std::vector<Header> headers;
  // Names (any case) of headers that carry credentials besides
  // Authorization, Proxy-Authorization and Cookie (an "x-api-key"). All of
  // them are dropped when a redirect leaves the request's origin, and stay
  // dropped for the hops after it.
  std::vector<std::string> sensitive_headers;
  // Not sent with GET or HEAD. Shared, not copied, with whoever else holds
  // it: a model request resends the same large body on every retry.
  std::optional<base::Shared<std::string>> body;
  // Or the body as pieces sent one after another (used when `body` is
  // unset), each shared as `body` is: a body made of texts kept elsewhere
  // (a model request's conversation, message by message, its tool outputs
  // escaped as they go) is never joined into one copy; curl reads it piece
  // by piece as it sends, and can only rewind it to its start.
  BodyPieces body_pieces;
  // The body carries credentials (a token request's secret): a redirect
  // that leaves the origin and would send the body again (307, 308) is
  // refused with kRedirectRefused.
  bool credential_body = false;
  Timeouts timeouts;  // set fields override the client's
  std::optional<RedirectPolicy> redirect_policy;  // overrides the client's
  // Most body bytes delivered. A body that goes past it ends with kTooLarge
  // under kFail; under kTruncate it ends normally after exactly that many
  // bytes, truncated() turns true and the rest of the transfer is dropped.
  std::optional<std::uint64_t> max_body_bytes;
  SizeCapMode on_cap = SizeCapMode::kFail;
};

class Transfer;

// A response whose headers have arrived; the body streams through
// next_chunk(). Move-only.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status() const { return status_; }
  // The reason phrase as the server sent it (empty over HTTP/2).
  const std::string& reason() const { return reason_; }
  const Headers& headers() const { return headers_; }
  // Content-Length as declared, before any body byte is read.
  std::optional<std::uint64_t> content_length() const { return content_length_; }
  // The URL that answered, after the redirects followed.
  const std::string& url() const { return url_; }

  // The next piece of the body; nullopt once the body has ended. Bytes
  // received before a failure are delivered before the failure.
  boost::asio::awaitable<base::Result<std::optional<std::string>, HttpError>>
  next_chunk();
  // The rest of the body.
  boost::asio::awaitable<base::Result<std::string, HttpError>> read_all();
  // True once the body was cut at the request's cap (SizeCapMode::kTruncate).
  bool truncated() const;

  // Gives the response up, keeping its connection for the next request
  // when that is cheap: the rest of the body is read and dropped on the
  // client's strand, and once it has ended the connection goes back to
  // the client's pool. A body with more than `max_bytes` left, or not
  // ended within `max_wait`, ends as a dropped response does (its
  // connection closed). For a caller that has read all it wants of a body
  // whose last bytes (a chunked body's terminator) may still be on their
  // way. Consumes the response.
  void drain(std::uint64_t max_bytes, Millis max_wait) &&;

 private:
  friend class Client;
  explicit Response(std::shared_ptr<Transfer> t);
  std::shared_ptr<Transfer> transfer_;
  int status_ = 0;
  std::string reason_;
  Headers headers_;
  std::optional<std::uint64_t> content_length_;
  std::string url_;
};

class ClientImpl;

class Client {
 public:
  // Fails with kInvalidRequest when an option cannot be used (a user agent
  // that is not a valid header value).
  static base::Result<std::shared_ptr<Client>, HttpError> create(
      boost::asio::any_io_executor executor, ClientOptions options);
  ~Client();

  // Sends a request and waits for the response headers of the last hop.
  boost::asio::awaitable<base::Result<Response, HttpError>> send(Request request);

 private:
  explicit Client(std::shared_ptr<ClientImpl> impl);
  std::shared_ptr<ClientImpl> impl_;
};

}  // namespace brelm::http
