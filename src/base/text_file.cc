#include "base/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"
#include "base/utf8.h"

namespace brelm::base {

Result<std::string, IoError> read_regular_file(const std::filesystem::path& path,
                                               std::optional<uint64_t> max_bytes) {
  // O_NONBLOCK keeps the open itself from waiting for a FIFO's writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(io_error("", errno));
  UniqueFd owned(fd);
  return read_regular_fd(owned.get(), max_bytes);
}

Result<std::string, IoError> read_regular_fd(int fd, std::optional<uint64_t> max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(io_error("", errno));
  if (!S_ISREG(st.st_mode)) return Fail(IoError("not a regular file", EINVAL));
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail(io_error("", errno));
  }
  auto too_large = [&] {
    return IoError("file larger than " + std::to_string(*max_bytes) + " bytes", EFBIG);
  };
  if (max_bytes && static_cast<uint64_t>(st.st_size) > *max_bytes) return Fail(too_large());
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(io_error("", errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The size seen before reading is only a hint: the file may grow.
    if (max_bytes && text.size() > *max_bytes) return Fail(too_large());
  }
  return text;
}

Result<std::string, IoError> read_text_file(const std::filesystem::path& path,
                                            std::optional<uint64_t> max_bytes) {
  auto text = read_regular_file(path, max_bytes);
  if (text && !is_valid_utf8(*text)) {
    return Fail(IoError("stream did not contain valid UTF-8", EILSEQ));
  }
  return text;
}

}  // namespace brelm::base
