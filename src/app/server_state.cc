#include "app/server_state.h"

#include "agent_tools/questions.h"
#include "async/runtime.h"
#include "log/log.h"
#include "server/auth.h"
#include "server/default_model.h"
#include "server/goal_driver.h"
#include "server/summary_store.h"
#include "server/workspaces.h"
#include "subagents/deferred_spawner.h"
#include "tools/approval_hub.h"
#include "tools/registry.h"

namespace brelm::app {

namespace {

constexpr const char* kAuthTarget = "brelm::app";

// The origins as a list reads in the log: ["a", "b"].
std::string origin_list(const std::vector<std::string>& origins) {
  std::string out = "[";
  for (const std::string& o : origins) out += (out.size() > 1 ? ", \"" : "\"") + o + "\"";
  return out + "]";
}

}  // namespace

base::Expected<std::shared_ptr<const server::AuthState>> build_auth_state(
    const config::Config& config, const ServeArgs& serve) {
  if (serve.no_auth) {
    BRELM_INFO(kAuthTarget, "auth disabled (--no-auth)");
    return std::make_shared<const server::AuthState>(
        server::AuthState::disabled(config.server.allowed_origins));
  }
  std::string token = serve.launch_token ? *serve.launch_token : server::generate_launch_token();
  std::vector<std::string> origins = config.server.allowed_origins;
  if (serve.session_auth == SessionAuthMode::kToken) {
    BRELM_INFO(kAuthTarget,
               "auth enabled (token only: bearer launch token; no signing key on disk, cookie "
               "channel closed)",
               {{"origins", origin_list(origins)}});
    return std::make_shared<const server::AuthState>(
        server::AuthState::token_only(std::move(token), std::move(origins)));
  }
  // The cookies' signing key lives as long as this process: no cookie of an
  // earlier start logs anyone in.
  if (origins.empty()) {
    BRELM_INFO(kAuthTarget,
               "auth enabled (HMAC-signed cookie, launch token delivered via ?token=…; origin check: "
               "loopback only)");
  } else {
    BRELM_INFO(kAuthTarget,
               "auth enabled (HMAC-signed cookie, launch token delivered via ?token=…; origin check: "
               "loopback + " + std::to_string(origins.size()) + " extra origin(s))",
               {{"origins", origin_list(origins)}});
  }
  return std::make_shared<const server::AuthState>(server::AuthState::cookie(
      std::move(token), server::generate_cookie_secret(), std::move(origins)));
}

server::AppState server_state_of(const AppServices& s, std::shared_ptr<server::FileStore> file_store,
                                 std::shared_ptr<server::JobStore> job_store,
                                 async::BlockingPool& pool,
                                 const boost::asio::any_io_executor& executor) {
  server::AppStateParts parts;
  parts.registry = s.actors;
  parts.llm = s.llm_registry;
  parts.config = s.config;
  parts.auth = s.auth;
  parts.turn_runner = s.turn_machine;
  parts.log_factory = s.log_factory;
  parts.file_store = std::move(file_store);
  parts.job_store = std::move(job_store);
  parts.credential_store = s.credentials;
  parts.settings_path = s.config.paths.settings_file;
  parts.question_hub = std::make_shared<const agent_tools::QuestionHub>(s.question_hub);
  parts.approval_hub = std::make_shared<const tools::ApprovalHub>(s.approval_hub);
  parts.goal_store = s.goals;
  parts.todo_store = s.todos;
  parts.spawner = s.subagents;
  parts.mcp = s.mcp_manager;
  server::AppState state = server::AppState::with_all(std::move(parts), pool);
  // The cold summaries and the ids clients chose survive restarts.
  state = std::move(state).with_summary_store(std::make_shared<server::LocalFsSummaryStore>(
      s.config.paths.home / "session-summaries.json", pool));
  // The known workspace folders survive restarts too.
  state = std::move(state).with_workspace_store(
      std::make_shared<server::LocalFsWorkspaceStore>(s.config.paths.home / "workspaces.json", pool), pool);
  state.credentials_changed = s.credentials_changed;
  state.token_exchanger = s.token_exchanger;
  state.job_registry = s.jobs;
  state.project_mcp = s.project_mcp;
  state.skills = s.skills;
  if (!s.workspace_root.empty()) state.workspace_root = s.workspace_root;
  state.default_model = s.default_model;
  // The user's compaction between turns runs the turns' engine.
  state.compaction = s.compaction;
  state.tools = s.tool_registry;
  state.identity = s.client_identity;
  // An armed goal goes on by itself: the driver follows every session a
  // client creates or brings back and submits the goal's next round when a
  // turn ends.
  if (s.actors && s.goals) {
    state.goal_driver = server::EventDrivenGoalRoundDriver::create(
        *s.actors, s.goals, std::make_shared<server::RegistryGoalLogResolver>(*s.actors), executor);
  }
  return state;
}

}  // namespace brelm::app
