// Request headers of a model call: authentication and protocol headers
// first, then the provider profile's extra headers.
//
// A profile header may add to a request or change the value of a header the
// builder set, but never replace authentication or the Anthropic protocol
// version: such a header is dropped with a warning (target llm::adapter) on
// every call. Pure functions; the list is built anew for every request,
// including the retry after a forced credential refresh.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "http/headers.h"
#include "llm/credential.h"

namespace brelm::llm {

using HeaderList = std::vector<http::Header>;

inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

// `Authorization: Bearer <secret>` (whatever the credential's kind; none
// without a credential), then the profile headers.
HeaderList openai_headers(const std::optional<ResolvedCredential>& credential,
                          const HeaderList& profile_headers);

// `Authorization` for an OAuth token or `x-api-key` for a key (neither
// without a credential), `anthropic-version`, `content-type`, then the
// profile headers.
HeaderList anthropic_headers(const std::optional<ResolvedCredential>& credential,
                             std::string_view anthropic_version,
                             const HeaderList& profile_headers);

// The names in `headers` that a redirect to another origin must not carry:
// every one but the protocol headers the layer sets itself (content-type,
// anthropic-version). The list of a model call holds the credential
// (Authorization or x-api-key) and the profile's headers, and a profile
// header may carry a key of its own.
std::vector<std::string> credential_header_names(const HeaderList& headers);

// Keeps the secrets of a request's headers as held by this process
// (base::hold_secret): the credential of an Authorization header (the value
// and the token after its scheme) and the value of every header whose name
// looks secret (x-api-key, a profile's own token header). Errors never show
// them again, and fetches that would carry them out ask first.
void hold_header_secrets(const HeaderList& headers);

// Merges `profile` into `list` in order: a protected name is refused with a
// warning, a name already present (ASCII case ignored) gets the profile's
// value in place, any other header is appended as written.
HeaderList merge_profile_headers(HeaderList list, const HeaderList& profile);

}  // namespace brelm::llm
