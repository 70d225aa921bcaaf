#include "server/state.h"

#include "actor/registry.h"
#include "async/runtime.h"
#include "server/cold_cache.h"
#include "server/default_model.h"
#include "server/eviction.h"
#include "server/workspaces.h"
#include "settings/writer.h"

namespace brelm::server {

AppState AppState::with_all(AppStateParts parts, async::BlockingPool& pool) {
  AppState s;
  s.registry = std::move(parts.registry);
  s.llm = std::move(parts.llm);
  s.config = std::move(parts.config);
  s.auth = std::move(parts.auth);
  s.turn_runner = std::move(parts.turn_runner);
  s.log_factory = std::move(parts.log_factory);
  s.file_store = std::move(parts.file_store);
  s.job_store = std::move(parts.job_store);
  s.credential_store = std::move(parts.credential_store);
  s.settings_path = parts.settings_path;
  s.settings_writer = std::make_shared<settings::LocalSettingsWriter>(std::move(parts.settings_path), pool);
  s.question_hub = std::move(parts.question_hub);
  s.approval_hub = std::move(parts.approval_hub);
  s.goal_store = std::move(parts.goal_store);
  s.todo_store = std::move(parts.todo_store);
  s.spawner = std::move(parts.spawner);
  s.mcp = std::move(parts.mcp);
  s.cold_session_cache = std::make_shared<ColdSessionCache>();
  s.workspaces = std::make_shared<WorkspaceRegistry>(std::make_shared<InMemoryWorkspaceStore>(), pool);
  s.folder_picker = std::make_shared<NoDialogFolderPicker>();
  s.default_model = std::make_shared<DefaultModelCell>();
  s.ws_connection_count = std::make_shared<std::atomic<uint64_t>>(0);
  return s;
}

AppState AppState::with_workspace_store(std::shared_ptr<WorkspaceStore> store,
                                        async::BlockingPool& pool) && {
  workspaces = std::make_shared<WorkspaceRegistry>(std::move(store), pool);
  return std::move(*this);
}

AppState AppState::with_summary_store(std::shared_ptr<SummaryStore> store) && {
  cold_session_cache = std::make_shared<ColdSessionCache>(std::move(store));
  return std::move(*this);
}

AppState AppState::with_shutdown_tx(async::WatchSender<bool> tx) && {
  shutdown_tx = std::make_shared<async::WatchSender<bool>>(std::move(tx));
  return std::move(*this);
}

AppState AppState::with_compaction(std::shared_ptr<prompt::CompactionEngine> engine,
                                   std::shared_ptr<tools::ToolRegistry> registry,
                                   config::ModelSelection model) && {
  compaction = std::move(engine);
  tools = std::move(registry);
  default_model->set(std::move(model));
  return std::move(*this);
}

boost::asio::awaitable<std::vector<actor::SessionMetadata>> AppState::evict_idle_sessions(
    std::chrono::nanoseconds idle) const {
  std::vector<actor::SessionMetadata> evicted =
      co_await server::evict_idle_sessions(*registry, *turn_runner, job_registry.get(), idle);
  co_return evicted;
}

void AppState::purge_session_state(std::string_view session_id) const {
  server::purge_session_state(*turn_runner, session_id);
}

}  // namespace brelm::server
