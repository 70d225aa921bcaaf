// Keeping a running server in line with settings.yaml, the credentials and
// the providers' model lists, without a restart:
//
//  - route sync: one route of a freshly built registry carried into the
//    live one (activated, its adapter replaced, or withdrawn while
//    dormant), with the table of live registrations (RouteHandleMap) the
//    two tasks below share under one lock;
//  - the settings watcher ("settings-watcher"): every poll period, or at
//    once on a credential change, a look at the settings file's
//    fingerprint (one stat when nothing changed); on a change the
//    web_search section, the code_mode section, the user-scope MCP
//    servers (started, stopped or restarted as their entries changed),
//    the routes and the default model are applied, in that order;
//  - the channel model sync ("channel-model-sync"): the model lists of the
//    preset channel routes refreshed every period (the first pass at
//    once), the routes rebuilt, each route whose list changed announced to
//    every live session (llm/models-updated), and the default model
//    re-evaluated as a start with those lists would evaluate it (a list
//    fetched into a home that had none makes its default usable at once).
//
// Log target "brelm::app". Both tasks run until cancelled.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "async/notify.h"
#include "async/sync.h"
#include "async/timer.h"
#include "async/watch.h"
#include "config/config.h"
#include "config/loader.h"
#include "routes/builder.h"
#include "routes/registry.h"

namespace brelm::actor {
class ActorRegistry;  // actor/registry.h
}  // namespace brelm::actor
namespace brelm::agent {
class TurnMachine;  // agent/machine.h
}  // namespace brelm::agent
namespace brelm::async {
class BlockingPool;  // async/runtime.h
}  // namespace brelm::async
namespace brelm::mcp {
class McpManager;  // mcp/manager.h
}  // namespace brelm::mcp
namespace brelm::prompt {
class SystemPrompt;  // prompt/registry.h
}  // namespace brelm::prompt
namespace brelm::routes::default_model {
class DefaultModelCell;  // routes/default_model.h
}  // namespace brelm::routes::default_model
namespace brelm::tools {
class ToolRegistry;  // tools/registry.h
class Disposer;      // tools/registry.h
}  // namespace brelm::tools

namespace brelm::app {

// Route id → the registration that made it live (an entry may hold none).
struct RouteHandleMap {
  async::Mutex mu;
  std::map<std::string, std::optional<routes::RegistrationHandle>> table;  // guarded by mu

  // The start-up build's registrations, under each handle's routes.
  void adopt(std::vector<routes::RegistrationHandle> handles);
};

// One route of `fresh` into `live`, with the table locked by the caller.
// `replace_only`: a route without a table entry only has its adapter
// replaced (the channel sync); otherwise it is registered and its handle
// kept (the settings watcher). WARN "route sync: failed to replace
// adapter" / "route sync: failed to activate adapter" (`route`, `error`);
// DEBUG "route dormant -- live adapter withdrawn". The route's
// configurable record follows the fresh registry's.
void sync_route_adapters(const config::ProviderProfile& profile, const routes::LlmRegistry& fresh,
                         routes::LlmRegistry& live, RouteHandleMap& handles, bool replace_only);

// What both tasks rebuild the routes from.
struct RouteSources {
  std::filesystem::path settings_file;
  std::filesystem::path cache_dir;
  std::filesystem::path preset_dir;
  std::shared_ptr<routes::LlmRegistry> live;
  std::shared_ptr<RouteHandleMap> handles;
  routes::BuildEnv env;
  routes::ProviderSwitches switches;
  std::shared_ptr<actor::ActorRegistry> actors;
  async::BlockingPool* blocking = nullptr;
  // The default model in force, re-evaluated after each pass that may
  // have changed the routes or their lists (none: not kept here).
  std::shared_ptr<routes::default_model::DefaultModelCell> default_model;
};

struct SettingsWatcherInputs {
  RouteSources routes;
  std::chrono::nanoseconds poll = std::chrono::seconds(5);
  async::Notify credentials_changed;
  std::shared_ptr<async::Timer> timer = async::real_timer();
  // The stat of the settings file; tests count the calls.
  std::function<std::optional<config::ConfigFileFingerprint>(const std::filesystem::path&)>
      fingerprint = config::file_fingerprint;
  // web_search: the tools, the runner whose server tools and prompt it
  // sets, the prompt's rebuild, the section in force at start-up.
  std::shared_ptr<tools::ToolRegistry> tools;
  std::shared_ptr<agent::TurnMachine> machine;
  std::function<prompt::SystemPrompt(bool web_search)> rebuild_prompt;
  config::WebSearchConfig web_search;
  boost::asio::any_io_executor executor;  // the Tavily client's
  // code_mode: the live section and its lock.
  std::shared_ptr<config::CodeModeConfig> code_mode;
  std::shared_ptr<std::shared_mutex> code_mode_lock;
  // mcp.servers: the user-scope manager (none: not kept in line).
  std::shared_ptr<mcp::McpManager> mcp;
};

boost::asio::awaitable<void> settings_hot_reload_watcher(SettingsWatcherInputs inputs);

struct ChannelSyncInputs {
  RouteSources routes;
  std::chrono::nanoseconds period = std::chrono::hours(1);
  std::shared_ptr<async::Timer> timer = async::real_timer();
  // Set true once the first pass has re-evaluated the default model: a
  // start without cached model lists has a default only from then on.
  std::optional<async::WatchSender<bool>> first_pass_done;
};

// Each pass ends with the default model re-evaluated, then DEBUG "channel
// model sync pass done": from that line on a change of settings.yaml is
// the next pass's or the settings watcher's to see.
boost::asio::awaitable<void> channel_model_sync_loop(ChannelSyncInputs inputs);

}  // namespace brelm::app
