/*
 * Tests the preset catalogue through its public functions, mostly by writing override files into a
 * temporary folder, calling load_presets() and comparing the resulting ids and the captured log
 * events. The capture is set up before the load so that it sees the load's events. Positions 0 to
 * 6 hold the built-ins, so added presets start at index 7. The last two tests skip the disk and
 * call the reader and the validator directly.
 */
#include "routes/catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "log/capture.h"

namespace brelm::routes::catalog {
namespace {

namespace fs = std::filesystem;

// Owns a presets directory for one test and deletes it with its contents at the end of the scope.
// The "llm" subfolder is created up front because load_presets() looks for its files there.
class TempDir {
 public:
  TempDir() {
    // The process id keeps parallel test processes apart, and the counter keeps apart several
    // directories within one process.
    path_ = fs::temp_directory_path() /
            ("routes-catalog-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(path_ / "llm");
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void write(const std::string& name, const std::string& text) const {
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the test goes on. Binary mode keeps the bytes as given, which the invalid UTF-8 case relies
    // on.
    std::ofstream(path_ / "llm" / name, std::ios::binary) << text;
  }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// Gives the text of a valid preset with one channel. `channel_extra` is pasted in after the last
// channel field, so it must begin with a comma, as in `,"models_endpoint":"..."`.
std::string preset(const std::string& id, const std::string& channel_extra = "") {
  return R"({"id":")" + id + R"(","name":"N","api":"openai-completions","channels":[{"id":"api",)"
         R"("label":"API","base_url":"http://127.0.0.1:1","supported_auth":["api_key_env"],)"
         R"("default_auth":"api_key_env")" + channel_extra + "}]}";
}

std::vector<std::string> ids(const Catalog& c) {
  std::vector<std::string> out;
  for (const auto& p : c) out.push_back(p.id);
  return out;
}

// The expected order of the built-ins; tests below index the catalogue by these positions, for
// example 3 for openrouter and 5 for ollama.
const std::vector<std::string> kBuiltinIds = {"quassivar", "openai",   "anthropic", "openrouter",
                                              "deepseek",  "ollama",   "lm-studio"};

TEST(Catalog, BuiltinsInOrderWithHostedPresetUnderInvalidDomain) {
  log::ScopedCapture capture;
  // The folder does not exist, so the listing gives nothing and the plain built-ins come back
  // without a log event.
  Catalog c = load_presets("/nonexistent/presets");
  EXPECT_EQ(ids(c), kBuiltinIds);
  EXPECT_TRUE(capture.events().empty());
  const auto& hosted = c[0];
  EXPECT_EQ(hosted.api, config::LlmApi::kAnthropicMessages);
  ASSERT_EQ(hosted.channels.size(), 1u);
  EXPECT_EQ(hosted.channels[0].default_auth, config::AuthStrategyKind::kUserGrant);
  EXPECT_EQ(hosted.channels[0].models_dialect, "quassivar");
  ASSERT_TRUE(hosted.channels[0].oauth);
  // The top-level domain .invalid is reserved and does not resolve, so neither hosted URL can
  // reach a real server.
  for (const std::string* url : {&hosted.channels[0].base_url, &hosted.channels[0].oauth->token_url}) {
    EXPECT_NE(url->find(".invalid"), std::string::npos) << *url;
  }
  EXPECT_EQ(c[3].channels[0].base_url, "https://openrouter.ai/api");
  EXPECT_EQ(c[5].channels[0].base_url, "http://127.0.0.1:11434");
  EXPECT_EQ(c[6].channels[0].base_url, "http://127.0.0.1:1234");
  // Ids are compared with case, so the display spelling finds nothing. The match below is checked
  // by address, which shows that the result points into `c` and is no copy.
  EXPECT_EQ(find_preset(c, "OpenAI"), nullptr);
  EXPECT_EQ(find_preset(c, "openai"), &c[1]);
}

TEST(Catalog, OverridesReplaceInPlaceAndAppend) {
  TempDir dir;
  dir.write("openai.json", preset("openai"));
  dir.write("extra.json", preset("extra"));
  dir.write("quassivar.json", preset("quassivar"));  // replaces the hosted preset whole
  log::ScopedCapture capture;
  Catalog c = load_presets(dir.path());
  // One file adds an entry and two replace one, so this order holds whichever way the platform
  // lists the three files.
  std::vector<std::string> want = kBuiltinIds;
  want.push_back("extra");
  EXPECT_EQ(ids(c), want);
  EXPECT_EQ(c[1].name, "N");
  // The built-in had a dialect and an oauth block and the file has neither; their absence shows
  // that nothing is merged from the replaced entry.
  EXPECT_EQ(c[0].channels[0].models_dialect, std::nullopt);
  EXPECT_FALSE(c[0].channels[0].oauth);
  int replaced = 0, added = 0;
  for (const auto& e : capture.events()) {
    if (e.message == "preset override replaces built-in entry") ++replaced;
    if (e.message == "preset override adds new entry") ++added;
    EXPECT_EQ(e.target, "llm::catalog");
  }
  EXPECT_EQ(replaced, 2);
  EXPECT_EQ(added, 1);
}

TEST(Catalog, BadOverridesAreSkippedWithTheirWarning) {
  struct Case {
    std::string name;
    std::string text;
    std::string warning;  // empty: ignored silently
  };
  // Each text uses an id of its own that is not a built-in's, so a file accepted by mistake would
  // show up in the ids. The api and dup cases also have no channels, yet they count as malformed
  // and not as invalid, because reading fails before validation is reached.
  const std::vector<Case> cases = {
      {"extra.JSON", preset("x1"), ""},
      {".json", preset("x2"), ""},
      {"extra.json.bak", preset("x3"), ""},
      {"two.json", preset("x4") + preset("x5"), "skipping malformed preset override"},
      {"comma.json", preset("x6") + ",", "skipping malformed preset override"},
      {"api.json", R"({"id":"x7","name":"N","api":"openai","channels":[]})",
       "skipping malformed preset override"},
      {"dup.json", R"({"id":"x8","id":"x8","name":"N","api":"openai-completions","channels":[]})",
       "skipping malformed preset override"},
      {"nolabel.json",
       R"({"id":"x9","name":"N","api":"openai-completions","channels":[{"id":"a","base_url":"u","supported_auth":[],"default_auth":"api_key_env"}]})",
       "skipping malformed preset override"},
      {"empty.json", R"({"id":"x10","name":"N","api":"openai-completions","channels":[]})",
       "skipping invalid preset override"},
      {"bad-utf8.json", "{\"id\":\"\xff\"}", "skipping unreadable preset override"},
  };
  TempDir dir;
  for (const auto& c : cases) dir.write(c.name, c.text);
  // A directory whose name ends in .json passes the extension check and has to be stopped when it
  // is read.
  fs::create_directories(dir.path() / "llm" / "x.json");
  log::ScopedCapture capture;
  Catalog catalog = load_presets(dir.path());
  EXPECT_EQ(ids(catalog), kBuiltinIds);
  std::map<std::string, std::string> warned;  // file name -> message
  for (const auto& e : capture.events()) {
    fs::path p = *e.field("path");
    // Keyed by bare file name, because the logged path includes the temporary folder.
    warned[p.filename().string()] = e.message;
    EXPECT_FALSE(e.field("error")->empty());
  }
  for (const auto& c : cases) {
    if (c.warning.empty()) {
      // count() is used for the silent cases because operator[] would insert an entry. Below that
      // does no harm: a missing warning gives an empty string, which differs from the expected
      // text.
      EXPECT_EQ(warned.count(c.name), 0u) << c.name;
    } else {
      EXPECT_EQ(warned[c.name], c.warning) << c.name;
    }
  }
  EXPECT_EQ(warned["x.json"], "skipping unreadable preset override");
}

TEST(Catalog, TwoFilesWithOneNewIdKeepTheFirstPosition) {
  TempDir dir;
  dir.write("a.json", preset("same", R"(,"models_endpoint":"http://a/models")"));
  dir.write("b.json", preset("same", R"(,"models_endpoint":"http://b/models")"));
  Catalog c = load_presets(dir.path());
  // Seven built-ins and one added entry: the second file finds the id already present and replaces
  // it instead of appending.
  ASSERT_EQ(c.size(), 8u);
  EXPECT_EQ(c[7].id, "same");
  // The listing order is the platform's; one of the two wins, whole.
  EXPECT_TRUE(c[7].channels[0].models_endpoint == "http://a/models" ||
              c[7].channels[0].models_endpoint == "http://b/models");
}

TEST(Catalog, ListingErrorsAreSkippedAndTheScanGoesOn) {
  TempDir dir;
  dir.write("a.json", preset("first"));
  dir.write("b.json", preset("second"));
  // A fixed listing makes the order certain and puts an error between two good entries. It ignores
  // the folder it is given, but load_presets() still reads the named files from there, so both
  // must exist.
  FolderListing listing = [](const fs::path&) {
    return std::optional<std::vector<ListingEntry>>(
        {{"a.json", std::nullopt}, {"", "Input/output error"}, {"b.json", std::nullopt}});
  };
  log::ScopedCapture capture;
  Catalog c = load_presets(dir.path(), listing);
  ASSERT_EQ(c.size(), 9u);
  EXPECT_EQ(c[7].id, "first");
  EXPECT_EQ(c[8].id, "second");
  // The error entry is passed over without a warning; the info events for the two added presets
  // are expected.
  for (const auto& e : capture.events()) EXPECT_NE(e.level, log::Level::warn) << e.message;
  // The platform listing: every entry, no "." or "..".
  auto real = list_folder(dir.path() / "llm");
  ASSERT_TRUE(real);
  std::vector<std::string> names;
  for (const auto& e : *real) names.push_back(e.name);
  // readdir() promises no order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.json", "b.json"}));
  EXPECT_FALSE(list_folder(dir.path() / "missing"));
}

TEST(Catalog, ReaderAcceptsNullsAndUnknownKeys) {
  // Covers null for two optional fields and unknown keys at the top level, in the channel and
  // inside oauth. The base_url "u" is accepted because no step checks the form of a URL.
  auto p = read_preset(R"({"id":"p","name":"N","api":"openai-responses","description":"x",
    "channels":[{"id":"c","label":"L","base_url":"u","supported_auth":["provider_oauth"],
    "default_auth":"provider_oauth","models_endpoint":null,"models_dialect":null,
    "oauth":{"token_url":"t","client_id":"c","extra":1},"note":true}]})");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->channels[0].models_endpoint, std::nullopt);
  EXPECT_EQ(p->channels[0].models_dialect, std::nullopt);
  EXPECT_EQ(p->channels[0].oauth->token_url, "t");
  // Here the repeated key stands inside a channel, not at the top level.
  EXPECT_FALSE(read_preset(R"({"id":"p","name":"N","api":"openai-completions","channels":[{"id":"c","id":"d"}]})"));
}

TEST(Catalog, ValidationMessages) {
  auto make = [](std::vector<config::LlmPresetChannel> channels) {
    return config::LlmPresetCatalogEntry{"p", "N", config::LlmApi::kOpenAiCompletions, std::move(channels)};
  };
  using K = config::AuthStrategyKind;
  // A channel that passes validation; `with` copies it and changes the copy, so a case differs
  // from it only in the fields it names.
  config::LlmPresetChannel ok{"api", "API", "u", {K::kApiKeyEnv}, K::kApiKeyEnv, std::nullopt, std::nullopt, std::nullopt};
  auto with = [&](auto f) {
    auto c = ok;
    f(c);
    return c;
  };
  struct Case {
    config::LlmPresetCatalogEntry preset;
    std::string error;
  };
  // The second case breaks two rules at once, a repeated id and an empty base_url, and fixes which
  // one is reported. The last case passes because a base_url of one space is not empty.
  const std::vector<Case> cases = {
      {make({}), "preset 'p' must have at least one channel"},
      {make({ok, with([](auto& c) { c.base_url = ""; })}), "preset 'p' has duplicate channel id 'api'"},
      {make({with([](auto& c) { c.base_url = ""; })}), "preset 'p' channel 'api' has empty base_url"},
      {make({with([](auto& c) { c.supported_auth = {}; })}),
       "preset 'p' channel 'api' default_auth ApiKeyEnv not in supported_auth []"},
      {make({with([](auto& c) {
         // Two supported kinds are used so that the message also shows the separator between them.
         c.supported_auth = {K::kApiKeyEnv, K::kProviderOAuth};
         c.default_auth = K::kUserGrant;
       })}),
       "preset 'p' channel 'api' default_auth UserGrant not in supported_auth [ApiKeyEnv, ProviderOAuth]"},
      {make({with([](auto& c) { c.models_dialect = "OpenRouter"; })}),
       "preset 'p' channel 'api' has unknown models_dialect 'OpenRouter' (known: openrouter, quassivar)"},
      {make({with([](auto& c) { c.models_dialect = ""; })}),
       "preset 'p' channel 'api' has unknown models_dialect '' (known: openrouter, quassivar)"},
      {make({with([](auto& c) { c.base_url = " "; })}), ""},
  };
  for (const auto& c : cases) {
    auto r = validate_preset(c.preset);
    if (c.error.empty()) {
      EXPECT_TRUE(r);
    } else {
      // ASSERT ends the test here, since error() must not be read from a successful result.
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace brelm::routes::catalog
