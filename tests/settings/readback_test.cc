// Every kind of file the settings component writes, read back by an
// independent YAML 1.2 parser (the npm package `yaml`, pinned in
// package-lock.json, run by check.js) and compared with the tree that was
// meant to be written. Skipped when the package is not installed
// (scripts/install-deps installs it).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/hash.h"
#include "json/value.h"
#include "json/writer.h"
#include "settings/approvals.h"
#include "settings/emitters.h"
#include "settings/test_support.h"
#include "settings/writer.h"
#include "yaml/value.h"
#include "brelm_test_paths.h"

namespace brelm::settings {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// It points into the source tree, where check.js and its node_modules live, so the working
// directory of the test run does not matter.
const fs::path kCheckDir = fs::path(BRELM_SOURCE_DIR) / "tests/settings";

// The typed JSON form check.js prints.
json::Value typed(const yaml::Value& v) {
  // Each value becomes an object whose key names its type, so a string and a number of the same
  // spelling cannot compare equal: the text "10" gives {"s":"10"}, the integer 10 gives
  // {"i":"10"}.
  switch (v.kind()) {
    case yaml::Value::Kind::kNull: return json::Object{{"n", nullptr}};
    case yaml::Value::Kind::kBool: return json::Object{{"b", v.as_bool()}};
    // Integers travel as decimal text because a double cannot hold 18446744073709551615 exactly.
    // Signed and unsigned values share the key "i", so the kind chosen for a small number does not
    // affect the comparison.
    case yaml::Value::Kind::kUInt: return json::Object{{"i", std::to_string(v.as_uint())}};
    case yaml::Value::Kind::kInt: return json::Object{{"i", std::to_string(v.as_int())}};
    case yaml::Value::Kind::kFloat: return json::Object{{"f", v.as_float()}};
    case yaml::Value::Kind::kString: return json::Object{{"s", v.as_string()}};
    case yaml::Value::Kind::kSequence: {
      json::Array items;
      for (const auto& i : v.as_sequence()) items.push_back(typed(i));
      return json::Object{{"seq", std::move(items)}};
    }
    case yaml::Value::Kind::kMapping: {
      json::Array pairs;
      // Pairs in an array, not a JSON object: a YAML key can have any type, and the order of the
      // entries is compared too.
      for (const auto& [k, x] : v.as_mapping()) pairs.push_back(json::Array{typed(k), typed(x)});
      return json::Object{{"map", std::move(pairs)}};
    }
    case yaml::Value::Kind::kTagged:
      return json::Object{{"tag", v.as_tagged().tag()}, {"v", typed(v.as_tagged().value())}};
  }
  return nullptr;
}

// A test writes a file below dir_ and hands it to expect_reads_as with the tree it meant.
// GTEST_SKIP in SetUp keeps the test body from running at all.
class IndependentReadBack : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kCheckDir / "node_modules/yaml")) {
      GTEST_SKIP() << "npm package yaml not installed (run scripts/install-deps)";
    }
    int status = 0;
    testing::run_command("node --version >/dev/null 2>&1", &status);
    if (status != 0) GTEST_SKIP() << "node not found";
  }

  // What the independent parser reads from `file`.
  json::Value read_back(const fs::path& file) {
    int status = 0;
    // The paths are in single quotes because the command goes through a shell, which would split
    // them at spaces.
    std::string out = testing::run_command(
        "node '" + (kCheckDir / "check.js").string() + "' '" + file.string() + "'", &status);
    // EXPECT rather than ASSERT, since gtest's fatal assertions cannot be used in a function that
    // returns a value. The file's text goes into the message to show what the parser was given.
    EXPECT_EQ(status, 0) << file << ":\n" << testing::read_file(file);
    auto v = json::Value::parse(out);
    EXPECT_TRUE(v) << out;
    // The fallback is no typed form, so expect_reads_as reports a difference as well instead of
    // passing on unreadable output.
    return v ? std::move(*v) : json::Value();
  }

  void expect_reads_as(const fs::path& file, const yaml::Value& meant) {
    json::Value got = read_back(file);
    json::Value want = typed(meant);
    if (got == want) return;
    // Report the first item that differs, not the whole tree.
    const json::Value* g = &got;
    const json::Value* w = &want;
    std::string where;
    // Each step moves g and w together to the first pair of children that differ, until neither
    // kind offers one. For [[a],[b]] against [[a],[c]] the path grows to "/1", then "/1/0", and
    // only the strings b and c are printed. An entry of a mapping is a bare array, not an object,
    // so the descent ends at that key and value.
    for (bool descended = true; descended;) {
      descended = false;
      for (const char* kind : {"seq", "map"}) {
        const json::Value* ga = g->is_object() ? g->as_object().find(kind) : nullptr;
        const json::Value* wa = w->is_object() ? w->as_object().find(kind) : nullptr;
        // With different kinds or lengths the items cannot be matched by index, so the containers
        // themselves are reported.
        if (!ga || !wa || ga->as_array().size() != wa->as_array().size()) continue;
        for (size_t i = 0; i < ga->as_array().size(); ++i) {
          if (ga->as_array()[i] != wa->as_array()[i]) {
            // g and w point into got and want, which stay unchanged until the report is made, so
            // nothing is copied on the way down.
            g = &ga->as_array()[i];
            w = &wa->as_array()[i];
            where += "/" + std::to_string(i);
            descended = true;
            break;
          }
        }
      }
    }
    ADD_FAILURE() << file << " at " << where << ":\n  read back: " << json::to_string(*g)
                  << "\n  meant:     " << json::to_string(*w);
  }

  TempDir dir_;
};

