// From the documents to the configuration record.
//
// The resolve steps apply the compiled defaults of `Config` to what the two
// files say, so that a value read at start-up and the same value read by a
// reload resolve identically. They copy what they keep and never change the
// document. Only the `code_mode` section can fail (its ranges); `mcp` and
// `llm.default` are not resolved here (the reload steps read them).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/config.h"

namespace brelm::config {

// The two documents (documents.h); only their readers' users need them whole.
struct ConfigYaml;
struct SettingsYaml;

// A rejected `code_mode` value: the key relative to `code_mode` (for
// example "limits.heap_mb") and what is wrong with it.
struct CodeModeError {
  std::string field{};
  std::string message{};

  // "invalid code_mode.<field>: <message>"
  std::string display() const;
  // `CodeModeError { field: "...", message: "..." }`
  std::string debug_string() const;
  friend bool operator==(const CodeModeError&, const CodeModeError&) = default;
};

// The `llm.providers` list as written, or empty.
std::vector<ProviderProfile> resolve_llm(const SettingsYaml& settings);

// The code-mode settings with their defaults, checked in a fixed order; the
// first value out of range is the error.
base::Result<CodeModeConfig, CodeModeError> resolve_code_mode(const SettingsYaml& settings);

// The three web-search settings (no limits and `server_tools` by default).
WebSearchConfig resolve_web_search(const SettingsYaml& settings);

// Resolves every settings.yaml section of `config` (all but `mcp` and
// `llm.default`). On a code-mode error `config` is left unchanged.
base::Result<void, CodeModeError> apply_settings(const SettingsYaml& settings, Config& config);

// Resolves the config.yaml sections of `config`. `home` is the loader's
// home; `paths.home` in the file replaces it as the base of the other
// paths. Paths are taken as written (no "~" expansion, no anchoring).
void apply_config_yaml(const ConfigYaml& doc, const std::filesystem::path& home, Config& config);

}  // namespace brelm::config
