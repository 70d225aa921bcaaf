// Model lists: the cache file, the two reply dialects, the default-model
// choice and the registry that it walks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/escape.h"
#include "json/value.h"
#include "log/capture.h"
#include "routes/default_model.h"
#include "routes/dialects.h"
#include "routes/models_cache.h"
#include "routes/registry.h"
#include "routes/test_adapter.h"

namespace brelm::routes {
namespace {

namespace fs = std::filesystem;
using namespace model_fetcher;
using testing::fake;
using testing::model;

// Gives a test its own folder and deletes it with all its content when the test leaves scope,
// including after a failed ASSERT.
class TempDir {
 public:
  TempDir() {
    // The process id separates test processes running at once, and the counter separates folders
    // within one process.
    path_ = fs::temp_directory_path() /
            ("routes-models-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // Writing to a name again truncates the old file, so a test can reuse one name for many texts.
  fs::path write(const std::string& name, const std::string& text) const {
    // The stream is a temporary that closes at the end of this statement, so the text is flushed
    // before the path is handed back.
    std::ofstream(path_ / name, std::ios::binary) << text;
    return path_ / name;
  }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// ASSERT_EQ needs a function returning void. A failure here ends this helper, not the test that
// called it.
void set_mtime(const fs::path& p, time_t sec, long nsec) {
  // The first entry is the access time and the second the modification time, which is the one the
  // cache reads.
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// ---- cache file -----------------------------------------------------------------

TEST(ModelsCache, ReadCases) {
  struct Case {
    std::string text;
    std::optional<std::size_t> count;  // nullopt: not used
  };
  // Schema has no default when read, so leaving it out refuses the file, while a missing models
  // key gives an empty list. Unknown keys and outer white space are accepted. One bad model
  // refuses the whole file: 4294967296 is one more than a 32-bit unsigned field holds, and 1.0 is
  // not taken as an integer.
  const std::vector<Case> cases = {
      {R"({"models":[]})", std::nullopt},
      {R"({"schema":2,"models":[]})", std::nullopt},
      {R"({"schema":1})", 0},
      {R"(  {"schema":1,"models":[{}],"extra":1}  )", 1},
      {R"({"schema":1,"models":[{"input_modalities":["audio"]}]})", std::nullopt},
      {R"({"schema":1,"models":[{"context_window":1.0}]})", std::nullopt},
      {R"({"schema":1,"models":[{"context_window":-1}]})", std::nullopt},
      {R"({"schema":1,"models":[{"context_window":4294967296}]})", std::nullopt},
      {R"({"schema":1,"models":[]} x)", std::nullopt},
      {R"({"schema":1,"schema":1})", std::nullopt},
      {R"({"schema":1,"models":[{"id":null}]})", std::nullopt},
      {R"({"schema":1,"models":[{"reasoning_efforts":[{},{"id":"high","wire":null}]}]})", 1},
      {R"({"schema":1,"models":[{"reasoning_efforts":[{"name":null}]}]})", std::nullopt},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto got = read_cache(dir.write("models.json", c.text));
    // Stops at the first mismatch, since the count below can be compared just when both sides hold
    // a value.
    ASSERT_EQ(got.has_value(), c.count.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->size(), *c.count) << c.text;
    }
  }
  EXPECT_FALSE(read_cache(dir.path() / "missing.json"));
  // The folder exists but is not a file, which must read as no cache rather than raise an error.
  EXPECT_FALSE(read_cache(dir.path()));  // a directory
}

TEST(ModelsCache, EmptyObjectModelTakesTheReadingDefaults) {
  TempDir dir;
  auto got = read_cache(dir.write("m.json", R"({"schema":1,"models":[{},{"reasoning_efforts":[{}]}]})"));
  ASSERT_TRUE(got);
  config::ModelInfo want;
  // Output modalities absent from the text read as text; the remaining fields equal those of a
  // default-constructed model.
  want.output_modalities = {config::Modality::kText};
  EXPECT_EQ((*got)[0], want);
  // Builds on the same expectation: the second model differs from the first by one effort, itself
  // read from an empty object.
  want.reasoning_efforts = {config::ReasoningEffort{}};
  EXPECT_EQ((*got)[1], want);
}

TEST(ModelsCache, WritesCompactTextAndRoundTrips) {
  EXPECT_EQ(cache_text({}), R"({"schema":1,"models":[]})");
  // The helper's model has a name equal to its id, as the expected text shows. The non-ASCII
  // letter checks that it is written as is, not as an escape.
  config::ModelInfo m = model("gpt-ü", {"low"});
  m.reasoning_efforts.push_back({"high", "High", "max"});
  m.context_window = 8192;
  m.input_modalities = {config::Modality::kText, config::Modality::kImage};
  // A max_tokens of 0 is still written out, whereas the "low" effort has no wire key at all. Key
  // order is part of the check because whole texts are compared.
  EXPECT_EQ(cache_text({m}),
            R"({"schema":1,"models":[{"id":"gpt-ü","name":"gpt-ü","context_window":8192,)"
            R"("max_tokens":0,"input_modalities":["text","image"],"output_modalities":["text"],)"
            R"("reasoning_efforts":[{"id":"low","name":"low"},{"id":"high","name":"High","wire":"max"}]}]})");
  TempDir dir;
  fs::path path = *cache_file_path(dir.path(), "openai", "api");
  EXPECT_EQ(path, dir.path() / "llm" / "models" / "openai" / "api" / "models.json");
  // None of the folders below the temporary one exist yet, so this also covers creating the
  // parents.
  ASSERT_TRUE(write_cache(path, {m}));
  EXPECT_EQ(read_cache(path), ModelList{m});
  // Only the file itself is left behind: the temporary was renamed.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST(ModelsCache, ConcurrentWritersNeverLeaveAMixedFile) {
  TempDir dir;
  fs::path path = *cache_file_path(dir.path(), "p", "c");
  // The lists differ in length, 50 models against 3, so a text mixed from both would fail to parse
  // or match neither.
  ModelList a(50, model("aaaaaaaaaaaaaaaa")), b(3, model("b"));
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&, i] {
      // Writers 1 and 3 store the long list and 0 and 2 the short one, 200 replacements in all. A
      // failed ASSERT ends that writer's lambda, not the test.
      for (int k = 0; k < 50; ++k) ASSERT_TRUE(write_cache(path, i % 2 ? a : b));
    });
  }
  // Joining comes before the read, and also before the lists and the path captured by reference go
  // out of scope.
  for (auto& t : writers) t.join();
  auto got = read_cache(path);
  ASSERT_TRUE(got);
  // Which writer finishes last is open, so either list is accepted, but it must be complete.
  EXPECT_TRUE(*got == a || *got == b);
}

TEST(ModelsCache, ExpiryAndTimestamps) {
  TempDir dir;
  fs::path p = dir.write("models.json", "{}");
  using std::chrono::seconds;
  EXPECT_TRUE(is_cache_expired(p, seconds(0)));  // written a moment ago
  EXPECT_FALSE(is_cache_expired(p, seconds(3600)));
  // The age would be about -5 s and is taken as 0, which does not exceed a ttl of 0.
  set_mtime(p, ::time(nullptr) + 5, 0);  // in the future
  EXPECT_FALSE(is_cache_expired(p, seconds(0)));
  // An age of about 100 s is well past the ttl of 10 s, so a slow run cannot change the answer.
  set_mtime(p, ::time(nullptr) - 100, 0);
  EXPECT_TRUE(is_cache_expired(p, seconds(10)));
  // Without a file there is no age to compare, so even a long ttl counts as exceeded.
  EXPECT_TRUE(is_cache_expired(dir.path() / "missing", seconds(100000)));
  // The fraction is dropped, not rounded: 59.9 s reads as 59.
  set_mtime(p, 59, 900'000'000);
  EXPECT_EQ(read_cache_timestamp(p), "t:59Z");
  // Ten seconds before the epoch cannot be written as an unsigned count, so there is no timestamp.
  set_mtime(p, -10, 0);
  EXPECT_EQ(read_cache_timestamp(p), std::nullopt);
  // The number changes from run to run, so just the frame around it is checked.
  auto now = current_iso8601();
  EXPECT_EQ(now.substr(0, 2), "t:");
  EXPECT_EQ(now.back(), 'Z');
}

TEST(ModelsCache, Invalidation) {
  TempDir dir;
  ASSERT_TRUE(write_cache(*cache_file_path(dir.path(), "p", "a"), {}));
  ASSERT_TRUE(write_cache(*cache_file_path(dir.path(), "p", "b"), {}));
  EXPECT_TRUE(invalidate_cache(dir.path(), "p", "a"));
  // The result tells whether a file was removed, so repeating the call gives false.
  EXPECT_FALSE(invalidate_cache(dir.path(), "p", "a"));
  // Dropping channel "a" must leave the other channel of the same preset alone.
  EXPECT_TRUE(fs::exists(*cache_file_path(dir.path(), "p", "b")));
  invalidate_preset_cache(dir.path(), "q");  // no directory: nothing happens
  // Channel "b" is still cached here, so the preset folder is not empty and has to go with its
  // content. The models folder above it must stay.
  invalidate_preset_cache(dir.path(), "p");
  EXPECT_FALSE(fs::exists(dir.path() / "llm" / "models" / "p"));
  EXPECT_TRUE(fs::exists(dir.path() / "llm" / "models"));
}

TEST(ModelsCache, IdsThatAreNoPlainFolderNameAreRefusedEverywhere) {
  // A cache beside the models folder, and the models folder itself, must
  // survive every id that tries to reach them.
  TempDir dir;
  ASSERT_TRUE(write_cache(*cache_file_path(dir.path(), "p", "c"), {model("m")}));
  struct Case {
    std::string id;
    bool accepted;
  };
  // Dots are refused just when they are the whole id. The ids holding a NUL are built with an
  // explicit length, because a string made from a plain literal would stop at the NUL and become
  // ".." or "p".
  const Case kCases[] = {
      {"openai", true},  {"a.b", true},      {"..x", true},  {"", false},
      {".", false},      {"..", false},      {"/", false},   {"/tmp/x", false},
      {"a/b", false},    {"../p", false},    {std::string("..\0x", 4), false},
      {std::string("p\0", 2), false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(is_cache_id(c.id), c.accepted) << base::escape_debug(c.id);
    // The calls below expect a refusal, and the last of them would delete a preset folder for an
    // id that is accepted.
    if (c.accepted) continue;
    // A fresh capture per id keeps the warnings of one case out of the next count.
    log::ScopedCapture capture("llm::model_fetcher=warn");
    EXPECT_FALSE(cache_file_path(dir.path(), c.id, "c"));
    EXPECT_FALSE(cache_file_path(dir.path(), "p", c.id));
    EXPECT_FALSE(invalidate_cache(dir.path(), c.id, "c"));
    EXPECT_FALSE(invalidate_cache(dir.path(), "p", c.id));
    invalidate_preset_cache(dir.path(), c.id);
    // Five calls were refused: two path requests, two single invalidations and one for a whole
    // preset. Each gives one warning, even where the id is checked inside a nested call.
    EXPECT_EQ(capture.events().size(), 5u) << base::escape_debug(c.id);
    // Checked after the deleting calls, so an id that escaped its folder would show up as the loss
    // of this file.
    ASSERT_TRUE(fs::exists(*cache_file_path(dir.path(), "p", "c"))) << base::escape_debug(c.id);
  }
  // The catalog really holds a preset named "..", with the channel asked for. The lookup therefore
  // succeeds, and it is the id check that keeps the route from being loaded.
  config::LlmPresetCatalogEntry preset{"..", "N", config::LlmApi::kOpenAiCompletions, {}};
  config::LlmPresetChannel channel;
  channel.id = "c";
  preset.channels = {channel};
  config::ProviderProfile route;
  route.id = "r";
  route.provider = "..";
  route.channel = "c";
  EXPECT_TRUE(load_cached_channel_models({preset}, {route}, dir.path()).empty());
}

TEST(ModelsCache, StartupLoadUsesEveryAgeAndTheLaterRoute) {
  TempDir dir;
  catalog::Catalog presets = {{"p", "P", config::LlmApi::kOpenAiCompletions,
                               {{"c", "C", "u", {}, {}, "", std::nullopt, ""}}}};
  ASSERT_TRUE(write_cache(*cache_file_path(dir.path(), "p", "c"), {model("m")}));
  // This is 1000 s after the epoch, far beyond a sensible ttl, yet the list must still be loaded
  // at start-up.
  set_mtime(*cache_file_path(dir.path(), "p", "c"), 1000, 0);
  auto route = [](std::string id, std::string provider, std::string channel) {
    config::ProviderProfile r;
    r.id = id;
    r.provider = provider;
    r.channel = channel;
    return r;
  };
  // Route "x" names a channel its preset lacks and "y" a preset the catalog lacks. Both are
  // skipped without an error, and the good route is unaffected.
  auto got = load_cached_channel_models(
      presets, {route("r", "p", "c"), route("x", "p", "missing"), route("y", "nope", "c")},
      dir.path());
  ASSERT_EQ(got.size(), 1u);
  // Indexing a missing key would insert an empty list, which would then fail this comparison.
  EXPECT_EQ(got["r"], ModelList{model("m")});
}

TEST(ModelsCache, IdentityIgnoresOrderAndNames) {
  auto m = [](std::string id, uint32_t w, uint32_t t, std::string name = "") {
    config::ModelInfo x = model(id);
    x.context_window = w;
    x.max_tokens = t;
    // Without a name given, the one set by the helper stays.
    if (!name.empty()) x.name = name;
    return x;
  };
  // The two sides differ in order and in one display name, neither of which is part of the
  // identity.
  EXPECT_EQ(model_identity({m("a", 8192, 1024), m("b", 4096, 512)}),
            model_identity({m("b", 4096, 512), m("a", 8192, 1024, "renamed")}));
  // A change of one token in the output limit is enough to make the lists differ.
  EXPECT_NE(model_identity({m("a", 8192, 1024)}), model_identity({m("a", 8192, 1025)}));
  // Identical entries are not merged: one tuple against two.
  EXPECT_NE(model_identity({m("a", 1, 1)}), model_identity({m("a", 1, 1), m("a", 1, 1)}));
}

// ---- dialects ----------------------------------------------------------------------

ModelList decode_ok(std::string_view dialect, std::string_view text) {
  auto v = json::Value::parse(text);
  EXPECT_TRUE(v);
  auto r = dialects::decode(dialect, std::move(*v));
  EXPECT_TRUE(r) << r.error();
  // After a failure the caller gets an empty list and goes on, so its own size check fails instead
  // of an access to a missing value.
  return r ? *r : ModelList{};
}

TEST(Dialects, OpenRouterDefaultsAndModalities) {
  using config::Modality;
  // The first entry leaves out nearly everything to show the defaults, the next two mix known and
  // unknown modalities, and the last repeats an id.
  auto list = decode_ok("openrouter", R"({"object":"list","data":[
      {"id":"gpt","owned_by":"x"},
      {"id":"v","name":"Vision","context_length":200000,"top_provider":{"max_completion_tokens":null},
       "input_modalities":["image","file"],"reasoning_efforts":["low","high"]},
      {"id":"w","input_modalities":["TEXT","audio"],"top_provider":{"max_completion_tokens":9}},
      {"id":"gpt"}]})");
  // The repeated id "gpt" is kept as an entry of its own; decoding does not merge duplicates.
  ASSERT_EQ(list.size(), 4u);
  // A missing name falls back to the id.
  EXPECT_EQ(list[0].name, "gpt");
  EXPECT_EQ(list[0].context_window, 128000u);
  EXPECT_EQ(list[0].max_tokens, 4096u);
  EXPECT_EQ(list[0].input_modalities, std::vector<Modality>{Modality::kText});
  EXPECT_EQ(list[0].output_modalities, std::vector<Modality>{Modality::kText});
  EXPECT_TRUE(list[0].reasoning_efforts.empty());
  // The unknown "file" is dropped and the list is not topped up with text, because one known
  // modality remains.
  EXPECT_EQ(list[1].input_modalities, std::vector<Modality>{Modality::kImage});
  // An explicit null limit gets the same default as a missing one.
  EXPECT_EQ(list[1].max_tokens, 4096u);
  EXPECT_EQ(list[1].reasoning_efforts.size(), 2u);
  EXPECT_EQ(list[2].input_modalities, std::vector<Modality>{Modality::kText});
  EXPECT_EQ(list[2].max_tokens, 9u);
  // A reply without data is an empty list, not a failure; data of the wrong type is one.
  EXPECT_TRUE(decode_ok("openrouter", "{}").empty());
}

TEST(Dialects, QuassivarLimitsModalitiesAndEfforts) {
  // The entries vary one rule at a time: "a" gives both limits and no mandatory flag, "b" makes
  // reasoning mandatory, "c" offers no efforts, and "d" lists "off" itself.
  auto list = decode_ok("quassivar", R"({"data":[
      {"id":"a","max_output_tokens":8192,"max_completion_tokens":16384,
       "architecture":{"output_modalities":["image","text"]},
       "reasoning":{"supported_efforts":["low","high"]}},
      {"id":"b","max_completion_tokens":16384,"architecture":{"output_modalities":["image"]},
       "reasoning":{"supported_efforts":["low","high"],"mandatory":true}},
      {"id":"c","reasoning":{"supported_efforts":[]}},
      {"id":"d","reasoning":{"supported_efforts":["off","low"],"mandatory":false}}]})");
  ASSERT_EQ(list.size(), 4u);
  auto efforts = [](const config::ModelInfo& m) { return default_model::effort_ids(m); };
  // When both limits are given, max_output_tokens wins over max_completion_tokens: 8192, not
  // 16384.
  EXPECT_EQ(list[0].max_tokens, 8192u);
  EXPECT_EQ(list[1].max_tokens, 16384u);
  EXPECT_EQ(list[0].output_modalities, std::vector<config::Modality>{config::Modality::kText});
  // The output is text even for a model that lists just images.
  EXPECT_EQ(list[1].output_modalities, std::vector<config::Modality>{config::Modality::kText});
  // Reasoning that is not mandatory gains a leading "off", and a missing flag counts as not
  // mandatory.
  EXPECT_EQ(efforts(list[0]), (std::vector<std::string>{"off", "low", "high"}));
  EXPECT_EQ(efforts(list[1]), (std::vector<std::string>{"low", "high"}));
  // With no efforts offered, no "off" is added either, so the list stays empty.
  EXPECT_TRUE(efforts(list[2]).empty());
  // The leading "off" is added without regard to one already in the reply, hence two of them.
  EXPECT_EQ(efforts(list[3]), (std::vector<std::string>{"off", "off", "low"}));
}

