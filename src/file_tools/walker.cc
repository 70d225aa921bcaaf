/*
 * Walks a directory tree depth first with an explicit stack of open directories and hands the
 * non-directory entries that pass the ignore rules to a visitor. Walk's constructor gathers what
 * holds before the first listing: rules of ancestor directories, global excludes and skip paths.
 * Its run then adds a Frame of rules for a directory as it is entered and drops it when the
 * listing is used up. Both the stack and the ancestor list are kept outermost first, because
 * ignored reads them backwards to try the nearest rules first.
 */
#include "file_tools/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <unordered_set>

#include "base/dir_entries.h"
#include "base/unique_fd.h"
#include "file_tools/fs_paths.h"
#include "file_tools/ignore.h"
#include "protocol/naming.h"

namespace brelm::file_tools {
namespace {

// Ignore files larger than this are read only up to it.
constexpr std::size_t kMaxIgnoreFile = 1 << 20;

// nullopt means the file could not be opened; an empty file gives an empty string. Callers with a
// full path pass AT_FDCWD as dir_fd.
std::optional<std::string> read_small(int dir_fd, const char* name) {
  const int fd = open_regular_at(dir_fd, name);
  if (fd < 0) return std::nullopt;
  base::UniqueFd guard(fd);
  std::string out;
  char buf[16384];
  while (out.size() < kMaxIgnoreFile) {
    // The request shrinks to the room left, so out stops at 1048576 bytes, which is 64 full
    // buffers of 16384.
    const ssize_t n = read_retrying(fd, buf, std::min(sizeof buf, kMaxIgnoreFile - out.size()));
    // A read error ends the loop as end of file does, and the text read so far is still returned.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The casts here and in iequals matter: the character functions are undefined for the negative
// values a plain char can hold.
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

bool iequals(std::string_view a, std::string_view b) {
  // The size test must come first, since this form of std::equal reads as many characters from b
  // as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// core.excludesFile of one git config file, as written.
std::optional<std::string> excludes_setting(const std::string& config_path) {
  auto text = read_small(AT_FDCWD, config_path.c_str());
  if (!text) return std::nullopt;
  std::optional<std::string> found;
  bool in_core = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      const std::size_t close = line.find(']');
      // For "[core]" close is 5, so substr(1, 4) gives "core". A header with a subsection, such as
      // [core "x"], does not match and switches in_core off.
      in_core = close != std::string::npos && iequals(trim(line.substr(1, close - 1)), "core");
      continue;
    }
    if (!in_core) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos || !iequals(trim(line.substr(0, eq)), "excludesfile")) continue;
    std::string value = trim(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      // Inside the quotes "#" and ";" belong to the path, so the comment cut below is left to
      // unquoted values: there, ~/ig # mine becomes ~/ig.
      value = value.substr(1, value.size() - 2);
    } else {
      const std::size_t comment = value.find_first_of("#;");
      if (comment != std::string::npos) value = trim(value.substr(0, comment));
    }
    // Going on to the end of the file lets the last assignment win. An empty value is still
    // recorded; global_excludes_file then falls back to the default path.
    found = value;
  }
  return found;
}

// The rules one directory contributes. A pattern is matched against a path relative to that
// directory, so a frame below the root cuts rel_len characters off the entry's path, while an
// ancestor's frame puts above in front of it.
struct Frame {
  bool ancestor = false;
  std::size_t rel_len = 0;  // in-root frames: length of the directory's "a/b/" prefix
  std::string above;        // ancestor frames: the root relative to it, with "/"
  bool has_git = false;
  IgnoreRules ignore;
  IgnoreRules gitignore;
  IgnoreRules exclude;

