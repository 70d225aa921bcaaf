#include "app/app.h"
#include "app/internal/steps.h"
#include "app/reload.h"
#include "app/server_state.h"
#include "app/shutdown.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <system_error>
#include <utility>

#include "async/runtime.h"
#include "async/task.h"
#include "async/watch.h"
#include "agent/machine.h"
#include "auth/file_store.h"
#include "auth/token_exchange.h"
#include "base/io_error.h"
#include "base/text_file.h"
#include "http/tls_policy.h"
#include "log/log.h"
#include "routes/builder.h"
#include "routes/default_model.h"
#include "routes/registry.h"
#include "security/home_places.h"
#include "shell/local_shell.h"
#include "tools/security_wiring.h"
#include "tools/registry.h"
#include "routes/models_cache.h"
#include "server/auth.h"
#include "subagents/deferred_spawner.h"

namespace brelm::app {
namespace {

namespace fs = std::filesystem;
using internal::kTarget;
constexpr const char* kDisplayName = "Y-Lorn";
constexpr std::string_view kVersion = protocol::product::kProgramVersion;

void warn_on_stderr(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string allowed(bool on) { return on ? "allowed" : "denied"; }

// How the user meets the sessions of this mode: what the prompt says of it.
prompt::Surface session_surface(const Mode& mode) {
  if (std::holds_alternative<WebMode>(mode)) return prompt::Surface::kWebGui;
  if (std::holds_alternative<StdioMode>(mode)) return prompt::Surface::kSdkHost;
  if (std::holds_alternative<RunMode>(mode)) return prompt::Surface::kHeadless;
  if (const auto* serve = std::get_if<ServeMode>(&mode); serve && serve->args.for_tui) {
    return prompt::Surface::kTerminal;
  }
  return prompt::Surface::kServerApi;
}

struct ResolvedPlaces {
  std::shared_ptr<const tools::SensitivePlaces> places;
  std::optional<std::string> refusal;  // tools::folder_holding_workspace
  std::optional<std::string> notice;   // tools::home_folder_notice
};

// The shell's sandbox probe, once `wanted` is notified. It starts
// processes and waits for them: on the blocking pool.
boost::asio::awaitable<std::optional<security::SandboxRunner>> probe_when_wanted(
    async::Notify wanted, async::BlockingPool& blocking, fs::path root) {
  co_await wanted.notified();
  auto probe = [root = std::move(root)] {
    return shell::LocalShell::probe_runner(shell::ShellDialect::bash(), root);
  };
  std::optional<security::SandboxRunner> runner = co_await blocking.spawn_blocking(std::move(probe));
  co_return runner;
}

}  // namespace

AppServices::AppServices() = default;
AppServices::AppServices(AppServices&&) noexcept = default;
AppServices& AppServices::operator=(AppServices&&) noexcept = default;
AppServices::~AppServices() {
  // The turn machine holds the subagent tools' spawner, which holds the
  // in-process spawner, which holds the machine: the graph's end takes the
  // in-process spawner out so that the cycle goes with the bundle. (A moved
  // bundle's front is empty, and its new owner does this.)
  if (subagents) subagents->set_machine(nullptr);
}

boost::asio::awaitable<base::Expected<AppServices>> build_app_state(const Cli& cli,
                                                                    const ServeArgs& serve,
                                                                    async::Runtime& runtime) {
  AppServices s;
  async::BlockingPool& blocking = runtime.blocking();
  const auto executor = runtime.executor();

  // A workspace that is not there would fail every command with the
  // runner's own words ("spawn bwrap: No such file or directory").
  std::error_code cwd_error;
  if (cli.workspace) {
    s.workspace_root = *cli.workspace;
    if (!fs::is_directory(s.workspace_root, cwd_error)) {
      co_return base::Fail(base::Error(
          "--workspace " + s.workspace_root.string() +
          (fs::exists(s.workspace_root, cwd_error) ? " is not a folder" : " does not exist") +
          ": name an existing folder"));
    }
    // Known by where it leads, as the folder brelm was started in is: the
    // sandbox binds the workspace and judges what lies in it by physical
    // names, and a name through a link (or a relative one) would leave
    // every command's workspace read-only.
    std::error_code resolve_error;
    fs::path physical = fs::canonical(s.workspace_root, resolve_error);
    if (!resolve_error) s.workspace_root = std::move(physical);
  } else {
    s.workspace_root = fs::current_path(cwd_error);
    if (cwd_error) {
      co_return base::Fail(base::Error(
          "the folder brelm was started in cannot be read (" + cwd_error.message() +
          "; was it deleted or moved?): change to an existing folder, or name one with "
          "--workspace"));
    }
  }
  const bool serves_http =
      std::holds_alternative<ServeMode>(cli.mode) || std::holds_alternative<WebMode>(cli.mode);
  // The modes that stay up follow settings edits; a headless run does not.
  const bool long_running = serves_http || std::holds_alternative<StdioMode>(cli.mode);
  s.surface = session_surface(cli.mode);

  // The shell's sandbox probe runs beside start-up once it is wanted: at
  // once where no earlier start's answer is kept (the turns' system prompt
  // waits for it) and in the modes that stay up (they await it before their
  // settings watcher); a run that took an earlier answer wants it when its
  // first reply has begun or a command is to run (s.sandbox_probe_wanted),
  // so that it does not compete with the start for the processors. Only
  // turns wait for its answer (settle_sandbox_prompt), and commands.
  async::JoinHandle<std::optional<security::SandboxRunner>> sandbox_probe =
      async::spawn(executor, probe_when_wanted(s.sandbox_probe_wanted, blocking, s.workspace_root));

  // 1, 2. Home directory and configuration.
  auto loaded = load_configuration(cli);
  if (!loaded) co_return base::Fail(std::move(loaded.error()));
  s.config = std::move(loaded->config);
  config::Config& config = s.config;

  // The probe's answer of an earlier start, if it still holds: read beside
  // the rest of start-up, taken when the system prompt is built.
  auto recall_job = [cache_dir = config.paths.cache_dir, wanted = s.sandbox_probe_wanted,
                     long_running]() mutable {
    internal::SandboxRecall r;
    r.cache_dir = cache_dir;
    r.key = internal::sandbox_probe_key();
    r.remembered = internal::recall_sandbox_probe(cache_dir, r.key);
    if (!r.remembered || long_running) wanted.notify_one();
    return r;
  };
  boost::asio::awaitable<internal::SandboxRecall> recalling = blocking.spawn_blocking(std::move(recall_job));
  async::JoinHandle<internal::SandboxRecall> sandbox_recall = async::spawn(executor, std::move(recalling));

  // 3, 4. Console defaults of the subcommand, then the command line.
  apply_console_defaults(config, cli, loaded->log_filter_from_file, loaded->log_format_from_file);
  merge_command_line(config, cli, serve, warn_on_stderr);

  // The locations the tools keep out of, resolved once for every back-end,
  // session and step, and whether one of the session, log and preset
  // folders holds the workspace (it would hide the workspace from the file
  // tools): both read the disk, so they run on the blocking pool beside the
  // steps below, and the tools' step awaits them.
  auto resolve_places = [config, workspace = s.workspace_root] {
    ResolvedPlaces r;
    r.places = tools::sensitive_places(config);
    r.refusal = tools::folder_holding_workspace(config, workspace);
    const std::vector<fs::path> homes = tools::brelm_homes(config);
    // The start-up files' other names are looked for here, off the
    // runtime's threads, rather than at the first write judged.
    (void)security::start_up_file_places()->linked_out();
    r.notice = tools::home_folder_notice(
        workspace, homes, "to work on one project, start brelm in its folder or name it with --workspace");
    if (!r.notice) {
      r.notice = tools::credential_place_notice(
          workspace, "to keep the place's files from the agent, work on a copy elsewhere");
    }
    // The keys the user's other homes store are as secret as this one's:
    // none leaves in a fetched URL, none shows in an error.
    for (std::size_t i = 1; i < homes.size(); ++i) auth::hold_secrets_of_file(homes[i] / auth::kCredentialFileName);
    return r;
  };
  boost::asio::awaitable<ResolvedPlaces> resolving = blocking.spawn_blocking(std::move(resolve_places));
  async::JoinHandle<ResolvedPlaces> places_job = async::spawn(executor, std::move(resolving));

  // 5. The build profile compiled into this executable.
  config.build_profile.custom_llm_providers = false;
  config.build_profile.preset_llm_providers = true;
  config.build_profile.behavior_trace = true;

  // 6. Logging.
  log::LogConfig log_config = log_config_of(config.log);
  if (cli.color) log_config.colour = *cli.color;
  auto guard = log::init_logging(log_config, config.paths.log_dir);
  if (!guard) co_return base::Fail(guard.error());
  s.log_guard = std::move(*guard);
  BRELM_DEBUG(kTarget,
              fmt::format("build profile: custom LLM providers {}, preset LLM providers {}",
                          allowed(config.build_profile.custom_llm_providers),
                          allowed(config.build_profile.preset_llm_providers)),
              {{"allow_custom_llm_providers", allowed(config.build_profile.custom_llm_providers)},
               {"allow_preset_llm_providers", allowed(config.build_profile.preset_llm_providers)}});
  BRELM_INFO(kTarget, fmt::format("starting {}", kDisplayName), {{"version", kVersion}});
  BRELM_INFO(kTarget, "config loaded",
             {{"home", config.paths.home.string()},
              {"server", fmt::format("{}:{}", config.server.host, config.server.port)},
              {"log_file", config.log.file}});

  // 14. Workspace root: resolved and checked first (the sandbox probe
  // needs it).

  // 7. TLS verification.
  if (serve.insecure_tls) {
    http::tls_policy::set_insecure(true);
    BRELM_WARN(kTarget,
               "outbound TLS certificate verification DISABLED (--insecure-tls) -- dev only; ALL "
               "outbound HTTPS calls accept invalid/expired certificates");
  } else if (config.network.insecure_skip_tls_verify) {
    BRELM_WARN(kTarget,
               "config.yaml `network.insecure_skip_tls_verify` is ignored: TLS "
               "verification can only be disabled with the --insecure-tls CLI flag");
  }

  // 8. Extra root certificates.
  if (const auto& ca = config.network.extra_ca_file) {
    auto pem = base::read_text_file(*ca);
    if (!pem) {
      co_return base::Fail(base::Error(pem.error().message)
          .wrap(fmt::format("failed to read network.extra_ca_file `{}`", ca->string())));
    }
    auto count = http::tls_policy::set_extra_root_certs_pem(*pem);
    if (!count) {
      co_return base::Fail(base::Error(count.error().message)
          .wrap(fmt::format("network.extra_ca_file `{}` is not a valid PEM bundle", ca->string())));
    }
    if (*count == 0) {
      co_return base::Fail(base::Error(
          fmt::format("network.extra_ca_file `{}` contains no certificate", ca->string())));
    }
    BRELM_INFO(kTarget, "extra trusted root CAs loaded",
               {{"path", ca->string()}, {"count", static_cast<uint64_t>(*count)}});
  }

  // 9. Credential store (the credential file).
  auto store = auth::build_credential_store(config.credentials, config.paths.home, blocking);
  if (!store) {
    co_return base::Fail(base::Error(store.error().message()).wrap("failed to build credential store"));
  }
  s.credentials = std::move(*store);
  BRELM_DEBUG(kTarget, "credential store loaded", {{"store_type", "file"}});

  // 10. OAuth token exchanger.
  auto exchanger = auth::HttpTokenExchanger::create(executor);
  if (!exchanger) {
    co_return base::Fail(base::Error(exchanger.error().message())
        .wrap("failed to build oauth token exchanger"));
  }
  s.token_exchanger = std::move(*exchanger);

  // 11. Presets.
  s.presets = routes::catalog::load_presets(config.paths.preset_dir);
  BRELM_DEBUG(kTarget, "loaded built-in preset catalog",
              {{"num_presets", static_cast<uint64_t>(s.presets.size())}});

  // 12. Profiles and cached model lists.
  const std::vector<config::ProviderProfile> merged =
      routes::merged_provider_profiles(s.presets, config.llm_providers);
  const std::vector<config::ProviderProfile> merged_profiles = merged;
  // Lambdas are named before they are awaited (g++ 12 destroys a lambda
  // temporary of a co_await expression twice).
  auto read_cache = [&s, &merged_profiles, &config] {
    return routes::model_fetcher::load_cached_channel_models(s.presets, merged_profiles,
                                                             config.paths.cache_dir);
  };
  auto cached = co_await blocking.spawn_blocking(std::move(read_cache));
  routes::ChannelModels channel_models(cached.begin(), cached.end());

  // 13. LLM registry.
  routes::BuildEnv env{s.credentials, s.token_exchanger, routes::default_adapter_factory(executor)};
  const routes::ProviderSwitches switches{config.build_profile.custom_llm_providers,
                                          config.build_profile.preset_llm_providers};
  routes::BuiltRegistry built = co_await routes::build_registry_with_channels(
      s.presets, config.llm_providers, env, channel_models, switches);
  if (!built.registry) co_return base::Fail(base::Error("failed to build llm registry"));
  s.llm_registry = std::move(built.registry);
  s.route_handles = std::make_shared<RouteHandleMap>();
  s.route_handles->adopt(std::move(built.handles));

  // 15 to 18. Tool backends, web search, stores and sinks, built-in tools.
  // A headless run waits for its subagents by default: a background child
  // costs it a turn more. A background child runs as the settings say: a
  // continuable one is kept for the run's whole life (the tools that list,
  // message and interrupt it can act), waited for when the turn ends, and
  // settles into the parent as it would in a server; a one-shot one is a
  // job whose result job_output collects. No job's end is announced in a
  // run. Nor does a run offer the goal tools: a goal is pursued in rounds,
  // turns that the server's goal driver starts after the prompt's turn,
  // and a run answers its one prompt (work it must iterate on goes
  // through ralph, whose rounds run inside its call); nor exit_plan_mode,
  // as nothing switches a run's session into plan mode.
  const bool headless = std::holds_alternative<RunMode>(cli.mode);
  const bool continuable = config.subagent.continuable();
  tools::DelegationModes delegation{continuable, continuable, true};
  if (headless) {
    delegation = tools::DelegationModes{false, continuable, false};
  }
  async::JoinResult<ResolvedPlaces> resolved = co_await places_job.join();
  if (!resolved) co_return base::Fail(base::Error("failed to resolve the sensitive locations"));
  if (resolved->refusal) co_return base::Fail(base::Error(std::move(*resolved->refusal)));
  if (resolved->notice) {
    if (std::holds_alternative<RunMode>(cli.mode)) {
      warn_on_stderr("warning: " + *resolved->notice);
    } else {
      BRELM_WARN(kTarget, *resolved->notice, {{"workspace", base::display_path(s.workspace_root)}});
    }
  }
  // 17. The job store and the tools' job-status sink over it, which keeps
  // each job's start and end in its session's log: a session continued
  // after a crash of any mode finds its jobs there (ended, with what they
  // printed). A headless run announces no job's end: its one turn is
  // extended by nobody, and a notice after it would start a turn that the
  // run's end cuts.
  internal::build_job_store(s, executor, delegation.job_notices);
  internal::ToolBackends tool_backends =
      co_await internal::build_tools(s, blocking, executor, delegation, resolved->places, !headless);

  // 19, 20. The MCP layers. From here on a failure stops their servers
  // before it ends start-up.
  co_await internal::build_mcp_layers(s, blocking, executor, resolved->places->set);

  // 21. The default-model cell.
  s.default_model = std::make_shared<routes::default_model::DefaultModelCell>();

  // 23, 24. Live and dormant routes. A server warns on its console when no
  // route is live, or when a route that has a key still fails, and names
  // what each dormant route needs; routes merely without a key are no
  // trouble while another one works. A headless run says it only when its
  // turn finds no model (the turn's error names the key variables and
  // `brelm setup`), so there these lines are for --verbose.
  std::vector<std::string> live;
  for (const auto& p : s.llm_registry->list_providers()) live.push_back(p.route);
  if (live.empty()) {
    BRELM_LOG(headless ? log::Level::debug : log::Level::warn, kTarget,
              "no live LLM routes -- sessions will fail until a route is activated (see the "
              "dormant routes warning)");
  } else {
    BRELM_INFO(kTarget, "LLM providers registered", {{"providers", fmt::format("{}", fmt::join(live, ", "))}});
  }

  // One line names the dormant routes with what each needs; the details
  // per route go to the debug log.
  std::string dormant;
  bool failing = live.empty();
  for (const auto& route : s.llm_registry->list_configurable_providers()) {
    if (!route.error) continue;
    const std::string remedy = routes::default_model::dormant_remedy(route);
    BRELM_DEBUG(kTarget, "LLM route dormant",
                {{"route", route.id}, {"reason", *route.error}, {"remedy", remedy}});
    dormant += (dormant.empty() ? "" : ", ") + route.id + " (" + remedy + ")";
    failing = failing || *route.error != routes::kNoCredentialReason;
  }
  if (!dormant.empty()) {
    const log::Level level =
        headless ? log::Level::debug : (failing ? log::Level::warn : log::Level::info);
    BRELM_LOG(level, kTarget,
              "LLM routes dormant -- set a route's API key or sign in to activate it, or run "
              "`brelm setup`",
              {{"routes", dormant}});
  }

  // 25. Default model.
  const fs::path settings_file = config.paths.settings_file;
  auto read_default = [settings_file] { return config::reload_default_model(settings_file); };
  auto configured = co_await blocking.spawn_blocking(std::move(read_default));
  std::optional<config::ModelSelection> configured_default;
  if (configured) configured_default = std::move(*configured);
  // A headless run's console names the dormant routes once already, and
  // its turn's error says what is missing.
  co_await server::heal_default_model(settings_file, configured_default, *s.llm_registry,
                                      *s.default_model, blocking,
                                      !std::holds_alternative<RunMode>(cli.mode));
  if (const auto chosen = s.default_model->get(); !chosen.provider.empty()) {
    BRELM_INFO(kTarget, "default model resolved for agent runtime",
               {{"provider", chosen.provider}, {"model", chosen.model}});
  }

  // 26. The stores and the spawner every session's tools were given.
  if (!s.goals) co_return base::Fail(base::Error("goal store must be set after services construction"));
  if (!s.todos) co_return base::Fail(base::Error("todo store must be set after services construction"));
  if (!s.subagents) {
    co_return base::Fail(base::Error("subagent spawner must be set after services construction"));
  }

  // 30. The client identity (read or created in the home), for the
  // behaviour and metrics records.
  auto identity = [&config] { return internal::load_client_identity(config); };
  s.client_identity = co_await blocking.spawn_blocking(std::move(identity));

  // 22. System prompt, first without the sandbox probe's answer unless an
  // earlier start's answer still holds: the prompt's network sentence is
  // then that answer's, and turns start on it at once. Otherwise the
  // prompt is settled once the probe answers (settle_sandbox_prompt), and
  // turns wait for that before they take the prompt, so that creating a
  // session overlaps the probe. Commands wait for the probe either way.
  const bool provider_search =
      config.web_search.backend == config::WebSearchBackendYaml::kServerTools;
  async::JoinResult<internal::SandboxRecall> recalled = co_await sandbox_recall.join();
  internal::SandboxRecall recall;
  if (recalled) {
    recall = std::move(*recalled);
  } else {
    s.sandbox_probe_wanted.notify_one();  // nothing remembered: the prompt waits for the probe
  }
  recall.blocking = &blocking;
  internal::build_system_prompt(s, provider_search, recall.network_sandbox(), delegation);

  // 26 to 34. Compaction, the turn machine, the subagent spawner, the
  // session-log factory, the registry of live sessions.
  internal::build_session_services(s, tool_backends, provider_search, blocking, executor);
  auto [prompt_settled, prompt_ready] = async::watch_channel(recall.remembered.has_value());
  auto [shell_settled, shell_ready] = async::watch_channel(false);
  tool_backends.local_shell->with_runner_settled(
      std::move(shell_ready), [wanted = s.sandbox_probe_wanted]() mutable { wanted.notify_one(); });
  auto machine = std::static_pointer_cast<agent::TurnMachine>(s.turn_machine);
  machine->with_system_prompt_ready(std::move(prompt_ready));
  boost::asio::awaitable<bool> settling = internal::settle_sandbox_prompt(
      config, s.tool_registry, std::move(machine), tool_backends, std::move(sandbox_probe),
      std::move(recall), provider_search, delegation, s.surface, std::move(prompt_settled),
      std::move(shell_settled));
  if (!long_running) async::spawn(executor, std::move(settling));  // runs on, detached

  // 32. Metrics and telemetry.
  internal::start_telemetry(s, blocking, executor);

  // The launch token and, in cookie mode, the signing secret: for the
  // modes that listen on HTTP only.
  if (serves_http) {
    auto auth = build_auth_state(s.config, serve);
    if (!auth) {
      base::Error failed = co_await kill_mcp_children_after_failed_start(
          std::move(auth.error()), s.mcp_manager, s.project_mcp);
      co_return base::Fail(std::move(failed));
    }
    s.auth = std::move(*auth);
  }
  if (long_running) {
    // The settings watcher rebuilds the prompt with the probe's answer.
    const bool network_sandbox = co_await std::move(settling);
    // 35. The settings watcher and the channel model sync.
    internal::start_reload_tasks(s, blocking, executor, network_sandbox,
                                 delegation);
  }
  // 36. The uploads.
  if (serves_http) internal::build_file_store(s, blocking, executor);

  // 37. Hand-over.
  if (!s.jobs) {
    base::Error missing("job registry must be set after services construction");
    base::Error failed = co_await kill_mcp_children_after_failed_start(
        std::move(missing), s.mcp_manager, s.project_mcp);
    co_return base::Fail(std::move(failed));
  }
  co_return s;
}

}  // namespace brelm::app
