// HttpError: why an outbound request failed, as a kind the caller can act
// on (retry a timeout, show a refusal, stop on cancel) plus a one-line
// message. Messages never contain a URL's query string or user info: some
// routes carry API keys there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brelm::http {

enum class ErrorKind {
  kInvalidRequest,   // URL or header that cannot be sent; nothing was sent
  kResolve,          // the host name did not resolve
  kAddressRefused,   // the address filter refused the host's addresses
  kConnect,          // connection failed or broke before the response headers
  kConnectTimeout,   // no connection (TCP and TLS) within the connect timeout
  kHeaderTimeout,    // no response headers within the header timeout
  kIdleTimeout,      // no body bytes for longer than the idle timeout
  kRequestTimeout,   // the whole request did not finish in time
  kTls,              // handshake or certificate verification failed
  kRedirectRefused,  // the redirect policy refused a hop
  kHeadersTooLarge,  // the response headers passed the client's bound
  kBodyRead,         // the body broke off after the headers
  kTooLarge,         // the body passed the request's size cap
  kCancelled,        // the caller gave up on the request
};

// "connect timeout", "header timeout", ...: stable names for logs and tests.
std::string_view kind_name(ErrorKind kind);

struct HttpError : base::Error {
  ErrorKind kind = ErrorKind::kConnect;
  // The caller's own refusal text for kAddressRefused and kRedirectRefused
  // (the address filter's or redirect policy's message, unchanged).
  std::optional<std::string> cause;

  HttpError() = default;
  HttpError(ErrorKind k, std::string message,
            std::optional<std::string> refusal = std::nullopt)
      : base::Error(std::move(message)), kind(k), cause(std::move(refusal)) {}

  // Connect, header, idle and whole-request timeouts.
  bool is_timeout() const;
};

}  // namespace brelm::http
