#include "security/nested_repos.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "base/dir_entries.h"
#include "base/unique_fd.h"

namespace brelm::security {

namespace {

constexpr std::string_view kSkipped[] = {"node_modules", "build", "dist", "target"};

bool skipped_dir(std::string_view name) {
  return name == ".git" || std::find(std::begin(kSkipped), std::end(kSkipped), name) != std::end(kSkipped);
}

// Whether `p` is `dir` or lies below it.
bool within(std::string_view p, std::string_view dir) {
  return p.starts_with(dir) && (p.size() == dir.size() || p[dir.size()] == '/' || dir == "/");
}

int depth_below(std::string_view root, std::string_view dir) {
  return static_cast<int>(std::count(dir.begin() + static_cast<std::ptrdiff_t>(std::min(root.size(), dir.size())),
                                     dir.end(), '/'));
}

std::string_view parent_of(std::string_view p) {
  const std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : p.substr(0, slash == 0 ? 1 : slash);
}

std::string joined(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Whether a change time read now is too recent to move with the next
// change (one ahead of the clock included).
bool recent(const timespec& changed) {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return changed.tv_sec + NestedRepoCache::kSettle.count() > now.tv_sec;
}

}  // namespace

bool NestedRepoCache::Order::operator()(const std::string& a, const std::string& b) const {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    const unsigned char x = a[i] == '/' ? 0 : static_cast<unsigned char>(a[i]);
    const unsigned char y = b[i] == '/' ? 0 : static_cast<unsigned char>(b[i]);
    return x < y;
  }
  return a.size() < b.size();
}

NestedRepos find_nested_repos(const fs::path& root, const NestedWalkLimits& limits) {
  // A cache used once: the first call walks the whole tree.
  NestedRepoCache once(limits);
  return once.find(root);
}

NestedRepoCache::NestedRepoCache(NestedWalkLimits limits, std::chrono::microseconds budget)
    : limits_(limits), budget_(budget) {}

bool NestedRepoCache::list(Tree& tree, const std::string& root, const std::string& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd) {
    // Gone (or no longer a folder): what lay below it goes with it. Any
    // other failure leaves what was known, and the folder not seen whole.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return false;
    Folder& folder = tree.folders[dir];
    if (::lstat(dir.c_str(), &st) == 0) {
      folder.changed = st.st_ctim;
      folder.ino = st.st_ino;
      folder.dev = st.st_dev;
      folder.recent = recent(st.st_ctim);
    }
    folder.whole = false;
    return true;
  }
  if (::fstat(fd.get(), &st) != 0) return false;
  // The change time is taken before the listing: a change during it is
  // seen by the next check.
  Folder& folder = tree.folders[dir];
  folder.changed = st.st_ctim;
  folder.ino = st.st_ino;
  folder.dev = st.st_dev;
  folder.recent = recent(st.st_ctim);
  std::vector<base::DirEntry> names;
  bool cut = false;
  const bool read = base::read_dir_entries(fd.get(), names, limits_.max_entries, &cut);
  folder.whole = read && !cut && names.size() < limits_.max_entries;
  const bool deeper = depth_below(root, dir) + 1 <= limits_.max_depth;
  bool has_git = false;
  std::uint8_t skipped = 0;
  std::vector<std::string> present;
  for (const base::DirEntry& e : names) {
    if (e.name == ".git" && (e.type == DT_DIR || e.type == DT_REG || e.type == DT_LNK)) has_git = true;
    if (e.type == DT_DIR) {
      for (std::size_t i = 0; i < std::size(kSkipped); ++i) {
        if (e.name == kSkipped[i]) skipped |= static_cast<std::uint8_t>(1u << i);
      }
    }
    if (e.type != DT_DIR || skipped_dir(e.name)) continue;
    if (!deeper) {
      folder.whole = false;
      continue;
    }
    std::string child = joined(dir, e.name);
    if (!tree.folders.contains(child)) tree.unlisted.push_back(child);
    present.push_back(std::move(child));
  }
  // A listing cut short may have missed the `.git` and the subfolders it
  // did not reach: those known stay.
  if (!folder.whole) {
    folder.has_git = folder.has_git || has_git;
    folder.skipped |= skipped;
    return true;
  }
  folder.has_git = has_git;
  folder.skipped = skipped;
  // Subfolders gone since the last listing go with what lay below them.
  std::sort(present.begin(), present.end());
  std::vector<std::string> gone;
  for (auto it = tree.folders.upper_bound(dir); it != tree.folders.end() && within(it->first, dir); ++it) {
    if (parent_of(it->first) == dir && !std::binary_search(present.begin(), present.end(), it->first)) {
      gone.push_back(it->first);
    }
  }
  for (const std::string& g : gone) forget(tree, g);
  return true;
}

void NestedRepoCache::forget(Tree& tree, const std::string& dir) {
  auto from = tree.folders.lower_bound(dir);
  auto to = from;
  while (to != tree.folders.end() && within(to->first, dir)) ++to;
  tree.folders.erase(from, to);
}

