/*
 * Sends chat requests to three kinds of provider API and passes the streamed reply to the caller's
 * chunk sink. Each stream() settles the reasoning effort, translates the request into body pieces,
 * and hands them to post_and_read() with a URL and a header builder. That function posts through
 * post_stream_with_oauth_retry(), which may refresh a rejected credential, and starts over when
 * the connection breaks while the reply is read. Adapters come from create(), which reports a
 * failed HTTP client setup before any adapter exists. The coroutines and header builders use
 * `this`, so an adapter must live until its streams have finished.
 */
#include "llm/adapter.h"

#include <fmt/format.h>

#include <atomic>

#include "json/writer.h"
#include "llm/anthropic.h"
#include "llm/http_error.h"
#include "llm/openai_completions.h"
#include "llm/openai_responses.h"
#include "llm/provider_stream.h"
#include "llm/sse.h"
#include "log/log.h"

namespace brelm::llm {

namespace asio = boost::asio;

namespace {

// Stands in when a route was built without a resolver: it sends no
// credential at all.
class NoCredential final : public CredentialResolver {
 public:
  explicit NoCredential(std::string id) : id_(std::move(id)) {}
  std::string id() const override { return id_; }
  asio::awaitable<base::Result<std::optional<ResolvedCredential>, AuthError>> resolve() override {
    // A success holding no credential, not an error: the request still goes out, and the header
    // builder is given an empty optional.
    co_return std::optional<ResolvedCredential>();
  }
  asio::awaitable<base::Result<ResolvedCredential, AuthError>> force_refresh(std::string) override {
    // post_stream_with_oauth_retry() does not get here with this resolver, because it gives up on
    // a 401 when there was no credential to refresh.
    co_return base::Fail(AuthError{AuthError::Kind::kRefreshFailed, id_, "no credential source"});
  }

 private:
  std::string id_;
};

}  // namespace

// Brings the accepted spellings to one form ending in "/v1", with no slash after it: "host",
// "host/" and "host/v1/" all become "host/v1". The stream() methods then append their path with a
// leading slash.
std::string normalize_openai_base_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string out(base_url);
  if (out.size() >= 3 && out.ends_with("/v1")) return out;
  out += "/v1";
  return out;
}

// The fallback resolver takes its id from provider_name_, as config.provider_name has been moved
// from by then. This needs provider_name_ to be declared before credentials_, since members are
// initialised in declaration order.
AdapterBase::AdapterBase(AdapterConfig config, HttpClient client, std::string base_url)
    : provider_name_(std::move(config.provider_name)),
      base_url_(std::move(base_url)),
      credentials_(config.credentials ? std::move(config.credentials)
                                      : std::make_shared<NoCredential>(provider_name_)),
      models_(std::move(config.models)),
      headers_(std::move(config.headers)),
      client_(std::move(client)) {}

base::Result<ResolvedModel, LlmError> AdapterBase::resolve_model(std::string_view model) const {
  const config::ModelInfo* m = find_model(models_, model);
  if (m == nullptr) {
    return base::Fail(LlmError::model_unavailable(provider_name_, std::string(model)));
  }
  // Filled by position, so the order must match the fields of ResolvedModel. The efforts start
  // empty and receive only the ids, in the order the model lists them.
  ResolvedModel out{m->id, m->name, {}, m->input_modalities, m->context_window, m->max_tokens};
  for (const auto& e : m->reasoning_efforts) out.reasoning_efforts.push_back(e.id);
  return out;
}

// Checks the model and effort against the configured list without sending anything. The stream()
// methods do not call it themselves.
base::Result<void, LlmError> AdapterBase::prepare_call(
    std::string_view model, const std::optional<std::string>& effort) const {
  return check_model_selection(provider_name_, model, effort, models_);
}

// The tree is taken by value: only a caller that moves it in gets the memory back during the
// stream, since a copied tree stays alive on the caller's side.
asio::awaitable<base::Result<http::Response, LlmError>> post_stream_with_oauth_retry(
    const HttpClient& client, CredentialResolver& credentials, const std::string& url,
    json::Value tree, const HeaderBuilder& build_headers, const RetryObserver* observer) {
  // The text is made at its final size and the tree it came from goes
  // before the call: a long conversation is held once while it streams.
  http::BodyPieces body{http::BodyPiece::plain(std::make_shared<const std::string>(json::to_string_exact(tree)))};
  tree = json::Value();
  co_return co_await post_stream_with_oauth_retry(client, credentials, url, std::move(body),
                                                  build_headers, observer);
}

