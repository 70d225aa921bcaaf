/*
 * Builds each kind of LlmError with a readable message plus the separate fields that debug()
 * prints for that kind. The factories that go through with_detail(), and http(), redact their text
 * before formatting it, so the message and the stored field carry the same redacted copy. Fields
 * are shared between kinds: `detail` may hold free text, a provider, a route or a source id, and
 * `seconds` a retry delay or a timeout. A reader therefore has to look at `kind` first.
 */
#include "llm/error.h"

#include <fmt/format.h>

#include "base/held_secrets.h"

namespace brelm::llm {

namespace {

// Providers and gateways echo requests in their errors: a key or token this
// process holds (the route's credential, a secret header) never reaches an
// error's text, which is shown, logged and kept in the session log.
std::string redacted(std::string text) { return base::redact_secrets(std::move(text)); }

// Sets only the kind and the message and redacts nothing. The caller passes text that is ready to
// show and then fills the fields debug() reads for this kind; the others keep their defaults.
LlmError make(LlmError::Kind kind, std::string text) {
  LlmError e;
  e.kind = kind;
  e.message = std::move(text);
  return e;
}

LlmError with_detail(LlmError::Kind kind, std::string_view format, std::string detail) {
  detail = redacted(std::move(detail));
  // fmt::runtime is needed because the format arrives as a parameter, so it is checked when the
  // error is built, not at compile time. A new format must suit exactly one string argument, or
  // fmt throws here. `detail` is moved away only after it has been formatted.
  LlmError e = make(kind, fmt::format(fmt::runtime(format), detail));
  e.detail = std::move(detail);
  return e;
}

}  // namespace

LlmError LlmError::provider(std::string text) {
  return with_detail(Kind::kProvider, "provider error: {}", std::move(text));
}
LlmError LlmError::invalid_request(std::string text) {
  return with_detail(Kind::kInvalidRequest, "invalid request: {}", std::move(text));
}
LlmError LlmError::stream(std::string text) {
  return with_detail(Kind::kStream, "stream error: {}", std::move(text));
}
LlmError LlmError::http(std::uint16_t status, std::string body) {
  // Redacting first covers both uses of the body: the message formatted next and the field stored
  // below.
  body = redacted(std::move(body));
  LlmError e = make(Kind::kHttp, fmt::format("http {}: {}", status, body));
  e.status = status;
  e.body = std::move(body);
  return e;
}
LlmError LlmError::auth(std::string text) {
  return with_detail(Kind::kAuth, "auth error: {}", std::move(text));
}
LlmError LlmError::rate_limited(std::uint64_t retry_after_secs) {
  LlmError e = make(Kind::kRateLimited,
                    fmt::format("rate limited, retry after {}s", retry_after_secs));
  e.seconds = retry_after_secs;
  return e;
}
LlmError LlmError::timeout(std::uint64_t seconds) {
  LlmError e = make(Kind::kTimeout, fmt::format("request timed out after {}s", seconds));
  e.seconds = seconds;
  return e;
}
LlmError LlmError::no_adapter(std::string route) {
  return with_detail(Kind::kNoAdapter, "no adapter registered for provider '{}'",
                     std::move(route));
}
LlmError LlmError::duplicate_provider(std::string provider) {
  return with_detail(
      Kind::kDuplicateProvider,
      "duplicate provider id '{}' -- preset and custom providers must have unique ids",
      std::move(provider));
}
LlmError LlmError::model_unavailable(std::string provider, std::string model) {
  LlmError e = make(Kind::kModelUnavailable,
                    fmt::format("model '{}' not available for provider '{}'", model, provider));
  // The provider goes into the shared `detail` field, where debug() looks for it. Both strings are
  // moved only now because the message above still needed them.
  e.detail = std::move(provider);
  e.model = std::move(model);
  return e;
}
LlmError LlmError::oauth_session_expired(std::string source_id) {
  return with_detail(Kind::kOAuthSessionExpired,
                     "oauth session expired for '{}' -- re-login required",
                     std::move(source_id));
}
LlmError LlmError::context_window_exceeded(std::uint32_t used, std::uint32_t limit) {
  // A count the provider did not give is left out rather than shown as 0.
  std::string text = "context window exceeded";
  // Zero means unknown here. With used 9000 and limit 8000 the text ends in ": 9000 > 8000"; with
  // only the limit known, in ": more than 8000 tokens"; with both zero nothing is added.
  if (used != 0 && limit != 0) {
    text += fmt::format(": {} > {}", used, limit);
  } else if (limit != 0) {
    text += fmt::format(": more than {} tokens", limit);
  } else if (used != 0) {
    text += fmt::format(": {} tokens", used);
  }
  LlmError e = make(Kind::kContextWindowExceeded, std::move(text));
  // The fields keep the counts as given, so debug() does print an unknown one as 0.
  e.used = used;
  e.limit = limit;
  return e;
}

// Rebuilds the text from the fields instead of the message. {:?} quotes and escapes strings, so a
// line break in a body shows as \n, and doubled braces print as single ones: status 503 with body
// "busy" gives Http { status: 503, body: "busy" }.
std::string LlmError::debug() const {
  switch (kind) {
    case Kind::kProvider: return fmt::format("Provider({:?})", detail);
    case Kind::kInvalidRequest: return fmt::format("InvalidRequest({:?})", detail);
    case Kind::kStream: return fmt::format("Stream({:?})", detail);
    case Kind::kHttp: return fmt::format("Http {{ status: {}, body: {:?} }}", status, body);
    case Kind::kAuth: return fmt::format("Auth({:?})", detail);
    case Kind::kRateLimited:
      return fmt::format("RateLimited {{ retry_after_secs: {} }}", seconds);
    case Kind::kTimeout: return fmt::format("Timeout({})", seconds);
    case Kind::kNoAdapter: return fmt::format("NoAdapter({:?})", detail);
    case Kind::kDuplicateProvider:
      return fmt::format("DuplicateProvider {{ provider: {:?} }}", detail);
    case Kind::kModelUnavailable:
      return fmt::format("ModelUnavailable {{ provider: {:?}, model: {:?} }}", detail, model);
    case Kind::kOAuthSessionExpired:
      return fmt::format("OAuthSessionExpired {{ source_id: {:?} }}", detail);
    case Kind::kContextWindowExceeded:
      return fmt::format("ContextWindowExceeded {{ used: {}, limit: {} }}", used, limit);
  }
  // Reached only when `kind` matches none of the cases. The switch has no default label, so
  // compilers can warn when a new kind lacks its case.
  return message;
}

}  // namespace brelm::llm
