// The process configuration record and its compiled defaults.
//
// `Config` is the one in-memory record of the configuration: the home
// directory and its sub-directories, the server's listen settings, logging,
// the session-log format, timers, network and credential settings from
// config.yaml, and the resolved sections of settings.yaml. A default-built
// `Config` (or `Config::defaults()`) holds every compiled default without
// reading anything; the loader (loader.h) fills it from the two files.
//
// A plain value: copying it copies every list and text (a deep copy). At run
// time it is shared behind a reader-writer lock by its owner; the settings
// reload replaces whole sections under the write lock.
//
// Secrets: the record holds none itself apart from `llm_providers` headers;
// log those through describe_for_log (llm.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/enums.h"
#include "config/llm.h"
#include "protocol/naming.h"

namespace brelm::config {

struct PathsConfig {
  std::filesystem::path home{protocol::product::kProjectDirName};
  std::filesystem::path session_dir =
      std::filesystem::path(protocol::product::kProjectDirName) / "sessions";
  std::filesystem::path settings_file =
      std::filesystem::path(protocol::product::kProjectDirName) / "settings.yaml";
  std::filesystem::path log_dir =
      std::filesystem::path(protocol::product::kProjectDirName) / "logs";
  std::filesystem::path cache_dir =
      std::filesystem::path(protocol::product::kProjectDirName) / "cache";
  std::filesystem::path preset_dir =
      std::filesystem::path(protocol::product::kProjectDirName) / "presets";
  // The files this configuration was read from, as the loader named them:
  // the configuration file, then the settings file.
  std::vector<std::filesystem::path> read_from{};

  // The paths under `home`, each with its last component.
  static PathsConfig under(const std::filesystem::path& home);
  friend bool operator==(const PathsConfig&, const PathsConfig&) = default;
};

struct ServerConfig {
  std::string host = "127.0.0.1";
  std::vector<std::string> cors_allowed_origins{};
  std::vector<std::string> allowed_origins{};
  uint64_t max_body_size = 10485760;  // bytes
  uint16_t port = 8080;
  bool cors_enabled = false;
  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

struct PersistenceConfig {
  std::string session_log_format = "jsonl";
  bool crash_repair = true;
  friend bool operator==(const PersistenceConfig&, const PersistenceConfig&) = default;
};

struct LogConfig {
  std::string filter = "warn";       // console
  std::string file_filter = "debug";  // rolling file
  uint64_t file_max_files = 14;
  bool file = true;
  LogFormat format = LogFormat::kPretty;
  LogFormat file_format = LogFormat::kJson;
  friend bool operator==(const LogConfig&, const LogConfig&) = default;
};

// Periods and ages in seconds. The loader never leaves a period at 0 (a
// zero period would spin); it reads 0 as 1 with a warning.
struct IntervalsConfig {
  uint64_t settings_poll_secs = 5;
  uint64_t preset_model_sync_secs = 3600;
  uint64_t file_cleanup_secs = 3600;
  uint64_t file_orphan_max_age_secs = 86400;
  friend bool operator==(const IntervalsConfig&, const IntervalsConfig&) = default;
};

struct NetworkConfig {
  // Absent also when the file gives an empty or all-blank text.
  std::optional<std::filesystem::path> extra_ca_file{};
  // Kept as written; TLS verification is only disabled from the command line.
  bool insecure_skip_tls_verify = false;
  friend bool operator==(const NetworkConfig&, const NetworkConfig&) = default;
};

struct ToolSystemConfig {
  uint64_t parallel_pool_size = 10;  // never 0: the loader reads 0 as 1
  uint64_t timeout_secs = 120;       // 0: no time limit
  friend bool operator==(const ToolSystemConfig&, const ToolSystemConfig&) = default;
};

struct ContextConfig {
  bool compaction_auto = true;
  friend bool operator==(const ContextConfig&, const ContextConfig&) = default;
};

// Handed whole to the system-prompt registry, which always registers the
// two persona texts and the harness identity only when switched on.
struct SystemPromptConfig {
  std::string persona_prefix{};
  std::string persona_suffix{};
  bool include_harness_identity = true;
  bool include_runtime_context = true;
  friend bool operator==(const SystemPromptConfig&, const SystemPromptConfig&) = default;
};

struct WebSearchConfig {
  std::optional<uint64_t> max_results{};
  std::optional<uint32_t> max_uses{};
  WebSearchBackendYaml backend = WebSearchBackendYaml::kServerTools;
  // settings.yaml names the backend; false where it is the default.
  bool backend_chosen = false;
  friend bool operator==(const WebSearchConfig&, const WebSearchConfig&) = default;
};

struct CodeModeTools {
  std::vector<std::string> allow{};  // glob patterns, kept untrimmed
  std::vector<std::string> deny{};
  friend bool operator==(const CodeModeTools&, const CodeModeTools&) = default;
};

struct CodeModeLimits {
  uint32_t heap_mb = 256;
  uint32_t cpu_secs = 60;
  uint32_t wall_secs = 1800;
  uint32_t max_nested_calls = 500;
  friend bool operator==(const CodeModeLimits&, const CodeModeLimits&) = default;
};

struct CodeModeConfig {
  CodeModeTools tools{};
  std::optional<std::filesystem::path> host_path{};
  uint64_t yield_time_ms = 10000;
  CodeModeLimits limits{};
  uint32_t max_output_tokens = 10000;
  ToolMode tool_mode = ToolMode::kNative;
  bool allow_unconfined = false;
  friend bool operator==(const CodeModeConfig&, const CodeModeConfig&) = default;
};

struct SessionTitleConfig {
  bool all_prompts = false;  // false: a title from the first prompt only
  friend bool operator==(const SessionTitleConfig&, const SessionTitleConfig&) = default;
};

struct TelemetryConfig {
  std::optional<std::string> endpoint{};
  TelemetryBackend backend = TelemetryBackend::kLocal;

