// HttpClient: the terminal UI's HTTP side of its child server. It trades
// the launch token for the session cookie, keeps that cookie for every
// later request (the WebSocket set-up sends it too) and makes the unary
// calls: one POST /api/rpc each, its reply read as a RemoteResult.
//
// Shared (std::shared_ptr) and thread-safe: any number of calls, and a
// token exchange, may run at once from any task. The cookie sits behind a
// mutex held only to copy or replace it. The launch token appears in no
// error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "json/value.h"
#include "protocol/web_api.h"
#include "tui_client/error.h"

namespace brelm::http {
class Client;
}  // namespace brelm::http

namespace brelm::tui_client {

namespace asio = boost::asio;

struct HttpClientOptions {
  // Every request, connecting included, until its body has been read.
  std::chrono::milliseconds request_timeout{30'000};
};

// "http://HOST:PORT", an IPv6 host in brackets ("http://[::1]:8080").
std::string http_base_url(std::string_view host, uint16_t port);

// A reply body read as a RemoteResult: one JSON value, white space after
// it allowed; an object holding "ok" (a boolean) and "value" (any value,
// null included) once each is a success, else "ok" and "error" (an object
// of "code", "message" and optional "details", or the array [code,
// message, details]) once each is a failure. Other keys are ignored. The
// error text otherwise: "data did not match any variant of untagged enum
// RemoteResult" (or the JSON reader's own for text that is not JSON).
base::Result<protocol::RemoteResult, std::string> decode_remote_result(std::string_view body);

// The cookie pair of a Set-Cookie value: the bytes before the first ";"
// (all of them without one), untrimmed; nothing when the value holds a
// byte outside 0x20-0x7E other than tab.
std::optional<std::string> cookie_pair(std::string_view set_cookie);

class HttpClient {
 public:
  // The client of the server at `host`:`port` (the ready line's); plain
  // HTTP, no proxy, no redirect followed, no cookie store.
  static base::Result<std::shared_ptr<HttpClient>, ClientError> create(
      asio::any_io_executor executor, std::string_view host, uint16_t port,
      HttpClientOptions options = {});

  // "http://HOST:PORT".
  const std::string& base_url() const { return base_url_; }

  // GET /?token=TOKEN without a cookie. 302: the Set-Cookie pair becomes
  // the cookie (none when the header is missing or unusable); 200: the
  // cookie stays as it was. Errors: "auth request failed: BASE" (cause:
  // transport), "auth failed: launch token rejected (401)", "auth failed:
  // unexpected HTTP N from BASE".
  asio::awaitable<base::Result<void, ClientError>> authenticate(std::string token);

  // A copy of the cookie pair, when one is held.
  std::optional<std::string> session_cookie_header() const;

  // One unary call. Every answer of the server is a RemoteResult (a status
  // other than 2xx: code "http/N Reason", message "HTTP N Reason"); an
  // error only for "rpc ENDPOINT request failed" (transport, the deadline)
  // and "rpc ENDPOINT response decode failed".
  asio::awaitable<base::Result<protocol::RemoteResult, ClientError>> rpc(std::string endpoint,
                                                                         json::Value args);

 private:
  HttpClient(std::shared_ptr<http::Client> client, std::string base_url,
             HttpClientOptions options);

  std::shared_ptr<http::Client> client_;
  std::string base_url_;
  HttpClientOptions options_;
  mutable std::mutex cookie_mu_;
  std::optional<std::string> cookie_;  // guarded by cookie_mu_
};

}  // namespace brelm::tui_client
