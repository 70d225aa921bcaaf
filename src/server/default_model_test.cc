/*
 * Runs the evaluations against a real settings file, a registry of fake adapters and a live cell,
 * then checks the cell, the file, the warnings and the broadcasts separately, since each can
 * change without the others. The table test builds a fresh `Reevaluation` per case and reads the
 * file back through a YAML parser run under node, so it is skipped where that is missing. The
 * other tests need no node: one follows a single file through repair, no change and clearing, and
 * the last checks how the registry answers for routes without an adapter.
 */
#include "server/default_model.h"

#include <gtest/gtest.h>

#include "actor/registry.h"
#include "async/runtime.h"
#include "async/test_support.h"
#include "brelm_test_paths.h"
#include "config/loader.h"
#include "config/settings_reader.h"
#include "json/value.h"
#include "llm/error.h"
#include "log/capture.h"
#include "routes/registry.h"
#include "routes/test_adapter.h"
#include "server/test_support.h"
#include "settings/test_support.h"
#include "settings/writer.h"

namespace brelm::server {
namespace {

namespace fs = std::filesystem;
using config::ModelSelection;
using routes::testing::model;
using settings::testing::TempDir;

const fs::path kYamlCheck = fs::path(BRELM_SOURCE_DIR) / "tests/settings/check.js";

// llm.default as the independent YAML parser reads the file: its keys and
// string values; nothing when it has none. Fails the test when the file does
// not parse cleanly.
std::optional<std::map<std::string, std::string>> default_read_back(const fs::path& file) {
  int status = 0;
  // Standard error is folded into the output, so a failed check shows the script's own message in
  // the assertion below.
  const std::string out = settings::testing::run_command(
      "node '" + kYamlCheck.string() + "' '" + file.string() + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  auto doc = json::Value::parse(out);
  EXPECT_TRUE(doc) << out;
  if (!doc) return std::nullopt;
  // {"map": [[key, value], ...]} with typed scalars {"s": text}.
  auto text_of = [](const json::Value& typed) -> std::string {
    const json::Value* s = typed.is_object() ? typed.as_object().find("s") : nullptr;
    return s ? s->as_string() : "<not a string>";
  };
  // Keys are typed scalars too, hence `text_of` on the first element of each pair. The returned
  // pointer reaches into `doc` and is valid only as long as it lives.
  auto find = [&](const json::Value& map, std::string_view key) -> const json::Value* {
    const json::Value* pairs = map.is_object() ? map.as_object().find("map") : nullptr;
    if (!pairs) return nullptr;
    for (const json::Value& pair : pairs->as_array()) {
      if (text_of(pair.as_array()[0]) == key) return &pair.as_array()[1];
    }
    return nullptr;
  };
  // A missing `llm` section and a missing `default` both read as nothing, which is what the
  // cleared cases expect.
  const json::Value* llm = find(*doc, "llm");
  const json::Value* def = llm ? find(*llm, "default") : nullptr;
  if (!def) return std::nullopt;
  std::map<std::string, std::string> out_map;
  for (const json::Value& pair : def->as_object().find("map")->as_array()) {
    out_map[text_of(pair.as_array()[0])] = text_of(pair.as_array()[1]);
  }
  return out_map;
}

bool node_can_read_yaml() {
  // Both halves are needed: the package beside the check script, and a node binary that runs.
  if (!fs::exists(kYamlCheck.parent_path() / "node_modules/yaml")) return false;
  int status = 0;
  settings::testing::run_command("node --version >/dev/null 2>&1", &status);
  return status == 0;
}

// Members are initialized in declaration order and later ones use earlier ones: the path needs
// `tmp`, the writer needs `settings_file` and `rt`, the session needs `actors`, and `events` needs
// the session. Reordering them would hand out objects not yet built.
struct Reevaluation {
  TempDir tmp;
  fs::path settings_file = tmp.path() / "settings.yaml";
  async::Runtime rt{{.worker_threads = 1}};
  std::shared_ptr<routes::LlmRegistry> registry = routes::LlmRegistry::create();
  // Keeps the registrations at hand for as long as the fixture lives; disposing of a handle
  // withdraws its route, as the next test does on purpose.
  std::vector<routes::RegistrationHandle> handles;
  routes::default_model::DefaultModelCell cell;
  config::SettingsFileReader reader{settings_file};
  settings::LocalSettingsWriter writer{settings_file, rt.blocking()};
  actor::ActorRegistry actors;
  std::unique_ptr<test::StubSession> session = test::stub_session(actors, "s");
  // Subscribed during construction, hence before `run` can broadcast anything.
  async::BroadcastReceiver<protocol::event::Event> events = session->channels.events.subscribe();

  void route(std::string name, llm::ModelList models) {
    auto h = registry->register_adapter(
        std::make_shared<routes::testing::FakeAdapter>(std::move(name), std::move(models)), false);
    // A fatal assertion leaves only this helper, not the calling test, which would go on without
    // the route.
    ASSERT_TRUE(h);
    handles.push_back(std::move(*h));
  }
  void run() {
    async::testing::block_on(rt, reevaluate_default(reader, *registry, cell, writer, actors,
                                                    rt.blocking()));
  }
  // The llm/models-updated events the session received.
  int updates() {
    // Drains the queue without waiting, so it must be called after `run` has returned, and a
    // second call would count only newer events. An event of another type fails the test but does
    // not stop the drain.
    int n = 0;
    for (;;) {
      auto e = events.try_recv();
      if (!e) return n;
      const auto* u = std::get_if<protocol::event::RouteModelsUpdated>(&e->value);
      EXPECT_TRUE(u);
      if (!u) continue;
      EXPECT_EQ(u->route_id, "");
      EXPECT_EQ(u->models_source, protocol::event::ModelListSource::kStatic);
      EXPECT_EQ(u->fetched_at, std::nullopt);
      EXPECT_EQ(u->model_count, 0u);
      ++n;
    }
  }
};

// Each case seeds the file and the cell, runs one evaluation and compares four outcomes: the cell,
// the number of broadcasts, the warnings and the file.
TEST(ReevaluateDefault, BringsTheLiveDefaultInLineWithTheRoutes) {
  if (!node_can_read_yaml()) GTEST_SKIP() << "node or the npm package yaml missing";
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    std::optional<std::string> settings;  // settings.yaml; nullopt: no file
    // Whether a live route is registered at all; without one nothing can be selected.
    bool routes = true;
    // Put into the cell before the run. Whether it equals `live_after` decides between zero and
    // one update, whatever happens to the file.
    ModelSelection live_before;
    ModelSelection live_after;
    std::optional<Map> file_after;  // llm.default as read back
    std::optional<std::string> warning;
    int updates;
    // r1 is in the configuration but dormant (its key is not in this
    // environment); the live route of `routes` is then r2.
    bool dormant = false;
  };
  const std::string kDormant = "llm.default's route is dormant -- keeping settings.yaml llm.default";
  const std::string kHealed = "llm.default no longer resolves -- healed settings.yaml llm.default";
  // The live route lists m1 without efforts and m2 with low and high. So "max" is not on offer and
  // the default is healed to high, as is an m2 configured without an effort. The two "nothing
  // selectable" cases clear the file alike and differ only in the cell: r1/m1 becoming empty gives
  // one update, empty staying empty gives none.
  const Case kCases[] = {
      {"nothing configured", std::nullopt, true, {}, {"r1", "m1", std::nullopt}, std::nullopt,
       std::nullopt, 1},
      {"model vanished", "llm:\n  default:\n    provider: r1\n    model: gone\n", true, {},
       {"r1", "m1", std::nullopt}, Map{{"provider", "r1"}, {"model", "m1"}}, kHealed, 1},
      {"effort no longer offered",
       "llm:\n  default:\n    provider: r1\n    model: m2\n    reasoning_effort: max\n", true, {},
       {"r1", "m2", "high"}, Map{{"provider", "r1"}, {"model", "m2"}, {"reasoning_effort", "high"}},
       kHealed, 1},
      {"no effort on a model with efforts", "llm:\n  default:\n    provider: r1\n    model: m2\n",
       true, {}, {"r1", "m2", "high"},
       Map{{"provider", "r1"}, {"model", "m2"}, {"reasoning_effort", "high"}}, kHealed, 1},
      {"nothing selectable", "llm:\n  default:\n    provider: r1\n    model: m1\n", false,
       {"r1", "m1", std::nullopt}, {}, std::nullopt,
       "llm.default no longer resolves and nothing is selectable -- clearing settings.yaml "
       "llm.default",
       1},
      {"nothing selectable, already empty", "llm:\n  default:\n    provider: r1\n    model: m1\n",
       false, {}, {}, std::nullopt, "llm.default no longer resolves and nothing is selectable -- "
       "clearing settings.yaml llm.default", 0},
      {"resolves unchanged", "llm:\n  default:\n    provider: r1\n    model: m2\n    reasoning_effort: low\n",
       true, {"r1", "m2", "low"}, {"r1", "m2", "low"},
       Map{{"provider", "r1"}, {"model", "m2"}, {"reasoning_effort", "low"}}, std::nullopt, 0},
      {"resolves, live differed", "llm:\n  default:\n    provider: r1\n    model: m2\n    reasoning_effort: low\n",
       true, {"r1", "m1", std::nullopt}, {"r1", "m2", "low"},
       Map{{"provider", "r1"}, {"model", "m2"}, {"reasoning_effort", "low"}}, std::nullopt, 1},
      // A shell without the route's key keeps the user's choice: another
      // route stands in meanwhile, or none.
      {"route dormant, another live", "llm:\n  default:\n    provider: r1\n    model: m2\n", true,
       {}, {"r2", "m1", std::nullopt}, Map{{"provider", "r1"}, {"model", "m2"}}, kDormant, 1, true},
      {"route dormant, nothing live", "llm:\n  default:\n    provider: r1\n    model: m2\n", false,
       {"r1", "m2", std::nullopt}, {}, Map{{"provider", "r1"}, {"model", "m2"}}, kDormant, 1, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Reevaluation r;
    // In the configuration with an error but no adapter: that is what makes r1 dormant rather than
    // unknown, and so keeps the stored default from being cleared.
    if (c.dormant) {
      r.registry->register_configurable(routes::ConfigurableProvider{
          "r1", "R1", std::string(routes::kNoCredentialReason), false, "R1_API_KEY"});
    }
    // A dormant case names the live route r2, because registering r1 here would bring the dormant
    // route alive.
    if (c.routes) r.route(c.dormant ? "r2" : "r1", {model("m1"), model("m2", {"low", "high"})});
    if (c.settings) settings::testing::write_file(r.settings_file, *c.settings);
    const std::string before = c.settings ? *c.settings : "";
    r.cell.set(c.live_before);
    // Started after the setup, so that only the evaluation's own messages are compared.
    log::ScopedCapture capture("warn");
    r.run();
    EXPECT_EQ(r.cell.get(), c.live_after);
    EXPECT_EQ(r.updates(), c.updates);
    std::vector<std::string> warnings;
    for (const auto& e : capture.events()) {
      if (e.level == log::Level::warn) warnings.push_back(e.message);
      EXPECT_EQ(e.target, "server::default_model");
      // It says what the route lacks.
      if (c.dormant) {
        // The variable name comes from the `ConfigurableProvider` registered above.
        EXPECT_EQ(e.field("remedy"), "set R1_API_KEY");
      }
    }
    EXPECT_EQ(warnings, c.warning ? std::vector<std::string>{*c.warning} : std::vector<std::string>{});
    // The fallback r1/m1 is live by now, but a default the user never chose must not create a
    // settings file.
    if (!c.settings) {
      EXPECT_FALSE(fs::exists(r.settings_file));
      continue;
    }
    // Compared as raw text, which is stricter than the parsed comparison below: a rewrite with the
    // same values but another layout would fail here.
    if (!c.warning || c.dormant) {
      EXPECT_EQ(settings::testing::read_file(r.settings_file), before);
    }
    EXPECT_EQ(default_read_back(r.settings_file), c.file_after);
  }
}

// The start-up and settings-watcher form: the configured default is given,
// the change is reported, and nothing is broadcast.
TEST(HealDefaultModel, RepairsOrClearsTheStoredDefault) {
  TempDir tmp;
  const fs::path settings_file = tmp.path() / "settings.yaml";
  async::Runtime rt({.worker_threads = 1});
  auto registry = routes::LlmRegistry::create();
  auto handle = registry->register_adapter(routes::testing::fake("r1", {model("m1"), model("m2")}),
                                           false);
  ASSERT_TRUE(handle);
  log::ScopedCapture capture("warn");
  routes::default_model::DefaultModelCell cell;
  // r1 lists m1 and m2 only, so this selection cannot resolve and falls to m1.
  const ModelSelection gone{"r1", "vanished", std::nullopt};
  // The cell starts empty and becomes r1/m1, hence true. The file does not exist yet, so the
  // repair also has to create it.
  EXPECT_TRUE(async::testing::block_on(
      rt, heal_default_model(settings_file, gone, *registry, cell, rt.blocking())));
  EXPECT_EQ(cell.get(), (ModelSelection{"r1", "m1", std::nullopt}));
  auto stored = config::reload_default_model(settings_file);
  // Two layers: the outer one says the file could be read, the inner one that it holds a default.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->model, "m1");
  // Feeding the repaired value back must settle: it resolves to itself, the cell stays equal and
  // nothing is logged, which the count of two warnings at the end relies on.
  EXPECT_FALSE(async::testing::block_on(
      rt, heal_default_model(settings_file, **stored, *registry, cell, rt.blocking())));

  // Withdraws the only route, so the value that resolved a moment ago now has nothing to fall back
  // to.
  std::move(*handle).dispose();
  EXPECT_TRUE(async::testing::block_on(
      rt, heal_default_model(settings_file, **stored, *registry, cell, rt.blocking())));
  EXPECT_TRUE(cell.get().provider.empty());
  stored = config::reload_default_model(settings_file);
  ASSERT_TRUE(stored);
  // The file still reads without error, but its default is gone.
  EXPECT_FALSE(stored->has_value());
  // One warning for the repair and one for the clearing.
  ASSERT_EQ(capture.events().size(), 2u);
  EXPECT_EQ(capture.events()[0].target, "brelm::app");
}

// Neither configured route has an adapter, so the answer has to come from the reason recorded with
// the route.
TEST(ResolveRouteModel, ADormantRouteAnswersWithoutAnAdapter) {
  async::Runtime rt({.worker_threads = 1});
  auto registry = routes::LlmRegistry::create();
  registry->register_configurable(
      {"dormant", "Dormant", std::string(routes::kNoCredentialReason), false, "KEY"});
  // Any reason other than the missing credential, here a bad base URL, gives the same kind of
  // answer as a route nobody configured.
  registry->register_configurable({"broken", "Broken", "bad base url", false, std::nullopt});
  auto handle = registry->register_adapter(routes::testing::fake("live", {model("m1")}), false);
  ASSERT_TRUE(handle);
  struct Case {
    std::string route, model;
    std::optional<std::string> error;
  };
  // An empty `error` means the lookup must succeed and return the model asked for. The expected
  // texts are mostly built with the `LlmError` factories, so the test follows their wording; the
  // dormant case also pins the sentence passed in.
  const Case kCases[] = {
      {"dormant", "m1",
       llm::LlmError::auth("no credential for provider 'dormant' -- sign in or set an API key")
           .message},
      {"broken", "m1", llm::LlmError::no_adapter("broken").message},
      {"unknown", "m1", llm::LlmError::no_adapter("unknown").message},
      {"live", "m1", std::nullopt},
      {"live", "m9", llm::LlmError::model_unavailable("live", "m9").message},
  };
  for (const Case& c : kCases) {
    auto r = async::testing::block_on(rt, registry->resolve_route_model(c.route, c.model));
    if (!c.error) {
      ASSERT_TRUE(r) << c.route;
      EXPECT_EQ(r->id, c.model);
    } else {
      // Fatal, because `error()` may only be read from a failed result.
      ASSERT_FALSE(r) << c.route;
      EXPECT_EQ(r.error().message, *c.error) << c.route;
    }
  }
}

}  // namespace
}  // namespace brelm::server
