// The routes end to end: a registry built from fixture settings and an
// override presets folder whose channels point at a loopback model-list
// server speaking both dialects, with the models cache on disk.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "async/runtime.h"
#include "async/test_support.h"
#include "config/documents.h"
#include "log/capture.h"
#include "routes/builder.h"
#include "routes/default_model.h"
#include "routes/model_fetcher.h"
#include "routes/test_adapter.h"
#include "tests/support/loopback_server.h"
#include "brelm_test_paths.h"

namespace brelm::routes {
namespace {

namespace fs = std::filesystem;
using brelm::testing::LoopbackServer;
using brelm::testing::RecordedRequest;
using brelm::testing::Reply;
using model_fetcher::FetchResult;
using model_fetcher::FetchSource;
using std::chrono::seconds;

// The second entry is a bare id, so the tests can see the defaults a sparse listing gets, such as
// a context window of 128000.
constexpr std::string_view kOpenRouterReply =
    R"({"data":[{"id":"gpt-x","name":"GPT X","context_length":200000},{"id":"gpt-y"}]})";
// This dialect nests effort names under reasoning. The two listed here come out as three ids,
// because "off" is put first.
constexpr std::string_view kQuassivarReply =
    R"({"data":[{"id":"q1","max_output_tokens":8192,"reasoning":{"supported_efforts":["low","high"]}}]})";

// An unreadable path gives an empty string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RoutesTest : public ::testing::Test {
 protected:
  // Order matters: the folders must exist before the presets are written, and the presets must be
  // on disk before the catalog is loaded.
  void SetUp() override {
    // Process id plus test name keeps parallel runs apart; the removal below clears what an
    // earlier run with the same id left.
    root_ = fs::temp_directory_path() / ("routes-it-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "presets" / "llm");
    // Paths not matched here, /fail among them, get the 503, and so does the first path once
    // openai_up_ is false.
    server_.set_handler([this](const RecordedRequest& r) {
      if (r.target == "/or/v1/models" && openai_up_) return Reply::text(200, std::string(kOpenRouterReply), "application/json");
      if (r.target == "/junk/v1/models") return Reply::text(200, R"({"data":[]} x)", "application/json");
      if (r.target == "/q/list/models") return Reply::text(200, std::string(kQuassivarReply), "application/json");
      return Reply::text(503, "down");
    });
    // The trailing slash of the base URL must not double: the request is expected at
    // /or/v1/models.
    write_preset("openai.json", R"({"id":"openai","name":"OpenAI","api":"openai-completions",
      "channels":[{"id":"api","label":"API","base_url":")" + server_.url("/or/") + R"(",
      "supported_auth":["api_key_env"],"default_auth":"api_key_env"}]})");
    // The explicit models_endpoint wins over the base URL, so the list is asked for at
    // /q/list/models and not under /q/v1.
    write_preset("quassivar.json", R"({"id":"quassivar","name":"Hosted","api":"anthropic-messages",
      "channels":[{"id":"subscription","label":"Subscription","base_url":")" + server_.url("/q") + R"(",
      "models_endpoint":")" + server_.url("/q/list/models") + R"(","models_dialect":"quassivar",
      "supported_auth":["user_grant"],"default_auth":"user_grant",
      "oauth":{"token_url":")" + server_.url("/token") + R"(","client_id":"test"}}]})");
    write_preset("flaky.json", R"({"id":"flaky","name":"Flaky","api":"openai-completions",
      "channels":[{"id":"api","label":"API","base_url":")" + server_.url("/fail") + R"(",
      "supported_auth":["api_key_env"],"default_auth":"api_key_env"}]})");

    // The presets name no key variable. The lookup name is the route id in upper case with a
    // suffix, so openai-api reads OPENAI_API_API_KEY; the doubled API is right.
    store_ = std::make_shared<MemoryCredentialStore>();
    store_->put_key("OPENAI_API_API_KEY", "sk-openai");
    store_->put_key("FLAKY_API_API_KEY", "sk-flaky");
    store_->put_key("LOCAL_KEY", "sk-local");
    store_->put_key("RESP_KEY", "sk-resp");
    cred::OAuthTokenSet tokens;
    tokens.access_token = "grant-token";
    store_->put_record(user_session_key(), cred::GrantRecord{tokens.to_json()});

