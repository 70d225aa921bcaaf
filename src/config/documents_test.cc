// Reading config.yaml and settings.yaml: every section with its exact
// messages (dotted key path, line and column), enumerations in plain,
// quoted and tagged forms, the strict records, and the lenient `mcp` key.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "config/documents.h"
#include "log/capture.h"

namespace brelm::config {
namespace {

// Through the component's own readers, which expand the mapper once in
// documents.cc.
template <class T>
std::string run(std::string_view text) {
  // The lambda lets `r` be initialised once, although the two readers return different Result
  // types: `if constexpr` discards the branch that does not fit T.
  serde::Result<T> r = [&] {
    if constexpr (std::is_same_v<T, ConfigYaml>) {
      return read_config_text(text);
    } else {
      // Taken for any T other than ConfigYaml, but it fits SettingsYaml alone, since that is the
      // record read_settings_text returns.
      return read_settings_text(text);
    }
  }();
  // The displayed error holds path, reason and position in one string, so a table row pins all
  // three. It carries no "ok " prefix, which keeps failures and successes apart in the tables.
  if (!r) return r.error().display();
  // Writing the record back as JSON makes a row check the descriptors in both directions. Absent
  // members are left out, which is how `server: ~` ("ok {}") is told from `server: {}` (an empty
  // "server" object).
  return "ok " + serde::to_json(*r);
}

// One row of a table. The views point at string literals, which live as long as the program, so
// the static constexpr tables can hold them.
struct Case {
  // Also printed when the row fails, as the only mark of which row it was.
  std::string_view yaml;
  // The whole result of run(), compared exactly: "ok " and the JSON, or the error text. JSON keys
  // stand in descriptor order, whatever order the YAML uses.
  std::string_view want;
};

// Covers what config.yaml accepts and the exact wording of what it refuses. Columns count from 1
// and point at the offending value, or at the key when the key is at fault: in `server: {port:
// 70000}` the number starts at column 16, and in `persistence: {compress: true}` the unknown key
// starts at column 15. A missing field is reported at the start of its mapping, as with the store
// that lacks `type` at column 22.
TEST(ConfigYamlDocument, Table) {
  // Points to keep when adding rows: an unknown key may be repeated (`bogus`, `x`), but a known
  // one may not. A scalar key such as 1 counts as unknown, while a sequence as a key fails even in
  // a record that skips unknown keys. An alias is read as the value it stands for, and the unknown
  // key that holds the anchor is skipped. The store rows show that `type` may come after `path`,
  // and that a bad path still reports its own line and column when it comes first.
  static constexpr Case kCases[] = {
      {"", "ok {}"},
      {"# only a comment\n", "ok {}"},
      {"server: {}", R"(ok {"server":{}})"},
      {"server:", "ok {}"},
      {"server: ~", "ok {}"},
      {"server: null", "ok {}"},
      {"server: ''",
       "server: invalid type: string \"\", expected struct ServerYaml at line 1 column 9"},
      {"log: json", "log: invalid type: string \"json\", expected struct LogYaml at line 1 column 6"},
      {"server: {port: '8080'}",
       "server.port: invalid type: string \"8080\", expected u16 at line 1 column 16"},
      {"server: {port: 8080}", R"(ok {"server":{"port":8080}})"},
      {"server: {port: 0x1F90}", R"(ok {"server":{"port":8080}})"},
      {"server: {port: 70000}",
       "server.port: invalid value: integer `70000`, expected u16 at line 1 column 16"},
      {"server: {port: 010}",
       "server.port: invalid type: string \"010\", expected u16 at line 1 column 16"},
      {"server: {max_body_size: 007}",
       "server.max_body_size: invalid type: string \"007\", expected usize at line 1 column 25"},
      {"server: {host: 127}", R"(ok {"server":{"host":"127"}})"},
      {"log: {file: yes}",
       "log.file: invalid type: string \"yes\", expected a boolean at line 1 column 13"},
      {"log: {file: True}", R"(ok {"log":{"file":true}})"},
      {"log: {format: JSON}",
       "log.format: unknown variant `JSON`, expected one of `pretty`, `json`, `compact` at line 1 "
       "column 15"},
      {"log: {format: json}", R"(ok {"log":{"format":"json"}})"},
      {"log: {format: 'json'}", R"(ok {"log":{"format":"json"}})"},
      {"log: {format: !json }", R"(ok {"log":{"format":"json"}})"},
      {"server: {cors_allowed_origins: }", R"(ok {"server":{}})"},
      {"server: {cors_allowed_origins: []}", R"(ok {"server":{"cors_allowed_origins":[]}})"},
      {"bogus: [1]\nbogus: 2\nserver: {x: 1, x: 2}\npaths: {y: 1}\nlog: {z: ~}",
       R"(ok {"paths":{},"server":{},"log":{}})"},
      {"persistence: {compress: true}",
       "persistence: unknown field `compress`, expected `session_log_format` or `crash_repair` at "
       "line 1 column 15"},
      {"server:\n  port: 1\n  port: 2\n", "server: duplicate field `port` at line 3 column 3"},
      {"paths: {home: ~/x}", R"(ok {"paths":{"home":"~/x"}})"},
      {"paths: {home: [a]}",
       "paths.home: invalid type: sequence, expected path string at line 1 column 15"},
      {"server: {[a]: 1}",
       "server: invalid type: sequence, expected field identifier at line 1 column 10"},
      {"server: {1: 2}", R"(ok {"server":{}})"},
      {"base: &b {port: 7}\nserver: *b\n", R"(ok {"server":{"port":7}})"},
      {"intervals: {settings_poll_secs: 0, file_orphan_max_age_secs: 18446744073709551615}",
       R"(ok {"intervals":{"settings_poll_secs":0,"file_orphan_max_age_secs":18446744073709551615}})"},
      {"network: {extra_ca_file: '   '}", R"(ok {"network":{"extra_ca_file":"   "}})"},
      // The credential store: a tagged record, never null.
      {"credentials: {store: {type: file}}", R"(ok {"credentials":{"store":{"type":"file"}}})"},
      {"credentials: {store: {path: /c.yaml, type: file, mode: x}}",
       R"(ok {"credentials":{"store":{"type":"file","path":"/c.yaml"}}})"},
      {"credentials: {store: [file, /c.yaml]}",
       R"(ok {"credentials":{"store":{"type":"file","path":"/c.yaml"}}})"},
      {"credentials: {}", R"(ok {"credentials":{}})"},
      {"credentials: {store: {type: Files}}",
       "credentials.store.type: unknown variant `Files`, expected `file` at line 1 column 29"},
      {"credentials: {store: {path: x}}",
       "credentials.store: missing field `type` at line 1 column 22"},
      {"credentials: {store: ~}",
       "credentials.store: invalid type: unit value, expected internally tagged enum "
       "CredentialStoreConfig at line 1 column 22"},
      {"credentials: {store: {type: file, path: 5}}",
       "credentials.store.path: invalid type: integer `5`, expected a string at line 1 column 41"},
      {"credentials:\n  store:\n    path:\n      - /c.yaml\n    type: file\n",
       "credentials.store.path: invalid type: sequence, expected a string at line 4 column 7"},
      {"server: {}\n---\nserver: {}\n",
       "deserializing from YAML containing more than one document is not supported"},
  };
  // EXPECT_EQ and not ASSERT_EQ, so one wrong row does not hide those after it. The two-document
  // row has no position in its message: that failure belongs to the document as a whole and is
  // returned even though the first document reads well.
  for (const Case& c : kCases) EXPECT_EQ(run<ConfigYaml>(c.yaml), c.want) << c.yaml;
}

// Separates the forms of "nothing" at the root and in a section. Text without content gives the
// empty record, but a root `~` is a value of the wrong type. In a section a plain null means
// absent, while the quoted "null" is a string and fails. `!!null x` is refused because the tag
// promises a null and the content is not one.
TEST(SettingsYamlDocument, RootAndSmallSections) {
  static constexpr Case kCases[] = {
      {"", "ok {}"},
      {"# comments\n\n# only\n", "ok {}"},
      {"---\n", "ok {}"},
      {"~", "invalid type: unit value, expected struct SettingsYaml at line 1 column 1"},
      {"- a", "invalid type: sequence, expected struct SettingsYaml at line 1 column 1"},
      {"word", "invalid type: string \"word\", expected struct SettingsYaml at line 1 column 1"},
      {"llm: {}\n---\nllm: {}\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"foo: [1, 2]\nLLM: {providers: x}\n<<: *missing_is_fine_only_if_defined\n",
       "<<: unknown anchor at line 3 column 5"},
      {"foo: [1, 2]\nLLM: {providers: x}\ntodo: {allow_parallel_in_progress: true}",
       R"(ok {"todo":{"allow_parallel_in_progress":true}})"},
      {"llm: ~\nllm: {}\n", "duplicate field `llm` at line 2 column 1"},
      {"llm: \"null\"",
       "llm: invalid type: string \"null\", expected struct LlmProfileYaml at line 1 column 6"},
      {"llm: !!null x", "llm: invalid value: string \"x\", expected null at line 1 column 6"},
      {"llm: !!null null", "ok {}"},
      {"llm: {}", R"(ok {"llm":{}})"},
      {"defaults: &d {auto: true}\ncontext: {compaction: *d}\n",
       R"(ok {"context":{"compaction":{"auto":true}}})"},
      // context / compaction
      {"context:", "ok {}"},
      {"context: {}", R"(ok {"context":{}})"},
      {"context: {compaction: ~}", R"(ok {"context":{}})"},
      {"context: {compaction: {}}", R"(ok {"context":{"compaction":{}}})"},
      {"context: {compaction: {'auto': false}}",
       R"(ok {"context":{"compaction":{"auto":false}}})"},
      {"context: ''",
       "context: invalid type: string \"\", expected struct ContextYaml at line 1 column 10"},
      // web_search
      {"web_search: {max_uses: 4294967296}",
       "web_search.max_uses: invalid value: integer `4294967296`, expected u32 at line 1 column "
       "24"},
      {"web_search: {max_results: 4294967296}",
       R"(ok {"web_search":{"max_results":4294967296}})"},
      {"web_search:\n  max_uses: ~\n  max_uses: [1]\n",
       "web_search: duplicate field `max_uses` at line 3 column 3"},
      {"web_search: {Backend: off}", R"(ok {"web_search":{}})"},
      {"web_search: {backend: off}", R"(ok {"web_search":{"backend":"off"}})"},
      {"web_search: {backend: 'off'}", R"(ok {"web_search":{"backend":"off"}})"},
      {"web_search: {backend: !off }", R"(ok {"web_search":{"backend":"off"}})"},
      {"web_search: {backend: Off}",
       "web_search.backend: unknown variant `Off`, expected one of `tavily`, `server_tools`, "
       "`off` at line 1 column 23"},
      // bash_env
      {"bash_env: {}", "bash_env: missing field `env_forward` at line 1 column 11"},
      {"bash_env:", "ok {}"},
      {"bash_env: {env_forward: }", R"(ok {"bash_env":{"env_forward":[]}})"},
      {"bash_env: {env_forward: ~}",
       "bash_env.env_forward: invalid type: unit value, expected a sequence at line 1 column 25"},
      {"bash_env: {env_forward: [PATH, 1]}", R"(ok {"bash_env":{"env_forward":["PATH","1"]}})"},
      // session_title, subagent, telemetry, agent_loop, tool_system, shell, system_prompt
      {"session_title: {cadence: !first-prompt x}",
       "session_title.cadence: invalid value: string \"x\", expected null at line 1 column 26"},
      {"session_title: {cadence: all-prompts}",
       R"(ok {"session_title":{"cadence":"all-prompts"}})"},
      {"subagent: {max_depth: 3, background_mode: one-shot}",
       R"(ok {"subagent":{"max_depth":3,"background_mode":"one-shot"}})"},
      {"subagent: {background_mode: one_shot}",
       "subagent.background_mode: unknown variant `one_shot`, expected `one-shot` or "
       "`continuable` at line 1 column 29"},
      {"telemetry: {backend: http, endpoint: https://x}",
       R"(ok {"telemetry":{"backend":"http","endpoint":"https://x"}})"},
      {"agent_loop: {max_steps_per_turn: +0x10}", R"(ok {"agent_loop":{"max_steps_per_turn":16}})"},
      {"tool_system: {parallel_pool_size: 0, timeout_secs: 0}",
       R"(ok {"tool_system":{"parallel_pool_size":0,"timeout_secs":0}})"},
      {"tool_system: {[a]: 1}",
       "tool_system: invalid type: sequence, expected field identifier at line 1 column 15"},
      {"tool_system:\n  timeout_secs: 1\n  timeout_secs: 2\n",
       "tool_system: duplicate field `timeout_secs` at line 3 column 3"},
      {"shell: {pwsh_path: /usr/bin/pwsh}", R"(ok {"shell":{"pwsh_path":"/usr/bin/pwsh"}})"},
      {"system_prompt: {include_harness_identity: FALSE}",
       R"(ok {"system_prompt":{"include_harness_identity":false}})"},
      {"todo: {allow_parallel_in_progress: true, extra: {a: [1, {b: c}]}}",
       R"(ok {"todo":{"allow_parallel_in_progress":true}})"},
  };
  // Rows that expect "ok" also pin the values that pass without adjustment: a pool size and a
  // timeout of 0 come back as 0. Ranges and defaults are therefore not to be looked for in this
  // test.
  for (const Case& c : kCases) EXPECT_EQ(run<SettingsYaml>(c.yaml), c.want) << c.yaml;
}

// Two contrasting sections. `code_mode` and its nested `limits` and `tools` refuse unknown keys,
// so the slip `alow` fails at column 21, where the key starts. `security` skips them, so
// `Sandbox_mode` with a capital letter is ignored and the mode stays absent. The path in the
// message names the record that refused the key, as in `code_mode.limits`.
TEST(SettingsYamlDocument, CodeModeAndSecurity) {
  // The wording of the accepted names depends on their number: `process` stands alone, two names
  // are joined by "or", and three or more follow "one of". For `security`, both lists appear in
  // the JSON of the successful rows even when the file does not mention them, so expected strings
  // must include the two `[]`. Their items are taken as text: 123 and true become "123" and
  // "true".
  static constexpr Case kCases[] = {
      {"code_mode:", "ok {}"},
      {"code_mode: ~", "ok {}"},
      {"code_mode: {}", R"(ok {"code_mode":{}})"},
      {"code_mode: {tool_mode: native, sandbox: x}",
       "code_mode: unknown field `sandbox`, expected one of `tool_mode`, `backend`, `host_path`, "
       "`yield_time_ms`, `max_output_tokens`, `limits`, `tools`, `allow_unconfined` at line 1 "
       "column 32"},
      {"code_mode: {limits: {heap_mb: 1, heap: 2}}",
       "code_mode.limits: unknown field `heap`, expected one of `heap_mb`, `cpu_secs`, "
       "`wall_secs`, `max_nested_calls` at line 1 column 34"},
      {"code_mode: {tools: {alow: []}}",
       "code_mode.tools: unknown field `alow`, expected `allow` or `deny` at line 1 column 21"},
      {"code_mode: {yield_time_ms: 4294967296}",
       R"(ok {"code_mode":{"yield_time_ms":4294967296}})"},
      {"code_mode: {max_output_tokens: 4294967296}",
       "code_mode.max_output_tokens: invalid value: integer `4294967296`, expected u32 at line 1 "
       "column 32"},
      {"code_mode: {yield_time_ms: 5}", R"(ok {"code_mode":{"yield_time_ms":5}})"},
      {"code_mode: {yield_time_ms: 5.5}",
       "code_mode.yield_time_ms: invalid type: floating point `5.5`, expected u64 at line 1 "
       "column 28"},
      {"code_mode: {yield_time_ms: '5000'}",
       "code_mode.yield_time_ms: invalid type: string \"5000\", expected u64 at line 1 column 28"},
      {"code_mode: {tool_mode: code-only}",
       "code_mode.tool_mode: unknown variant `code-only`, expected `native` or `code_only` at "
       "line 1 column 24"},
      {"code_mode: {tools: {allow: []}}", R"(ok {"code_mode":{"tools":{"allow":[]}}})"},
      {"code_mode: {tools: {allow: ~}}", R"(ok {"code_mode":{"tools":{}}})"},
      {"code_mode: {limits: ~}", R"(ok {"code_mode":{}})"},
      {"code_mode: {limits: {}}", R"(ok {"code_mode":{"limits":{}}})"},
      {"code_mode: {limits: [1]}",
       "code_mode.limits: invalid type: sequence, expected struct CodeModeLimitsYaml at line 1 "
       "column 21"},
      {"code_mode:\n  backend: process\n  backend: process\n",
       "code_mode: duplicate field `backend` at line 3 column 3"},
      {"code_mode: {backend: docker}",
       "code_mode.backend: unknown variant `docker`, expected `process` at line 1 column 22"},
      {"security: {}",
       R"(ok {"security":{"extra_protected_write_paths":[],"extra_deny_read":[]}})"},
      {"security: {Sandbox_mode: read-only, x: 1, x: 2}",
       R"(ok {"security":{"extra_protected_write_paths":[],"extra_deny_read":[]}})"},
      {"security: {\"sandbox_mode\": read-only}",
       R"(ok {"security":{"sandbox_mode":"read-only","extra_protected_write_paths":[],"extra_deny_read":[]}})"},
      {"security: {sandbox_mode: ~}",
       R"(ok {"security":{"extra_protected_write_paths":[],"extra_deny_read":[]}})"},
      {"security: {sandbox_mode: read_only}",
       "security.sandbox_mode: unknown variant `read_only`, expected one of `read-only`, "
       "`workspace-write`, `danger-full-access` at line 1 column 26"},
      {"security:\n  extra_deny_read:\n",
       R"(ok {"security":{"extra_protected_write_paths":[],"extra_deny_read":[]}})"},
      {"security: {extra_deny_read: ~}",
       "security.extra_deny_read: invalid type: unit value, expected a sequence at line 1 column "
       "29"},
      {"security: {extra_deny_read: /etc}",
       "security.extra_deny_read: invalid type: string \"/etc\", expected a sequence at line 1 "
       "column 29"},
      {"security: {extra_deny_read: [[a]]}",
       "security.extra_deny_read[0]: invalid type: sequence, expected path string at line 1 "
       "column 30"},
      {"security: {extra_protected_write_paths: [123, true]}",
       R"(ok {"security":{"extra_protected_write_paths":["123","true"],"extra_deny_read":[]}})"},
      {"security: {approval_policy: !never , mcp_tools_approval: allow}",
       R"(ok {"security":{"approval_policy":"never","mcp_tools_approval":"allow","extra_protected_write_paths":[],"extra_deny_read":[]}})"},
      {"base: &s {sandbox_mode: danger-full-access}\nsecurity: *s\n",
       R"(ok {"security":{"sandbox_mode":"danger-full-access","extra_protected_write_paths":[],"extra_deny_read":[]}})"},
  };
  // Traced for `security: {extra_deny_read: [[a]]}`: the outer bracket is at column 29 and opens
  // the list, the inner one at column 30 is item 0 and no scalar. The result is therefore the path
  // `security.extra_deny_read[0]` with "expected path string" and column 30.
  for (const Case& c : kCases) EXPECT_EQ(run<SettingsYaml>(c.yaml), c.want) << c.yaml;
}

// Goes down through the nested provider and model records, whose paths carry list indexes, such as
// `llm.providers[0].models[0].reasoning_efforts`. Members that are not optional show up with a
// value even when the file leaves them out: a provider without an id is written with "id":"", and
// an empty `retry_policy` with mode "normal" and 10 retries. For the same reason `max_retries: ~`
// fails instead of counting as absent.
TEST(SettingsYamlDocument, LlmSection) {
  // Maps and records treat repeats differently: header `b` given twice keeps the last value, `z`,
  // while the record key `base_url` given twice is an error. Headers come back in sorted order,
  // not in file order. `prompt_cache_ttl` is trimmed before it is compared, so ' 1h ' passes, but
  // case counts and `1H` fails. `reasoning_efforts` takes a boolean or a map; in the map a null is
  // kept as null, the string '1' is accepted, and the number 1 matches neither form.
  static constexpr Case kCases[] = {
      {"llm:", "ok {}"},
      {"llm: {providers: []}", R"(ok {"llm":{"providers":[]}})"},
      {"llm: {providers: ~}", R"(ok {"llm":{}})"},
      {"llm:\n  providers:\n    -\n", R"(ok {"llm":{"providers":[{"id":""}]}})"},
      {"llm: {providers: [{id: a}, {id: a}]}",
       R"(ok {"llm":{"providers":[{"id":"a"},{"id":"a"}]}})"},
      {"llm: {providers: [{id: 42}, {id: ~}]}",
       R"(ok {"llm":{"providers":[{"id":"42"},{"id":"~"}]}})"},
      {"llm: {providers: [{id: a, weird: [1, {x: y}]}]}", R"(ok {"llm":{"providers":[{"id":"a"}]}})"},
      {"llm:\n  providers:\n    - base_url: ~\n      base_url: [x]\n",
       "llm.providers[0]: duplicate field `base_url` at line 4 column 7"},
      {"llm: {providers: [[a]]}",
       "llm.providers[0]: invalid type: sequence, expected struct ProviderProfile at line 1 "
       "column 19"},
      {"llm: {providers: [{id: a, headers: {b: x, Authorization: y, b: z, e: }}]}",
       R"(ok {"llm":{"providers":[{"id":"a","headers":{"Authorization":"y","b":"z","e":""}}]}})"},
      {"llm: {providers: [{prompt_cache_ttl: ' 1h '}]}",
       R"(ok {"llm":{"providers":[{"id":"","prompt_cache_ttl":"1h"}]}})"},
      {"llm: {providers: [{prompt_cache_ttl: 1H}]}",
       "llm.providers[0].prompt_cache_ttl: invalid prompt_cache_ttl '1H' \u2014 supported "
       "durations are exactly \"5m\" and \"1h\" (Anthropic Messages cache_control.ttl) at line 1 "
       "column 38"},
      {"llm: {providers: [{prompt_cache_ttl: ~}]}", R"(ok {"llm":{"providers":[{"id":""}]}})"},
      {"llm: {providers: [{models: [{id: m, reasoning_efforts: true}]}]}",
       R"(ok {"llm":{"providers":[{"id":"","models":[{"id":"m","reasoning_efforts":true}]}]}})"},
      {"llm: {providers: [{models: [{id: m, reasoning_efforts: {off: ~, high: hi}}]}]}",
       R"(ok {"llm":{"providers":[{"id":"","models":[{"id":"m","reasoning_efforts":{"high":"hi","off":null}}]}]}})"},
      {"llm: {providers: [{models: [{reasoning_efforts: {high: 1}}]}]}",
       "llm.providers[0].models[0].reasoning_efforts: data did not match any variant of untagged "
       "enum ReasoningEfforts at line 1 column 49"},
      {"llm: {providers: [{models: [{reasoning_efforts: {high: '1'}}]}]}",
       R"(ok {"llm":{"providers":[{"id":"","models":[{"id":"","reasoning_efforts":{"high":"1"}}]}]}})"},
      {"llm: {providers: [{models: [{reasoning_efforts: [low, high]}]}]}",
       "llm.providers[0].models[0].reasoning_efforts: data did not match any variant of untagged "
       "enum ReasoningEfforts at line 1 column 49"},
      {"llm: {providers: [{retry_policy: {}}]}",
       R"(ok {"llm":{"providers":[{"id":"","retry_policy":{"mode":"normal","max_retries":10}}]}})"},
      {"llm: {providers: [{retry_policy: }]}", R"(ok {"llm":{"providers":[{"id":""}]}})"},
      {"llm: {providers: [{retry_policy: {max_retries: 3}}]}",
       R"(ok {"llm":{"providers":[{"id":"","retry_policy":{"mode":"normal","max_retries":3}}]}})"},
      {"llm: {providers: [{retry_policy: {max_retries: ~}}]}",
       "llm.providers[0].retry_policy.max_retries: invalid type: unit value, expected u32 at "
       "line 1 column 48"},
      {"llm: {default: {model: m}}", R"(ok {"llm":{"default":{"provider":"","model":"m"}}})"},
      {"llm: {providers: [{default_max_tokens: 4294967296}]}",
       "llm.providers[0].default_max_tokens: invalid value: integer `4294967296`, expected u32 "
       "at line 1 column 40"},
      {"llm: {providers: [{timeout_ms: -1}]}",
       "llm.providers[0].timeout_ms: invalid type: integer `-1`, expected u64 at line 1 column 32"},
      {"llm: {providers: [{api: anthropic-messages, default_input: [text, !image ]}]}",
       R"(ok {"llm":{"providers":[{"id":"","api":"anthropic-messages","default_input":["text","image"]}]}})"},
      {"llm: {providers: [{thinking_format: zai, api: Zai}]}",
       "llm.providers[0].api: unknown variant `Zai`, expected one of `openai-completions`, "
       "`openai-responses`, `anthropic-messages` at line 1 column 47"},
      // Header values are often secrets: a found string is never quoted.
      {"llm: {providers: [{headers: 'Bearer sk-123'}]}",
       "llm.providers[0].headers: invalid type: string \"***\", expected a map at line 1 column "
       "29"},
  };
  // An item with nothing after its dash reads as a provider with an empty id, while an id written
  // as `~` is kept as the text "~", because the id is a string and not an optional one. Both rows
  // pass only while empty content and a written null stay distinct in the reader.
  for (const Case& c : kCases) EXPECT_EQ(run<SettingsYaml>(c.yaml), c.want) << c.yaml;
}

// Conformance cases seen from the executable's and the server's call sites:
// the same reader, the same answers.
TEST(SettingsYamlDocument, Conformance) {
  // Number limits are tested on both sides: 4294967295 fits max_output_tokens, and
  // 18446744073709551615 fits yield_time_ms. One more than the latter no longer fits a 64-bit
  // integer, is read as floating point, and is therefore reported as a wrong type, printed as
  // 18446744073709552000.0. A lone tag on a record, such as `code_mode: !tag`, gives a present,
  // empty section, unlike a null, which gives none. A tag naming a variant must stand alone too:
  // `!code_only x` fails because content follows it.
  static constexpr Case kCases[] = {
      {"1: x\nLlm: {}\n", "ok {}"},
      {"code_mode: !tag", R"(ok {"code_mode":{}})"},
      {"security: !tag",
       R"(ok {"security":{"extra_protected_write_paths":[],"extra_deny_read":[]}})"},
      {"subagent: !tag", R"(ok {"subagent":{}})"},
      {"code_mode: off",
       "code_mode: invalid type: string \"off\", expected struct CodeModeYaml at line 1 column 12"},
      {"code_mode: {limits: ~, limits: {}}", "code_mode: duplicate field `limits` at line 1 column 24"},
      {"code_mode: {max_output_tokens: 4294967295}",
       R"(ok {"code_mode":{"max_output_tokens":4294967295}})"},
      {"code_mode: {max_output_tokens: 0x10}", R"(ok {"code_mode":{"max_output_tokens":16}})"},
      {"code_mode: {yield_time_ms: 18446744073709551615}",
       R"(ok {"code_mode":{"yield_time_ms":18446744073709551615}})"},
      {"code_mode: {yield_time_ms: 18446744073709551616}",
       "code_mode.yield_time_ms: invalid type: floating point `18446744073709552000.0`, expected "
       "u64 at line 1 column 28"},
      {"code_mode: {tool_mode: !code_only }", R"(ok {"code_mode":{"tool_mode":"code_only"}})"},
      {"code_mode: {tool_mode: !code_only x}",
       "code_mode.tool_mode: invalid value: string \"x\", expected null at line 1 column 24"},
      {"code_mode: {host_path: ''}", R"(ok {"code_mode":{"host_path":""}})"},
      {"code_mode: {host_path: }", R"(ok {"code_mode":{}})"},
      {"code_mode: {tools: {deny: [a, 5]}}", R"(ok {"code_mode":{"tools":{"deny":["a","5"]}}})"},
      {"security: {approval_policy: allow}",
       "security.approval_policy: unknown variant `allow`, expected `ask` or `never` at line 1 "
       "column 29"},
      {"security: {extra_deny_read: [], extra_deny_read: []}",
       "security: duplicate field `extra_deny_read` at line 1 column 33"},
      {"security: {extra_protected_write_paths: [a, ~, 5]}",
       R"(ok {"security":{"extra_protected_write_paths":["a","~","5"],"extra_deny_read":[]}})"},
      {"subagent: {max_depth: +7}", R"(ok {"subagent":{"max_depth":7}})"},
      {"subagent: {max_depth: 2.5}",
       "subagent.max_depth: invalid type: floating point `2.5`, expected u32 at line 1 column 23"},
      {"subagent: 5",
       "subagent: invalid type: integer `5`, expected struct SubagentYaml at line 1 column 11"},
      {"subagent: {background_mode: [one-shot]}",
       "subagent.background_mode: invalid type: sequence, expected a YAML tag starting with '!' "
       "at line 1 column 29"},
      {"subagent: {background_mode: !nope }",
       "subagent.background_mode: unknown variant `nope`, expected `one-shot` or `continuable` at "
       "line 1 column 29"},
      {"telemetry: {backend: off, endpoint: 8080}",
       R"(ok {"telemetry":{"backend":"off","endpoint":"8080"}})"},
      {"web_search: {backend: server-tools}",
       "web_search.backend: unknown variant `server-tools`, expected one of `tavily`, "
       "`server_tools`, `off` at line 1 column 23"},
      {"shell: {pwsh_path: 12}", R"(ok {"shell":{"pwsh_path":"12"}})"},
      {"shell: [a]", "shell: invalid type: sequence, expected struct ShellYaml at line 1 column 8"},
      {"bash_env: {env_forward: [PATH, 1, true, ~]}",
       R"(ok {"bash_env":{"env_forward":["PATH","1","true","~"]}})"},
      {"bash_env: {env_forward: [[a]]}",
       "bash_env.env_forward[0]: invalid type: sequence, expected a string at line 1 column 26"},
      {"context: {compaction: {auto: on}}",
       "context.compaction.auto: invalid type: string \"on\", expected a boolean at line 1 column "
       "30"},
      {"llm: {providers: [~]}",
       "llm.providers[0]: invalid type: unit value, expected struct ProviderProfile at line 1 "
       "column 19"},
      {"llm: {providers: [{prompt_cache_ttl: ''}]}",
       "llm.providers[0].prompt_cache_ttl: invalid prompt_cache_ttl '' \u2014 supported durations "
       "are exactly \"5m\" and \"1h\" (Anthropic Messages cache_control.ttl) at line 1 column 38"},
      {"llm: {providers: [{prompt_cache_key: abc}]}",
       "llm.providers[0].prompt_cache_key: invalid type: string \"abc\", expected a boolean at line "
       "1 column 38"},
      {"llm: {providers: [{api: {openai-responses: ~}}]}",
       "llm.providers[0].api: invalid type: map, expected a YAML tag starting with '!' at line 1 "
       "column 25"},
      {"llm: {providers: [{headers: {X: 5}, model_overrides: {m: {name: a}, m: {name: b}}}]}",
       R"(ok {"llm":{"providers":[{"id":"","headers":{"X":"5"},"model_overrides":{"m":{"name":"b"}}}]}})"},
      {"llm: {default: {provider: ~, reasoning_effort: ~}}",
       R"(ok {"llm":{"default":{"provider":"~","model":""}}})"},
      {"llm: {default: {}}", R"(ok {"llm":{"default":{"provider":"","model":""}}})"},
      {"llm: {providers: [{models: [{input: [text, image, text]}]}]}",
       R"(ok {"llm":{"providers":[{"id":"","models":[{"id":"","input":["text","image","text"]}]}]}})"},
      {"llm: {providers: [{models: [{input: [Text]}]}]}",
       "llm.providers[0].models[0].input[0]: unknown variant `Text`, expected `text` or `image` at "
       "line 1 column 38"},
      {"llm: {providers: [{models: [{reasoning_efforts: FALSE}]}]}",
       R"(ok {"llm":{"providers":[{"id":"","models":[{"id":"","reasoning_efforts":false}]}]}})"},
      {"llm: {providers: [{models: [{reasoning_efforts: yes}]}]}",
       "llm.providers[0].models[0].reasoning_efforts: data did not match any variant of untagged "
       "enum ReasoningEfforts at line 1 column 49"},
      {"llm: {providers: [{models: [{reasoning_efforts: {low: a, low: b}}]}]}",
       R"(ok {"llm":{"providers":[{"id":"","models":[{"id":"","reasoning_efforts":{"low":"b"}}]}]}})"},
      {"llm: {providers: [{models: [{reasoning_efforts: {low: !x a}}]}]}",
       "llm.providers[0].models[0].reasoning_efforts.low: untagged and internally tagged enums do "
       "not support enum input at line 1 column 55"},
  };
  // Repeats depend on the kind of container: `input: [text, image, text]` keeps all three items,
  // the map `model_overrides` keeps the last `m`, and the record `code_mode` refuses a second
  // `limits`. A tag inside `reasoning_efforts` gets its own message with a path down to `low`,
  // whereas other mismatches in that field are reported for the field as a whole.
  for (const Case& c : kCases) EXPECT_EQ(run<SettingsYaml>(c.yaml), c.want) << c.yaml;
}

}  // namespace
}  // namespace brelm::config
