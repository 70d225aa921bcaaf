// The credential methods, the route model refresh and the route
// re-evaluation through the real `brelm serve` on loopback. The home's
// preset overrides keep every route on the scripted provider: "scripted"
// has the channels "api" (its key in the environment unless a test drops
// it) and "alt" (no key; signs in with an issuer of its own), and the
// built-in "quassivar" (the platform sign-in) is replaced by a loopback one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "json/value.h"
#include "json/writer.h"
#include "rpc/serve_client_test.h"
#include "routes/models_cache.h"
#include "routes/registry.h"
#include "tests/support/brelm_process.h"
#include "tests/support/mux_client.h"
#include "tests/support/serve_process.h"

namespace brelm::rpc {
namespace {

namespace fs = std::filesystem;
using serve_test::error_of;
using serve_test::ok_value;
using serve_test::text_of;
using testing::ScriptedHome;
using testing::ServeProcess;
using testing::ServeStart;

constexpr std::string_view kNoCredential = routes::kNoCredentialReason;
constexpr std::string_view kIssuerWarning =
    "no user-grant channel with an OAuth issuer in the catalog -- stored platform session will "
    "not refresh (re-login required on expiry)";

// The presets described above; `platform_issuer` gives the loopback
// platform channel its OAuth issuer, `broken` adds a channel "broken"
// whose model list is not found.
void write_presets(ScriptedHome& h, bool platform_issuer, bool broken = false) {
  const std::string url = h.provider.base_url();
  std::ofstream(h.home / "presets/llm/scripted.json")
      << R"({"id":"scripted","name":"Scripted","api":"openai-completions","channels":[)"
      << (broken ? R"({"id":"broken","label":"Broken","base_url":")" + url +
                       R"(","models_endpoint":")" + url + R"(/nowhere/models",)" +
                       R"("supported_auth":["api_key_env"],"default_auth":"api_key_env"},)"
                 : std::string())
      << R"({"id":"api","label":"API","base_url":")" << url
      << R"(","supported_auth":["api_key_env"],"default_auth":"api_key_env"},)"
      << R"({"id":"alt","label":"Alt","base_url":")" << url
      << R"(","supported_auth":["api_key_env","provider_oauth"],"default_auth":"api_key_env",)"
      << R"("oauth":{"token_url":"http://127.0.0.1:9/alt-token","client_id":"alt-client"}}]})";
  std::ofstream(h.home / "presets/llm/quassivar.json")
      << R"({"id":"quassivar","name":"Platform","api":"openai-completions","channels":[)"
      << R"({"id":"subscription","label":"Subscription","base_url":")" << url
      << R"(","supported_auth":["user_grant"],"default_auth":"user_grant")"
      << (platform_issuer
              ? R"(,"oauth":{"token_url":"http://127.0.0.1:9/platform-token","client_id":"pc"})"
              : "")
      << "}]}";
}

void drop_env_key(ScriptedHome& h) { std::erase(h.env, std::string("SCRIPTED_API_API_KEY=sk-test")); }

// Every reply text a test saw, to look for secrets in.
struct Client {
  const ServeProcess& s;
  std::string replies;

  json::Value call(const std::string& endpoint, const json::Value& args) {
    json::Value reply = serve_test::rpc(s, endpoint, args);
    replies += json::to_string(reply);
    return reply;
  }
  json::Value ok(const std::string& endpoint, const json::Value& args) {
    const json::Value reply = call(endpoint, args);
    EXPECT_EQ(error_of(reply), "") << endpoint << " " << json::to_string(args);
    return ok_value(reply);
  }
};

// The route entry of `id` in llm/connections/list.
json::Value route_entry(Client& c, std::string_view id) {
  const json::Value list = c.ok("llm/connections/list", json::Object{});
  for (const json::Value& r : list.find("routes")->as_array()) {
    if (text_of(*r.find("provider"), "id") == id) return r;
  }
  return json::Value();
}
bool is_live(Client& c, std::string_view id) {
  const json::Value r = route_entry(c, id);
  return !r.is_null() && r.find("live")->as_bool();
}

// The model ids of a group of llm/models/list (empty when not listed).
std::vector<std::string> listed_models(Client& c, std::string_view route) {
  std::vector<std::string> out;
  const json::Value models = c.ok("llm/models/list", json::Object{});
  for (const json::Value& g : models.find("groups")->as_array()) {
    if (text_of(g, "id") != route) continue;
    for (const json::Value& m : g.find("models")->as_array()) out.push_back(text_of(m, "id"));
  }
  return out;
}

