// Path helpers shared by the file tools and the local backend: the check of
// a tool's `file_path` argument, fingerprints from file metadata, and
// opening and reading regular files.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "tools/fs_backend.h"
#include "tools/tool.h"

namespace brelm::file_tools {

// The `file_path` argument of `tool` as security::tool_path() trims it, or
// the tool error the model is given: a NUL byte, empty, starting with "~"
// (not expanded), or ending with a separator (it would name a directory).
base::Result<std::string_view, tools::ToolError> validate_file_path(std::string_view tool,
                                                                    std::string_view file_path);

// Modification time in nanoseconds since the epoch; 0 before the epoch.
tools::u128 mtime_ns(const struct stat& st);
tools::FileFingerprint fingerprint_of(const struct stat& st);

// Opens `name` (relative to `dir_fd`) for reading without blocking on a
// FIFO, and checks on the open descriptor that it is a regular file, so
// that the check and the read concern the same file. -1 with errno set on
// failure: EINVAL for a file that is not regular (its mode in `*mode`).
// `extra_flags` (O_NOFOLLOW) are added to the open; `st` receives the
// descriptor's status.
int open_regular_at(int dir_fd, const char* name, mode_t* mode = nullptr, int extra_flags = 0,
                    struct stat* st = nullptr);

// read(2), retried when a signal interrupts it.
ssize_t read_retrying(int fd, char* buf, std::size_t n);

// The file-type word of a non-regular file's refusal ("FIFO", "directory", ...).
std::string_view file_kind_name(mode_t mode);

// "cannot read <path>: not a regular file (<kind>) — device, FIFO, socket,
// and directory reads are rejected (M5)".
std::string not_regular_read_message(std::string_view resolved, mode_t mode);

}  // namespace brelm::file_tools
