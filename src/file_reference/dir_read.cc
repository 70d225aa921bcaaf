/*
 * Lists a directory through a private duplicate of the caller's descriptor, and finds an entry's
 * type, asking the file system only where the listing left it unknown.
 */
#include "file_reference/dir_read.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace brelm::file_reference {

std::vector<DirEntry> read_dir_entries(int dir_fd, std::size_t max_entries) {
  std::vector<DirEntry> out;
  // closedir() closes the descriptor its stream was opened on, so the stream gets a duplicate. The
  // two share one read offset, which is why the stream is rewound before reading.
  const int own = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return out;
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    ::close(own);
    return out;
  }
  ::rewinddir(dir);
  while (out.size() < max_entries) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) break;  // the end, or an error: keep what was read
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(DirEntry{std::string(name), e->d_type});
  }
  ::closedir(dir);
  return out;
}

unsigned char entry_type(int dir_fd, const DirEntry& entry) {
  if (entry.type != DT_UNKNOWN) return entry.type;
  struct stat st {};
  // Relative to dir_fd, so this must be the directory the entry was read from.
  if (::fstatat(dir_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  return DT_FIFO;  // every other type is skipped alike
}

}  // namespace brelm::file_reference