// Texts that lose their type or their content when written without proper quoting: spellings of
// null, booleans and numbers, indicator characters, outer spaces, line breaks, control characters
// and a line of over 600 characters. Keep them distinct, because they also serve as mapping keys.
const std::vector<std::string> kAwkwardTexts = {
    "", "true", "True", "false", "10", "-3", "0x1F", "0o17", "1e3", ".5", ".inf", "-.Inf", ".nan",
    "null", "Null", "~", "+12", "0b101", "+0x1F", "1_000", "1.", "-0", "yes", "no", "on", "off", "y", "n",
    "multi\nline\n", "no final break\nhere", "trailing spaces  \n", "\nleading break",
    " leading space", "trailing space ", "#hash", "a #b", "a: b", "a:b", "- dash", "-", "?", ":",
    "'single", "\"double", "`tick", "@at", "%pct", "!bang", "&amp", "*star", "{brace", "[bracket",
    "]", "}", ",comma", "|pipe", ">gt", "tab\there", "ctl \x01 \x7f", "bell\a", "ünïcödé 日本",
    "\xe2\x80\xa8 separator", "\xef\xbb\xbf bom", "--- marker", "... end", "a\\b", "=",
    std::string(300, 'w') + " long line " + std::string(300, 'x'),
};

TEST_F(IndependentReadBack, EmitterScalarsAndShapes) {
  yaml::Mapping root;
  yaml::Sequence list;
  for (const auto& t : kAwkwardTexts) list.emplace_back(t);
  // The list is copied here, as it is used again below, deeper inside "nested", where multi-line
  // texts stand at another indentation.
  root.insert("texts", yaml::Value(list));
  yaml::Mapping as_keys;
  // The value is the text's index, so a failure on a garbled key still tells which text it came
  // from.
  for (size_t i = 0; i < kAwkwardTexts.size(); ++i) as_keys.insert(std::string_view(kAwkwardTexts[i]), i);
  root.insert("as_keys", yaml::Value(std::move(as_keys)));
  root.insert("numbers", yaml::Sequence{uint64_t{18446744073709551615u}, int64_t{-5}, 0, true, nullptr});
  root.insert("empty_map", yaml::Value::empty_mapping());
  root.insert("empty_seq", yaml::Value::empty_sequence());
  root.insert("nested", yaml::Sequence{yaml::Sequence{"a", yaml::Value::empty_sequence()},
                                       yaml::Value(yaml::Mapping()), yaml::Value(list)});
  root.insert("tagged", yaml::Value::tagged("!local", yaml::Value(yaml::Mapping())));
  root.insert("tagged_text", yaml::Value::tagged("!t", "10"));
  yaml::Value doc(std::move(root));

  auto text = write_settings_yaml(doc);
  ASSERT_TRUE(text) << text.error().display();
  fs::path file = dir_ / "emitted.yaml";
  testing::write_file(file, *text);
  expect_reads_as(file, doc);
}

// Decimal digits with leading zeros are integers to a YAML 1.2 reader but
// strings to ours, so the emitter must quote them.
TEST_F(IndependentReadBack, DigitsWithLeadingZeros) {
  // Written without quotes, 007 would come back from check.js as a number and fail against
  // {"s":"007"}.
  const std::vector<std::string> texts = {"007", "-007", "+007", "00", "0012"};
  yaml::Sequence list;
  for (const auto& t : texts) list.emplace_back(t);
  yaml::Value doc(std::move(list));
  fs::path file = dir_ / "zeros.yaml";
  testing::write_file(file, *write_settings_yaml(doc));
  expect_reads_as(file, doc);
}

