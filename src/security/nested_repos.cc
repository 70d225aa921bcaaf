#include "security/nested_repos.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <string_view>

#include "base/dir_entries.h"
#include "base/unique_fd.h"

namespace brelm::security {

namespace {

bool skipped_dir(std::string_view name) {
  return name.starts_with('.') || name == "node_modules" || name == "build" || name == "dist" ||
         name == "target";
}

}  // namespace

NestedRepos find_nested_repos(const fs::path& root, const NestedWalkLimits& limits) {
  NestedRepos out;
  struct Dir {
    fs::path path;
    int depth;
  };
  // Directories to list. A directory's repository is seen from its parent's
  // listing (one look-up of `<name>/.git`), so the deepest level is looked
  // at without being listed: listing costs several times a look-up.
  std::deque<Dir> queue{{root, 0}};
  std::size_t listed = 0, looked = 0;
  std::vector<base::DirEntry> names;
  while (!queue.empty()) {
    if (listed == limits.max_dirs) {
      out.cut_short = true;
      break;
    }
    Dir dir = std::move(queue.front());
    queue.pop_front();
    base::UniqueFd fd(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) continue;
    ++listed;
    names.clear();
    bool cut = false;
    base::read_dir_entries(fd.get(), names, limits.max_entries, &cut);
    if (cut || names.size() == limits.max_entries) out.cut_short = true;
    for (const base::DirEntry& e : names) {
      if (e.type != DT_DIR || skipped_dir(e.name)) continue;
      if (looked == limits.max_lookups || out.found.size() == limits.max_found) {
        out.cut_short = true;
        return out;
      }
      ++looked;
      struct stat st {};
      const std::string git = e.name + "/.git";
      if (::fstatat(fd.get(), git.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        out.found.push_back(dir.path / e.name);
      }
      if (dir.depth + 1 < limits.max_depth) {
        queue.push_back({dir.path / e.name, dir.depth + 1});
      } else {
        out.cut_short = true;
      }
    }
  }
  return out;
}

}  // namespace brelm::security