TEST(Dialects, Failures) {
  struct Case {
    std::string dialect;
    std::string text;
    std::string prefix;
  };
  // Dialect names are matched with their case, so "OpenRouter" is unknown even though its text
  // "{}" is a good openrouter reply. In the other rows one wrong type, or a missing id, fails the
  // whole list.
  const std::vector<Case> cases = {
      {"OpenRouter", "{}", "unknown models dialect 'OpenRouter' (known: openrouter, quassivar)"},
      {"quassivar", R"({"data":[{"id":"a","reasoning":true}]})", "quassivar model list parse failed: "},
      {"openrouter", R"({"data":[{"id":"a","context_length":"1"}]})", "openrouter model list parse failed: "},
      {"openrouter", R"({"data":[{"id":"a","context_length":1.0}]})", "openrouter model list parse failed: "},
      {"openrouter", R"({"data":[{"name":"a"}]})", "openrouter model list parse failed: "},
      {"openrouter", R"({"data":{}})", "openrouter model list parse failed: "},
      {"openrouter", R"("x")", "openrouter model list parse failed: "},
  };
  for (const auto& c : cases) {
    // The texts are all well-formed JSON, so the parse result can be used directly; what fails is
    // their shape.
    auto r = dialects::decode(c.dialect, *json::Value::parse(c.text));
    ASSERT_FALSE(r) << c.text;
    // Just the start of the message is compared, which leaves the parser's own wording free to
    // change.
    EXPECT_EQ(r.error().substr(0, c.prefix.size()), c.prefix) << r.error();
  }
}

