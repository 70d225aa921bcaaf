// Fetching the model lists of preset channels from their providers, with
// the on-disk cache (models_cache.h) in front and behind.
//
// fetch_models() asks one channel's endpoint once (no retry), decodes the
// reply in the channel's dialect and rewrites the cache; a fresh cache
// answers without any request, and a failed fetch falls back to the cache
// whatever its age. Both cache paths need a credential: without one the
// provider is asked unauthenticated and a failure ends in `Unavailable`.
// load_channel_models() does that for every preset channel route, one
// route after another.
//
// Log target "llm::model_fetcher". File work runs on the blocking pool
// given by the caller, one job at a time. Never fails: every failure ends
// in a FetchResult.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "async/runtime.h"
#include "llm/credential.h"
#include "llm/headers.h"
#include "llm/http_client.h"
#include "protocol/session.h"
#include "routes/catalog.h"
#include "routes/memory_credential_store.h"
#include "routes/models_cache.h"

namespace brelm::routes::model_fetcher {

// Where a list came from: the one enumeration the session events also
// carry. JSON texts "api", "cache", "static", "unavailable"; debug texts
// Api, Cache, Static, Unavailable.
using FetchSource = protocol::event::ModelListSource;
using ModelListSource = protocol::event::ModelListSource;
std::string_view debug_name(FetchSource s);

// The largest model-list body read; a longer one fails the fetch.
inline constexpr std::uint64_t kModelListBodyLimit = 8 * 1024 * 1024;

struct FetchResult {
  ModelList models;
  FetchSource source = FetchSource::kUnavailable;
  std::optional<std::string> fetched_at;  // timestamp text
  std::optional<std::string> error;       // set for kUnavailable
  friend bool operator==(const FetchResult&, const FetchResult&) = default;
};

// "authorization: Bearer <secret>" for a bearer credential or any API but
// Anthropic messages, which gets "x-api-key" and "anthropic-version".
llm::HeaderList auth_headers(const llm::ResolvedCredential& credential, config::LlmApi api);

// The list URL of a channel: its models_endpoint, else the normalised base
// URL + "/models" (+ "?limit=1000" for Anthropic messages); "/models" is
// appended to a URL that does not contain it.
std::string models_url(const config::LlmPresetChannel& channel, config::LlmApi api);

struct FetchContext {
  const llm::HttpClient& client;
  async::BlockingPool& blocking;
  std::filesystem::path cache_dir;
};

boost::asio::awaitable<FetchResult> fetch_models(std::chrono::nanoseconds ttl,
                                                 const config::LlmPresetChannel& channel,
                                                 std::string preset_id, config::LlmApi api,
                                                 const FetchContext& ctx,
                                                 llm::CredentialResolver& credentials);

// Every preset channel route of `routes` found in `presets`, fetched in
// order with one HTTP client (30 s request timeout, no retries).
boost::asio::awaitable<std::unordered_map<std::string, FetchResult>> load_channel_models(
    std::chrono::nanoseconds ttl, const catalog::Catalog& presets,
    const std::vector<config::ProviderProfile>& routes, std::shared_ptr<cred::CredentialStore> store,
    std::shared_ptr<OAuthTokenExchanger> exchanger, std::filesystem::path cache_dir,
    async::BlockingPool& blocking, llm::HttpClientEnv http_env = {});

std::unordered_map<std::string, ModelList> models_only(
    const std::unordered_map<std::string, FetchResult>& results);

}  // namespace brelm::routes::model_fetcher
