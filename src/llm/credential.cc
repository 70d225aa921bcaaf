/*
 * Turns credential failures into display texts and into the error type of the LLM layer, where an
 * expired session keeps its own kind and the rest are flattened to text.
 */
#include "llm/credential.h"

#include <fmt/format.h>

namespace brelm::llm {

std::string AuthError::message() const {
  switch (kind) {
    case Kind::kMissingApiKey:
      return fmt::format("missing api key for '{}': {}", source_id, cause);
    case Kind::kTokenFileRead:
      return fmt::format("token file read failed for '{}': {}", source_id, cause);
    case Kind::kRefreshUnsupported:
      return fmt::format("oauth token expired for '{}' and refresh is not yet implemented",
                         source_id);
    case Kind::kRefreshFailed:
      return fmt::format("oauth token refresh failed for '{}': {}", source_id, cause);
    case Kind::kSessionExpired:
      return fmt::format("oauth session expired for '{}' -- re-login required", source_id);
  }
  // Reached only when `kind` holds a value outside the enum, since each enumerator returns above.
  return {};
}

LlmError to_llm_error(const AuthError& e) {
  if (e.kind == AuthError::Kind::kSessionExpired) {
    return LlmError::oauth_session_expired(e.source_id);
  }
  return LlmError::auth(e.message());
}

}  // namespace brelm::llm
