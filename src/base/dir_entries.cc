#include "base/dir_entries.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brelm::base {

bool read_dir_entries(int dir_fd, std::vector<DirEntry>& out, std::size_t max_entries,
                      bool* cut_short) {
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
  while (read < max_entries) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0 && cut_short != nullptr) *cut_short = true;
      break;
    }
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    ++read;
    unsigned char type = e->d_type;
    ino_t ino = e->d_ino;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dir_fd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = IFTODT(st.st_mode);
      ino = st.st_ino;
    }
    out.push_back(DirEntry{n, type, ino});
  }
  // Stopped at the bound with entries left: the list is not the whole
  // folder, which a caller that asks must be told.
  while (read == max_entries && cut_short != nullptr && !*cut_short) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) *cut_short = true;
      break;
    }
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    *cut_short = true;
  }
  ::closedir(d);
  return true;
}

}  // namespace brelm::base