// Calls post_stream() once, and a second time only after a 401 on an OAuth credential. The client,
// resolver, URL and header builder are held by reference across suspensions, so the caller must
// keep them alive until the result arrives.
asio::awaitable<base::Result<http::Response, LlmError>> post_stream_with_oauth_retry(
    const HttpClient& client, CredentialResolver& credentials, const std::string& url,
    http::BodyPieces body, const HeaderBuilder& build_headers, const RetryObserver* observer,
    RetryBudget* budget) {
  auto resolved = co_await credentials.resolve();
  if (!resolved) co_return base::Fail(to_llm_error(resolved.error()));
  std::optional<ResolvedCredential> credential = std::move(*resolved);

  // The body is not moved here because the second post may need it again.
  auto first = co_await client.post_stream(url, build_headers(credential), body, observer, budget);
  if (first) co_return std::move(*first);
  const LlmError& err = first.error();
  // The kind is tested first, so the status counts only for an HTTP error. A 401 without a
  // credential, or with one that is not OAuth, goes back to the caller unchanged.
  if (err.kind != LlmError::Kind::kHttp || err.status != 401 || !credential ||
      !credential->oauth) {
    co_return base::Fail(std::move(first).error());
  }

  BRELM_WARN("llm::http", "llm request rejected with 401 -- forcing oauth refresh and retrying once",
             {{"source", credentials.id()}});
  // Passes along the secret that was just rejected. If the refresh fails, the caller sees that
  // failure in place of the 401.
  auto refreshed = co_await credentials.force_refresh(credential->secret);
  if (!refreshed) co_return base::Fail(to_llm_error(refreshed.error()));
  credential = std::move(*refreshed);

  // The headers are built anew to carry the refreshed credential, while the budget carries on from
  // the first post.
  auto second = co_await client.post_stream(url, build_headers(credential), body, observer, budget);
  if (second) co_return std::move(*second);
  // A second 401 means the fresh credential was refused too, so it is reported as an expired
  // session and not refreshed again. Another outcome keeps its own error: 401 then 500 returns the
  // 500.
  if (second.error().kind == LlmError::Kind::kHttp && second.error().status == 401) {
    co_return base::Fail(LlmError::oauth_session_expired(credentials.id()));
  }
  co_return base::Fail(std::move(second).error());
}

asio::awaitable<base::Result<void, LlmError>> AdapterBase::post_and_read(
    const std::string& url, http::BodyPieces body, const HeaderBuilder& build,
    const RetryObserver& retry_observer, const ChunkSink& on_chunk) const {
  // One budget for the whole call: the posts and the restarts after a broken stream share it.
  // Declared inside the loop, it would start afresh in each round and no longer bound the
  // restarts.
  RetryBudget budget;
  for (;;) {
    // The body is copied in, not moved, because a restart sends it again. The credential is
    // resolved anew in each round.
    auto response = co_await post_stream_with_oauth_retry(client_, *credentials_, url, body, build,
                                                          &retry_observer, &budget);
    // A post that failed is final here; only a reply that breaks off while being read leads to
    // another round.
    if (!response) co_return base::Fail(std::move(response).error());
    std::optional<SseReader> reader;
    reader.emplace(response_body(std::move(*response)), client_.stream_idle_timeout());
    base::Result<void, LlmError> read = co_await read_provider_stream(api(), *reader, on_chunk);
    // Ends on success, on an error that did not come from the transport, or when the budget allows
    // no more. Otherwise the request is sent again from the start with the same sink, and nothing
    // here takes back chunks the sink already has.
    if (read || !read.error().transport || !client_.may_retry(budget)) co_return read;
    reader.reset();  // the broken connection goes before the wait
    std::string failure = read.error().message;
    co_await client_.wait_to_restart(budget, std::move(failure), &retry_observer);
  }
}