TEST_F(IndependentReadBack, SettingsWriterFiles) {
  fs::path file = dir_ / "settings.yaml";
  // The starting file holds what a user may write and the writer has to edit around: a comment,
  // local tags, one of them on the mcp section itself, flow style, unknown keys and a provider
  // that no later call touches.
  testing::write_file(file,
                      "# hand-written\n"
                      "custom: !mine {a: [1, two, 3.5]}\n"
                      "mcp: !section\n"
                      "  servers:\n"
                      "    keep: {transport: stdio, command: x, unknown: [y]}\n"
                      "llm:\n"
                      "  providers:\n"
                      "  - {id: old, note: kept}\n");
  SettingsFile w(file);

  config::McpStdioConfig stdio;
  stdio.command = "npx -y server";
  stdio.args = kAwkwardTexts;
  stdio.cwd = "tools dir";
  for (size_t i = 0; i < kAwkwardTexts.size(); ++i) {
    stdio.env["VAR_" + std::to_string(i)] = kAwkwardTexts[i];
  }
  stdio.common.tools.allow = std::vector<std::string>{};
  stdio.common.tools.deny = {"rm*", "true"};
  config::McpServerConfig entry{stdio};
  // The name contains a colon and a space, which would end the key early if it were left unquoted.
  ASSERT_TRUE(w.upsert_mcp_server("awkward: name", entry));

  config::McpHttpConfig http;
  http.url = "https://example.test/mcp?x=1&y=2";
  http.headers["X-Null"] = "null";
  config::McpApiKeyAuth key;
  key.key_ref = "ref";
  key.placement.value = config::ApiKeyInHeader{"X-Key", config::ApiKeyFormat::with_prefix("Token ")};
  http.common.auth = config::McpAuth{key};
  // This server name is all digits, so it must be quoted to remain a string key.
  ASSERT_TRUE(w.upsert_mcp_server("10", config::McpServerConfig{http}));
  // The star tests the value inside the result, not just that the call succeeded.
  ASSERT_TRUE(*w.set_mcp_enabled("keep", false));

  config::ProviderProfile p;
  // The ids from here on, "true", "1e3", "null" and "yes", and the level value "~" are strings
  // that look like other YAML types.
  p.id = "true";
  p.display_name = "multi\nline";
  p.headers = std::map<std::string, std::string>{};
  config::ModelProfile m;
  m.id = "1e3";
  m.reasoning_efforts = config::ReasoningEfforts{config::ReasoningEfforts::Levels{{"low", std::nullopt}, {"high", "~"}}};
  p.models = std::vector<config::ModelProfile>{m};
  ASSERT_TRUE(w.upsert_llm_provider(p));
  ASSERT_TRUE(w.set_default_model(config::ModelSelection{"true", "null", "yes"}));

  // The file as this program reads it, and the entries inside it.
  auto ours = yaml::load_value(testing::read_file(file));
  ASSERT_TRUE(ours);
  // This shows that both parsers agree on the file, not that its content is right; the two checks
  // after it compare content with what was put in.
  expect_reads_as(file, *ours);
  // The section carries the tag !section, so untagged() is needed to reach its mapping.
  const yaml::Value& servers = *ours->as_mapping().find("mcp")->untagged().as_mapping().find("servers");
  EXPECT_EQ(*config::read_mcp_server_config(*servers.as_mapping().find("awkward: name")), entry);
  // No call above edits "custom", so its tag and its values must come through the rewrites
  // unchanged.
  EXPECT_EQ(*ours->as_mapping().find("custom"),
            yaml::Value::tagged("!mine", *yaml::load_value("{a: [1, two, 3.5]}")));
}

TEST_F(IndependentReadBack, CanonicalEntryAndApprovalsFiles) {
  config::McpStdioConfig stdio;
  stdio.command = "node";
  stdio.args = {"server.js", "", "null", "a\nb"};
  config::McpServerConfig entry{stdio};
  fs::path canonical = dir_ / "entry.yaml";
  testing::write_file(canonical, *mcp_entry_canonical_text(entry));
  expect_reads_as(canonical, write_mcp_server_config(entry));

  fs::path file = dir_ / "mcp-project-approvals.yaml";
  auto approvals = ProjectApprovals::load(file);
  // Nothing has written this file yet, so load has to give a usable store for a missing file.
  ASSERT_TRUE(approvals->approve("/w/ü proj", "true", entry_hash(entry)));
  // Names and hashes that look like numbers, and an empty hash, must all stay strings.
  ASSERT_TRUE(approvals->approve("/w/10", "123", "1234567890"));
  ASSERT_TRUE(approvals->approve("/w/10", "e", "1e10"));
  ASSERT_TRUE(approvals->approve("/w/10", "n", ""));
  yaml::Mapping meant;
  // Mappings compare in order, so the file has to list workspaces and names in the order
  // snapshot() gives them.
  for (const auto& [ws, names] : approvals->snapshot()) {
    yaml::Mapping inner;
    for (const auto& [n, h] : names) inner.insert(std::string_view(n), h);
    meant.insert(std::string_view(ws), yaml::Value(std::move(inner)));
  }
  expect_reads_as(file, yaml::Value(std::move(meant)));

  fs::path empty = dir_ / "empty.yaml";
  // With no approvals the text must still spell out an empty mapping, since an empty YAML document
  // reads as null.
  testing::write_file(empty, ProjectApprovals::to_yaml_text({}));
  expect_reads_as(empty, yaml::Value::empty_mapping());
}

}  // namespace
}  // namespace brelm::settings
