#include "base/opened_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>

#include "base/dir_entries.h"

namespace brelm::base {

namespace {

constexpr int kMaxLinks = 40;

std::atomic<bool> g_component_walk{false};
// Whether openat2 and /proc/self/fd serve: cleared at the first sign that
// they do not (an old kernel, a filter that refuses the call, no /proc).
std::atomic<bool> g_fast{true};

int flags_of(OpenKind kind) {
  return kind == OpenKind::kDirectory ? O_RDONLY | O_DIRECTORY | O_CLOEXEC
                                      : O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
}

int retrying_openat(int dir_fd, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dir_fd, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool is_proc(int fd) {
  struct statfs sf {};
  return ::fstatfs(fd, &sf) == 0 && sf.f_type == PROC_SUPER_MAGIC;
}

Result<OpenedFile, IoError> finish(UniqueFd fd, std::string real) {
  OpenedFile out;
  if (::fstat(fd.get(), &out.st) != 0) return Fail(io_error("", errno));
  out.on_proc = is_proc(fd.get());
  out.fd = std::move(fd);
  out.real_path = std::move(real);
  return out;
}

std::deque<std::string> components(std::string_view path) {
  std::deque<std::string> out;
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view c = path.substr(at, slash - at);
    if (!c.empty() && c != ".") out.emplace_back(c);
    at = slash + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  if (parts.empty()) return "/";
  std::string out;
  for (const std::string& p : parts) out.append("/").append(p);
  return out;
}

// The target of the link `name` in `dir_fd`, when it is one: nullopt when
// the entry is something else; an error for a magic link.
Result<std::optional<std::string>, IoError> link_target(int dir_fd, const std::string& name) {
  UniqueFd lfd(retrying_openat(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!lfd) return Fail(io_error("", errno));
  struct stat st {};
  if (::fstat(lfd.get(), &st) != 0) return Fail(io_error("", errno));
  if (!S_ISLNK(st.st_mode)) return std::optional<std::string>();
  std::optional<std::string> target = read_link_at(lfd.get(), "");
  if (!target) return Fail(io_error("", errno));
  std::string& buf = *target;
  // /proc's own plain links ("self", "thread-self", "mounts") name their
  // target relatively; the magic ones name an absolute path or an object
  // ("pipe:[12]").
  if (is_proc(lfd.get()) && (buf.starts_with('/') || buf.find(':') != std::string::npos)) {
    return Fail(io_error("", ELOOP));
  }
  return target;
}

// `path` made absolute (against `dir_real` for a folder's descriptor) with
// "." and ".." folded: the file's real path when no component is a link.
// nullopt for a relative path against the working directory.
std::optional<std::string> folded(int dir_fd, std::string_view dir_real, std::string_view path) {
  std::string full;
  if (!path.starts_with('/')) {
    if (dir_fd == AT_FDCWD || !dir_real.starts_with('/')) return std::nullopt;
    full.assign(dir_real).append("/");
  }
  full.append(path);
  std::vector<std::string> parts;
  for (std::string& c : components(full)) {
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(std::move(c));
    }
  }
  return joined(parts);
}

// The path resolved here, one component at a time, never letting the
// system follow a link.
Result<OpenedFile, IoError> walk(int dir_fd, std::string_view dir_real, std::string_view path,
                                 OpenKind kind) {
  std::deque<std::string> todo = components(path);
  std::vector<std::string> real;
  UniqueFd cur;
  auto to_root = [&] {
    cur.reset(retrying_openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    real.clear();
  };
  if (path.starts_with('/')) {
    to_root();
  } else {
    std::string base(dir_real);
    if (dir_fd == AT_FDCWD || base.empty()) {
      char cwd[PATH_MAX];
      if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail(io_error("", errno));
      if (dir_fd == AT_FDCWD) base = cwd;
    }
    if (!base.starts_with('/')) return Fail(io_error("", EINVAL));
    cur.reset(retrying_openat(dir_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (std::string& c : components(base)) real.push_back(std::move(c));
  }
  if (!cur) return Fail(io_error("", errno));

  int links = 0;
  while (!todo.empty()) {
    const std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == "..") {
      UniqueFd up(retrying_openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!up) return Fail(io_error("", errno));
      cur = std::move(up);
      if (!real.empty()) real.pop_back();
      continue;
    }
    const bool last = todo.empty();
    const int flags = last ? flags_of(kind) | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd next(retrying_openat(cur.get(), c.c_str(), flags));
    if (!next) {
      const int err = errno;
      if (err != ELOOP && err != ENOTDIR) return Fail(io_error("", err));
      auto target = link_target(cur.get(), c);
      if (!target) return Fail(std::move(target.error()));
      if (!*target) return Fail(io_error("", err));
      if (++links > kMaxLinks) return Fail(io_error("", ELOOP));
      std::deque<std::string> more = components(**target);
      todo.insert(todo.begin(), more.begin(), more.end());
      if ((*target)->starts_with('/')) {
        to_root();
        if (!cur) return Fail(io_error("", errno));
      }
      if (last && todo.empty()) {
        // A link to "/" or to "..": its target is the folder reached.
        UniqueFd end(retrying_openat(cur.get(), ".", flags_of(kind)));
        if (!end) return Fail(io_error("", errno));
        return finish(std::move(end), joined(real));
      }
      continue;
    }
    real.push_back(c);
    if (last) return finish(std::move(next), joined(real));
    cur = std::move(next);
  }
  // Nothing named, or the path ended in "..": the folder reached.
  UniqueFd end(retrying_openat(cur.get(), ".", flags_of(kind)));
  if (!end) return Fail(io_error("", errno));
  return finish(std::move(end), joined(real));
}

}  // namespace

std::optional<std::string> read_link_at(int dir_fd, const char* name) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir_fd, name, buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (buf.size() >= 65536) {
      errno = ENAMETOOLONG;
      return std::nullopt;
    }
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> descriptor_path(int fd, const struct stat& st) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::optional<std::string> target = read_link_at(AT_FDCWD, link.c_str());
  if (!target) return std::nullopt;
  std::string& buf = *target;
  if (!buf.starts_with('/')) return std::nullopt;
  constexpr std::string_view kDeleted = " (deleted)";
  if (st.st_nlink == 0 && buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return target;
}

Result<OpenedFile, IoError> open_file(std::string_view path, OpenKind kind) {
  return open_file_at(AT_FDCWD, {}, path, kind);
}

Result<OpenedFile, IoError> open_file_at(int dir_fd, std::string_view dir_real, std::string_view path,
                                         OpenKind kind) {
  if (path.empty()) return Fail(io_error("", ENOENT));
  if (path.find('\0') != std::string_view::npos) return Fail(io_error("", EINVAL));
  if (g_fast.load(std::memory_order_relaxed) && !g_component_walk.load(std::memory_order_relaxed)) {
    const std::string name(path);
    auto open2 = [&](std::uint64_t resolve) {
      open_how how{};
      how.flags = static_cast<std::uint64_t>(flags_of(kind));
      how.resolve = resolve;
      long fd;
      do {
        fd = ::syscall(SYS_openat2, dir_fd, name.c_str(), &how, sizeof how);
      } while (fd < 0 && errno == EINTR);
      return static_cast<int>(fd);
    };
    // A name without any link is where it says, once "." and ".." are
    // folded: no need to ask /proc. Most names are such names.
    if (std::optional<std::string> plain = folded(dir_fd, dir_real, path)) {
      const int fd = open2(RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS);
      if (fd >= 0) return finish(UniqueFd(fd), std::move(*plain));
      if (errno != ELOOP && errno != ENOSYS && errno != EPERM) return Fail(io_error("", errno));
    }
    const int fd = open2(RESOLVE_NO_MAGICLINKS);
    if (fd >= 0) {
      UniqueFd owned(fd);
      struct stat st {};
      if (::fstat(owned.get(), &st) != 0) return Fail(io_error("", errno));
      if (auto real = descriptor_path(owned.get(), st)) return finish(std::move(owned), std::move(*real));
      // No /proc to ask where the file is: the walk below knows.
      g_fast.store(false, std::memory_order_relaxed);
    } else if (errno == ENOSYS || errno == EPERM) {
      // An old kernel, or a filter that refuses the call.
      g_fast.store(false, std::memory_order_relaxed);
    } else {
      return Fail(io_error("", errno));
    }
  }
  return walk(dir_fd, dir_real, path, kind);
}

Result<OpenedFile, IoError> open_file_beneath(const std::filesystem::path& dir, std::string_view path,
                                              OpenKind kind) {
  auto folder = open_file(dir.native(), OpenKind::kDirectory);
  if (!folder) return Fail(std::move(folder.error()));
  auto file = open_file_at(folder->fd.get(), folder->real_path, path, kind);
  if (!file) return file;
  const std::string& top = folder->real_path;
  const std::string& real = file->real_path;
  const bool below = real.size() > top.size() && real.starts_with(top) &&
                     (top == "/" || real[top.size()] == '/');
  if (!below) return Fail(io_error("", EXDEV));
  return file;
}

// The regular files below one folder that have more than one link, read
// at the first question, and read again when a linked file asked about
// changed (a name added, say) after the last reading began.
struct PlaceSet::FolderIndex {
  struct Entry {
    std::pair<dev_t, ino_t> id;
    std::size_t names = 0;  // met by the walk
    std::string path;       // the first name met
    friend bool operator<(const Entry& a, const Entry& b) { return a.id < b.id; }
  };
  // One reading of the folder; never changed once made.
  struct Snapshot {
    std::vector<Entry> files;  // sorted by id, one per file
    bool cut = false;          // a bound ended the walk
    dev_t dev = 0;             // the folder's file system
    struct timespec began {};  // when the walk began (the clock of change times)

    const Entry* find(const std::pair<dev_t, ino_t>& id) const {
      auto it = std::lower_bound(files.begin(), files.end(), Entry{id, 0, {}});
      return it != files.end() && it->id == id ? &*it : nullptr;
    }
    // Whether a file whose status changed at `changed` may have got a
    // name since this reading began.
    bool older_than(const struct timespec& changed) const {
      return changed.tv_sec > began.tv_sec || (changed.tv_sec == began.tv_sec && changed.tv_nsec >= began.tv_nsec);
    }
  };
  std::filesystem::path root;

  std::shared_ptr<const Snapshot> current() {
    std::lock_guard lock(mu);
    if (!snapshot) snapshot = walk();
    return snapshot;
  }
  // A reading begun after `seen`, made now unless another caller made one.
  std::shared_ptr<const Snapshot> newer_than(const std::shared_ptr<const Snapshot>& seen) {
    std::lock_guard lock(mu);
    if (snapshot == seen) snapshot = walk();
    return snapshot;
  }

 private:
  std::mutex mu;  // one walk at a time; guards snapshot
  std::shared_ptr<const Snapshot> snapshot;

  std::shared_ptr<const Snapshot> walk() const {
    auto out = std::make_shared<Snapshot>();
    // Change times come from a coarse clock that may lag this one by a
    // tick: the reading counts as begun a little earlier.
    ::clock_gettime(CLOCK_REALTIME, &out->began);
    constexpr long kTickNs = 50'000'000;
    if (out->began.tv_nsec >= kTickNs) {
      out->began.tv_nsec -= kTickNs;
    } else {
      out->began.tv_sec -= 1;
      out->began.tv_nsec += 1'000'000'000 - kTickNs;
    }
    UniqueFd top(retrying_openat(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat top_st {};
    if (!top) {
      // A place that is there but cannot be read may hold anything.
      if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) out->cut = true;
      struct stat st {};
      if (::stat(root.c_str(), &st) == 0) out->dev = st.st_dev;
      return out;
    }
    if (::fstat(top.get(), &top_st) != 0 || is_proc(top.get())) return out;
    out->dev = top_st.st_dev;
    bool& cut = out->cut;
    struct Pending {
      UniqueFd fd;
      std::string path;
      int depth;
    };
    std::vector<Pending> todo;
    todo.push_back({std::move(top), root.native(), 0});
    std::vector<DirEntry> entries;
    std::vector<Entry> met;
    std::size_t seen = 0;
    while (!todo.empty()) {
      Pending dir = std::move(todo.back());
      todo.pop_back();
      entries.clear();
      const std::size_t room = seen < kMaxIndexedEntries ? kMaxIndexedEntries - seen : 0;
      bool short_read = false;
      if (!read_dir_entries(dir.fd.get(), entries, room + 1, &short_read) || short_read || entries.size() > room) {
        cut = true;
      }
      for (const DirEntry& e : entries) {
        if (++seen > kMaxIndexedEntries) {
          cut = true;
          break;
        }
        if (e.type == DT_REG || e.type == DT_UNKNOWN) {
          struct stat st {};
          if (::fstatat(dir.fd.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          if (S_ISREG(st.st_mode)) {
            if (st.st_nlink > 1) met.push_back(Entry{{st.st_dev, st.st_ino}, 1, dir.path + "/" + e.name});
            continue;
          }
          if (!S_ISDIR(st.st_mode)) continue;
        } else if (e.type != DT_DIR) {
          continue;
        }
        if (dir.depth + 1 >= kMaxIndexedDepth) {
          cut = true;
          continue;
        }
        UniqueFd sub(retrying_openat(dir.fd.get(), e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub && errno == EACCES) cut = true;
        struct stat st {};
        // Another file system mounted here is not the place's own.
        if (!sub || ::fstat(sub.get(), &st) != 0 || st.st_dev != top_st.st_dev) continue;
        todo.push_back({std::move(sub), dir.path + "/" + e.name, dir.depth + 1});
      }
      if (cut) break;
    }
    std::sort(met.begin(), met.end());
    for (Entry& e : met) {
      if (!out->files.empty() && out->files.back().id == e.id) {
        ++out->files.back().names;
      } else {
        out->files.push_back(std::move(e));
      }
    }
    return out;
  }
};

PlaceSet::PlaceSet(std::vector<std::filesystem::path> roots) : roots_(std::move(roots)) {
  // One index per folder for the process. Bounded: past the bound the map
  // starts over (the PlaceSets that hold an index keep it).
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<FolderIndex>> indexes;  // guarded by mu
  constexpr std::size_t kKeptIndexes = 1024;
  for (const std::filesystem::path& root : roots_) {
    struct stat st {};
    if (::stat(root.c_str(), &st) == 0) {
      ids_.emplace_back(st.st_dev, st.st_ino);
      root_ids_.emplace_back(std::pair<dev_t, ino_t>(st.st_dev, st.st_ino));
    } else {
      root_ids_.emplace_back();
    }
    // Also for a root that is no folder yet: one made later is indexed
    // if it is there at the first question.
    std::shared_ptr<FolderIndex> index;
    if (!root_ids_.back() || S_ISDIR(st.st_mode)) {
      std::lock_guard lock(mu);
      // Started over before the entry is taken: a reference into the map
      // would not survive the clear.
      if (indexes.size() >= kKeptIndexes && !indexes.contains(root.native())) indexes.clear();
      std::shared_ptr<FolderIndex>& kept = indexes[root.native()];
      if (!kept) {
        kept = std::make_shared<FolderIndex>();
        kept->root = root;
      }
      index = kept;
    }
    folders_.push_back(std::move(index));
  }
  std::sort(ids_.begin(), ids_.end());
  ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
}

bool PlaceSet::holds(const OpenedFile& file) const {
  return holds_path(file.real_path) || holds_identity(file.st);
}

namespace {

bool under(std::string_view path, const std::filesystem::path& root) {
  std::string_view r = root.native();
  while (r.size() > 1 && r.back() == '/') r.remove_suffix(1);
  if (!path.starts_with(r)) return false;
  return path.size() == r.size() || r == "/" || path[r.size()] == '/';
}

// Only a regular file with another name somewhere can be a place's file
// under a name outside it.
bool linked_elsewhere(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink > 1; }

}  // namespace

bool PlaceSet::holds_path(std::string_view real) const {
  return std::any_of(roots_.begin(), roots_.end(), [&](const auto& root) { return under(real, root); });
}

bool PlaceSet::holds_identity_at(std::size_t i, const struct stat& st) const {
  const auto& id = root_ids_[i];
  if (id && id->first == st.st_dev && id->second == st.st_ino) return true;
  FolderIndex* index = folders_[i].get();
  if (index == nullptr || !linked_elsewhere(st)) return false;
  std::shared_ptr<const FolderIndex::Snapshot> at = index->current();
  // A walk cut short has not seen every file: any linked file of its file
  // system may be one of the place's.
  if (at->cut && at->dev == st.st_dev) return true;
  if (at->find({st.st_dev, st.st_ino}) != nullptr) return true;
  // A file of the place's file system whose names changed after the
  // walk began may have been linked to a place's file since: read the
  // folder again (once for every such file changed before that reading).
  if (at->dev != st.st_dev || !at->older_than(st.st_ctim)) return false;
  at = index->newer_than(at);
  if (at->cut && at->dev == st.st_dev) return true;
  return at->find({st.st_dev, st.st_ino}) != nullptr;
}

std::vector<LinkedOut> PlaceSet::linked_out(bool* cut) const {
  std::map<std::pair<dev_t, ino_t>, LinkedOut> found;
  if (cut != nullptr) *cut = false;
  for (std::size_t i = 0; i < roots_.size(); ++i) {
    struct stat st {};
    if (FolderIndex* index = folders_[i].get()) {
      std::shared_ptr<const FolderIndex::Snapshot> at = index->current();
      if (cut != nullptr && at->cut) *cut = true;
      for (const FolderIndex::Entry& e : at->files) {
        LinkedOut& out = found[e.id];
        if (out.names_inside == 0) out = LinkedOut{e.id.first, e.id.second, e.path, 0};
        out.names_inside += e.names;
      }
    } else if (::lstat(roots_[i].c_str(), &st) == 0 && linked_elsewhere(st)) {
      LinkedOut& out = found[{st.st_dev, st.st_ino}];
      if (out.names_inside == 0) out = LinkedOut{st.st_dev, st.st_ino, roots_[i], 0};
      ++out.names_inside;
    }
  }
  std::vector<LinkedOut> out;
  for (auto& [id, file] : found) {
    // The count as it is now: a name made or removed since the walk.
    struct stat st {};
    if (::lstat(file.path.c_str(), &st) != 0 || st.st_dev != id.first || st.st_ino != id.second) continue;
    if (st.st_nlink > file.names_inside) out.push_back(std::move(file));
  }
  return out;
}

bool PlaceSet::holds(const OpenedFile& file, std::string_view except) const {
  for (std::size_t i = 0; i < roots_.size(); ++i) {
    if (under(except, roots_[i])) continue;
    if (under(file.real_path, roots_[i])) return true;
    if (holds_identity_at(i, file.st)) return true;
  }
  return false;
}

bool PlaceSet::holds_identity(const struct stat& st) const {
  if (std::binary_search(ids_.begin(), ids_.end(), std::pair<dev_t, ino_t>(st.st_dev, st.st_ino))) return true;
  if (!linked_elsewhere(st)) return false;
  for (std::size_t i = 0; i < roots_.size(); ++i) {
    if (holds_identity_at(i, st)) return true;
  }
  return false;
}

namespace detail {
void set_component_walk(bool on) { g_component_walk.store(on, std::memory_order_relaxed); }
}  // namespace detail

}  // namespace brelm::base