    // The file holds the `llm.providers` list: read as part of a settings
    // document, by the reader compiled in config, not by expanding the
    // mapper over the list here.
    std::istringstream list(
        read_file(fs::path(BRELM_SOURCE_DIR) / "tests/routes/settings_providers.yaml"));
    std::string document = "llm:\n  providers:\n";
    // Indenting each line by four spaces nests the list under providers while keeping its inner
    // layout.
    for (std::string line; std::getline(list, line);) document += "    " + line + "\n";
    auto settings = config::read_settings_text(document);
    // A fatal failure in SetUp skips the test body, though TearDown still removes the folder.
    ASSERT_TRUE(settings) << settings.error().display();
    ASSERT_TRUE(settings->llm && settings->llm->providers);
    settings_ = std::move(*settings->llm->providers);
    // The catalog holds more than the three files above: presets that no test writes, such as the
    // one behind anthropic-api, show up in the registry test too.
    presets_ = catalog::load_presets(root_ / "presets");
  }
  void TearDown() override { fs::remove_all(root_); }

  void write_preset(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // load_presets() reads it.
    std::ofstream(root_ / "presets" / "llm" / name) << text;
  }

  // Only the routes whose channels point at the loopback server: the
  // others name public endpoints and must never be asked.
  std::vector<config::ProviderProfile> loopback_routes() const {
    std::vector<config::ProviderProfile> out;
    for (auto& r : materialize_preset_routes(presets_)) {
      if (r.id == "openai-api" || r.id == "quassivar-subscription" || r.id == "flaky-api") out.push_back(r);
    }
    return out;
  }

  // ttl is the age up to which a cache file answers without a request; zero forces one. Proxies
  // are off so that requests go straight to the loopback server.
  std::unordered_map<std::string, FetchResult> load(std::chrono::nanoseconds ttl) {
    return async::testing::block_on(rt_, model_fetcher::load_channel_models(
        ttl, presets_, loopback_routes(), store_, exchanger_, root_ / "cache", rt_.blocking(),
        llm::HttpClientEnv{nullptr, /*use_proxies=*/false}));
  }

  fs::path cache_of(std::string_view preset, std::string_view channel) const {
    // The result is dereferenced unchecked, so preset and channel must be names that yield a path.
    return *model_fetcher::cache_file_path(root_ / "cache", preset, channel);
  }

  std::vector<RecordedRequest> requests_to(std::string_view target) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests()) {
      // Compares the full target, query included, and keeps the server's order, which lets a test
      // read the newest request with back().
      if (r.target == target) out.push_back(r);
    }
    return out;
  }

  // Every route gets the real adapter of its API, except "resp", whose
  // adapter fails to build so that the dormant-on-build-failure path shows.
  BuildEnv env() {
    AdapterFactory real = default_adapter_factory(rt_.executor());
    // Captures the real factory by value because the lambda outlives this function.
    AdapterFactory factory = [real](AdapterSpec spec) -> base::Result<AdapterPtr, llm::LlmError> {
      if (spec.config.provider_name == "resp") {
        return base::Fail(llm::LlmError::provider("adapter refused by the test"));
      }
      return real(std::move(spec));
    };
    return BuildEnv{store_, exchanger_, factory};
  }

  fs::path root_;
  LoopbackServer server_;
  std::atomic<bool> openai_up_{true};  // read on the server's threads
  async::Runtime rt_{async::RuntimeOptions{2, 2}};
  std::shared_ptr<MemoryCredentialStore> store_;
  // Must follow rt_: members are built in declaration order and this one needs the executor. It is
  // also destroyed before the runtime.
  std::shared_ptr<auth::HttpTokenExchanger> exchanger_ =
      *auth::HttpTokenExchanger::create(rt_.executor());
  std::vector<config::ProviderProfile> settings_;
  catalog::Catalog presets_;
};

