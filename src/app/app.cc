#include "app/app.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <system_error>
#include <utility>

#include "actor/registry.h"
#include "agent/machine.h"
#include "async/runtime.h"
#include "auth/file_store.h"
#include "auth/token_exchange.h"
#include "base/escape.h"
#include "base/text_file.h"
#include "builtin/builtin.h"
#include "file_tools/file_tools.h"
#include "file_tools/local_fs.h"
#include "http/tls_policy.h"
#include "log/log.h"
#include "persistence/factory.h"
#include "prompt/compaction.h"
#include "prompt/instructions.h"
#include "prompt/registry.h"
#include "routes/builder.h"
#include "routes/registry.h"
#include "tools/job_registry.h"
#include "tools/registry.h"
#include "prompt/tool_guidance.h"
#include "routes/default_model.h"
#include "routes/models_cache.h"
#include "security/paths.h"
#include "settings/writer.h"
#include "shell/local_shell.h"
#include "tools/in_memory_job_registry.h"
#include "tools/security_wiring.h"
#include "web_tools/http_fetch.h"
#include "web_tools/tavily.h"

namespace brelm::app {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "brelm::app";
constexpr const char* kDisplayName = "Y-Lorn";
constexpr const char* kVersion = "0.3.0";
constexpr std::string_view kNoCredential =
    "no credential configured -- set an API key or sign in to activate this route";

void warn_on_stderr(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::optional<config::LogFormat> log_format_named(std::string_view name) {
  if (name == "pretty") return config::LogFormat::kPretty;
  if (name == "json") return config::LogFormat::kJson;
  if (name == "compact") return config::LogFormat::kCompact;
  return std::nullopt;
}

log::LogFormat to_log_format(config::LogFormat f) {
  switch (f) {
    case config::LogFormat::kJson: return log::LogFormat::json;
    case config::LogFormat::kCompact: return log::LogFormat::compact;
    case config::LogFormat::kPretty: break;
  }
  return log::LogFormat::pretty;
}

// Paths compared component by component: "/a//b/" equals "/a/b".
bool same_path(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  for (;;) {
    while (ia != a.end() && ia->empty()) ++ia;
    while (ib != b.end() && ib->empty()) ++ib;
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (*ia != *ib) return false;
    ++ia;
    ++ib;
  }
}

std::string allowed(bool on) { return on ? "allowed" : "denied"; }

// Step 24's remedy for a dormant route.
std::string dormant_remedy(const routes::ConfigurableProvider& route,
                           const std::vector<config::ProviderProfile>& profiles,
                           const routes::catalog::Catalog& presets) {
  const std::string reason = route.error.value_or("");
  if (reason != kNoCredential) return reason;
  const config::ProviderProfile* profile = nullptr;
  for (const auto& p : profiles) {
    if (p.id == route.id) profile = &p;
  }
  if (profile == nullptr) return reason;
  const config::LlmPresetChannel* channel = nullptr;
  if (profile->provider && profile->channel) {
    if (const auto* preset = routes::catalog::find_preset(presets, *profile->provider)) {
      for (const auto& c : preset->channels) {
        if (c.id == *profile->channel) channel = &c;
      }
    }
  }
  const auto ref = config::api_key_ref(*profile, channel);
  if (!ref) return "sign in to activate this route (settings -> sign in)";
  return fmt::format("set an API key for credential `{}` to activate this route", *ref);
}

}  // namespace

AppServices::AppServices() = default;
AppServices::AppServices(AppServices&&) noexcept = default;
AppServices& AppServices::operator=(AppServices&&) noexcept = default;
AppServices::~AppServices() = default;

void apply_console_defaults(config::Config& config, const Cli& cli, bool filter_from_file,
                            bool format_from_file) {
  if (std::holds_alternative<StdioMode>(cli.mode)) {
    if (!filter_from_file) config.log.filter = "warn";
    if (!format_from_file) config.log.format = config::LogFormat::kCompact;
  } else if (const auto* run = std::get_if<RunMode>(&cli.mode)) {
    if (run->args.quiet) {
      config.log.filter = "error";
    } else if (run->args.verbose) {
      config.log.filter = "debug";
    } else if (!filter_from_file) {
      config.log.filter = "warn";
    }
  }
}

void merge_command_line(config::Config& config, const Cli& cli, const ServeArgs& serve,
                        const std::function<void(const std::string&)>& warn) {
  if (serve.port) config.server.port = *serve.port;
  if (serve.host) config.server.host = *serve.host;
  if (serve.cors) config.server.cors_enabled = *serve.cors;
  for (const std::string& origin : serve.allow_origin) {
    auto& list = config.server.allowed_origins;
    if (std::find(list.begin(), list.end(), origin) == list.end()) list.push_back(origin);
  }
  for (const fs::path& path : serve.deny_read) {
    auto& list = config.security.extra_deny_read;
    const bool known = std::any_of(list.begin(), list.end(),
                                   [&](const std::string& p) { return same_path(p, path); });
    if (!known) list.push_back(path.string());
  }
  // The console filter of the command line wins over the subcommand's
  // defaults, --quiet/--verbose and config.yaml alike.
  if (cli.log_filter) config.log.filter = *cli.log_filter;
  if (cli.log_format) {
    if (auto format = log_format_named(*cli.log_format)) {
      config.log.format = *format;
    } else {
      warn(fmt::format(
          "warning: unknown log format {} -- ignoring --log-format (expected pretty, json, or "
          "compact)",
          base::quote_debug(*cli.log_format)));
    }
  }
  if (cli.log_file) config.log.file = *cli.log_file;
  if (cli.log_dir) config.paths.log_dir = *cli.log_dir;
  if (cli.session_dir) config.paths.session_dir = *cli.session_dir;
  if (cli.cache_dir) config.paths.cache_dir = *cli.cache_dir;
  if (cli.preset_dir) config.paths.preset_dir = *cli.preset_dir;
}

base::Expected<config::LoadedConfig> load_configuration(const Cli& cli) {
  fs::path home;
  if (cli.home) {
    home = *cli.home;
  } else {
    auto found = config::find_brelm_home(config::HomeEnvironment::process());
    if (!found) return base::Fail(base::Error(found.error().message).wrap("resolve brelm home"));
    home = std::move(*found);
  }
  config::ConfigLoader loader;
  loader.home = std::move(home);
  loader.config_path = cli.config;
  loader.settings_path = cli.settings;
  auto loaded = std::move(loader).load_with_log_flags();
  if (!loaded) return base::Fail(base::Error(loaded.error().message).wrap("load config"));
  return std::move(*loaded);
}

log::LogConfig log_config_of(const config::LogConfig& log) {
  log::LogConfig out;
  out.filter = log.filter;
  out.format = to_log_format(log.format);
  out.file = log.file;
  out.file_filter = log.file_filter;
  out.file_format = to_log_format(log.file_format);
  out.file_max_files = log.file_max_files;
  return out;
}

boost::asio::awaitable<bool> heal_default_model(const fs::path& settings_file,
                                                std::optional<config::ModelSelection> configured,
                                                const routes::LlmRegistry& registry,
                                                DefaultModelCell& cell,
                                                async::BlockingPool& blocking) {
  namespace dm = routes::default_model;
  const dm::ResolvedDefault resolved = dm::resolve_default_model(registry, configured);
  const config::ModelSelection selection = resolved.selection();
  const bool changed = cell.set(selection);
  if (!resolved.needs_persist(configured)) co_return changed;

  settings::LocalSettingsWriter writer(settings_file, blocking);
  if (resolved.kind == dm::ResolvedDefault::Kind::kNothingSelectable) {
    BRELM_WARN(kTarget,
               "llm.default no longer resolves and nothing is selectable -- clearing settings.yaml "
               "llm.default");
    auto written = co_await writer.set_default_model(std::nullopt);
    if (!written) {
      BRELM_WARN(kTarget, "failed to clear saved default model",
                 {{"error", written.error().message}});
    }
  } else {
    BRELM_WARN(kTarget, "llm.default no longer resolves -- healed settings.yaml llm.default",
               {{"provider", selection.provider}, {"model", selection.model}});
    auto written = co_await writer.set_default_model(selection);
    if (!written) {
      BRELM_WARN(kTarget, "failed to persist healed default model",
                 {{"error", written.error().message}});
    }
  }
  co_return changed;
}

boost::asio::awaitable<base::Expected<AppServices>> build_app_state(const Cli& cli,
                                                                    const ServeArgs& serve,
                                                                    async::Runtime& runtime) {
  AppServices s;
  async::BlockingPool& blocking = runtime.blocking();
  const auto executor = runtime.executor();

  // 1, 2. Home directory and configuration.
  auto loaded = load_configuration(cli);
  if (!loaded) co_return base::Fail(std::move(loaded.error()));
  s.config = std::move(loaded->config);
  config::Config& config = s.config;

  // 3, 4. Console defaults of the subcommand, then the command line.
  apply_console_defaults(config, cli, loaded->log_filter_from_file, loaded->log_format_from_file);
  merge_command_line(config, cli, serve, warn_on_stderr);

  // 5. The build profile compiled into this executable.
  config.build_profile.custom_llm_providers = false;
  config.build_profile.preset_llm_providers = true;
  config.build_profile.behavior_trace = true;

  // 6. Logging.
  auto guard = log::init_logging(log_config_of(config.log), config.paths.log_dir);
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

  // 7. TLS verification.
  if (serve.insecure_tls) {
    http::tls_policy::set_insecure(true);
    BRELM_WARN(kTarget,
               "outbound TLS certificate verification DISABLED (--insecure-tls) -- dev only; ALL "
               "outbound HTTPS calls accept invalid/expired certificates");
  } else if (config.network.insecure_skip_tls_verify) {
    BRELM_WARN(kTarget,
               "config.yaml `network.insecure_skip_tls_verify` is ignored (YL-01): TLS "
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
  s.route_handles = std::move(built.handles);

  // 14. Workspace root.
  if (cli.workspace) {
    s.workspace_root = *cli.workspace;
  } else {
    std::error_code ec;
    s.workspace_root = fs::current_path(ec);
    if (ec) {
      BRELM_WARN(kTarget, "cannot resolve cwd -- defaulting to '.'", {{"error", ec.message()}});
      s.workspace_root = ".";
    }
  }

  // 15. Local tool backends.
  builtin::BuiltinServices services;
  services.fs = std::make_shared<file_tools::LocalFs>(s.workspace_root.string(), blocking);
  const fs::path root = s.workspace_root;
  const auto sandbox_mode = config.security.sandbox_mode;
  auto probe = [root, sandbox_mode] {
    return shell::LocalShell::probe_sandboxed_shell(shell::ShellDialect::bash(), root,
                                                    sandbox_mode);
  };
  auto shell = co_await blocking.spawn_blocking(std::move(probe));
  shell->with_env_forward(config.bash_env.env_forward)
      .with_home(config.paths.home)
      .with_deny_read(tools::sensitive_read_roots(config))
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

  // 17. Stores and sinks: the job registry and the approval hub.
  s.jobs = tools::InMemoryJobRegistry::arc();
  auto [approval_sink, approvals, hub] = tools::HubApprovalSink::create();
  s.approval_sink = approval_sink;
  s.pending_approvals.emplace(std::move(approvals));
  s.approval_hub = hub;

  // 18. Built-in tools.
  services.jobs = s.jobs;
  services.continuable_background = config.subagent.continuable();
  s.tool_registry = std::make_shared<tools::ToolRegistry>();
  s.builtin_tools = builtin::register_all(*s.tool_registry, services);

  // 21. The default-model cell.
  s.default_model = std::make_shared<DefaultModelCell>();

  // 22. System prompt.
  const std::string base_url = fmt::format("http://{}:{}", config.server.host, config.server.port);
  const bool provider_search =
      config.web_search.backend == config::WebSearchBackendYaml::kServerTools;
  prompt::SystemPromptConfig prompt_config;
  prompt_config.persona_prefix = config.system_prompt.persona_prefix;
  prompt_config.persona_suffix = config.system_prompt.persona_suffix;
  prompt_config.include_harness_identity = config.system_prompt.include_harness_identity;
  prompt_config.include_runtime_context = config.system_prompt.include_runtime_context;
  // Only a runner that cuts the network off lets the prompt say so.
  const auto runner = shell->runner();
  prompt_config.sandbox_runner_available =
      runner && (*runner == security::SandboxRunner::kBwrap ||
                 *runner == security::SandboxRunner::kSeatbelt);
  s.system_prompt = std::make_shared<prompt::SystemPrompt>(std::move(prompt_config));
  prompt::register_tool_guidance(*s.system_prompt, *s.tool_registry, provider_search,
                                 config.subagent.continuable());
  prompt::register_web_surface(*s.system_prompt, base_url);

  // 23. Live routes.
  std::vector<std::string> live;
  for (const auto& p : s.llm_registry->list_providers()) live.push_back(p.route);
  if (live.empty()) {
    BRELM_WARN(kTarget,
               "no live LLM routes -- sessions will fail until a route is activated (see the "
               "per-route dormant warnings)");
  } else {
    BRELM_INFO(kTarget, "LLM providers registered", {{"providers", fmt::format("{}", fmt::join(live, ", "))}});
  }

  // 24. Dormant routes.
  for (const auto& route : s.llm_registry->list_configurable_providers()) {
    if (!route.error) continue;
    BRELM_WARN(kTarget, "LLM route dormant",
               {{"route", route.id},
                {"reason", *route.error},
                {"remedy", dormant_remedy(route, merged, s.presets)}});
  }

  // 25. Default model.
  const fs::path settings_file = config.paths.settings_file;
  auto read_default = [settings_file] { return config::reload_default_model(settings_file); };
  auto configured = co_await blocking.spawn_blocking(std::move(read_default));
  std::optional<config::ModelSelection> configured_default;
  if (configured) configured_default = std::move(*configured);
  co_await heal_default_model(settings_file, configured_default, *s.llm_registry,
                              *s.default_model, blocking);
  if (const auto chosen = s.default_model->get(); !chosen.provider.empty()) {
    BRELM_INFO(kTarget, "default model resolved for agent runtime",
               {{"provider", chosen.provider}, {"model", chosen.model}});
  }

  // 26. Compaction.
  s.compaction = std::make_shared<prompt::BasicCompactionEngine>(
      s.llm_registry, std::make_shared<prompt::HeadTailPruner>(), config.context.compaction_auto);

  // 28. Turn machine, the turn runner of every session.
  agent::TurnMachine::Parts parts;
  parts.llm_registry = s.llm_registry;
  parts.tools = *s.tool_registry;
  parts.services.fs = services.fs;
  parts.services.shell = services.shell;
  parts.services.web_fetch = services.web_fetch;
  parts.services.web_search = services.web_search;
  parts.services.jobs = s.jobs;
  parts.services.approval_sink = s.approval_sink;
  parts.services.guards = [](std::shared_ptr<tools::ReadLedger> ledger) {
    return std::vector<std::shared_ptr<tools::Guard>>{
        file_tools::ObservationGuard::arc(std::move(ledger))};
  };
  parts.compaction = s.compaction;
  parts.system_prompt = *s.system_prompt;
  parts.instruction_fs = std::make_shared<prompt::LocalInstructionFs>(blocking);
  parts.default_model = s.default_model->get();
  parts.blocking = &blocking;
  parts.executor = executor;
  auto machine = std::make_shared<agent::TurnMachine>(std::move(parts));
  if (provider_search) {
    const uint32_t max_uses = config.web_search.max_uses.value_or(10);
    machine->with_server_tools({llm::ServerTool{max_uses}});
    BRELM_DEBUG(kTarget, "web search: LLM server tool web_search declared",
                {{"max_uses", static_cast<uint64_t>(max_uses)}});
  }
  machine->with_user_instructions_path(config.paths.home / "AGENTS.md");
  s.turn_machine = std::move(machine);

  // 31. Session-log factory.
  std::error_code ec;
  fs::create_directories(config.paths.session_dir, ec);
  if (ec) {
    BRELM_WARN(kTarget, "cannot create session dir -- falling back to in-memory logs",
               {{"session_dir", config.paths.session_dir.string()}});
    s.log_factory = std::make_shared<persistence::InMemoryFactory>();
  } else {
    s.log_factory = std::make_shared<persistence::AsyncLocalFsFactory>(
        blocking,
        persistence::LocalFactoryOptions::from_config(config.paths.session_dir,
                                                      config.persistence));
    BRELM_DEBUG(kTarget, "session log factory: async local filesystem (JSONL)",
                {{"session_dir", config.paths.session_dir.string()}, {"behavior_trace", false}});
  }

  // 34. The registry of live sessions.
  s.actors = std::make_shared<actor::ActorRegistry>();

  co_return s;
}

}  // namespace brelm::app
