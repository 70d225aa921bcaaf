/*
 * Exercises interpolation, the layering of a child's environment and the validation of server
 * entries. The first two tests also capture log output, because a warning is the only sign that a
 * variable was unset or that a configured name looks secret. Variables set with setenv belong to
 * the whole process and are not restored, hence the distinctive names. The entry builders below
 * keep each validation case down to the parts that matter for it.
 */
#include "mcp/server_env.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "log/capture.h"

namespace brelm::mcp {
namespace {

using config::McpServerConfig;

// Collects one field's value from each captured event, in order and with repeats, so a test can
// check how often a warning came. Events without the field are skipped.
std::vector<std::string> warned(const log::ScopedCapture& capture, std::string_view field) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) {
    if (auto v = e.field(field)) out.push_back(*v);
  }
  return out;
}

TEST(Interpolate, ReplacesSetVariablesAndLeavesTheRest) {
  ::setenv("BRELM_T_HOME", "/h", 1);
  ::setenv("BRELM_T_A", "${env:BRELM_T_B}", 1);
  ::setenv("BRELM_T_B", "b", 1);
  ::setenv("BRELM_T_EMPTY", "", 1);
  ::unsetenv("BRELM_T_UNSET");
  struct Case {
    std::string in;
    std::string out;
    std::vector<std::string> warnings;  // names warned about
  };
  // BRELM_T_A holds a pattern itself, and its row shows that a substituted value is not expanded
  // again. The empty name in "${env:}" warns with an empty `var`, whereas the unterminated pattern
  // gives no warning at all.
  const Case cases[] = {
      {"a-${env:BRELM_T_HOME}-b", "a-/h-b", {}},
      {"a-${env:BRELM_T_UNSET}-b", "a-${env:BRELM_T_UNSET}-b", {"BRELM_T_UNSET"}},
      {"${env:}", "${env:}", {""}},
      {"x ${env:BRELM_T_HOME", "x ${env:BRELM_T_HOME", {}},
      {"${env:BRELM_T_B}${env:BRELM_T_HOME}", "b/h", {}},
      {"${env:BRELM_T_A}", "${env:BRELM_T_B}", {}},
      {"[${env:BRELM_T_EMPTY}]", "[]", {}},
      {"$${env:BRELM_T_B} ${ENV:BRELM_T_B}", "$b ${ENV:BRELM_T_B}", {}},
      {"${env:BRELM_T_UNSET}${env:BRELM_T_UNSET}", "${env:BRELM_T_UNSET}${env:BRELM_T_UNSET}",
       {"BRELM_T_UNSET", "BRELM_T_UNSET"}},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps one row's warnings out of the next row's comparison.
    log::ScopedCapture capture{"mcp_client=warn"};
    EXPECT_EQ(interpolate_str(c.in), c.out) << c.in;
    EXPECT_EQ(warned(capture, "var"), c.warnings) << c.in;
  }
  TextMap in{{"X", "${env:BRELM_T_B}"}, {"A", "plain"}};
  EXPECT_EQ(interpolate_map(in), (TextMap{{"A", "plain"}, {"X", "b"}}));
}

TEST(ChildEnv, ScrubsAmbientThenLayersConfiguredAndAuth) {
  EnvSnapshot ambient{{"PATH", "/usr/bin"},     {"OPENAI_API_KEY", "k"}, {"GITHUB_TOKEN", "t"},
                      {"db_password", "p"},    {"BRELM_HOME", "/b"},    {"Y_LORN_MODEL", "m"},
                      {"brelm_lower", "kept"}, {"HOME", "/home/u"}};
  // "db_password" is dropped although it is lower case, but "brelm_lower" stays: the secret check
  // ignores case here and the "BRELM_" prefix check does not.
  EXPECT_EQ(scrub_ambient(ambient),
            (TextMap{{"HOME", "/home/u"}, {"PATH", "/usr/bin"}, {"brelm_lower", "kept"}}));

  // Opened after the plain scrub above, so it sees only what build_child_env logs.
  log::ScopedCapture capture{"mcp_client=warn"};
  // Each name tests one rule: PATH replaces the ambient value, API_TOKEN looks secret yet is
  // passed on with its pattern unexpanded, and MODE gives way to the auth layer.
  TextMap configured{{"PATH", "/opt/bin"}, {"API_TOKEN", "${env:X}"}, {"MODE", "c"}};
  TextMap auth{{"MODE", "a"}};
  TextMap child = build_child_env(ambient, configured, auth);
  EXPECT_EQ(child, (TextMap{{"API_TOKEN", "${env:X}"},
                            {"HOME", "/home/u"},
                            {"MODE", "a"},
                            {"PATH", "/opt/bin"},
                            {"brelm_lower", "kept"}}));
  // Only the configured name is warned about; the ambient secrets are dropped without an event.
  EXPECT_EQ(warned(capture, "env_var"), std::vector<std::string>{"API_TOKEN"});

  ::setenv("BRELM_T_SNAPSHOT", "v=w", 1);
  // The value contains '=' itself, which shows that an entry is split at its first one only.
  EXPECT_EQ(current_env().at("BRELM_T_SNAPSHOT"), "v=w");
}