NestedRepos NestedRepoCache::answer(const Tree& tree, const std::string& root) const {
  std::vector<std::pair<int, std::string>> repos;
  std::vector<std::pair<int, std::string>> unwalked;
  std::vector<fs::path> out_skipped;
  std::string_view last_unwalked;
  for (const auto& [dir, folder] : tree.folders) {
    // In order, a folder right before what lies below it: one inside an
    // unwalked folder is kept with it.
    const bool below_unwalked = !last_unwalked.empty() && within(dir, last_unwalked);
    if (folder.has_git && dir != root) repos.emplace_back(depth_below(root, dir), dir);
    for (std::size_t i = 0; i < std::size(kSkipped); ++i) {
      if ((folder.skipped & (1u << i)) != 0 && out_skipped.size() < NestedRepos::kMaxSkipped) {
        out_skipped.emplace_back(joined(dir, kSkipped[i]));
      }
    }
    if (!folder.whole && !below_unwalked) {
      unwalked.emplace_back(depth_below(root, dir), dir);
      last_unwalked = dir;
    }
  }
  // Queued and never listed (the bound on folders reached): not seen.
  for (const std::string& dir : tree.unlisted) {
    const bool covered = std::any_of(unwalked.begin(), unwalked.end(),
                                     [&](const auto& u) { return within(dir, u.second); });
    if (!covered) unwalked.emplace_back(depth_below(root, dir), dir);
  }
  auto shallowest = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::stable_sort(repos.begin(), repos.end(), shallowest);
  std::stable_sort(unwalked.begin(), unwalked.end(), shallowest);
  NestedRepos out;
  out.skipped = std::move(out_skipped);
  // The root itself not seen whole cannot be kept from a command apart.
  out.cut_short = repos.size() > limits_.max_found || unwalked.size() > limits_.max_unwalked ||
                  (!unwalked.empty() && unwalked.front().second == root);
  for (auto& [depth, dir] : repos) {
    if (out.found.size() == limits_.max_found) break;
    out.found.emplace_back(std::move(dir));
  }
  for (auto& [depth, dir] : unwalked) {
    if (out.unwalked.size() == limits_.max_unwalked) break;
    out.unwalked.emplace_back(std::move(dir));
  }
  return out;
}

NestedRepos NestedRepoCache::find(const fs::path& root_path) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  std::string root = root_path.lexically_normal().string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::lock_guard lock(mu_);
  auto [it, made] = trees_.try_emplace(root);
  if (made && trees_.size() > 16) {
    // Bounded: a server whose sessions open many workspaces starts over.
    for (auto t = trees_.begin(); t != trees_.end();) t = t->first == root ? std::next(t) : trees_.erase(t);
  }
  Tree& tree = it->second;
  std::size_t listed = 0;
  auto in_budget = [&](std::size_t done) {
    return done < kMinChecked || (done % 32 != 0) || Clock::now() - started < budget_;
  };
  if (made) tree.unlisted.push_back(root);
  // New folders are listed whole, each command: one left unlisted would be
  // a folder whose repositories no plan knows.
  auto list_unlisted = [&] {
    while (!tree.unlisted.empty()) {
      // Past the bound what is queued stays unseen (answer reports it).
      if (tree.folders.size() >= limits_.max_dirs) break;
      std::string dir = std::move(tree.unlisted.front());
      tree.unlisted.pop_front();
      ++listed;
      if (!list(tree, root, dir)) forget(tree, dir);
    }
  };
  // The first call lists the whole tree (bounded by max_dirs).
  list_unlisted();
  if (made) return answer(tree, root);
  // The folders listed before, in turn from where the last call stopped:
  // one whose change time moved is listed again.
  std::size_t checked = 0;
  const std::size_t total = tree.folders.size();
  auto at = tree.folders.lower_bound(tree.cursor);
  while (checked < total && in_budget(listed + checked)) {
    if (at == tree.folders.end()) at = tree.folders.begin();
    if (at == tree.folders.end()) break;
    const std::string dir = at->first;
    const Folder was = at->second;
    ++checked;
    struct stat st {};
    const bool looked = ::lstat(dir.c_str(), &st) == 0;
    if (!looked && errno != ENOENT && errno != ENOTDIR) {
      // Out of sight (a folder above cannot be searched): kept as known,
      // not seen whole.
      // Listed again once it can be seen (its change time then differs).
      at->second.whole = false;
      at->second.changed = timespec{};
      at = tree.folders.upper_bound(dir);
      continue;
    }
    if (!looked || !S_ISDIR(st.st_mode)) {
      forget(tree, dir);
      at = tree.folders.lower_bound(dir);
      continue;
    }
    // (A folder not seen whole is listed again when its change time moves
    // too: its permission bits or its entries changed.)
    if (was.recent || !same_time(st.st_ctim, was.changed) || st.st_ino != was.ino || st.st_dev != was.dev) {
      if (!list(tree, root, dir)) forget(tree, dir);
    }
    at = tree.folders.upper_bound(dir);
  }
  tree.cursor = at == tree.folders.end() ? std::string() : at->first;
  // New folders a listing queued.
  list_unlisted();
  return answer(tree, root);
}

}  // namespace brelm::security