// The steps build on each other: the cache file and the request count left by one fetch are what
// the next is judged against.
TEST_F(RoutesTest, FetchWritesTheCacheThenServesItFreshAndStale) {
  auto first = load(seconds(7200));
  // A failed route still gets an entry, so three routes give three results although flaky-api
  // fails.
  ASSERT_EQ(first.size(), 3u);
  const FetchResult& openai = first["openai-api"];
  EXPECT_EQ(openai.source, FetchSource::kApi);
  ASSERT_EQ(openai.models.size(), 2u);
  EXPECT_EQ(openai.models[0].name, "GPT X");
  EXPECT_EQ(openai.models[1].context_window, 128000u);
  EXPECT_TRUE(openai.fetched_at && openai.fetched_at->starts_with("t:"));
  const FetchResult& hosted = first["quassivar-subscription"];
  EXPECT_EQ(hosted.source, FetchSource::kApi);
  ASSERT_EQ(hosted.models.size(), 1u);
  EXPECT_EQ(default_model::effort_ids(hosted.models[0]), (std::vector<std::string>{"off", "low", "high"}));
  const FetchResult& flaky = first["flaky-api"];
  EXPECT_EQ(flaky.source, FetchSource::kUnavailable);
  EXPECT_EQ(flaky.error, "http 503: down");

  // The credentials went out as each API wants them.
  auto or_req = requests_to("/or/v1/models");
  ASSERT_EQ(or_req.size(), 1u);
  EXPECT_EQ(or_req[0].header("authorization"), "Bearer sk-openai");
  auto q_req = requests_to("/q/list/models");
  ASSERT_EQ(q_req.size(), 1u);
  EXPECT_EQ(q_req[0].header("authorization"), "Bearer grant-token");  // a grant is a bearer token
  EXPECT_EQ(q_req[0].header("x-api-key"), std::nullopt);

  // The file must round-trip the parsed list, filled-in defaults included.
  EXPECT_EQ(model_fetcher::read_cache(cache_of("openai", "api")), openai.models);
  // A failure is not cached, so flaky-api has nothing stale to fall back on later.
  EXPECT_FALSE(fs::exists(cache_of("flaky", "api")));

  // Fresh cache: no request.
  auto second = load(seconds(7200));
  EXPECT_EQ(second["openai-api"].source, FetchSource::kCache);
  EXPECT_EQ(second["openai-api"].models, openai.models);
  // Still one: the second load was served from disk alone.
  EXPECT_EQ(requests_to("/or/v1/models").size(), 1u);

  // Provider down: a zero time-to-live asks it, and the stale list answers.
  openai_up_ = false;
  // Starts after the earlier loads so that their events are not seen.
  log::ScopedCapture capture;
  auto third = load(seconds(0));
  EXPECT_EQ(requests_to("/or/v1/models").size(), 2u);
  EXPECT_EQ(third["openai-api"].source, FetchSource::kCache);
  EXPECT_EQ(third["openai-api"].models, openai.models);
  // The failure goes to the log while the result carries no error, so a caller cannot tell from
  // that field that the provider is down.
  EXPECT_EQ(third["openai-api"].error, std::nullopt);
  bool warned = false;
  for (const auto& e : capture.events()) {
    // flaky-api fails in the same load, so the message alone would not be enough and the preset
    // field is checked as well.
    warned = warned || (e.message == "model fetch failed -- trying stale cache" &&
                        e.field("preset") == "openai" && e.field("error") == "http 503: down");
  }
  EXPECT_TRUE(warned);

  // An expired file is used after the failed fetch too; without a
  // credential there is no cache fallback at all.
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, cache_of("openai", "api").c_str(), old, 0), 0);
  // The file is now dated 1000 seconds after the epoch, far older than the ten allowed, and
  // openai_up_ is still false, so the fetch is tried and fails first.
  EXPECT_EQ(load(seconds(10))["openai-api"].source, FetchSource::kCache);
  ASSERT_TRUE(async::testing::block_on(rt_, store_->unset(cred::CredentialRef{"OPENAI_API_API_KEY"})));
  auto anonymous = load(seconds(7200));
  // The cache file is still there, yet without the key a failed request ends as unavailable.
  EXPECT_EQ(anonymous["openai-api"].source, FetchSource::kUnavailable);
  EXPECT_EQ(requests_to("/or/v1/models").back().header("authorization"), std::nullopt);
}