// ---- registry ----------------------------------------------------------------------------

TEST(Registry, RegistrationOrderAndReplacement) {
  auto reg = LlmRegistry::create();
  // The returned handle is kept, because replacing through it behaves differently from replacing
  // by name below.
  auto a = reg->register_adapter(fake("a"), false);
  ASSERT_TRUE(a);
  // The handle is discarded at once, yet "b" is still listed further down: losing the handle does
  // not remove the route.
  ASSERT_TRUE(reg->register_adapter(fake("b"), true));
  auto dup = reg->register_adapter(fake("a"), true);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, llm::LlmError::Kind::kDuplicateProvider);
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& p : reg->list_providers()) out.push_back(p.route);
    return out;
  };
  // Replacing by name keeps the route's place, so "a" is still first.
  ASSERT_TRUE(reg->replace_adapter("a", fake("a")));
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
  auto missing = reg->replace_adapter("zz", fake("zz"));
  EXPECT_EQ(missing.error().message, "provider error: provider not found: zz");
  // The handle belongs to "a", so it may not take over the name of another live route.
  EXPECT_EQ(a->replace(fake("b"), false).error().kind, llm::LlmError::Kind::kDuplicateProvider);
  // Replacing through the handle moves the route to the end, and the order becomes b, a.
  ASSERT_TRUE(a->replace(fake("a"), false));
  EXPECT_EQ(names(), (std::vector<std::string>{"b", "a"}));
  reg->remove_adapter("a");
  // The route is already gone when its handle is disposed of; this must leave "b" untouched.
  std::move(*a).dispose();
  EXPECT_EQ(names(), (std::vector<std::string>{"b"}));
}