  // A directory with ".git" but no rules still needs its frame, because has_git is what stops git
  // rules from further out.
  bool empty() const { return !has_git && ignore.empty() && gitignore.empty() && exclude.empty(); }
};

// The repository's exclude file for a directory holding ".git".
std::optional<std::string> read_exclude(int dir_fd, const std::string& dir_path, unsigned char git_type) {
  if (git_type == DT_DIR) return read_small(dir_fd, ".git/info/exclude");
  // A ".git" file points at the real git directory (worktrees, submodules).
  auto link = read_small(dir_fd, ".git");
  if (!link || !link->starts_with("gitdir:")) return std::nullopt;
  std::string gitdir = trim(std::string_view(*link).substr(7));
  if (!gitdir.starts_with('/')) gitdir = dir_path + "/" + gitdir;
  std::string common = gitdir;
  // In a worktree the exclude file lives in the shared directory. With gitdir
  // "/r/.git/worktrees/w" and a commondir of "../..", the path read is
  // "/r/.git/worktrees/w/../../info/exclude", that is "/r/.git/info/exclude". Without a commondir
  // file, gitdir itself is used.
  if (auto c = read_small(AT_FDCWD, (gitdir + "/commondir").c_str())) {
    std::string rel = trim(*c);
    common = rel.starts_with('/') ? rel : gitdir + "/" + rel;
  }
  return read_small(AT_FDCWD, (common + "/info/exclude").c_str());
}

// Returns null when nothing would affect matching. rel_len, ancestor and above are left at their
// defaults for the caller to set.
std::unique_ptr<Frame> load_frame(int dir_fd, const std::string& dir_path, bool has_gitignore,
                                  bool has_ignore, std::optional<unsigned char> git_type) {
  auto f = std::make_unique<Frame>();
  if (has_ignore) {
    if (auto t = read_small(dir_fd, ".ignore")) f->ignore = IgnoreRules::parse(*t);
  }
  if (has_gitignore) {
    if (auto t = read_small(dir_fd, ".gitignore")) f->gitignore = IgnoreRules::parse(*t);
  }
  if (git_type) {
    f->has_git = true;
    if (auto t = read_exclude(dir_fd, dir_path, *git_type)) f->exclude = IgnoreRules::parse(*t);
  }
  if (f->empty()) return nullptr;
  return f;
}

using Ent = base::DirEntry;

// One level of the walk. It owns its descriptor, so popping it closes the directory; next
// remembers where to resume once a subdirectory has been walked.
struct Dir {
  base::UniqueFd fd;
  std::string rel;  // "" or "a/b/"
  std::vector<Ent> entries;
  std::size_t next = 0;
  std::unique_ptr<Frame> frame;
  dev_t dev = 0;
  std::uint64_t seq = 0;
};

dev_t device_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_dev : 0;
}

// The frame of a directory from its listing.
std::unique_ptr<Frame> frame_for(int fd, const std::string& dir_path, const std::vector<Ent>& entries) {
  // The listing is already in memory, so a directory without these names costs no further file
  // access.
  bool gi = false, ig = false;
  std::optional<unsigned char> git;
  for (const Ent& e : entries) {
    if (e.name[0] != '.') continue;
    if (e.name == ".gitignore") gi = true;
    else if (e.name == ".ignore") ig = true;
    else if (e.name == ".git") git = e.type;
  }
  if (!gi && !ig && !git) return nullptr;
  return load_frame(fd, dir_path, gi, ig, git);
}

std::string absolute_lexical(const std::string& p) {
  if (p.starts_with('/')) return protocol::path::normalize_lexical(p);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return protocol::path::normalize_lexical(p);
  return protocol::path::normalize_lexical(std::string(cwd) + "/" + p);
}

class Walk {
 public:
  // Keeps references to root and opened, which must outlive this object.
  Walk(const std::string& root, const std::vector<std::filesystem::path>& skip,
       std::optional<base::OpenedFile>& opened)
      : root_(root), opened_(opened) {
    const std::string abs = absolute_lexical(root);
    load_ancestors(abs);
    if (auto g = global_excludes_file()) {
      if (auto t = read_small(AT_FDCWD, g->c_str())) global_ = IgnoreRules::parse(*t);
    }
    // Entries below the root are physical paths under its real path,
    // since links are never followed.
    if (opened_ && !opened_->real_path.empty()) {
      root_real_ = opened_->real_path;
    } else if (char* real = ::realpath(root.c_str(), nullptr)) {
      root_real_ = real;
      ::free(real);
    }
    if (!skip.empty()) {
      // Skip paths are physical, so they are compared with the real root where it is known, and
      // are stored relative to it to be looked up by rel. With base "/home/u", "/home/u/a/k" is
      // stored as "a/k". The test for "/" keeps "/home/u2" from matching, and a base of "/"
      // already ends in one.
      const std::string base = root_real_ ? *root_real_ : abs;
      for (const auto& s : skip) {
        const std::string p = protocol::path::normalize_lexical(s.native());
        if (p.size() > base.size() && p.starts_with(base) && (base == "/" || p[base.size()] == '/')) {
          skip_.insert(p.substr(base == "/" ? 1 : base.size() + 1));
        }
      }
    }
  }

