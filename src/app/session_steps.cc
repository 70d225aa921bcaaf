// Step 22 and steps 26 to 34 of the assembly: the system prompt and the
// services every session uses.
#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "actor/registry.h"
#include "agent/machine.h"
#include "app/confinement_notice.h"
#include "app/internal/steps.h"
#include "server/job_notice.h"
#include "code_runtime/host.h"
#include "llm/request.h"
#include "log/log.h"
#include "mcp/project_hub.h"
#include "persistence/factory.h"
#include "prompt/compaction.h"
#include "prompt/instructions.h"
#include "prompt/registry.h"
#include "prompt/tool_guidance.h"
#include "subagents/deferred_spawner.h"
#include "subagents/in_process_spawner.h"
#include "telemetry/wiring.h"
#include "tools/registry.h"
#include "tools/security_wiring.h"
#include "trace/sidecar.h"
#include "trace/sink.h"

namespace brelm::app::internal {

namespace fs = std::filesystem;

prompt::SystemPrompt make_system_prompt(const config::Config& config, const tools::ToolRegistry& tools,
                                        bool web_search, bool network_sandbox,
                                        tools::DelegationModes delegation, prompt::Surface surface) {
  // The GUI's address as configured; a port the system picks (0) is known
  // only once the listener is up, so the section then names none.
  const std::string base_url =
      config.server.port == 0 ? std::string()
                              : fmt::format("http://{}:{}", config.server.host, config.server.port);
  prompt::SystemPromptConfig prompt_config;
  prompt_config.persona_prefix = config.system_prompt.persona_prefix;
  prompt_config.persona_suffix = config.system_prompt.persona_suffix;
  prompt_config.include_harness_identity = config.system_prompt.include_harness_identity;
  prompt_config.include_runtime_context = config.system_prompt.include_runtime_context;
  prompt_config.sandbox_runner_available = network_sandbox;
  prompt::SystemPrompt prompt(std::move(prompt_config));
  prompt::register_tool_guidance(prompt, tools, web_search, delegation);
  prompt::register_surface(prompt, surface, base_url);
  return prompt;
}

void build_system_prompt(AppServices& s, bool provider_search, bool network_sandbox,
                         tools::DelegationModes delegation) {
  s.system_prompt = std::make_shared<prompt::SystemPrompt>(make_system_prompt(
      s.config, *s.tool_registry, provider_search, network_sandbox, delegation, s.surface));
}

bool SandboxRecall::network_sandbox() const {
  return remembered && prompt::runner_denies_network(*remembered);
}

boost::asio::awaitable<bool> settle_sandbox_prompt(
    config::Config config, std::shared_ptr<tools::ToolRegistry> registry,
    std::shared_ptr<agent::TurnMachine> machine, ToolBackends tools,
    async::JoinHandle<std::optional<security::SandboxRunner>> probe, SandboxRecall recall,
    bool provider_search, tools::DelegationModes delegation, prompt::Surface surface,
    async::WatchSender<bool> prompt_settled, async::WatchSender<bool> shell_settled) {
  auto probed = co_await probe.join();
  const std::optional<security::SandboxRunner> runner = probed ? *probed : std::nullopt;
  settle_sandbox(tools, runner);
  (void)shell_settled.send(true);
  if (!recall.remembered || recall.network_sandbox() != tools.network_sandbox) {
    machine->replace_system_prompt(make_system_prompt(config, *registry, provider_search,
                                                      tools.network_sandbox, delegation, surface));
  }
  // Kept before the turns go on: a short run may end soon after.
  if (probed && recall.blocking != nullptr && (!recall.remembered || *recall.remembered != runner)) {
    auto keep = [cache_dir = recall.cache_dir, key = recall.key, runner] {
      remember_sandbox_probe(cache_dir, key, runner);
      return true;
    };
    (void)co_await recall.blocking->spawn_blocking(std::move(keep));
  }
  (void)prompt_settled.send(true);
  co_return tools.network_sandbox;
}

void build_session_services(AppServices& s, const ToolBackends& tools, bool provider_search,
                            async::BlockingPool& blocking, boost::asio::any_io_executor executor) {
  const config::Config& config = s.config;

  // 26. Compaction.
  s.compaction = std::make_shared<prompt::BasicCompactionEngine>(
      s.llm_registry, std::make_shared<prompt::HeadTailPruner>(), config.context.compaction_auto);

  // 27. Code runtime: the code host's supervisor, behind the notice of
  // weakened confinement. The host never sees the paths the shell may not
  // read. The code_mode settings go into the cell the turn machine reads.
  s.code_runtime = std::make_shared<ConfinementNoticeRuntime>(code_runtime::ProcessHost::new_with(
      config.code_mode.host_path, config.paths.home, config.code_mode.allow_unconfined,
      tools.sensitive->roots));
  s.code_mode_config = std::make_shared<config::CodeModeConfig>(config.code_mode);
  s.code_mode_lock = std::make_shared<std::shared_mutex>();

  // 28. Turn machine, the turn runner of every session.
  agent::TurnMachine::Parts parts;
  parts.llm_registry = s.llm_registry;
  parts.tools = *s.tool_registry;
  parts.services.fs = tools.fs;
  parts.services.shell = tools.shell;
  parts.services.web_fetch = tools.web_fetch;
  parts.services.web_search = tools.web_search;
  parts.services.jobs = s.jobs;
  parts.services.questions = s.question_sink;
  parts.services.skills = s.skills;
  parts.services.todo_store = s.todos;
  parts.services.goal_store = s.goals;
  parts.services.approval_sink = s.approval_sink;
  parts.services.job_status_sink = s.job_notices;
  parts.services.subagents = s.subagents;
  parts.services.guards = tools.guards;
  parts.compaction = s.compaction;
  parts.system_prompt = *s.system_prompt;
  parts.instruction_fs = std::make_shared<prompt::LocalInstructionFs>(blocking, tools.sensitive->set);
  parts.default_model = s.default_model;
  parts.blocking = &blocking;
  parts.executor = executor;
  auto machine = std::make_shared<agent::TurnMachine>(std::move(parts));
  if (provider_search) {
    const uint32_t max_uses = config.web_search.max_uses.value_or(10);
    machine->with_server_tools({llm::ServerTool{max_uses, config.web_search.backend_chosen}});
    BRELM_DEBUG(kTarget, "web search: LLM server tool web_search declared",
                {{"max_uses", static_cast<uint64_t>(max_uses)}});
  }
  machine->with_project_tool_source(s.project_mcp);
  machine->with_user_instructions_path(config.paths.home / "AGENTS.md");
  machine->with_retitle_every_prompt(config.session_title.all_prompts);
  machine->with_code_runtime(s.code_runtime);
  machine->with_code_mode_config(s.code_mode_config, s.code_mode_lock);

  // 29. Subagents: the spawner the tools hold now reaches the real one.
  auto spawner = std::make_shared<subagents::InProcessSpawner>(machine);
  spawner->set_config(config);
  s.subagents->set_machine(spawner);
  s.spawner = spawner;
  s.turn_machine = std::move(machine);

  // 31. Session-log factory.
  std::error_code ec;
  fs::create_directories(config.paths.session_dir, ec);
  if (ec) {
    BRELM_WARN(kTarget, "cannot create session dir -- falling back to in-memory logs",
               {{"session_dir", config.paths.session_dir.string()}});
    s.log_factory = std::make_shared<persistence::InMemoryFactory>();
  } else {
    auto factory = std::make_shared<persistence::AsyncLocalFsFactory>(
        blocking,
        persistence::LocalFactoryOptions::from_config(config.paths.session_dir,
                                                      config.persistence));
    // Every file factory gets the hook, so that deleting a session removes
    // its sidecar; only with the identity does it write sidecars.
    const bool behavior_trace = config.build_profile.behavior_trace &&
                                config.telemetry.backend != config::TelemetryBackend::kOff;
    std::optional<protocol::ClientIdentity> identity;
    if (behavior_trace) identity = s.client_identity;
    auto sink = std::make_shared<trace::LocalJsonlAppendSink>(config.paths.home /
                                                              telemetry::kBehaviorDir);
    s.behavior_sidecars = std::make_shared<trace::SidecarHook>(std::move(sink), executor, blocking,
                                                               std::move(identity));
    factory->set_behavior_sink(s.behavior_sidecars);
    s.log_factory = std::move(factory);
    BRELM_DEBUG(kTarget, "session log factory: async local filesystem (JSONL)",
                {{"session_dir", config.paths.session_dir.string()},
                 {"behavior_trace", config.build_profile.behavior_trace}});
  }

  // 34. The registry of live sessions, which children join too.
  s.actors = std::make_shared<actor::ActorRegistry>();
  if (s.job_notices) s.job_notices->set_registry(*s.actors);
  spawner->set_registry(*s.actors);
  spawner->set_log_factory(s.log_factory);
  if (s.jobs) spawner->set_jobs(s.jobs);
}

}  // namespace brelm::app::internal
