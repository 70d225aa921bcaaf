// An exclusive advisory lock (flock) on a lock file, held until the object
// goes.
//
// Processes that share a home directory take it around every
// read-modify-write of the file it guards (settings, credentials), and a
// session log's lock keeps a second process from writing the same log. The
// lock file is created (mode 0600, close-on-exec) when missing and never
// removed; it holds no data.
//
// Both calls block on the file system (acquire() also on the lock itself):
// async callers run them on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>

#include "base/io_error.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace brelm::base {

class FileLock {
 public:
  // Blocks until the lock is held. None when the lock file's directory does
  // not exist (there is then nothing on disk to guard yet).
  static Result<std::optional<FileLock>, IoError> acquire(const std::filesystem::path& lock_path);

  // Takes the lock only if no one holds it. None when another descriptor
  // (in this or another process) holds it; a missing directory is the
  // system's error (ENOENT), since the caller means to create what it guards.
  static Result<std::optional<FileLock>, IoError> try_acquire(
      const std::filesystem::path& lock_path);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // closing it releases the lock
};

}  // namespace brelm::base
