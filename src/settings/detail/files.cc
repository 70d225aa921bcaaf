#include "settings/detail/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/utf8.h"

namespace brelm::settings::detail {

base::Result<std::optional<FileLock>, base::IoError> FileLock::acquire(
    const std::filesystem::path& lock_path) {
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<FileLock>();
    return base::Fail(base::io_error("", errno));
  }
  base::UniqueFd owned(fd);
  while (::flock(owned.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return base::Fail(base::io_error("", errno));
  }
  return std::optional<FileLock>(FileLock(std::move(owned)));
}

base::Result<std::string, base::IoError> read_text_file(const std::filesystem::path& path,
                                                        std::optional<uint64_t> max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::io_error("", errno));
  base::UniqueFd owned(fd);
  auto too_large = [&] {
    return base::IoError("file larger than " + std::to_string(*max_bytes) + " bytes", EFBIG);
  };
  struct stat st {};
  if (::fstat(owned.get(), &st) == 0 && max_bytes &&
      static_cast<uint64_t>(st.st_size) > *max_bytes) {
    return base::Fail(too_large());
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(owned.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::io_error("", errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The size seen before reading is only a hint: the file may grow.
    if (max_bytes && text.size() > *max_bytes) return base::Fail(too_large());
  }
  if (!base::is_valid_utf8(text)) {
    return base::Fail(base::IoError("stream did not contain valid UTF-8", EILSEQ));
  }
  return text;
}

bool can_stat(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path out = path;
  out += std::string(suffix);
  return out;
}

}  // namespace brelm::settings::detail