TEST(Registry, DormantRoutesAndTheirLookupErrors) {
  auto reg = LlmRegistry::create();
  EXPECT_EQ(reg->get_adapter("x").error().kind, llm::LlmError::Kind::kNoAdapter);
  reg->register_configurable({"x", "X", std::string(kNoCredentialReason), true, std::nullopt});
  // The trailing space makes the reason differ from the constant, so looking up "y" gives the
  // plain no-adapter error and not the credential one.
  reg->register_configurable({"y", "Y", std::string(kNoCredentialReason) + " ", false, std::nullopt});
  reg->register_configurable({"z", "Z", std::nullopt, false, std::nullopt});
  // Registering the same id again replaces the entry in place: there are still three, and "x"
  // stays first with its new display name.
  reg->register_configurable({"x", "X2", std::string(kNoCredentialReason), true, std::nullopt});
  auto x = reg->get_adapter("x");
  EXPECT_EQ(x.error().message,
            "auth error: no credential for provider 'x' -- sign in or set an API key");
  EXPECT_EQ(reg->get_adapter("y").error().kind, llm::LlmError::Kind::kNoAdapter);
  auto list = reg->list_configurable_providers();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].display_name, "X2");
  reg->remove_configurable("y");
  // With "y" gone, "z" moves up from index 2 to 1.
  EXPECT_EQ(reg->list_configurable_providers()[1].id, "z");
  reg->record_fetch_error("x", "boom");
  EXPECT_EQ(reg->fetch_error("x"), "boom");
  // Recording no error clears the earlier one.
  reg->record_fetch_error("x", std::nullopt);
  EXPECT_EQ(reg->fetch_error("x"), std::nullopt);
}