TEST_F(RoutesTest, RegistryHasLiveAndDormantRoutesWithTheirReasons) {
  // Runs before the capture, so fetch warnings stay out of it, and supplies the models that the
  // adapters serve.
  auto fetched = load(seconds(7200));
  log::ScopedCapture capture;
  auto built = async::testing::block_on(rt_, build_registry_with_channels(
      presets_, settings_, env(), model_fetcher::models_only(fetched), ProviderSwitches{}));
  LlmRegistry& reg = *built.registry;

  // std::optional<std::string> takes no implicit conversion from a string_view, hence the copy.
  const std::string no_cred(kNoCredentialReason);
  struct Want {
    std::string id;
    std::string display_name;
    std::optional<std::string> error;
    bool preset_backed;
  };
  // Rows are in listing order: preset routes first, then settings entries. deepseek-api keeps its
  // preset place because register_configurable() overwrites a matching id where it stands.
  // flaky-api is live despite its failed fetch: it has a credential, and a model list is not
  // required. The twelve rows split into four live, six without a credential, and one each for a
  // bad profile and a refused build; the checks below count on that split.
  const std::vector<Want> want = {
      {"quassivar-subscription", "Hosted \u2014 Subscription", std::nullopt, true},
      {"openai-api", "OpenAI \u2014 API", std::nullopt, true},
      {"anthropic-api", "Anthropic \u2014 API", no_cred, true},
      {"openrouter-api", "OpenRouter \u2014 API", no_cred, true},
      {"deepseek-api", "deepseek-api", no_cred, true},  // replaced by the settings entry
      {"ollama-local", "Ollama \u2014 Local", no_cred, true},
      {"lm-studio-local", "LM Studio \u2014 Local", no_cred, true},
      {"flaky-api", "Flaky \u2014 API", std::nullopt, true},
      {"local", "Local model", std::nullopt, false},
      {"nourl", "nourl", "custom provider 'nourl' requires `base_url`", false},
      {"resp", "resp", "provider error: adapter refused by the test", false},
      {"mine", "mine", no_cred, true},
  };
  auto got = reg.list_configurable_providers();
  // Fatal, since the loop indexes got by the size of want.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].id, want[i].id) << i;
    EXPECT_EQ(got[i].display_name, want[i].display_name) << want[i].id;
    EXPECT_EQ(got[i].error, want[i].error) << want[i].id;
    EXPECT_EQ(got[i].preset_backed, want[i].preset_backed) << want[i].id;
  }
  std::vector<std::string> live;
  for (const auto& p : reg.list_providers()) live.push_back(p.route);
  // These are the four rows without an error, in the same order; the handle count below matches
  // them.
  EXPECT_EQ(live, (std::vector<std::string>{"quassivar-subscription", "openai-api", "flaky-api", "local"}));
  EXPECT_EQ(built.handles.size(), 4u);
  // The stored reason equals kNoCredentialReason, so get_adapter() reports an auth error. The next
  // two reach NoAdapter by different ways: nourl is listed with another reason, stub is not listed
  // at all.
  EXPECT_EQ(reg.get_adapter("anthropic-api").error().message,
            "auth error: no credential for provider 'anthropic-api' -- sign in or set an API key");
  EXPECT_EQ(reg.get_adapter("nourl").error().kind, llm::LlmError::Kind::kNoAdapter);
  EXPECT_EQ(reg.get_adapter("stub").error().kind, llm::LlmError::Kind::kNoAdapter);

  EXPECT_EQ(reg.get("openai-api")->list_models(), fetched["openai-api"].models);
  auto local = reg.get("local")->list_models();
  ASSERT_EQ(local.size(), 2u);
  EXPECT_EQ(local[0].context_window, 262144u);
  EXPECT_EQ(local[0].max_tokens, 32768u);
  // No "off" here, unlike the hosted model, and the wire text "h" differs from the id "high".
  EXPECT_EQ(default_model::effort_ids(local[1]), (std::vector<std::string>{"high", "low"}));
  EXPECT_EQ(local[1].reasoning_efforts[0].wire, "h");

  std::map<std::string, int> logged;
  for (const auto& e : capture.events()) {
    // operator[] starts a missing message at zero, so an event that never came fails its count
    // below.
    if (e.target == "llm::builder") logged[e.message]++;
  }
  EXPECT_EQ(logged["deprecated preset entry in settings.yaml overrides the auto route -- preset "
                   "channels are auto-configured; remove the entry (activation is credentials-only)"], 1);
  EXPECT_EQ(logged["deprecated explicit preset entry in settings.yaml (no matching auto route) -- "
                   "honored; remove it and set a credential instead"], 1);
  // This count and the next belong to nourl and resp, and the six after them to the no_cred rows.
  EXPECT_EQ(logged["profile validation failed -- registered as dormant"], 1);
  EXPECT_EQ(logged["adapter build failed -- registered as dormant"], 1);
  EXPECT_EQ(logged["route dormant -- no credential configured"], 6);

  // The default model during an outage of the configured route: another
  // route serves, and settings.yaml is left alone.
  config::ModelSelection configured{"flaky-api", "m", std::nullopt};
  auto resolved = default_model::resolve_default_model(reg, configured);
  // flaky-api is live but fetched no models, so the choice falls to quassivar-subscription, which
  // is first in the listing.
  EXPECT_EQ(resolved.selection(), (config::ModelSelection{"quassivar-subscription", "q1", "high"}));
  EXPECT_FALSE(resolved.needs_persist(configured));
  config::ModelSelection stale{"openai-api", "retired", "low"};
  auto repaired = default_model::resolve_default_model(reg, stale);
  // The route works but does not list "retired", so its first model steps in. The effort "low" is
  // dropped because the reply gives gpt-x no efforts. Unlike the outage above, this change is to
  // be saved.
  EXPECT_EQ(repaired.selection(), (config::ModelSelection{"openai-api", "gpt-x", std::nullopt}));
  EXPECT_TRUE(repaired.needs_persist(stale));
}

