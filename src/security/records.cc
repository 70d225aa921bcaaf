/*
 * Reads back small private record files and dates files, so that what a record names can be
 * compared with the record's own making. read_record opens the name once, then checks, dates
 * (through made_at) and reads that one descriptor, so a name replaced meanwhile cannot swap the
 * file.
 */
#include "security/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"
#include "log/log.h"

namespace brelm::security {

namespace {

constexpr std::string_view kTarget = "security::records";

}  // namespace

std::optional<timespec> made_at(int dir, const char* name) {
  struct statx sx {};
  // With an empty name, `dir` is itself the file to date, of whatever type.
  const int flags = AT_SYMLINK_NOFOLLOW | (*name == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(dir, name, flags, STATX_BTIME | STATX_CTIME, &sx) != 0) return std::nullopt;
  // Where the file system reports no birth time, the change time stands in; a later chmod or write
  // moves it.
  const statx_timestamp& t = (sx.stx_mask & STATX_BTIME) != 0 ? sx.stx_btime : sx.stx_ctime;
  return timespec{static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)};
}

bool earlier(const timespec& a, const timespec& b) {
  // Strict, so equal times are not earlier: {5, 900} is before {6, 100}, but not before {5, 900}.
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

std::optional<std::string> read_record(int dir, const std::string& name, std::size_t max, timespec& made) {
  // O_NONBLOCK keeps a FIFO under this name from blocking the open until a writer comes.
  base::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd && errno == ENOENT) return std::nullopt;
  struct stat st {};
  const char* why = nullptr;
  if (!fd) {
    why = errno == ELOOP ? "a symbolic link" : "cannot be opened";
  } else if (::fstat(fd.get(), &st) != 0) {
    why = "cannot be looked at";
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    // Mode 0600 passes; 0640 leaves 040 under the mask and is refused.
    why = "another user's";
  } else if ((st.st_mode & 077) != 0 || st.st_nlink != 1) {
    why = "not a private file with one link";
  } else if (static_cast<std::size_t>(st.st_size) > max) {
    why = "too large";
  }
  std::optional<timespec> born = fd ? made_at(fd.get(), "") : std::nullopt;
  if (why == nullptr && !born) why = "cannot be looked at";
  if (why != nullptr) {
    BRELM_WARN(kTarget, "a record left for brelm's next start is not to be trusted; left as it is, unread",
               {{"record", name}, {"why", why}});
    return std::nullopt;
  }
  // Set only once all checks pass; on nullopt the caller's value is untouched.
  made = *born;
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(fd.get(), text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

}  // namespace brelm::security
