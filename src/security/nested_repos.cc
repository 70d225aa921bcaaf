#include "security/nested_repos.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "base/dir_entries.h"
#include "base/unique_fd.h"
#include "security/paths.h"

namespace brelm::security {

namespace {

bool skipped_dir(std::string_view name) {
  return name == ".git" || name == "node_modules" || name == "build" || name == "dist" || name == "target";
}

int depth_below(const fs::path& root, const fs::path& dir) {
  int depth = 0;
  auto d = dir.begin();
  for (auto r = root.begin(); r != root.end() && d != dir.end(); ++r) ++d;
  for (; d != dir.end(); ++d) ++depth;
  return depth;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

NestedRepos find_nested_repos(const fs::path& root, const NestedWalkLimits& limits) {
  // A cache used once: the first call walks the whole tree.
  NestedRepoCache once(limits);
  return once.find(root);
}

NestedRepoCache::NestedRepoCache(NestedWalkLimits limits, std::chrono::microseconds budget)
    : limits_(limits), budget_(budget) {}

bool NestedRepoCache::list(Tree& tree, const fs::path& root, const fs::path& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return false;
  // The change time is taken before the listing: a change during it is
  // seen by the next check.
  Folder& folder = tree.folders[dir];
  folder.changed = st.st_ctim;
  folder.ino = st.st_ino;
  folder.dev = st.st_dev;
  std::vector<base::DirEntry> names;
  bool cut = false;
  base::read_dir_entries(fd.get(), names, limits_.max_entries, &cut);
  if (cut || names.size() == limits_.max_entries) tree.cut_short = true;
  folder.has_git = false;
  const bool deeper = depth_below(root, dir) + 1 <= limits_.max_depth;
  std::vector<fs::path> present;
  for (const base::DirEntry& e : names) {
    if (e.name == ".git" && (e.type == DT_DIR || e.type == DT_REG)) folder.has_git = true;
    if (e.type != DT_DIR || skipped_dir(e.name)) continue;
    fs::path child = dir / e.name;
    if (!deeper) {
      tree.cut_short = true;
      continue;
    }
    present.push_back(child);
    if (!tree.folders.contains(child)) tree.unlisted.push_back(std::move(child));
  }
  // Subfolders gone since the last listing go with what lay below them.
  std::sort(present.begin(), present.end());
  std::vector<fs::path> gone;
  for (auto it = tree.folders.upper_bound(dir); it != tree.folders.end() && starts_with(it->first, dir); ++it) {
    if (it->first.parent_path() == dir && !std::binary_search(present.begin(), present.end(), it->first)) {
      gone.push_back(it->first);
    }
  }
  for (const fs::path& g : gone) forget(tree, g);
  return true;
}

void NestedRepoCache::forget(Tree& tree, const fs::path& dir) {
  auto from = tree.folders.lower_bound(dir);
  auto to = from;
  while (to != tree.folders.end() && starts_with(to->first, dir)) ++to;
  tree.folders.erase(from, to);
}

NestedRepos NestedRepoCache::answer(const Tree& tree, const fs::path& root) const {
  std::vector<std::pair<int, fs::path>> repos;
  for (const auto& [dir, folder] : tree.folders) {
    if (folder.has_git && dir != root) repos.emplace_back(depth_below(root, dir), dir);
  }
  std::stable_sort(repos.begin(), repos.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  NestedRepos out;
  out.cut_short = tree.cut_short || !tree.unlisted.empty();
  for (auto& [depth, dir] : repos) {
    if (out.found.size() == limits_.max_found) {
      out.cut_short = true;
      break;
    }
    out.found.push_back(std::move(dir));
  }
  return out;
}

NestedRepos NestedRepoCache::find(const fs::path& root) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  std::lock_guard lock(mu_);
  auto [it, made] = trees_.try_emplace(root);
  if (made && trees_.size() > 16) {
    // Bounded: a server whose sessions open many workspaces starts over.
    for (auto t = trees_.begin(); t != trees_.end();) t = t->first == root ? std::next(t) : trees_.erase(t);
  }
  Tree& tree = it->second;
  std::size_t listed = 0;
  auto within = [&](std::size_t done) {
    return done < kMinChecked || (done % 32 != 0) || Clock::now() - started < budget_;
  };
  if (made) {
    tree.cut_short = false;
    tree.unlisted.push_back(root);
  }
  // What is not listed yet: all of it on the first call (bounded by
  // max_dirs), within the budget afterwards.
  while (!tree.unlisted.empty() && (made || within(listed))) {
    if (tree.folders.size() >= limits_.max_dirs) {
      tree.cut_short = true;
      tree.unlisted.clear();
      break;
    }
    fs::path dir = std::move(tree.unlisted.front());
    tree.unlisted.pop_front();
    ++listed;
    if (!list(tree, root, dir)) forget(tree, dir);
  }
  if (made) return answer(tree, root);
  // The folders listed before, in turn from where the last call stopped:
  // one whose change time moved is listed again.
  std::size_t checked = 0;
  const std::size_t total = tree.folders.size();
  auto at = tree.folders.lower_bound(tree.cursor);
  while (checked < total && within(listed + checked)) {
    if (at == tree.folders.end()) at = tree.folders.begin();
    if (at == tree.folders.end()) break;
    const fs::path dir = at->first;
    const Folder was = at->second;
    ++checked;
    struct stat st {};
    const bool there = ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!there) {
      forget(tree, dir);
    } else if (!same_time(st.st_ctim, was.changed) || st.st_ino != was.ino || st.st_dev != was.dev) {
      if (!list(tree, root, dir)) forget(tree, dir);
    }
    at = tree.folders.upper_bound(dir);
    if (!there) at = tree.folders.lower_bound(dir);
  }
  tree.cursor = at == tree.folders.end() ? fs::path() : at->first;
  // New folders a listing queued, within what is left of the budget.
  while (!tree.unlisted.empty() && within(listed + checked) && tree.folders.size() < limits_.max_dirs) {
    fs::path dir = std::move(tree.unlisted.front());
    tree.unlisted.pop_front();
    ++listed;
    if (!list(tree, root, dir)) forget(tree, dir);
  }
  return answer(tree, root);
}

}  // namespace brelm::security