namespace openai_completions {

// Replaces the effort id the caller chose with the name wire_effort() gives for the model, or with
// none when it gives nothing.
void prepare_effort(const ModelList& models, LlmRequest& request, bool zai_thinking) {
  if (request.reasoning_effort) {
    const std::string requested = *request.reasoning_effort;
    std::optional<std::string> mapped = wire_effort(models, request.model, requested);
    // With zai_thinking, "off" keeps its own spelling whatever it was mapped to, but only if the
    // model has a mapping for it; an empty result stays empty.
    if (zai_thinking && requested == "off" && mapped) mapped = "off";
    request.reasoning_effort = std::move(mapped);
  }
  // Runs last so that it sees the final effort, including the case where none was asked for or the
  // mapping removed it.
  apply_default_off_effort(models, request, zai_thinking);
}

}  // namespace openai_completions

OpenAiCompletionsAdapter::OpenAiCompletionsAdapter(AdapterConfig config, HttpClient client,
                                                   bool zai_thinking, bool send_prompt_cache_key)
    : AdapterBase(std::move(config), std::move(client), {}),
      zai_thinking_(zai_thinking),
      send_prompt_cache_key_(send_prompt_cache_key) {}

base::Result<std::shared_ptr<OpenAiCompletionsAdapter>, LlmError> OpenAiCompletionsAdapter::create(
    asio::any_io_executor executor, AdapterConfig config, bool zai_thinking,
    bool send_prompt_cache_key) {
  auto client = HttpClient::create(std::move(executor), config.http, config.http_env);
  if (!client) return base::Fail(std::move(client).error());
  // Read from the config before the next statement moves it away. The constructor leaves base_url_
  // empty, so it is set afterwards.
  std::string base_url = normalize_openai_base_url(config.base_url);
  auto adapter = std::shared_ptr<OpenAiCompletionsAdapter>(new OpenAiCompletionsAdapter(
      std::move(config), std::move(*client), zai_thinking, send_prompt_cache_key));
  adapter->base_url_ = std::move(base_url);
  return adapter;
}

asio::awaitable<base::Result<void, LlmError>> OpenAiCompletionsAdapter::stream(
    LlmRequest request, ChunkSink on_chunk, RetryObserver retry_observer) const {
  openai_completions::prepare_effort(models_, request, zai_thinking_);
  // omission_worth_logging() records that it was asked, so the order matters: a request without
  // server tools must not use up the one log entry.
  const bool note = !request.server_tools.empty() && omission_worth_logging(request);
  http::BodyPieces body =
      openai_completions::translate_pieces(request, zai_thinking_, send_prompt_cache_key_, note);
  const std::string url = fmt::format("{}/chat/completions", base_url_);

  HeaderBuilder build = [this](const std::optional<ResolvedCredential>& c) {
    return openai_headers(c, headers_);
  };
  // post_and_read() takes `url` and `build` by reference. Awaiting it here keeps this frame, and
  // so both of them, alive; returning its awaitable unawaited would leave them dangling.
  co_return co_await post_and_read(url, std::move(body), build, retry_observer, on_chunk);
}

// Asked-for tools are reported once per process. Otherwise it is once per prompt cache key in this
// adapter, and each time for a request without a key.
bool OpenAiCompletionsAdapter::omission_worth_logging(const LlmRequest& request) const {
  if (any_asked(request.server_tools)) {
    // The user can act on it once (choose another web_search backend);
    // every subagent and session of the process would only repeat it.
    static std::atomic<bool> warned{false};
    // exchange() returns the old value, so exactly one caller sees false, even when several
    // streams arrive here together.
    return !warned.exchange(true);
  }
  if (!request.prompt_cache_key) return true;
  // Bounded: a long-lived server forgets old conversations wholesale.
  constexpr std::size_t kRemembered = 4096;
  std::lock_guard lock(omitted_mu_);
  // After 4096 keys the set starts empty again, so a conversation reported earlier can be reported
  // once more.
  if (omitted_for_.size() >= kRemembered) omitted_for_.clear();
  // True only when the key is new: the first request with a given key returns true, the next one
  // false.
  return omitted_for_.insert(*request.prompt_cache_key).second;
}

// Strips trailing slashes only. The "/v1" is part of the path stream() appends, so the configured
// base must not include it.
std::string normalize_anthropic_base_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url);
}

