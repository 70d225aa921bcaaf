// What the MCP administration methods show of a server entry: its client
// form (the settings form with the members that carry nothing left out)
// with every `env` and `headers` value masked, and the warnings about how
// it is configured. Pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/mcp.h"
#include "json/value.h"

namespace brelm::rpc {

// "stdio" or "streamable-http".
std::string_view mcp_transport_word(const config::McpServerConfig& entry);

// The entry as a client sees it: `transport`, the common members
// (`tools` only when it restricts anything, `auth` only when set) and the
// transport's members (`cwd` when set, `env` and `headers` when not empty,
// `args` always); every value under `env` and `headers` is "***". Fails
// only when the entry cannot be written as JSON.
base::Result<json::Value, base::Error> redact_config(const config::McpServerConfig& entry);

// The entry's configuration warnings (an API key sent in the URL query).
std::vector<std::string> config_warnings(const config::McpServerConfig& entry);

// Replaces each `env` or `headers` value of `entry` that is exactly the
// mask by the value of the same key in `stored` (the settings file's entry
// of that name), else in `running` (the entry the server runs with); a
// masked value neither holds is kept as sent. Either may be null.
void keep_masked_secrets(config::McpServerConfig& entry, const config::McpServerConfig* stored,
                         const config::McpServerConfig* running);

// `message` with every occurrence of each non-empty secret (and of its
// form-encoded spelling) replaced by "***".
std::string mask_secrets(std::string message, const std::vector<std::string_view>& secrets);

}  // namespace brelm::rpc
