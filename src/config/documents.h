// The documents of config.yaml and settings.yaml, as the files say them.
//
// Every key is optional and stays absent when the file leaves it out or
// writes a null (~, null, Null, NULL, nothing after the colon, !!null);
// defaults are applied afterwards by the resolve steps (resolve.h), never
// while reading. Unknown keys are skipped, except in `persistence` and in
// `code_mode` with its `limits` and `tools`, which refuse them. A known key
// given twice in one mapping fails. The first error ends the reading of the
// whole document; its message carries the dotted key path and " at line L
// column C" (serde::Error::display).
//
// The one lenient place is `mcp` in settings.yaml: it is first read whole
// as a generic value (a key repeated anywhere inside still fails the
// document), then mapped; when the mapping fails the section is left absent
// and one warning is logged (target `config::types`, field `error`):
// "settings.yaml mcp section failed to parse -- ignoring it".
//
// The readers are pure apart from that warning, and may run concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/enums.h"
#include "config/llm.h"
#include "config/mcp.h"
#include "serde/serde.h"
#include "yaml/document.h"

namespace brelm::config {

// A file-system path as written: any scalar's text, no "~" expansion.
struct PathTextCodec {
  // Becomes the "expected ..." part of the error when the value is not a scalar: `paths: {home:
  // [a]}` fails with "expected path string", where a plain string field says "expected a string".
  static constexpr std::string_view expected = "path string";
  template <class S>
  static serde::Status read(S& s, std::string& out) {
    return s.read_string(out, expected);
  }
  template <class W>
  static void write(W& w, const std::string& v) {
    w.string(v);
  }
  static bool empty(const std::string& v) { return v.empty(); }
};

// ---- config.yaml -------------------------------------------------------------------

struct PathsYaml {
  // The six members share PathTextCodec through the descriptor below. `~/x` stays `~/x`, while a
  // bare `~` is a null and leaves the key absent.
  std::optional<std::string> home{};
  std::optional<std::string> session_dir{};
  std::optional<std::string> settings_file{};
  std::optional<std::string> log_dir{};
  std::optional<std::string> cache_dir{};
  std::optional<std::string> preset_dir{};
};

struct ServerYaml {
  std::optional<std::string> host{};
  // The type sets the range, so 65535 is the largest port. 0x1F90 is read as 8080 and 70000 fails
  // as an invalid value; 010 and '8080' fail as strings, since neither counts as an integer.
  std::optional<uint16_t> port{};
  // Described with Usize although it is stored as uint64_t, so a bad value is reported as
  // "expected usize".
  std::optional<uint64_t> max_body_size{};
  std::optional<bool> cors_enabled{};
  // Absent and empty are kept apart: nothing after the colon leaves the list absent, while `[]`
  // gives a present list without entries.
  std::optional<std::vector<std::string>> cors_allowed_origins{};
  std::optional<std::vector<std::string>> allowed_origins{};
};

struct PersistenceYaml {
  // Plain text at this stage, unlike the log formats: it is not matched against a set of names
  // while reading.
  std::optional<std::string> session_log_format{};
  std::optional<bool> crash_repair{};
};

struct LogYaml {
  std::optional<std::string> filter{};
  // The names are matched exactly: `json`, 'json' and a lone `!json` tag are accepted, `JSON` is
  // an unknown variant.
  std::optional<LogFormat> format{};
  // A switch, not a path. `True` is accepted, but `yes` is read as a string and fails.
  std::optional<bool> file{};
  std::optional<std::string> file_filter{};
  std::optional<LogFormat> file_format{};
  std::optional<uint64_t> file_max_files{};
};

struct IntervalsYaml {
  // No bounds are applied to these counts beyond the type's own: 0 and 18446744073709551615 are
  // both kept as written.
  std::optional<uint64_t> settings_poll_secs{};
  std::optional<uint64_t> preset_model_sync_secs{};
  std::optional<uint64_t> file_cleanup_secs{};
  std::optional<uint64_t> file_orphan_max_age_secs{};
};

// The credential file store; `path` as written (relative to the working
// directory of the process), absent: ".credentials.yaml" in the home.
struct CredentialFileStore {
  // Does not use PathTextCodec, and inside the tagged record a scalar keeps its YAML type: `path:
  // 5` fails as an integer, although `server: {host: 127}` is kept as "127".
  std::optional<std::string> path{};
};
// `credentials.store`, tagged by `type`; `file` is the one kind.
struct CredentialStoreConfig {
  std::variant<CredentialFileStore> value{};
};
// `store` may be left out, but not written as null.
struct CredentialStoreSetting {
  std::optional<CredentialStoreConfig> config{};
};
struct CredentialsConfig {
  // Deliberately not a std::optional: an optional member would take `store: ~` as absent, while
  // the wrapper's own codec refuses it.
  CredentialStoreSetting store{};
};

struct NetworkYaml {
  std::optional<bool> insecure_skip_tls_verify{};
  // Not trimmed: a quoted value of three spaces is read as three spaces, not as absent.
  std::optional<std::string> extra_ca_file{};
};

struct ConfigYaml {
  // Each section has two empty-looking states that the later steps can tell apart: `server:`
  // leaves the optional disengaged, `server: {}` engages it with a ServerYaml whose members are
  // absent.
  std::optional<PathsYaml> paths{};
  std::optional<ServerYaml> server{};
  std::optional<PersistenceYaml> persistence{};
  std::optional<LogYaml> log{};
  std::optional<IntervalsYaml> intervals{};
  std::optional<CredentialsConfig> credentials{};
  std::optional<NetworkYaml> network{};
};

// ---- settings.yaml -------------------------------------------------------------

struct LlmProfileYaml {
  // Order and repeats are kept. Two entries with the id `a` give two profiles; uniqueness is not
  // checked here.
  std::optional<std::vector<ProviderProfile>> providers{};
  // The member cannot carry the key's name because `default` is a C++ keyword; the descriptor
  // joins the two.
  std::optional<ModelSelection> default_model{};  // key `default`
};

struct SecurityYaml {
  std::optional<SandboxMode> sandbox_mode{};
  std::optional<ApprovalPolicy> approval_policy{};
  std::optional<McpToolsApproval> mcp_tools_approval{};
  // For both lists a missing key or nothing after the colon gives an empty vector, but
  // `extra_deny_read: ~` fails with "expected a sequence".
  std::vector<std::string> extra_protected_write_paths{};  // never absent
  std::vector<std::string> extra_deny_read{};              // never absent
};

struct ToolSystemYaml {
  std::optional<uint64_t> parallel_pool_size{};
  std::optional<uint64_t> timeout_secs{};
};

struct CompactionYaml {
  // `auto` is a C++ keyword, hence the other member name. `on` is a string to the reader and fails
  // here.
  std::optional<bool> auto_compact{};  // key `auto`
};
struct ContextYaml {
  std::optional<CompactionYaml> compaction{};
};

struct SystemPromptYaml {
  std::optional<bool> include_harness_identity{};
  std::optional<bool> include_runtime_context{};
};

struct WebSearchYaml {
  // `off` is one of the variant names and not a boolean, so it matches quoted or unquoted; `Off`
  // does not match.
  std::optional<WebSearchBackendYaml> backend{};
  // 64 bits wide, so 4294967296 is accepted here, while the 32-bit max_uses refuses the same
  // number as an invalid value.
  std::optional<uint64_t> max_results{};
  std::optional<uint32_t> max_uses{};
};

struct CodeModeLimitsYaml {
  std::optional<uint32_t> heap_mb{};
  std::optional<uint32_t> cpu_secs{};
  std::optional<uint32_t> wall_secs{};
  std::optional<uint32_t> max_nested_calls{};
};
struct CodeModeToolsYaml {
  // `allow: ~` leaves the list absent and `allow: []` gives a present, empty one. The two lists
  // are read independently, without a check for names that appear in both.
  std::optional<std::vector<std::string>> allow{};
  std::optional<std::vector<std::string>> deny{};
};
struct CodeModeYaml {
  // Spelled with an underscore, `code_only`; the hyphenated form is refused.
  // SubagentYaml::background_mode is the reverse: `one-shot` is accepted and `one_shot` refused.
  std::optional<ToolMode> tool_mode{};
  std::optional<CodeModeBackendKind> backend{};
  // `''` gives a present, empty string, whereas nothing after the colon leaves the member absent.
  std::optional<std::string> host_path{};
  // Wider than max_output_tokens below: 4294967296 fits here and fails there. One past the 64-bit
  // range, 18446744073709551616, is taken as floating point and fails as the wrong type.
  std::optional<uint64_t> yield_time_ms{};
  std::optional<uint32_t> max_output_tokens{};
  std::optional<CodeModeLimitsYaml> limits{};
  std::optional<CodeModeToolsYaml> tools{};
  std::optional<bool> allow_unconfined{};
};

struct SessionTitleYaml {
  std::optional<SessionTitleCadenceYaml> cadence{};
};
struct TelemetryYaml {
  std::optional<TelemetryBackend> backend{};
  // Not checked as a URL: `8080` is accepted and kept as "8080".
  std::optional<std::string> endpoint{};
};
struct SubagentYaml {
  std::optional<uint32_t> max_depth{};
  std::optional<SubagentBackgroundMode> background_mode{};
};
struct AgentLoopYaml {
  std::optional<uint64_t> max_steps_per_turn{};
  std::optional<uint64_t> max_background_turns_per_run{};
};
struct BashEnvYaml {
  // `bash_env: {}` fails with a missing field, while `bash_env:` merely leaves the section absent.
  // `env_forward:` followed by nothing gives an empty list. Scalar items keep their text, so 1
  // becomes "1" and `~` becomes "~".
  std::vector<std::string> env_forward{};  // required when the section is there
};
struct ShellYaml {
  std::optional<std::string> pwsh_path{};
};
struct TodoYaml {
  std::optional<bool> allow_parallel_in_progress{};
};

// The `mcp` key, read leniently: absent when the file leaves it out, writes
// a null, or holds a section that does not map.
struct LenientMcpSection {
  // The three cases look the same to a caller; the logged warning is the one sign that a section
  // was dropped.
  std::optional<McpConfig> config{};
};

struct SettingsYaml {
  std::optional<LlmProfileYaml> llm{};
  std::optional<SecurityYaml> security{};
  std::optional<ToolSystemYaml> tool_system{};
  std::optional<ContextYaml> context{};
  std::optional<SystemPromptYaml> system_prompt{};
  std::optional<WebSearchYaml> web_search{};
  std::optional<CodeModeYaml> code_mode{};
  std::optional<SessionTitleYaml> session_title{};
  std::optional<TelemetryYaml> telemetry{};
  // Held through the wrapper and not as an optional, so that LenientMcpCodec sees the value
  // itself, nulls included.
  LenientMcpSection mcp{};
  std::optional<SubagentYaml> subagent{};
  std::optional<AgentLoopYaml> agent_loop{};
  std::optional<BashEnvYaml> bash_env{};
  std::optional<ShellYaml> shell{};
  std::optional<TodoYaml> todo{};
};

// ---- readers ---------------------------------------------------------------------

// The root node of a parsed document, then the document's own failures (a
// syntax error further on, a second document). An empty document gives the
// record with every section absent.
serde::Result<ConfigYaml> read_config_yaml_document(const yaml::Document& doc);
// An explicit null differs from an empty document at the root: `~` fails with "expected struct
// SettingsYaml", while a file of comments or a bare `---` gives the empty record.
serde::Result<SettingsYaml> read_settings_yaml_document(const yaml::Document& doc);

// The whole text of settings.yaml; returns its error rather than a default.
serde::Result<SettingsYaml> read_settings_text(std::string_view text);
serde::Result<ConfigYaml> read_config_text(std::string_view text);

namespace detail {

// Stage 2 of the lenient `mcp` key: maps the generic value, or logs the
// warning and gives no section.
std::optional<McpConfig> map_lenient_mcp(const yaml::Value& value);

struct LenientMcpCodec {
  template <class S>
  static serde::Status read(S& s, LenientMcpSection& out) {
    // A null is settled before any mapping, so it clears the section without reaching
    // map_lenient_mcp and thus without a warning.
    auto n = s.take_null();
    if (!n) return serde::Fail(std::move(n).error());
    if (*n) {
      out.config.reset();
      return {};
    }
    // Decided at compile time by what the source offers. A source with read_yaml_value gets the
    // lenient two-stage reading; another source maps straight into McpConfig, and there a bad
    // section is an ordinary error.
    if constexpr (requires { s.read_yaml_value(); }) {
      auto v = s.read_yaml_value();
      // Leniency covers the mapping alone. A failure to read the raw value is passed up and ends
      // the document.
      if (!v) return serde::Fail(std::move(v).error());
      // Success is reported whether or not the section mapped, so the keys after `mcp` are still
      // read.
      out.config = map_lenient_mcp(*v);
      return {};
    } else {
      // Read into a local first, so a failed read leaves `out` as it was.
      McpConfig c;
      if (auto st = serde::read(s, c); !st) return st;
      out.config = std::move(c);
      return {};
    }
  }
  template <class W>
  static void write(W& w, const LenientMcpSection& v) {
    if (v.config) {
      serde::write(w, *v.config);
    } else {
      // read() above turns this null back into an absent section. In SettingsYaml the key is left
      // out instead, because its field is marked write_if_non_empty.
      w.null();
    }
  }
  // Looks at presence alone: an McpConfig that is there but holds nothing still counts as
  // non-empty and is written.
  static bool empty(const LenientMcpSection& v) { return !v.config; }
};

// `credentials.store`: the tagged record, never null.
struct StoreSettingCodec {
  template <class S>
  static serde::Status read(S& s, CredentialStoreSetting& out) {
    // There is no take_null step here, unlike in LenientMcpCodec: a null goes on to the tagged
    // record, which refuses it with "expected internally tagged enum CredentialStoreConfig".
    CredentialStoreConfig c;
    if (auto st = serde::read(s, c); !st) return st;
    out.config = std::move(c);
    return {};
  }
  template <class W>
  static void write(W& w, const CredentialStoreSetting& v) {
    if (v.config) {
      serde::write(w, *v.config);
    } else {
      // This null would not read back, since read() refuses it; write_if_non_empty on the `store`
      // field drops the key before it comes to that.
      w.null();
    }
  }
  static bool empty(const CredentialStoreSetting& v) { return !v.config; }
};

}  // namespace detail

}  // namespace brelm::config