// ---- default model ---------------------------------------------------------------------------

using default_model::ModelSelection;
using Kind = default_model::ResolvedDefault::Kind;

TEST(DefaultModel, FallbackEffort) {
  using default_model::fallback_effort;
  // The choice is by effort name and not by position alone: "high" and "low" are picked here, but
  // a list of just "max" and "xhigh" yields none.
  EXPECT_EQ(fallback_effort({"low", "high"}), "high");
  EXPECT_EQ(fallback_effort({"minimal", "low"}), "low");
  EXPECT_EQ(fallback_effort({"max", "xhigh"}), std::nullopt);
  EXPECT_EQ(fallback_effort({}), std::nullopt);
}

TEST(DefaultModel, CaseTable) {
  // Live routes: "empty" (no models), "b" (m1 with low/medium, m2), "c"
  // (plain, high/low, minimal/low); "dormant" is configurable only.
  auto reg = LlmRegistry::create();
  ASSERT_TRUE(reg->register_adapter(fake("empty"), false));
  ASSERT_TRUE(reg->register_adapter(fake("b", {model("m1", {"low", "medium"}), model("m2")}), false));
  ASSERT_TRUE(reg->register_adapter(
      fake("c", {model("plain"), model("hl", {"low", "high"}), model("ml", {"minimal", "low"})}), false));
  reg->register_configurable({"dormant", "D", std::string(kNoCredentialReason), true, std::nullopt});

  using Sel = ModelSelection;
  // Route "empty" comes first but lists nothing, so the first usable model is m1 on "b", with
  // "medium" chosen from its low and medium.
  const Sel first{"b", "m1", "medium"};
  struct Case {
    const char* name;
    std::optional<Sel> configured;
    Kind kind;
    Sel selection;
    bool persist;
  };
  // The last column tells whether the result should overwrite the stored default. It is true when
  // the stored choice can no longer hold as written, and false when nothing was configured or its
  // route may come back. A changed effort on the same model still counts as a fallback: "hl"
  // without an effort becomes "hl" with "high".
  const std::vector<Case> cases = {
      {"nothing configured", std::nullopt, Kind::kFallback, first, false},
      {"empty provider", Sel{"", "x", std::nullopt}, Kind::kFallback, first, false},
      // Dormant here (no key in this environment): the stored default is
      // the user's choice for when the route is live, and is kept.
      {"dormant route", Sel{"dormant", "m", std::nullopt}, Kind::kFallback, first, false},
      {"unknown route", Sel{"gone", "m", std::nullopt}, Kind::kFallback, first, true},
      {"effort offered", Sel{"c", "hl", "low"}, Kind::kConfigured, Sel{"c", "hl", "low"}, false},
      {"no effort configured", Sel{"c", "hl", std::nullopt}, Kind::kFallback, Sel{"c", "hl", "high"}, true},
      {"no efforts at all", Sel{"c", "plain", std::nullopt}, Kind::kConfigured, Sel{"c", "plain", std::nullopt}, false},
      {"effort not offered", Sel{"c", "plain", "high"}, Kind::kFallback, Sel{"c", "plain", std::nullopt}, true},
      {"xhigh on minimal/low", Sel{"c", "ml", "xhigh"}, Kind::kFallback, Sel{"c", "ml", "low"}, true},
      {"model in other case", Sel{"c", "PLAIN", std::nullopt}, Kind::kFallback, Sel{"c", "plain", std::nullopt}, true},
      // The configured route is live but lists nothing (outage, cold
      // cache): another route serves, and the stored default is kept.
      {"configured route lists nothing", Sel{"empty", "m", std::nullopt}, Kind::kFallback, first, false},
  };
  for (const auto& c : cases) {
    auto r = default_model::resolve_default_model(*reg, c.configured);
    EXPECT_EQ(r.kind, c.kind) << c.name;
    EXPECT_EQ(r.selection(), c.selection) << c.name;
    // The decision depends on the stored choice as well as on the result, so the same input is
    // passed again.
    EXPECT_EQ(r.needs_persist(c.configured), c.persist) << c.name;
  }
}

