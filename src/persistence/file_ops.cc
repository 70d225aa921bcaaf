/*
 * Carries out the log's file operations as direct POSIX calls and turns each failure into a
 * base::IoError holding the errno. The implementation keeps no state, so one shared instance
 * behind real_file_ops() serves every caller. write_all goes through the FileOps interface, so it
 * works the same over any implementation.
 */
#include "persistence/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace brelm::persistence {

namespace {

class RealFileOps final : public FileOps {
 public:
  base::Result<base::PrivateAppendFile, base::IoError> open_append(
      const std::filesystem::path& path) override {
    return base::open_append_private(path);
  }

  base::Result<size_t, base::IoError> write_some(int fd, std::string_view bytes) override {
    for (;;) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      // A short count is passed on as it is; write_all loops for the rest.
      if (n >= 0) return static_cast<size_t>(n);
      // EINTR means that no byte was written, so repeating the same call duplicates nothing.
      if (errno != EINTR) return base::Fail(base::io_error("", errno));
    }
  }

  base::Result<void, base::IoError> sync(int fd) override {
    for (;;) {
      if (::fdatasync(fd) == 0) return {};
      if (errno != EINTR) return base::Fail(base::io_error("", errno));
    }
  }

  base::Result<void, base::IoError> sync_dir(const std::filesystem::path& dir) override {
    // Syncing a file does not make its name durable; that takes an fsync of the directory holding
    // it.
    base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return base::Fail(base::io_error(base::display_path(dir), errno));
    for (;;) {
      if (::fsync(fd.get()) == 0) return {};
      if (errno != EINTR) return base::Fail(base::io_error(base::display_path(dir), errno));
    }
  }

  base::Result<void, base::IoError> truncate(int fd, uint64_t size) override {
    for (;;) {
      if (::ftruncate(fd, static_cast<off_t>(size)) == 0) return {};
      if (errno != EINTR) return base::Fail(base::io_error("", errno));
    }
  }

  base::Result<Tail, base::IoError> tail(const std::filesystem::path& path) override {
    base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file.valid()) {
      // A file that does not exist is a default Tail, not an error.
      if (errno == ENOENT) return Tail{};
      return base::Fail(base::io_error("", errno));
    }
    const int fd = file.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return base::Fail(base::io_error("", errno));
    Tail t{static_cast<uint64_t>(st.st_size), true};
    // An empty file counts as ending in a newline, since no partial line precedes an append. It
    // also has no last byte to read at size - 1.
    if (t.size == 0) return t;
    char last = 0;
    for (;;) {
      ssize_t n = ::pread(fd, &last, 1, st.st_size - 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      // A read of 0 bytes means the file shrank after fstat; errno is not set then, so EIO is
      // reported.
      return base::Fail(base::io_error("", n < 0 ? errno : EIO));
    }
    t.ends_with_newline = last == '\n';
    return t;
  }

  base::Result<void, base::IoError> remove(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) == 0) return {};
    return base::Fail(base::io_error("", errno));
  }
};

}  // namespace

FileOps& real_file_ops() {
  static RealFileOps ops;
  return ops;
}

base::Result<void, base::IoError> write_all(FileOps& ops, int fd, std::string_view bytes,
                                            size_t& written) {
  // Kept current on failure too: if 4 of 10 bytes go out before an error, written is 4.
  written = 0;
  while (written < bytes.size()) {
    auto n = ops.write_some(fd, bytes.substr(written));
    if (!n) return base::Fail(std::move(n).error());
    // Without this check a write that makes no progress would loop forever.
    if (*n == 0) return base::Fail(base::IoError("failed to write whole buffer", 0));
    written += *n;
  }
  return {};
}

}  // namespace brelm::persistence