namespace brelm::serde {

// Relies on an alias T for the record in the enclosing specialisation, and takes the default codec
// for the member's type. Fields that need another codec, such as path text or Usize, are spelled
// out with field<...>.
#define BRELM_F(key, member) field(key, &T::member)

// A descriptor joins a record to its keys: a member not listed in `fields` is neither read nor
// written. Written output follows the order of the table, not that of the file.
template <>
struct Describe<config::PathsYaml> {
  using T = config::PathsYaml;
  using P = config::PathTextCodec;
  static constexpr RecordOpts record{.name = "PathsYaml"};
  static constexpr auto fields = serde::Fields{
      field<P>("home", &T::home),           field<P>("session_dir", &T::session_dir),
      field<P>("settings_file", &T::settings_file), field<P>("log_dir", &T::log_dir),
      field<P>("cache_dir", &T::cache_dir), field<P>("preset_dir", &T::preset_dir),
  };
};

template <>
struct Describe<config::ServerYaml> {
  using T = config::ServerYaml;
  // The name shows up in messages: `server: ''` fails with "expected struct ServerYaml", so
  // renaming it changes what users and tests see.
  static constexpr RecordOpts record{.name = "ServerYaml"};
  static constexpr auto fields = serde::Fields{
      BRELM_F("host", host),
      BRELM_F("port", port),
      field<Usize>("max_body_size", &T::max_body_size),
      BRELM_F("cors_enabled", cors_enabled),
      BRELM_F("cors_allowed_origins", cors_allowed_origins),
      BRELM_F("allowed_origins", allowed_origins),
  };
};

template <>
struct Describe<config::PersistenceYaml> {
  using T = config::PersistenceYaml;
  // With kDeny a new member must also be added to the table below, or its key is refused. The
  // message lists the accepted keys in table order.
  static constexpr RecordOpts record{.name = "PersistenceYaml", .unknown = Unknown::kDeny};
  static constexpr auto fields = serde::Fields{
      BRELM_F("session_log_format", session_log_format),
      BRELM_F("crash_repair", crash_repair),
  };
};

template <>
struct Describe<config::LogYaml> {
  using T = config::LogYaml;
  static constexpr RecordOpts record{.name = "LogYaml"};
  static constexpr auto fields = serde::Fields{
      BRELM_F("filter", filter),
      BRELM_F("format", format),
      BRELM_F("file", file),
      BRELM_F("file_filter", file_filter),
      BRELM_F("file_format", file_format),
      field<Usize>("file_max_files", &T::file_max_files),
  };
};

template <>
struct Describe<config::IntervalsYaml> {
  using T = config::IntervalsYaml;
  static constexpr RecordOpts record{.name = "IntervalsYaml"};
  static constexpr auto fields = serde::Fields{
      BRELM_F("settings_poll_secs", settings_poll_secs),
      BRELM_F("preset_model_sync_secs", preset_model_sync_secs),
      BRELM_F("file_cleanup_secs", file_cleanup_secs),
      BRELM_F("file_orphan_max_age_secs", file_orphan_max_age_secs),
  };
};

template <>
struct Describe<config::CredentialFileStore> {
  using T = config::CredentialFileStore;
  static constexpr RecordOpts record{.name = "CredentialStoreConfig::File",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields = serde::Fields{BRELM_F("path", path)};
};

template <>
struct Describe<config::CredentialStoreConfig> {
  // Internal tagging puts `type` among the record's own keys, in any position: `{path: /c.yaml,
  // type: file}` works, as does the sequence form `[file, /c.yaml]`.
  static constexpr UnionOpts union_{.name = "CredentialStoreConfig",
                                    .style = Tagging::kInternal, .tag = "type"};
  static constexpr auto value = &config::CredentialStoreConfig::value;
  // These names go with the alternatives of the std::variant by position, so a new kind needs the
  // same index in both.
  static constexpr std::array variants = {Variant{"file"}};
};

template <>
struct Describe<config::CredentialsConfig> {
  using T = config::CredentialsConfig;
  static constexpr RecordOpts record{.name = "CredentialsConfig"};
  // defaulted() lets `store` be missing although the member is no optional; write_if_non_empty()
  // keeps it missing on output, so `credentials: {}` comes back unchanged.
  static constexpr auto fields = serde::Fields{
      field<config::detail::StoreSettingCodec>("store", &T::store)
          .defaulted()
          .write_if_non_empty(),
  };
};

template <>
struct Describe<config::NetworkYaml> {
  using T = config::NetworkYaml;
  static constexpr RecordOpts record{.name = "NetworkYaml"};
  static constexpr auto fields = serde::Fields{
      BRELM_F("insecure_skip_tls_verify", insecure_skip_tls_verify),
      BRELM_F("extra_ca_file", extra_ca_file),
  };
};

template <>
struct Describe<config::ConfigYaml> {
  using T = config::ConfigYaml;
  static constexpr RecordOpts record{.name = "ConfigYaml"};
  static constexpr auto fields = serde::Fields{
      BRELM_F("paths", paths),     BRELM_F("server", server),
      BRELM_F("persistence", persistence), BRELM_F("log", log),
      BRELM_F("intervals", intervals), BRELM_F("credentials", credentials),
      BRELM_F("network", network),
  };
};

template <>
struct Describe<config::LlmProfileYaml> {
  using T = config::LlmProfileYaml;
  static constexpr RecordOpts record{.name = "LlmProfileYaml"};
  static constexpr auto fields = serde::Fields{
      BRELM_F("providers", providers),
      BRELM_F("default", default_model),
  };
};

template <>
struct Describe<config::SecurityYaml> {
  using T = config::SecurityYaml;
  using PathList = VectorCodec<std::string, config::PathTextCodec>;
  static constexpr RecordOpts record{.name = "SecurityYaml"};
  // default_or_empty() still writes an empty list, so `security: {}` comes back with both lists as
  // `[]`. The items of extra_deny_read go through the path codec, and a nested sequence there
  // fails with "expected path string".
  static constexpr auto fields = serde::Fields{
      BRELM_F("sandbox_mode", sandbox_mode),
      BRELM_F("approval_policy", approval_policy),
      BRELM_F("mcp_tools_approval", mcp_tools_approval),
      BRELM_F("extra_protected_write_paths", extra_protected_write_paths).default_or_empty(),
      field<PathList>("extra_deny_read", &T::extra_deny_read).default_or_empty(),
  };
};

template <>
struct Describe<config::ToolSystemYaml> {
  using T = config::ToolSystemYaml;
  static constexpr RecordOpts record{.name = "ToolSystemYaml"};
  static constexpr auto fields = serde::Fields{
      field<Usize>("parallel_pool_size", &T::parallel_pool_size),
      BRELM_F("timeout_secs", timeout_secs),
  };
};

template <>
struct Describe<config::CompactionYaml> {
  using T = config::CompactionYaml;
  static constexpr RecordOpts record{.name = "CompactionYaml"};
  static constexpr auto fields = serde::Fields{BRELM_F("auto", auto_compact)};
};

template <>
struct Describe<config::ContextYaml> {
  using T = config::ContextYaml;
  static constexpr RecordOpts record{.name = "ContextYaml"};
  static constexpr auto fields = serde::Fields{BRELM_F("compaction", compaction)};
};

template <>
struct Describe<config::SystemPromptYaml> {
  using T = config::SystemPromptYaml;
  static constexpr RecordOpts record{.name = "SystemPromptYaml"};
  static constexpr auto fields = serde::Fields{
      BRELM_F("include_harness_identity", include_harness_identity),
      BRELM_F("include_runtime_context", include_runtime_context),
  };
};

template <>
struct Describe<config::WebSearchYaml> {
  using T = config::WebSearchYaml;
  static constexpr RecordOpts record{.name = "WebSearchYaml"};
  static constexpr auto fields = serde::Fields{
      BRELM_F("backend", backend),
      field<Usize>("max_results", &T::max_results),
      BRELM_F("max_uses", max_uses),
  };
};

template <>
struct Describe<config::CodeModeLimitsYaml> {
  using T = config::CodeModeLimitsYaml;
  // Strictness is set per record: CodeModeYaml and its two nested records each carry their own
  // kDeny.
  static constexpr RecordOpts record{.name = "CodeModeLimitsYaml", .unknown = Unknown::kDeny};
  static constexpr auto fields = serde::Fields{
      BRELM_F("heap_mb", heap_mb),
      BRELM_F("cpu_secs", cpu_secs),
      BRELM_F("wall_secs", wall_secs),
      BRELM_F("max_nested_calls", max_nested_calls),
  };
};

template <>
struct Describe<config::CodeModeToolsYaml> {
  using T = config::CodeModeToolsYaml;
  static constexpr RecordOpts record{.name = "CodeModeToolsYaml", .unknown = Unknown::kDeny};
  static constexpr auto fields = serde::Fields{BRELM_F("allow", allow), BRELM_F("deny", deny)};
};

template <>
struct Describe<config::CodeModeYaml> {
  using T = config::CodeModeYaml;
  static constexpr RecordOpts record{.name = "CodeModeYaml", .unknown = Unknown::kDeny};
  static constexpr auto fields = serde::Fields{
      BRELM_F("tool_mode", tool_mode),
      BRELM_F("backend", backend),
      BRELM_F("host_path", host_path),
      BRELM_F("yield_time_ms", yield_time_ms),
      BRELM_F("max_output_tokens", max_output_tokens),
      BRELM_F("limits", limits),
      BRELM_F("tools", tools),
      BRELM_F("allow_unconfined", allow_unconfined),
  };
};

template <>
struct Describe<config::SessionTitleYaml> {
  using T = config::SessionTitleYaml;
  static constexpr RecordOpts record{.name = "SessionTitleYaml"};
  static constexpr auto fields = serde::Fields{BRELM_F("cadence", cadence)};
};

template <>
struct Describe<config::TelemetryYaml> {
  using T = config::TelemetryYaml;
  static constexpr RecordOpts record{.name = "TelemetryYaml"};
  static constexpr auto fields =
      serde::Fields{BRELM_F("backend", backend), BRELM_F("endpoint", endpoint)};
};

template <>
struct Describe<config::SubagentYaml> {
  using T = config::SubagentYaml;
  static constexpr RecordOpts record{.name = "SubagentYaml"};
  static constexpr auto fields = serde::Fields{
      BRELM_F("max_depth", max_depth),
      BRELM_F("background_mode", background_mode),
  };
};

template <>
struct Describe<config::AgentLoopYaml> {
  using T = config::AgentLoopYaml;
  static constexpr RecordOpts record{.name = "AgentLoopYaml"};
  static constexpr auto fields = serde::Fields{BRELM_F("max_steps_per_turn", max_steps_per_turn),
                                               BRELM_F("max_background_turns_per_run",
                                                       max_background_turns_per_run)};
};

template <>
struct Describe<config::BashEnvYaml> {
  using T = config::BashEnvYaml;
  static constexpr RecordOpts record{.name = "BashEnvYaml"};
  // Neither an optional nor marked as defaulted, which is what makes a missing `env_forward` an
  // error.
  static constexpr auto fields = serde::Fields{BRELM_F("env_forward", env_forward)};
};

template <>
struct Describe<config::ShellYaml> {
  using T = config::ShellYaml;
  static constexpr RecordOpts record{.name = "ShellYaml"};
  static constexpr auto fields = serde::Fields{BRELM_F("pwsh_path", pwsh_path)};
};

template <>
struct Describe<config::TodoYaml> {
  using T = config::TodoYaml;
  static constexpr RecordOpts record{.name = "TodoYaml"};
  static constexpr auto fields =
      serde::Fields{BRELM_F("allow_parallel_in_progress", allow_parallel_in_progress)};
};

template <>
struct Describe<config::SettingsYaml> {
  using T = config::SettingsYaml;
  static constexpr RecordOpts record{.name = "SettingsYaml"};
  // Keys are matched by exact case, so `LLM` is an unknown key and is skipped. `mcp` needs its own
  // codec, and defaulted() because its wrapper is not an optional.
  static constexpr auto fields = serde::Fields{
      BRELM_F("llm", llm),
      BRELM_F("security", security),
      BRELM_F("tool_system", tool_system),
      BRELM_F("context", context),
      BRELM_F("system_prompt", system_prompt),
      BRELM_F("web_search", web_search),
      BRELM_F("code_mode", code_mode),
      BRELM_F("session_title", session_title),
      BRELM_F("telemetry", telemetry),
      field<config::detail::LenientMcpCodec>("mcp", &T::mcp).defaulted().write_if_non_empty(),
      BRELM_F("subagent", subagent),
      BRELM_F("agent_loop", agent_loop),
      BRELM_F("bash_env", bash_env),
      BRELM_F("shell", shell),
      BRELM_F("todo", todo),
  };
};

#undef BRELM_F

}  // namespace brelm::serde
