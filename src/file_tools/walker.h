// Walker: the directory walk of the search tools (glob and grep) over one
// root, the way git sees the tree:
//   - hidden files and directories are walked;
//   - ".gitignore" files (in the root, below it and in its ancestors),
//     ".ignore" files, the repository's "info/exclude" and the user's
//     global git excludes are honoured, whether or not the root lies inside
//     a repository; git's rules stop at the repository's top (a directory
//     holding ".git"), ".ignore" files apply from every ancestor. The
//     nearest file with a matching rule decides; ".ignore" rules take
//     precedence over git's, the global excludes come last;
//   - symbolic links are listed but never followed;
//   - heavy directories (".git", ".hg", ".svn", "build", "dist",
//     "node_modules", "target") below the root are pruned, and so are the
//     given sensitive locations;
//   - no depth limit, no sorting: depth first, each directory in the order
//     the file system lists it.
// Unreadable directories are skipped silently.
//
// A Walker is used by one thread at a time; it blocks on the file system.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/opened_file.h"

namespace brelm::file_tools {

// True for a directory name the walks prune.
bool is_heavy_dir_name(std::string_view name);

// The user's global git excludes file: core.excludesFile from
// $XDG_CONFIG_HOME/git/config (or ~/.config/git/config) and ~/.gitconfig
// (the later one wins), else $XDG_CONFIG_HOME/git/ignore (or
// ~/.config/git/ignore). nullopt without HOME and XDG_CONFIG_HOME.
std::optional<std::string> global_excludes_file();

// One entry of the walk that is not a directory (a file, a symbolic link,
// a FIFO, ...). Valid during the visit only.
struct WalkEntry {
  int dir_fd;              // the directory holding it (AT_FDCWD for a file root)
  std::string_view name;   // to open or stat it relative to dir_fd
  std::string_view rel;    // relative to the root; "" when the root is this file
  unsigned char type;      // DT_REG, DT_LNK, ... (never DT_UNKNOWN)
  const std::string* root;
  dev_t dev = 0;           // of the directory holding it
  ino_t ino = 0;           // the entry's own inode (a link's, for a link)
  const std::string* root_real = nullptr;  // the root's real path, when known
  // Tells the directories of one walk apart: `dir_fd` numbers are reused.
  std::uint64_t dir_seq = 0;

  // The root joined with the relative path.
  std::string path() const;
  // The real path of the directory holding it: the root's real path joined
  // with the entry's folders (no link is followed below the root).
  std::string dir_real() const;
};

class Walker {
 public:
  // `skip`: physical paths (symbolic links resolved) never entered or listed.
  // `opened`: the root, already opened (and judged) by the caller; the walk
  // lists that descriptor rather than opening the name again.
  explicit Walker(std::string root, std::vector<std::filesystem::path> skip = {},
                  std::optional<base::OpenedFile> opened = std::nullopt);

  // Calls `visit` for each non-directory entry in walk order until it
  // returns false. A root that is not a directory is itself the only entry.
  void walk(const std::function<bool(const WalkEntry&)>& visit);

 private:
  std::string root_;
  std::vector<std::filesystem::path> skip_;
  std::optional<base::OpenedFile> opened_;
};

}  // namespace brelm::file_tools
