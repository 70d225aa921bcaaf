// Steps 15 to 18 of the assembly: the tool back-ends and built-in tools.
#include <fmt/format.h>
#include <sys/prctl.h>

#include <atomic>

#include <utility>

#include "agent_tools/goals.h"
#include "agent_tools/skills.h"
#include "agent_tools/todo.h"
#include "app/internal/steps.h"
#include "async/runtime.h"
#include "base/held_secrets.h"
#include "builtin/builtin.h"
#include "file_tools/file_tools.h"
#include "file_tools/local_fs.h"
#include "log/log.h"
#include "prompt/registry.h"
#include "security/agent_temp.h"
#include "security/paths.h"
#include "shell/local_shell.h"
#include "subagents/deferred_spawner.h"
#include "tools/in_memory_job_registry.h"
#include "tools/registry.h"
#include "tools/security_wiring.h"
#include "web_tools/http_fetch.h"
#include "web_tools/tavily.h"

namespace brelm::app::internal {

namespace fs = std::filesystem;

boost::asio::awaitable<ToolBackends> build_tools(AppServices& s, async::BlockingPool& blocking,
                                                 boost::asio::any_io_executor executor,
                                                 tools::DelegationModes delegation,
                                                 std::shared_ptr<const tools::SensitivePlaces> sensitive,
                                                 bool interactive) {
  config::Config& config = s.config;

  // 15. Local tool backends, after the subagent tools' spawner, which works
  // once step 29 has built the real one.
  builtin::BuiltinServices services;
  s.subagents = std::make_shared<subagents::DeferredSpawner>();
  services.subagents = s.subagents;
  // The agent's own /tmp, for the confined modes: the machine's /tmp is
  // the user's (its sockets, the files other programs write through
  // predictable names).
  if (config.security.sandbox_mode != protocol::SandboxMode::kDangerFullAccess) {
    auto make_temp = [] { return security::AgentTempDir::make(); };
    auto temp = co_await blocking.spawn_blocking(std::move(make_temp));
    if (temp) {
      s.agent_temp = std::move(*temp);
      for (const std::string& notice : s.agent_temp->judged_at_start()) {
        BRELM_WARN(kTarget, "a killed brelm's command left git's files that would run commands: " + notice);
      }
    } else {
      BRELM_WARN(kTarget, "commands and file tools share the machine's /tmp: " + temp.error());
    }
  } else {
    // No folder of its own, but what a killed brelm left (git placeholders
    // in the user's repositories among it) goes all the same.
    auto clean = [] { return security::remove_abandoned_agent_temp(); };
    const std::vector<std::string> judged = co_await blocking.spawn_blocking(std::move(clean));
    for (const std::string& notice : judged) {
      BRELM_WARN(kTarget, "a killed brelm's command left git's files that would run commands: " + notice);
    }
  }
  services.fs = std::make_shared<file_tools::LocalFs>(s.workspace_root.string(), blocking);
  auto shell = std::make_shared<shell::LocalShell>(shell::ShellDialect::bash(), s.workspace_root,
                                                   config.security.sandbox_mode, std::nullopt);
  shell->with_env_forward(config.bash_env.env_forward)
      .with_home(config.paths.home)
      .with_blocking(&blocking)
      .with_deny_read(sensitive->roots)
      .with_read_only(sensitive->read_only)
      .with_read_only_files(sensitive->read_only_files)
      .with_protected_writes(security::protected_write_paths(config.security.extra_protected_write_paths));
  services.shell = shell;
  if (auto fetch = web_tools::HttpFetch::create(executor)) {
    services.web_fetch = std::move(*fetch);
    BRELM_DEBUG(kTarget, "web fetch backend: direct HTTP");
  } else {
    BRELM_WARN(kTarget,
               "web fetch backend unavailable -- the web_fetch tool will error until the "
               "environment is fixed (refusing to fall back to an unprotected HTTP client)",
               {{"error", fetch.error().message}});
  }

  // 16. Web search.
  switch (config.web_search.backend) {
    case config::WebSearchBackendYaml::kTavily: {
      const protocol::credentials::CredentialRef tavily_ref{"TAVILY_API_KEY"};
      auto key = co_await s.credentials->resolve(tavily_ref);
      if (!key) {
        BRELM_WARN(kTarget,
                   "web search backend: Tavily requested but API key not found -- web_search "
                   "disabled");
        break;
      }
      // A fetch that would carry it out asks first, as for the model keys.
      base::hold_secret(*key);
      web_tools::TavilySearch::Options options;
      options.api_key = std::move(*key);
      options.max_results = config.web_search.max_results;
      if (auto tavily = web_tools::TavilySearch::create(executor, std::move(options))) {
        services.web_search = std::move(*tavily);
        BRELM_DEBUG(kTarget, "web search backend: Tavily (API key resolved)");
      } else {
        BRELM_WARN(kTarget,
                   "web search backend: Tavily HTTP client failed to build -- web_search disabled "
                   "(refusing to fall back to an unprotected client)",
                   {{"error", tavily.error().message}});
      }
      break;
    }
    case config::WebSearchBackendYaml::kServerTools:
      BRELM_DEBUG(kTarget, "web search backend: LLM server tools (in-loop)");
      break;
    case config::WebSearchBackendYaml::kOff:
      BRELM_DEBUG(kTarget, "web search backend: disabled");
      break;
  }

  // 17. Stores and sinks: the job registry, the question hub, the skill
  // catalogue, the todo and goal stores and the approval hub.
  // Running jobs' output is kept under the home too, so that a session
  // resumed after a crash shows what its jobs had printed.
  const fs::path job_dir = config.paths.home / "jobs";
  auto open_spool = [&job_dir, &blocking] { return tools::JobOutputSpool::open(job_dir, blocking); };
  auto spool = co_await blocking.spawn_blocking(std::move(open_spool));
  if (!spool) {
    BRELM_WARN(kTarget, "job output is kept in memory only: its folder cannot be used",
               {{"error", spool.error().message}});
  }
  s.jobs = tools::InMemoryJobRegistry::arc(async::real_timer(),
                                           spool ? std::move(*spool) : nullptr);
  auto [question_sink, questions, question_hub] = agent_tools::HubQuestionSink::create();
  s.question_sink = question_sink;
  s.pending_questions.emplace(std::move(questions));
  s.question_hub = question_hub;
  s.skills = std::make_shared<agent_tools::DiskSkillCatalog>(config.paths.home, sensitive->set);
  s.todos = std::make_shared<agent_tools::InMemoryTodoStore>(config.todo.allow_parallel_in_progress);
  s.goals = std::make_shared<agent_tools::InMemoryGoalStore>(kGoalBlockedMinRounds);
  auto [approval_sink, approvals, hub] = tools::HubApprovalSink::create();
  s.approval_sink = approval_sink;
  s.pending_approvals.emplace(std::move(approvals));
  s.approval_hub = hub;

  // 18. Built-in tools.
  services.jobs = s.jobs;
  services.questions = s.question_sink;
  services.skills = s.skills;
  services.todos = s.todos;
  // Without a client (a headless run) no goal round driver starts a goal's
  // rounds, turns nobody prompts, and nobody can switch plan mode on: the
  // goal tools and exit_plan_mode could never act, so they stay out.
  if (interactive) services.goals = s.goals;
  services.plan_mode = interactive;
  services.blocking = &blocking;
  services.delegation = delegation;
  s.tool_registry = std::make_shared<tools::ToolRegistry>();
  s.builtin_tools = builtin::register_all(*s.tool_registry, services);

  ToolBackends out;
  out.fs = services.fs;
  out.shell = services.shell;
  out.local_shell = shell;
  out.web_fetch = services.web_fetch;
  out.web_search = services.web_search;
  out.sensitive = std::move(sensitive);
  out.guards = [](std::shared_ptr<tools::ReadLedger> ledger) {
    return std::vector<std::shared_ptr<tools::Guard>>{
        file_tools::ObservationGuard::arc(std::move(ledger))};
  };
  co_return out;
}

void settle_sandbox(ToolBackends& tools, std::optional<security::SandboxRunner> runner) {
  tools.local_shell->set_runner(runner);
  // Only a runner that cuts the network off lets the prompt say so.
  tools.network_sandbox = prompt::runner_denies_network(runner);
  if (runner == security::SandboxRunner::kLandlock) {
    // Said once, at start: what the fallback cannot keep. Its commands share
    // brelm's user and pid namespace: this process is made undumpable, so
    // that its environment (the provider keys) and memory are not theirs
    // to read even where the kernel's Landlock leaves that to ptrace's rules.
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
      BRELM_WARN(kTarget, security::landlock_warning(security::landlock_abi()));
    }
  }
}

}  // namespace brelm::app::internal
