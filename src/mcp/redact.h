// Texts made from MCP client errors for keeping and showing, and the
// percent-encoding of API keys that travel in a URL query.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "mcp_client/error.h"

namespace brelm::mcp {

// The error's display text with the value behind every secret-like word
// ("bearer", "token", "secret", "password", "api_key", "api-key", "apikey",
// ASCII case ignored, also inside longer words) replaced by "***", then cut
// to 500 characters. A value is only redacted when tab, space, ':' or '='
// separate it from the word; it runs up to white space, one of "&'),; or
// the end. Everything else is copied as it stands.
std::string sanitize_error(const mcp_client::McpError& error);

// The same redaction applied to any text (no cut).
std::string redact_secrets(std::string_view text);

// Every byte but A-Z, a-z, 0-9 and "-._~" as %XX (upper-case hex); a space
// becomes %20.
std::string encode_query_component(std::string_view bytes);

}  // namespace brelm::mcp
