// The composition root: build_app_state loads the configuration, starts
// logging, fixes the process's TLS policy and creates every long-lived
// service in a fixed order, wiring each into the ones built after it
// (credentials, LLM routes, tool backends and built-in tools, the MCP
// layers, the system prompt, the default model, compaction, the
// session-log factory, ...).
// The headless `run` and the server modes take the result over.
//
// Called once per process, on the runtime (it suspends while the LLM
// registry is built, the web-search key is looked up and the default model
// is resolved); the other steps are plain construction and a few blocking
// reads of small files at start-up. Log target "brelm::app".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_tools/questions.h"
#include "app/cli.h"
#include "app/supervised.h"
#include "async/channel.h"
#include "async/notify.h"
#include "async/task.h"
#include "base/error.h"
#include "config/config.h"
#include "config/loader.h"
#include "log/init.h"
#include "prompt/surface.h"
#include "protocol/client_identity.h"
#include "routes/catalog.h"
#include "server/default_model.h"
#include "tools/approval_hub.h"

// The services are held by handle: their headers are left to the sources
// that use them (the assembly includes them all).
namespace brelm::actor {
class ActorRegistry;
}
namespace brelm::async {
class BlockingPool;
class Runtime;
}
namespace brelm::auth {
class OAuthTokenExchanger;
}
namespace brelm::code_protocol {
class CodeRuntime;
}
namespace brelm::mcp {
class McpManager;
class WorkspaceProjectMcp;
}
namespace brelm::persistence {
class SessionLogFactory;
}
namespace brelm::prompt {
class CompactionEngine;
class SystemPrompt;
}
namespace brelm::protocol::credentials {
class CredentialStore;
}
namespace brelm::routes {
class LlmRegistry;
class RegistrationHandle;
}
namespace brelm::security {
class AgentTempDir;
}
namespace brelm::server {
class AuthState;
class FileStore;
class JobNoticeSink;
class JobStore;
}
namespace brelm::subagents {
class DeferredSpawner;
class InProcessSpawner;
}
namespace brelm::trace {
class SidecarHook;
}
namespace brelm::turn_runner {
class TurnRunner;
}
namespace brelm::tools {
class Disposer;
class GoalStore;
class JobRegistry;
class SkillCatalogBackend;
class TodoStore;
class ToolRegistry;
}

namespace brelm::app {

// Everything the assembly built, handed whole to the caller. Members are
// shared handles; the caller keeps the bundle for the life of the process
// (the log guard flushes the file sink when dropped). Several hold I/O
// objects of the runtime (HTTP clients, MCP transports, timers): drop the
// bundle while the runtime still runs, never after it has shut down.
struct RouteHandleMap;  // app/reload.h

struct AppServices {
  // Defined where the services' types are complete.
  AppServices();
  AppServices(AppServices&&) noexcept;
  AppServices& operator=(AppServices&&) noexcept;
  ~AppServices();

