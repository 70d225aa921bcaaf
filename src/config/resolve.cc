/*
 * Turns the parsed settings.yaml and config.yaml records into the `Config` the program runs on.
 * Sections are set back to their defaults first and then overwritten key by key with what the
 * document holds, so applying a second document to the same `Config` leaves no resolved value
 * behind from the first. `apply_settings` and `apply_config_yaml` write disjoint sections and can
 * run in either order. Out-of-range `code_mode` values are returned as errors, while a zero period
 * or pool size is raised to 1 with a warning.
 */
#include "config/resolve.h"

#include <fmt/format.h>

#include "base/escape.h"
#include "base/utf8.h"
#include "config/documents.h"
#include "log/log.h"
#include "serde/error.h"

namespace brelm::config {

namespace {

constexpr std::string_view kTarget = "config::loader";

// A period of 0 would make its task spin; it reads as 1 with a warning.
uint64_t at_least_one(uint64_t value, std::string_view what) {
  if (value != 0) return value;
  // `what` names both file and key, giving for example "settings.yaml
  // tool_system.parallel_pool_size is 0 -- using 1".
  BRELM_WARN(kTarget, fmt::format("{} is 0 -- using 1", what));
  return 1;
}

// Both ends are inclusive: for `yield_time_ms` 100 passes, and 99 gives "99 is out of range [100,
// 600000]".
base::Result<void, CodeModeError> check_range(std::string_view field, uint64_t value,
                                              uint64_t lo, uint64_t hi) {
  if (value >= lo && value <= hi) return {};
  return base::Fail(CodeModeError{std::string(field),
                                  fmt::format("{} is out of range [{}, {}]", value, lo, hi)});
}

// Rejects only blank patterns; glob syntax is not examined. An empty list passes, and accepted
// patterns keep any surrounding white space because the trimmed text serves the test alone.
base::Result<void, CodeModeError> check_patterns(std::string_view field,
                                                 const std::vector<std::string>& patterns) {
  for (const std::string& p : patterns) {
    if (base::trim_white_space(p).empty()) {
      return base::Fail(CodeModeError{std::string(field), "empty glob pattern"});
    }
  }
  return {};
}

}  // namespace

std::string CodeModeError::display() const {
  // The "code_mode." prefix is added here, so `field` must be passed without it: "limits.heap_mb"
  // with 8 reads "invalid code_mode.limits.heap_mb: 8 is out of range [16, 1024]".
  return fmt::format("invalid code_mode.{}: {}", field, message);
}

std::string CodeModeError::debug_string() const {
  // Doubled braces are fmt's spelling of one literal brace.
  return fmt::format("CodeModeError {{ field: \"{}\", message: \"{}\" }}",
                     base::escape_debug(field), base::escape_debug(message));
}

std::vector<ProviderProfile> resolve_llm(const SettingsYaml& settings) {
  // A missing section, a missing key and an empty list all give the same empty vector.
  if (settings.llm && settings.llm->providers) return *settings.llm->providers;
  return {};
}

base::Result<CodeModeConfig, CodeModeError> resolve_code_mode(const SettingsYaml& settings) {
  CodeModeConfig out;
  // Without the section the defaults are returned unchecked. With it, the checks below see the
  // merged record, so each default must lie within its range or a file setting some unrelated key
  // would be rejected.
  if (!settings.code_mode) return out;
  const CodeModeYaml& y = *settings.code_mode;
  if (y.tool_mode) out.tool_mode = *y.tool_mode;
  if (y.host_path) out.host_path = std::filesystem::path(*y.host_path);
  if (y.yield_time_ms) out.yield_time_ms = *y.yield_time_ms;
  if (y.max_output_tokens) out.max_output_tokens = *y.max_output_tokens;
  if (y.limits) {
    if (y.limits->heap_mb) out.limits.heap_mb = *y.limits->heap_mb;
    if (y.limits->cpu_secs) out.limits.cpu_secs = *y.limits->cpu_secs;
    if (y.limits->wall_secs) out.limits.wall_secs = *y.limits->wall_secs;
    if (y.limits->max_nested_calls) out.limits.max_nested_calls = *y.limits->max_nested_calls;
  }
  if (y.tools) {
    // A written list replaces the default list whole; the two are not merged.
    if (y.tools->allow) out.tools.allow = *y.tools->allow;
    if (y.tools->deny) out.tools.deny = *y.tools->deny;
  }
  if (y.allow_unconfined) out.allow_unconfined = *y.allow_unconfined;

  if (auto st = check_range("yield_time_ms", out.yield_time_ms, 100, 600000); !st) {
    return base::Fail(std::move(st).error());
  }
  if (auto st = check_range("max_output_tokens", out.max_output_tokens, 100, 200000); !st) {
    return base::Fail(std::move(st).error());
  }
  if (auto st = check_range("limits.heap_mb", out.limits.heap_mb, 16, 1024); !st) {
    return base::Fail(std::move(st).error());
  }
  if (auto st = check_range("limits.cpu_secs", out.limits.cpu_secs, 1, 600); !st) {
    return base::Fail(std::move(st).error());
  }
  if (auto st = check_range("limits.max_nested_calls", out.limits.max_nested_calls, 1, 100000);
      !st) {
    return base::Fail(std::move(st).error());
  }
  // Equal values pass. A file that sets just one of the two is compared against the other's
  // default, so raising `cpu_secs` alone can produce an error naming `wall_secs`. With 100 and 50
  // written, the message is "50 must be >= limits.cpu_secs (100)". Without a `limits` section both
  // are defaults and the test is skipped.
  if (y.limits && out.limits.wall_secs < out.limits.cpu_secs) {
    return base::Fail(CodeModeError{
        "limits.wall_secs", fmt::format("{} must be >= limits.cpu_secs ({})",
                                        out.limits.wall_secs, out.limits.cpu_secs)});
  }
  if (auto st = check_patterns("tools.allow", out.tools.allow); !st) {
    return base::Fail(std::move(st).error());
  }
  if (auto st = check_patterns("tools.deny", out.tools.deny); !st) {
    return base::Fail(std::move(st).error());
  }
  return out;
}

WebSearchConfig resolve_web_search(const SettingsYaml& settings) {
  WebSearchConfig out;
  if (!settings.web_search) return out;
  if (settings.web_search->backend) {
    out.backend = *settings.web_search->backend;
    // Set even when the file names the default backend, so an explicit choice can be told from
    // none.
    out.backend_chosen = true;
  }
  out.max_results = settings.web_search->max_results;
  out.max_uses = settings.web_search->max_uses;
  return out;
}

base::Result<void, CodeModeError> apply_settings(const SettingsYaml& s, Config& config) {
  // Resolved into a local before anything is written: the early return is what leaves `config`
  // untouched on an error, so no assignment may move above it.
  auto code_mode = resolve_code_mode(s);
  if (!code_mode) return base::Fail(std::move(code_mode).error());

  config.llm_providers = resolve_llm(s);
  config.code_mode = std::move(*code_mode);
  config.web_search = resolve_web_search(s);

  SecurityConfig& sec = config.security;
  // Reset before the overlay, so that a key deleted from the file returns to its default on a
  // reload instead of keeping the earlier value.
  sec = SecurityConfig{};
  if (s.security) {
    if (s.security->sandbox_mode) sec.sandbox_mode = *s.security->sandbox_mode;
    if (s.security->approval_policy) sec.approval_policy = *s.security->approval_policy;
    if (s.security->mcp_tools_approval) sec.mcp_tools_approval = *s.security->mcp_tools_approval;
    sec.extra_protected_write_paths = s.security->extra_protected_write_paths;
    sec.extra_deny_read = s.security->extra_deny_read;
  }

  config.tool_system = ToolSystemConfig{};
  if (s.tool_system) {
    if (s.tool_system->parallel_pool_size) {
      config.tool_system.parallel_pool_size = at_least_one(
          *s.tool_system->parallel_pool_size, "settings.yaml tool_system.parallel_pool_size");
    }
    if (s.tool_system->timeout_secs) config.tool_system.timeout_secs = *s.tool_system->timeout_secs;
  }

  config.context.compaction_auto = true;
  // Section, subsection and key may each be absent; only an explicit false turns this off.
  if (s.context && s.context->compaction && s.context->compaction->auto_compact) {
    config.context.compaction_auto = *s.context->compaction->auto_compact;
  }

  config.system_prompt.include_harness_identity = true;
  config.system_prompt.include_runtime_context = true;
  if (s.system_prompt) {
    if (s.system_prompt->include_harness_identity) {
      config.system_prompt.include_harness_identity = *s.system_prompt->include_harness_identity;
    }
    if (s.system_prompt->include_runtime_context) {
      config.system_prompt.include_runtime_context = *s.system_prompt->include_runtime_context;
    }
  }

  config.session_title.all_prompts =
      s.session_title && s.session_title->cadence == SessionTitleCadenceYaml::kAllPrompts;

  config.telemetry = TelemetryConfig{};
  if (s.telemetry) {
    if (s.telemetry->backend) config.telemetry.backend = *s.telemetry->backend;
    config.telemetry.endpoint = s.telemetry->endpoint;
  }

  config.shell.pwsh_path.reset();
  if (s.shell && s.shell->pwsh_path) config.shell.pwsh_path = *s.shell->pwsh_path;

  config.subagent = SubagentConfig{};
  if (s.subagent) {
    if (s.subagent->max_depth) config.subagent.max_depth = *s.subagent->max_depth;
    if (s.subagent->background_mode) config.subagent.background_mode = *s.subagent->background_mode;
  }

  // An absent key and a written 0 come out the same here. For the next limit they differ: absent
  // gives the constant, a written 0 stays 0.
  config.agent_loop.max_steps_per_turn =
      s.agent_loop && s.agent_loop->max_steps_per_turn ? *s.agent_loop->max_steps_per_turn : 0;
  config.agent_loop.max_background_turns_per_run =
      s.agent_loop && s.agent_loop->max_background_turns_per_run
          ? *s.agent_loop->max_background_turns_per_run
          : AgentLoopConfig::kDefaultMaxBackgroundTurnsPerRun;

  config.bash_env.env_forward = s.bash_env ? s.bash_env->env_forward : std::vector<std::string>{};

  // The second test is for presence and the last reads the value; without the last, an explicit
  // false would count as true.
  config.todo.allow_parallel_in_progress =
      s.todo && s.todo->allow_parallel_in_progress && *s.todo->allow_parallel_in_progress;
  return {};
}

void apply_config_yaml(const ConfigYaml& doc, const std::filesystem::path& home,
                       Config& config) {
  // An absent section becomes an empty record, so the code below tests each key at one level only.
  // The later sections do the same.
  const PathsYaml paths = doc.paths.value_or(PathsYaml{});
  std::filesystem::path base = paths.home ? std::filesystem::path(*paths.home) : home;
  // Must precede the single overrides, which it would otherwise overwrite. With `paths.home` /b
  // and `log_dir` /c, the log directory is /c and the others derive from /b.
  config.paths = PathsConfig::under(base);
  if (paths.session_dir) config.paths.session_dir = *paths.session_dir;
  if (paths.settings_file) config.paths.settings_file = *paths.settings_file;
  if (paths.log_dir) config.paths.log_dir = *paths.log_dir;
  if (paths.cache_dir) config.paths.cache_dir = *paths.cache_dir;
  if (paths.preset_dir) config.paths.preset_dir = *paths.preset_dir;

  const ServerYaml server = doc.server.value_or(ServerYaml{});
  config.server = ServerConfig{};
  if (server.host) config.server.host = *server.host;
  if (server.port) config.server.port = *server.port;
  if (server.max_body_size) config.server.max_body_size = *server.max_body_size;
  if (server.cors_enabled) config.server.cors_enabled = *server.cors_enabled;
  if (server.cors_allowed_origins) config.server.cors_allowed_origins = *server.cors_allowed_origins;
  if (server.allowed_origins) config.server.allowed_origins = *server.allowed_origins;

  const PersistenceYaml persistence = doc.persistence.value_or(PersistenceYaml{});
  config.persistence = PersistenceConfig{};
  if (persistence.session_log_format) {
    config.persistence.session_log_format = *persistence.session_log_format;
  }
  if (persistence.crash_repair) config.persistence.crash_repair = *persistence.crash_repair;

  const LogYaml log = doc.log.value_or(LogYaml{});
  config.log = LogConfig{};
  if (log.filter) config.log.filter = *log.filter;
  if (log.format) config.log.format = *log.format;
  if (log.file) config.log.file = *log.file;
  if (log.file_filter) config.log.file_filter = *log.file_filter;
  if (log.file_format) config.log.file_format = *log.file_format;
  if (log.file_max_files) config.log.file_max_files = *log.file_max_files;

  const IntervalsYaml iv = doc.intervals.value_or(IntervalsYaml{});
  config.intervals = IntervalsConfig{};
  if (iv.settings_poll_secs) {
    config.intervals.settings_poll_secs =
        at_least_one(*iv.settings_poll_secs, "config.yaml intervals.settings_poll_secs");
  }
  if (iv.preset_model_sync_secs) {
    config.intervals.preset_model_sync_secs =
        at_least_one(*iv.preset_model_sync_secs, "config.yaml intervals.preset_model_sync_secs");
  }
  if (iv.file_cleanup_secs) {
    config.intervals.file_cleanup_secs =
        at_least_one(*iv.file_cleanup_secs, "config.yaml intervals.file_cleanup_secs");
  }
  // Not passed through `at_least_one`, unlike the three periods above: a written 0 stays 0.
  if (iv.file_orphan_max_age_secs) {
    config.intervals.file_orphan_max_age_secs = *iv.file_orphan_max_age_secs;
  }

  config.credentials.reset();
  if (doc.credentials && doc.credentials->store.config) {
    // `std::get` throws when the variant holds another alternative, so a further kind of store has
    // to be told apart before this line.
    const auto& file = std::get<CredentialFileStore>(doc.credentials->store.config->value);
    if (file.path) config.credentials = *file.path;
  }

  config.network = NetworkConfig{};
  if (doc.network) {
    if (doc.network->insecure_skip_tls_verify) {
      config.network.insecure_skip_tls_verify = *doc.network->insecure_skip_tls_verify;
    }
    const auto& ca = doc.network->extra_ca_file;
    // A blank value counts as unset; any other is stored untrimmed.
    if (ca && !base::trim_white_space(*ca).empty()) config.network.extra_ca_file = *ca;
  }
}

}  // namespace brelm::config
