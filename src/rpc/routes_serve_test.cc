// The LLM route, preset and model methods through the real `brelm serve` on
// loopback, in a home whose preset override routes "scripted-api" to the
// scripted provider (its key in the environment, its model list cached)
// while the built-in presets stay dormant for want of a credential.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "brelm_test_paths.h"
#include "json/value.h"
#include "json/writer.h"
#include "routes/models_cache.h"
#include "settings/test_support.h"
#include "tests/support/brelm_process.h"
#include "tests/support/serve_process.h"

namespace brelm::rpc {
namespace {

namespace fs = std::filesystem;
using testing::HttpReply;
using testing::ScriptedHome;
using testing::ServeProcess;
using testing::ServeStart;

constexpr std::string_view kNoCredential =
    "no credential configured -- set an API key or sign in to activate this route";
constexpr std::string_view kPresetRefused =
    "preset channels are auto-configured -- this route already exists; set a credential instead "
    "(credentials/set-api-key or credentials/store-grant)";

// One call: the reply as the client reads it, and its raw text.
struct Call {
  json::Value reply;
  std::string text;
};
Call call(const ServeProcess& s, const std::string& endpoint, const json::Value& args) {
  json::Object envelope{{"endpoint", endpoint}, {"args", args}};
  const HttpReply r = s.call("POST", "/api/rpc", json::to_string(json::Value(std::move(envelope))),
                             {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 200) << endpoint << ": " << r.body;
  auto parsed = json::Value::parse(r.body);
  return {parsed ? std::move(*parsed) : json::Value(), r.body};
}

json::Value ok(const Call& c) {
  const json::Value* ok = c.reply.find("ok");
  EXPECT_TRUE(ok != nullptr && ok->is_bool() && ok->as_bool()) << c.text;
  const json::Value* value = c.reply.find("value");
  return value != nullptr ? *value : json::Value();
}

// "code: message" of an error reply, "" for a success.
std::string error(const Call& c) {
  const json::Value* e = c.reply.find("error");
  if (e == nullptr) return "";
  return e->find("code")->as_string() + ": " + e->find("message")->as_string();
}

std::string str(const json::Value& v, std::string_view key) {
  const json::Value* found = v.find(key);
  return found != nullptr && found->is_string() ? found->as_string() : "<absent>";
}

// The route entry of `id` in an llm/connections/list value (null if none).
json::Value route(const json::Value& list, std::string_view id) {
  for (const json::Value& r : list.find("routes")->as_array()) {
    if (str(*r.find("provider"), "id") == id) return r;
  }
  return json::Value();
}

std::vector<std::string> route_ids(const json::Value& list) {
  std::vector<std::string> out;
  for (const json::Value& r : list.find("routes")->as_array()) out.push_back(str(*r.find("provider"), "id"));
  return out;
}

json::Value parse(std::string_view text) {
  auto v = json::Value::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// The `llm.providers` entries of settings.yaml as an independent YAML
// parser (npm `yaml`) reads them: each entry's string keys and values,
// nested maps flattened to "key.sub".
using Entry = std::map<std::string, std::string>;
std::vector<Entry> providers_read_back(const fs::path& file) {
  const fs::path check = fs::path(BRELM_SOURCE_DIR) / "tests/settings/check.js";
  int status = 0;
  const std::string out =
      settings::testing::run_command("node '" + check.string() + "' '" + file.string() + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  const json::Value doc = parse(out);
  auto text = [](const json::Value& typed) {
    const json::Value* s = typed.is_object() ? typed.find("s") : nullptr;
    return s != nullptr ? s->as_string() : std::string("<not a string>");
  };
  auto find = [&](const json::Value& map, std::string_view key) -> const json::Value* {
    const json::Value* pairs = map.is_object() ? map.find("map") : nullptr;
    if (pairs == nullptr) return nullptr;
    for (const json::Value& pair : pairs->as_array()) {
      if (text(pair.as_array()[0]) == key) return &pair.as_array()[1];
    }
    return nullptr;
  };
  std::vector<Entry> out_entries;
  const json::Value* llm = find(doc, "llm");
  const json::Value* seq = llm != nullptr ? find(*llm, "providers") : nullptr;
  if (seq == nullptr) return out_entries;
  for (const json::Value& item : seq->find("seq")->as_array()) {
    Entry e;
    for (const json::Value& pair : item.find("map")->as_array()) {
      const std::string key = text(pair.as_array()[0]);
      const json::Value& value = pair.as_array()[1];
      if (const json::Value* inner = value.find("map")) {
        for (const json::Value& p : inner->as_array()) {
          e[key + "." + text(p.as_array()[0])] = text(p.as_array()[1]);
        }
      } else {
        e[key] = text(value);
      }
    }
    out_entries.push_back(std::move(e));
  }
  return out_entries;
}

// Everything the server logged: its stderr and its rolling log files.
std::string all_logs(const ScriptedHome& h, const std::string& stderr_text) {
  std::string out = stderr_text;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(h.home / "logs", ec)) {
    if (e.is_regular_file()) out += testing::slurp(e.path());
  }
  return out;
}

TEST(RouteMethods, ListingsOfAHomeWithoutSettings) {
  ScriptedHome h;
  auto model = [](std::string id, std::string name, uint32_t window, uint32_t max_tokens) {
    config::ModelInfo info;
    info.id = std::move(id);
    info.name = std::move(name);
    info.context_window = window;
    info.max_tokens = max_tokens;
    return info;
  };
  const config::ModelInfo m = model("m", "m", 0, 0);
  config::ModelInfo r = model("r", "Reasoner", 8000, 100);
  for (const char* effort : {"low", "high"}) {
    config::ReasoningEffort e;
    e.id = effort;
    e.name = std::string(1, static_cast<char>(effort[0] - 'a' + 'A')) + (effort + 1);
    r.reasoning_efforts.push_back(std::move(e));
  }
  const auto cache = routes::model_fetcher::cache_file_path(h.home / "cache", "scripted", "api");
  ASSERT_TRUE(cache && routes::model_fetcher::write_cache(*cache, {m, r}).ok());
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();

  // Presets in catalogue order: the built-ins, then the override's new one.
  const json::Value presets = ok(call(s, "llm/presets/list", json::Object{}));
  std::vector<std::string> expected_routes;
  bool saw_oauth = false;
  for (const json::Value& p : presets.find("presets")->as_array()) {
    for (const json::Value& ch : p.find("channels")->as_array()) {
      expected_routes.push_back(str(p, "id") + "-" + str(ch, "id"));
      if (const json::Value* oauth = ch.find("oauth")) {
        saw_oauth = true;
        EXPECT_NE(str(*oauth, "token_url"), "<absent>");
        EXPECT_NE(str(*oauth, "client_id"), "<absent>");
      }
    }
  }
  ASSERT_FALSE(expected_routes.empty());
  EXPECT_EQ(expected_routes.back(), "scripted-api");
  EXPECT_TRUE(saw_oauth) << "a built-in channel signs in";
  const json::Value& scripted = presets.find("presets")->as_array().back();
  EXPECT_EQ(json::to_string(scripted.find("channels")->as_array()[0]),
            R"({"base_url":")" + h.provider.base_url() +
                R"(","default_auth":"api_key_env","id":"api","label":"API","supported_auth":["api_key_env"]})");

  // Only auto routes, one per channel in the same order; the scripted one
  // is live, the built-ins lack a credential.
  const json::Value list = ok(call(s, "llm/connections/list", json::Object{}));
  EXPECT_EQ(route_ids(list), expected_routes);
  for (const json::Value& r : list.find("routes")->as_array()) {
    const std::string id = str(*r.find("provider"), "id");
    EXPECT_TRUE(r.find("auto")->as_bool()) << id;
    EXPECT_EQ(str(r, "origin"), "preset") << id;
    const bool is_scripted = id == "scripted-api";
    EXPECT_EQ(r.find("live")->as_bool(), is_scripted) << id;
    EXPECT_EQ(str(r, "error"), is_scripted ? "<absent>" : std::string(kNoCredential)) << id;
  }
  EXPECT_EQ(json::to_string(*route(list, "scripted-api").find("provider")),
            "{\"channel\":\"api\",\"display_name\":\"Scripted \u2014 API\",\"id\":\"scripted-api\","
            "\"provider\":\"scripted\"}");

  // The models: the live route's cached list, a failure per dormant route.
  const json::Value models = ok(call(s, "llm/models/list", json::Value()));
  EXPECT_EQ(json::to_string(*models.find("default")),
            R"({"model":"m","provider":"scripted-api","reasoning_effort":null})");
  EXPECT_EQ(json::to_string(*models.find("routable_providers")), R"(["scripted-api"])");
  // A model without efforts has `reasoning` null; one with efforts lists
  // them in the model's order.
  EXPECT_EQ(json::to_string(*models.find("groups")),
            R"([{"id":"scripted-api","models":[)"
            R"({"context_window":0,"id":"m","max_tokens":0,"name":"m","reasoning":null},)"
            R"({"context_window":8000,"id":"r","max_tokens":100,"name":"Reasoner","reasoning":)"
            R"({"efforts":[{"id":"low","name":"Low"},{"id":"high","name":"High"}]}}],)"
            "\"name\":\"Scripted \u2014 API\",\"origin\":\"preset\"}]");
  const json::Array& failures = models.find("failures")->as_array();
  EXPECT_EQ(failures.size(), expected_routes.size() - 1);
  for (const json::Value& f : failures) {
    EXPECT_EQ(str(f, "message"), kNoCredential) << str(f, "id");
    EXPECT_EQ(str(f, "origin"), "preset");
  }

  // Argument records without fields: an object or an empty array.
  for (const char* method : {"llm/connections/list", "llm/presets/list"}) {
    EXPECT_EQ(error(call(s, method, json::Array{})), "") << method;
    EXPECT_EQ(error(call(s, method, json::Object{{"extra", 1}})), "") << method;
    for (const json::Value& bad : {json::Value(), json::Value(json::Array{1}), json::Value(7)}) {
      EXPECT_TRUE(error(call(s, method, bad)).starts_with("gateway/bad-request: invalid args: "))
          << method << " " << json::to_string(bad);
    }
  }
}

TEST(RouteMethods, SettingsEntriesMergeIntoTheAutoRoutesAndHideHeaders) {
  ScriptedHome h;
  h.env.push_back("ALPHA_API_KEY=sk-alpha-env");
  std::ofstream(h.home / "settings.yaml")
      << "llm:\n  providers:\n"
         "    - id: scripted-api\n      provider: scripted\n      channel: api\n"
         "      display_name: Mine\n"
         "    - id: alpha\n      api: openai-completions\n      base_url: "
      << h.provider.base_url()
      << "\n      headers:\n        X-Secret: hdr-file-secret\n"
         "      models:\n        - id: a1\n          reasoning_efforts: {high: hi, low: lo}\n"
         "    - id: dup\n      display_name: first\n"
         "    - id: dup\n      api: openai-completions\n      base_url: http://127.0.0.1:1\n"
         "      api_key_env: ALPHA_API_KEY\n      display_name: second\n      models: []\n";
  std::ofstream(h.home / "config.yaml") << "intervals:\n  settings_poll_secs: 1\n";
  ServeStart start;
  start.log_filter = "debug";
  ServeProcess s(h, start);
  ASSERT_TRUE(s.ready()) << s.ready_error();

  const Call listed = call(s, "llm/connections/list", json::Array{});
  const json::Value list = ok(listed);
  std::vector<std::string> ids = route_ids(list);
  // The explicit scripted entry keeps the auto route's place (last of the
  // presets); the two "dup" entries are listed once, as the later one.
  ASSERT_GE(ids.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(ids.end() - 3, ids.end()),
            (std::vector<std::string>{"scripted-api", "alpha", "dup"}));
  const json::Value mine = route(list, "scripted-api");
  EXPECT_FALSE(mine.find("auto")->as_bool());
  EXPECT_EQ(str(mine, "origin"), "preset");
  EXPECT_EQ(str(*mine.find("provider"), "display_name"), "Mine");
  // This build serves no custom routes: they are listed dormant with the
  // builder's reason, and so are they in the model list.
  const json::Value alpha = route(list, "alpha");
  EXPECT_EQ(str(alpha, "origin"), "custom");
  EXPECT_FALSE(alpha.find("live")->as_bool());
  EXPECT_EQ(str(alpha, "error"), "custom LLM providers disabled by build profile");
  EXPECT_EQ(json::to_string(*alpha.find("provider")->find("headers")), R"({"X-Secret":"***"})");
  EXPECT_EQ(json::to_string(*alpha.find("provider")->find("models")),
            R"([{"id":"a1","reasoning_efforts":{"high":"hi","low":"lo"}}])");
  EXPECT_EQ(str(*route(list, "dup").find("provider"), "display_name"), "second");

  const Call models_call = call(s, "llm/models/list", json::Object{});
  const json::Value models = ok(models_call);
  EXPECT_EQ(models.find("groups")->as_array().size(), 1u) << models_call.text;
  EXPECT_EQ(str(models.find("groups")->as_array()[0], "name"), "Mine");
  size_t custom_failures = 0;
  for (const json::Value& f : models.find("failures")->as_array()) {
    if (str(f, "origin") != "custom") continue;
    ++custom_failures;
    EXPECT_EQ(str(f, "message"), str(route(list, str(f, "id")), "error"));
  }
  EXPECT_EQ(custom_failures, 2u) << models_call.text;

  // A header value sent in a request is stored but never shown or logged.
  const Call upserted = call(
      s, "llm/connections/upsert",
      json::Object{{"provider", json::Object{{"id", "beta"},
                                             {"base_url", "http://127.0.0.1:1"},
                                             {"headers", json::Object{{"X-Key", "hdr-sent-secret"}}}}}});
  EXPECT_EQ(error(upserted), "");
  // Once the settings watcher has taken the new entry in, its route is
  // registered (dormant: it names no `api`) and the
  // reload's log lines are in the captured log too.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (str(route(ok(call(s, "llm/connections/list", json::Object{})), "beta"), "error") == "<absent>" &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(str(route(ok(call(s, "llm/connections/list", json::Object{})), "beta"), "error"),
            "<absent>");
  std::string replies = listed.text + models_call.text + upserted.text;
  replies += call(s, "llm/connections/list", json::Object{}).text;
  replies += call(s, "llm/models/list", json::Object{}).text;
  replies += call(s, "llm/presets/list", json::Object{}).text;
  EXPECT_NE(testing::slurp(h.home / "settings.yaml").find("hdr-sent-secret"), std::string::npos);
  const std::string logs = all_logs(h, s.stop().err);
  EXPECT_NE(logs.find("llm/connections/upsert"), std::string::npos) << "the debug log was captured";
  for (const char* secret : {"hdr-file-secret", "hdr-sent-secret", "sk-alpha-env", "sk-test"}) {
    EXPECT_EQ(replies.find(secret), std::string::npos) << secret;
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
  }
}

TEST(RouteMethods, UpsertAndDeleteEditTheSettingsFile) {
  if (!fs::exists(fs::path(BRELM_SOURCE_DIR) / "tests/settings/node_modules/yaml")) {
    GTEST_SKIP() << "npm yaml is not installed (npm ci --prefix tests/settings)";
  }
  ScriptedHome h;
  std::ofstream(h.home / "settings.yaml")
      << "llm:\n  providers:\n"
         "    - id: beta\n      base_url: http://127.0.0.1:1\n      api_key_env: ALPHA_API_KEY\n"
         "      headers:\n        X-Secret: stored-secret\n"
         "mcp:\n  servers:\n    alpha-mcp:\n      transport: http\n"
         "      url: http://127.0.0.1:1/mcp\n      reconnect: {enabled: false}\n"
         "      auth: {type: api_key, key_ref: ALPHA_API_KEY, in: header}\n";
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  auto upsert = [&](json::Value profile) {
    return call(s, "llm/connections/upsert", json::Object{{"provider", std::move(profile)}});
  };

  // Refusals write nothing.
  struct Refused {
    const char* name;
    json::Value args;
    std::string error;  // a prefix
  };
  const Refused kRefused[] = {
      {"empty id", json::Object{{"provider", json::Object{{"id", ""}}}},
       "gateway/bad-request: invalid route id"},
      {"reserved id", json::Object{{"provider", json::Object{{"id", "stub"}}}},
       "gateway/bad-request: invalid route id"},
      {"names a preset", json::Object{{"provider", json::Object{{"id", "x"}, {"provider", "nope"}}}},
       "gateway/bad-request: " + std::string(kPresetRefused)},
      {"no provider", json::Object{}, "gateway/bad-request: invalid args: missing field `provider`"},
      {"profile without id", json::Object{{"provider", json::Object{{"base_url", "x"}}}},
       "gateway/bad-request: invalid args: missing field `id`"},
      {"array without id", json::Array{json::Object{}}, "gateway/bad-request: invalid args: missing field `id`"},
      {"empty array", json::Array{}, "gateway/bad-request: invalid args: "},
      {"two elements", json::Array{json::Object{{"id", "a"}}, json::Object{{"id", "b"}}},
       "gateway/bad-request: invalid args: "},
      {"null", json::Value(), "gateway/bad-request: invalid args: "},
  };
  const std::string before = testing::slurp(h.home / "settings.yaml");
  for (const Refused& c : kRefused) {
    const std::string got = error(call(s, "llm/connections/upsert", c.args));
    EXPECT_TRUE(got.starts_with(c.error)) << c.name << ": " << got;
  }
  EXPECT_EQ(testing::slurp(h.home / "settings.yaml"), before);

  // A new id is created (another letter case than the reserved id is
  // fine); its derived key is not shared.
  const json::Value created = ok(upsert(json::Object{{"id", "Stub"}, {"base_url", "http://127.0.0.1:1"}}));
  EXPECT_EQ(json::to_string(created), R"({"created":true,"id":"Stub"})");
  // A route whose key another route names is told so; the entry moves to
  // the end, and a masked header keeps its stored value while a new
  // masked one is written as sent. The array form carries the profile.
  const json::Value replaced = ok(call(
      s, "llm/connections/upsert",
      json::Array{json::Object{{"id", "beta"},
                               {"base_url", "http://127.0.0.1:2"},
                               {"api_key_env", "ALPHA_API_KEY"},
                               {"headers", json::Object{{"X-Secret", "***"}, {"X-New", "***"}}}}}));
  EXPECT_FALSE(replaced.find("created")->as_bool());
  EXPECT_EQ(str(replaced, "id"), "beta");
  // The MCP servers load in the background: the warning names the server
  // once it is listed (bounded only against a hang).
  const std::string warning =
      "api key ref 'ALPHA_API_KEY' is also used by llm route 'beta', mcp server 'alpha-mcp' "
      "\u2014 fine if intentional (same key); otherwise set an explicit api_key_env";
  json::Value alpha;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    alpha = ok(upsert(json::Object{{"id", "alpha"}, {"base_url", "http://127.0.0.1:3"}}));
    if (str(alpha, "warning") == warning) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  EXPECT_EQ(str(alpha, "warning"), warning);
  const std::vector<Entry> entries = providers_read_back(h.home / "settings.yaml");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].at("id"), "Stub");
  EXPECT_EQ(entries[1], (Entry{{"id", "beta"},
                               {"base_url", "http://127.0.0.1:2"},
                               {"api_key_env", "ALPHA_API_KEY"},
                               {"headers.X-Secret", "stored-secret"},
                               {"headers.X-New", "***"}}));
  EXPECT_EQ(entries[2].at("id"), "alpha");

  // The listing shows the file at once, before any reload.
  const json::Value listed = route(ok(call(s, "llm/connections/list", json::Object{})), "alpha");
  EXPECT_FALSE(listed.find("auto")->as_bool());
  EXPECT_EQ(listed.find("error"), nullptr);

  struct Deleted {
    const char* name;
    json::Value args;
    std::string reply;  // the value, or the error's prefix
  };
  const Deleted kDeletes[] = {
      {"unknown id", json::Object{{"id", "nope"}}, R"({"deleted":false})"},
      {"auto route", json::Object{{"id", "scripted-api"}}, R"({"deleted":false})"},
      {"numeric id", json::Object{{"id", 7}}, "gateway/bad-request: invalid args: "},
      {"stored entry", json::Array{"Stub"}, R"({"deleted":true})"},
  };
  for (const Deleted& c : kDeletes) {
    const Call r = call(s, "llm/connections/delete", c.args);
    const std::string got = error(r).empty() ? json::to_string(ok(r)) : error(r);
    EXPECT_TRUE(got.starts_with(c.reply)) << c.name << ": " << got;
  }
  const std::vector<Entry> after = providers_read_back(h.home / "settings.yaml");
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].at("id"), "beta");
  EXPECT_NE(route(ok(call(s, "llm/connections/list", json::Object{})), "scripted-api"), json::Value());
}

}  // namespace
}  // namespace brelm::rpc
