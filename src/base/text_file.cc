/*
 * Reads whole files through a single descriptor, so that the checks and the read concern the same
 * open file. read_regular_file opens a path and hands the descriptor to read_regular_fd, which
 * checks the type and the size bound and then loops until end of file. read_text_file adds a UTF-8
 * check to that. read_judged_text opens through open_file instead and judges where the name led
 * before it reads any content, reusing read_regular_fd for the read itself.
 */
#include "base/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/opened_file.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace brelm::base {

Result<std::string, IoError> read_regular_file(const std::filesystem::path& path,
                                               std::optional<uint64_t> max_bytes) {
  // O_NONBLOCK keeps the open itself from waiting for a FIFO's writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(io_error("", errno));
  // Takes ownership at once, so every return path below closes the descriptor.
  UniqueFd owned(fd);
  return read_regular_fd(owned.get(), max_bytes);
}

Result<std::string, IoError> read_regular_fd(int fd, std::optional<uint64_t> max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(io_error("", errno));
  if (!S_ISREG(st.st_mode)) return Fail(IoError("not a regular file", EINVAL));
  // The descriptor is now known to be a regular file, so the flag that guarded the open is dropped
  // and the reads block normally. F_SETFL acts on the open file description, so duplicates of the
  // caller's descriptor see the change too.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail(io_error("", errno));
  }
  // Dereferences max_bytes, so it may be called only where a bound was given.
  auto too_large = [&] {
    return IoError("file larger than " + std::to_string(*max_bytes) + " bytes", EFBIG);
  };
  // Refuses a file already over the bound without reading it.
  if (max_bytes && static_cast<uint64_t>(st.st_size) > *max_bytes) return Fail(too_large());
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any byte was read, so nothing is lost by trying again.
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

Result<JudgedText, JudgedRefusal> read_judged_text(std::string_view path, const PlaceSet& places,
                                                   std::string_view except, std::uint64_t max_bytes,
                                                   std::string_view within) {
  using Kind = JudgedRefusal::Kind;
  auto file = open_file(path);
  if (!file) return Fail(JudgedRefusal{Kind::kUnopened, std::move(file.error()), {}, 0});
  // Needs an opened file, because it copies the real path and size from it. The failed open above
  // therefore builds its refusal by hand.
  auto refuse = [&](Kind kind, IoError error) {
    return Fail(JudgedRefusal{kind, std::move(error), file->real_path, static_cast<std::uint64_t>(file->st.st_size)});
  };
  if (file->on_proc || places.holds(*file, except)) return refuse(Kind::kSensitive, IoError("sensitive location", EACCES));
  if (!within.empty()) {
    const std::string_view real = file->real_path;
    // A bare prefix match is not enough. With `within` as "/a/b", "/a/b/c" passes because a '/'
    // follows the prefix, while "/a/bc" fails. The root is a case of its own, since its prefix
    // already ends in the slash.
    const bool below = real.starts_with(within) &&
                       (real.size() == within.size() || within == "/" || real[within.size()] == '/');
    if (!below) return refuse(Kind::kOutside, IoError("outside its folder", EACCES));
  }
  if (!S_ISREG(file->st.st_mode)) return refuse(Kind::kNotRegular, IoError("not a regular file", EINVAL));
  auto text = read_regular_fd(file->fd.get(), max_bytes);
  if (!text) {
    return refuse(text.error().code == EFBIG ? Kind::kTooLarge : Kind::kUnreadable, std::move(text.error()));
  }
  if (!is_valid_utf8(*text)) {
    return refuse(Kind::kUnreadable, IoError("stream did not contain valid UTF-8", EILSEQ));
  }
  return JudgedText{std::move(*text), std::move(file->real_path)};
}

}  // namespace brelm::base
