// The server's stores in the assembly: the job store with its notice sink
// (step 17) and the upload store with its sweep (step 36).
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "app/file_store_sweep.h"
#include "agent/machine.h"
#include "app/internal/steps.h"
#include "app/reload.h"
#include "prompt/registry.h"
#include "async/interval.h"
#include "async/runtime.h"
#include "log/log.h"
#include "server/file_store.h"
#include "server/job_notice.h"
#include "server/job_store.h"

namespace brelm::app {

std::chrono::seconds period_of_secs(uint64_t secs) {
  constexpr uint64_t kTenYears = 10ull * 365 * 24 * 3600;
  return std::chrono::seconds(std::clamp<uint64_t>(secs, 1, kTenYears));
}

boost::asio::awaitable<void> file_store_sweep(std::shared_ptr<server::FileStore> store,
                                              std::chrono::nanoseconds period,
                                              uint64_t max_age_secs, async::BlockingPool& blocking) {
  const auto executor = co_await boost::asio::this_coro::executor;
  async::Interval every(executor,
                        std::chrono::duration_cast<async::Interval::Clock::duration>(period),
                        async::MissedTicks::kBurst);
  for (;;) {
    const auto ticked = co_await every.tick();
    (void)ticked;
    auto sweep = [store, max_age_secs]() -> uint64_t {
      try {
        return store->cleanup_all(max_age_secs);
      } catch (...) {
        return 0;  // a failed sweep is retried at the next tick
      }
    };
    const uint64_t cleaned = co_await blocking.spawn_blocking(std::move(sweep));
    if (cleaned > 0) {
      BRELM_INFO(internal::kTarget, "file store sweep removed orphaned uploads",
                 {{"cleaned", cleaned}});
    }
  }
}

namespace internal {

void build_job_store(AppServices& s, const boost::asio::any_io_executor& executor, bool notices) {
  s.job_store = std::make_shared<server::InMemoryJobStore>();
  s.job_notices =
      std::make_shared<server::JobNoticeSink>(s.job_store, executor, base::real_clock(), notices);
}

void build_file_store(AppServices& s, async::BlockingPool& blocking,
                      const boost::asio::any_io_executor& executor) {
  server::LocalFileStoreOptions options;
  options.root = s.config.paths.home / "uploads";
  // A bound upload is published there for session/get-attachment.
  options.attachments = s.config.paths.home / "attachments";
  auto local = server::LocalFileStore::open(std::move(options));
  if (local) {
    s.file_store = *local;
  } else {
    BRELM_WARN(kTarget, "Failed to create local file store, falling back to in-memory: " +
                            local.error().message);
    s.file_store = std::make_shared<server::InMemoryFileStore>();
  }
  const config::IntervalsConfig& intervals = s.config.intervals;
  spawn_supervised("file-store-sweep", executor,
                   file_store_sweep(s.file_store, period_of_secs(intervals.file_cleanup_secs),
                                    intervals.file_orphan_max_age_secs, blocking));
}

void start_reload_tasks(AppServices& s, async::BlockingPool& blocking,
                        const boost::asio::any_io_executor& executor, bool network_sandbox,
                        tools::DelegationModes delegation) {
  const config::Config& config = s.config;
  RouteSources routes;
  routes.settings_file = config.paths.settings_file;
  routes.cache_dir = config.paths.cache_dir;
  routes.preset_dir = config.paths.preset_dir;
  routes.live = s.llm_registry;
  routes.handles = s.route_handles;
  routes.env = routes::BuildEnv{s.credentials, s.token_exchanger,
                                routes::default_adapter_factory(executor)};
  routes.switches = routes::ProviderSwitches{config.build_profile.custom_llm_providers,
                                             config.build_profile.preset_llm_providers};
  routes.actors = s.actors;
  routes.blocking = &blocking;
  routes.default_model = s.default_model;

  SettingsWatcherInputs watcher;
  watcher.routes = routes;
  watcher.poll = period_of_secs(config.intervals.settings_poll_secs);
  watcher.credentials_changed = s.credentials_changed;
  watcher.tools = s.tool_registry;
  watcher.machine = std::dynamic_pointer_cast<agent::TurnMachine>(s.turn_machine);
  watcher.rebuild_prompt = [config, tools = s.tool_registry, network_sandbox,
                            delegation](bool web_search) {
    return make_system_prompt(config, *tools, web_search, network_sandbox, delegation);
  };
  watcher.web_search = config.web_search;
  watcher.executor = executor;
  watcher.code_mode = s.code_mode_config;
  watcher.code_mode_lock = s.code_mode_lock;
  watcher.mcp = s.mcp_manager;
  spawn_supervised("settings-watcher", executor, settings_hot_reload_watcher(std::move(watcher)));

  if (s.presets.empty()) return;
  ChannelSyncInputs sync;
  sync.routes = std::move(routes);
  sync.period = period_of_secs(config.intervals.preset_model_sync_secs);
  // A turn that finds no default waits for the first pass: on a home
  // without cached model lists, the default exists only from then on.
  auto [first_pass_done, default_settled] = async::watch_channel(false);
  sync.first_pass_done = std::move(first_pass_done);
  if (auto machine = std::dynamic_pointer_cast<agent::TurnMachine>(s.turn_machine)) {
    machine->with_default_model_settled(std::move(default_settled));
  }
  spawn_supervised("channel-model-sync", executor, channel_model_sync_loop(std::move(sync)));
}

}  // namespace internal
}  // namespace brelm::app
