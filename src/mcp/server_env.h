// What a configured MCP server is started or reached with: "${env:NAME}"
// interpolation of configured values, the environment of a stdio child,
// and the checks of one server entry.
// Pure functions over their arguments and the process environment (read at
// call time); safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"
#include "config/mcp.h"
#include "mcp_client/transport.h"

namespace brelm::mcp {

using TextMap = std::map<std::string, std::string>;
using EnvSnapshot = std::unordered_map<std::string, std::string>;

// Replaces each "${env:NAME}" by NAME's value. An unset (or not UTF-8)
// variable leaves its pattern as written and warns once per occurrence; an
// unterminated pattern stays silently; substituted values are not scanned
// again. There is no escape.
std::string interpolate_str(std::string_view text);
TextMap interpolate_map(const TextMap& values);

// The process environment now; of a name given twice the later one wins.
EnvSnapshot current_env();

// The variables that may be handed to a child: names that neither look
// secret nor begin with "BRELM_" or the product prefix.
TextMap scrub_ambient(const EnvSnapshot& env);

// The child's whole environment: scrubbed ambient, then the configured
// `env` (raw, warned about when a name looks secret), then the auth
// strategy's variables, each layer replacing the ones below it.
TextMap build_child_env(const EnvSnapshot& ambient, const TextMap& configured,
                        const TextMap& auth_env);

// Whether `name` is a usable server name: 1 to 32 of [A-Za-z0-9_-].
bool is_valid_server_name(std::string_view name);

// The entry's name and its transport/auth combination; the first failing
// check decides, as McpError kConfig.
mcp_client::McpStatus validate_server(std::string_view name,
                                      const config::McpServerConfig& entry);

}  // namespace brelm::mcp
