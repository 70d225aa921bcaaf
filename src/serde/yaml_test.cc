// Golden table of the mapper over YAML events: settings-style records with
// optional keys, the null forms, the scalar grammars, enumerations by name
// and by local tag, strict records, duplicates, aliases, depth, and the key
// path and mark of every error.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "serde/serde.h"
#include "serde/test_types.h"

namespace brelm::serde {
namespace {

using namespace testing;  // NOLINT: the test-only declarations

template <class T>
std::string run_yaml(std::string_view text) {
  auto r = from_yaml_text<T>(text);
  if (!r) return r.error().display();
  return "ok " + to_json(*r);
}

struct Case {
  std::string_view yaml;
  std::string_view want;
};

TEST(SerdeYamlRecords, SettingsGoldenTable) {
  static constexpr Case kCases[] = {
      // The empty document and comments only: the empty record.
      {"", "ok {}"},
      {"# nothing\n", "ok {}"},
      {"server:\n  port: 8080\n", R"(ok {"server":{"port":8080}})"},
      // Null forms leave an optional key absent; a section given null too.
      {"server: {port: ~}", R"(ok {"server":{}})"},
      {"server: {port: null, host: NULL}", R"(ok {"server":{}})"},
      {"server:\n  port:\n", R"(ok {"server":{}})"},
      {"server: ~", "ok {}"},
      {"server:", "ok {}"},
      {"server: {}", R"(ok {"server":{}})"},
      {"server: {host: !!null ~}", R"(ok {"server":{}})"},
      {"server: {host: !!null x}",
       "server.host: invalid value: string \"x\", expected null at line 1 column 16"},
      // Texts: any scalar; quoted null words are texts.
      {"server: {host: 'null'}", R"(ok {"server":{"host":"null"}})"},
      {"server: {host: ''}", R"(ok {"server":{"host":""}})"},
      {"server: {host: 127}", R"(ok {"server":{"host":"127"}})"},
      {"server: {host: !!str null}", R"(ok {"server":{"host":"null"}})"},
      {"server: {host: [a]}",
       "server.host: invalid type: sequence, expected a string at line 1 column 16"},
      // Unsigned integers: the settings grammar; widths named by type.
      {"server: {port: 0x1F90}", R"(ok {"server":{"port":8080}})"},
      {"server: {port: +8080}", R"(ok {"server":{"port":8080}})"},
      {"server: {port: 0o17620}", R"(ok {"server":{"port":8080}})"},
      {"server: {port: 0}", R"(ok {"server":{"port":0}})"},
      {"server: {port: '8080'}",
       "server.port: invalid type: string \"8080\", expected u16 at line 1 column 16"},
      {"server: {port: 08080}",
       "server.port: invalid type: string \"08080\", expected u16 at line 1 column 16"},
      {"server: {port: -1}",
       "server.port: invalid type: integer `-1`, expected u16 at line 1 column 16"},
      {"server: {port: 2.0}",
       "server.port: invalid type: floating point `2.0`, expected u16 at line 1 column 16"},
      {"server:\n  port: 70000\n",
       "server.port: invalid value: integer `70000`, expected u16 at line 2 column 9"},
      {"server: {max_body_size: 1_048_576}",
       "server.max_body_size: invalid type: string \"1_048_576\", expected usize at line 1 "
       "column 25"},
      {"server: {max_body_size: 18446744073709551615}",
       R"(ok {"server":{"max_body_size":18446744073709551615}})"},
      // Booleans: six words only.
      {"server: {cors_enabled: True}", R"(ok {"server":{"cors_enabled":true}})"},
      {"server: {cors_enabled: yes}",
       "server.cors_enabled: invalid type: string \"yes\", expected a boolean at line 1 column 24"},
      {"server: {cors_enabled: 'true'}",
       "server.cors_enabled: invalid type: string \"true\", expected a boolean at line 1 column "
       "24"},
      // Lists: empty value is an empty direct list; null is not.
      {"server: {cors_allowed_origins: [null, 8080]}",
       R"(ok {"server":{"cors_allowed_origins":["null","8080"]}})"},
      {"server: {cors_allowed_origins: ~}", R"(ok {"server":{}})"},
      {"server: {cors_allowed_origins: []}", R"(ok {"server":{"cors_allowed_origins":[]}})"},
      {"server:\n  extra:\n", R"(ok {"server":{}})"},
      {"server: {extra: [a]}", R"(ok {"server":{"extra":["a"]}})"},
      {"server: {extra: ~}",
       "server.extra: invalid type: unit value, expected a sequence at line 1 column 17"},
      {"server:\n  cors_allowed_origins:\n    - a\n    - [b]\n",
       "server.cors_allowed_origins[1]: invalid type: sequence, expected a string at line 4 "
       "column 7"},
      // Records: wrong kinds, quoted empty text.
      {"server: json",
       "server: invalid type: string \"json\", expected struct ServerYaml at line 1 column 9"},
      {"server: ''",
       "server: invalid type: string \"\", expected struct ServerYaml at line 1 column 9"},
      {"- a", "invalid type: sequence, expected struct SettingsYaml at line 1 column 1"},
      // Keys: exact; a quoted key is the key; unknown keys skipped whole.
      {"server: {Port: 1, \"port\": 2}", R"(ok {"server":{"port":2}})"},
      {"other: {deep: [1, {x: [2]}]}\nother: 3\nserver: {port: 1}",
       R"(ok {"server":{"port":1}})"},
      {"server:\n  host: a\n  host: b\n",
       "server: duplicate field `host` at line 3 column 3"},
      {"server:\n  port: ~\n  port: 8080\n",
       "server: duplicate field `port` at line 3 column 3"},
      {"? [a]\n: 1\n", "invalid type: sequence, expected field identifier at line 1 column 3"},
      // Strict records.
      {"persistence:\n  crash_repair: true\n  compress: x\n",
       "persistence: unknown field `compress`, expected `session_log_format` or "
       "`crash_repair` at line 3 column 3"},
      {"limits: {heap: 1}",
       "limits: unknown field `heap`, expected one of `heap_mb`, `cpu_secs`, `wall_secs`, "
       "`max_nested_calls` at line 1 column 10"},
      {"limits: {heap_mb: 4294967296}",
       "limits.heap_mb: invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
      // Maps of text: sorted, keys read as text.
      {"headers: {b: '1', a: x}", R"(ok {"headers":{"a":"x","b":"1"}})"},
      // Aliases: followed wherever a node is read, also from a skipped key.
      {"base: &b {port: 7}\nserver: *b\n", R"(ok {"server":{"port":7}})"},
      {"x: &n ~\nserver: {port: *n}\n", R"(ok {"server":{}})"},
      // A second document, a syntax error after the root.
      {"server: {}\n---\nserver: {}\n",
       "deserializing from YAML containing more than one document is not supported"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(run_yaml<Settings>(c.yaml), c.want) << c.yaml;
  }
}

TEST(SerdeYamlRecords, Enumerations) {
  static constexpr Case kCases[] = {
      {"format: json", R"(ok {"format":"json"})"},
      {"format: 'json'", R"(ok {"format":"json"})"},
      {"format: !json", R"(ok {"format":"json"})"},
      {"format: !json ~", R"(ok {"format":"json"})"},
      {"format: ~", "ok {}"},
      {"format: JSON",
       "format: unknown variant `JSON`, expected one of `pretty`, `json`, `compact` at line 1 "
       "column 9"},
      {"format: !bogus",
       "format: unknown variant `bogus`, expected one of `pretty`, `json`, `compact` at line 1 "
       "column 9"},
      {"format: !json x", "format: invalid value: string \"x\", expected null at line 1 column 9"},
      {"format: !json ''", "format: invalid value: string \"\", expected null at line 1 column 9"},
      {"format: [json]",
       "format: invalid type: sequence, expected a YAML tag starting with '!' at line 1 column 9"},
      {"format: {json: null}",
       "format: invalid type: map, expected a YAML tag starting with '!' at line 1 column 9"},
      {"format: 0",
       "format: unknown variant `0`, expected one of `pretty`, `json`, `compact` at line 1 "
       "column 9"},
      {"backend: docker", "backend: unknown variant `docker`, expected `process` at line 1 column 10"},
      // A key read without the null test: `~` is a name like any other.
      {"retry_policy: {mode: ~}",
       "retry_policy.mode: unknown variant `~`, expected `normal` or `always` at line 1 column 22"},
      {"retry_policy: {max_retries: 3}", R"(ok {"retry_policy":{"mode":"normal","max_retries":3}})"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(run_yaml<Settings>(c.yaml), c.want) << c.yaml;
  }
}

TEST(SerdeYamlRecords, BufferedUnionsFromYaml) {
  // Internally tagged records from YAML are buffered; a local tag on the
  // tag's value is dropped, one anywhere else cannot be buffered.
  EXPECT_EQ(run_yaml<ContentBlock>("type: file\nreceipt_id: r\n"),
            R"(ok {"type":"file","receipt_id":"r"})");
  EXPECT_EQ(run_yaml<ContentBlock>("type: !file file\nreceipt_id: r\n"),
            R"(ok {"type":"file","receipt_id":"r"})");
  EXPECT_EQ(run_yaml<ContentBlock>("type: file\nreceipt_id: !x r\n"),
            "receipt_id: untagged and internally tagged enums do not support enum input at line 2 "
            "column 13");
  EXPECT_EQ(run_yaml<ContentBlock>("type: 1\n"),
            "type: invalid type: integer `1`, expected variant identifier at line 1 column 7");
  EXPECT_EQ(run_yaml<ContentBlock>("receipt_id: r\n"), "missing field `type` at line 1 column 1");
  // Buffered YAML keeps the core-schema kinds: `5` is an integer. Errors
  // point at the failing value below the record, or at the record itself
  // for what it lacks.
  struct Case {
    std::string_view yaml;
    std::string_view want;
  };
  const Case kPlaces[] = {
      {"type: text\ntext: 5\n", "text: invalid type: integer `5`, expected a string at line 2 column 7"},
      {"text: 5\ntype: text\n", "text: invalid type: integer `5`, expected a string at line 1 column 7"},
      {"type: file\nname: n\n", "missing field `receipt_id` at line 1 column 1"},
      {"- {type: text, text: a}\n- type: file\n  name: n\n  receipt_id: [x]\n",
       "[1].receipt_id: invalid type: sequence, expected a string at line 4 column 15"},
      {"- {type: text, text: a}\n- {type: file, name: n}\n",
       "[1]: missing field `receipt_id` at line 2 column 3"},
  };
  for (const Case& c : kPlaces) {
    if (c.yaml.front() == '-') {
      EXPECT_EQ(run_yaml<std::vector<ContentBlock>>(c.yaml), c.want) << c.yaml;
    } else {
      EXPECT_EQ(run_yaml<ContentBlock>(c.yaml), c.want) << c.yaml;
    }
  }
  EXPECT_EQ(run_yaml<ReasoningEfforts>("{off: ~, low: low, high: \"high\"}"),
            R"(ok {"high":"high","low":"low","off":null})");
  EXPECT_EQ(run_yaml<ReasoningEfforts>("false"), "ok false");
  EXPECT_EQ(run_yaml<ReasoningEfforts>("{low: true}"),
            "data did not match any variant of untagged enum ReasoningEfforts at line 1 column 1");
  EXPECT_EQ(run_yaml<ReasoningEfforts>("{1: low}"),
            "data did not match any variant of untagged enum ReasoningEfforts at line 1 column 1");
  EXPECT_EQ(run_yaml<ReasoningEfforts>("high"),
            "data did not match any variant of untagged enum ReasoningEfforts at line 1 column 1");
  // Externally tagged from buffered YAML: null or {} as the unit companion.
  EXPECT_EQ(run_yaml<ApiKeyFormat>("raw"), R"(ok "raw")");
}

struct GenericRoot {
  std::optional<yaml::Value> mcp;
  std::optional<Server> server;
};

}  // namespace

template <>
struct Describe<GenericRoot> {
  static constexpr RecordOpts record{.name = "Root"};
  static constexpr auto fields = std::tuple{
      field("mcp", &GenericRoot::mcp),
      field("server", &GenericRoot::server),
  };
};

namespace {

struct Banner {
  std::string motd = "hi";
  std::optional<std::string> host;
};

}  // namespace

template <>
struct Describe<Banner> {
  static constexpr RecordOpts record{.name = "Banner"};
  static constexpr auto fields = std::tuple{
      field("motd", &Banner::motd).default_or_empty(),
      field("host", &Banner::host),
  };
};

namespace {

TEST(SerdeYamlRecords, DefaultWhenMissingOrEmpty) {
  EXPECT_EQ(run_yaml<Banner>("host: h"), R"(ok {"motd":"hi","host":"h"})");
  EXPECT_EQ(run_yaml<Banner>("motd:"), R"(ok {"motd":"hi"})");
  EXPECT_EQ(run_yaml<Banner>("motd: ''"), R"(ok {"motd":""})");
  EXPECT_EQ(run_yaml<Banner>("motd: ~"), R"(ok {"motd":"~"})");
  // A bare null tag is no null word.
  EXPECT_EQ(run_yaml<Banner>("host: !!null"),
            "host: invalid value: string \"\", expected null at line 1 column 7");
}

// A section read in two stages over the same events: first whole as a
// generic value (duplicates and depth fail the document), then, from a copy
// of the cursor taken before, as declared records; a failure of the second
// stage leaves the section out.
struct McpSection {
  std::optional<ContentBlock> block;
};

struct TwoStage {
  static constexpr std::string_view expected = "struct ContentBlock";
  template <class S>
  static Status read(S& s, McpSection& out) {
    yaml::Cursor saved = s.cursor();
    auto whole = s.read_yaml();
    if (!whole) return Fail(std::move(whole).error());
    YamlSource again(saved);
    ContentBlock block;
    if (serde::read(again, block)) out.block = std::move(block);
    return {};
  }
  template <class W>
  static void write(W& w, const McpSection& v) {
    if (v.block) {
      serde::write(w, *v.block);
    } else {
      w.null();
    }
  }
};

struct Sectioned {
  McpSection mcp;
  std::optional<uint32_t> after;
};

}  // namespace

template <>
struct Describe<Sectioned> {
  static constexpr RecordOpts record{.name = "Sectioned"};
  static constexpr auto fields = std::tuple{
      field<TwoStage>("mcp", &Sectioned::mcp).defaulted(),
      field("after", &Sectioned::after),
  };
};

namespace {

TEST(SerdeYamlRecords, TwoStageSection) {
  EXPECT_EQ(run_yaml<Sectioned>("mcp: {type: !file file, receipt_id: r}\nafter: 1\n"),
            R"(ok {"mcp":{"type":"file","receipt_id":"r"},"after":1})");
  // Second stage fails (a tag inside a buffered record): section left out.
  EXPECT_EQ(run_yaml<Sectioned>("mcp: {type: file, receipt_id: !x r}\nafter: 1\n"),
            R"(ok {"mcp":null,"after":1})");
  // First stage fails: the document fails.
  EXPECT_EQ(run_yaml<Sectioned>("mcp: {type: file, type: text}\nafter: 1\n"),
            "mcp: duplicate entry with key \"type\" at line 1 column 19");
}

TEST(SerdeYamlRecords, GenericValueSection) {
  // A section taken whole as a generic value: tags kept, a key repeated in
  // any of its mappings refused, with the section's path in front.
  EXPECT_EQ(run_yaml<GenericRoot>("mcp:\n  servers: {a: !x 1}\nserver: {port: 1}\n"),
            R"(ok {"mcp":{"servers":{"a":1}},"server":{"port":1}})");
  EXPECT_EQ(run_yaml<GenericRoot>("mcp:\n  servers: {a: 1, a: 2}\n"),
            "mcp.servers: duplicate entry with key \"a\" at line 2 column 19");
  std::string deep = "mcp: " + std::string(128, '[') + std::string(128, ']') + "\n";
  EXPECT_NE(run_yaml<GenericRoot>(deep).find("recursion limit exceeded"), std::string::npos);
  deep = "mcp: " + std::string(127, '[') + std::string(127, ']') + "\n";
  EXPECT_EQ(run_yaml<GenericRoot>(deep).substr(0, 2), "ok");
}

TEST(SerdeYamlRecords, DepthAndAliasBudget) {
  // 127 sequences under the root mapping: 128 levels, the last allowed.
  auto nested = [](int n) {
    return "headers: " + std::string(static_cast<size_t>(n), '[') +
           std::string(static_cast<size_t>(n), ']') + "\n";
  };
  EXPECT_NE(run_yaml<ReasoningEfforts>(nested(128)).find("recursion limit exceeded"),
            std::string::npos);
  EXPECT_EQ(run_yaml<ReasoningEfforts>(nested(127)),
            "data did not match any variant of untagged enum ReasoningEfforts at line 1 column 1");
  // The same nesting under an unknown key is skipped without counting.
  std::string skipped = "other: " + std::string(200, '[') + std::string(200, ']') + "\n";
  EXPECT_EQ(run_yaml<Settings>(skipped), "ok {}");
  // A small text whose aliases expand beyond the budget fails; buffering
  // the whole root walks every expansion.
  std::string bomb = "- &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev = std::string("*") + static_cast<char>(c - 1);
    bomb += std::string("- &") + c + " [" + prev;
    for (int i = 0; i < 9; ++i) bomb += ", " + prev;
    bomb += "]\n";
  }
  EXPECT_NE(run_yaml<ReasoningEfforts>(bomb).find("repetition limit exceeded"),
            std::string::npos);
}

}  // namespace
}  // namespace brelm::serde
