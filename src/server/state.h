// The server's shared state: one value that carries every shared service of
// the running server to the code that answers clients (the HTTP endpoints,
// the RPC handlers, the multiplexer) and to the serve run's background
// loops. Every holder gets its own copy; a copy shares the services behind
// the handles, so all copies see the same live sessions, stores and hubs.
//
// Built in two stages: `with_all` takes what the service graph created and
// gives every other member a working default; the serve run then installs
// the rest (the builders below, or the members directly) before the first
// copy is handed out. After that the state is only read; what changes at
// run time lives behind the handles.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/notify.h"
#include "async/watch.h"
#include "config/config.h"
#include "protocol/client_identity.h"

namespace brelm::actor {
class ActorRegistry;  // registry.h
struct SessionMetadata;
}  // namespace brelm::actor
namespace brelm::agent_tools {
class QuestionHub;  // questions.h
}
namespace brelm::async {
class BlockingPool;  // runtime.h
}
namespace brelm::auth {
class OAuthTokenExchanger;
}
namespace brelm::config {
class SettingsFileReader;  // settings_reader.h
}
namespace brelm::file_reference {
class FileReferenceService;  // service.h
}
namespace brelm::mcp {
class McpManager;
class WorkspaceProjectMcp;
}  // namespace brelm::mcp
namespace brelm::persistence {
class SessionLogFactory;  // factory.h
}
namespace brelm::prompt {
class CompactionEngine;
}
namespace brelm::protocol::credentials {
class CredentialStore;
}
namespace brelm::routes {
class LlmRegistry;
}
namespace brelm::routes::default_model {
class DefaultModelCell;  // routes/default_model.h
}
namespace brelm::settings {
class SettingsWriter;  // writer.h
}
namespace brelm::tools {
class ApprovalHub;  // approval_hub.h
class GoalStore;
class JobRegistry;
class SkillCatalogBackend;
class SubagentSpawner;
class TodoStore;
class ToolRegistry;
}  // namespace brelm::tools
namespace brelm::turn_runner {
class TurnRunner;
}

namespace brelm::server {

class AuthState;         // auth.h
class ColdSessionCache;  // cold_cache.h
class FileStore;         // file_store.h
class FolderPicker;      // workspaces.h
class GoalRoundDriver;   // goal_driver.h
class JobStore;          // job_store.h
class StaticAssets;      // static_assets.h
class SummaryStore;      // summary_store.h
class WorkspaceRegistry;  // workspaces.h
class WorkspaceStore;     // workspaces.h

// What the service graph hands over: the members `with_all` takes.
struct AppStateParts {
  std::shared_ptr<actor::ActorRegistry> registry;
  std::shared_ptr<routes::LlmRegistry> llm;
  config::Config config;
  std::shared_ptr<const AuthState> auth;
  std::shared_ptr<turn_runner::TurnRunner> turn_runner;
  std::shared_ptr<persistence::SessionLogFactory> log_factory;
  std::shared_ptr<FileStore> file_store;
  std::shared_ptr<JobStore> job_store;
  std::shared_ptr<protocol::credentials::CredentialStore> credential_store;
  std::filesystem::path settings_path;
  std::shared_ptr<const agent_tools::QuestionHub> question_hub;
  std::shared_ptr<const tools::ApprovalHub> approval_hub;
  std::shared_ptr<tools::GoalStore> goal_store;
  std::shared_ptr<tools::TodoStore> todo_store;
  std::shared_ptr<tools::SubagentSpawner> spawner;
  std::shared_ptr<mcp::McpManager> mcp;
};

// Members are public: the serve run installs some directly. Handlers only
// read them. The parts `with_all` takes come first.
struct AppState : AppStateParts {
  std::shared_ptr<auth::OAuthTokenExchanger> token_exchanger;
  std::shared_ptr<settings::SettingsWriter> settings_writer;
  // The request-time reader of `settings_path` (its last good content kept).
  std::shared_ptr<config::SettingsFileReader> settings_reader;
  // Raised by the credential handlers after a change; wakes the settings
  // watcher.
  async::Notify credentials_changed;
  std::shared_ptr<GoalRoundDriver> goal_driver;
  std::shared_ptr<tools::JobRegistry> job_registry;
  std::shared_ptr<mcp::WorkspaceProjectMcp> project_mcp;
  // Lets POST /shutdown start the shutdown; shared by every copy.
  std::shared_ptr<async::WatchSender<bool>> shutdown_tx;
  std::shared_ptr<ColdSessionCache> cold_session_cache;
  std::shared_ptr<WorkspaceRegistry> workspaces;
  std::shared_ptr<FolderPicker> folder_picker;
  // The ranked workspace paths of file-references/list.
  std::shared_ptr<file_reference::FileReferenceService> file_references;
  std::shared_ptr<tools::SkillCatalogBackend> skills;
  std::optional<std::filesystem::path> workspace_root;
  std::shared_ptr<prompt::CompactionEngine> compaction;
  std::shared_ptr<tools::ToolRegistry> tools;
  std::shared_ptr<routes::default_model::DefaultModelCell> default_model;
  std::shared_ptr<const StaticAssets> static_assets;  // `web` mode only
  protocol::ClientIdentity identity;
  // The runtime's blocking pool, for the handlers' file work (the pool
  // given to `with_all`).
  async::BlockingPool* blocking = nullptr;
  // Open /api/mux connections, as the listener counts them (from before
  // the handshake's answer to the connection's end).
  std::shared_ptr<std::atomic<uint64_t>> ws_connection_count;

  // The parts as given; every other member gets its default: a settings
  // writer and reader over `settings_path`, a fresh notification, an in-memory
  // workspace list, a cold cache that persists nothing, no folder dialog,
  // the file-reference service with its default limits,
  // an empty default model, no shutdown channel, no static assets. `pool`
  // serves the settings writer and the workspace list; it must outlive
  // the state.
  static AppState with_all(AppStateParts parts, async::BlockingPool& pool);

  AppState with_workspace_store(std::shared_ptr<WorkspaceStore> store,
                                async::BlockingPool& pool) &&;
  AppState with_summary_store(std::shared_ptr<SummaryStore> store) &&;
  AppState with_shutdown_tx(async::WatchSender<bool> tx) &&;
  // Installs the compaction handles and stores `model` in the default-model
  // cell (the cell stays, so its other holders see the value).
  AppState with_compaction(std::shared_ptr<prompt::CompactionEngine> compaction,
                           std::shared_ptr<tools::ToolRegistry> tools,
                           config::ModelSelection model) &&;

  // One pass of the idle sweep: evicts the sessions idle for at least
  // `idle` (one with a running background job is kept) and drops the turn
  // engine's state of every session that left meanwhile. The evicted
  // sessions' metadata.
  boost::asio::awaitable<std::vector<actor::SessionMetadata>> evict_idle_sessions(
      std::chrono::nanoseconds idle) const;
  // Drops the turn engine's state of a session that left the live set.
  void purge_session_state(std::string_view session_id) const;
};

}  // namespace brelm::server
