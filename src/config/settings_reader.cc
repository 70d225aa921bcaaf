#include "config/settings_reader.h"

#include "config/documents.h"
#include "log/log.h"

namespace brelm::config {

SettingsFileReader::SettingsFileReader(std::filesystem::path path)
    : path_(std::move(path)), last_good_(std::make_shared<const SettingsYaml>()) {}

SettingsFileReader::Snapshot SettingsFileReader::read_blocking() {
  // The fingerprint is taken before the read: an edit racing the read then
  // shows up as a new fingerprint on the next failure and warns again.
  std::optional<ConfigFileFingerprint> fingerprint = file_fingerprint(path_);
  auto doc = read_yaml_file_or_default(path_);
  std::lock_guard lock(mu_);
  if (doc) {
    last_good_ = std::make_shared<const SettingsYaml>(doc->value_or(SettingsYaml{}));
    warned_for_.reset();
    return Snapshot{last_good_, true};
  }
  if (warned_for_ != fingerprint) {
    warned_for_ = fingerprint;
    BRELM_WARN("config::loader", "settings.yaml unreadable -- using last good settings",
               {{"error", doc.error().message}});
  }
  return Snapshot{last_good_, false};
}

boost::asio::awaitable<SettingsFileReader::Snapshot> SettingsFileReader::read(
    async::BlockingPool& pool) {
  co_return co_await pool.spawn_blocking([this] { return read_blocking(); });
}

}  // namespace brelm::config
