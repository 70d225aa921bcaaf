#include "security/git_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "base/dir_entries.h"
#include "base/opened_file.h"
#include "base/process_init.h"
#include "base/unique_fd.h"
#include "log/log.h"
#include "security/agent_temp.h"
#include "security/paths.h"
#include "security/placeholders.h"
#include "security/records.h"

namespace brelm::security {

namespace {

// Git folders given their entries one by one, per repository; past it a
// listing's folder is kept read-only whole.
constexpr std::size_t kMaxGitDirs = 64;
constexpr std::size_t kMaxListed = 4096;  // entries of one listing
constexpr int kMaxModuleDepth = 8;
constexpr std::string_view kSelf = ".\n";

// Whether `p` is an absolute path without "." or ".." components.
bool plain_absolute(const fs::path& p) {
  const std::string_view name = p.native();
  if (!name.starts_with('/')) return false;
  for (std::size_t at = 0; at < name.size();) {
    const std::size_t end = std::min(name.find('/', at), name.size());
    const std::string_view part = name.substr(at, end - at);
    if (part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

// The folder `path`, opened as open(O_DIRECTORY | O_NOFOLLOW) opens it;
// `physical` set when no link was met on the way and `path` is spelled
// plainly ("/" and plain_relative), which makes `path` the physical name
// of what was opened, with no need to ask /proc for it.
base::UniqueFd open_folder(const fs::path& path, bool& physical) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  physical = false;
  const std::string_view name = path.native();
  if (name.starts_with('/') && plain_relative(name.substr(1))) {
    open_how how{};
    how.flags = kFlags;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    base::UniqueFd fd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
    if (fd) {
      physical = true;
      return fd;
    }
  }
  // A link on the way (the workspace named through one), or an error,
  // which the plain open tells as before.
  return base::UniqueFd(::open(path.c_str(), kFlags));
}

// At most `max` bytes of the regular file `name` in `dir`; nullopt when it
// is not one (or cannot be read).
std::optional<std::string> read_regular(int dir, const char* name, std::size_t max) {
  base::UniqueFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text(std::min<std::size_t>(max, static_cast<std::size_t>(st.st_size)), '\0');
  const ssize_t n = ::pread(fd.get(), text.data(), text.size(), 0);
  if (n < 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// At most `max` bytes of the open file `fd`, whose fstat is `st`; nullopt
// when it is no regular file (or cannot be read).
std::optional<std::string> read_open(int fd, const struct stat& st, std::size_t max) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  std::string text(std::min<std::size_t>(max, static_cast<std::size_t>(st.st_size)), '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  if (n < 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  return text;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::mutex& record_mu() {
  static std::mutex mu;
  return mu;
}

// Notes a placeholder made in `gitdir` in this process's record, so that
// one left by a killed process is found by the next start.
void note_placeholder(const fs::path& gitdir) {
  const std::optional<fs::path> temp = agent_temp_dir();
  if (!temp) return;
  std::lock_guard lock(record_mu());
  static std::set<fs::path> noted;  // guarded by record_mu(); bounded below
  if (noted.contains(gitdir)) return;
  if (noted.size() < 4096) noted.insert(gitdir);
  base::UniqueFd fd(::open(placeholder_record(*temp).c_str(),
                           O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return;
  const std::string line = gitdir.string() + "\n";
  (void)!::write(fd.get(), line.data(), line.size());
}

// The `commondir` placeholders of this process between the commands that
// use them: files reading "itself" in a private folder beside the agent's
// temporary one (placeholder_stash, out of a command's sight), each lent
// to a git folder (renamed there) when a command needs one and taken back
// (renamed here) when the last command holding it lets go, so that no
// file is made and removed per command and git folder (on ext4 that costs
// more than all the rest of a repository's share of a plan). Nothing of
// it stays in a repository between commands: the git folder holds the
// placeholder exactly while it would have held one made for the command.
// A git folder on another file system gets one made and removed as
// before; so does every one without an agent's temporary folder.
class CommondirStash {
 public:
  static CommondirStash& get() {
    static CommondirStash* stash = new CommondirStash();  // never destroyed: used at exit
    return *stash;
  }
  enum class Lent { kLent, kTaken, kNone };
  // Lends a placeholder to the git folder open at `gitdir`, named
  // `commondir` there, for a command in the workspace whose real path is
  // `workspace`: kLent (`lent` its lstat); kTaken when that name was taken
  // meanwhile; kNone when there is none to lend (the caller makes one).
  Lent lend(int gitdir, const fs::path& workspace, struct stat& lent) {
    std::lock_guard lock(mu_);
    // A command that can reach the stash could write a file there that a
    // later command's git folder would get as its `commondir`.
    if (!ready() || starts_with(real_, workspace)) return Lent::kNone;
    // Its fstat as taken: a rename keeps the file's device and inode.
    std::optional<Entry> e = take_free(lent);
    if (!e) return Lent::kNone;
    if (::renameat2(dir_.get(), e->name.c_str(), gitdir, "commondir", RENAME_NOREPLACE) != 0) {
      const int why = errno;
      if (why == ENOENT) {
        forget();  // the stash removed under it: made again next time
        return Lent::kNone;
      }
      free_.push_back(std::move(*e));
      return why == EEXIST ? Lent::kTaken : Lent::kNone;
    }
    struct stat named {};
    if (::fstatat(gitdir, "commondir", &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(lent, named)) {
      // Another file under the stash's name: it goes back, and the name is
      // no longer used.
      (void)::renameat2(gitdir, "commondir", dir_.get(), e->name.c_str(), RENAME_NOREPLACE);
      return Lent::kTaken;
    }
    lent_.emplace(std::pair(lent.st_dev, lent.st_ino), std::move(*e));
    return Lent::kLent;
  }
  // Takes back the placeholder `held` (its lstat as named `commondir` in
  // the git folder open at `gitdir`, held by no command) when it is one
  // this stash lent: true when it is out of the git folder; false when it
  // is not the stash's or could not be moved (the caller removes it).
  bool take_back(int gitdir, const struct stat& held) {
    std::lock_guard lock(mu_);
    auto it = lent_.find(std::pair(held.st_dev, held.st_ino));
    if (it == lent_.end()) return false;
    Entry e = std::move(it->second);
    lent_.erase(it);
    if (!dir_ || ::renameat2(gitdir, "commondir", dir_.get(), e.name.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == ENOENT) forget();
      return false;
    }
    struct stat named {};
    if (::fstatat(dir_.get(), e.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, held)) {
      free_.push_back(std::move(e));
      return true;
    }
    // Replaced in the git folder between its check and the move: what came
    // here goes back where it was, and the placeholder is no longer the
    // stash's.
    (void)::renameat2(dir_.get(), e.name.c_str(), gitdir, "commondir", RENAME_NOREPLACE);
    return true;
  }

 private:
  struct Entry {
    std::string name;    // in the stash, while not lent
    base::UniqueFd fd;   // the file
  };
  // The files a stash keeps: past it, placeholders are made and removed.
  static constexpr std::size_t kMaxFiles = 1024;

  // The folder of the agent's temporary folder now installed, open.
  bool ready() {
    const std::optional<fs::path> temp = agent_temp_dir();
    if (!temp) return false;
    const fs::path want = placeholder_stash(*temp);
    if (want == path_) return static_cast<bool>(dir_);
    // Another folder (a test's next one): the files of the last are left
    // to its removal, those lent removed as any other placeholder.
    forget();
    path_ = want;
    // The agent's folder is named by its real path.
    if (want.parent_path() != resolve_physical("/tmp")) return false;
    if (::mkdir(want.c_str(), 0700) != 0 && errno != EEXIST) return false;
    base::UniqueFd dir(::open(want.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return false;
    // Only at the top of the machine's temporary directory, which commands
    // see only where their workspace is that directory or holds it (lend
    // checks this one's; another brelm's workspace in a folder of /tmp
    // that TMPDIR names would reach one below it), and never where TMPDIR
    // names a folder a command or the file tools may write.
    const std::optional<std::string> real = base::descriptor_path(dir.get(), st);
    if (!real || fs::path(*real).parent_path() != resolve_physical("/tmp")) return false;
    real_ = *real;
    dir_ = std::move(dir);
    return true;
  }

  // Starts over: what was lent is removed as any other placeholder.
  void forget() {
    free_.clear();
    lent_.clear();
    path_.clear();
    real_.clear();
    dir_.reset();
  }

  // A file of the stash that is still a placeholder (what it reads
  // checked through the file), or a new one; `st` its fstat.
  std::optional<Entry> take_free(struct stat& st) {
    const mode_t mode = 0666 & ~base::user_umask();
    while (!free_.empty()) {
      Entry e = std::move(free_.back());
      free_.pop_back();
      if (::fstat(e.fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_mode & 07777) == mode &&
          read_open(e.fd.get(), st, 64) == std::string(kSelf)) {
        return e;
      }
      (void)::unlinkat(dir_.get(), e.name.c_str(), 0);
    }
    // Those lent that a placeholder's removal by another process took.
    std::erase_if(lent_, [](const auto& l) {
      struct stat st {};
      return ::fstat(l.second.fd.get(), &st) != 0 || st.st_nlink == 0;
    });
    if (lent_.size() >= kMaxFiles) return std::nullopt;
    Entry e;
    e.name = std::to_string(next_++);
    e.fd.reset(::openat(dir_.get(), e.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!e.fd) return std::nullopt;
    if (::fchmod(e.fd.get(), mode) != 0 ||
        ::write(e.fd.get(), kSelf.data(), kSelf.size()) != static_cast<ssize_t>(kSelf.size()) ||
        ::fstat(e.fd.get(), &st) != 0) {
      (void)::unlinkat(dir_.get(), e.name.c_str(), 0);
      return std::nullopt;
    }
    return e;
  }

  std::mutex mu_;
  fs::path path_;                                        // guarded by mu_
  fs::path real_;                                        // guarded by mu_: path_ resolved
  base::UniqueFd dir_;                                   // guarded by mu_
  std::vector<Entry> free_;                              // guarded by mu_
  std::map<std::pair<dev_t, ino_t>, Entry> lent_;        // guarded by mu_
  std::uint64_t next_ = 0;                               // guarded by mu_
};

// A `commondir` naming the git folder itself, which git reads as none: it
// stands where a command could otherwise make one. Each command that needs
// it holds a shared lock on it; the last to let go (of any process: the
// lock is the file's) removes it (or hands it back to the stash it came
// from).
class SelfCommondir {
 public:
  enum class Outcome { kHeld, kReal, kFailed };
  // `gitdir_fd`: the git folder `gitdir`, open as judged; the placeholder is made
  // in that folder, whatever its name leads to meanwhile.
  // `workspace`: the real path of the workspace the command works in.
  static Outcome hold(int gitdir_fd, const fs::path& gitdir, const fs::path& workspace,
                      std::shared_ptr<SelfCommondir>& out) {
    auto self = std::shared_ptr<SelfCommondir>(new SelfCommondir());
    self->dir_.reset(::fcntl(gitdir_fd, F_DUPFD_CLOEXEC, 0));
    if (!self->dir_) return Outcome::kFailed;
    const int dir = self->dir_.get();
    // The stash's placeholder lent here, whose bytes are known.
    std::optional<struct stat> lent;
    for (int attempt = 0; attempt < 200; ++attempt) {
      base::UniqueFd fd(::openat(dir, "commondir", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat held {};
      if (!fd && errno == ENOENT) {
        // Noted before it is made: the record is older than what it names,
        // and a kill right after leaves it known.
        note_placeholder(gitdir);
        // One of the stash's, taken in as any other placeholder would be.
        struct stat st {};
        const CommondirStash::Lent got = CommondirStash::get().lend(dir, workspace, st);
        if (got == CommondirStash::Lent::kLent) lent = st;
        if (got != CommondirStash::Lent::kNone) continue;
        base::UniqueFd made(::openat(dir, "commondir", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!made) {
          if (errno == EEXIST) continue;
          return Outcome::kFailed;
        }
        ::fchmod(made.get(), 0666 & ~base::user_umask());
        if (::write(made.get(), kSelf.data(), kSelf.size()) != static_cast<ssize_t>(kSelf.size())) {
          ::unlinkat(dir, "commondir", 0);
          return Outcome::kFailed;
        }
        fd = std::move(made);
        if (::fstat(fd.get(), &held) != 0) return Outcome::kFailed;
      } else if (!fd) {
        // A link in its place: a real entry, which the plan deals with.
        return errno == ELOOP ? Outcome::kReal : Outcome::kFailed;
      } else if (::fstat(fd.get(), &held) != 0) {
        return Outcome::kFailed;
      } else if (!(lent && same_file(*lent, held)) && read_open(fd.get(), held, 64) != std::string(kSelf)) {
        return Outcome::kReal;  // the user's own redirection
      }
      if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
        // Being removed by the last one that held it: a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      struct stat named {};
      if (::fstatat(dir, "commondir", &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(held, named)) {
        continue;  // removed meanwhile: make it again
      }
      self->file_ = std::move(fd);
      self->held_ = held;
      out = std::move(self);
      return Outcome::kHeld;
    }
    return Outcome::kFailed;
  }

  // Lets go (its shared lock turned exclusive, which lets go of it when
  // another command holds one) and removes it when none does.
  ~SelfCommondir() {
    if (!file_) return;
    (void)remove_unheld(dir_.get(), file_.get(), &held_);
  }

  // Removes the placeholder open at `file` in the git folder `dir` unless
  // a command holds it; true when it is gone. Read through `file`, which
  // is checked to be the one named. `judged`: its fstat when it was held
  // (a regular file; its device, inode and type are its own for good),
  // else taken here.
  static bool remove_unheld(int dir, int file, const struct stat* judged = nullptr) {
    if (::flock(file, LOCK_EX | LOCK_NB) != 0) return false;  // another command holds it
    struct stat held {}, named {};
    if (judged != nullptr) {
      held = *judged;
      // Its bytes as they are now, however many (up to what a placeholder
      // could hold): a longer file is not one.
      held.st_size = 64;
    } else if (::fstat(file, &held) != 0) {
      return true;
    }
    if (::fstatat(dir, "commondir", &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(held, named) && read_open(file, held, 64) == std::string(kSelf) &&
        !CommondirStash::get().take_back(dir, named)) {
      ::unlinkat(dir, "commondir", 0);
    }
    return true;
  }

 private:
  SelfCommondir() = default;
  base::UniqueFd dir_;
  base::UniqueFd file_;
  struct stat held_ {};  // file_'s, as held
};

struct StepList {
  const char* folder;
  const char* todo;
};
constexpr StepList kStepLists[] = {{"rebase-merge", "git-rebase-todo"}, {"sequencer", "todo"}};

FileMark file_mark(const fs::path& path, const struct stat& st) { return {path, st.st_dev, st.st_ino, st.st_ctim}; }

bool marks(const FileMark& m, const struct stat& st) {
  return m.dev == st.st_dev && m.ino == st.st_ino && m.changed.tv_sec == st.st_ctim.tv_sec &&
         m.changed.tv_nsec == st.st_ctim.tv_nsec;
}

// Calls `each` with every stopped state's list of steps in `folders`: the
// git folder open, its name, the state, and the list's lstat.
template <typename Each>
void step_lists_in(int dir, const fs::path& g, Each each) {
  for (const StepList& state : kStepLists) {
    base::UniqueFd sub(::openat(dir, state.folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!sub || ::fstatat(sub.get(), state.todo, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    each(dir, sub.get(), g, state, st);
  }
}

template <typename Each>
void for_each_step_list(const std::vector<fs::path>& folders, Each each) {
  for (const fs::path& g : folders) {
    base::UniqueFd dir(::open(g.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir) step_lists_in(dir.get(), g, each);
  }
}

// The places one configuration file names (see named_by_git_configuration):
// hooks folders beside included files, each resolved as git does (an
// include relative to the file's folder, hooks relative to the working
// folder `worktree` when known, `~/` in the user's home).
struct ConfigNames {
  struct Named {
    fs::path path;
    bool folder = false;  // a hooks folder; else a file
  };
  std::vector<Named> places;
  // Relative hooks folders and programs read where no working folder was
  // known (the user's own configurations): each repository's own.
  std::vector<std::pair<std::string, bool>> relative;
};
// Includes followed below one configuration, as git bounds them.
constexpr int kMaxIncludeDepth = 10;

std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// A value as git reads it: quotes taken off, a comment after it dropped.
std::string config_value(std::string_view raw) {
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (c == '\\' && i + 1 < raw.size()) {
      out += raw[++i];
    } else if (!quoted && (c == '#' || c == ';')) {
      break;
    } else {
      out += c;
    }
  }
  return trimmed(out);
}

// Calls `each(section, key, value)` for every setting of git's
// configuration `text`, the section's and the key's names in lower case.
template <typename Each>
void for_each_setting(std::string_view text, Each each) {
  std::string section;
  while (!text.empty()) {
    const std::size_t eol = std::min(text.find('\n'), text.size());
    std::string line = trimmed(text.substr(0, eol));
    text.remove_prefix(std::min(eol + 1, text.size()));
    if (line.starts_with("[")) {
      const std::size_t end = line.find_first_of(" \t\".]");
      section = line.substr(1, end == std::string::npos ? std::string::npos : end - 1);
      std::transform(section.begin(), section.end(), section.begin(), [](unsigned char c) { return std::tolower(c); });
      const std::size_t close = line.find(']');
      if (close == std::string::npos) continue;
      line = trimmed(line.substr(close + 1));  // a setting may follow on the line
    }
    const std::size_t eq = line.find('=');
    if (line.empty() || eq == std::string::npos) continue;
    std::string key = trimmed(line.substr(0, eq));
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    each(section, key, config_value(line.substr(eq + 1)));
  }
}

// `value` as a path git takes: `~/` in the user's home, a relative one
// below `base` (none: not taken).
std::optional<fs::path> config_path(const std::string& value, const std::optional<fs::path>& base) {
  if (value.empty()) return std::nullopt;
  fs::path p(value);
  if (value.starts_with("~/")) {
    const std::optional<fs::path> home = home_directory();
    if (!home) return std::nullopt;
    p = *home / value.substr(2);
  } else if (p.is_relative()) {
    if (!base) return std::nullopt;
    p = *base / p;
  }
  return p.lexically_normal();
}

// The program a setting that git runs as a command names by its path
// (`core.fsmonitor = ./tools/watch`, `filter.x.clean = scripts/clean %f`,
// `credential.helper = !./helper`): its first word, where it holds a
// slash; none for a program found on PATH or a setting that runs nothing.
std::optional<std::string> program_of(const std::string& section, const std::string& key, const std::string& value) {
  static const std::set<std::pair<std::string, std::string>, std::less<>> kRun = {
      {"core", "fsmonitor"}, {"core", "sshcommand"}, {"core", "editor"},  {"core", "pager"},
      {"core", "askpass"},   {"filter", "clean"},    {"filter", "smudge"}, {"filter", "process"},
      {"diff", "textconv"},  {"diff", "command"},    {"merge", "driver"},  {"credential", "helper"},
      {"gpg", "program"},    {"sequence", "editor"}, {"alias", ""},        {"pager", ""}};
  if (!kRun.contains(std::pair(section, key)) && !kRun.contains(std::pair(section, std::string()))) return std::nullopt;
  std::string_view v = value;
  if (v.starts_with("!")) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  const std::string word(v.substr(0, std::min(v.find_first_of(" \t"), v.size())));
  if (word.find('/') == std::string::npos) return std::nullopt;
  return word;
}

void read_config_names_in(int dir, const fs::path& file, const std::optional<fs::path>& worktree, ConfigNames& out,
                          int depth);

// The places the configuration `file` names, added to `out`.
void read_config_names(const fs::path& file, const std::optional<fs::path>& worktree, ConfigNames& out,
                       int depth = 0) {
  if (depth > kMaxIncludeDepth) return;
  base::UniqueFd dir(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) read_config_names_in(dir.get(), file, worktree, out, depth);
}

void config_names_of(const std::string& text, const fs::path& file, const std::optional<fs::path>& worktree,
                     ConfigNames& out, int depth);

// The same, the folder that holds `file` open at `dir`.
void read_config_names_in(int dir, const fs::path& file, const std::optional<fs::path>& worktree, ConfigNames& out,
                          int depth) {
  const std::optional<std::string> text = read_regular(dir, file.filename().c_str(), 1 << 20);
  if (text) config_names_of(*text, file, worktree, out, depth);
}

// The same, `text` the bytes of `file`.
void config_names_of(const std::string& text, const fs::path& file, const std::optional<fs::path>& worktree,
                     ConfigNames& out, int depth) {
  for_each_setting(text, [&](const std::string& section, const std::string& key, const std::string& value) {
    if (std::optional<std::string> program = program_of(section, key, value)) {
      // A program named by its path runs from the working folder's top.
      if (!worktree && fs::path(*program).is_relative() && !program->starts_with("~/")) {
        out.relative.emplace_back(*program, false);
      } else if (auto p = config_path(*program, worktree)) {
        out.places.push_back({*p, false});
      }
    } else if (section == "core" && key == "hookspath") {
      if (!worktree && !value.empty() && !value.starts_with("~/") && fs::path(value).is_relative()) {
        out.relative.emplace_back(value, true);
      } else if (auto p = config_path(value, worktree)) {
        out.places.push_back({*p, true});
      }
    } else if ((section == "include" || section == "includeif") && key == "path") {
      if (auto p = config_path(value, file.parent_path())) {
        out.places.push_back({*p, false});
        read_config_names(*p, worktree, out, depth + 1);
      }
    }
  });
}

// Whether the configuration `config` (its bytes) may enable
// `config.worktree`.
bool enables_worktree_config(const std::optional<std::string>& config) {
  if (!config) return false;
  std::string lower = *config;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("worktreeconfig") != std::string::npos;
}

// What git's configurations name (named_by_git_configuration), read one
// git folder at a time: the user's own first, then each folder's.
class ConfigPlaces {
 public:
  // What one git folder's configurations name, with its real path.
  struct Folder {
    fs::path real;
    std::vector<ConfigNames::Named> places;
  };

  // `real_root`: the workspace's, resolved.
  explicit ConfigPlaces(fs::path real_root) : real_root_(std::move(real_root)) {
    // The user's own configurations, whose hooks folder serves every
    // repository.
    const std::optional<fs::path> home = home_directory();
    std::vector<fs::path> global;
    if (const char* named = std::getenv("GIT_CONFIG_GLOBAL"); named != nullptr && *named == '/') {
      global.emplace_back(named);
    }
    if (home) global.push_back(*home / ".gitconfig");
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
      global.push_back(fs::path(xdg) / "git" / "config");
    } else if (home) {
      global.push_back(*home / ".config" / "git" / "config");
    }
    global.emplace_back("/etc/gitconfig");
    ConfigNames names;
    for (const fs::path& file : global) read_config_names(file, std::nullopt, names);
    everywhere_ = std::move(names.relative);
    places_ = std::move(names.places);
  }

  // What the git folder `g` names. `listed`: the folder as it was opened
  // without following a link (-1 when that failed: opened here as git
  // would, following one); `config`: its configuration's bytes, read
  // through it; `physical`: `g` is the physical name of `listed`
  // (open_folder).
  Folder read(int listed, const fs::path& g, const std::optional<std::string>* config = nullptr,
              bool physical = false) const {
    base::UniqueFd own;
    if (listed < 0) own.reset(::open(g.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int dir = listed >= 0 ? listed : own.get();
    std::optional<std::string> read_config;
    if (dir >= 0 && config == nullptr) {
      read_config = read_regular(dir, "config", 1 << 20);
      config = &read_config;
    }
    Folder out;
    // Its real path read from the descriptor.
    struct stat st {};
    std::optional<std::string> named_real;
    if (physical && listed >= 0) {
      named_real = g.native();
    } else if (dir >= 0 && ::fstat(dir, &st) == 0) {
      named_real = base::descriptor_path(dir, st);
    }
    out.real = named_real && named_real->starts_with("/") ? fs::path(*named_real) : resolve_physical(g);
    const fs::path& real = out.real;
    ConfigNames names;
    // A repository's hooks run in its working folder: the one holding
    // `.git`, the one a linked worktree's `gitdir` names, or what
    // `core.worktree` names (a submodule's).
    std::optional<fs::path> worktree;
    if (real.filename() == ".git") worktree = real.parent_path();
    if (dir < 0) {
      if (worktree) {
        for (const auto& [named, folder] : everywhere_) out.places.push_back({*worktree / named, folder});
      }
      return out;
    }
    if (!worktree) {
      if (std::optional<std::string> named = read_regular(dir, "gitdir", 4096)) {
        const fs::path dot_git(trimmed(*named));
        if (dot_git.is_absolute()) worktree = dot_git.parent_path();
      }
    }
    if (!worktree && *config) {
      for_each_setting(**config, [&](const std::string& section, const std::string& key, const std::string& value) {
        if (section == "core" && key == "worktree") worktree = config_path(value, real);
      });
    }
    if (*config) config_names_of(**config, real / "config", worktree, names, 0);
    read_config_names_in(dir, real / "config.worktree", worktree, names, 0);
    // A linked worktree takes the common folder's configuration, its
    // relative hooks folder below the worktree's own working folder.
    if (std::optional<std::string> common = read_regular(dir, "commondir", 4096)) {
      const fs::path c(trimmed(*common));
      if (!c.empty() && c != ".") {
        read_config_names((c.is_absolute() ? c : real / c).lexically_normal() / "config", worktree, names);
      }
    }
    if (worktree) {
      for (const auto& [named, folder] : everywhere_) names.places.push_back({*worktree / named, folder});
    }
    out.places = std::move(names.places);
    return out;
  }

  void add(Folder folder) {
    reals_.push_back(std::move(folder.real));
    places_.insert(places_.end(), std::make_move_iterator(folder.places.begin()),
                   std::make_move_iterator(folder.places.end()));
  }

  // Those that lie inside the workspace, outside every git folder,
  // resolved, with the links on the way there; `files` gets those that are
  // files.
  std::vector<fs::path> places(std::vector<fs::path>* files) const {
    std::vector<fs::path> out;
    auto keep = [&](const fs::path& p, bool file) {
      if (!starts_with(p, real_root_) || p == real_root_) return;
      // What lies in a git folder (or below a `.git` of any kind) is kept as
      // its entries are.
      const fs::path rel = p.lexically_relative(real_root_);
      if (std::find(rel.begin(), rel.end(), fs::path(".git")) != rel.end() ||
          std::any_of(reals_.begin(), reals_.end(), [&](const fs::path& g) { return starts_with(p, g); })) {
        return;
      }
      if (std::find(out.begin(), out.end(), p) != out.end()) return;
      out.push_back(p);
      if (file && files != nullptr) files->push_back(p);
    };
    for (const ConfigNames::Named& n : places_) {
      keep(resolve_physical(n.path), !n.folder);
      // A link on the way there (`.githooks -> tools/hooks`), replaced,
      // would hand git another folder.
      for (const fs::path& link : links_on_the_way(n.path)) keep(link, false);
    }
    return out;
  }

 private:
  fs::path real_root_;
  // Relative hooks folders and programs the user's own configurations
  // name: each repository's own.
  std::vector<std::pair<std::string, bool>> everywhere_;
  std::vector<ConfigNames::Named> places_;
  std::vector<fs::path> reals_;
};

class Builder {
 public:
  // `listing`: the git folders only, nothing made, a `.git` file's folder
  // named wherever it lies.
  // `real_root`: resolve_physical(root), resolved once for every
  // repository of one plan.
  // `listed`: where the git folders visited go as list_git_folders lists
  // them, with their marks (GitListing), unless the visit was not the
  // listing's (apart()); `names`: where what their configurations name
  // goes, on the same terms.
  Builder(const fs::path& root, const fs::path& real_root, GitEntries& out, bool listing = false,
          GitListing* listed = nullptr, ConfigPlaces* names = nullptr)
      : root_(root), real_root_(real_root), out_(out), listing_(listing), listed_(listed), names_(names) {}
  ~Builder() {
    out_.folders.insert(out_.folders.end(), visited_.begin(), visited_.end());
    if (apart_) return;
    if (names_ != nullptr) {
      for (ConfigPlaces::Folder& f : named_) names_->add(std::move(f));
    }
    if (listed_ == nullptr) return;
    listed_->folders.insert(listed_->folders.end(), visited_.begin(), visited_.end());
    listed_->configured.insert(listed_->configured.end(), std::make_move_iterator(configured_.begin()),
                               std::make_move_iterator(configured_.end()));
    listed_->step_lists.insert(listed_->step_lists.end(), std::make_move_iterator(step_lists_.begin()),
                               std::make_move_iterator(step_lists_.end()));
    listed_->cut = listed_->cut || listing_cut_;
  }
  // The repository's `.git` was a file or a link, which a listing follows
  // wherever it leads and the entries only inside the workspace: what this
  // visit met is not the listing's, which is made apart.
  bool apart() const { return apart_; }

  // The entries of the repository whose working folder is `repo`.
  void repository(const fs::path& repo) {
    struct stat st {};
    const fs::path dot_git = repo / ".git";
    // A `.git` folder, as most are, is opened at once; its lstat says what
    // it is otherwise.
    bool physical = false;
    if (base::UniqueFd opened = open_folder(dot_git, physical); opened) {
      gitdir(dot_git, true, 0, std::move(opened), physical);
      return;
    } else if (errno == ENOENT) {
      return;
    }
    if (::lstat(dot_git.c_str(), &st) != 0) {
      // Out of sight (a folder on the way cannot be searched): kept whole,
      // for the plan to keep what it can open above it.
      if (errno != ENOENT) whole(dot_git);
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      gitdir(dot_git, true, 0);
    } else if (S_ISREG(st.st_mode)) {
      apart_ = !listing_;
      // Kept read-only: it names the git folder the user's git goes to.
      add(dot_git);
      if (auto named = gitfile_target(repo)) {
        // A linked worktree's folder holds a `commondir`; any other is a
        // repository's own, whose configuration and hooks git reads.
        // brelm's own placeholder names the folder itself: no redirection.
        base::UniqueFd folder(::open(named->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        std::optional<std::string> common;
        if (folder) common = read_regular(folder.get(), "commondir", 64);
        const bool linked = common && *common != std::string(kSelf);
        gitdir(*named, !linked, 0);
      }
    } else if (S_ISLNK(st.st_mode)) {
      apart_ = !listing_;
      // A link no mount can keep from being replaced: its folder is kept
      // read-only, and what it leads to inside the workspace too. Listed,
      // the folder it leads to is one of the git folders.
      add(dot_git);
      std::error_code ec;
      const fs::path target = fs::canonical(dot_git, ec);
      if (!ec && fs::is_directory(target, ec)) {
        if (listing_) {
          gitdir(target, true, 0);
        } else if (std::optional<fs::path> in = inside(target)) {
          gitdir(*in, true, 0);
        }
      }
    }
  }

 private:
  // `gitdir` as a path below the root, when the real folder lies inside it.
  std::optional<fs::path> inside(const fs::path& p) const {
    const fs::path real = resolve_physical(p);
    if (!starts_with(real, real_root_) || real == real_root_) return std::nullopt;
    return root_ / real.lexically_relative(real_root_);
  }

  std::optional<fs::path> gitfile_target(const fs::path& repo) const {
    base::UniqueFd dir(::open(repo.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return std::nullopt;
    std::optional<std::string> text = read_regular(dir.get(), ".git", 4096);
    if (!text || !text->starts_with("gitdir:")) return std::nullopt;
    std::string named = text->substr(7);
    while (!named.empty() && std::isspace(static_cast<unsigned char>(named.front()))) named.erase(0, 1);
    while (!named.empty() && std::isspace(static_cast<unsigned char>(named.back()))) named.pop_back();
    if (named.empty()) return std::nullopt;
    fs::path p(named);
    p = p.is_absolute() ? p : repo / p;
    if (listing_) return p.lexically_normal();
    return inside(p);
  }

  void add(const fs::path& p, bool placeholder_dir = false) {
    out_.entries.push_back({p, placeholder_dir, /*folder_if_link=*/true});
  }
  // `p` kept read-only as a whole: what could not be read or listed (or
  // lies past a bound) is protected, never skipped. `unseen`: a listing
  // would not see it whole either.
  void whole(const fs::path& p, bool unseen = true) {
    out_.entries.push_back({p, false, /*folder_if_link=*/true});
    out_.cut = true;
    listing_cut_ = listing_cut_ || unseen;
  }

  // What a baseline reads in the git folder `g` (open at `dir`, or -1 when
  // it could not be opened): its stopped states' lists of steps, and
  // whether it holds a configuration (one that can be searched but not
  // read still shows its entries); `config`: its bytes, when read.
  void mark(int dir, const fs::path& g, const std::optional<std::string>* config = nullptr) {
    if (listed_ == nullptr) return;
    struct stat st {};
    if (dir >= 0) {
      step_lists_in(dir, g, [&](int, int, const fs::path& at, const StepList& state, const struct stat& todo) {
        step_lists_.push_back(file_mark(at / state.folder / state.todo, todo));
      });
    }
    const bool configured = (config != nullptr && config->has_value()) ||
                            (dir >= 0 ? ::fstatat(dir, "config", &st, AT_SYMLINK_NOFOLLOW) == 0
                                      : ::lstat((g / "config").c_str(), &st) == 0);
    if (configured) configured_.push_back(g);
  }

  // What the configurations of the git folder `g` name (`dir`, `config`,
  // `physical`: as ConfigPlaces::read takes them).
  void name(int dir, const fs::path& g, const std::optional<std::string>* config, bool physical = false) {
    if (names_ != nullptr) named_.push_back(names_->read(dir, g, config, physical));
  }

  // `main`: a repository's own git folder (or a submodule's), whose missing
  // `commondir` gets a placeholder; a linked worktree's has its own.
  // `opened`: `g` already open (O_NOFOLLOW), when it was; `physical`: by
  // its physical name (open_folder).
  void gitdir(const fs::path& g, bool main, int depth, base::UniqueFd opened = {}, bool physical = false) {
    if (!visited_.insert(g).second) return;
    base::UniqueFd dir =
        opened ? std::move(opened) : base::UniqueFd(::open(g.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
      const int why = errno;
      mark(-1, g);
      name(-1, g, nullptr);
      if (why != ENOENT) whole(g);
      return;
    }
    // Its configuration, read once for what it names, whether it is
    // there, and whether it enables `config.worktree`.
    std::optional<std::optional<std::string>> config;
    auto config_text = [&]() -> const std::optional<std::string>& {
      if (!config) config = read_regular(dir.get(), "config", 1 << 20);
      return *config;
    };
    mark(dir.get(), g, names_ != nullptr ? &config_text() : nullptr);
    if (names_ != nullptr) name(dir.get(), g, &config_text(), physical && dir);
    if (listing_) {
      if (depth < kMaxModuleDepth) modules(dir.get(), g / "modules", depth + 1);
      worktrees(dir.get(), g);
      return;
    }
    // A linked worktree's folder takes its configuration and hooks from
    // the common one; its own `commondir` and `gitdir` say which.
    if (main) {
      add(g / "config");
      add(g / "hooks", /*placeholder_dir=*/true);
      add(g / "info");
    }
    add(g / "gitdir");
    add(g / "commondir");
    struct stat st {};
    if (enables_worktree_config(config_text()) && ::fstatat(dir.get(), "config.worktree", &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // What git itself would make: an empty configuration.
      base::UniqueFd made(::openat(dir.get(), "config.worktree", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (made) ::fchmod(made.get(), 0666 & ~base::user_umask());
    }
    add(g / "config.worktree");
    if (main) {
      // Missing, or another command's placeholder (held as well, so that it
      // stays while this command runs).
      std::shared_ptr<SelfCommondir> held;
      switch (SelfCommondir::hold(dir.get(), g, real_root_, held)) {
        case SelfCommondir::Outcome::kHeld: out_.held.push_back(std::move(held)); break;
        case SelfCommondir::Outcome::kReal: break;  // kept read-only as it is
        case SelfCommondir::Outcome::kFailed:
          // No placeholder to be had: the whole git folder is kept read-only
          // for this command (git then refuses its writes as the sandbox's).
          whole(g, /*unseen=*/false);
          break;
      }
    }
    if (depth < kMaxModuleDepth) modules(dir.get(), g / "modules", depth + 1);
    worktrees(dir.get(), g);
  }

  // Submodules' git folders: any folder below `modules` that holds HEAD
  // (a submodule's name may hold slashes). A folder that cannot be listed
  // whole, or past the bound on git folders, is kept read-only whole.
  void modules(int parent, const fs::path& m, int depth) {
    base::UniqueFd dir(::openat(parent, m.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
      if (errno != ENOENT) whole(m);
      return;
    }
    std::vector<base::DirEntry> names;
    bool cut = false;
    if (!base::read_dir_entries(dir.get(), names, kMaxListed, &cut) || cut || names.size() == kMaxListed) {
      whole(m);
      return;
    }
    for (const base::DirEntry& e : names) {
      if (e.type != DT_DIR) continue;
      const fs::path sub = m / e.name;
      if (visited_.size() >= kMaxGitDirs) {
        whole(m);
        return;
      }
      struct stat st {};
      if (::fstatat(dir.get(), (e.name + "/HEAD").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        gitdir(sub, true, depth);
      } else if (errno != ENOENT && errno != ENOTDIR) {
        whole(sub);
      } else if (depth < kMaxModuleDepth) {
        modules(dir.get(), sub, depth + 1);
      } else {
        whole(sub);
      }
    }
  }

  void worktrees(int gitdir_fd, const fs::path& g) {
    const fs::path w = g / "worktrees";
    base::UniqueFd dir(::openat(gitdir_fd, "worktrees", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
      if (errno != ENOENT) whole(w);
      return;
    }
    std::vector<base::DirEntry> names;
    bool cut = false;
    if (!base::read_dir_entries(dir.get(), names, kMaxListed, &cut) || cut || names.size() == kMaxListed) {
      whole(w);
      return;
    }
    for (const base::DirEntry& e : names) {
      if (e.type != DT_DIR) continue;
      if (visited_.size() >= kMaxGitDirs) {
        whole(w);
        return;
      }
      gitdir(w / e.name, false, kMaxModuleDepth);
    }
  }

  // The caller's, which outlive every visit.
  const fs::path& root_;
  const fs::path& real_root_;
  GitEntries& out_;
  bool listing_ = false;
  GitListing* listed_ = nullptr;
  ConfigPlaces* names_ = nullptr;
  bool apart_ = false;
  std::set<fs::path> visited_;
  // For `listed_`.
  std::vector<fs::path> configured_;
  std::vector<FileMark> step_lists_;
  bool listing_cut_ = false;
  std::vector<ConfigPlaces::Folder> named_;  // for `names_`
};

// A listing whose visits are done: each folder once, sorted.
GitListing finished(GitListing listing) {
  auto once = [](std::vector<fs::path>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  };
  once(listing.folders);
  once(listing.configured);
  auto by_path = [](const FileMark& a, const FileMark& b) { return a.path < b.path; };
  std::stable_sort(listing.step_lists.begin(), listing.step_lists.end(), by_path);
  listing.step_lists.erase(std::unique(listing.step_lists.begin(), listing.step_lists.end(),
                                       [](const FileMark& a, const FileMark& b) { return a.path == b.path; }),
                           listing.step_lists.end());
  return listing;
}

// The lines of git's configuration `text` through which git could run
// something or go to another place, each with its section's header: all
// but what `git init`, `git clone`, `git remote`, `git branch` and a user's
// name write, judged line by line; anything else (another key, an include,
// a continued line, a key after a section's header on its line) counts.
std::set<std::string> unsafe_lines(std::string_view text) {
  static const std::set<std::string, std::less<>> kept = {
      "core.repositoryformatversion", "core.filemode", "core.bare", "core.logallrefupdates",
      "core.ignorecase", "core.precomposeunicode", "core.symlinks", "core.autocrlf", "core.eol",
      "core.safecrlf", "core.quotepath", "core.sharedrepository", "core.worktree", "extensions.objectformat",
      "extensions.worktreeconfig", "remote.url", "remote.fetch", "remote.pushurl", "remote.push",
      "remote.tagopt", "remote.prune", "branch.remote", "branch.merge", "branch.rebase",
      "branch.pushremote", "user.name", "user.email", "init.defaultbranch", "submodule.url",
      "submodule.active", "gc.auto"};
  std::set<std::string> unsafe;
  std::string section;
  std::string header;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t eol = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, eol - at);
    at = eol + 1;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    const std::string where = header + "\n" + std::string(line);
    if (line.back() == '\\') {
      unsafe.insert(where);
      continue;
    }
    if (line.front() == '[') {
      header = std::string(line);
      section.clear();
      const std::size_t close = line.rfind(']');
      if (close == std::string_view::npos) {
        unsafe.insert(where);
        continue;
      }
      std::string_view rest = line.substr(close + 1);
      while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
      if (!rest.empty() && rest.front() != '#' && rest.front() != ';') {
        unsafe.insert(where);
        continue;
      }
      for (char c : line.substr(1, close - 1)) {
        if (c == ' ' || c == '"' || c == '.') break;
        section.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      }
      continue;
    }
    std::string key;
    bool plain = true;
    for (char c : line) {
      if (c == '=' || std::isspace(static_cast<unsigned char>(c))) break;
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') plain = false;
      key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    if (!plain || section.empty() || !kept.contains(section + "." + key)) unsafe.insert(where);
  }
  return unsafe;
}

bool runs_nothing(std::string_view text) { return unsafe_lines(text).empty(); }

// Renames `name` in `dir` aside; its new name, or nullopt when it could not
// be moved.
std::optional<std::string> set_aside(int dir, const std::string& name) {
  for (int n = 0; n < 16; ++n) {
    std::string aside = name + ".brelm-set-aside" + (n == 0 ? std::string() : "-" + std::to_string(n));
    struct stat st {};
    if (::fstatat(dir, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (::renameat(dir, name.c_str(), dir, aside.c_str()) == 0) return aside;
    return std::nullopt;
  }
  return std::nullopt;
}

// What of the git folder `g` (one a command made) would have the user's
// git run something, set aside: a configuration beyond runs_nothing, hooks
// (but git's own samples), a `commondir` naming another folder (a linked
// worktree's names its repository's, "../.."). The names set aside.
std::vector<std::string> set_aside_in(const fs::path& g) {
  std::vector<std::string> moved;
  base::UniqueFd dir(::open(g.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return moved;
  auto move = [&](const char* name) {
    if (auto aside = set_aside(dir.get(), name)) moved.push_back(std::string(name) + " -> " + *aside);
  };
  for (const char* name : {"config", "config.worktree"}) {
    struct stat st {};
    if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::optional<std::string> text = S_ISREG(st.st_mode) && st.st_size <= (1 << 20)
                                          ? read_regular(dir.get(), name, 1 << 20)
                                          : std::nullopt;
    if (!text || !runs_nothing(*text)) move(name);
  }
  struct stat st {};
  if (::fstatat(dir.get(), "hooks", &st, AT_SYMLINK_NOFOLLOW) == 0) {
    bool only_samples = S_ISDIR(st.st_mode);
    base::UniqueFd hooks(::openat(dir.get(), "hooks", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::vector<base::DirEntry> names;
    bool cut = false;
    if (!hooks || !base::read_dir_entries(hooks.get(), names, kMaxListed, &cut) || cut) only_samples = false;
    for (const base::DirEntry& e : names) {
      if (!(e.type == DT_REG && e.name.ends_with(".sample"))) only_samples = false;
    }
    if (!only_samples) move("hooks");
  }
  if (std::optional<std::string> common = read_regular(dir.get(), "commondir", 4096)) {
    // A linked worktree's names the repository's git folder, its folder's
    // grandparent.
    std::string named = *common;
    while (!named.empty() && std::isspace(static_cast<unsigned char>(named.back()))) named.pop_back();
    std::error_code ec, ec2;
    const fs::path to = fs::canonical(fs::path(named).is_absolute() ? fs::path(named) : g / named, ec);
    const bool worktree = g.parent_path().filename() == "worktrees" && !ec &&
                          to == fs::canonical(g.parent_path().parent_path(), ec2) && !ec2;
    if (*common != std::string(kSelf) && !worktree) move("commondir");
  } else if (::fstatat(dir.get(), "commondir", &st, AT_SYMLINK_NOFOLLOW) == 0) {
    move("commondir");
  }
  return moved;
}

}  // namespace

void add_git_entries(const fs::path& root, const fs::path& repo, GitEntries& out) {
  Builder(root, resolve_physical(root), out).repository(repo);
}

std::vector<fs::path> list_git_folders(const fs::path& root, const NestedRepos& nested, bool* cut) {
  GitEntries scratch;
  const fs::path real_root = resolve_physical(root);
  {
    Builder(root, real_root, scratch, /*listing=*/true).repository(root);
  }
  for (const fs::path& repo : nested.found) Builder(root, real_root, scratch, /*listing=*/true).repository(repo);
  if (cut != nullptr) *cut = scratch.cut;
  std::sort(scratch.folders.begin(), scratch.folders.end());
  scratch.folders.erase(std::unique(scratch.folders.begin(), scratch.folders.end()), scratch.folders.end());
  return std::move(scratch.folders);
}

std::vector<std::string> set_aside_new_git_folders(const std::vector<fs::path>& before,
                                                   const std::vector<fs::path>& after) {
  std::vector<std::string> notices;
  for (const fs::path& g : after) {
    if (std::binary_search(before.begin(), before.end(), g)) continue;
    std::vector<std::string> moved = set_aside_in(g);
    if (moved.empty()) continue;
    std::string notice = "[sandbox: the command made the git folder " + g.string() +
                         ", whose files would have the user's git run commands; set aside: ";
    for (std::size_t i = 0; i < moved.size(); ++i) notice += (i ? ", " : "") + moved[i];
    notices.push_back(notice + "]");
  }
  return notices;
}

namespace {

// Whether a sequencer's list of steps holds one that runs a command.
bool runs_a_step(std::string_view todo) {
  for (std::size_t at = 0; at < todo.size();) {
    const std::size_t eol = std::min(todo.find('\n', at), todo.size());
    std::string_view line = todo.substr(at, eol - at);
    at = eol + 1;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    const std::size_t word = line.find_first_of(" \t");
    const std::string_view verb = line.substr(0, word);
    if (verb == "exec" || verb == "x") return true;
  }
  return false;
}

}  // namespace


std::vector<FileMark> mark_step_lists(const std::vector<fs::path>& folders) {
  std::vector<FileMark> out;
  for_each_step_list(folders, [&](int, int, const fs::path& g, const StepList& state, const struct stat& st) {
    out.push_back(file_mark(g / state.folder / state.todo, st));
  });
  return out;
}

std::vector<std::string> set_aside_stopped_sequences(const std::vector<fs::path>& folders,
                                                     const std::vector<FileMark>& before) {
  std::vector<std::string> notices;
  for_each_step_list(folders, [&](int dir, int sub, const fs::path& g, const StepList& state, const struct stat& st) {
    // The same file, unchanged since the plan: the user's own.
    const fs::path todo_path = g / state.folder / state.todo;
    if (std::any_of(before.begin(), before.end(),
                    [&](const FileMark& m) { return m.path == todo_path && marks(m, st); })) {
      return;
    }
    std::optional<std::string> todo = read_regular(sub, state.todo, 1 << 20);
    if (todo && !runs_a_step(*todo)) return;
    if (auto aside = set_aside(dir, state.folder)) {
      notices.push_back("[sandbox: the command left a stopped " +
                        std::string(state.folder[0] == 'r' ? "rebase" : "cherry-pick or revert") + " in " +
                        g.string() + " whose remaining steps run commands, which the user's git would run on "
                        "continuing; set aside: " + state.folder + " -> " + *aside + "]");
    }
  });
  return notices;
}

namespace {

constexpr const char* kEntryFiles[] = {"config", "config.worktree", "commondir", "gitdir"};
constexpr const char* kEntryFolders[] = {"hooks", "info"};
constexpr std::size_t kMaxEntryText = 1 << 20;

void mark_one(int dir, const fs::path& gitdir, const std::string& shown, const char* name, bool with_text,
              std::vector<EntryMark>& out) {
  const fs::path path = gitdir / shown;
  EntryMark m;
  m.gitdir = gitdir;
  m.name = shown;
  m.file.path = path;
  m.target.path = path;
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    m.file = file_mark(path, st);
    m.mode = st.st_mode;
    struct stat to {};
    if (S_ISLNK(st.st_mode) && ::fstatat(dir, name, &to, 0) == 0) m.target = file_mark(path, to);
    if (with_text && S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(kMaxEntryText)) {
      m.text = read_regular(dir, name, kMaxEntryText);
    }
  }
  out.push_back(std::move(m));
}

// `now` against the mark `m`: the same file (and, for a link, the same
// file it leads to), unchanged.
bool unchanged(const EntryMark& m, int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return m.file.dev == 0 || errno == ENOENT;
  if (m.file.dev == 0 || !marks(m.file, st)) return false;
  if (!S_ISLNK(st.st_mode)) return true;
  struct stat to {};
  if (::fstatat(dir, name, &to, 0) != 0) return m.target.dev == 0;
  return m.target.dev != 0 && marks(m.target, to);
}

// Puts `text` back as `name` in `dir`, through a new file renamed over it.
bool put_back(int dir, const std::string& name, const std::string& text, mode_t mode) {
  const std::string made = name + ".brelm-put-back";
  ::unlinkat(dir, made.c_str(), 0);
  base::UniqueFd fd(::openat(dir, made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return false;
  const bool written = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fchmod(fd.get(), mode & 07777) == 0;
  if (!written || ::renameat(dir, made.c_str(), dir, name.c_str()) != 0) {
    ::unlinkat(dir, made.c_str(), 0);
    return false;
  }
  return true;
}

}  // namespace

std::vector<EntryMark> mark_entries(const std::vector<fs::path>& folders) {
  std::vector<EntryMark> out;
  for (const fs::path& g : folders) {
    base::UniqueFd dir(::open(g.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) continue;
    for (const char* name : kEntryFiles) mark_one(dir.get(), g, name, name, true, out);
    for (const char* name : kEntryFolders) {
      mark_one(dir.get(), g, name, name, false, out);
      out.back().folder = true;
      // A link to a folder: its entries are what git reads.
      base::UniqueFd sub(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!sub) continue;
      std::vector<base::DirEntry> names;
      bool cut = false;
      if (!base::read_dir_entries(sub.get(), names, kMaxListed, &cut) || cut) {
        out.back().listed = false;
        continue;
      }
      for (const base::DirEntry& e : names) {
        mark_one(sub.get(), g, std::string(name) + "/" + e.name, e.name.c_str(), false, out);
      }
    }
  }
  return out;
}

std::vector<std::string> set_aside_changed_entries(const std::vector<EntryMark>& before) {
  std::map<fs::path, std::vector<const EntryMark*>> by_folder;
  for (const EntryMark& m : before) by_folder[m.gitdir].push_back(&m);
  std::vector<std::string> notices;
  for (const auto& [g, folder_marks] : by_folder) {
    base::UniqueFd dir(::open(g.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) continue;
    std::vector<std::string> moved;
    // `name` in the folder `at`, shown as `shown`.
    auto move = [&](int at, const std::string& shown, const std::string& name) {
      if (auto aside = set_aside(at, name)) {
        moved.push_back(shown + " -> " + shown.substr(0, shown.size() - name.size()) + *aside);
      }
    };
    for (const EntryMark* m : folder_marks) {
      const std::string& name = m->name;
      if (m->folder || name.find('/') != std::string::npos) continue;
      if (unchanged(*m, dir.get(), name.c_str())) continue;
      struct stat st {};
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // removed: runs nothing
      std::optional<std::string> now = S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(kMaxEntryText)
                                           ? read_regular(dir.get(), name.c_str(), kMaxEntryText)
                                           : std::nullopt;
      if (now && m->text && *now == *m->text) continue;  // written again as it was
      if (now && (name == "config" || name == "config.worktree")) {
        // git itself writes the configuration (a remote, a branch's
        // upstream, a submodule's worktree): kept while it holds no setting
        // beyond those it held.
        const std::set<std::string> was = m->text ? unsafe_lines(*m->text) : std::set<std::string>{};
        const std::set<std::string> is = unsafe_lines(*now);
        if (std::includes(was.begin(), was.end(), is.begin(), is.end())) continue;
      }
      const std::size_t count = moved.size();
      move(dir.get(), name, name);
      if (moved.size() > count && m->text && put_back(dir.get(), name, *m->text, m->mode)) {
        moved.back() += " (the one before put back)";
      }
    }
    for (const char* folder_name : kEntryFolders) {
      const auto mark_it = std::find_if(folder_marks.begin(), folder_marks.end(),
                                        [&](const EntryMark* m) { return m->name == folder_name; });
      if (mark_it == folder_marks.end()) continue;
      const EntryMark& fm = **mark_it;
      struct stat st {}, to {};
      if (::fstatat(dir.get(), folder_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // removed
      // A link to a folder: its entries are what git reads.
      base::UniqueFd sub(::openat(dir.get(), folder_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      std::vector<base::DirEntry> names;
      bool cut = false;
      const bool listed = sub && base::read_dir_entries(sub.get(), names, kMaxListed, &cut) && !cut;
      const bool link = S_ISLNK(st.st_mode);
      const bool same = fm.file.dev == st.st_dev && fm.file.ino == st.st_ino &&
                        (!link || (::fstatat(dir.get(), folder_name, &to, 0) == 0 && fm.target.dev == to.st_dev &&
                                   fm.target.ino == to.st_ino));
      // The same folder, seen whole before and now: its entries one by one.
      if (fm.file.dev != 0 && same && fm.listed && listed) {
        for (const base::DirEntry& e : names) {
          const std::string inner = std::string(folder_name) + "/" + e.name;
          const auto was = std::find_if(folder_marks.begin(), folder_marks.end(),
                                        [&](const EntryMark* m) { return m->name == inner; });
          if (was != folder_marks.end() && unchanged(**was, sub.get(), e.name.c_str())) continue;
          if (e.type == DT_REG && e.name.ends_with(".sample")) continue;  // git runs none
          move(sub.get(), inner, e.name);
        }
        continue;
      }
      // Made, replaced, or not seen whole: kept unless it holds nothing
      // git would run or read.
      bool empty_of_use = listed;
      for (const base::DirEntry& e : names) {
        if (!(e.type == DT_REG && e.name.ends_with(".sample"))) empty_of_use = false;
      }
      if (!empty_of_use) move(dir.get(), folder_name, folder_name);
    }
    if (moved.empty()) continue;
    std::string notice = "[sandbox: the command changed git's files in " + g.string() +
                         ", which would have the user's git run commands; set aside: ";
    for (std::size_t i = 0; i < moved.size(); ++i) notice += (i ? ", " : "") + moved[i];
    notices.push_back(notice + "]");
  }
  return notices;
}


std::vector<fs::path> named_by_git_configuration(const fs::path& root, const std::vector<fs::path>& folders,
                                                 std::vector<fs::path>* files) {
  ConfigPlaces named(resolve_physical(root));
  for (const fs::path& g : folders) named.add(named.read(-1, g));
  return named.places(files);
}

bool in_place_named_by_git_configuration(const fs::path& resolved, const fs::path& resolved_root) {
  if (!starts_with(resolved, resolved_root)) return false;
  std::vector<fs::path> folders;
  for (fs::path at = resolved.parent_path(); starts_with(at, resolved_root); at = at.parent_path()) {
    struct stat st {};
    const fs::path dot_git = at / ".git";
    if (::lstat(dot_git.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      folders.push_back(dot_git);
    } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
      // A `.git` file or link names the folder git goes to.
      base::UniqueFd dir(::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      std::optional<std::string> text = dir ? read_regular(dir.get(), ".git", 4096) : std::nullopt;
      if (text && text->starts_with("gitdir:")) {
        const fs::path named(trimmed(std::string_view(*text).substr(7)));
        folders.push_back(named.is_absolute() ? named : at / named);
      } else if (S_ISLNK(st.st_mode)) {
        folders.push_back(resolve_physical(dot_git));
      }
    }
    if (at == resolved_root || !at.has_relative_path()) break;
  }
  const std::vector<fs::path> named = named_by_git_configuration(resolved_root, folders);
  return std::any_of(named.begin(), named.end(), [&](const fs::path& p) { return starts_with(resolved, p); });
}

namespace {

// The git folders as list_git_folders lists them, each one's stopped
// states and configuration read as it is listed.
GitListing list_marked(const fs::path& root, const NestedRepos& nested) {
  GitListing listing;
  GitEntries scratch;
  const fs::path real_root = resolve_physical(root);
  Builder(root, real_root, scratch, /*listing=*/true, &listing).repository(root);
  for (const fs::path& repo : nested.found) {
    Builder(root, real_root, scratch, /*listing=*/true, &listing).repository(repo);
  }
  return finished(std::move(listing));
}

}  // namespace

GitBaseline mark_git_folders(const fs::path& root, const NestedRepos& nested, bool entries,
                             std::optional<GitListing> listed) {
  if (!listed) listed = list_marked(root, nested);
  GitBaseline out;
  out.root = root;
  out.cut = listed->cut;
  if (entries) out.entries = mark_entries(listed->folders);
  out.listed = std::move(listed->folders);
  out.folders = std::move(listed->configured);
  out.step_lists = std::move(listed->step_lists);
  return out;
}

namespace {

// Whether `path` (not followed) was made, or `changed` since `since`.
bool since(const fs::path& path, const timespec& since, bool changed) {
  struct stat st {};
  if (changed) return ::lstat(path.c_str(), &st) != 0 || !earlier(st.st_ctim, since);
  const std::optional<timespec> made = made_at(AT_FDCWD, path.c_str());
  return !made || !earlier(*made, since);
}

}  // namespace

std::vector<std::string> judge_git_folders(const GitBaseline& before, const NestedRepos& nested,
                                           const std::vector<fs::path>& skipped_repos) {
  const GitListing listing = list_marked(before.root, nested);
  const std::vector<fs::path>& after = listing.folders;
  // Those holding a stopped state's list of steps, found as they were listed.
  std::vector<fs::path> stopped;
  for (const FileMark& m : listing.step_lists) stopped.push_back(m.path.parent_path().parent_path());
  std::sort(stopped.begin(), stopped.end());
  stopped.erase(std::unique(stopped.begin(), stopped.end()), stopped.end());
  // Judged from a record at a later start: what is older than the record
  // counts as standing before the command, whatever the record says.
  std::vector<fs::path> known = before.folders;
  std::vector<FileMark> step_lists = before.step_lists;
  std::vector<EntryMark> entries = before.entries;
  if (before.since) {
    for (const fs::path& g : after) {
      if (!std::binary_search(before.folders.begin(), before.folders.end(), g) && !since(g, *before.since, false)) {
        known.push_back(g);
      }
    }
    std::sort(known.begin(), known.end());
    for (const FileMark& m : listing.step_lists) {
      if (earlier(m.changed, *before.since)) step_lists.push_back(m);
    }
    std::erase_if(entries, [&](const EntryMark& e) { return !since(e.gitdir / e.name, *before.since, true); });
  }
  std::vector<std::string> notices = set_aside_new_git_folders(known, after);
  if (!skipped_repos.empty()) {
    // No mount ever kept git folders there: each one changed is judged as
    // a new one.
    GitEntries scratch;
    const fs::path real_root = resolve_physical(before.root);
    for (const fs::path& repo : skipped_repos) {
      Builder(before.root, real_root, scratch, /*listing=*/true).repository(repo);
    }
    std::vector<fs::path>& below = scratch.folders;
    std::sort(below.begin(), below.end());
    below.erase(std::unique(below.begin(), below.end()), below.end());
    for (std::string& n : set_aside_new_git_folders(after, below)) notices.push_back(std::move(n));
  }
  for (std::string& n : set_aside_changed_entries(entries)) notices.push_back(std::move(n));
  for (std::string& n : set_aside_stopped_sequences(stopped, step_lists)) notices.push_back(std::move(n));
  return notices;
}

namespace {

// A judgement record: "brelm-git-judgement 1\n", then items, each a tag
// letter and its fields, every field its length in decimal, ':' and its
// bytes, the item ended by '\n':
//   R root | F folder | S path dev ino sec nsec |
//   E gitdir name dev ino sec nsec tdev tino tsec tnsec mode folder listed [text]
constexpr std::string_view kJudgementHeader = "brelm-git-judgement 1\n";
constexpr std::string_view kJudgementSuffix = ".judge-";

void field(std::string& out, std::string_view bytes) {
  out += std::to_string(bytes.size());
  out += ':';
  out += bytes;
}
void number(std::string& out, long long n) { field(out, std::to_string(n)); }
void mark_fields(std::string& out, const FileMark& m) {
  number(out, static_cast<long long>(m.dev));
  number(out, static_cast<long long>(m.ino));
  number(out, m.changed.tv_sec);
  number(out, m.changed.tv_nsec);
}

std::string encode(const GitBaseline& b) {
  std::string out(kJudgementHeader);
  out += 'R';
  field(out, b.root.native());
  out += '\n';
  for (const fs::path& f : b.folders) {
    out += 'F';
    field(out, f.native());
    out += '\n';
  }
  for (const FileMark& m : b.step_lists) {
    out += 'S';
    field(out, m.path.native());
    mark_fields(out, m);
    out += '\n';
  }
  for (const EntryMark& e : b.entries) {
    out += 'E';
    field(out, e.gitdir.native());
    field(out, e.name);
    mark_fields(out, e.file);
    mark_fields(out, e.target);
    number(out, e.mode);
    number(out, e.folder ? 1 : 0);
    number(out, e.listed ? 1 : 0);
    if (e.text) field(out, *e.text);
    out += '\n';
  }
  return out;
}

class Fields {
 public:
  explicit Fields(std::string_view text) : text_(text) {}
  bool at_end() const { return text_.empty(); }
  std::optional<char> tag() {
    if (text_.empty()) return std::nullopt;
    const char c = text_.front();
    text_.remove_prefix(1);
    return c;
  }
  bool end_of_item() {
    if (text_.empty() || text_.front() != '\n') return false;
    text_.remove_prefix(1);
    return true;
  }
  std::optional<std::string_view> next() {
    std::size_t len = 0;
    std::size_t i = 0;
    while (i < text_.size() && i < 10 && std::isdigit(static_cast<unsigned char>(text_[i]))) {
      len = len * 10 + static_cast<std::size_t>(text_[i] - '0');
      ++i;
    }
    if (i == 0 || i >= text_.size() || text_[i] != ':' || text_.size() - i - 1 < len) return std::nullopt;
    const std::string_view out = text_.substr(i + 1, len);
    text_.remove_prefix(i + 1 + len);
    return out;
  }
  std::optional<long long> num() {
    const std::optional<std::string_view> f = next();
    if (!f || f->empty() || f->size() > 20) return std::nullopt;
    try {
      return std::stoll(std::string(*f));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  bool mark(FileMark& m) {
    const auto dev = num(), ino = num(), sec = num(), nsec = num();
    if (!dev || !ino || !sec || !nsec) return false;
    m.dev = static_cast<dev_t>(*dev);
    m.ino = static_cast<ino_t>(*ino);
    m.changed = {static_cast<time_t>(*sec), static_cast<long>(*nsec)};
    return true;
  }

 private:
  std::string_view text_;
};

std::optional<GitBaseline> decode(std::string_view text) {
  if (!text.starts_with(kJudgementHeader)) return std::nullopt;
  Fields in(text.substr(kJudgementHeader.size()));
  GitBaseline b;
  bool rooted = false;
  while (!in.at_end()) {
    const std::optional<char> tag = in.tag();
    if (tag == 'R' || tag == 'F') {
      const auto path = in.next();
      if (!path) return std::nullopt;
      if (*tag == 'R') {
        b.root = fs::path(std::string(*path));
        rooted = true;
      } else {
        b.folders.emplace_back(std::string(*path));
      }
    } else if (tag == 'S') {
      FileMark m;
      const auto path = in.next();
      if (!path || !in.mark(m)) return std::nullopt;
      m.path = fs::path(std::string(*path));
      b.step_lists.push_back(std::move(m));
    } else if (tag == 'E') {
      EntryMark e;
      const auto gitdir = in.next(), name = in.next();
      if (!gitdir || !name || !in.mark(e.file) || !in.mark(e.target)) return std::nullopt;
      const auto mode = in.num(), folder = in.num(), listed = in.num();
      if (!mode || !folder || !listed) return std::nullopt;
      e.gitdir = fs::path(std::string(*gitdir));
      e.name = std::string(*name);
      e.file.path = e.target.path = e.gitdir / e.name;
      e.mode = static_cast<mode_t>(*mode);
      e.folder = *folder != 0;
      e.listed = *listed != 0;
      if (!in.end_of_item()) {
        const auto bytes = in.next();
        if (!bytes || !in.end_of_item()) return std::nullopt;
        e.text = std::string(*bytes);
      }
      b.entries.push_back(std::move(e));
      continue;
    } else {
      return std::nullopt;
    }
    if (!in.end_of_item()) return std::nullopt;
  }
  if (!rooted) return std::nullopt;
  return b;
}

}  // namespace

std::optional<JudgementRecord> write_judgement_record(const GitBaseline& baseline) {
  const std::optional<fs::path> temp = agent_temp_dir();
  if (!temp) return std::nullopt;
  static std::atomic<unsigned long long> next{0};
  JudgementRecord record;
  record.path = temp->string() + std::string(kJudgementSuffix) + std::to_string(next++);
  record.lock.reset(::open(record.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!record.lock) return std::nullopt;
  const std::string text = encode(baseline);
  // New: no one else holds it.
  if (::flock(record.lock.get(), LOCK_EX | LOCK_NB) != 0 ||
      ::write(record.lock.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    ::unlink(record.path.c_str());
    return std::nullopt;
  }
  return record;
}

namespace {

// Takes the lock of `fd`'s file, waiting at most `bound`: a waiting thread
// of its own, left behind blocked when the bound passes (what it holds is a
// copy of the descriptor, which goes once it has the lock).
bool lock_within(int fd, std::chrono::milliseconds bound) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno != EWOULDBLOCK) return true;  // no lock to wait for
  struct Wait {
    std::mutex mu;
    std::condition_variable done_cv;
    bool done = false;
    base::UniqueFd fd;
  };
  try {
    auto wait = std::make_shared<Wait>();
    wait->fd.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!wait->fd) return false;
    std::thread([wait] {
      while (::flock(wait->fd.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
      std::lock_guard lock(wait->mu);
      wait->done = true;
      wait->done_cv.notify_all();
    }).detach();
    std::unique_lock lock(wait->mu);
    return wait->done_cv.wait_for(lock, bound, [&] { return wait->done; });
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool record_let_go(const fs::path& record, std::chrono::milliseconds bound) {
  base::UniqueFd fd(::open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return !fd || lock_within(fd.get(), bound);
}

namespace {

// Whether `dir` holds git's HEAD, as every git folder does.
bool holds_head(const fs::path& dir) {
  struct stat st {};
  return ::lstat((dir / "HEAD").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether everything `b` names lies below its root, each entry in a git
// folder: what a record made for one workspace names.
bool names_only_its_own(const GitBaseline& b) {
  if (!plain_absolute(b.root) || b.root == b.root.root_path()) return false;
  auto below = [&](const fs::path& p) { return plain_absolute(p) && p != b.root && starts_with(p, b.root); };
  for (const fs::path& f : b.folders) {
    if (!below(f)) return false;
  }
  for (const FileMark& m : b.step_lists) {
    if (!below(m.path)) return false;
  }
  for (const EntryMark& e : b.entries) {
    const fs::path name(e.name);
    if (!below(e.gitdir) || name.is_absolute() ||
        std::any_of(name.begin(), name.end(), [](const fs::path& c) { return c == "." || c == ".."; })) {
      return false;
    }
  }
  return true;
}

constexpr std::size_t kMaxJudgementRecord = 16 << 20;
constexpr std::size_t kMaxPlaceholderRecord = 1 << 20;

}  // namespace

std::vector<std::string> judge_recorded(int dir, const std::string& name, std::chrono::milliseconds bound) {
  timespec made{};
  const std::optional<std::string> text = read_record(dir, name, kMaxJudgementRecord, made);
  if (!text) return {};
  // Judged once the command's processes have ended (their supervisor lets
  // the record go), or the bound has passed.
  bool let_go = true;
  if (base::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)); fd) {
    let_go = lock_within(fd.get(), bound);
  }
  std::vector<std::string> notices;
  std::optional<GitBaseline> baseline = decode(*text);
  if (baseline && !names_only_its_own(*baseline)) {
    BRELM_WARN("security::records", "a judgement record names places outside its workspace; removed unjudged",
               {{"record", name}});
    baseline.reset();
  }
  if (baseline) {
    baseline->since = made;
    // An entry is judged only in a git folder.
    std::erase_if(baseline->entries, [](const EntryMark& e) { return !holds_head(e.gitdir); });
    notices = judge_git_folders(*baseline, find_nested_repos(baseline->root));
  }
  // Still held: what the command started may still write; judged again at
  // a later start.
  if (let_go) ::unlinkat(dir, name.c_str(), 0);
  return notices;
}

bool is_judgement_record(std::string_view name, std::string_view folder) {
  if (!name.starts_with(folder) || name.substr(folder.size()).find(kJudgementSuffix) != 0) return false;
  const std::string_view n = name.substr(folder.size() + kJudgementSuffix.size());
  return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

fs::path placeholder_record(const fs::path& agent_temp) { return agent_temp.string() + ".placeholders"; }
fs::path placeholder_stash(const fs::path& agent_temp) {
  // Not named as the temporary folders are: a start finds those by their
  // prefix to remove them once their process is gone.
  std::string name = agent_temp.filename().string();
  if (name.starts_with(kAgentTempPrefix)) name.erase(0, kAgentTempPrefix.size());
  return agent_temp.parent_path() / (std::string(kStashPrefix) + name);
}

bool remove_recorded_placeholders(int dir, const std::string& name) {
  timespec made{};
  const std::optional<std::string> lines = read_record(dir, name, kMaxPlaceholderRecord, made);
  if (!lines) return true;
  bool all = true;
  for (std::size_t at = 0; at < lines->size();) {
    const std::size_t eol = std::min(lines->find('\n', at), lines->size());
    const std::string gitdir = lines->substr(at, eol - at);
    at = eol + 1;
    // A credential place's placeholder (placeholders.h).
    if (std::optional<bool> gone = remove_recorded_place_placeholder(gitdir, made)) {
      all = all && *gone;
      continue;
    }
    // A git folder's `commondir` made after the record, still reading
    // "itself": one made here.
    if (!plain_absolute(gitdir) || !holds_head(gitdir)) continue;
    base::UniqueFd folder(::open(gitdir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) continue;
    base::UniqueFd file(::openat(folder.get(), "commondir", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || st.st_nlink != 1) continue;
    if (const std::optional<timespec> placed = made_at(file.get(), ""); !placed || earlier(*placed, made)) continue;
    if (!SelfCommondir::remove_unheld(folder.get(), file.get())) all = false;
  }
  if (all) ::unlinkat(dir, name.c_str(), 0);
  return all;
}

std::optional<std::string> add_workspace_git_entries(const fs::path& root, const NestedRepos& nested,
                                                     GitEntries& out) {
  if (nested.cut_short) {
    return "git's files cannot all be kept from commands here: the workspace holds more nested "
           "repositories or folders that cannot be read than the sandbox keeps (" +
           std::to_string(nested.found.size()) + " repositories, " + std::to_string(nested.unwalked.size()) +
           " folders not seen whole)";
  }
  struct stat st {};
  if (::lstat((root / ".git").c_str(), &st) == 0 && S_ISLNK(st.st_mode)) out.workspace_read_only = true;
  const fs::path real_root = resolve_physical(root);
  // The git folders listed in the same visits as their entries are made;
  // those of a `.git` file or link, and of the repositories past the bound,
  // in a listing's own.
  GitListing listing;
  ConfigPlaces names(real_root);
  GitEntries scratch;
  auto visit = [&](const fs::path& repo, bool with_entries) {
    bool apart = true;
    if (with_entries) {
      Builder entries(root, real_root, out, /*listing=*/false, &listing, &names);
      entries.repository(repo);
      apart = entries.apart();
    }
    if (apart) Builder(root, real_root, scratch, /*listing=*/true, &listing, &names).repository(repo);
  };
  visit(root, true);
  for (std::size_t i = 0; i < nested.found.size(); ++i) {
    visit(nested.found[i], i < kReposWithEntries);
    if (i >= kReposWithEntries) out.entries.push_back({nested.found[i] / ".git", false, /*folder_if_link=*/true});
  }
  for (const fs::path& dir : nested.unwalked) out.entries.push_back({dir, false, /*folder_if_link=*/true});
  out.listing = finished(std::move(listing));
  out.listing->named.emplace();
  out.listing->named->places = names.places(&out.listing->named->files);
  return std::nullopt;
}

}  // namespace brelm::security
