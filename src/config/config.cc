/*
 * Holds the out-of-line parts of the configuration records: the Config special members, the
 * directory layout under a home path, and the choice of telemetry URL.
 */
#include "config/config.h"

#include "base/utf8.h"
#include "config/hosted.h"

namespace brelm::config {

Config::Config() = default;
Config::Config(const Config&) = default;
Config::Config(Config&&) noexcept = default;
Config& Config::operator=(const Config&) = default;
Config& Config::operator=(Config&&) noexcept = default;
Config::~Config() = default;
bool operator==(const Config&, const Config&) = default;

// Leaves read_from empty. The names repeat the member defaults in PathsConfig, so change both
// together.
PathsConfig PathsConfig::under(const std::filesystem::path& home) {
  PathsConfig p;
  p.home = home;
  p.session_dir = home / "sessions";
  p.settings_file = home / "settings.yaml";
  p.log_dir = home / "logs";
  p.cache_dir = home / "cache";
  p.preset_dir = home / "presets";
  return p;
}

std::optional<std::string> TelemetryConfig::resolved_endpoint() const {
  std::string_view base = kTelemetryIntakeUrl;
  if (endpoint) {
    std::string_view trimmed = base::trim_white_space(*endpoint);
    if (!trimmed.empty()) base = trimmed;
  }
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // An endpoint of only slashes, such as "//", ends here as absent; it does not fall back to the
  // built-in URL.
  if (base.empty()) return std::nullopt;
  return std::string(base);
}

}  // namespace brelm::config
