#include "security/skipped_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "base/dir_entries.h"

namespace brelm::security {

namespace {

constexpr uint32_t kTreeEvents = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
// In a git folder and its hooks and info: anything written there.
constexpr uint32_t kGitEvents = kTreeEvents | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM | IN_DELETE;

std::string entry_path(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string_view last_name(std::string_view p) {
  const std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

std::string folder_of(const std::string& p) {
  const std::size_t slash = p.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : p.substr(0, slash);
}

}  // namespace

SkippedGitWatch::SkippedGitWatch(std::size_t max_listed)
    : max_listed_(max_listed), fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

bool SkippedGitWatch::list_whole(const std::string& dir, std::vector<base::DirEntry>& names) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  bool cut = false;
  // Only what the watch needs is held: its subfolders and a `.git`.
  auto needed = [](const base::DirEntry& e) { return e.type == DT_DIR || e.name == ".git"; };
  if (fd && base::read_dir_entries_if(fd.get(), names, needed, max_listed_, kMaxEntriesRead, &cut) && !cut) {
    blind_.erase(dir);
    return true;
  }
  // Gone is nothing to judge; what cannot be read is told.
  if (fd || errno != ENOENT) {
    unseen_.insert(dir);
    blind_.insert(dir);
  } else {
    blind_.erase(dir);
  }
  return false;
}

void SkippedGitWatch::add_git_folder(const std::string& gitdir) {
  for (const std::string& dir : {gitdir, entry_path(gitdir, "hooks"), entry_path(gitdir, "info")}) {
    const int wd = ::inotify_add_watch(fd_.get(), dir.c_str(), kGitEvents);
    if (wd >= 0) paths_[wd] = dir;
  }
}

// Watches `dir` and what lies below it, breadth first; a git folder met
// is watched for its own entries and, with `made`, counted as changed.
void SkippedGitWatch::add_tree(const std::string& top, bool made) {
  std::deque<std::string> queue{top};
  while (!queue.empty()) {
    const std::string dir = std::move(queue.front());
    queue.pop_front();
    const int wd = fd_ ? ::inotify_add_watch(fd_.get(), dir.c_str(), kTreeEvents) : -1;
    if (auto root = roots_.find(dir); root != roots_.end()) root->second = wd;
    if (wd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      // Past the bound on watches (or none to be had): walked whole
      // when taken.
      unwatched_.insert(top);
      return;
    }
    paths_[wd] = dir;
    std::vector<base::DirEntry> names;
    if (!list_whole(dir, names)) {
      // What lies below is not watched: walked whole at every take until
      // it can be listed (told unseen while it cannot), never forgotten.
      if (unseen_.contains(dir)) unwatched_.insert(dir);
      continue;
    }
    for (const base::DirEntry& e : names) {
      if (e.name == ".git") {
        if (made) changed_.insert(dir);
        if (e.type == DT_DIR) add_git_folder(entry_path(dir, ".git"));
        continue;
      }
      if (e.type == DT_DIR) queue.push_back(entry_path(dir, e.name));
    }
  }
}

void SkippedGitWatch::watch(const std::vector<fs::path>& folders, bool made) {
  std::lock_guard lock(mu_);
  for (const fs::path& f : folders) {
    const std::string dir = f.lexically_normal().string();
    // Watched still (one removed and made again is watched anew).
    if (auto it = roots_.find(dir); it != roots_.end() && (it->second < 0 || paths_.contains(it->second))) continue;
    roots_[dir] = -1;
    add_tree(dir, made);
  }
}

void SkippedGitWatch::read_events() {
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n <= 0) return;  // EAGAIN: all read
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if ((ev->mask & IN_Q_OVERFLOW) != 0) {
        // Events lost: everything watched is walked whole.
        for (const auto& [root, wd] : roots_) unwatched_.insert(root);
        continue;
      }
      auto it = paths_.find(ev->wd);
      if (it == paths_.end()) continue;
      if ((ev->mask & IN_IGNORED) != 0) {
        paths_.erase(it);
        continue;
      }
      const std::string dir = it->second;
      const std::string_view name = ev->len > 0 ? std::string_view(ev->name) : std::string_view();
      const std::string_view last = last_name(dir);
      if (last == ".git") {
        changed_.insert(folder_of(dir));
        if (name == "hooks" || name == "info") add_git_folder(dir);
        continue;
      }
      if ((last == "hooks" || last == "info") && last_name(folder_of(dir)) == ".git") {
        changed_.insert(folder_of(folder_of(dir)));
        continue;
      }
      if (name == ".git") {
        changed_.insert(dir);
        add_git_folder(entry_path(dir, ".git"));
        continue;
      }
      // A folder made or moved in: watched, and what it holds already
      // (made before the watch came) judged.
      if ((ev->mask & IN_ISDIR) != 0 && !name.empty()) add_tree(entry_path(dir, name), /*made=*/true);
    }
  }
}

void SkippedGitWatch::walk_unwatched() {
  std::size_t walked = 0;
  for (const std::string& top : unwatched_) {
    std::deque<std::string> queue{top};
    while (!queue.empty()) {
      if (walked++ >= kMaxWalked) {
        unseen_.insert(top);
        break;
      }
      const std::string dir = std::move(queue.front());
      queue.pop_front();
      std::vector<base::DirEntry> names;
      if (!list_whole(dir, names)) continue;
      for (const base::DirEntry& e : names) {
        if (e.name == ".git") {
          changed_.insert(dir);
        } else if (e.type == DT_DIR) {
          queue.push_back(entry_path(dir, e.name));
        }
      }
    }
  }
  // Those the watch lost are watched again where they can be.
  std::set<std::string> again;
  again.swap(unwatched_);
  for (const std::string& top : again) add_tree(top, /*made=*/false);
}

SkippedGitWatch::Seen SkippedGitWatch::take() {
  std::lock_guard lock(mu_);
  if (fd_) {
    read_events();
  } else {
    for (const auto& [root, wd] : roots_) unwatched_.insert(root);
  }
  if (!unwatched_.empty()) walk_unwatched();
  Seen out;
  for (const std::string& r : changed_) out.repos.emplace_back(r);
  for (const std::string& u : unseen_) out.unseen.emplace_back(u);
  changed_.clear();
  unseen_.clear();
  return out;
}

std::vector<fs::path> SkippedGitWatch::blind() {
  std::lock_guard lock(mu_);
  std::vector<fs::path> out;
  for (auto it = blind_.begin(); it != blind_.end();) {
    struct stat st {};
    const bool there = ::lstat(it->c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
    if (!there || (st.st_mode != 0 && !S_ISDIR(st.st_mode))) {
      it = blind_.erase(it);  // gone, or no folder any more: nothing below it
      continue;
    }
    out.emplace_back(*it);
    ++it;
  }
  return out;
}

std::shared_ptr<SkippedGitWatch> SkippedGitWatches::for_root(const fs::path& root) {
  std::lock_guard lock(mu_);
  auto it = watches_.find(root);
  if (it != watches_.end()) return it->second;
  if (watches_.size() >= 16) watches_.clear();
  return watches_.emplace(root, std::make_shared<SkippedGitWatch>()).first->second;
}

}  // namespace brelm::security
