/*
 * Builds a strategy for each of many server entries, runs it against the fixture's store and
 * compares the outcome, flattened to one string, with the expected text. The helpers below make
 * the entries, and the keys come from the process environment or from stored records, so both must
 * be in place before an entry is prepared. A second test checks which names cause a warning and
 * how often.
 */
#include "mcp/auth_strategy.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "log/capture.h"
#include "mcp/store_fixture.h"

namespace brelm::mcp {
namespace {

using mcp_client::McpError;

// An `auth` of nullopt leaves the setting out, which differs from a default `McpAuth{}`: with
// `env` set, the first yields EnvVars and the second None.
config::McpServerConfig stdio(std::optional<config::McpAuth> auth, TextMap env = {}) {
  config::McpStdioConfig c;
  c.command = "srv";
  c.env = std::move(env);
  c.common.auth = std::move(auth);
  return config::McpServerConfig{c};
}

config::McpServerConfig http(std::optional<config::McpAuth> auth, TextMap headers = {}) {
  config::McpHttpConfig c;
  c.url = "http://127.0.0.1:1/mcp";
  c.headers = std::move(headers);
  c.common.auth = std::move(auth);
  return config::McpServerConfig{c};
}

// With no `ref` and no `from_record`, the variable name is derived from the server's name:
// "my.server" reads MY_SERVER_API_KEY.
config::McpAuth api_key(config::ApiKeyPlacement where, std::optional<std::string> ref = {},
                        bool from_record = false) {
  config::McpApiKeyAuth a;
  a.placement = std::move(where);
  a.key_ref = std::move(ref);
  if (from_record) a.key_from = config::ApiKeySource::kRecord;
  return config::McpAuth{a};
}

class AuthStrategyTest : public testing::StoreFixture {
 protected:
  // The outcome as "Variant{name=value,...}", or the error text.
  std::string prepare(std::string_view server, const config::McpServerConfig& entry) {
    // No OAuth clients are passed, so HTTP entries that need OAuth already fail in the build step.
    auto strategy = build_auth_strategy(server, entry, nullptr);
    // The prefix tells a refused entry from one that was built but failed in `prepare`.
    if (!strategy) return "build: " + strategy.error().message;
    auto keep = *strategy;
    auto out = run(keep->prepare(*store_));
    if (!out) return out.error().message;
    std::string text(variant_name(*out));
    auto show = [&](const TextMap& m) {
      text += "{";
      // Pairs appear in the map's own order and each ends in a comma, the last one too; the
      // expected strings rely on both.
      for (const auto& [k, v] : m) text += k + "=" + v + ",";
      text += "}";
    };
    // The variant holds one alternative, so at most one of these three lines prints. None adds no
    // braces, which keeps it distinct from an empty map, shown as "{}".
    if (const auto* e = std::get_if<PreparedEnvVars>(&out->value)) show(e->vars);
    if (const auto* h = std::get_if<PreparedHeaders>(&out->value)) show(h->headers);
    if (const auto* q = std::get_if<PreparedQuery>(&out->value)) show(q->params);
    return text;
  }
};

TEST_F(AuthStrategyTest, ChoiceAndOutcomes) {
  ::setenv("BRELM_T_AUTH_V", "expanded", 1);
  ::setenv("MY_SERVER_API_KEY", "k-derived", 1);
  ::setenv("CUSTOM_REF", "k-ref", 1);
  ::unsetenv("MISSING_KEY_REF");
  // Three record states: a key, an api-key record without a key, and a grant. The server "absent"
  // gets no record, for the fourth case.
  put("keyed", cred::ApiKeyRecord{"k-record", {}});
  put("nokey", cred::ApiKeyRecord{std::nullopt, {}});
  put("granted", cred::GrantRecord{json::Value(json::Object{})});

  const config::McpAuth none{};
  const config::McpAuth oauth{config::McpOAuthAuth{}};
  config::McpOAuthAuth cc;
  cc.grant_type = config::McpGrantType::kClientCredentials;
  // The defaults give the Authorization header with a Bearer prefix, as the expected outcomes
  // show.
  const auto header = config::ApiKeyPlacement{config::ApiKeyInHeader{}};
  const auto prefixed =
      config::ApiKeyPlacement{config::ApiKeyInHeader{"X-Key", config::ApiKeyFormat::with_prefix("Token")}};
  const auto raw = config::ApiKeyPlacement{config::ApiKeyInHeader{"X-Key", config::ApiKeyFormat::raw()}};
  const auto query = config::ApiKeyPlacement{config::ApiKeyInQuery{"key"}};
  const auto env = config::ApiKeyPlacement{config::ApiKeyInEnv{"SRV_KEY"}};
  struct Case {
    std::string server;
    config::McpServerConfig entry;
    std::string outcome;
  };
  // An HTTP entry without `auth` fails as "OAuth auto", one with explicit OAuth as "OAuth auth";
  // the two texts differ only there. An explicit none still applies configured headers over HTTP.
  const Case cases[] = {
      {"s", stdio(std::nullopt), "None"},
      {"s", stdio(std::nullopt, {{"A", "${env:BRELM_T_AUTH_V}"}, {"B", "b"}}),
       "EnvVars{A=expanded,B=b,}"},
      {"s", stdio(none, {{"A", "a"}}), "None"},
      {"s", stdio(oauth), "build: config error: OAuth auth is not valid for stdio transport"},
      {"s", http(std::nullopt, {{"H", "h"}}),
       "build: not yet implemented: OAuth auto requires OAuth clients -- provide them in the "
       "composition root"},
      {"s", http(oauth),
       "build: not yet implemented: OAuth auth requires OAuth clients -- provide them in the "
       "composition root"},
      {"s", http(none), "None"},
      {"s", http(none, {{"X-A", "${env:BRELM_T_AUTH_V}"}}), "Headers{X-A=expanded,}"},
      {"my.server", http(api_key(header)), "Headers{Authorization=Bearer k-derived,}"},
      {"s", http(api_key(prefixed, "CUSTOM_REF")), "Headers{X-Key=Token k-ref,}"},
      {"s", http(api_key(raw, "CUSTOM_REF")), "Headers{X-Key=k-ref,}"},
      {"s", http(api_key(query, "CUSTOM_REF")), "UrlWithQuery{key=k-ref,}"},
      {"keyed", stdio(api_key(env, std::nullopt, true)), "EnvVars{SRV_KEY=k-record,}"},
      {"s", stdio(api_key(header, "CUSTOM_REF")), "Headers{Authorization=Bearer k-ref,}"},
      {"s", http(api_key(header, "MISSING_KEY_REF")),
       "auth error: api key 'MISSING_KEY_REF' not configured"},
      {"absent", http(api_key(header, std::nullopt, true)),
       "auth error: credential record 'mcp/absent' not configured"},
      {"granted", http(api_key(header, std::nullopt, true)),
       "auth error: credential record 'mcp/granted' is a grant, not an api-key"},
      {"nokey", http(api_key(header, std::nullopt, true)),
       "auth error: credential record 'mcp/nokey' has no key value"},
  };
  for (const auto& c : cases) EXPECT_EQ(prepare(c.server, c.entry), c.outcome) << c.outcome;
}

// Preparing the same entry twice must warn twice, so a warning shown once per process would fail
// here.
TEST_F(AuthStrategyTest, SecretLikeRawNamesWarnOnEveryPrepare) {
  log::ScopedCapture capture{"mcp_client=warn"};
  auto entry = stdio(std::nullopt, {{"API_TOKEN", "t"}, {"PATH_EXTRA", "p"}});
  EXPECT_EQ(prepare("s", entry), "EnvVars{API_TOKEN=t,PATH_EXTRA=p,}");
  EXPECT_EQ(prepare("s", entry), "EnvVars{API_TOKEN=t,PATH_EXTRA=p,}");
  EXPECT_EQ(prepare("s", http(config::McpAuth{}, {{"X-Secret", "v"}})), "Headers{X-Secret=v,}");
  std::vector<std::string> names;
  for (const auto& e : capture.events()) {
    EXPECT_EQ(e.target, "mcp_client::auth");
    if (auto v = e.field("env_var")) names.push_back(*v);
    if (auto v = e.field("header")) names.push_back(*v);
  }
  // PATH_EXTRA is missing because its name does not look like a secret. The literal "${env:...}"
  // form is not used here; all values are raw.
  EXPECT_EQ(names, (std::vector<std::string>{"API_TOKEN", "API_TOKEN", "X-Secret"}));
}

}  // namespace
}  // namespace brelm::mcp
