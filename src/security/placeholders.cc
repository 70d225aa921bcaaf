#include "security/placeholders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <set>
#include <thread>
#include <vector>

#include "base/dir_entries.h"
#include "base/unique_fd.h"
#include "security/agent_temp.h"
#include "security/git_entries.h"
#include "security/records.h"

namespace brelm::security {

namespace {

constexpr mode_t kFolderMode = 0500;
constexpr mode_t kFileMode = 0400;
constexpr std::string_view kMark = "place ";

// Whether `st` (of `fd`) is a placeholder as made here: this user's,
// empty, with a placeholder's mode.
bool looks_made(int fd, const struct stat& st, bool file) {
  if (st.st_uid != ::geteuid()) return false;
  if (file) return S_ISREG(st.st_mode) && (st.st_mode & 07777) == kFileMode && st.st_size == 0;
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 07777) != kFolderMode) return false;
  base::UniqueFd listing(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<base::DirEntry> entries;
  return listing && base::read_dir_entries(listing.get(), entries, 1) && entries.empty();
}

// Removes `name` in `dir` when it is still the placeholder open at `fd`
// and nobody else holds it; false when someone does, or it could not be
// removed yet (a sandbox that stood on it still going away).
bool remove_unheld(int dir, const std::string& name, int fd, bool file) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  struct stat held {}, named {};
  if (::fstat(fd, &held) == 0 && ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      held.st_dev == named.st_dev && held.st_ino == named.st_ino && looks_made(fd, held, file)) {
    if (::unlinkat(dir, name.c_str(), file ? 0 : AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return false;
    }
  }
  return true;
}

void note(const fs::path& path) {
  const std::optional<fs::path> temp = agent_temp_dir();
  if (!temp) return;
  static std::mutex mu;
  static std::set<fs::path> noted;  // guarded by mu; bounded below
  std::lock_guard lock(mu);
  if (noted.contains(path)) return;
  if (noted.size() < 4096) noted.insert(path);
  base::UniqueFd record(::open(placeholder_record(*temp).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!record) return;
  const std::string line = place_placeholder_line(path) + "\n";
  (void)!::write(record.get(), line.data(), line.size());
}

}  // namespace

std::shared_ptr<PlacePlaceholder> PlacePlaceholder::hold(int dir, const fs::path& at, const std::string& name,
                                                         bool file) {
  std::shared_ptr<PlacePlaceholder> self(new PlacePlaceholder());
  self->dir_ = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  self->name_ = name;
  if (self->dir_ < 0) return nullptr;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int flags = (file ? O_RDONLY : O_RDONLY | O_DIRECTORY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    base::UniqueFd fd(::openat(dir, name.c_str(), flags));
    if (!fd && errno == ENOENT) {
      // Made here: noted before, so that a kill right after leaves it known.
      note(at / name);
      if (file) {
        fd.reset(::openat(dir, name.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
      } else if (::mkdirat(dir, name.c_str(), kFolderMode) == 0) {
        fd.reset(::openat(dir, name.c_str(), flags));
      }
      if (!fd) {
        // Made meanwhile by another, or taken and removed by one before
        // this could open it: once more.
        if (errno == EEXIST || errno == ENOENT) continue;
        return nullptr;
      }
      // The mode asked for, whatever the umask.
      ::fchmod(fd.get(), file ? kFileMode : kFolderMode);
    } else if (!fd) {
      return nullptr;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !looks_made(fd.get(), st, file)) return nullptr;
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
      // Being removed by the last one that held it: a moment.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    struct stat named {};
    if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != st.st_dev ||
        named.st_ino != st.st_ino) {
      continue;  // removed meanwhile: make it again
    }
    self->fd_ = fd.release();
    return self;
  }
  return nullptr;
}

base::UniqueFd PlacePlaceholder::bind_fd() const {
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
    return base::UniqueFd(::openat(fd_, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  return base::UniqueFd(::open(("/proc/self/fd/" + std::to_string(fd_)).c_str(), O_PATH | O_CLOEXEC));
}

PlacePlaceholder::~PlacePlaceholder() {
  if (fd_ >= 0) {
    struct stat st {};
    const bool file = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    ::flock(fd_, LOCK_UN);
    (void)remove_unheld(dir_, name_, fd_, file);
    ::close(fd_);
  }
  if (dir_ >= 0) ::close(dir_);
}

std::string place_placeholder_line(const fs::path& path) { return std::string(kMark) + path.string(); }

std::optional<bool> remove_recorded_place_placeholder(std::string_view line, const timespec& since) {
  if (!line.starts_with(kMark)) return std::nullopt;
  const fs::path path(line.substr(kMark.size()));
  if (!path.is_absolute() || !path.has_filename()) return true;
  base::UniqueFd dir(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return true;
  const std::string name = path.filename().string();
  if (name == "." || name == "..") return true;
  base::UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return true;
  const bool file = S_ISREG(st.st_mode);
  if (!looks_made(fd.get(), st, file) || (file && st.st_nlink != 1)) return true;  // the user's since
  // Older than the record that names it: not one made for it.
  if (const std::optional<timespec> made = made_at(fd.get(), ""); !made || earlier(*made, since)) return true;
  return remove_unheld(dir.get(), name, fd.get(), file);
}

}  // namespace brelm::security
