// LlmAdapter: the object that serves one LLM route, speaking one provider
// wire API against one base URL with one credential resolver and a fixed
// model list. The route builder creates one per route and shares it; it
// never changes afterwards, so any number of calls may run on it at once.
//
// stream() runs one model call end to end: it maps the reasoning effort,
// translates the request, resolves the credential, posts with retries
// (forcing one credential refresh after a 401 to an OAuth token), reads the
// server-sent events, hands every parsed chunk to `on_chunk` in order, and
// applies the API's end-of-stream rule. It ends in success or exactly one
// LlmError; chunks handed on before a failure stay handed on. Destroying
// the coroutine ends the call at once and closes the response.
//
// Lifetimes: the adapter must outlive its stream() calls (callers hold the
// shared_ptr the registry handed out). `on_chunk` runs on the calling task,
// one chunk at a time; the call reads no input while it runs.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/enums.h"
#include "config/llm.h"
#include "llm/credential.h"
#include "llm/effort.h"
#include "llm/error.h"
#include "llm/headers.h"
#include "llm/http_client.h"
#include "llm/request.h"
#include "llm/stream.h"

namespace brelm::llm {

// A model of the route as the session's model selection sees it.
struct ResolvedModel {
  std::string id;
  std::string name;
  std::vector<std::string> reasoning_efforts;  // level ids, in the entry's order
  std::vector<config::Modality> input_modalities;
  std::uint32_t context_window = 0;
  std::uint32_t max_tokens = 0;
  friend bool operator==(const ResolvedModel&, const ResolvedModel&) = default;
};

using ChunkSink = std::function<void(StreamChunk)>;

class LlmAdapter {
 public:
  virtual ~LlmAdapter() = default;

  virtual std::string_view provider_name() const = 0;
  virtual config::LlmApi api() const = 0;
  // A copy of the model list, in stored order.
  virtual ModelList list_models() const = 0;
  // The first model whose id equals `model` byte for byte, or ModelUnavailable.
  virtual base::Result<ResolvedModel, LlmError> resolve_model(std::string_view model) const = 0;
  // The model-selection check against this route's models.
  virtual base::Result<void, LlmError> prepare_call(
      std::string_view model, const std::optional<std::string>& effort) const = 0;
  // One model call; see the file comment. `request` is the call's own copy.
  virtual boost::asio::awaitable<base::Result<void, LlmError>> stream(
      LlmRequest request, ChunkSink on_chunk, RetryObserver retry_observer) const = 0;
};

// What every adapter is built from.
struct AdapterConfig {
  std::string provider_name;  // the route id
  std::string base_url;
  std::shared_ptr<CredentialResolver> credentials;  // null: no credential is sent
  ModelList models;
  HttpSettings http;
  HeaderList headers;  // the profile's extra headers, in ascending name order
  HttpClientEnv http_env;
};

// Builds the header list for one credential (or none).
using HeaderBuilder = std::function<HeaderList(const std::optional<ResolvedCredential>&)>;

// The state and the first five operations the three adapters share.
class AdapterBase : public LlmAdapter {
 public:
  std::string_view provider_name() const override { return provider_name_; }
  ModelList list_models() const override { return models_; }
  base::Result<ResolvedModel, LlmError> resolve_model(std::string_view model) const override;
  base::Result<void, LlmError> prepare_call(
      std::string_view model, const std::optional<std::string>& effort) const override;

  const std::string& base_url() const { return base_url_; }
  const HttpClient& client() const { return client_; }

 protected:
  AdapterBase(AdapterConfig config, HttpClient client, std::string base_url);

  // Posts `body` and reads the answer's events into `on_chunk`. An answer
  // whose stream breaks off or falls silent is asked again from its start,
  // on the same retries as the POST's (RetryNotice::restarts_stream).
  boost::asio::awaitable<base::Result<void, LlmError>> post_and_read(
      const std::string& url, http::BodyPieces body, const HeaderBuilder& build,
      const RetryObserver& retry_observer, const ChunkSink& on_chunk) const;