TEST_F(RoutesTest, BuildProfileSwitchesReadNoCredential) {
  // The store still holds the keys that made openai-api and flaky-api live above, so what keeps
  // them dormant here is the two false switches.
  auto built = async::testing::block_on(rt_, build_registry_with_channels(presets_, settings_, env(), {},
                                                         ProviderSwitches{false, false}));
  for (const auto& c : built.registry->list_configurable_providers()) {
    if (c.id == "nourl") continue;  // validation comes first
    EXPECT_EQ(c.error, c.preset_backed ? "preset LLM providers disabled by build profile"
                                       : "custom LLM providers disabled by build profile")
        << c.id;
  }
  EXPECT_TRUE(built.registry->list_providers().empty());
}

TEST_F(RoutesTest, UnusableListReplies) {
  // A reply that is not one JSON value, and one past the size limit: with a
  // credential the stale cache answers, without one the error is reported.
  server_.set_handler([](const RecordedRequest& r) {
    if (r.target == "/junk/v1/models") return Reply::text(200, R"({"data":[]} x)", "application/json");
    Reply big = Reply::text(200, "", "application/json");
    // One byte over: the limit is 8388608, so the body has 8388609.
    big.generate(model_fetcher::kModelListBodyLimit + 1);
    return big;
  });
  struct Case {
    std::string path;
    std::string error;
  };
  // Column 13 counts from one: the object takes 11 characters and the space is the twelfth, so the
  // x is the first stray character.
  const Case kCases[] = {
      {"/junk", "provider error: failed to parse json: trailing characters at line 1 column 13"},
      {"/big", "provider error: failed to parse json: response body exceeds 8388608 bytes"},
  };
  auto client = llm::HttpClient::create(rt_.executor(), llm::HttpSettings{},
                                        llm::HttpClientEnv{nullptr, false});
  ASSERT_TRUE(client);
  // This is the same cache folder as cache_of() uses, or the files seeded below would not be
  // found.
  model_fetcher::FetchContext ctx{*client, rt_.blocking(), root_ / "cache"};
  for (const Case& c : kCases) {
    config::LlmPresetChannel channel;
    channel.id = "api";
    channel.base_url = server_.url(c.path);
    // Drops the slash, so junk and big each have a cache file of their own.
    const std::string preset = c.path.substr(1);
    ASSERT_TRUE(model_fetcher::write_cache(cache_of(preset, "api"), {testing::model("old")}));
    StoreCredentialResolver with_key("r", cred::CredentialScope::kLlm, std::nullopt,
                                     auth::ApiKeyEnvSource{{"LOCAL_KEY"}}, store_);
    // The zero time-to-live makes the seeded file stale at once, which forces the request whose
    // bad reply is being tested.
    auto stale = async::testing::block_on(rt_, model_fetcher::fetch_models(
        seconds(0), channel, preset, config::LlmApi::kOpenAiCompletions, ctx, with_key));
    EXPECT_EQ(stale.source, FetchSource::kCache) << c.path;
    EXPECT_EQ(stale.models.at(0).id, "old");
    StoreCredentialResolver without("r", cred::CredentialScope::kLlm, std::nullopt,
                                    auth::ApiKeyEnvSource{{"UNSET"}}, store_);
    // The seeded file is well within 7200 seconds, yet it is not used: without a credential even a
    // fresh cache does not answer.
    auto none = async::testing::block_on(rt_, model_fetcher::fetch_models(
        seconds(7200), channel, preset, config::LlmApi::kOpenAiCompletions, ctx, without));
    EXPECT_EQ(none.source, FetchSource::kUnavailable);
    EXPECT_EQ(none.error, c.error);
  }
}

