// The server's reader of settings.yaml for requests that need the file's
// current content (route and model listings, re-evaluation after a
// credential change).
//
// Each read takes the file afresh on the blocking pool. A successful read
// (a missing file counts, and gives the empty record) becomes the last good
// record; when the file cannot be read or does not parse, the last good
// record is returned instead, marked `readable = false`, and the warning
// "settings.yaml unreadable -- using last good settings" is logged once per
// file fingerprint (so a broken file warns once, not on every request, and
// again after each further edit that leaves it broken). Callers that would
// re-evaluate routes after a credential change skip that while the file is
// unreadable, so a half-written file never tears down working routes.
//
// Thread-safe: reads may run concurrently; the last good record is swapped
// under a mutex and handed out by shared pointer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "async/runtime.h"
#include "config/loader.h"

namespace brelm::config {

class SettingsFileReader {
 public:
  struct Snapshot {
    std::shared_ptr<const SettingsYaml> settings;  // never null
    bool readable = true;  // false: the file failed; `settings` is the last good
  };

  explicit SettingsFileReader(std::filesystem::path path);

  // Reads the file now, on the calling thread (which may block).
  Snapshot read_blocking();

  // Reads the file on `pool` and resumes the caller with the result.
  boost::asio::awaitable<Snapshot> read(async::BlockingPool& pool);

  const std::filesystem::path& path() const { return path_; }

 private:
  const std::filesystem::path path_;
  std::mutex mu_;
  std::shared_ptr<const SettingsYaml> last_good_;  // guarded by mu_
  // The fingerprint of the file when it was last reported unreadable.
  std::optional<std::optional<ConfigFileFingerprint>> warned_for_;  // guarded by mu_
};

}  // namespace brelm::config
