// Reading config.yaml and settings.yaml: every section with its exact
// messages (dotted key path, line and column), enumerations in plain,
// quoted and tagged forms, the strict records, and the lenient `mcp` key.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "config/documents.h"
#include "log/capture.h"

namespace brelm::config {
namespace {

template <class T>
std::string run(std::string_view text) {
  auto r = serde::from_yaml_text<T>(text);
  if (!r) return r.error().display();
  return "ok " + serde::to_json(*r);
}

struct Case {
  std::string_view yaml;
  std::string_view want;
};

TEST(ConfigYamlDocument, Table) {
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
      {"server:\n  port: 1\n  port: 2\n", "server: duplicate field `port` at line 2 column 3"},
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
       "credentials.store: invalid type: integer `5`, expected a string at line 1 column 22"},
      {"server: {}\n---\nserver: {}\n",
       "deserializing from YAML containing more than one document is not supported"},
  };
  for (const Case& c : kCases) EXPECT_EQ(run<ConfigYaml>(c.yaml), c.want) << c.yaml;
}

}  // namespace
}  // namespace brelm::config
