/*
 * Fills in a server state in two stages. with_all moves the given parts into a new value and
 * builds defaults for much of the rest; the rvalue-qualified builders then replace handles and
 * move the state on, so they chain on a temporary or on std::move(state). The two session methods
 * pass the handles held here to the free functions of the same name.
 */
#include "server/state.h"

#include "actor/registry.h"
#include "async/runtime.h"
#include "config/settings_reader.h"
#include "file_reference/service.h"
#include "server/cold_cache.h"
#include "server/default_model.h"
#include "server/eviction.h"
#include "server/workspaces.h"
#include "settings/writer.h"

namespace brelm::server {

AppState AppState::with_all(AppStateParts parts, async::BlockingPool& pool) {
  AppState s;
  // The cast selects the base part, so the move sets the given members and leaves the others
  // alone. From here on the path must be read from s.settings_path, because parts has been moved
  // from.
  static_cast<AppStateParts&>(s) = std::move(parts);
  s.settings_writer = std::make_shared<settings::LocalSettingsWriter>(s.settings_path, pool);
  s.settings_reader = std::make_shared<config::SettingsFileReader>(s.settings_path);
  s.cold_session_cache = std::make_shared<ColdSessionCache>();
  s.workspaces = std::make_shared<WorkspaceRegistry>(std::make_shared<InMemoryWorkspaceStore>(), pool);
  s.folder_picker = std::make_shared<NoDialogFolderPicker>();
  s.file_references =
      std::make_shared<file_reference::LocalFileReferenceService>(file_reference::FileSearchConfig{}, pool);
  s.default_model = std::make_shared<routes::default_model::DefaultModelCell>();
  s.ws_connection_count = std::make_shared<std::atomic<uint64_t>>(0);
  s.blocking = &pool;
  return s;
}

AppState AppState::with_workspace_store(std::shared_ptr<WorkspaceStore> store,
                                        async::BlockingPool& pool) && {
  // Replaces the whole registry, so a copy made earlier keeps the old one.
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
  // Unlike the two handles above, this writes into the shared cell: copies made earlier see the
  // new model but keep their old compaction and tools. The cell must exist already, which with_all
  // ensures.
  default_model->set(std::move(model));
  return std::move(*this);
}

boost::asio::awaitable<std::vector<actor::SessionMetadata>> AppState::evict_idle_sessions(
    std::chrono::nanoseconds idle) const {
  // registry and turn_runner are dereferenced and must be set; job_registry goes as a raw pointer,
  // null until one is installed. The coroutine reads members through this, so the state must stay
  // alive until it finishes.
  std::vector<actor::SessionMetadata> evicted =
      co_await server::evict_idle_sessions(*registry, *turn_runner, job_registry.get(), idle);
  co_return evicted;
}

void AppState::purge_session_state(std::string_view session_id) const {
  // The server:: prefix is needed: inside the class the bare name would find this member and hide
  // the free function.
  server::purge_session_state(*turn_runner, session_id);
}

}  // namespace brelm::server