TEST_F(RoutesTest, HostedChannelWithoutCredentialSendsNothing) {
  // A user who never signed in is never sent to the hosted service, not
  // even for its model list; an ordinary channel is still asked anonymously.
  auto client = llm::HttpClient::create(rt_.executor(), llm::HttpSettings{},
                                        llm::HttpClientEnv{nullptr, false});
  ASSERT_TRUE(client);
  model_fetcher::FetchContext ctx{*client, rt_.blocking(), root_ / "cache"};
  // The store has no key named UNSET, so the resolver finds nothing.
  StoreCredentialResolver without("r", cred::CredentialScope::kLlm, std::nullopt,
                                    auth::ApiKeyEnvSource{{"UNSET"}}, store_);
  const auto* hosted = catalog::find_preset(presets_, "quassivar");
  ASSERT_TRUE(hosted);
  auto dormant = async::testing::block_on(rt_, model_fetcher::fetch_models(
      seconds(0), hosted->channels[0], "quassivar", hosted->api, ctx, without));
  // The whole value is compared: no models, no fetch time, and the very text that get_adapter()
  // recognises.
  EXPECT_EQ(dormant, (FetchResult{{}, FetchSource::kUnavailable, std::nullopt,
                                  std::string(kNoCredentialReason)}));
  // Must come before the second fetch, which does send a request; the count of one at the end
  // covers both fetches.
  EXPECT_TRUE(server_.requests().empty());
  const auto* openai = catalog::find_preset(presets_, "openai");
  auto anonymous = async::testing::block_on(rt_, model_fetcher::fetch_models(
      seconds(0), openai->channels[0], "openai", openai->api, ctx, without));
  EXPECT_EQ(anonymous.source, FetchSource::kApi);
  EXPECT_EQ(server_.requests().size(), 1u);
}