  void run(const std::function<bool(const WalkEntry&)>& visit) {
    const std::string* real = root_real_ ? &*root_real_ : nullptr;
    int fd;
    if (opened_) {
      if (!S_ISDIR(opened_->st.st_mode)) {
        // The root is itself the entry: rel is empty and name is the whole root path, which
        // resolves against AT_FDCWD. dir_seq stays 0, a number no listed directory gets since
        // next_seq_ starts at 1.
        visit(WalkEntry{AT_FDCWD, root_, "", static_cast<unsigned char>(IFTODT(opened_->st.st_mode)),
                        &root_, opened_->st.st_dev, opened_->st.st_ino, real});
        return;
      }
      // Ownership passes to the first Dir on the stack, which closes the descriptor.
      fd = opened_->fd.release();
    } else {
      do {
        fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      } while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) {
      struct stat st;
      if (errno == ENOTDIR && ::stat(root_.c_str(), &st) == 0) {
        visit(WalkEntry{AT_FDCWD, root_, "", static_cast<unsigned char>(IFTODT(st.st_mode)), &root_,
                        st.st_dev, st.st_ino, real});
      }
      return;
    }
    std::vector<Dir> stack;
    stack.push_back(Dir{base::UniqueFd(fd), "", {}, 0, nullptr, device_of(fd), next_seq_++});
    if (!base::read_dir_entries(fd, stack.back().entries)) return;
    stack.back().frame = frame_for(fd, root_, stack.back().entries);

    std::string rel;
    while (!stack.empty()) {
      // push_back below may move the stack's elements, so d must not be used after it within a
      // pass.
      Dir& d = stack.back();
      if (d.next == d.entries.size()) {
        stack.pop_back();
        continue;
      }
      const Ent& e = d.entries[d.next++];
      const bool is_dir = e.type == DT_DIR;
      if (is_dir && is_heavy_dir_name(e.name)) continue;
      rel.assign(d.rel).append(e.name);
      if (!skip_.empty() && skip_.contains(rel)) continue;
      // An ignored directory is not opened, so rule files inside it cannot bring its contents
      // back.
      if (ignored(stack, rel, e.name, is_dir)) continue;
      if (!is_dir) {
        if (!visit(WalkEntry{d.fd.get(), e.name, rel, e.type, &root_, d.dev, e.ino, real, d.seq})) return;
        continue;
      }
      int sub;
      do {
        // O_NOFOLLOW makes the open fail if the directory was replaced by a link after it was
        // listed; the entry is then skipped.
        sub = ::openat(d.fd.get(), e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      } while (sub < 0 && errno == EINTR);
      if (sub < 0) continue;
      Dir child{base::UniqueFd(sub), rel + "/", {}, 0, nullptr, device_of(sub), next_seq_++};
      if (!base::read_dir_entries(sub, child.entries)) continue;
      child.frame = frame_for(sub, root_ + "/" + rel, child.entries);
      // For a child "a/b/" this is 4, so "a/b/c.txt" is matched as "c.txt". The root's frame keeps
      // 0.
      if (child.frame) child.frame->rel_len = child.rel.size();
      stack.push_back(std::move(child));
    }
  }

 private:
  void load_ancestors(const std::string& abs) {
    // From the root's parent up to "/", nearest first; kept outermost first.
    std::string dir = abs;
    std::vector<std::unique_ptr<Frame>> found;
    // For "/home/u/p" the parents are "/home/u", "/home" and "/", with above set to "p/", "u/p/"
    // and "home/u/p/".
    while (dir != "/" && !dir.empty()) {
      const std::size_t slash = dir.rfind('/');
      const std::string parent = slash == 0 ? "/" : dir.substr(0, slash);
      int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) {
        base::UniqueFd guard(fd);
        struct stat st;
        const bool gi = ::fstatat(fd, ".gitignore", &st, 0) == 0;
        const bool ig = ::fstatat(fd, ".ignore", &st, 0) == 0;
        std::optional<unsigned char> git;
        if (::fstatat(fd, ".git", &st, AT_SYMLINK_NOFOLLOW) == 0) git = IFTODT(st.st_mode);
        if (gi || ig || git) {
          if (auto f = load_frame(fd, parent, gi, ig, git)) {
            f->ancestor = true;
            f->above = abs.substr(parent == "/" ? 1 : parent.size() + 1) + "/";
            found.push_back(std::move(f));
          }
        }
      }
      dir = parent;
    }
    for (auto it = found.rbegin(); it != found.rend(); ++it) ancestors_.push_back(std::move(*it));
  }