// The model-list requests made with `key` (the start-up's own fetches of
// keyless routes run beside the test).
size_t model_requests(const ScriptedHome& h, std::string_view key) {
  size_t n = 0;
  for (const auto& r : h.provider.requests()) {
    n += r.target.starts_with("/v1/models") && r.header("authorization") == "Bearer " + std::string(key) ? 1 : 0;
  }
  return n;
}

fs::path cache_of(const ScriptedHome& h, std::string_view channel) {
  return *routes::model_fetcher::cache_file_path(h.home / "cache", "scripted", channel);
}

// Everything the server logged so far: stderr and the log files.
std::string logs(const ScriptedHome& h, const ServeProcess& s) {
  std::string out = s.err_so_far();
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(h.home / "logs", ec)) {
    if (e.is_regular_file()) out += testing::slurp(e.path());
  }
  return out;
}

size_t count_of(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The stderr lines holding `needle`, in order.
std::vector<std::string> lines_with(const std::string& text, std::string_view needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

// Once the start-up's channel model sync has applied its lists (it would
// otherwise race a refresh): its announcement of the last channel route.
// Needs the debug log filter.
// Until the first pass of the channel model sync is over, the default's
// re-evaluation that ends it included (which reads settings.yaml).
void wait_for_startup_sync(const ServeProcess& s) {
  ASSERT_TRUE(testing::eventually(
      [&] { return !lines_with(s.err_so_far(), "channel model sync pass done").empty(); }))
      << s.err_so_far();
}

json::Value token_set(std::string access, json::Object extra = {}) {
  extra.insert_or_assign("access_token", std::move(access));
  return json::Value(std::move(extra));
}

TEST(CredentialMethods, RefusalsLeaveTheStoreEmpty) {
  ScriptedHome h;
  write_presets(h, true);
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  Client c{s, {}};
  const std::string bad = "gateway/bad-request: ";
  const std::string required = bad + "provider is required for target \"provider\"";
  struct Case {
    const char* method;
    json::Value args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"credentials/set-api-key", json::Object{{"key_ref", "K"}, {"value", ""}},
       bad + "api key value must not be empty"},
      {"credentials/set-api-key", json::Array{"K"},
       bad + "invalid args: invalid length 1, expected struct CredentialsSetApiKeyRequest with 2 elements"},
      {"credentials/set-api-key", json::Object{{"key_ref", "SCRIPTED_API_API_KEY"}, {"value", "v"}},
       "gateway/internal: failed to store api key: launch environment shadows 'SCRIPTED_API_API_KEY'; "
       "clear the env var first"},
      {"credentials/unset-api-key", json::Object{{"key_ref", "SCRIPTED_API_API_KEY"}},
       "gateway/internal: failed to unset api key: launch environment shadows "
       "'SCRIPTED_API_API_KEY'; clear the env var first"},
      {"credentials/list-records", json::Value(),
       bad + "invalid args: invalid type: null, expected struct CredentialsListRecordsRequest"},
      {"credentials/list-records", json::Array{1}, bad + "invalid args: invalid length 1, expected fewer elements in array"},
      {"credentials/sign-out", json::Object{{"target", "provider"}}, required},
      {"credentials/sign-out", json::Object{{"target", "Platform"}},
       bad + "invalid args: unknown variant `Platform`, expected `provider` or `platform`"},
      {"credentials/store-grant", json::Object{{"target", "platform"}, {"token_set", token_set("")}},
       bad + "access_token must not be empty"},
      {"credentials/store-grant", json::Object{{"target", "provider"}, {"token_set", token_set("t")}},
       required},
      {"credentials/delete-record", json::Object{{"scope", "llm"}}, bad + "invalid args: missing field `id`"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(error_of(c.call(k.method, k.args)), k.error) << k.method << " " << json::to_string(k.args);
  }
  EXPECT_EQ(json::to_string(c.ok("credentials/list-records", json::Array{})), R"({"records":[]})");
}

TEST(CredentialMethods, RecordsKeysAndSignInsWithoutShowingASecret) {
  ScriptedHome h;
  write_presets(h, false);
  ServeStart start;
  start.log_filter = "debug";
  ServeProcess s(h, start);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  Client c{s, {}};

  const auto before = static_cast<uint64_t>(std::time(nullptr));
  // The platform channel has no issuer: one warning, the grant still stored.
  EXPECT_EQ(json::to_string(c.ok("credentials/store-grant",
                                 json::Object{{"target", "platform"},
                                              {"token_set", token_set("at-platform-secret",
                                                                      {{"refresh_token", "rt-platform-secret"},
                                                                       {"expires_in", 3600}})}})),
            R"({"accepted":true})");
  const auto after = static_cast<uint64_t>(std::time(nullptr));
  // A provider's issuer comes from its first channel with one; an issuer
  // given is kept as sent (no catalogue read, no warning).
  c.ok("credentials/store-grant",
       json::Array{"provider", "scripted",
                   token_set("at-provider-secret", {{"expires_at", 4000000000}, {"expires_in", 5}})});
  c.ok("credentials/store-grant",
       json::Object{{"target", "provider"},
                    {"provider", "openrouter"},
                    {"token_set", token_set("at-or-secret", {{"issuer", json::Object{{"token_url", "http://127.0.0.1:9/or"},
                                                                                      {"client_id", "or-client"}}}})}});
  EXPECT_EQ(json::to_string(c.ok("credentials/set-api-key",
                                 json::Object{{"key_ref", "my-key"}, {"value", "sk-key-secret"}})),
            R"({"ok":true})");
  c.ok("credentials/set-api-key", json::Object{{"key_ref", "blank-key"}, {"value", "  "}});

  auto records = [&] {
    std::vector<std::string> out;
    const json::Value listed = c.ok("credentials/list-records", json::Object{{"any", 1}});
    for (const json::Value& r : listed.find("records")->as_array()) {
      out.push_back(text_of(r, "scope") + "/" + text_of(r, "id") + "/" + text_of(r, "kind"));
    }
    return out;
  };
  EXPECT_EQ(records(), (std::vector<std::string>{"user/session/Grant", "llm/openrouter/Grant",
                                                 "llm/scripted/Grant", "api-keys/blank-key/ApiKey",
                                                 "api-keys/my-key/ApiKey"}));

  // What the grants hold: the expiry counted from the call, `expires_at`
  // over `expires_in`, the issuers completed or kept.
  const std::string file = testing::slurp(h.home / ".credentials.yaml");
  const std::regex expiry("expires_at\"?:\\s*(\\d+)");
  std::vector<uint64_t> expiries;
  for (auto it = std::sregex_iterator(file.begin(), file.end(), expiry);
       it != std::sregex_iterator(); ++it) {
    expiries.push_back(std::stoull((*it)[1]));
  }
  ASSERT_EQ(expiries.size(), 2u) << file;
  EXPECT_NE(std::find(expiries.begin(), expiries.end(), 4000000000u), expiries.end());
  const uint64_t platform_expiry = expiries[0] == 4000000000u ? expiries[1] : expiries[0];
  EXPECT_GE(platform_expiry, before + 3600);
  EXPECT_LE(platform_expiry, after + 3600);
  EXPECT_NE(file.find("http://127.0.0.1:9/alt-token"), std::string::npos) << file;
  EXPECT_NE(file.find("http://127.0.0.1:9/or"), std::string::npos) << file;
  EXPECT_EQ(file.find("expires_in"), std::string::npos) << file;

  // delete-record: other cases of a scope name mean scope app; "api-keys"
  // removes a key; what is not stored is no failure.
  for (const char* scope : {"User", "", "API-KEYS", "app"}) {
    c.ok("credentials/delete-record", json::Object{{"scope", scope}, {"id", "session"}});
    c.ok("credentials/delete-record", json::Object{{"scope", scope}, {"id", "my-key"}});
  }
  c.ok("credentials/delete-record", json::Object{{"scope", "api-keys"}, {"id", "my-key"}});
  c.ok("credentials/unset-api-key", json::Object{{"key_ref", "never-set"}});
  c.ok("credentials/delete-record", json::Object{{"scope", "llm"}, {"id", "openrouter"}});
  EXPECT_EQ(records(), (std::vector<std::string>{"user/session/Grant", "llm/scripted/Grant",
                                                 "api-keys/blank-key/ApiKey"}));

  // sign-out: the platform ignores `provider`; the array form may stop
  // after the target; a provider never signed in is no failure.
  c.ok("credentials/sign-out", json::Object{{"target", "platform"}, {"provider", "scripted"}});
  c.ok("credentials/sign-out", json::Array{"provider", "scripted"});
  c.ok("credentials/sign-out", json::Array{"platform"});
  c.ok("credentials/sign-out", json::Object{{"target", json::Object{{"provider", json::Value()}}},
                                           {"provider", "deepseek"}});
  EXPECT_EQ(records(), (std::vector<std::string>{"api-keys/blank-key/ApiKey"}));

  const std::string logged = logs(h, s);
  EXPECT_EQ(count_of(s.err_so_far(), kIssuerWarning), 1u);
  for (const char* secret : {"at-platform-secret", "rt-platform-secret", "at-provider-secret",
                             "at-or-secret", "sk-key-secret"}) {
    EXPECT_EQ(c.replies.find(secret), std::string::npos) << secret;
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
  }
}

// Record ids are taken as preset ids for the cache removal: one that is
// no single folder name (cut at its NUL, ".." would be <cache>/llm) removes
// nothing, while the record work itself runs.
TEST(CredentialMethods, ANameThatIsNoFolderRemovesNoCache) {
  ScriptedHome h;
  write_presets(h, true);
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  Client c{s, {}};
  ASSERT_TRUE(fs::exists(cache_of(h, "api")));
  for (const std::string& odd : {std::string("..\0x", 4), std::string(".."), std::string("../..")}) {
    SCOPED_TRACE(json::to_string(json::Value(odd)));
    EXPECT_EQ(error_of(c.call("credentials/store-grant", json::Object{{"target", "provider"},
                                                                     {"provider", odd},
                                                                     {"token_set", token_set("t")}})),
              "");
    const json::Value listed = c.ok("credentials/list-records", json::Object{});
    EXPECT_EQ(json::to_string(*listed.find("records")),
              json::to_string(json::Value(json::Array{json::Object{{"scope", "llm"}, {"id", odd}, {"kind", "Grant"}}})));
    EXPECT_EQ(error_of(c.call("credentials/delete-record", json::Object{{"scope", "llm"}, {"id", odd}})), "");
    EXPECT_EQ(error_of(c.call("credentials/sign-out", json::Object{{"target", "provider"}, {"provider", odd}})), "");
    EXPECT_TRUE(fs::exists(cache_of(h, "api")));
  }
  EXPECT_TRUE(fs::exists(h.home / "cache/llm/models/scripted"));
}

TEST(CredentialMethods, AKeyChangeDropsTheCacheAndWakesTheWatcher) {
  ScriptedHome h;
  drop_env_key(h);
  write_presets(h, true);
  h.provider.set_models({{"m1", 1000}, {"m2", 0}});
  ServeStart start;
  start.log_filter = "debug";
  ServeProcess s(h, start);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  wait_for_startup_sync(s);
  Client c{s, {}};
  ASSERT_FALSE(is_live(c, "scripted-api"));
  EXPECT_EQ(text_of(route_entry(c, "scripted-api"), "error"), kNoCredential);
  ASSERT_TRUE(fs::exists(cache_of(h, "api")));

  // A key no route uses removes nothing; the route's own key removes its
  // list. (The file itself is no witness: the rebuild that the first key
  // woke may write it again at any moment.)
  const std::string invalidated = "invalidated model cache after credential change";
  c.ok("credentials/set-api-key", json::Object{{"key_ref", "UNUSED_KEY"}, {"value", "x"}});
  c.ok("credentials/set-api-key", json::Object{{"key_ref", "SCRIPTED_API_API_KEY"}, {"value", "sk-live"}});
  ASSERT_TRUE(testing::eventually([&] { return !lines_with(s.err_so_far(), invalidated).empty(); }));
  const std::vector<std::string> removed = lines_with(s.err_so_far(), invalidated);
  ASSERT_EQ(removed.size(), 1u) << s.err_so_far();
  EXPECT_NE(removed[0].find(R"(route: "scripted-api")"), std::string::npos) << removed[0];

  // The watcher rebuilds: the route is live with the provider's list.
  ASSERT_TRUE(testing::eventually([&] { return is_live(c, "scripted-api"); })) << s.err_so_far();
  EXPECT_EQ(listed_models(c, "scripted-api"), (std::vector<std::string>{"m1", "m2"}));

  c.ok("credentials/unset-api-key", json::Object{{"key_ref", "SCRIPTED_API_API_KEY"}});
  ASSERT_TRUE(testing::eventually([&] { return !is_live(c, "scripted-api"); })) << s.err_so_far();
  EXPECT_EQ(text_of(route_entry(c, "scripted-api"), "error"), kNoCredential);
}

TEST(RouteRefresh, FetchesAnewAndAppliesTheRouteState) {
  ScriptedHome h;
  h.env.push_back("SCRIPTED_BROKEN_API_KEY=sk-b");
  write_presets(h, true, true);
  std::ofstream(h.home / "settings.yaml")
      << "llm:\n  providers:\n    - id: custom1\n      api: openai-completions\n      base_url: "
      << h.provider.base_url() << "\n";
  h.provider.set_models({{"m1", 1000}, {"m2", 0}, {"m3", 0}});
  ServeStart start;
  start.log_filter = "debug";
  ServeProcess s(h, start);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  wait_for_startup_sync(s);
  Client c{s, {}};

  struct Case {
    json::Value args;
    std::string error;
  };
  const std::vector<Case> refusals = {
      {json::Object{{"id", "nope"}},
       "session/not-found: route not found (not in settings.yaml and not a preset channel route)"},
      {json::Object{{"id", "custom1"}}, "gateway/bad-request: only preset-channel routes support model refresh"},
      {json::Array{},
       "gateway/bad-request: invalid args: invalid length 0, expected struct RoutesRefreshModelsRequest with 1 element"},
      {json::Object{{"id", 7}}, "gateway/bad-request: invalid args: member `id`: invalid type: integer `7`, expected a string"},
  };
  for (const Case& k : refusals) {
    EXPECT_EQ(error_of(c.call("llm/connections/refresh-models", k.args)), k.error) << json::to_string(k.args);
  }

  // A live session follows; a list cached a moment ago is fetched again,
  // with the route's key, and announced to the session.
  testing::MuxClient events(s.base(), s.cookie());
  ASSERT_TRUE(events.ok()) << events.error();
  events.send(R"({"endpoint":"$events","stream_id":1})");
  c.ok("session/create", json::Object{{"session_id", "watch"}});
  const size_t asked = model_requests(h, "sk-test");
  EXPECT_EQ(json::to_string(c.ok("llm/connections/refresh-models", json::Object{{"id", "scripted-api"}})),
            R"({"id":"scripted-api","model_count":3})");
  EXPECT_EQ(model_requests(h, "sk-test"), asked + 1);
  EXPECT_EQ(listed_models(c, "scripted-api"), (std::vector<std::string>{"m1", "m2", "m3"}));
  json::Value announced;
  while (std::optional<std::string> frame = events.recv()) {
    const json::Value f = json::Value::parse(*frame).value_or(json::Value());
    const json::Value* event = f.find("event");
    if (event == nullptr || text_of(*event, "type") != "llm-models-updated") continue;
    if (text_of(*event->find("data"), "route_id") != "scripted-api") continue;
    announced = *event->find("data");
    break;
  }
  ASSERT_FALSE(announced.is_null());
  EXPECT_EQ(announced.find("model_count")->as_u64(), 3u);
  EXPECT_EQ(text_of(announced, "models_source"), "api");
  EXPECT_TRUE(text_of(announced, "fetched_at").starts_with("t:")) << json::to_string(announced);

  // A route without a credential gets the list but stays dormant; once its
  // key is stored, a refresh makes it live.
  EXPECT_EQ(json::to_string(c.ok("llm/connections/refresh-models", json::Array{"scripted-alt"})),
            R"({"id":"scripted-alt","model_count":3})");
  EXPECT_FALSE(is_live(c, "scripted-alt"));
  EXPECT_EQ(text_of(route_entry(c, "scripted-alt"), "error"), kNoCredential);
  // The last step of a route rebuild: the custom entry (this build serves
  // none) found dormant.
  auto rebuilds = [&] {
    size_t n = 0;
    for (const std::string& line : lines_with(s.err_so_far(), "route dormant -- live adapter withdrawn")) {
      n += line.find(R"(route: "custom1")") != std::string::npos ? 1 : 0;
    }
    return n;
  };
  const size_t rebuilt = rebuilds();
  c.ok("credentials/set-api-key", json::Object{{"key_ref", "SCRIPTED_ALT_API_KEY"}, {"value", "sk-alt"}});
  const size_t alt_asked = model_requests(h, "sk-alt");
  c.ok("llm/connections/refresh-models", json::Object{{"id", "scripted-alt"}});
  EXPECT_GT(model_requests(h, "sk-alt"), alt_asked);
  EXPECT_TRUE(is_live(c, "scripted-alt"));
  EXPECT_EQ(text_of(route_entry(c, "scripted-alt"), "error"), "");
  EXPECT_EQ(listed_models(c, "scripted-alt"), (std::vector<std::string>{"m1", "m2", "m3"}));

  // A live route without models: the listing says why. (Once the rebuild
  // the key woke is over: it could bring back an older cached list.)
  ASSERT_TRUE(testing::eventually([&] { return rebuilds() > rebuilt; })) << s.err_so_far();
  EXPECT_EQ(json::to_string(c.ok("llm/connections/refresh-models", json::Object{{"id", "scripted-broken"}})),
            R"({"id":"scripted-broken","model_count":0})");
  h.provider.set_models({});
  c.ok("llm/connections/refresh-models", json::Object{{"id", "scripted-alt"}});
  std::map<std::string, std::string> failures;
  const json::Value models = c.ok("llm/models/list", json::Object{});
  for (const json::Value& f : models.find("failures")->as_array()) failures[text_of(f, "id")] = text_of(f, "message");
  EXPECT_TRUE(failures["scripted-broken"].starts_with("model list unavailable: ")) << failures["scripted-broken"];
  EXPECT_EQ(failures["scripted-alt"],
            "signed in but no models available -- refresh the model list or check the provider/network");
  EXPECT_EQ(failures["quassivar-subscription"], kNoCredential);
}

TEST(RouteReevaluation, ASignInRefreshesItsRoutesInOrderThenTheDefault) {
  ScriptedHome h;
  write_presets(h, true);
  std::ofstream(h.home / "config.yaml") << "intervals:\n  settings_poll_secs: 3600\n";
  h.provider.set_models({{"m1", 1000}});
  ServeStart start;
  start.log_filter = "debug";
  ServeProcess s(h, start);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  wait_for_startup_sync(s);
  Client c{s, {}};
  // A saved default that no longer resolves (the watcher does not look
  // again for an hour): the re-evaluation heals it last.
  std::ofstream(h.home / "settings.yaml")
      << "llm:\n  default:\n    provider: scripted-api\n    model: gone\n";

  c.ok("credentials/store-grant",
       json::Object{{"target", "provider"}, {"provider", "scripted"}, {"token_set", token_set("at-1")}});
  const std::string healed = "llm.default no longer resolves -- healed settings.yaml llm.default";
  ASSERT_TRUE(testing::eventually([&] { return s.err_so_far().find(healed) != std::string::npos; }))
      << s.err_so_far();
  const std::string err = s.err_so_far();
  const auto started = lines_with(err, "re-evaluating routes after credential change");
  ASSERT_EQ(started.size(), 1u) << err;
  EXPECT_NE(started[0].find(R"(target: "Provider")"), std::string::npos) << started[0];
  EXPECT_NE(started[0].find(R"(routes: "[\"scripted-api\", \"scripted-alt\"]")"), std::string::npos) << started[0];
  const auto done = lines_with(err, "route re-evaluated after credential change");
  ASSERT_EQ(done.size(), 2u) << err;
  EXPECT_NE(done[0].find("scripted-api"), std::string::npos);
  EXPECT_NE(done[1].find("scripted-alt"), std::string::npos);
  EXPECT_LT(err.find(done[1]), err.find(healed));
  EXPECT_TRUE(testing::eventually([&] {  // written after its line
    return testing::slurp(h.home / "settings.yaml").find("gone") == std::string::npos;
  }));

  // The platform sign-out selects the platform's route; a provider with no
  // route selects nothing and logs so.
  c.ok("credentials/sign-out", json::Object{{"target", "platform"}});
  c.ok("credentials/sign-out", json::Object{{"target", "provider"}, {"provider", "nobody"}});
  ASSERT_TRUE(testing::eventually([&] {
    return !lines_with(s.err_so_far(), "no routes affected by credential change").empty() &&
           lines_with(s.err_so_far(), "route re-evaluated after credential change").size() == 3;
  })) << s.err_so_far();
  const auto platform = lines_with(s.err_so_far(), "re-evaluating routes after credential change");
  ASSERT_EQ(platform.size(), 2u);
  EXPECT_NE(platform[1].find(R"(routes: "[\"quassivar-subscription\"]")"), std::string::npos) << platform[1];
  EXPECT_FALSE(is_live(c, "quassivar-subscription"));
}

}  // namespace
}  // namespace brelm::rpc
