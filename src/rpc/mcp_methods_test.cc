// What the MCP administration methods show of a server entry, how a
// masked secret sent back is restored, and the methods of a service that
// runs without MCP.
#include "rpc/mcp_methods.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "async/runtime.h"
#include "base/test_files.h"
#include "config/records.h"
#include "config/requests.h"
#include "json/writer.h"
#include "protocol/web_api.h"
#include "rpc/dispatch.h"
#include "server/state.h"

namespace brelm::rpc {
namespace {

// Checks the administration helpers directly, without a server process, and the dispatcher against
// a state that holds no MCP manager. JSON text becomes an entry through the reader that upsert
// requests use, then goes into masking, warnings or secret restoring, and the result is compared
// as text or as a whole value. The entries share no state between tests. The last test calls the
// dispatcher repeatedly on one state, and its check that no settings file appeared means something
// only after the edit calls have run.
config::McpServerConfig entry(std::string_view config_json) {
  auto value = json::Value::parse(std::string(R"({"name":"x","config":)") +
                                  std::string(config_json) + "}");
  EXPECT_TRUE(value) << config_json;
  auto read = config::read_json_value<config::McpUpsertRequest>(*value);
  EXPECT_TRUE(read) << config_json << ": " << (read ? "" : read.error().message);
  // A failed read is already recorded by the EXPECT above, so a default entry is enough to let the
  // caller go on; ASSERT cannot be used in a function that returns a value.
  return read ? read->config : config::McpServerConfig{};
}

// `shown` with the common members every client form has, at their defaults.
std::string with_common(std::string_view shown) {
  auto value = json::Value::parse(shown);
  EXPECT_TRUE(value) << shown;
  // A reference into `value`, so the members added below are part of what is written at the end.
  json::Object& out = value->as_object();
  out.insert_or_assign("enabled", true);
  out.insert_or_assign("fail_on_startup_error", false);
  out.insert_or_assign("tool_call_timeout_ms", uint64_t{120000});
  out.insert_or_assign("reconnect", json::Object{{"enabled", true},
                                                 {"initial_delay_ms", uint64_t{500}},
                                                 {"max_delay_ms", uint64_t{30000}},
                                                 {"max_attempts", uint64_t{10}}});
  // Objects are written in key order, not insertion order. That is why members can be added after
  // parsing and the cases may list theirs in any order, although the comparison is on exact text.
  return json::to_string(*value);
}

TEST(McpClientForm, PresenceRulesAndMasking) {
  struct Case {
    const char* name;
    const char* config;
    const char* shown;  // without the common members
  };
  // `config` is what a client or the settings file writes, `shown` what comes back. In the first
  // case `env` {} and `tools` {"deny":[]} vanish while the absent `args` appears as []. The
  // transport word changes too: "http" goes in, "streamable-http" comes out.
  const Case kCases[] = {
      {"stdio, nothing optional: args [], no env, tools, cwd or auth",
       R"({"transport":"stdio","command":"node","env":{},"tools":{"deny":[]}})",
       R"({"transport":"stdio","command":"node","args":[]})"},
      {"stdio env masked, names kept, even an empty value",
       R"({"transport":"stdio","command":"node","args":["a"],"cwd":"/w","env":{"A":"s3cret","B":""}})",
       R"({"transport":"stdio","command":"node","args":["a"],"cwd":"/w","env":{"A":"***","B":"***"}})"},
      {"http headers masked; an empty allow list is a restriction, an empty deny is not",
       R"({"transport":"http","url":"http://h/mcp?k=v","headers":{"X-One":"1","X-Two":"2"},)"
       R"("tools":{"allow":[]}})",
       R"({"transport":"streamable-http","url":"http://h/mcp?k=v",)"
       R"("headers":{"X-One":"***","X-Two":"***"},"tools":{"allow":[]}})"},
      {"auth none is its type alone; deny kept",
       R"({"transport":"http","url":"u","auth":{"type":"none"},"tools":{"deny":["rm*"]}})",
       R"({"transport":"streamable-http","url":"u","auth":{"type":"none"},"tools":{"deny":["rm*"]}})"},
      {"oauth: only the members set",
       R"({"transport":"http","url":"u","auth":{"type":"oauth","client_id":"c"}})",
       R"({"transport":"streamable-http","url":"u","auth":{"type":"oauth","client_id":"c"}})"},
      {"api key in a header, prefix format in the settings form",
       R"({"transport":"http","url":"u","auth":{"type":"api_key","key_ref":"K","in":"header",)"
       R"("header_name":"X-Key","format":{"prefix":{"prefix":"Tok"}}}})",
       R"({"transport":"streamable-http","url":"u","auth":{"type":"api_key","key_ref":"K",)"
       R"("in":"header","header_name":"X-Key","format":{"prefix":{"prefix":"Tok"}}}})"},
  };
  for (const Case& c : kCases) {
    auto shown = redact_config(entry(c.config));
    // Guards the dereference below; a failure here ends the whole test, so later cases do not run.
    ASSERT_TRUE(shown) << c.name;
    EXPECT_EQ(json::to_string(*shown), with_common(c.shown)) << c.name;
  }
}

TEST(McpClientForm, ShownFormReadsBackToTheSameEntry) {
  // What a client edits and sends back: equal to the entry but for the
  // masked values.
  const config::McpServerConfig original =
      entry(R"({"transport":"http","url":"u","headers":{"H":"v"},"tools":{"allow":[],"deny":["d"]},)"
            R"("auth":{"type":"api_key","key_from":"record","in":"header","format":"raw"}})");
  auto shown = redact_config(original);
  ASSERT_TRUE(shown);
  // Also shows that the reader accepts "streamable-http", the word the shown form uses, as well as
  // "http".
  config::McpServerConfig back = entry(json::to_string(*shown));
  EXPECT_EQ(std::get<config::McpHttpConfig>(back.value).headers.at("H"), "***");
  // Undoes the one expected difference. The whole-entry comparison that follows then catches any
  // other member lost on the way, such as the empty `allow` list or `key_from`.
  std::get<config::McpHttpConfig>(back.value).headers["H"] = "v";
  EXPECT_EQ(back, original);
}

TEST(McpClientForm, QueryKeyWarning) {
  EXPECT_EQ(config_warnings(entry(
                R"({"transport":"http","url":"u","auth":{"type":"api_key","in":"query","param_name":"k"}})")),
            std::vector<std::string>{"api_key is injected as a URL query param -- it can leak into "
                                     "server logs and proxies; prefer in: header"});
  // The same key sent in a header gives no warning, so it is the place of the key that counts, not
  // the auth type.
  EXPECT_TRUE(config_warnings(entry(R"({"transport":"http","url":"u","auth":{"type":"api_key","in":"header"}})"))
                  .empty());
  EXPECT_TRUE(config_warnings(entry(R"({"transport":"stdio","command":"c"})")).empty());
}

TEST(KeepMaskedSecrets, FileFirstThenRunningElseAsSent) {
  config::McpServerConfig sent = entry(
      R"({"transport":"http","url":"u","headers":{"A":"***","B":"***","C":"***","D":"plain"}})");
  const config::McpServerConfig stored =
      entry(R"({"transport":"http","url":"u","headers":{"A":"file-a","D":"file-d"}})");
  const config::McpServerConfig running =
      entry(R"({"transport":"http","url":"u","headers":{"A":"run-a","B":"run-b"}})");
  // A is in both and takes "file-a"; B is only in the running entry and takes "run-b"; C is in
  // neither and stays "***"; D is not the mask, so "plain" wins over the stored "file-d".
  keep_masked_secrets(sent, &stored, &running);
  EXPECT_EQ(std::get<config::McpHttpConfig>(sent.value).headers,
            (std::map<std::string, std::string>{{"A", "file-a"}, {"B", "run-b"}, {"C", "***"}, {"D", "plain"}}));

  // Another transport's map is not this one's.
  config::McpServerConfig stdio = entry(R"({"transport":"stdio","command":"c","env":{"A":"***"}})");
  // `stored` does hold a key A, but under `headers` of an HTTP entry, so it must not fill `env`.
  // The null `running` exercises the absent case.
  keep_masked_secrets(stdio, &stored, nullptr);
  EXPECT_EQ(std::get<config::McpStdioConfig>(stdio.value).env.at("A"), "***");
}

// The order of the secrets must not matter: replacing "cd" first would turn "abcdef" into
// "ab***ef", where the longer secret is no longer found.
TEST(MaskSecrets, EveryOccurrenceAndItsFormEncoding) {
  // "v/1" has to go in both spellings, as "v%2F1" in the echoed form and plain at the end. The
  // empty secret must be skipped, since an empty string matches at every position.
  EXPECT_EQ(mask_secrets("HTTP 400: code=c-1&code_verifier=v%2F1 c-1 v/1", {"c-1", "v/1", ""}),
            "HTTP 400: code=***&code_verifier=*** *** ***");
  // A secret inside a longer one does not leave the rest of it behind.
  EXPECT_EQ(mask_secrets("abcdef", {"cd", "abcdef"}), "***");
  EXPECT_EQ(mask_secrets("nothing here", {}), "nothing here");
}

// A service built without the user-scope manager or a project hub.
TEST(McpMethodsWithoutMcp, ListIsEmptyEditsAreRefusedAndNothingIsWritten) {
  base::test::TempDir tmp;
  async::Runtime rt;
  // `mcp` is left unset, which is what makes the handlers answer "MCP not configured".
  server::AppStateParts parts;
  parts.settings_path = tmp.path() / "settings.yaml";
  // Declared after `rt`, whose blocking part it is given, so it is destroyed before the runtime.
  const server::AppState state = server::AppState::with_all(std::move(parts), rt.blocking());
  // Runs one request to its end and returns the reply as written text, so the cases compare exact
  // strings.
  auto call = [&](std::string method, std::string args) {
    auto value = json::Value::parse(args);
    EXPECT_TRUE(value) << args;
    return protocol::write_remote_result(
        rt.block_on(dispatch(std::move(method), std::nullopt, std::move(*value), state)));
  };
  // The message is pasted in without JSON escaping, so it must not contain a double quote or a
  // backslash.
  auto error = [](std::string_view message) {
    return R"({"ok":false,"error":{"code":"gateway/bad-request","message":")" + std::string(message) +
           R"("}})";
  };
  struct Case {
    const char* method;
    const char* args;
    std::string reply;
  };
  const std::string not_configured = error("MCP not configured");
  // Args come by name or by position: ["fs",true] is name and enabled, [null] an absent workspace.
  // Not every method refuses: reading finds nothing, reload succeeds, and approval reports no
  // pending server.
  const Case kCases[] = {
      {"mcp/list", "{}", R"({"ok":true,"value":{"servers":[]}})"},
      {"mcp/list", R"({"workspace":"/w"})", R"({"ok":true,"value":{"servers":[]}})"},
      {"mcp/list", "[null]", R"({"ok":true,"value":{"servers":[]}})"},
      {"mcp/get", R"({"name":"fs","workspace":""})", error("server 'fs' not found")},
      {"mcp/upsert", R"({"name":"fs","config":{"transport":"stdio","command":"c"}})", not_configured},
      {"mcp/delete", R"({"name":"fs"})", not_configured},
      {"mcp/enable", R"(["fs",true])", not_configured},
      {"mcp/reconnect", R"({"name":"fs"})", not_configured},
      {"mcp/auth", R"(["fs"])", not_configured},
      {"mcp/auth/complete",
       R"({"name":"fs","code":"c","code_verifier":"v","redirect_uri":"r","token_url":"t","client_id":"i"})",
       not_configured},
      {"mcp/sign-out", R"({"name":"fs"})", not_configured},
      {"mcp/reload", "{}", R"({"ok":true,"value":{}})"},
      {"mcp/approve-project", R"({"workspace":"/w","name":"fs","hash":"h"})",
       error("config error: no pending project MCP server named 'fs'")},
  };
  for (const Case& c : kCases) EXPECT_EQ(call(c.method, c.args), c.reply) << c.method << " " << c.args;
  // Checked after the upsert, delete and enable calls above, the ones that would have written the
  // file.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "settings.yaml"));

  // Unreadable args are refused before anything else.
  for (const char* method : {"mcp/list", "mcp/get", "mcp/upsert", "mcp/enable", "mcp/reload",
                             "mcp/approve-project", "mcp/auth/complete", "mcp/sign-out"}) {
    // null is neither an object nor an array. The OAuth handlers parse before they look at
    // `state.mcp`; with those two checks swapped, the reply would be "MCP not configured" and this
    // loop would fail.
    const std::string reply = call(method, "null");
    EXPECT_NE(reply.find(R"("message":"invalid args: )"), std::string::npos) << method << ": " << reply;
  }
  // By position, even the optional workspace needs its slot: [null] is accepted above, [] is not.
  EXPECT_NE(call("mcp/list", "[]").find("invalid args: invalid length 0"), std::string::npos);
}

}  // namespace
}  // namespace brelm::rpc
