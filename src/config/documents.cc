/*
 * Turns YAML into the typed ConfigYaml and SettingsYaml records. The text readers parse first and
 * then call their document counterparts, so both routes share one mapping.
 */
#include "config/documents.h"

#include "config/records_impl.h"
#include "log/log.h"

namespace brelm::config {

namespace detail {

// Trades the error for a warning and an empty result, so a caller cannot tell a broken section
// from an absent one by the return value; only the log shows it.
std::optional<McpConfig> map_lenient_mcp(const yaml::Value& value) {
  auto r = read_mcp_config(value);
  if (r) return std::move(*r);
  BRELM_WARN("config::types", "settings.yaml mcp section failed to parse -- ignoring it",
             {{"error", r.error().display()}});
  return std::nullopt;
}

}  // namespace detail

serde::Result<ConfigYaml> read_config_yaml_document(const yaml::Document& doc) {
  return serde::from_yaml<ConfigYaml>(doc);
}

serde::Result<SettingsYaml> read_settings_yaml_document(const yaml::Document& doc) {
  return serde::from_yaml<SettingsYaml>(doc);
}

serde::Result<SettingsYaml> read_settings_text(std::string_view text) {
  yaml::Document doc = yaml::parse(text);
  return read_settings_yaml_document(doc);
}

serde::Result<ConfigYaml> read_config_text(std::string_view text) {
  yaml::Document doc = yaml::parse(text);
  return read_config_yaml_document(doc);
}

// records.h
template serde::Result<ProviderProfile> read_yaml_text(std::string_view);

}  // namespace brelm::config
