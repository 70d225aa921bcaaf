/*
 * Turns an error kind into its fixed text and sorts the timeouts from the other failures, using
 * nothing but the kind itself.
 */
#include "http/error.h"

namespace brelm::http {

std::string_view kind_name(ErrorKind kind) {
  // There is no default case, so a compiler that checks enum switches can point out a kind added
  // without a name.
  switch (kind) {
    case ErrorKind::kInvalidRequest: return "invalid request";
    case ErrorKind::kResolve: return "resolve failure";
    case ErrorKind::kAddressRefused: return "address refused";
    case ErrorKind::kConnect: return "connect failure";
    case ErrorKind::kConnectTimeout: return "connect timeout";
    case ErrorKind::kHeaderTimeout: return "header timeout";
    case ErrorKind::kIdleTimeout: return "idle timeout";
    case ErrorKind::kRequestTimeout: return "request timeout";
    case ErrorKind::kTls: return "tls failure";
    case ErrorKind::kRedirectRefused: return "redirect refused";
    case ErrorKind::kHeadersTooLarge: return "headers too large";
    case ErrorKind::kBodyRead: return "body read error";
    case ErrorKind::kTooLarge: return "too large";
    case ErrorKind::kCancelled: return "cancelled";
  }
  // Reached only by a value outside the listed kinds.
  return "unknown";
}

// A new timeout kind has to be added here by hand.
bool HttpError::is_timeout() const {
  return kind == ErrorKind::kConnectTimeout ||
         kind == ErrorKind::kHeaderTimeout || kind == ErrorKind::kIdleTimeout ||
         kind == ErrorKind::kRequestTimeout;
}

}  // namespace brelm::http
