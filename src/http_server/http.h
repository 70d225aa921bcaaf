// The HTTP vocabulary of the server's endpoints: a request as a handler sees
// it (the head, and the body read on demand under the route's limit) and
// the reply it gives back.
//
// The body stays unread until a handler asks for it, so whatever answers
// from the head alone (authentication, a wrong method, a bad query) answers
// before any body byte is read. A request whose body was left unread ends
// its connection after the reply.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace brelm::http_server {

namespace http = boost::beast::http;

using RequestHead = http::request<http::empty_body>;
using Response = http::response<http::string_body>;

// Body limits, in bytes.
inline constexpr uint64_t kDefaultBodyLimit = 2'097'152;
inline constexpr uint64_t kUploadBodyLimit = 104'857'600;

enum class BodyError : uint8_t {
  kTooLarge,  // over the limit: 413
  kBroken,    // the peer stopped, timed out or sent bad framing: 400
};

// Reads the body of one request; implemented by the connection.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The whole body, at most `limit` bytes. A second call fails.
  virtual boost::asio::awaitable<base::Result<std::string, BodyError>> read(uint64_t limit) = 0;
};

struct Request {
  RequestHead head;
  // The limit the route attached (kDefaultBodyLimit where it set none).
  uint64_t body_limit = kDefaultBodyLimit;
  BodyReader* body = nullptr;  // owned by the connection

  std::string_view path() const;   // the target without the query
  std::string_view query() const;  // after the first "?", raw; empty without
  boost::asio::awaitable<base::Result<std::string, BodyError>> read_body() const {
    return body->read(body_limit);
  }
};

struct Reply {
  Response response;
  // The request was let through to the multiplexer: the connection becomes
  // a WebSocket (the listener accepts it and hands it to the mux handler)
  // and `response` is not written.
  bool websocket = false;
};

// Small plain-text replies ("text/plain; charset=utf-8").
Response text_response(http::status status, std::string body);
// A reply with only a status: empty body, no further headers.
Response status_response(http::status status);

// A header value counts only when every byte is visible ASCII or a tab.
bool is_usable_header_value(std::string_view value);
// The first occurrence of a header when its value is usable.
std::optional<std::string_view> usable_header(const RequestHead& head, http::field name);
std::optional<std::string_view> usable_header(const RequestHead& head, std::string_view name);

}  // namespace brelm::http_server
