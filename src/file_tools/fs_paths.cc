/*
 * Checks path arguments, turns stat results into fingerprints, and opens and reads regular files
 * by descriptor. When open_regular_at() refuses a file for its type, the mode it hands back is
 * what not_regular_read_message() needs to word the refusal through file_kind_name(). Nothing here
 * keeps state between calls, and a descriptor returned by open_regular_at() is the caller's to
 * close.
 */
#include "file_tools/fs_paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "protocol/naming.h"
#include "security/tool_path.h"

namespace brelm::file_tools {

base::Result<std::string_view, tools::ToolError> validate_file_path(std::string_view tool,
                                                                    std::string_view file_path) {
  auto fail = [&](std::string message) {
    return base::Fail(tools::ToolError::failed(std::string(tool), std::move(message)));
  };
  auto path = security::tool_path(file_path, std::nullopt);
  if (!path) return fail("file_path " + path.error());
  const std::string_view p = path->text;
  if (p.empty()) return fail("file_path must be a non-empty string");
  if (p.starts_with('~')) {
    return fail("~ paths are not expanded; use an absolute path or a workdir-relative path");
  }
  // A backslash counts as a separator too, so "src\" is refused just like "src/".
  if (p.ends_with('/') || p.ends_with('\\')) {
    return fail("file_path must not end with a path separator (it names a file, not a directory)");
  }
  return p;
}

tools::u128 mtime_ns(const struct stat& st) {
  // A negative second count cast to the unsigned type would turn into a huge time.
  if (st.st_mtim.tv_sec < 0) return 0;
  // Widened before the multiplication, so the product is computed in 128 bits: 2 s and 5 ns give
  // 2000000005.
  return static_cast<tools::u128>(st.st_mtim.tv_sec) * 1'000'000'000u +
         static_cast<tools::u128>(st.st_mtim.tv_nsec);
}

tools::FileFingerprint fingerprint_of(const struct stat& st) {
  return {mtime_ns(st), static_cast<std::uint64_t>(st.st_size)};
}

int open_regular_at(int dir_fd, const char* name, mode_t* mode, int extra_flags, struct stat* out) {
  int fd;
  do {
    // The type is known only after the open, so O_NOCTTY keeps a terminal from becoming the
    // controlling one before fstat() can reject it.
    fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extra_flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat local;
  struct stat& st = out != nullptr ? *out : local;
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
    if (mode != nullptr) *mode = st.st_mode;
  }
  // close() may overwrite errno, so the code is kept in `err` and put back afterwards.
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  // O_NONBLOCK stays: it does not change reads of a regular file.
  return fd;
}

ssize_t read_retrying(int fd, char* buf, std::size_t n) {
  ssize_t r;
  do {
    r = ::read(fd, buf, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

std::string_view file_kind_name(mode_t mode) {
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  return "special file";
}

std::string not_regular_read_message(std::string_view resolved, mode_t mode) {
  return "cannot read " + protocol::display::display_path(resolved) + ": not a regular file (" +
         std::string(file_kind_name(mode)) +
         ") \u2014 device, FIFO, socket, and directory reads are rejected (M5)";
}

}  // namespace brelm::file_tools
