/*
 * Lists the spool files of several directories, reads one file a window at a time, and takes the
 * uploader's lock. list_files() gives each entry a path that read_from() accepts, but its size is
 * only a snapshot: read_from() measures the file again through its own descriptor. The functions
 * share no data, so nothing here enforces that the lock is taken before the files are read.
 */
#include "telemetry/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "base/unique_fd.h"
#include "base/utf8.h"

namespace brelm::telemetry {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The entry's status when it is a regular file (links are not followed).
std::optional<struct stat> regular_file_status(int dir_fd, const struct dirent& entry) {
  // Some file systems report no type and give DT_UNKNOWN, so such entries go on to the fstatat()
  // check below.
  if (entry.d_type != DT_REG && entry.d_type != DT_UNKNOWN) return std::nullopt;
  struct stat st {};
  if (::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

}  // namespace

std::string_view stream_name(IntakeStream stream) {
  return stream == IntakeStream::kEvents ? "events" : "telemetry";
}

std::string_view stream_path(IntakeStream stream) {
  return stream == IntakeStream::kEvents ? "/internal/v1/events" : "/internal/v1/telemetry";
}

SpoolListing list_files(std::span<const SpoolSource> sources) {
  SpoolListing out;
  for (const SpoolSource& source : sources) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(source.dir.c_str()));
    if (!dir) continue;
    struct Found {
      std::string name;
      std::uint64_t size;
    };
    std::vector<Found> found;
    // Borrowed from the DIR, which closes it; a separate close here would be a double close.
    const int dir_fd = ::dirfd(dir.get());
    while (const struct dirent* entry = ::readdir(dir.get())) {
      const std::string_view name(entry->d_name);
      if (name.size() < source.suffix.size() || !name.ends_with(source.suffix)) continue;
      // The name becomes a key in the JSON upload state, and a state text with invalid UTF-8 in a
      // key is rejected as a whole.
      if (!base::is_valid_utf8(name)) continue;
      const auto st = regular_file_status(dir_fd, *entry);
      if (!st) continue;
      found.push_back({std::string(name), static_cast<std::uint64_t>(st->st_size)});
    }
    // readdir() promises no order.
    std::sort(found.begin(), found.end(),
              [](const Found& a, const Found& b) { return a.name < b.name; });
    const std::string prefix = std::string(stream_name(source.stream)) + "/";
    for (Found& f : found) {
      std::filesystem::path path = source.dir / f.name;
      out.files.push_back({prefix + f.name, std::move(path), source.stream, f.size});
    }
    // Reached even when no name matched, so an empty directory is told apart from one that could
    // not be opened.
    out.listed.push_back(source.stream);
  }
  return out;
}

base::Result<SpoolWindow, base::IoError> read_from(const std::filesystem::path& path,
                                                   std::uint64_t offset, std::size_t window,
                                                   std::string storage) {
  // Non-blocking and without following a link: a FIFO put in a spool's
  // place must not stall the uploader.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return base::Fail(base::io_error("open " + base::display_path(path), errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return base::Fail(base::io_error("stat " + base::display_path(path), errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(base::IoError("not a regular file: " + base::display_path(path), EINVAL));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  SpoolWindow out{std::move(storage), 0};
  // For a file of 10000 bytes, offset 9000 stays and leaves 1000 to read, 10000 leaves none, and
  // 10060 restarts at 0. Since start never exceeds size, the subtraction below cannot wrap.
  out.start = size >= offset ? offset : 0;
  const std::uint64_t want = std::min<std::uint64_t>(window, size - out.start);
  out.bytes.resize(static_cast<std::size_t>(want));
  std::size_t got = 0;
  while (got < want) {
    // pread() may return less than asked, so each pass continues after the bytes already stored.
    const ssize_t n = ::pread(fd.get(), out.bytes.data() + got, want - got,
                              static_cast<off_t>(out.start + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::io_error("read " + base::display_path(path), errno));
    }
    if (n == 0) break;  // the file shrank meanwhile
    got += static_cast<std::size_t>(n);
  }
  // Cuts off the zero bytes that resize() left when the file ended early.
  out.bytes.resize(got);
  return out;
}

std::optional<base::FileLock> acquire_lock(const std::filesystem::path& lock_path) {
  if (const auto dir = lock_path.parent_path(); !dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::nullopt;
  }
  auto lock = base::FileLock::try_acquire(lock_path);
  // A failed attempt and a lock held elsewhere both become nullopt; the caller cannot tell them
  // apart.
  if (!lock || !*lock) return std::nullopt;
  return std::move(**lock);
}

}  // namespace brelm::telemetry
