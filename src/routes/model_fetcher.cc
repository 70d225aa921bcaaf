/*
 * Obtains the model list of a preset channel over HTTP and keeps it in a cache file. fetch_models
 * resolves a credential, tries a cache still within the ttl, then calls fetch_list, and on failure
 * may read the cache again without the age check. fetch_list builds the request from models_url
 * and auth_headers and passes the parsed reply to dialects::decode. Cache jobs go through
 * run_cache_job to the blocking pool, so file work does not stall the coroutine's executor.
 * load_channel_models repeats this per route and keys the results by route id.
 */
#include "routes/model_fetcher.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <functional>

#include "json/value.h"
#include "llm/adapter.h"
#include "llm/http_error.h"
#include "log/log.h"
#include "routes/builder.h"
#include "routes/dialects.h"
#include "routes/registry.h"

namespace brelm::routes::model_fetcher {

namespace {

constexpr std::string_view kTarget = "llm::model_fetcher";
using llm::LlmError;

// What a cache job hands back. Empty models means no usable list, and timestamp is filled only
// alongside models. The write job returns an empty one just to fit the common job signature.
struct CacheRead {
  std::optional<ModelList> models;
  std::optional<std::string> timestamp;
};

}  // namespace

std::string_view debug_name(FetchSource s) {
  switch (s) {
    case FetchSource::kApi: return "Api";
    case FetchSource::kCache: return "Cache";
    case FetchSource::kStatic: return "Static";
    case FetchSource::kUnavailable: return "Unavailable";
  }
  // Reached only by a value outside the enumerators; with no default in the switch, compilers can
  // warn when a new enumerator lacks a case.
  return "Unavailable";
}

llm::HeaderList auth_headers(const llm::ResolvedCredential& credential, config::LlmApi api) {
  if (!credential.oauth && api == config::LlmApi::kAnthropicMessages) {
    return {{"x-api-key", credential.secret}, {"anthropic-version", "2023-06-01"}};
  }
  return {{"authorization", "Bearer " + credential.secret}};
}

std::string models_url(const config::LlmPresetChannel& channel, config::LlmApi api) {
  std::string url;
  if (channel.models_endpoint) {
    url = *channel.models_endpoint;
  } else {
    url = llm::normalize_openai_base_url(channel.base_url) + "/models";
    if (api == config::LlmApi::kAnthropicMessages) url += "?limit=1000";
  }
  // Matters only for an explicit models_endpoint, since the other branch has already added
  // "/models". An endpoint ending in /v1 comes out ending in /v1/models.
  if (url.find("/models") == std::string::npos) url += "/models";
  return url;
}

namespace {

// Runs one cache job on the blocking pool; a job that fails counts as "no
// cache". The job is a named value so that no temporary of it lives across
// the suspension.
boost::asio::awaitable<CacheRead> run_cache_job(async::BlockingPool& pool,
                                                std::function<CacheRead()> job) {
  try {
    co_return co_await pool.spawn_blocking(std::move(job));
  } catch (const std::exception&) {
    co_return CacheRead{};
  }
}

CacheRead read_fresh(const std::filesystem::path& path, std::chrono::nanoseconds ttl) {
  CacheRead out;
  out.models = read_cache(path);
  // An expired list is dropped before the timestamp is read, so with a ttl of one hour a
  // two-hour-old file gives an entirely empty result and the caller goes on to the network.
  if (out.models && is_cache_expired(path, ttl)) out.models.reset();
  if (out.models) out.timestamp = read_cache_timestamp(path);
  return out;
}

// The same read without the age check, for use once a fetch has failed: an old list is preferred
// to none.
CacheRead read_stale(const std::filesystem::path& path) {
  CacheRead out;
  out.models = read_cache(path);
  if (out.models) out.timestamp = read_cache_timestamp(path);
  return out;
}

// One GET of the channel's list, decoded; every failure as an LlmError.
boost::asio::awaitable<base::Result<ModelList, LlmError>> fetch_list(
    const config::LlmPresetChannel& channel, config::LlmApi api, const llm::HttpClient& client,
    const std::optional<llm::ResolvedCredential>& credential) {
  http::Request request;
  request.url = models_url(channel, api);
  // Without a credential no authentication header is added and the request goes out anonymously.
  if (credential) request.headers = auth_headers(*credential, api);
  request.sensitive_headers = llm::credential_header_names(request.headers);
  llm::hold_header_secrets(request.headers);
  request.timeouts.request = client.settings().timeout;
  request.max_body_bytes = kModelListBodyLimit;
  auto response = co_await client.client()->send(std::move(request));
  if (!response) {
    if (response.error().is_timeout()) {
      // The cast truncates to whole seconds: 30000 ms is reported as 30, and 1500 ms would be 1.
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(client.settings().timeout);
      co_return base::Fail(LlmError::timeout(static_cast<std::uint64_t>(secs.count())));
    }
    co_return base::Fail(
        LlmError::provider(fmt::format("http request failed: {}", response.error().message)));
  }
  // Read first because the response is moved into read_error_body below, while the status is still
  // needed to classify the error.
  const int status = response->status();
  if (status < 200 || status > 299) {
    std::string text =
        co_await llm::read_error_body(std::move(*response), client.settings().timeout);
    co_return base::Fail(llm::classify_http_error(static_cast<std::uint16_t>(status), text));
  }
  auto body = co_await response->read_all();
  if (!body) {
    co_return base::Fail(
        LlmError::provider(fmt::format("failed to parse json: {}", body.error().message)));
  }
  auto value = json::Value::parse(*body);
  if (!value) {
    co_return base::Fail(
        LlmError::provider(fmt::format("failed to parse json: {}", value.error().to_string())));
  }
  // The dialect is looked at only after the request has been made, so a name that decode does not
  // know surfaces here as a provider error.
  const std::string dialect = channel.models_dialect.value_or(std::string(dialects::kOpenRouter));
  auto models = dialects::decode(dialect, std::move(*value));
  if (!models) co_return base::Fail(LlmError::provider(std::move(models).error()));
  co_return std::move(*models);
}

}  // namespace

boost::asio::awaitable<FetchResult> fetch_models(std::chrono::nanoseconds ttl,
                                                 const config::LlmPresetChannel& channel,
                                                 std::string preset_id, config::LlmApi api,
                                                 const FetchContext& ctx,
                                                 llm::CredentialResolver& credentials) {
  // Nothing when an id cannot name a cache folder: the cache is skipped.
  const std::optional<std::filesystem::path> path =
      cache_file_path(ctx.cache_dir, preset_id, channel.id);

  std::optional<llm::ResolvedCredential> credential;
  auto resolved = co_await credentials.resolve();
  // A resolver error and a successful but empty answer are treated alike: both leave credential
  // empty.
  if (resolved && *resolved) credential = std::move(**resolved);
  if (!credential) {
    BRELM_DEBUG(kTarget, "model fetch auth resolve failed -- fetching unauthenticated",
                {{"preset", preset_id}, {"channel", channel.id}});
    // The hosted channel is only for users who signed in: without a grant
    // nothing is sent there, not even an anonymous list request.
    if (channel.default_auth == config::AuthStrategyKind::kUserGrant) {
      // This return also comes before any cache read, so a cached list is not shown without a
      // grant.
      FetchResult dormant{{}, FetchSource::kUnavailable, std::nullopt, std::string(kNoCredentialReason)};
      co_return dormant;
    }
  }

  // A zero ttl skips this read and forces a request; a good reply is still written to the cache.
  if (credential && path && ttl != std::chrono::nanoseconds::zero()) {
    // The job captures copies of the path and ttl, so on the pool thread it does not depend on
    // this coroutine's frame.
    std::function<CacheRead()> job = [path = *path, ttl] { return read_fresh(path, ttl); };
    CacheRead fresh = co_await run_cache_job(ctx.blocking, std::move(job));
    if (fresh.models) {
      FetchResult hit{std::move(*fresh.models), FetchSource::kCache, std::move(fresh.timestamp),
                      std::nullopt};
      co_return hit;
    }
  }

  auto fetched = co_await fetch_list(channel, api, ctx.client, credential);
  if (fetched) {
    std::string at = current_iso8601();
    // The list is good whether or not it could be kept.
    if (path) {
      // The list is copied into the job, not moved, because *fetched is still returned below. The
      // job is awaited, so the write attempt is over before the caller gets its result.
      std::function<CacheRead()> job = [path = *path, models = *fetched] {
        (void)write_cache(path, models);
        return CacheRead{};
      };
      (void)co_await run_cache_job(ctx.blocking, std::move(job));
    }
    FetchResult ok{std::move(*fetched), FetchSource::kApi, std::move(at), std::nullopt};
    co_return ok;
  }

  const std::string error = fetched.error().message;
  if (!credential) {
    BRELM_DEBUG(kTarget,
                "unauthenticated model fetch failed -- no cached fallback without a credential",
                {{"preset", preset_id}, {"channel", channel.id}, {"error", error}});
    FetchResult none{{}, FetchSource::kUnavailable, std::nullopt, error};
    co_return none;
  }
  BRELM_WARN(kTarget, "model fetch failed -- trying stale cache",
             {{"preset", preset_id}, {"channel", channel.id}, {"error", error}});
  CacheRead stale;
  if (path) {
    std::function<CacheRead()> job = [path = *path] { return read_stale(path); };
    stale = co_await run_cache_job(ctx.blocking, std::move(job));
  }
  if (stale.models) {
    // A stale hit carries no error: the fetch failure is visible only in the log, and the age of
    // the list only through fetched_at.
    FetchResult hit{std::move(*stale.models), FetchSource::kCache, std::move(stale.timestamp),
                    std::nullopt};
    co_return hit;
  }
  FetchResult none{{}, FetchSource::kUnavailable, std::nullopt, error};
  co_return none;
}

boost::asio::awaitable<std::unordered_map<std::string, FetchResult>> load_channel_models(
    std::chrono::nanoseconds ttl, const catalog::Catalog& presets,
    const std::vector<config::ProviderProfile>& routes, std::shared_ptr<cred::CredentialStore> store,
    std::shared_ptr<OAuthTokenExchanger> exchanger, std::filesystem::path cache_dir,
    async::BlockingPool& blocking, llm::HttpClientEnv http_env) {
  std::unordered_map<std::string, FetchResult> out;
  llm::HttpSettings settings{llm::Millis(30000), llm::Millis(300000), 0, config::RetryMode::kNormal};
  auto client = llm::HttpClient::create(co_await boost::asio::this_coro::executor, settings,
                                        std::move(http_env));
  if (!client) {
    BRELM_WARN(kTarget, "failed to create http client for model fetch",
               {{"error", client.error().message}});
    // Without a client no route gets an entry, not even one marked unavailable.
    co_return out;
  }
  FetchContext ctx{*client, blocking, cache_dir};
  for (const config::ProviderProfile& route : routes) {
    // A route that lacks a provider or channel, or names one not in the catalog, gets no entry. A
    // failed fetch does get one, with source kUnavailable.
    if (!route.provider || !route.channel) continue;
    const auto* preset = catalog::find_preset(presets, *route.provider);
    const auto* channel = preset ? preset->channel(*route.channel) : nullptr;
    if (!channel) continue;
    // Held in a local because fetch_models takes the resolver by reference and it must live until
    // that coroutine finishes.
    auto resolver = build_resolver_for_profile(route, presets, store, exchanger);
    FetchResult result = co_await fetch_models(ttl, *channel, *route.provider, preset->api, ctx,
                                               *resolver);
    if (!result.models.empty()) {
      BRELM_DEBUG(kTarget, "loaded models for preset channel route",
                  {{"route", route.id},
                   {"preset", *route.provider},
                   {"channel", *route.channel},
                   {"count", static_cast<std::uint64_t>(result.models.size())},
                   {"source", debug_name(result.source)}});
    }
    // Comes after the log call, which still reads result. If two routes share an id, the later one
    // replaces the earlier.
    out.insert_or_assign(route.id, std::move(result));
  }
  co_return out;
}

std::unordered_map<std::string, ModelList> models_only(
    const std::unordered_map<std::string, FetchResult>& results) {
  std::unordered_map<std::string, ModelList> out;
  // A failed fetch keeps its id with an empty list, so the output has the same ids as results.
  for (const auto& [id, r] : results) out.emplace(id, r.models);
  return out;
}

}  // namespace brelm::routes::model_fetcher
