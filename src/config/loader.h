// Finding the home directory, loading config.yaml and settings.yaml, and
// the reload steps that re-read settings.yaml one section at a time.
//
// Everything here is synchronous and blocks on the file system: call it at
// start-up or on the blocking pool, never on a runtime thread. The reload
// steps keep no state and change nothing: each returns a fresh value or a
// `ConfigError`; applying it, or keeping the current state on an error, is
// the caller's job. A missing settings file is not an error: the steps then
// return the defaults (no default model, no MCP servers).
//
// Log target `config::loader` (home resolution and loading at debug level;
// warnings about settings.yaml start with "settings.yaml" and name the
// consequence after " -- ").
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "config/config.h"
#include "config/resolve.h"

namespace brelm::config {

struct McpServerConfig;  // mcp.h

// The error of loading. Its message is the display text:
//   Io              "io error reading <path>: <os error>"
//   Yaml            "yaml parse error in <path>: <reading error>"
//   HomeResolution  "could not resolve brelm home: <text>"
//   CodeMode        "<path>: invalid code_mode.<field>: <message>"
struct ConfigError : base::Error {
  enum class Kind : uint8_t { kIo, kYaml, kHomeResolution, kCodeMode };

  Kind kind = Kind::kIo;
  std::filesystem::path path{};  // Io, Yaml, CodeMode
  std::string cause;           // the wrapped error's text (HomeResolution: the text)
  std::optional<CodeModeError> code_mode{};

  static ConfigError io(std::filesystem::path path, std::string cause);
  static ConfigError yaml(std::filesystem::path path, std::string cause);
  static ConfigError home_resolution(std::string text);
  static ConfigError code_mode_error(std::filesystem::path path, CodeModeError error);

  // The variant's name with its fields: `Io { path: "...", source: "..." }`,
  // `HomeResolution("...")`.
  std::string debug_string() const;
};

// What home resolution reads from the process, behind a seam so that tests
// can hand in their own environment, account home and working directory.
struct HomeEnvironment {
  // The value of an environment variable, or none when it is unset.
  std::function<std::optional<std::string>(const std::string&)> variable;
  // The current user's home directory from the account database.
  std::function<std::optional<std::filesystem::path>()> account_home;
  // The working directory, or the reason it cannot be had.
  std::function<base::Result<std::filesystem::path, base::Error>()> working_dir;

  static HomeEnvironment process();
};

// The name of the variable that selects the home: the product's environment
// prefix followed by "HOME" ("Y_LORN_HOME"), built at run time.
std::string home_variable_name();

// The built-in default home as a person writes it, for help texts:
// "~/.local/share/Y-Lorn/brelm", or under $XDG_DATA_HOME when that is set
// (Linux); under "~/Library/Application Support" on macOS.
std::string default_home_text();

// A path that is not empty and starts with "/" unchanged; any other joined
// to the working directory (or, when that is unknown, returned as it is
// with a warning).
std::filesystem::path anchor_relative_home(const std::filesystem::path& path,
                                           const HomeEnvironment& env);

// Where the home directory is when the command line names none; nothing is
// checked for existence or created. In order: `Y_LORN_HOME` (even empty);
// the built-in default (Linux: $XDG_DATA_HOME when set and absolute, else
// ~/.local/share, joined with "Y-Lorn/brelm"; macOS: "~/Library/Application
// Support/Y-Lorn/brelm"); else HomeResolution "user home directory not
// resolvable".
base::Result<std::filesystem::path, ConfigError> find_brelm_home(const HomeEnvironment& env);

// Every home of this user's brelm, each once (compared in lexical normal
// form), in this order: `active` (the one in use), the one `Y_LORN_HOME`
// names when it is set and not empty, and the built-in default (where
// find_brelm_home looks without that variable). Nothing is checked for
// existence. They hold settings, keys and sessions alike, whichever is in
// use.
std::vector<std::filesystem::path> user_brelm_homes(const std::filesystem::path& active,
                                                    const HomeEnvironment& env);

// Why the home variable (`Y_LORN_HOME`) cannot name brelm's home for a
// start in `workspace`: set but empty (what a template's undefined
// variable expands to), or naming the workspace itself (brelm would take
// its settings, presets and keys from the project and write its sessions
// and logs into it). Both compared with their links resolved. None when it
// is unset or names another folder.
std::optional<std::string> home_variable_refusal(const HomeEnvironment& env,
                                                 const std::filesystem::path& workspace);

struct LoadedConfig {
  Config config{};
  bool log_filter_from_file = false;  // config.yaml sets log.filter
  bool log_format_from_file = false;  // config.yaml sets log.format
};

// The inputs of one load, as the command line gives them.
struct ConfigLoader {
  std::optional<std::filesystem::path> home{};           // else find_brelm_home
  std::optional<std::filesystem::path> config_path{};    // else <home>/config.yaml
  std::optional<std::filesystem::path> settings_path{};  // else <home>/settings.yaml
  HomeEnvironment env = HomeEnvironment::process();

  // Reads config.yaml, then settings.yaml, and resolves both into one
  // `Config` with every default. A broken file fails the whole load (the
  // config.yaml error first); a missing one means its defaults. A given
  // `settings_path` is the settings file of the whole run: the record's
  // `paths.settings_file` names it (made absolute), so that every later
  // reader, the reloads and the edits use the file the load read.
  base::Result<LoadedConfig, ConfigError> load_with_log_flags() &&;
};

// Reads one document file: none (with a debug event) when its metadata
// cannot be had; Io when it cannot be read or is not UTF-8; Yaml when it
// does not parse or map. An empty or comment-only file is the empty record.
base::Result<std::optional<SettingsYaml>, ConfigError> read_yaml_file_or_default(
    const std::filesystem::path& path);
base::Result<std::optional<ConfigYaml>, ConfigError> read_config_file_or_default(
    const std::filesystem::path& path);

// ---- reload ----------------------------------------------------------------------

// The cheap change test: modification time and length, no read.
struct ConfigFileFingerprint {
  uint64_t modified_secs = 0;
  uint32_t modified_nanos = 0;
  uint64_t length = 0;
  friend bool operator==(const ConfigFileFingerprint&, const ConfigFileFingerprint&) = default;
};

// None when the file cannot be examined or its time lies before the epoch.
std::optional<ConfigFileFingerprint> file_fingerprint(const std::filesystem::path& path);

// Each re-reads the whole file and returns one section resolved as at
// start-up; a file broken anywhere fails every one of them alike.
base::Result<WebSearchConfig, ConfigError> reload_web_search(const std::filesystem::path& path);
base::Result<CodeModeConfig, ConfigError> reload_code_mode(const std::filesystem::path& path);
base::Result<std::vector<ProviderProfile>, ConfigError> reload_llm_settings(
    const std::filesystem::path& path);
base::Result<std::optional<ModelSelection>, ConfigError> reload_default_model(
    const std::filesystem::path& path);

// MCP servers in file order, read entry by entry: a broken entry is skipped
// with a warning and the others load; only a file that cannot be read or
// parsed is an error. A relative stdio `cwd` is joined to the settings
// file's directory. An entry written with `type` instead of `transport` is
// taken as the older spelling.
using McpServerList = std::vector<std::pair<std::string, McpServerConfig>>;
base::Result<McpServerList, ConfigError> reload_mcp_settings(const std::filesystem::path& path);

}  // namespace brelm::config
