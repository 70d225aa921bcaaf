// The file-system calls of session-log persistence, behind one seam.
//
// The log writer and the session log's direct write reach the disk only
// through FileOps, so that tests can make a write fall short, fail with
// EIO or ENOSPC, or make a sync or an unlink fail (tests run as root:
// permissions cannot produce these). real_file_ops() is the process's
// implementation; it keeps no state and may be used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/io_error.h"
#include "base/private_file.h"
#include "base/result.h"

namespace brelm::persistence {

class FileOps {
 public:
  virtual ~FileOps() = default;

  // open_append_private (mode 0600, close-on-exec, O_APPEND).
  virtual base::Result<base::PrivateAppendFile, base::IoError> open_append(
      const std::filesystem::path& path) = 0;
  // One write(2) call, repeated while interrupted; the bytes it took.
  virtual base::Result<size_t, base::IoError> write_some(int fd, std::string_view bytes) = 0;
  // fdatasync(2), repeated while interrupted.
  virtual base::Result<void, base::IoError> sync(int fd) = 0;
  // fsync(2) of a directory, which makes the entries made in it durable
  // (a new file's name, a new subdirectory's).
  virtual base::Result<void, base::IoError> sync_dir(const std::filesystem::path& dir) = 0;
  virtual base::Result<void, base::IoError> truncate(int fd, uint64_t size) = 0;
  // The size of the file at `path` and, when it is not empty, whether its
  // last byte is "\n". A missing file is empty.
  struct Tail {
    uint64_t size = 0;
    bool ends_with_newline = true;
  };
  virtual base::Result<Tail, base::IoError> tail(const std::filesystem::path& path) = 0;
  virtual base::Result<void, base::IoError> remove(const std::filesystem::path& path) = 0;
};

FileOps& real_file_ops();

// Writes all of `bytes` with as many write_some calls as it takes; a call
// that takes nothing fails with "failed to write whole buffer". On failure
// `written` holds the bytes that did reach the file.
base::Result<void, base::IoError> write_all(FileOps& ops, int fd, std::string_view bytes,
                                            size_t& written);

}  // namespace brelm::persistence
