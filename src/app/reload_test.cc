#include "app/reload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "actor/registry.h"
#include "actor/test_support.h"
#include "async/runtime.h"
#include "async/task.h"
#include "auth/file_store.h"
#include "base/test_files.h"
#include "log/capture.h"
#include "routes/catalog.h"
#include "routes/models_cache.h"
#include "server/default_model.h"
#include "tests/support/scripted_provider.h"

namespace brelm::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::size_t logged(const log::ScopedCapture& capture, const std::string& message) {
  std::size_t n = 0;
  for (const auto& e : capture.events()) n += e.message == message ? 1 : 0;
  return n;
}

// A home routed to the scripted provider (its model list cached), with the
// live registry and route table built from it as start-up builds them.
struct RoutesHome {
  base::test::TempDir tmp;
  testing::ScriptedProvider provider{testing::WireApi::kChatCompletions};
  std::filesystem::path home = tmp.path() / "home";
  async::Runtime rt{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  RouteSources sources;

  RoutesHome() {
    EXPECT_TRUE(testing::write_scripted_home(home, tmp.path() / "ws", provider.base_url()));
    sources.settings_file = home / "settings.yaml";
    sources.cache_dir = home / "cache";
    sources.preset_dir = home / "presets";
    auto store = auth::build_credential_store(std::nullopt, home, rt.blocking());
    EXPECT_TRUE(store);
    sources.env = routes::BuildEnv{*store, nullptr, routes::default_adapter_factory(rt.executor())};
    sources.live = routes::LlmRegistry::create();
    sources.handles = std::make_shared<RouteHandleMap>();
    sources.blocking = &rt.blocking();
  }

  bool live(std::string_view route) const { return sources.live->get(route) != nullptr; }
  void write_settings(const std::string& text) const {
    std::ofstream(sources.settings_file) << text;
  }
};

// Nothing changed: a cycle costs one look at the file's metadata and
// reloads nothing.
TEST(SettingsWatcher, AnIdleCycleMakesOneStat) {
  log::ScopedCapture capture{"brelm::app=debug"};
  RoutesHome h;
  auto timer = std::make_shared<async::ManualTimer>();
  auto stats = std::make_shared<std::atomic<int>>(0);
  SettingsWatcherInputs in;
  in.routes = h.sources;
  in.poll = 5s;
  in.timer = timer;
  in.fingerprint = [stats](const std::filesystem::path& p) {
    ++*stats;
    return config::file_fingerprint(p);
  };
  auto watching = h.rt.spawn(settings_hot_reload_watcher(std::move(in)));
  auto waiting = [&](int looked) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      if (timer->sleepers() >= 1 && *stats == looked) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  ASSERT_TRUE(waiting(1));  // the start's look
  for (int cycle = 2; cycle <= 4; ++cycle) {
    timer->advance(5s);
    ASSERT_TRUE(waiting(cycle)) << cycle;
  }
  watching.abort();
  EXPECT_EQ(logged(capture, "settings or credentials changed -- reloading routes"), 0u);
}

// The routes follow the credentials (a wake with the file unchanged) and
// the file: the preset route goes live once its key is set, dormant once it
// is gone again (its registration kept), and a route the settings no
// longer name is withdrawn.
TEST(SettingsWatcher, RoutesFollowCredentialWakesAndTheFile) {
  log::ScopedCapture capture{"brelm::app=debug"};
  RoutesHome h;
  auto timer = std::make_shared<async::ManualTimer>();
  SettingsWatcherInputs in;
  in.routes = h.sources;
  in.timer = timer;
  async::Notify wake = in.credentials_changed;
  auto watching = h.rt.spawn(settings_hot_reload_watcher(std::move(in)));
  auto eventually = [](const std::function<bool()>& cond) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      if (cond()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  auto set_key = [&](std::optional<std::string> key) {
    const protocol::credentials::CredentialRef ref{"SCRIPTED_API_API_KEY"};
    auto store = h.sources.env.store;
    auto change = [store, ref, key]() -> asio::awaitable<base::Status> {
      if (key) co_return co_await store->set(ref, *key);
      co_return co_await store->unset(ref);
    };
    EXPECT_TRUE(h.rt.block_on(change()));
    wake.notify_one();
  };

  EXPECT_FALSE(h.live("scripted-api"));
  set_key("sk-test");
  ASSERT_TRUE(eventually([&] { return h.live("scripted-api"); }));
  EXPECT_EQ(logged(capture, "settings or credentials changed -- reloading routes"), 1u);
  for (const auto& e : capture.events()) {
    if (e.message != "settings or credentials changed -- reloading routes") continue;
    EXPECT_EQ(e.field("credentials_changed"), "true");
    EXPECT_EQ(e.field("settings_changed"), "false");
  }

  set_key(std::nullopt);
  ASSERT_TRUE(eventually([&] { return !h.live("scripted-api"); }));
  EXPECT_GE(logged(capture, "route dormant -- live adapter withdrawn"), 1u);

  // A registration the settings no longer name goes with the next change.
  set_key("sk-test");
  ASSERT_TRUE(eventually([&] { return h.live("scripted-api"); }));
  {
    auto locked = h.rt.block_on(h.sources.handles->mu.lock());
    auto entry = h.sources.handles->table.extract("scripted-api");
    ASSERT_FALSE(entry.empty());
    entry.key() = "renamed-away";
    h.sources.handles->table.insert(std::move(entry));
  }
  h.write_settings("llm: {providers: []}\n");
  ASSERT_TRUE(eventually([&] {
    timer->advance(5s);  // the file is seen at the next poll
    return logged(capture, "settings entry removed -- route withdrawn") == 1;
  }));
  EXPECT_FALSE(h.live("scripted-api"));
  watching.abort();
}

// A per-route refresh can make a route live anew outside the sync's table
// (its registration handle dropped): the sync then replaces that adapter in
// place, with or without a handle of its own for the route.
TEST(RouteSync, ARouteLiveOutsideTheTableHasItsAdapterReplaced) {
  log::ScopedCapture capture{"brelm::app=debug"};
  RoutesHome h;
  auto adapter = [&] {
    return routes::AdapterPtr(h.provider.make_adapter(h.rt.executor(), h.provider.adapter_config("scripted-api", {})));
  };
  config::ProviderProfile profile;
  profile.id = "scripted-api";
  profile.provider = "scripted";
  profile.channel = "api";
  for (const bool own_handle : {false, true}) {
    SCOPED_TRACE(own_handle);
    h.sources.handles->table.clear();
    h.sources.live->remove_adapter("scripted-api");
    if (own_handle) {
      auto registered = h.sources.live->register_adapter(adapter(), true);
      ASSERT_TRUE(registered);
      h.sources.handles->table.emplace("scripted-api", std::move(*registered));
      h.sources.live->remove_adapter("scripted-api");  // gone dormant meanwhile
    }
    ASSERT_TRUE(h.sources.live->register_adapter(adapter(), true));  // the refresh's; handle dropped
    auto fresh = routes::LlmRegistry::create();
    const routes::AdapterPtr next = adapter();
    ASSERT_TRUE(fresh->register_adapter(next, true));
    sync_route_adapters(profile, *fresh, *h.sources.live, *h.sources.handles, false);
    EXPECT_EQ(h.sources.live->get("scripted-api"), next);
  }
  EXPECT_EQ(logged(capture, "route sync: failed to activate adapter"), 0u);
  EXPECT_EQ(logged(capture, "route sync: failed to replace adapter"), 0u);
}

// A code_mode change applies at once, except the fields that only a
// restart can change: those are warned about and kept.
TEST(SettingsWatcher, CodeModeAppliesAtOnceButTheHostWaitsForARestart) {
  log::ScopedCapture capture{"brelm::app=info"};
  RoutesHome h;
  auto timer = std::make_shared<async::ManualTimer>();
  SettingsWatcherInputs in;
  in.routes = h.sources;
  in.timer = timer;
  in.code_mode = std::make_shared<config::CodeModeConfig>();
  in.code_mode_lock = std::make_shared<std::shared_mutex>();
  auto live = in.code_mode;
  auto lock = in.code_mode_lock;
  auto watching = h.rt.spawn(settings_hot_reload_watcher(std::move(in)));
  // Written once the watcher has looked at the file (absent) first.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       timer->sleepers() == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  h.write_settings("code_mode: {tool_mode: code_only, host_path: /elsewhere/host}\n");
  auto applied = [&] {
    std::shared_lock read(*lock);
    return live->tool_mode == config::ToolMode::kCodeOnly;
  };
  bool done = false;
  for (auto until = std::chrono::steady_clock::now() + 20s; !done && std::chrono::steady_clock::now() < until;) {
    timer->advance(5s);
    done = applied();
    std::this_thread::sleep_for(1ms);
  }
  watching.abort();
  EXPECT_TRUE(done);
  {
    std::shared_lock read(*lock);
    EXPECT_EQ(live->host_path, std::nullopt);
  }
  EXPECT_GE(logged(capture, "settings changed -- code_mode.backend/host_path/allow_unconfined apply "
                            "only after a restart; the other code_mode fields are applied now"),
            1u);
  EXPECT_EQ(logged(capture, "settings changed -- applying code_mode"), 1u);
}

// Every channel route's list is announced once at first, then only when its
// identity changes: a model gains a context window, a model is added. The
// lists come from the provider (the period is also the cache's age limit:
// none is fresh here). The sync only replaces adapters: activating a route
// is the watcher's.
TEST(ChannelModelSync, OneAnnouncementPerIdentityChangeReachesASession) {
  log::ScopedCapture capture{"brelm::app=debug"};
  RoutesHome h;
  h.provider.set_models({{"m", 0}});
  actor::test::Fixture f;
  auto timer = std::make_shared<async::ManualTimer>();
  const protocol::credentials::CredentialRef ref{"SCRIPTED_API_API_KEY"};
  auto store = h.sources.env.store;
  auto set_key = [store, ref]() -> asio::awaitable<base::Status> { co_return co_await store->set(ref, "sk"); };
  ASSERT_TRUE(h.rt.block_on(set_key()));
  f.run([&](actor::test::Fixture& f) -> asio::awaitable<void> {
    actor::test::Session s = co_await f.create();
    auto events = *f.registry.subscribe(s.id);
    ChannelSyncInputs in;
    in.routes = h.sources;
    in.routes.actors = std::shared_ptr<actor::ActorRegistry>(std::shared_ptr<void>(), &f.registry);
    in.period = 1ns;
    in.timer = timer;
    const auto executor = co_await asio::this_coro::executor;
    auto syncing = async::spawn(executor, channel_model_sync_loop(std::move(in)));

    auto next_update = [&]() -> asio::awaitable<std::optional<protocol::event::RouteModelsUpdated>> {
      for (;;) {
        auto got = co_await events.recv();
        if (!got) co_return std::nullopt;
        auto* u = std::get_if<protocol::event::RouteModelsUpdated>(&got->value);
        if (u != nullptr && u->route_id == "scripted-api") co_return *u;
      }
    };
    std::function<bool()> sleeping = [&] { return timer->sleepers() >= 1; };
    auto first = co_await next_update();
    EXPECT_TRUE(first && first->model_count == 1 &&
                first->models_source == protocol::event::ModelListSource::kApi);
    // The same list: a cycle without an announcement.
    bool ok = co_await actor::test::eventually(sleeping);
    EXPECT_TRUE(ok);
    timer->advance(1s);
    ok = co_await actor::test::eventually(sleeping);
    EXPECT_TRUE(ok);
    // The same ids with a new context window, then one model more.
    h.provider.set_models({{"m", 4096}});
    timer->advance(1s);
    auto second = co_await next_update();
    EXPECT_TRUE(second && second->model_count == 1);
    ok = co_await actor::test::eventually(sleeping);
    EXPECT_TRUE(ok);
    h.provider.set_models({{"m", 4096}, {"m2", 0}});
    timer->advance(1s);
    auto third = co_await next_update();
    EXPECT_TRUE(third && third->model_count == 2);
    // The loop reaches the registry through a pointer that does not own
    // it: it must have ended before the fixture goes.
    syncing.abort();
    (void)co_await syncing.join();
    std::size_t announced = 0;
    for (const auto& e : capture.events()) {
      announced += e.message == "model list changed -- broadcasting llm/models-updated" &&
                   e.field("route") == "scripted-api";
    }
    EXPECT_EQ(announced, 3u);
  });
}

}  // namespace
}  // namespace brelm::app