  std::string provider_name_;
  std::string base_url_;
  std::shared_ptr<CredentialResolver> credentials_;
  ModelList models_;
  HeaderList headers_;
  HttpClient client_;
};

// Removes trailing "/" and makes sure the URL ends in "/v1" (appending it
// when it does not): "https://x/v1/" -> "https://x/v1", "https://x/v2" ->
// "https://x/v2/v1", "" -> "/v1".
std::string normalize_openai_base_url(std::string_view base_url);


// Resolves the credential and posts `body`, written out once here (the
// request's one copy while the answer streams); on a 401 to an OAuth
// credential logs a warning, forces one refresh and posts once more. A
// second 401 becomes OAuthSessionExpired with the resolver's id.
// `observer` must outlive the awaitable; `budget` (optional) carries the
// call's retries (HttpClient::post_stream).
boost::asio::awaitable<base::Result<http::Response, LlmError>> post_stream_with_oauth_retry(
    const HttpClient& client, CredentialResolver& credentials, const std::string& url,
    json::Value body, const HeaderBuilder& build_headers, const RetryObserver* observer);
// The same with the body already written out, as pieces.
boost::asio::awaitable<base::Result<http::Response, LlmError>> post_stream_with_oauth_retry(
    const HttpClient& client, CredentialResolver& credentials, const std::string& url,
    http::BodyPieces body, const HeaderBuilder& build_headers, const RetryObserver* observer,
    RetryBudget* budget = nullptr);

// The OpenAI chat-completions adapter.
class OpenAiCompletionsAdapter final : public AdapterBase {
 public:
  // Fails only when the HTTP client cannot be built.
  static base::Result<std::shared_ptr<OpenAiCompletionsAdapter>, LlmError> create(
      boost::asio::any_io_executor executor, AdapterConfig config, bool zai_thinking,
      bool send_prompt_cache_key);

  config::LlmApi api() const override { return config::LlmApi::kOpenAiCompletions; }
  boost::asio::awaitable<base::Result<void, LlmError>> stream(
      LlmRequest request, ChunkSink on_chunk, RetryObserver retry_observer) const override;

  bool zai_thinking() const { return zai_thinking_; }
  bool send_prompt_cache_key() const { return send_prompt_cache_key_; }

 private:
  OpenAiCompletionsAdapter(AdapterConfig config, HttpClient client, bool zai_thinking,
                           bool send_prompt_cache_key);
  // Whether the left-out server tools of this request are worth a log
  // line. Tools the user's settings asked for: once per process, whatever
  // the route or conversation (the translator warns). Tools only the
  // default offered: once per conversation (its prompt cache key names the
  // session), not at every step, always for a request without a key (the
  // translator's debug line).
  bool omission_worth_logging(const LlmRequest& request) const;

  bool zai_thinking_;
  bool send_prompt_cache_key_;
  mutable std::mutex omitted_mu_;
  mutable std::set<std::string> omitted_for_;  // guarded by omitted_mu_
};

// The OpenAI responses adapter.
class OpenAiResponsesAdapter final : public AdapterBase {
 public:
  // Fails only when the HTTP client cannot be built.
  static base::Result<std::shared_ptr<OpenAiResponsesAdapter>, LlmError> create(
      boost::asio::any_io_executor executor, AdapterConfig config);

  config::LlmApi api() const override { return config::LlmApi::kOpenAiResponses; }
  boost::asio::awaitable<base::Result<void, LlmError>> stream(
      LlmRequest request, ChunkSink on_chunk, RetryObserver retry_observer) const override;

 private:
  OpenAiResponsesAdapter(AdapterConfig config, HttpClient client, std::string base_url);
};

// The Anthropic messages adapter. Its base URL is kept as configured, less
// trailing "/" (so "https://x/" posts to "https://x/v1/messages").
class AnthropicAdapter final : public AdapterBase {
 public:
  // Fails only when the HTTP client cannot be built.
  static base::Result<std::shared_ptr<AnthropicAdapter>, LlmError> create(
      boost::asio::any_io_executor executor, AdapterConfig config,
      std::optional<std::string> prompt_cache_ttl, bool allow_unsigned_thinking_replay);

  config::LlmApi api() const override { return config::LlmApi::kAnthropicMessages; }
  boost::asio::awaitable<base::Result<void, LlmError>> stream(
      LlmRequest request, ChunkSink on_chunk, RetryObserver retry_observer) const override;

  const std::optional<std::string>& prompt_cache_ttl() const { return prompt_cache_ttl_; }
  bool allow_unsigned_thinking_replay() const { return allow_unsigned_thinking_replay_; }

 private:
  AnthropicAdapter(AdapterConfig config, HttpClient client, std::string base_url,
                   std::optional<std::string> prompt_cache_ttl, bool allow_unsigned_thinking_replay);
  std::optional<std::string> prompt_cache_ttl_;
  bool allow_unsigned_thinking_replay_;
};

// Removes every trailing "/" of an Anthropic base URL.
std::string normalize_anthropic_base_url(std::string_view base_url);

namespace openai_completions {

// Effort mapping of the chat-completions frame, applied to the call's copy:
// the wire value of the chosen level (under zai thinking an explicit "off"
// stays "off"), then the default "off" level for a request without choice.
void prepare_effort(const ModelList& models, LlmRequest& request, bool zai_thinking);

}  // namespace openai_completions

}  // namespace brelm::llm
