/*
 * Takes an flock on an opened lock file and hands the descriptor to a FileLock, whose lifetime is
 * then the lock's. acquire waits and try_acquire gives up at once, but both build the object only
 * after flock has succeeded. The holder may then write its pid into the file; holder reads it back
 * through a descriptor of its own, without taking the lock.
 */
#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <limits>
#include <cstdint>
#include <string>

namespace brelm::base {

namespace {

Result<UniqueFd, IoError> open_lock_file(const std::filesystem::path& lock_path) {
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(io_error("", errno));
  return UniqueFd(fd);
}

}  // namespace

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    // The old lock's note must be emptied through the old descriptor, before the move replaces it.
    forget_holder();
    fd_ = std::move(o.fd_);
    noted_ = std::exchange(o.noted_, false);
  }
  return *this;
}

FileLock::~FileLock() { forget_holder(); }

void FileLock::forget_holder() {
  // Emptied while the lock is still held: no holder's pid outlives it.
  if (noted_ && fd_) (void)::ftruncate(fd_.get(), 0);
  noted_ = false;
}

Status FileLock::note_holder() {
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd_.get(), 0) != 0) return Fail(Error(io_error("", errno)));
  // pwrite may write less than asked, so the loop goes on at offset `done`; noted_ is set only
  // once the whole text is in.
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::pwrite(fd_.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Error(io_error("", errno)));
    done += static_cast<std::size_t>(n);
  }
  noted_ = true;
  return {};
}

std::optional<uint32_t> FileLock::holder(const std::filesystem::path& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  const UniqueFd owned(fd);
  char buf[24];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  // The newline marks a complete note: an empty file, a lone byte or a text cut short gives none.
  if (n <= 1 || buf[n - 1] != '\n') return std::nullopt;
  uint64_t pid = 0;
  for (ssize_t i = 0; i + 1 < n; ++i) {
    if (buf[i] < '0' || buf[i] > '9') return std::nullopt;
    pid = pid * 10 + static_cast<uint64_t>(buf[i] - '0');
    // Checked at each digit, so the 64-bit value cannot wrap however many digits the buffer holds.
    if (pid > UINT32_MAX) return std::nullopt;
  }
  // Zero would make kill address the caller's own process group.
  if (pid == 0 || pid > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  // Signal 0 only tests for existence; EPERM means the process exists but may not be signalled.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return std::nullopt;
  return static_cast<uint32_t>(pid);
}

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
