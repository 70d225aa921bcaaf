// What the LLM route methods share with the other methods that name a
// credential (the MCP server upsert warns about shared keys the same way).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/llm.h"

namespace brelm::server {
struct AppState;  // server/state.h
}

namespace brelm::rpc {

// The preset catalogue of the state's preset directory, read on the
// blocking pool; empty when the job fails.
boost::asio::awaitable<std::vector<config::LlmPresetCatalogEntry>> load_catalog(
    const server::AppState& state);

// The `llm.providers` entries of settings.yaml as the file holds them (its
// last good content when it does not read).
boost::asio::awaitable<std::vector<config::ProviderProfile>> load_explicit_providers(
    const server::AppState& state);

// The credential name holding the route's API key: `api_key_env` when set;
// else, for a custom route or a preset channel that takes an API key, the
// name derived from the route id; none for a route that signs in (or names
// an unknown preset or channel). Pure.
std::optional<std::string> route_effective_api_key_ref(
    const config::ProviderProfile& profile,
    const std::vector<config::LlmPresetCatalogEntry>& presets);

// Who else uses `key_ref`, in order: "llm route '{id}'" for each merged
// route, then "mcp server '{name}'" for each user-scope MCP server with an
// API-key auth; `name` (the entry being saved) is skipped in both. Never
// fails: what cannot be read counts as nothing.
boost::asio::awaitable<std::vector<std::string>> shared_key_ref_warnings(
    const server::AppState& state, std::string name, std::string key_ref);

}  // namespace brelm::rpc
