// Names and texts of MCP tools as the model sees them: the public name
// "mcp__<server>__<tool>", the check that keeps unusable names away from
// model requests, the name clash checks before registration, and the
// rendering of a tool result.
// Pure functions; the registry look-ups take the registry's own lock.
#pragma once

#include <set>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "mcp_client/transport.h"
#include "tools/registry.h"
#include "tools/tool.h"

namespace brelm::mcp {

// "mcp__" + server + "__" + tool; a tool name that is empty or holds "__"
// gets "__" and 12 hex digits of SHA-256(server + "/" + tool) appended so
// that distinct names stay distinct. Nothing is replaced or cut.
std::string public_name(std::string_view server, std::string_view tool);

// Whether a model provider accepts `name` as a tool name:
// ^[A-Za-z0-9_-]{1,64}$, ASCII only.
bool is_valid_public_name(std::string_view name);

// Fails (McpError kTool) on the first name given twice in `tools`, or on
// the first name the registry already holds that is not in `owned`.
// Changes nothing.
mcp_client::McpStatus tool_names_dedupe(const tools::ToolRegistry& registry,
                                        const std::vector<std::shared_ptr<tools::Tool>>& tools,
                                        const std::set<std::string, std::less<>>& owned);

// Registers every tool after checking that none is known to the registry;
// on error nothing is registered.
mcp_client::McpResult<std::vector<tools::Disposer>> register_tools_shared(
    tools::ToolRegistry& registry, std::vector<std::shared_ptr<tools::Tool>> tools);

// The text the model gets for a call's canonical output: a notice marking
// the content as untrusted, two line feeds, then one line per content item
// (text as is, images and resources named, anything else as compact JSON
// in brackets). Over 32000 bytes: the first 31944 characters and a note
// that it was cut. Never fails.
std::string render_mcp_output(const json::Value& output);

}  // namespace brelm::mcp
