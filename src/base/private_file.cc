#include "base/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/utf8.h"

namespace brelm::base {
namespace {

bool has_nul(const std::filesystem::path& p) {
  return p.native().find('\0') != std::string::npos;
}

IoError nul_in_path() { return IoError("path contains a NUL byte", EINVAL); }

int openat_retrying(int dir_fd, const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dir_fd, path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int open_retrying(const char* path, int flags, mode_t mode) {
  return openat_retrying(AT_FDCWD, path, flags, mode);
}

// Flushes the file's data to the device itself, not just to the drive's
// cache where the platform can tell them apart.
int sync_fd(int fd) {
  int rc;
  do {
#ifdef F_FULLFSYNC
    rc = ::fcntl(fd, F_FULLFSYNC);
#else
    rc = ::fsync(fd);
#endif
  } while (rc != 0 && errno == EINTR);
  return rc;
}

Result<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t chunk = std::min<std::size_t>(bytes.size(), std::size_t{1} << 30);
    const ssize_t n = ::write(fd, bytes.data(), chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(io_error("", errno));
    }
    if (n == 0) return Fail(IoError("failed to write whole buffer", 0));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<PrivateAppendFile, IoError> open_append_private(const std::filesystem::path& path) {
  if (has_nul(path)) return Fail(nul_in_path());
  UniqueFd fd(open_retrying(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return Fail(io_error("", errno));

  PrivateAppendFile file{std::move(fd), std::nullopt};
  struct stat st;
  if (::fstat(file.fd.get(), &st) != 0) {
    file.heal_failure = io_error("", errno);
    return file;
  }
  if ((st.st_mode & 077) != 0) {
    while (::fchmod(file.fd.get(), 0600) != 0) {
      if (errno == EINTR) continue;
      file.heal_failure = io_error("", errno);
      break;
    }
  }
  return file;
}

std::filesystem::path private_temp_path(const std::filesystem::path& path, const Uuid& id) {
  // The last component as the file system sees it: trailing "/" and "/."
  // name the same file.
  std::string_view s = path.native();
  for (;;) {
    if (s.size() > 1 && s.back() == '/') {
      s.remove_suffix(1);
    } else if (s.size() > 2 && s.ends_with("/.")) {
      s.remove_suffix(2);
    } else {
      break;
    }
  }
  const std::size_t slash = s.rfind('/');
  const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view last = s.substr(start);
  const bool has_name = !last.empty() && last != "." && last != "..";

  std::string name = ".";
  name.append(has_name ? utf8_lossy(last) : std::string("log"));
  name.append(".").append(id.to_simple_string()).append(".tmp");
  if (!has_name) return path / name;
  return std::filesystem::path(std::string(s.substr(0, start)) + name);
}

Result<void, IoError> write_private(const std::filesystem::path& path, std::string_view bytes) {
  if (has_nul(path)) return Fail(nul_in_path());
  auto r = replace_file(path, private_temp_path(path, Uuid::new_v4()), bytes,
                        ReplaceOptions{.mode = 0600, .exclusive = true, .sync = true});
  if (!r) return Fail(IoError(std::move(r.error())));
  return {};
}

Result<void, ReplaceError> replace_file(const std::filesystem::path& path,
                                        const std::filesystem::path& temp, std::string_view bytes,
                                        const ReplaceOptions& options) {
  return replace_file_at(AT_FDCWD, path, temp, bytes, options);
}

Result<void, ReplaceError> replace_file_at(int dir_fd, const std::filesystem::path& path,
                                           const std::filesystem::path& temp, std::string_view bytes,
                                           const ReplaceOptions& options) {
  if (has_nul(path) || has_nul(temp)) return Fail(ReplaceError(nul_in_path(), ReplaceStep::kCreate));

  if (!options.exclusive) {
    // Whatever an earlier writer left under this name goes first, without
    // being followed or reused: a stale file would lend the new one its
    // mode, and a symbolic link would send the bytes wherever it points and
    // then become the target itself. The caller's lock keeps other writers
    // of this name away; a failed removal shows up in the create below.
    ::unlinkat(dir_fd, temp.c_str(), 0);
  }
  // Always a fresh file of our own: never one that exists, never through a
  // link.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(openat_retrying(dir_fd, temp.c_str(), flags, options.mode & 07777));
  // A temporary we could not create is not ours to remove.
  if (!fd) return Fail(ReplaceError(io_error("", errno), ReplaceStep::kCreate));

  auto fail = [&](IoError e, ReplaceStep step) -> Result<void, ReplaceError> {
    fd.reset();
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return Fail(ReplaceError(std::move(e), step));
  };

  // The mode asked for, exactly: the umask only ever narrows it, which
  // would make the result depend on the process that happened to write.
  int rc;
  do {
    rc = ::fchmod(fd.get(), options.mode & 07777);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(io_error("", errno), ReplaceStep::kCreate);

  if (auto w = write_all(fd.get(), bytes); !w) return fail(std::move(w.error()), ReplaceStep::kWrite);
  if (options.sync && sync_fd(fd.get()) != 0) return fail(io_error("", errno), ReplaceStep::kSync);
  if (fd.close() != 0) return fail(io_error("", errno), ReplaceStep::kClose);
  if (::renameat(dir_fd, temp.c_str(), dir_fd, path.c_str()) != 0) {
    return fail(io_error("", errno), ReplaceStep::kRename);
  }
  return {};
}

}  // namespace brelm::base