AnthropicAdapter::AnthropicAdapter(AdapterConfig config, HttpClient client, std::string base_url,
                                   std::optional<std::string> prompt_cache_ttl,
                                   bool allow_unsigned_thinking_replay)
    : AdapterBase(std::move(config), std::move(client), std::move(base_url)),
      prompt_cache_ttl_(std::move(prompt_cache_ttl)),
      allow_unsigned_thinking_replay_(allow_unsigned_thinking_replay) {}

base::Result<std::shared_ptr<AnthropicAdapter>, LlmError> AnthropicAdapter::create(
    asio::any_io_executor executor, AdapterConfig config, std::optional<std::string> prompt_cache_ttl,
    bool allow_unsigned_thinking_replay) {
  auto client = HttpClient::create(std::move(executor), config.http, config.http_env);
  if (!client) return base::Fail(std::move(client).error());
  // Taken from the config before the constructor call moves it.
  std::string base_url = normalize_anthropic_base_url(config.base_url);
  return std::shared_ptr<AnthropicAdapter>(
      new AnthropicAdapter(std::move(config), std::move(*client), std::move(base_url),
                           std::move(prompt_cache_ttl), allow_unsigned_thinking_replay));
}

asio::awaitable<base::Result<void, LlmError>> AnthropicAdapter::stream(
    LlmRequest request, ChunkSink on_chunk, RetryObserver retry_observer) const {
  // Chosen before the effort is rewritten below, so the choice sees the id the caller asked for
  // and not the provider's name for it.
  const anthropic::ThinkingMode mode = anthropic::choose_thinking_mode(models_, request);
  // "off" is left as it is for translate_pieces(); other efforts are mapped, and one without a
  // mapping is removed.
  if (request.reasoning_effort && *request.reasoning_effort != "off") {
    request.reasoning_effort = wire_effort(models_, request.model, *request.reasoning_effort);
  }
  http::BodyPieces body = anthropic::translate_pieces(request, prompt_cache_ttl_, mode, anthropic::kThinkingBudget,
                                                     allow_unsigned_thinking_replay_);
  const std::string url = fmt::format("{}/v1/messages", base_url_);

  // Called for each post, so a retry after a refresh gets headers made from the new credential.
  HeaderBuilder build = [this](const std::optional<ResolvedCredential>& c) {
    return anthropic_headers(c, kAnthropicVersion, headers_);
  };
  co_return co_await post_and_read(url, std::move(body), build, retry_observer, on_chunk);
}

OpenAiResponsesAdapter::OpenAiResponsesAdapter(AdapterConfig config, HttpClient client,
                                               std::string base_url)
    : AdapterBase(std::move(config), std::move(client), std::move(base_url)) {}

base::Result<std::shared_ptr<OpenAiResponsesAdapter>, LlmError> OpenAiResponsesAdapter::create(
    asio::any_io_executor executor, AdapterConfig config) {
  auto client = HttpClient::create(std::move(executor), config.http, config.http_env);
  if (!client) return base::Fail(std::move(client).error());
  // The base ends in "/v1" after this, so stream() posts to "/v1/responses" under the configured
  // host.
  std::string base_url = normalize_openai_base_url(config.base_url);
  return std::shared_ptr<OpenAiResponsesAdapter>(
      new OpenAiResponsesAdapter(std::move(config), std::move(*client), std::move(base_url)));
}

asio::awaitable<base::Result<void, LlmError>> OpenAiResponsesAdapter::stream(
    LlmRequest request, ChunkSink on_chunk, RetryObserver retry_observer) const {
  if (request.reasoning_effort) {
    // "off" is mapped here like any other effort. If nothing comes back the request has no effort,
    // and the default step that follows works on that.
    request.reasoning_effort = wire_effort(models_, request.model, *request.reasoning_effort);
  }
  apply_default_off_effort(models_, request, false);
  http::BodyPieces body = openai_responses::translate_pieces(request);
  const std::string url = fmt::format("{}/responses", base_url_);

  HeaderBuilder build = [this](const std::optional<ResolvedCredential>& c) {
    return openai_headers(c, headers_);
  };
  co_return co_await post_and_read(url, std::move(body), build, retry_observer, on_chunk);
}

}  // namespace brelm::llm
