// An exclusive advisory lock (flock) on a lock file, held until the object
// goes.
//
// Processes that share a home directory take it around every
// read-modify-write of the file it guards (settings, credentials), and a
// session log's lock keeps a second process from writing the same log. The
// lock file is created (mode 0600, close-on-exec) when missing and never
// removed. It holds no data, unless its holder notes itself in it
// (note_holder): a session log's lock names the process that holds the
// log, so that one refused can tell which.
//
// Both calls block on the file system (acquire() also on the lock itself):
// async callers run them on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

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

  // Writes this process's id into the lock file, in place of what it
  // held ("1234\n"); the file is emptied again when the lock goes.
  Status note_holder();
  // The process id a holder noted in the lock file (bounded read, the
  // file opened without following a link); none when the file is missing,
  // empty, holds anything but a noted id, or names no living process (a
  // holder that died before it could empty the file).
  static std::optional<uint32_t> holder(const std::filesystem::path& lock_path);

  FileLock(FileLock&& o) noexcept : fd_(std::move(o.fd_)), noted_(std::exchange(o.noted_, false)) {}
  FileLock& operator=(FileLock&& o) noexcept;
  ~FileLock();

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  void forget_holder();
  UniqueFd fd_;  // closing it releases the lock
  bool noted_ = false;
};

}  // namespace brelm::base
