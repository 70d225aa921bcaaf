#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace brelm::base {

namespace {

Result<UniqueFd, IoError> open_lock_file(const std::filesystem::path& lock_path) {
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(io_error("", errno));
  return UniqueFd(fd);
}

}  // namespace

Result<std::optional<FileLock>, IoError> FileLock::acquire(const std::filesystem::path& lock_path) {
  auto fd = open_lock_file(lock_path);
  if (!fd) {
    if (fd.error().code == ENOENT) return std::optional<FileLock>();
    return Fail(std::move(fd).error());
  }
  while (::flock(fd->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(io_error("", errno));
  }
  return std::optional<FileLock>(FileLock(std::move(*fd)));
}

Result<std::optional<FileLock>, IoError> FileLock::try_acquire(
    const std::filesystem::path& lock_path) {
  auto fd = open_lock_file(lock_path);
  if (!fd) return Fail(std::move(fd).error());
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    if (errno != EINTR) return Fail(io_error("", errno));
  }
  return std::optional<FileLock>(FileLock(std::move(*fd)));
}

}  // namespace brelm::base
