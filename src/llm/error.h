// LlmError: the one error of the LLM layer. Every model call, model-list
// fetch and route lookup ends in success or exactly one of these.
//
// The kind says what went wrong; the fields that a kind carries are set and
// the others keep their defaults. `message` (from base::Error) always holds
// the one-line display text, built by the factory functions below, so that
// callers that only show the error need not look at the kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brelm::llm {

struct LlmError : base::Error {
  enum class Kind : std::uint8_t {
    kProvider,               // "provider error: {}"
    kInvalidRequest,         // "invalid request: {}"
    kStream,                 // "stream error: {}"
    kHttp,                   // "http {status}: {body}"
    kAuth,                   // "auth error: {}"
    kRateLimited,            // "rate limited, retry after {}s"
    kTimeout,                // "request timed out after {}s"
    kNoAdapter,              // "no adapter registered for provider '{}'"
    kDuplicateProvider,      // "duplicate provider id '{}' -- ..."
    kModelUnavailable,       // "model '{}' not available for provider '{}'"
    kOAuthSessionExpired,    // "oauth session expired for '{}' -- re-login required"
    kContextWindowExceeded,  // "context window exceeded: {used} > {limit}"
  };

  Kind kind = Kind::kProvider;
  // The unnamed text of kProvider, kInvalidRequest, kStream, kAuth and
  // kNoAdapter; the provider of kDuplicateProvider and kModelUnavailable;
  // the source id of kOAuthSessionExpired.
  std::string detail;
  std::string model;               // kModelUnavailable
  std::uint16_t status = 0;        // kHttp
  std::string body;                // kHttp
  std::uint64_t seconds = 0;       // kRateLimited (retry_after_secs), kTimeout
  std::uint32_t used = 0;          // kContextWindowExceeded
  std::uint32_t limit = 0;         // kContextWindowExceeded
  // The answer's stream broke off or fell silent (a cut connection, no
  // terminal event, the idle bound passed): the call may be made again.
  bool transport = false;

  static LlmError provider(std::string text);
  static LlmError invalid_request(std::string text);
  static LlmError stream(std::string text);
  static LlmError http(std::uint16_t status, std::string body);
  static LlmError auth(std::string text);
  static LlmError rate_limited(std::uint64_t retry_after_secs);
  static LlmError timeout(std::uint64_t seconds);
  static LlmError no_adapter(std::string route);
  static LlmError duplicate_provider(std::string provider);
  static LlmError model_unavailable(std::string provider, std::string model);
  static LlmError oauth_session_expired(std::string source_id);
  static LlmError context_window_exceeded(std::uint32_t used, std::uint32_t limit);

  // The variant name and its fields, for test failures and debug logs:
  // `Http { status: 503, body: "x" }`, `Stream("x")`.
  std::string debug() const;

  friend bool operator==(const LlmError& a, const LlmError& b) {
    return a.kind == b.kind && a.message == b.message;
  }
};

}  // namespace brelm::llm