TEST(DefaultModel, NothingSelectable) {
  auto reg = LlmRegistry::create();
  ASSERT_TRUE(reg->register_adapter(fake("empty"), false));
  ModelSelection gone{"gone", "m", std::nullopt};
  auto r = default_model::resolve_default_model(*reg, gone);
  EXPECT_EQ(r.kind, Kind::kNothingSelectable);
  // With nothing to choose, the selection is empty, and storing it clears the old default.
  EXPECT_EQ(r.selection(), ModelSelection{});
  EXPECT_TRUE(r.needs_persist(gone));  // the list was obtained: clear it
  // Nothing was stored, so there is nothing to clear.
  EXPECT_FALSE(r.needs_persist(std::nullopt));
  // The configured route itself is live but empty: repaired in memory only.
  ModelSelection outage{"empty", "m", std::nullopt};
  auto o = default_model::resolve_default_model(*reg, outage);
  EXPECT_EQ(o.kind, Kind::kNothingSelectable);
  EXPECT_FALSE(o.needs_persist(outage));
}

// When nothing is selectable the user is told why, route by route, and
// what to run.
TEST(DefaultModel, NothingSelectableReasonNamesEachRoutesCause) {
  const std::string setup = " -- run `brelm setup` to store a key and fetch the route's model list";
  const std::string no_cred(kNoCredentialReason);
  auto none = LlmRegistry::create();
  auto dormant = LlmRegistry::create();
  // The reason text depends on the entry: one with a key variable is told to set it, one without
  // is told to sign in, and a reason other than the credential one is shown as it stands.
  dormant->register_configurable({"openai-api", "OpenAI", no_cred, true, "OPENAI_API_API_KEY"});
  dormant->register_configurable({"hosted", "Hosted", no_cred, true, std::nullopt});
  dormant->register_configurable({"odd", "Odd", "profile has no base_url", false, std::nullopt});
  auto unlisted = LlmRegistry::create();
  // This route has an adapter without models while "other" lacks a key. The expected reason names
  // just the live route, so a missing model list takes precedence over missing credentials.
  unlisted->register_configurable({"openai-api", "OpenAI", std::nullopt, true, "OPENAI_API_API_KEY"});
  unlisted->register_configurable({"other", "Other", no_cred, true, "OTHER_API_KEY"});
  ASSERT_TRUE(unlisted->register_adapter(fake("openai-api"), true));
  // Two live routes without models check the plural wording and that names appear in registration
  // order.
  auto two = LlmRegistry::create();
  ASSERT_TRUE(two->register_adapter(fake("a"), true));
  ASSERT_TRUE(two->register_adapter(fake("b"), true));
  struct Case {
    const LlmRegistry* registry;
    std::string reason;
  };
  // The pointers are borrowed from the registries above, which live until the test ends.
  const Case cases[] = {
      {none.get(), "no model can be chosen: no LLM route is configured" + setup},
      {dormant.get(),
       "no model can be chosen: no route has a credential (openai-api: set OPENAI_API_API_KEY; "
       "hosted: sign in; odd: profile has no base_url)" + setup},
      {unlisted.get(), "no model can be chosen: route openai-api has no cached model list" + setup},
      {two.get(), "no model can be chosen: routes a, b have no cached model list" + setup},
  };
  for (const Case& c : cases) EXPECT_EQ(default_model::nothing_selectable_reason(*c.registry), c.reason);
}

}  // namespace
}  // namespace brelm::routes
