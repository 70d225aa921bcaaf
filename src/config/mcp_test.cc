// MCP server entries and their `auth` blocks, on the settings road (a
// generic YAML value) and the RPC road (a JSON value), and the lenient `mcp`
// key of settings.yaml.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "config/documents.h"
#include "config/llm.h"
#include "config/mcp.h"
#include "config/records.h"
#include "config/requests.h"
#include "json/value.h"
#include "log/capture.h"
#include "yaml/cursor.h"
#include "yaml/document.h"

namespace brelm::config {
namespace {

// A text that cannot be read is recorded as a failure and yields a default value, so the caller
// runs on. When a row fails twice, the first message, with the text in it, is the one to look at.
yaml::Value parse_value(std::string_view text) {
  yaml::Document doc = yaml::parse(text);
  yaml::Cursor cur(doc);
  auto v = yaml::read_value(cur);
  // The check has to be an EXPECT: gtest's ASSERT macros return without a value and do not compile
  // in a function that returns one.
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : yaml::Value();
}

// Folds success and failure into one string, so a table row can expect either with a single text.
// The mark "ok " keeps written JSON apart from an error message.
std::string entry(std::string_view text) {
  auto r = read_mcp_server_config(parse_value(text));
  if (!r) return r.error().display();
  return "ok " + write_json(*r);
}

// The same folding for a whole section; its JSON has the outer key `servers`, which is written
// even when no server was given.
std::string section(std::string_view text) {
  auto r = read_mcp_config(parse_value(text));
  if (!r) return r.error().display();
  return "ok " + write_json(*r);
}

// In the entry and section tables a `want` starting with "ok " is compared as a prefix, and other
// texts in full. The auth table has no such mark and compares every row in full.
struct McpCase {
  std::string_view yaml;
  std::string_view want;
};

// The common keys as written when an entry sets none of them, for both transports. They are
// flattened into the entry's own object, so the text has no braces around it and each use appends
// the closing one. Empty optionals (`allow`, `auth`) are left out, while an empty `deny` is
// written as []. A changed default or a changed field order in the descriptions of
// McpCommonConfig, ReconnectConfig or McpToolGate has to be followed here.
constexpr std::string_view kStdioDefaults =
    R"("enabled":true,"tool_call_timeout_ms":120000,"fail_on_startup_error":false,)"
    R"("reconnect":{"enabled":true,"initial_delay_ms":500,"max_delay_ms":30000,"max_attempts":10},)"
    R"("tools":{"deny":[]})";

TEST(McpEntry, DefaultsAndTransports) {
  EXPECT_EQ(entry("{transport: stdio, command: node}"),
            std::string(R"(ok {"transport":"stdio","command":"node","args":[],"env":{},)") +
                std::string(kStdioDefaults) + "}");
  // One spelling serves as the baseline for the other two. The third text also puts `url` before
  // `transport`: the tag may stand anywhere in the mapping.
  std::string http = entry("{transport: http, url: 'https://h'}");
  EXPECT_EQ(entry("{transport: streamable_http, url: 'https://h'}"), http);
  EXPECT_EQ(entry("{url: 'https://h', transport: streamable-http}"), http);
  // Pinning the full text here also rules out that the comparisons above held only because all the
  // spellings failed alike. Writing does not keep the spelling that was read: `http` comes back as
  // `streamable-http`.
  EXPECT_EQ(http, std::string(R"(ok {"transport":"streamable-http","url":"https://h","headers":{},)") +
                      std::string(kStdioDefaults) + "}");
}

TEST(McpEntry, Table) {
  // Null is accepted only where the field is optional: `cwd: ~` leaves the key out, but `args: ~`,
  // `env: ~` and `reconnect: ~` fail, because a default stands in for a missing key and not for a
  // null. No scalar is converted to another kind: 8080 is no string and '5000' is no number.
  // 4294967296 is 2^32, one more than a u32 holds. In `[stdio, node]` the tag is taken from the
  // first element, and the sequence that remains is refused by the stdio record; `[]` has no
  // element to give a tag.
  static constexpr McpCase kCases[] = {
      {"{transport: sse, url: x}",
       "unknown variant `sse`, expected one of `stdio`, `http`, `streamable-http`, "
       "`streamable_http`"},
      {"{transport: Stdio, command: x}",
       "unknown variant `Stdio`, expected one of `stdio`, `http`, `streamable-http`, "
       "`streamable_http`"},
      {"{transport: 1}", "invalid type: integer `1`, expected variant identifier"},
      {"{transport: stdio}", "missing field `command`"},
      {"{transport: http}", "missing field `url`"},
      {"{command: x}", "missing field `transport`"},
      {"[]", "missing field `transport`"},
      {"[stdio, node]", "invalid type: sequence, expected struct McpStdioConfig"},
      {"stdio", "invalid type: string \"stdio\", expected internally tagged enum McpServerConfig"},
      {"!x {transport: stdio, command: x}",
       "invalid type: enum, expected internally tagged enum McpServerConfig"},
      {"{transport: !x stdio, command: x, url: y, other: [1]}",
       R"(ok {"transport":"stdio","command":"x","args":[],"env":{},"enabled":true)"},
      {"{transport: stdio, command: !env NODE}",
       "untagged and internally tagged enums do not support enum input"},
      {"{transport: stdio, command: 123}", "invalid type: integer `123`, expected a string"},
      {"{transport: stdio, command: '123', cwd: ~}",
       R"(ok {"transport":"stdio","command":"123","args":[],"env":{},"enabled":true)"},
      {"{transport: stdio, command: x, cwd: '~'}",
       R"(ok {"transport":"stdio","command":"x","args":[],"cwd":"~","env":{},"enabled":true)"},
      {"{transport: stdio, command: x, args: [--port, 8080]}",
       "invalid type: integer `8080`, expected a string"},
      {"{transport: stdio, command: x, args: ~}", "invalid type: unit value, expected a sequence"},
      {"{transport: stdio, command: x, env: ~}", "invalid type: unit value, expected a map"},
      {"{transport: http, url: x, headers: ~}", "invalid type: unit value, expected a map"},
      {"{transport: stdio, command: x, env: {PORT: 8080}}",
       "invalid type: integer `8080`, expected a string"},
      {"{transport: stdio, command: x, env: {FLAG: true}}",
       "invalid type: boolean `true`, expected a string"},
      // A secret given where a map belongs is not quoted back.
      {"{transport: stdio, command: x, env: 'TOKEN=abc'}",
       "invalid type: string \"***\", expected a map"},
      {"{transport: stdio, command: x, enabled: 'false'}",
       "invalid type: string \"false\", expected a boolean"},
      {"{transport: stdio, command: x, tool_call_timeout_ms: -1}",
       "invalid value: integer `-1`, expected u64"},
      {"{transport: stdio, command: x, tool_call_timeout_ms: 1.5}",
       "invalid type: floating point `1.5`, expected u64"},
      {"{transport: stdio, command: x, tool_call_timeout_ms: '5000'}",
       "invalid type: string \"5000\", expected u64"},
      {"{transport: stdio, command: x, reconnect: {max_attempts: 4294967296}}",
       "invalid value: integer `4294967296`, expected u32"},
      {"{transport: stdio, command: x, reconnect: ~}",
       "invalid type: unit value, expected struct ReconnectConfig"},
      {"{transport: stdio, command: x, reconnect: [true, 1, 2, 3, 4]}",
       "invalid length 5, expected 4 elements in sequence"},
      {"{transport: stdio, command: x, tools: {deny: ~}}",
       "invalid type: unit value, expected a sequence"},
      {"{transport: stdio, command: x, tools: [[], [a], [b]]}",
       "invalid length 3, expected 2 elements in sequence"},
      {"{transport: stdio, command: x, true: 1}",
       "invalid type: boolean `true`, expected field identifier"},
      // The order of the passes: own keys and the required key before the
      // common keys.
      {"{transport: stdio, enabled: nope}", "missing field `command`"},
      {"{transport: stdio, enabled: nope, command: 1}",
       "invalid type: integer `1`, expected a string"},
  };
  for (const McpCase& c : kCases) {
    std::string got = entry(c.yaml);
    // An ok row gives only the start of the JSON, mostly up to `enabled`, so that rows need not
    // repeat the defaults. Whatever follows is not compared here; DefaultsAndTransports compares
    // it in full.
    if (c.want.starts_with("ok ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << c.yaml << "\n  got: " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.yaml;
    }
  }
}

TEST(McpEntry, CommonRecords) {
  // Puts `extra` into a minimal stdio entry and writes only its common part, which then stands as
  // an object of its own with its own braces. A failed read returns the error text instead.
  auto common = [](std::string_view extra) -> std::string {
    std::string text = "{transport: stdio, command: x, " + std::string(extra) + "}";
    auto r = read_mcp_server_config(parse_value(text));
    if (!r) return r.error().display();
    return write_json(r->common());
  };
  // A partial mapping changes only the keys it names; the other three of `reconnect` keep their
  // defaults.
  EXPECT_EQ(common("reconnect: {max_attempts: 3}"),
            R"({"enabled":true,"tool_call_timeout_ms":120000,"fail_on_startup_error":false,)"
            R"("reconnect":{"enabled":true,"initial_delay_ms":500,"max_delay_ms":30000,"max_attempts":3},)"
            R"("tools":{"deny":[]}})");
  // A sequence fills the fields by position, and here a short one is allowed
  // (`short_array_absent`): [false] sets `enabled`, and the delay keeps its 500. Too many elements
  // still fail, as the five-element row of the table above shows.
  EXPECT_NE(common("reconnect: [false]").find(R"("reconnect":{"enabled":false,"initial_delay_ms":500)"),
            std::string::npos);
  // Unsigned keys are field positions counted from 0: 3 is `max_attempts`. Position 9 lies past
  // the last field, so its value is skipped without a check, although `x` is no number.
  EXPECT_NE(common("reconnect: {3: 7, 9: x}").find(R"("max_attempts":7)"), std::string::npos);
  EXPECT_NE(common("tools: {allow: [], deny: [a]}").find(R"("tools":{"allow":[],"deny":["a"]})"),
            std::string::npos);
  // A null resets the optional, which gives the same as leaving `allow` out; only `[]`, as in the
  // check before, is written back as a list.
  EXPECT_NE(common("tools: {allow: ~}").find(R"("tools":{"deny":[]})"), std::string::npos);
  EXPECT_EQ(common("auth: ~").find("auth"), std::string::npos);
  // An unsigned key beside the transport's keys names nothing.
  EXPECT_EQ(entry("{transport: stdio, command: x, 7: 1}").substr(0, 3), "ok ");
}

// What reaches the logs: every field but the secret values, which show as
// the mask whatever they held.
TEST(DescribeForLog, SecretsNeverShow) {
  struct Case {
    std::string_view yaml;  // an MCP entry, or a provider profile
    // Selects the reader and also the strictness: a profile's text is compared in full, an entry's
    // only at its start.
    bool profile;
    std::string_view want;
  };
  // `env` is held in a std::map, so HOME is written before TOKEN although the row gives them the
  // other way round. Masking goes by place and not by content: the harmless /h is hidden like the
  // token, while the variable names stay readable.
  const Case kCases[] = {
      {"{transport: stdio, command: run, args: [-v], env: {TOKEN: s3cret, HOME: /h}}", false,
       R"({"transport":"stdio","command":"run","args":["-v"],"env":{"HOME":"***","TOKEN":"***"},)"
       R"("enabled":true,"tool_call_timeout_ms":)"},
      {"{transport: http, url: 'https://x', headers: {Authorization: Bearer s3cret}, "
       "auth: {type: api_key, key_ref: k, in: header}}",
       false,
       R"({"transport":"streamable-http","url":"https://x","headers":{"Authorization":"***"},)"},
      {"{id: p, base_url: 'https://x', api_key_env: KEY, headers: {X-Api-Key: s3cret}}", true,
       R"({"id":"p","base_url":"https://x","api_key_env":"KEY","headers":{"X-Api-Key":"***"}})"},
      {"{id: p}", true, R"({"id":"p"})"},
  };
  for (const Case& c : kCases) {
    std::string shown;
    if (c.profile) {
      auto p = read_yaml_text<ProviderProfile>(c.yaml);
      // This has to be an ASSERT, since the result is dereferenced next; a row that cannot be read
      // ends the test and the later rows do not run.
      ASSERT_TRUE(p) << p.error().display();
      shown = describe_for_log(*p);
      EXPECT_EQ(shown, c.want);
    } else {
      auto e = read_mcp_server_config(parse_value(c.yaml));
      ASSERT_TRUE(e) << e.error().display();
      shown = describe_for_log(*e);
      EXPECT_TRUE(shown.starts_with(c.want)) << shown;
    }
    // Searches the whole text, so it also covers the part of an entry behind the compared start,
    // where the common keys and the `auth` block stand.
    EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
  }
}

// Own keys come before the placement: `{type: api_key, key_from: env}` names the bad `key_from`
// and not the missing `in`. Keys the chosen variant does not know are skipped, so `header_name`
// beside `in: query` has no effect. A string found in the wrong place is shown as "***", while
// integers and unknown variant names are printed as they are.
TEST(McpAuth, Table) {
  // The tags `type` and `in` take a name or a position, but `grant_type`, `key_from` and `format`
  // refuse positions through NameOrMapEnum. In `{type: api_key, in: 1, 0: X-Key}` the 1 selects
  // `header`, and the key 0, left over by ApiKeyAuthCodec, is the position of `header_name`. In
  // sequence form the tag is taken off first and lengths count the rest: `[none, x]` has length 1.
  // An `oauth` sequence needs all four values, null where unset, since its record does not allow
  // short arrays.
  static constexpr McpCase kCases[] = {
      {"{type: none}", R"({"type":"none"})"},
      {"{type: none, key_ref: k, other: [1]}", R"({"type":"none"})"},
      {"[none]", R"({"type":"none"})"},
      {"[none, x]", "invalid length 1, expected 0 elements in sequence"},
      {"{type: 1, in: query, param_name: k}",
       R"({"type":"api_key","in":"query","param_name":"k"})"},
      {"{type: 3}", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"{type: OAuth}", "unknown variant `OAuth`, expected one of `none`, `api_key`, `oauth`"},
      {"{client_id: x}", "missing field `type`"},
      {"[]", "missing field `type`"},
      {"api_key", "invalid type: string \"***\", expected internally tagged enum McpAuth"},
      {"{type: oauth}", R"({"type":"oauth"})"},
      {"{type: oauth, grant_type: ~, scope: ~}", R"({"type":"oauth"})"},
      {"{type: oauth, grant_type: implicit}",
       "unknown variant `implicit`, expected `authorization_code` or `client_credentials`"},
      {"{type: oauth, grant_type: {client_credentials: ~}}",
       R"({"type":"oauth","grant_type":"client_credentials"})"},
      {"{type: oauth, grant_type: 1}", "invalid type: integer `1`, expected string or map"},
      {"[oauth, cid, client_credentials, s, cb]",
       R"({"type":"oauth","client_id":"cid","grant_type":"client_credentials","scope":"s","callback_url":"cb"})"},
      {"[oauth, ~, ~, ~, ~]", R"({"type":"oauth"})"},
      {"[oauth, cid]", "invalid length 1, expected struct McpOAuthAuth with 4 elements"},
      {"[oauth, a, authorization_code, c, d, e]",
       "invalid length 5, expected 4 elements in sequence"},
      {"{type: api_key}", "missing field `in`"},
      {"{type: api_key, in: header}",
       R"({"type":"api_key","in":"header","header_name":"Authorization","format":"bearer"})"},
      {"{type: api_key, in: header, header_name: ~}",
       "invalid type: unit value, expected a string"},
      {"{type: api_key, in: header, format: ~}",
       "invalid type: unit value, expected string or map"},
      {"{type: api_key, key_ref: K, key_from: record, in: env, env_name: E}",
       R"({"type":"api_key","key_ref":"K","key_from":"record","in":"env","env_name":"E"})"},
      {"{type: api_key, key_from: env}", "unknown variant `env`, expected `record`"},
      {"{type: api_key, key_from: 0, in: env, env_name: E}",
       "invalid type: integer `0`, expected string or map"},
      {"{type: api_key, key_from: {record: {}}, in: env, env_name: E}",
       R"({"type":"api_key","key_from":"record","in":"env","env_name":"E"})"},
      {"{type: api_key, in: env}", "missing field `env_name`"},
      {"{type: api_key, in: query}", "missing field `param_name`"},
      {"{type: api_key, in: query, param_name: p, header_name: h}",
       R"({"type":"api_key","in":"query","param_name":"p"})"},
      {"{type: api_key, in: header, param_name: p}",
       R"({"type":"api_key","in":"header","header_name":"Authorization","format":"bearer"})"},
      {"{type: api_key, in: cookie}",
       "unknown variant `cookie`, expected one of `env`, `header`, `query`"},
      {"{type: api_key, in: 3}", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"{type: api_key, in: 1, 0: X-Key}",
       R"({"type":"api_key","in":"header","header_name":"X-Key","format":"bearer"})"},
      {"{type: api_key, in: header, true: x}",
       "invalid type: boolean `true`, expected field identifier"},
      {"{type: api_key, in: header, format: raw}",
       R"({"type":"api_key","in":"header","header_name":"Authorization","format":"raw"})"},
      {"{type: api_key, in: header, format: {raw: {}}}",
       R"({"type":"api_key","in":"header","header_name":"Authorization","format":"raw"})"},
      {"{type: api_key, in: header, format: {raw: 1}}",
       "invalid type: integer `1`, expected unit"},
      {"{type: api_key, in: header, format: {bearer: ~, raw: ~}}",
       "invalid value: map, expected map with a single key"},
      {"{type: api_key, in: header, format: prefix}",
       "invalid type: unit variant, expected struct variant ApiKeyFormat::Prefix"},
      {"{type: api_key, in: header, format: {prefix: Token}}",
       "invalid type: string \"***\", expected struct variant ApiKeyFormat::Prefix"},
      {"{type: api_key, in: header, format: {prefix: {prefix: 'Token '}}}",
       R"({"type":"api_key","in":"header","header_name":"Authorization","format":{"prefix":{"prefix":"Token "}}})"},
      {"{type: api_key, in: header, format: {prefix: [Token]}}",
       R"({"type":"api_key","in":"header","header_name":"Authorization","format":{"prefix":{"prefix":"Token"}}})"},
      {"{type: api_key, in: header, format: {prefix: {}}}", "missing field `prefix`"},
      {"{type: api_key, in: header, format: {prefix: []}}",
       "invalid length 0, expected struct variant ApiKeyFormat::Prefix with 1 element"},
      {"{type: api_key, in: header, format: 2}", "invalid type: integer `2`, expected string or map"},
  };
  for (const McpCase& c : kCases) {
    // The block is read as the `auth` field of an entry and not by itself, because the masking of
    // error texts is attached to that field's codec.
    std::string text = "{transport: http, url: u, auth: " + std::string(c.yaml) + "}";
    auto r = read_mcp_server_config(parse_value(text));
    std::string got;
    if (!r) {
      got = r.error().display();
    } else if (r->common().auth) {
      got = write_json(*r->common().auth);
    } else {
      // No row expects this text, so a block that is silently read as absent shows up as a
      // mismatch.
      got = "no auth";
    }
    EXPECT_EQ(got, c.want) << c.yaml;
  }
}

TEST(McpAuth, RenderFormats) {
  EXPECT_EQ(ApiKeyFormat::bearer().render("abc"), "Bearer abc");
  EXPECT_EQ(ApiKeyFormat::raw().render("abc"), "abc");
  // The prefix is given without a space; render puts one between it and the key.
  EXPECT_EQ(ApiKeyFormat::with_prefix("Token").render("abc"), "Token abc");
  EXPECT_EQ(ApiKeyFormat::with_prefix("").render("abc"), " abc");
  // An empty key is not refused: the scheme and its space are rendered alone.
  EXPECT_EQ(ApiKeyFormat::bearer().render(""), "Bearer ");
}

TEST(McpSection, Table) {
  // A null `servers` counts as none, unlike the null `args` and `env` of an entry. A tag on the
  // section is dropped, although the same tag on an entry fails. The server name 1 is an integer
  // and is not turned into "1". Names come out sorted, so `alpha` is written before `zeta`. In the
  // row with `a` and `b`, the valid `a` is lost because `b` has no transport.
  static constexpr McpCase kCases[] = {
      {"{}", R"(ok {"servers":{}})"},
      {"{servers: ~}", R"(ok {"servers":{}})"},
      {"{other: [1]}", R"(ok {"servers":{}})"},
      {"!tag {servers: {}}", R"(ok {"servers":{}})"},
      {"!tag ~", R"(ok {"servers":{}})"},
      {"[a]", "invalid type: sequence, expected struct McpConfig"},
      {"5", "invalid type: integer `5`, expected struct McpConfig"},
      {"{servers: [a]}", "invalid type: sequence, expected a map"},
      {"{[a]: 1}", "invalid type: sequence, expected field identifier"},
      {"{servers: {1: {transport: stdio, command: x}}}",
       "invalid type: integer `1`, expected a string"},
      {"{servers: {zeta: {transport: stdio, command: z}, alpha: {transport: http, url: a}}}",
       R"(ok {"servers":{"alpha":{"transport":"streamable-http","url":"a")"},
      {"{servers: {a: {transport: stdio, command: x}, b: {command: y}}}",
       "missing field `transport`"},
      {"{servers: {a: &e {transport: stdio, command: x}, b: *e}}",
       R"(ok {"servers":{"a":{"transport":"stdio","command":"x")"},
  };
  for (const McpCase& c : kCases) {
    std::string got = section(c.yaml);
    if (c.want.starts_with("ok ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << c.yaml << "\n  got: " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.yaml;
    }
  }
  // The prefix compared in the last row ends inside `a`, so the entry reached through the alias is
  // checked separately: `b` must exist and equal the anchored `a` in all fields.
  auto aliased = read_mcp_config(parse_value("{servers: {a: &e {transport: stdio, command: x}, b: *e}}"));
  ASSERT_TRUE(aliased);
  EXPECT_EQ(aliased->servers.at("a"), aliased->servers.at("b"));
}

TEST(McpSection, LenientInSettings) {
  struct Lenient {
    std::string_view yaml;
    // A null key and a failed section both read as "absent"; the warning is what tells them apart.
    // An empty mapping is different again: the section is present and has no servers.
    std::string_view mcp;      // JSON of the section, or "absent"
    std::string_view warning;  // the `error` field of the one warning, or ""
  };
  // In the last row `a` is valid, but the bad transport of `b` discards the section as a whole,
  // and one warning is given for it.
  static constexpr Lenient kCases[] = {
      {"mcp:\ntodo: {}", "absent", ""},
      {"mcp: ~\ntodo: {}", "absent", ""},
      {"mcp: {}\ntodo: {}", R"({"servers":{}})", ""},
      {"mcp: !custom {servers: {}}\ntodo: {}", R"({"servers":{}})", ""},
      {"mcp: [a]\ntodo: {}", "absent", "invalid type: sequence, expected struct McpConfig"},
      {"mcp: 5\ntodo: {}", "absent", "invalid type: integer `5`, expected struct McpConfig"},
      {"mcp:\n  servers:\n    a: {transport: stdio, command: x}\n    b: {transport: sse}\n"
       "todo: {}",
       "absent",
       "unknown variant `sse`, expected one of `stdio`, `http`, `streamable-http`, "
       "`streamable_http`"},
  };
  for (const Lenient& c : kCases) {
    // Created anew for each row and before the read, so that the count below takes in the warnings
    // of this row alone.
    log::ScopedCapture capture;
    auto r = read_settings_text(c.yaml);
    ASSERT_TRUE(r) << c.yaml << ": " << r.error().display();
    EXPECT_TRUE(r->todo.has_value()) << c.yaml;  // the rest of the document is kept
    EXPECT_EQ(r->mcp.config ? write_json(*r->mcp.config) : "absent", c.mcp) << c.yaml;
    std::vector<log::CapturedEvent> warnings;
    for (auto& e : capture.events()) {
      // Events of other levels are passed over, so additional ones do not upset the count.
      if (e.level == log::Level::warn) warnings.push_back(e);
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << c.yaml;
    } else {
      // Exactly one warning is wanted, and stopping here on another count also keeps `warnings[0]`
      // from being read in an empty vector.
      ASSERT_EQ(warnings.size(), 1u) << c.yaml;
      EXPECT_EQ(warnings[0].target, "config::types");
      EXPECT_EQ(warnings[0].message, "settings.yaml mcp section failed to parse -- ignoring it");
      EXPECT_EQ(warnings[0].field("error"), std::string(c.warning));
    }
  }
}

TEST(McpSection, FailuresOfTheWholeDocument) {
  // A key repeated anywhere inside the section, nesting beyond the limit and
  // a repeated `mcp` key end the document, not just the section.
  auto err = [](std::string_view text) {
    auto r = read_settings_text(text);
    return r ? std::string("ok") : r.error().display();
  };
  // The path names the mapping that holds the repeated key, and the position is that of the second
  // `command`, with lines and columns counted from 1: four spaces and `a: {transport: stdio,
  // command: x, ` take up 38 columns.
  EXPECT_EQ(err("mcp:\n  servers:\n    a: {transport: stdio, command: x, command: y}\n"),
            "mcp.servers.a: duplicate entry with key \"command\" at line 3 column 39");
  EXPECT_EQ(err("mcp:\n  servers:\n    a: {}\n    a: {}\n"),
            "mcp.servers: duplicate entry with key \"a\" at line 4 column 5");
  // At the root the message has another wording and no path. The repeated key is reported rather
  // than the kind of its value, though `[a]` would be no valid section either.
  EXPECT_EQ(err("mcp: {}\nmcp: [a]\n"), "duplicate field `mcp` at line 2 column 1");
  // The root mapping is the first level: 127 sequences fit, 128 do not.
  auto nested = [](size_t n) { return "mcp: " + std::string(n, '[') + std::string(n, ']') + "\n"; };
  // 127 sequences and the root mapping make 128 levels, the most that is allowed. "ok" speaks for
  // the document only: a sequence is no valid section, and that costs no more than the section.
  EXPECT_EQ(err(nested(127)), "ok");
  EXPECT_NE(err(nested(128)).find("recursion limit exceeded"), std::string::npos);
  // The limit does not reach a key that the settings do not know: 200 levels below `other` are
  // skipped without an error.
  std::string skipped = "other: " + std::string(200, '[') + std::string(200, ']') + "\n";
  EXPECT_EQ(err(skipped), "ok");
}

TEST(McpUpsert, JsonRoad) {
  // Takes the request through a parsed JSON value and returns the name, a space and the written
  // config, or the error text. The config is read by ServerConfigCodec, which buffers it first and
  // then uses the content overload of the reader.
  auto upsert = [](std::string_view json_text) -> std::string {
    auto v = json::Value::parse(json_text);
    EXPECT_TRUE(v) << json_text;
    auto r = read_json_value<McpUpsertRequest>(*v);
    if (!r) return r.error().display();
    return r->name + " " + write_json(r->config);
  };
  // 46 is the length of the expected text, up to and including "args"; a change to one needs a
  // change to the other.
  EXPECT_EQ(upsert(R"({"name":"gh","config":{"transport":"stdio","command":"npx"}})").substr(0, 46),
            R"(gh {"transport":"stdio","command":"npx","args")");
  EXPECT_EQ(upsert(R"({"name":"gh","config":{"command":"npx"}})"), "missing field `transport`");
  // `env` is wrong as well and stands first in the text, yet `args` is reported: the order of the
  // text does not decide which error is given.
  EXPECT_EQ(upsert(R"({"name":"gh","config":{"transport":"stdio","command":"x","env":2,"args":1}})"),
            "invalid type: integer `1`, expected a sequence");
  // 5000.0 has a whole value but is a floating-point number in kind, and the kind decides.
  EXPECT_EQ(upsert(R"({"name":"gh","config":{"transport":"stdio","command":"x","tool_call_timeout_ms":5000.0}})"),
            "invalid type: floating point `5000.0`, expected u64");
  EXPECT_EQ(upsert(R"({"name":"gh","config":{"transport":"http","url":"u","auth":{"type":1,"in":"env","env_name":"E"}}})")
                .substr(0, 3),
            "gh ");
  EXPECT_EQ(upsert(R"({"name":"gh","config":{"transport":"http","url":"u","auth":{"type":3}}})"),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
  // The request may also be an array, with the name and the config by position.
  EXPECT_EQ(upsert(R"(["gh",{"transport":"http","url":"u"}])").substr(0, 3), "gh ");
  // The JSON road calls it "null" where the YAML road says "unit value", by way of the null text
  // that ServerConfigCodec hands on from its source. A null config is a wrong kind of value and
  // not a missing field.
  EXPECT_EQ(upsert(R"({"name":"gh","config":null})"),
            "invalid type: null, expected internally tagged enum McpServerConfig");
}

}  // namespace
}  // namespace brelm::config