// A stdio entry that is valid unless `auth` or `env` makes it otherwise; the command is never run
// here.
McpServerConfig stdio_entry(std::optional<config::McpAuth> auth,
                            std::map<std::string, std::string> env = {}) {
  config::McpStdioConfig c;
  c.command = "srv";
  c.env = std::move(env);
  c.common.auth = std::move(auth);
  return McpServerConfig{c};
}

// The HTTP counterpart. The URL only fills the field, as validation opens no connection.
McpServerConfig http_entry(std::optional<config::McpAuth> auth,
                           std::map<std::string, std::string> headers = {}) {
  config::McpHttpConfig c;
  c.url = "http://127.0.0.1:1/mcp";
  c.headers = std::move(headers);
  c.common.auth = std::move(auth);
  return McpServerConfig{c};
}

// Builds API key auth for any placement, not just the environment. With both flags false it names
// no key source, which validate_server accepts; with both true it is refused.
config::McpAuth env_api_key(config::ApiKeyPlacement where, bool ref = false, bool from = false) {
  config::McpApiKeyAuth a;
  a.placement = std::move(where);
  if (ref) a.key_ref = "cred";
  if (from) a.key_from = config::ApiKeySource::kRecord;
  return config::McpAuth{a};
}

TEST(ValidateServer, RefusesBadNamesAndCombinations) {
  const auto in_env = config::ApiKeyPlacement{config::ApiKeyInEnv{"SRV_KEY"}};
  const auto in_header = config::ApiKeyPlacement{config::ApiKeyInHeader{"X-Key", {}}};
  const auto in_query = config::ApiKeyPlacement{config::ApiKeyInQuery{"k"}};
  // A default McpAuth is neither an API key nor OAuth as validate_server sees it, so it passes for
  // stdio just as a missing one does.
  const config::McpAuth none{};
  const config::McpAuth oauth{config::McpOAuthAuth{}};
  struct Case {
    std::string name;
    McpServerConfig entry;
    std::string error;  // empty: valid
  };
  // The longest name allowed; the row with one more character must fail.
  const std::string n32(32, 'a');
  // Apart from the row under test, each refused entry is otherwise acceptable, so the expected
  // message identifies the check that fired. The "srv_key" row passes because environment names
  // are compared exactly, case included.
  const Case cases[] = {
      {"a", stdio_entry(std::nullopt), ""},
      {"my_srv-2", stdio_entry(none), ""},
      {n32, http_entry(oauth), ""},
      {"", stdio_entry(std::nullopt),
       "config error: invalid server name '': must be [A-Za-z0-9_-]{1,32}"},
      {n32 + "a", stdio_entry(std::nullopt),
       "config error: invalid server name '" + n32 + "a': must be [A-Za-z0-9_-]{1,32}"},
      {"a.b", http_entry(std::nullopt),
       "config error: invalid server name 'a.b': must be [A-Za-z0-9_-]{1,32}"},
      {"\u00e9", http_entry(std::nullopt),
       "config error: invalid server name '\u00e9': must be [A-Za-z0-9_-]{1,32}"},
      {"s", stdio_entry(oauth), "config error: server 's': OAuth auth is not valid for stdio transport"},
      {"s", stdio_entry(env_api_key(in_header)),
       "config error: server 's': api_key auth with in: header/query is not valid for stdio "
       "transport"},
      {"s", stdio_entry(env_api_key(in_query)),
       "config error: server 's': api_key auth with in: header/query is not valid for stdio "
       "transport"},
      {"s", stdio_entry(env_api_key(in_env), {{"SRV_KEY", "x"}}),
       "config error: server 's': env var 'SRV_KEY' conflicts with auth api_key in: env"},
      {"s", stdio_entry(env_api_key(in_env, true, true)),
       "config error: server 's': api_key auth cannot have both key_ref and key_from"},
      {"s", stdio_entry(env_api_key(in_env, true), {{"srv_key", "x"}}), ""},
      {"s", http_entry(env_api_key(in_env)),
       "config error: server 's': api_key auth with in: env is not valid for streamable-http "
       "transport"},
      {"s", http_entry(env_api_key(in_header), {{"X-Key", "v"}}),
       "config error: server 's': header 'X-Key' conflicts between headers and auth api_key"},
      {"s", http_entry(env_api_key(in_header), {{"x-key", "v"}}), ""},
      {"s", http_entry(env_api_key(in_query, true, true)),
       "config error: server 's': api_key auth cannot have both key_ref and key_from"},
      {"s", http_entry(env_api_key(in_query, false, true)), ""},
  };
  for (const auto& c : cases) {
    auto r = validate_server(c.name, c.entry);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message);
    } else {
      // ASSERT rather than EXPECT: reading error() below needs a failed result, so the test must
      // stop here if the entry was accepted.
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().kind, mcp_client::McpError::Kind::kConfig);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace brelm::mcp
