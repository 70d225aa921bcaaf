// File helpers shared by the settings writer, the project file reader and
// the approvals store. All of them block: async callers run them on the
// blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/io_error.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace brelm::settings::detail {

// An exclusive advisory lock (flock) on a lock file beside the data file,
// held until the object goes. Processes that share a home directory take it
// around every read-modify-write of the file it guards, so their rewrites
// do not interleave. The lock file is created (mode 0600) when missing and
// never removed; it holds no data.
class FileLock {
 public:
  // Blocks until the lock is held. None when the lock file's directory does
  // not exist (there is then nothing on disk to guard yet).
  static base::Result<std::optional<FileLock>, base::IoError> acquire(
      const std::filesystem::path& lock_path);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

 private:
  explicit FileLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;  // closing it releases the lock
};

// The whole content of a file. Fails with the system's error; with
// "stream did not contain valid UTF-8" (code EILSEQ) for bytes that are not
// UTF-8; with "file larger than N bytes" (code EFBIG) when `max_bytes` is
// given and the file is longer.
base::Result<std::string, base::IoError> read_text_file(
    const std::filesystem::path& path, std::optional<uint64_t> max_bytes = std::nullopt);

// Whether the file's metadata can be had (following symbolic links).
bool can_stat(const std::filesystem::path& path);

// `path` with `suffix` appended to its last component ("settings.yaml" +
// ".tmp" gives "settings.yaml.tmp").
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

}  // namespace brelm::settings::detail
