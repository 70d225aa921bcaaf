// The assembly's steps that live outside app.cc, apart so that no one
// source compiles every service's headers: the tool back-ends and built-in
// tools (tool_steps.cc), the MCP layers (mcp_steps.cc), the system prompt
// and the session services (session_steps.cc). build_app_state calls them
// in its fixed order.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "async/task.h"
#include "async/watch.h"
#include "security/executor.h"
#include "tools/agent_services.h"
#include "tools/security_wiring.h"

namespace brelm::prompt {
class SystemPrompt;
}

namespace brelm::agent {
class TurnMachine;
}

namespace brelm::shell {
class LocalShell;
}  // namespace brelm::shell

namespace brelm::tools {
class ToolRegistry;
class FsBackend;
class Guard;
class ReadLedger;
class ShellBackend;
class WebFetchBackend;
class WebSearchBackend;
}

namespace brelm::app::internal {

constexpr const char* kTarget = "brelm::app";
// The rounds a goal must have started before an automated continuation may
// mark it blocked.
constexpr std::uint64_t kGoalBlockedMinRounds = 3;

// What the tool steps built that the later steps hand on.
struct ToolBackends {
  std::shared_ptr<tools::FsBackend> fs;
  std::shared_ptr<tools::ShellBackend> shell;
  // The same shell, to be given its sandbox runner (settle_sandbox).
  std::shared_ptr<shell::LocalShell> local_shell;
  std::shared_ptr<tools::WebFetchBackend> web_fetch;
  std::shared_ptr<tools::WebSearchBackend> web_search;
  // The guards every call passes (the file tools' observation guard).
  std::function<std::vector<std::shared_ptr<tools::Guard>>(std::shared_ptr<tools::ReadLedger>)>
      guards;
  // The shell's sandbox runner cuts the network off (settle_sandbox).
  bool network_sandbox = false;
  // The locations of the configuration the tools keep out of, resolved
  // once for every back-end that keeps them (tools::sensitive_places).
  std::shared_ptr<const tools::SensitivePlaces> sensitive;
};

// Steps 15 to 18: the subagent tools' spawner, local tool back-ends, web
// search, the job registry, the question hub, the skill catalogue, the todo
// and goal stores, the approval hub, the built-in tools (into s.subagents,
// s.jobs, s.question_*, s.pending_questions, s.skills, s.todos, s.goals,
// s.approval_*, s.tool_registry, s.builtin_tools). `delegation` is
// how the subagent tools run a background child, and whether by default;
// the goal tools and exit_plan_mode are registered only when `interactive`
// (a client drives the sessions: goal rounds are started, plan mode can be
// switched on). The shell has no sandbox runner yet: the probe's answer
// comes through settle_sandbox.
boost::asio::awaitable<ToolBackends> build_tools(AppServices& s, async::BlockingPool& blocking,
                                                 boost::asio::any_io_executor executor,
                                                 tools::DelegationModes delegation,
                                                 std::shared_ptr<const tools::SensitivePlaces> sensitive,
                                                 bool interactive);

// Gives the shell the runner the sandbox probe found and notes whether it
// cuts the network off; before the system prompt is built and before any
// command runs.
void settle_sandbox(ToolBackends& tools, std::optional<security::SandboxRunner> runner);

// The sandbox probe's last answer, kept across starts in the cache
// directory (sandbox-probe.json) under what decides it: the programs the
// probe starts (found along PATH, with their files' identities), the
// kernel's boot and the user. A start whose key matches tells the model
// about the sandbox at once; its own probe still runs and decides what
// commands run under.
std::string sandbox_probe_key();  // reads the disk
// The runner remembered under `key` (an empty optional: none), or nothing
// when no answer is kept for it.
std::optional<std::optional<security::SandboxRunner>> recall_sandbox_probe(
    const std::filesystem::path& cache_dir, std::string_view key);
// Keeps `runner` under `key`; a failure to write is no failure.
void remember_sandbox_probe(const std::filesystem::path& cache_dir, std::string_view key,
                            std::optional<security::SandboxRunner> runner);

struct SandboxRecall {
  async::BlockingPool* blocking = nullptr;  // the runtime's; keeps a new answer
  std::filesystem::path cache_dir;
  std::string key;
  std::optional<std::optional<security::SandboxRunner>> remembered;
  // Whether the remembered runner cuts the network off (the system prompt
  // the turns were given says so).
  bool network_sandbox() const;
};

// Awaits the sandbox probe's answer, gives it to the shell (settle_sandbox)
// and sends true on `shell_settled` (commands wait for it); puts the system
// prompt that tells of it into the turn machine unless the prompt built
// from the remembered answer says the same, then sends true on
// `prompt_settled` (turns wait for it; sent already when an answer was
// remembered); keeps the answer for the next start when it is new. Returns
// whether the runner cuts the network off. Holds what it needs by value: it
// may finish after the services were handed over.
boost::asio::awaitable<bool> settle_sandbox_prompt(
    config::Config config, std::shared_ptr<tools::ToolRegistry> registry,
    std::shared_ptr<agent::TurnMachine> machine, ToolBackends tools,
    async::JoinHandle<std::optional<security::SandboxRunner>> probe, SandboxRecall recall,
    bool provider_search, tools::DelegationModes delegation, prompt::Surface surface,
    async::WatchSender<bool> prompt_settled, async::WatchSender<bool> shell_settled);

// Steps 19 and 20: the user-scope MCP manager, whose servers load in the
// supervised task "mcp-settings-load", and the workspace project hub (into
// s.mcp_manager, s.mcp_settings_load, s.project_mcp). `sensitive`: the
// places no project file may lead to. Never fails: what cannot be read is
// warned about and left empty.
boost::asio::awaitable<void> build_mcp_layers(AppServices& s, async::BlockingPool& blocking,
                                              boost::asio::any_io_executor executor,
                                              std::shared_ptr<const base::PlaceSet> sensitive);

// Step 22: the system prompt (s.system_prompt); its tool guidance describes
// how the subagent tools run a background child, and whether by default
// (`delegation`).
void build_system_prompt(AppServices& s, bool provider_search, bool network_sandbox,
                         tools::DelegationModes delegation);
// The same prompt from the configuration and the tools as they are now (the
// settings watcher's rebuild).
prompt::SystemPrompt make_system_prompt(const config::Config& config, const tools::ToolRegistry& tools,
                                        bool web_search, bool network_sandbox,
                                        tools::DelegationModes delegation, prompt::Surface surface);

// Steps 26 to 34: compaction, the turn machine, the subagent spawner bound
// into s.subagents, the session-log factory and the registry of live
// sessions (handed to the spawner).
void build_session_services(AppServices& s, const ToolBackends& tools, bool provider_search,
                            async::BlockingPool& blocking, boost::asio::any_io_executor executor);

// Step 30: the client identity of this process (the installation id of
// the home, created when needed, and the build). Blocks on the file system.
protocol::ClientIdentity load_client_identity(const config::Config& config);

// Step 32: unless telemetry is off, the metrics sampler (s.metrics_task)
// and, for the backend http, the uploader (s.upload_task) when its checks
// pass. Never fails.
void start_telemetry(AppServices& s, async::BlockingPool& blocking,
                     boost::asio::any_io_executor executor);

// Step 17's job store and the tools' job-status sink over it (s.job_store,
// s.job_notices), announcing finished jobs to their sessions only with
// `notices`; its session registry comes with step 34.
void build_job_store(AppServices& s, const boost::asio::any_io_executor& executor, bool notices);

// Step 35 (server modes): "settings-watcher", then "channel-model-sync"
// when the preset catalogue is not empty.
void start_reload_tasks(AppServices& s, async::BlockingPool& blocking,
                        const boost::asio::any_io_executor& executor, bool network_sandbox,
                        tools::DelegationModes delegation);

// Step 36: the upload store (s.file_store), then "file-store-sweep" over it.
void build_file_store(AppServices& s, async::BlockingPool& blocking,
                      const boost::asio::any_io_executor& executor);

}  // namespace brelm::app::internal
