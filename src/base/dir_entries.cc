#include "base/dir_entries.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace brelm::base {

bool read_dir_entries_if(int dir_fd, std::vector<DirEntry>& out, bool (*keep)(const DirEntry&),
                         std::size_t max_kept, std::size_t max_read, bool* cut_short) {
  if (cut_short != nullptr) *cut_short = false;
  // A copy of the descriptor: closedir closes it, the caller's stays.
  const int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return false;
  DIR* d = ::fdopendir(dup_fd);
  if (d == nullptr) {
    ::close(dup_fd);
    return false;
  }
  ::rewinddir(d);  // the copy shares the caller's position
  std::size_t read = 0;
  std::size_t kept = 0;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0 && cut_short != nullptr) *cut_short = true;
      break;
    }
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    // Stopped at a bound with entries left: the list is not the whole
    // folder, which a caller that asks must be told.
    if (read == max_read) {
      if (cut_short != nullptr) *cut_short = true;
      break;
    }
    ++read;
    unsigned char type = e->d_type;
    ino_t ino = e->d_ino;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dir_fd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = IFTODT(st.st_mode);
      ino = st.st_ino;
    }
    DirEntry entry{n, type, ino};
    if (keep != nullptr && !keep(entry)) continue;
    if (kept == max_kept) {
      if (cut_short != nullptr) *cut_short = true;
      break;
    }
    out.push_back(std::move(entry));
    ++kept;
  }
  ::closedir(d);
  return true;
}

bool read_dir_entries(int dir_fd, std::vector<DirEntry>& out, std::size_t max_entries, bool* cut_short) {
  return read_dir_entries_if(dir_fd, out, nullptr, max_entries, max_entries, cut_short);
}

}  // namespace brelm::base
