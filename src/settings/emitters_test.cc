/*
 * Pins the exact YAML text that the writers produce and the hash taken over an MCP entry's text.
 * Inputs are parsed from YAML with the project's own readers, written out again and compared byte
 * for byte with literals. Most table cases are then read back to prove that no field was lost or
 * altered. The MCP literals matter beyond layout: a changed byte in an entry's text changes its
 * hash, and approvals recorded under the old hash no longer match.
 */
#include "settings/emitters.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "serde/serde.h"
#include "settings/test_support.h"
#include "yaml/emitter.h"

namespace brelm::settings {
namespace {

using testing::entry_from_yaml;

// A refused value is recorded as a failure and yields empty text, so the calling test goes on to
// its own comparison instead of dereferencing an error.
std::string emit_text(const yaml::Value& v) {
  auto t = yaml::emit(v);
  EXPECT_TRUE(t);
  return t ? *t : std::string();
}

// The SHA-256 of `text` as the coreutils tool computes it.
std::string sha256sum_of(const std::string& text) {
  testing::TempDir dir;
  auto file = dir / "entry.yaml";
  testing::write_file(file, text);
  int status = 0;
  std::string out = testing::run_command("sha256sum '" + file.string() + "'", &status);
  EXPECT_EQ(status, 0);
  // The tool prints the digest, then the file name; 32 bytes in hexadecimal make the first 64
  // characters. Using an outside tool keeps the expected value independent of the hashing code
  // under test.
  return out.substr(0, 64);
}

TEST(EntryHash, CanonicalExamplesByteForByte) {
  // A stdio entry with every default and one argument.
  const std::string twelve_lines =
      "transport: stdio\n"
      "enabled: true\n"
      "tool_call_timeout_ms: 120000\n"
      "fail_on_startup_error: false\n"
      "reconnect:\n"
      "  enabled: true\n"
      "  initial_delay_ms: 500\n"
      "  max_delay_ms: 30000\n"
      "  max_attempts: 10\n"
      "command: node\n"
      "args:\n"
      "- server.js\n";
  // Three keys go in and twelve lines come out: the reader fills in the defaults and the writer
  // spells them all out. Changing a default therefore changes the hash of entries that leave that
  // key out.
  auto minimal = entry_from_yaml("transport: stdio\ncommand: node\nargs: [server.js]\n");
  EXPECT_EQ(*mcp_entry_canonical_text(minimal), twelve_lines);
  EXPECT_EQ(entry_hash(minimal), sha256sum_of(twelve_lines));

  // Non-default values, spelled with `type`, keys shuffled, comments.
  const std::string thirteen_lines =
      "transport: stdio\n"
      "enabled: true\n"
      "tool_call_timeout_ms: 500\n"
      "fail_on_startup_error: false\n"
      "reconnect:\n"
      "  enabled: true\n"
      "  initial_delay_ms: 250\n"
      "  max_delay_ms: 800\n"
      "  max_attempts: 3\n"
      "command: node\n"
      "args:\n"
      "- serve\n"
      "- docs\n";
  auto shuffled = entry_from_yaml(
      "# the docs server\n"
      "args: [serve, docs]\n"
      "reconnect: {max_attempts: 3, max_delay_ms: 800, initial_delay_ms: 250}\n"
      "command: node   # from PATH\n"
      "tool_call_timeout_ms: 500\n"
      "transport: stdio\n");
  // Comments and key order are gone because the text is built from the parsed record, not from the
  // source. `enabled` inside `reconnect` was left out of the input and comes back as its default,
  // true.
  EXPECT_EQ(*mcp_entry_canonical_text(shuffled), thirteen_lines);
  EXPECT_EQ(entry_hash(shuffled), sha256sum_of(thirteen_lines));
}

TEST(EntryHash, SameOrDifferentContent) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool same;
  };
  // Two spellings hash alike when they parse to records that are written alike. In the first pair,
  // `args: []` is written for both sides and an empty `env` for neither, so the long form adds
  // nothing. In the `max_attempts: 9` pair, the other side is written with the default 10, so the
  // texts differ.
  const Case kCases[] = {
      // Defaults spelled out or left out.
      {"transport: stdio\ncommand: x\n",
       "transport: stdio\ncommand: x\nenabled: true\nreconnect: {enabled: true, initial_delay_ms: "
       "500, max_delay_ms: 30000, max_attempts: 10}\nargs: []\nenv: {}\n",
       true},
      // Spellings of the HTTP transport.
      {"transport: http\nurl: u\n", "transport: streamable_http\nurl: u\n", true},
      {"transport: http\nurl: u\n", "transport: streamable-http\nurl: u\n", true},
      // Order of env and header keys does not count; order of lists does.
      {"transport: stdio\ncommand: x\nenv: {A: '1', B: '2'}\n",
       "transport: stdio\ncommand: x\nenv: {B: '2', A: '1'}\n", true},
      {"transport: http\nurl: u\nheaders: {a: '1', b: '2'}\n",
       "transport: http\nurl: u\nheaders: {b: '2', a: '1'}\n", true},
      {"transport: stdio\ncommand: x\nargs: [a, b]\n", "transport: stdio\ncommand: x\nargs: [b, a]\n",
       false},
      {"transport: stdio\ncommand: x\ntools: {allow: [a, b]}\n",
       "transport: stdio\ncommand: x\ntools: {allow: [b, a]}\n", false},
      // Any common field.
      {"transport: stdio\ncommand: x\n", "transport: stdio\ncommand: x\nenabled: false\n", false},
      {"transport: stdio\ncommand: x\n", "transport: stdio\ncommand: x\ntool_call_timeout_ms: 1\n",
       false},
      {"transport: stdio\ncommand: x\n", "transport: stdio\ncommand: x\nreconnect: {max_attempts: 9}\n",
       false},
      // An empty argument list against one empty argument.
      {"transport: stdio\ncommand: x\nargs: []\n", "transport: stdio\ncommand: x\nargs: ['']\n",
       false},
      // One character of a header value.
      {"transport: http\nurl: u\nheaders: {a: '1'}\n", "transport: http\nurl: u\nheaders: {a: '2'}\n",
       false},
  };
  for (const auto& c : kCases) {
    // Checks both directions: pairs marked `same` must agree, and the others must differ.
    EXPECT_EQ(entry_hash(entry_from_yaml(c.a)) == entry_hash(entry_from_yaml(c.b)), c.same)
        << c.a << "\n---\n" << c.b;
  }
  std::string h = entry_hash(entry_from_yaml(kCases[0].a));
  EXPECT_EQ(h.size(), 64u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Entries as read from a settings file, and the tail of their written form
// after the common keys (the part that differs between the cases).
TEST(McpEntryWriter, ShapesOfOptionalKeys) {
  // The keys that every entry carries, at their default values; the inputs below leave them unset
  // so that this block fits all cases.
  const std::string common =
      "enabled: true\n"
      "tool_call_timeout_ms: 120000\n"
      "fail_on_startup_error: false\n"
      "reconnect:\n"
      "  enabled: true\n"
      "  initial_delay_ms: 500\n"
      "  max_delay_ms: 30000\n"
      "  max_attempts: 10\n";
  struct Case {
    std::string_view input;
    // The spelling as written, which may differ from the input: `http` and `streamable_http` both
    // become `streamable-http`.
    std::string_view transport;
    std::string_view rest;
  };
  // `tools` and `auth` are written after `reconnect` but before the transport's own keys, which is
  // why they open the `rest` text. The headers b, a, B come out as B, a, b, since capitals precede
  // small letters in byte order.
  const Case kCases[] = {
      {"transport: stdio\ncommand: node\n", "stdio", "command: node\nargs: []\n"},
      {"transport: streamable_http\nurl: http://h/mcp\n", "streamable-http", "url: http://h/mcp\n"},
      {"transport: http\nurl: u\nheaders: {b: '2', a: '1', B: '3'}\n", "streamable-http",
       "url: u\nheaders:\n  B: '3'\n  a: '1'\n  b: '2'\n"},
      {"transport: stdio\ncommand: c\ncwd: tools\nenv: {K: v}\n", "stdio",
       "command: c\nargs: []\ncwd: tools\nenv:\n  K: v\n"},
      // An empty allow list is kept; an empty deny list is not written.
      {"transport: stdio\ncommand: c\ntools: {allow: [], deny: []}\n", "stdio",
       "tools:\n  allow: []\ncommand: c\nargs: []\n"},
      {"transport: stdio\ncommand: c\ntools: {deny: [x*]}\n", "stdio",
       "tools:\n  deny:\n  - x*\ncommand: c\nargs: []\n"},
      {"transport: stdio\ncommand: c\ntools: {}\n", "stdio", "command: c\nargs: []\n"},
      {"transport: http\nurl: u\nauth: {type: none}\n", "streamable-http",
       "auth:\n  type: none\nurl: u\n"},
      {"transport: http\nurl: u\nauth: {type: api_key, in: env, env_name: K}\n", "streamable-http",
       "auth:\n  type: api_key\n  in: env\n  env_name: K\nurl: u\n"},
      // A header key always carries its name and format, defaults included.
      {"transport: http\nurl: u\nauth: {type: api_key, in: header, key_ref: r, key_from: record}\n",
       "streamable-http",
       "auth:\n  type: api_key\n  key_ref: r\n  key_from: record\n  in: header\n"
       "  header_name: Authorization\n  format: bearer\nurl: u\n"},
      {"transport: http\nurl: u\nauth: {type: api_key, in: header, header_name: X-Key, "
       "format: {prefix: {prefix: 'Token '}}}\n",
       "streamable-http",
       "auth:\n  type: api_key\n  in: header\n  header_name: X-Key\n  format:\n    prefix:\n"
       "      prefix: 'Token '\nurl: u\n"},
      {"transport: http\nurl: u\nauth: {type: api_key, in: query, param_name: key}\n",
       "streamable-http", "auth:\n  type: api_key\n  in: query\n  param_name: key\nurl: u\n"},
      {"transport: http\nurl: u\nauth: {type: oauth, grant_type: client_credentials}\n",
       "streamable-http", "auth:\n  type: oauth\n  grant_type: client_credentials\nurl: u\n"},
      {"transport: http\nurl: u\nauth: {type: oauth}\n", "streamable-http",
       "auth:\n  type: oauth\nurl: u\n"},
  };
  for (const auto& c : kCases) {
    auto entry = entry_from_yaml(c.input);
    std::string want = "transport: " + std::string(c.transport) + "\n" + common + std::string(c.rest);
    EXPECT_EQ(emit_text(write_mcp_server_config(entry)), want) << c.input;
    // What is written reads back to the same record.
    auto again = config::read_mcp_server_config(write_mcp_server_config(entry));
    // The round trip shows which omissions are harmless. A dropped `deny: []` reads back as an
    // empty list, so the records still compare equal. An empty `allow` is a set optional, distinct
    // from an absent one, and so has to be written.
    ASSERT_TRUE(again) << c.input;
    EXPECT_EQ(*again, entry) << c.input;
  }
}

TEST(ProviderWriter, WrittenKeysAndForms) {
  struct Case {
    std::string_view input;
    std::string_view written;
  };
  // Unlike in an MCP entry, an empty `headers` that was set is kept. Lists such as `models` keep
  // their order, while maps are sorted: `high` precedes `low`, and override `a` precedes `b`. A
  // null inside `reasoning_efforts` is a value of the map and is written as such.
  const Case kCases[] = {
      {"id: p\n", "id: p\n"},
      {"id: p\nheaders: {}\n", "id: p\nheaders: {}\n"},
      // Fields in declared order whatever the input order.
      {"retry_policy: {mode: always, max_retries: 3}\nthinking_format: zai\napi: openai-responses\n"
       "id: p\ndefault_input: [image, text]\nprompt_cache_ttl: 1h\ntimeout_ms: 5\n",
       "id: p\napi: openai-responses\ndefault_input:\n- image\n- text\ntimeout_ms: 5\n"
       "prompt_cache_ttl: 1h\nthinking_format: zai\nretry_policy:\n  mode: always\n"
       "  max_retries: 3\n"},
      {"id: p\nmodels:\n- {id: m, input: [image, text], reasoning_efforts: true}\n"
       "- {id: n, reasoning_efforts: {low: null, high: hi}}\n",
       "id: p\nmodels:\n- id: m\n  input:\n  - image\n  - text\n  reasoning_efforts: true\n"
       "- id: n\n  reasoning_efforts:\n    high: hi\n    low: null\n"},
      {"id: p\nmodel_overrides: {b: {max_tokens: 9}, a: {name: A}}\n",
       "id: p\nmodel_overrides:\n  a:\n    name: A\n  b:\n    max_tokens: 9\n"},
  };
  for (const auto& c : kCases) {
    auto profile = serde::from_yaml_text<config::ProviderProfile>(c.input);
    // Streaming the error is fine here because gtest evaluates the streamed operands only when the
    // assertion fails.
    ASSERT_TRUE(profile) << c.input << profile.error().display();
    EXPECT_EQ(emit_text(write_provider_profile(*profile)), c.written) << c.input;
    // Parses the expected text rather than the emitter's output; the check above has already
    // compared the two.
    auto again = serde::from_yaml_text<config::ProviderProfile>(c.written);
    ASSERT_TRUE(again) << c.written;
    EXPECT_EQ(*again, *profile);
  }
}

TEST(ModelSelectionWriter, EffortOnlyWhenSet) {
  // An unset effort must leave no key at all, not a null.
  EXPECT_EQ(emit_text(write_model_selection({"p", "m", std::nullopt})), "provider: p\nmodel: m\n");
  EXPECT_EQ(emit_text(write_model_selection({"p", "m", "high"})),
            "provider: p\nmodel: m\nreasoning_effort: high\n");
}

}  // namespace
}  // namespace brelm::settings