  config::Config config;
  std::optional<log::LogGuard> log_guard;
  std::shared_ptr<protocol::credentials::CredentialStore> credentials;
  std::shared_ptr<auth::OAuthTokenExchanger> token_exchanger;
  routes::catalog::Catalog presets;
  std::shared_ptr<routes::LlmRegistry> llm_registry;
  // The live registrations by route, which the settings watcher and the
  // channel model sync update (under its lock).
  std::shared_ptr<RouteHandleMap> route_handles;
  // Raised by the credential handlers; wakes the settings watcher.
  async::Notify credentials_changed;
  // Starts the shell's sandbox probe where start-up left it waiting (a run
  // that took an earlier start's answer): whoever drives the run notifies
  // it once the first reply has begun; a command to run notifies it too.
  async::Notify sandbox_probe_wanted;
  std::filesystem::path workspace_root;
  // The agent's own temporary folder (/tmp to its commands and file tools)
  // while a confined mode is configured; removed with the services, or at
  // exit (security::remove_agent_temp_dir).
  std::shared_ptr<security::AgentTempDir> agent_temp;
  std::shared_ptr<tools::JobRegistry> jobs;
  // The question hub and its notices (taken by whoever serves the user).
  agent_tools::QuestionHub question_hub;
  std::shared_ptr<tools::UserQuestionSink> question_sink;
  std::optional<async::Receiver<agent_tools::PendingQuestion>> pending_questions;
  std::shared_ptr<tools::SkillCatalogBackend> skills;
  std::shared_ptr<tools::TodoStore> todos;
  std::shared_ptr<tools::GoalStore> goals;
  tools::ApprovalHub approval_hub;
  std::shared_ptr<tools::ApprovalSink> approval_sink;
  std::optional<async::Receiver<tools::PendingApproval>> pending_approvals;
  std::shared_ptr<tools::ToolRegistry> tool_registry;
  std::vector<tools::Disposer> builtin_tools;
  // The user's MCP servers, whose tools go into tool_registry. Their load
  // runs in the background ("mcp-settings-load", when the settings could
  // be read); whoever must see them first awaits mcp_settings_load.
  std::shared_ptr<mcp::McpManager> mcp_manager;
  std::optional<SupervisedTask> mcp_settings_load;
  // The approved servers of each workspace with live sessions, offered to
  // those sessions only (the turn machine's project tool source).
  std::shared_ptr<mcp::WorkspaceProjectMcp> project_mcp;
  // The subagent tools' spawner: empty until the turn machine exists, then
  // forwarding to the in-process spawner.
  std::shared_ptr<subagents::DeferredSpawner> subagents;
  // The one behind it, for what the tools' interface does not ask (the
  // headless run waits for background children through it).
  std::shared_ptr<subagents::InProcessSpawner> spawner;
  std::shared_ptr<routes::default_model::DefaultModelCell> default_model;
  std::shared_ptr<prompt::SystemPrompt> system_prompt;
  // How the user meets this process's sessions, which the prompt states.
  prompt::Surface surface = prompt::Surface::kServerApi;
  std::shared_ptr<prompt::CompactionEngine> compaction;
  // The code host's supervisor behind the confinement notice: runs the
  // cells of every code-mode turn.
  std::shared_ptr<code_protocol::CodeRuntime> code_runtime;
  // The live code_mode settings the turn machine reads (under the lock) and
  // a settings reload replaces.
  std::shared_ptr<config::CodeModeConfig> code_mode_config;
  std::shared_ptr<std::shared_mutex> code_mode_lock;
  // Every session's turn runner: the agent's turn machine.
  std::shared_ptr<turn_runner::TurnRunner> turn_machine;
  std::shared_ptr<persistence::SessionLogFactory> log_factory;
  // The behaviour sidecars of the file factory's logs; null with in-memory
  // logs. Shutdown flushes it after the logs (flush_all).
  std::shared_ptr<trace::SidecarHook> behavior_sidecars;
  // This client as behaviour and metrics records describe it: the
  // installation id of the home (a per-run id when it cannot be stored)
  // and the build.
  protocol::ClientIdentity client_identity;
  // The telemetry tasks, detached for the life of the process; none when
  // the configuration does not start them (the backend off, or no upload).
  std::optional<async::AbortHandle> metrics_task;
  std::optional<async::AbortHandle> upload_task;
  // The launch token and cookie secret the server checks requests with
  // (`serve` and `web` only).
  std::shared_ptr<const server::AuthState> auth;
  // The record of background jobs, which the job-status sink of every tool
  // (job_notices) keeps, records in the owner session's log and, but in a
  // headless run, announces to it.
  std::shared_ptr<server::JobStore> job_store;
  std::shared_ptr<server::JobNoticeSink> job_notices;
  // The uploads (`serve` and `web` only): a store under the home, or in
  // memory when that fails; swept by "file-store-sweep".
  std::shared_ptr<server::FileStore> file_store;
  std::shared_ptr<actor::ActorRegistry> actors;
};

// Steps 1 and 2 of the assembly, shared with the setup wizard and the
// trace command: the home (--home as given, else the home resolution) and
// config.yaml and settings.yaml loaded under it. Errors carry
// `home_context` or "load config" before their cause. Blocks on the file
// system.
base::Expected<config::LoadedConfig> load_configuration(
    const Cli& cli, std::string_view home_context = "resolve brelm home");

// Steps 3 and 4 of the assembly, apart so that they can be checked on
// their own: the console defaults of the subcommand, then the command line
// over the loaded configuration. An unknown --log-format is reported
// through `warn` (one line, no line end) and ignored.
void apply_console_defaults(config::Config& config, const Cli& cli, bool filter_from_file,
                            bool format_from_file);
void merge_command_line(config::Config& config, const Cli& cli, const ServeArgs& serve,
                        const std::function<void(const std::string&)>& warn);

// The log settings handed to init_logging.
log::LogConfig log_config_of(const config::LogConfig& log);

// The whole assembly. Errors carry one of the context messages "resolve
// brelm home", "load config", "failed to build credential store", "failed
// to build oauth token exchanger", "failed to build llm registry",
// "failed to load/create auth signing secret" (or the extra-CA texts)
// before their cause. A failure after the MCP layers exist
// stops their servers before it is returned.
boost::asio::awaitable<base::Expected<AppServices>> build_app_state(const Cli& cli,
                                                                    const ServeArgs& serve,
                                                                    async::Runtime& runtime);

}  // namespace brelm::app