  bool ignored(const std::vector<Dir>& stack, const std::string& rel, std::string_view name,
               bool is_dir) {
    IgnoreMatch m_ignore = IgnoreMatch::kNone, m_git = IgnoreMatch::kNone, m_exclude = IgnoreMatch::kNone;
    bool saw_git = false;
    auto apply = [&](const Frame& f, std::string_view sub) {
      // The three sources are tracked apart, so a match in a distant ".ignore" still beats one in
      // a nearer ".gitignore". Once a source has matched, frames further out cannot change its
      // answer.
      if (m_ignore == IgnoreMatch::kNone) m_ignore = f.ignore.match(sub, name, is_dir);
      if (!saw_git) {
        if (m_git == IgnoreMatch::kNone) m_git = f.gitignore.match(sub, name, is_dir);
        if (m_exclude == IgnoreMatch::kNone) m_exclude = f.exclude.match(sub, name, is_dir);
      }
      // Set after matching, so the git rules in the repository's top directory still count and
      // those above it do not.
      saw_git = saw_git || f.has_git;
    };
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
      if (const Frame* f = it->frame.get()) apply(*f, std::string_view(rel).substr(f->rel_len));
    }
    for (auto it = ancestors_.rbegin(); it != ancestors_.rend(); ++it) {
      scratch_.assign((*it)->above).append(rel);
      apply(**it, scratch_);
    }
    IgnoreMatch m = m_ignore != IgnoreMatch::kNone ? m_ignore
                    : m_git != IgnoreMatch::kNone  ? m_git
                                                   : m_exclude;
    if (m == IgnoreMatch::kNone) m = global_.match(rel, name, is_dir);
    return m == IgnoreMatch::kIgnore;
  }

  const std::string& root_;
  std::optional<base::OpenedFile>& opened_;
  std::optional<std::string> root_real_;
  std::uint64_t next_seq_ = 1;
  std::vector<std::unique_ptr<Frame>> ancestors_;
  IgnoreRules global_;
  std::unordered_set<std::string> skip_;
  std::string scratch_;
};

}  // namespace

bool is_heavy_dir_name(std::string_view name) {
  return name == ".git" || name == ".hg" || name == ".svn" || name == "build" || name == "dist" ||
         name == "node_modules" || name == "target";
}

std::optional<std::string> global_excludes_file() {
  const char* home = ::getenv("HOME");
  const char* xdg = ::getenv("XDG_CONFIG_HOME");
  std::string config_dir;
  if (xdg != nullptr && xdg[0] != 0) {
    config_dir = xdg;
  } else if (home != nullptr && home[0] != 0) {
    config_dir = std::string(home) + "/.config";
  } else {
    return std::nullopt;
  }
  std::optional<std::string> setting = excludes_setting(config_dir + "/git/config");
  // Read second so that its setting replaces the one from the config directory.
  if (home != nullptr && home[0] != 0) {
    if (auto s = excludes_setting(std::string(home) + "/.gitconfig")) setting = s;
  }
  if (setting && !setting->empty()) {
    // substr(1) keeps the slash: "~/ig" with HOME "/home/u" becomes "/home/u/ig".
    if (setting->starts_with("~/") && home != nullptr) return std::string(home) + setting->substr(1);
    return setting;
  }
  return config_dir + "/git/ignore";
}

std::string WalkEntry::path() const {
  if (rel.empty()) return *root;
  std::string out = *root;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

std::string WalkEntry::dir_real() const {
  std::string out = root_real != nullptr ? *root_real : std::string();
  // Drops the name and the slash before it: "a/b/c.txt" has 9 characters and "c.txt" 5, so 3
  // remain, "a/b". An entry directly in the root gives 0.
  const std::size_t folders = rel.size() > name.size() ? rel.size() - name.size() - 1 : 0;
  if (folders > 0) {
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(rel.substr(0, folders));
  }
  return out;
}

Walker::Walker(std::string root, std::vector<std::filesystem::path> skip,
               std::optional<base::OpenedFile> opened)
    : root_(std::move(root)), skip_(std::move(skip)), opened_(std::move(opened)) {}

void Walker::walk(const std::function<bool(const WalkEntry&)>& visit) {
  // Rules are loaded afresh for this call, so edits to ignore files made between walks are seen.
  Walk w(root_, skip_, opened_);
  w.run(visit);
}

}  // namespace brelm::file_tools