  // The base URL telemetry goes to: the trimmed endpoint when it is not
  // blank, else the built-in intake; trailing "/" removed; absent when
  // nothing remains.
  std::optional<std::string> resolved_endpoint() const;
  friend bool operator==(const TelemetryConfig&, const TelemetryConfig&) = default;
};

// Which modes clients may choose; the executable may narrow it after
// loading.
struct BuildProfile {
  std::vector<AgentMode> allowed_agent_modes = {AgentMode::kStandard, AgentMode::kMinimal};
  std::vector<SandboxMode> allowed_sandbox_modes = {
      SandboxMode::kReadOnly, SandboxMode::kWorkspaceWrite, SandboxMode::kDangerFullAccess};
  std::vector<ApprovalPolicy> allowed_approval_policies = {ApprovalPolicy::kAsk,
                                                           ApprovalPolicy::kNever};
  bool custom_llm_providers = true;
  bool preset_llm_providers = true;
  bool behavior_trace = true;
  friend bool operator==(const BuildProfile&, const BuildProfile&) = default;
};

struct SecurityConfig {
  std::vector<std::string> extra_deny_read{};
  std::vector<std::string> extra_protected_write_paths{};
  AgentMode agent_mode = AgentMode::kStandard;  // set per session
  ApprovalPolicy approval_policy = ApprovalPolicy::kAsk;
  SandboxMode sandbox_mode = SandboxMode::kWorkspaceWrite;
  McpToolsApproval mcp_tools_approval = McpToolsApproval::kAsk;
  friend bool operator==(const SecurityConfig&, const SecurityConfig&) = default;
};

// Per-session values that neither file sets; the executable fills them for
// a session (for example when it restores one from its log) and the session
// actor copies them into each turn.
struct SessionGroup {
  std::optional<std::string> agent_preset{};
  std::optional<std::string> parent_session{};
  bool plan_mode = false;
  std::optional<std::string> cwd{};  // the session's working directory
  friend bool operator==(const SessionGroup&, const SessionGroup&) = default;
};

struct SubagentConfig {
  uint32_t max_depth = 1;
  SubagentBackgroundMode background_mode = SubagentBackgroundMode::kContinuable;
  bool continuable() const { return background_mode == SubagentBackgroundMode::kContinuable; }
  friend bool operator==(const SubagentConfig&, const SubagentConfig&) = default;
};

struct AgentLoopConfig {
  // Consecutive identical tool-call batches at which a repeat reminder is
  // injected: a short one at the first count, a listing one at each later.
  std::vector<uint32_t> repeat_reminder_counts = {3, 5, 8};
  // Bytes of one call's arguments quoted in the listing.
  uint64_t repeat_reminder_max_args_bytes = 500;
  uint64_t max_steps_per_turn = 0;  // 0: no cap
  // Turns a headless run follows after its first, started by the results
  // of the subagents it sent to the background; 0: no cap.
  uint64_t max_background_turns_per_run = kDefaultMaxBackgroundTurnsPerRun;
  static constexpr uint64_t kDefaultMaxBackgroundTurnsPerRun = 50;
  friend bool operator==(const AgentLoopConfig&, const AgentLoopConfig&) = default;
};

struct BashEnvConfig {
  std::vector<std::string> env_forward{};
  friend bool operator==(const BashEnvConfig&, const BashEnvConfig&) = default;
};

struct ShellConfig {
  std::optional<std::filesystem::path> pwsh_path{};
  friend bool operator==(const ShellConfig&, const ShellConfig&) = default;
};

struct TodoConfig {
  bool allow_parallel_in_progress = false;
  friend bool operator==(const TodoConfig&, const TodoConfig&) = default;
};

struct Config {
  PathsConfig paths{};
  ServerConfig server{};
  PersistenceConfig persistence{};
  LogConfig log{};
  IntervalsConfig intervals{};
  // The credential file; absent: ".credentials.yaml" in the home directory.
  std::optional<std::filesystem::path> credentials{};
  NetworkConfig network{};
  std::vector<ProviderProfile> llm_providers{};
  ToolSystemConfig tool_system{};
  ContextConfig context{};
  SystemPromptConfig system_prompt{};
  WebSearchConfig web_search{};
  CodeModeConfig code_mode{};
  SessionTitleConfig session_title{};
  TelemetryConfig telemetry{};
  BuildProfile build_profile{};
  SecurityConfig security{};
  SessionGroup session{};
  SubagentConfig subagent{};
  AgentLoopConfig agent_loop{};
  BashEnvConfig bash_env{};
  ShellConfig shell{};
  TodoConfig todo{};

  // Copying, moving, destroying and comparing the record are compiled once,
  // in config.cc, rather than in every file that handles a Config.
  Config();
  Config(const Config&);
  Config(Config&&) noexcept;
  Config& operator=(const Config&);
  Config& operator=(Config&&) noexcept;
  ~Config();

  // Every compiled default; the same as a default-built record.
  static Config defaults() { return Config{}; }
  friend bool operator==(const Config&, const Config&);
};

}  // namespace brelm::config