// A model list whose server redirects to another origin (were a policy to
// follow it) is asked for there without the key.
TEST_F(RoutesTest, AModelListRedirectedElsewhereGoesWithoutTheKey) {
  brelm::testing::CrossOriginRedirect redirect;
  redirect.to.set_handler([](const RecordedRequest&) {
    return Reply::text(200, R"({"data":[]})", "application/json");
  });
  llm::HttpClientEnv env{nullptr, false};
  // An empty success accepts the redirect, so the request does reach the second server.
  env.redirect_policy = [](const http::RedirectAttempt&) -> base::Result<void, std::string> {
    return {};
  };
  auto client = llm::HttpClient::create(rt_.executor(), llm::HttpSettings{}, env);
  ASSERT_TRUE(client);
  model_fetcher::FetchContext ctx{*client, rt_.blocking(), root_ / "cache"};
  StoreCredentialResolver with_key("r", cred::CredentialScope::kLlm, std::nullopt,
                                   auth::ApiKeyEnvSource{{"LOCAL_KEY"}}, store_);
  // The two APIs send the key in different headers, x-api-key and authorization, so both are
  // tried; arrived[0] below depends on this order.
  for (config::LlmApi api : {config::LlmApi::kAnthropicMessages, config::LlmApi::kOpenAiCompletions}) {
    config::LlmPresetChannel channel;
    channel.id = "api";
    channel.base_url = redirect.from.url("/r");
    (void)async::testing::block_on(rt_, model_fetcher::fetch_models(seconds(0), channel, "redir",
                                                                    api, ctx, with_key));
  }
  const auto arrived = redirect.to.requests();
  // Both rounds share the cache names "redir" and "api", so the zero time-to-live is what makes
  // the second one ask again.
  ASSERT_EQ(arrived.size(), 2u);
  for (const auto& r : arrived) {
    EXPECT_FALSE(r.header("x-api-key")) << r.target;
    EXPECT_FALSE(r.header("authorization")) << r.target;
  }
  // The version header survives the hop. The next check shows that the first server did get the
  // key, so it was there to be dropped.
  EXPECT_EQ(arrived[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(redirect.from.requests().at(0).header("x-api-key"), "sk-local");
}

TEST(ModelsUrl, EndpointsAndAuthHeaders) {
  using config::LlmApi;
  // Without an endpoint the URL comes from the base; the cases with base "x" show that an endpoint
  // makes the base irrelevant.
  auto channel = [](std::string base, std::optional<std::string> endpoint = std::nullopt) {
    config::LlmPresetChannel c;
    c.base_url = base;
    c.models_endpoint = std::move(endpoint);
    return c;
  };
  struct Case {
    config::LlmPresetChannel channel;
    LlmApi api;
    std::string url;
  };
  // A trailing slash is ignored and a last segment of exactly v1 is not repeated: h/v1/ gives
  // h/v1/models. v1beta and V1 do not count as v1, so v1/models is added after them. The Anthropic
  // API adds a limit of 1000 to a derived URL but not to an explicit endpoint. An endpoint whose
  // path ends in models is kept with its query, while one such as h/api/tags gets models appended.
  const std::vector<Case> cases = {
      {channel("https://h/api"), LlmApi::kOpenAiCompletions, "https://h/api/v1/models"},
      {channel("https://h/v1/"), LlmApi::kOpenAiCompletions, "https://h/v1/models"},
      {channel("https://h/v1beta"), LlmApi::kOpenAiCompletions, "https://h/v1beta/v1/models"},
      {channel("https://h/V1"), LlmApi::kOpenAiCompletions, "https://h/V1/v1/models"},
      {channel("https://h"), LlmApi::kAnthropicMessages, "https://h/v1/models?limit=1000"},
      {channel("x", "http://h/models"), LlmApi::kAnthropicMessages, "http://h/models"},
      {channel("x", "http://h/models?all=1"), LlmApi::kOpenAiCompletions, "http://h/models?all=1"},
      {channel("x", "http://h/api/tags"), LlmApi::kOpenAiCompletions, "http://h/api/tags/models"},
  };
  for (const auto& c : cases) EXPECT_EQ(model_fetcher::models_url(c.channel, c.api), c.url);

  using model_fetcher::auth_headers;
  // The second field marks a bearer token. For the Anthropic API a plain key goes out as x-api-key
  // plus the version header, while a token goes out alone under authorization.
  auto key = auth_headers({"k", false}, LlmApi::kAnthropicMessages);
  ASSERT_EQ(key.size(), 2u);
  EXPECT_EQ(key[0].name, "x-api-key");
  EXPECT_EQ(key[1].value, "2023-06-01");
  auto bearer = auth_headers({"t", true}, LlmApi::kAnthropicMessages);
  ASSERT_EQ(bearer.size(), 1u);
  EXPECT_EQ(bearer[0].value, "Bearer t");
  // Here a plain key travels under authorization even though the flag is false.
  EXPECT_EQ(auth_headers({"k", false}, LlmApi::kOpenAiResponses)[0].name, "authorization");
}

}  // namespace
}  // namespace brelm::routes
