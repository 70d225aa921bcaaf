#include "security/home_places.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "base/dir_entries.h"
#include "base/file_names.h"
#include "base/opened_file.h"
#include "base/unique_fd.h"
#include "security/executor.h"
#include "security/paths.h"

namespace brelm::security {

std::vector<fs::path> user_home_folders() {
  static std::mutex mu;
  static std::map<std::string, std::vector<fs::path>> resolved;  // by $HOME
  const char* env = std::getenv("HOME");
  const std::string key = env != nullptr ? env : "";
  {
    std::lock_guard lock(mu);
    if (auto it = resolved.find(key); it != resolved.end()) return it->second;
  }
  std::vector<fs::path> out;
  auto add = [&out](const fs::path& home) {
    // "/" is no home to keep start-up places of: the whole machine would be.
    if (!home.is_absolute()) return;
    fs::path r = resolve_physical(home);
    if (r == r.root_path()) return;
    if (std::none_of(out.begin(), out.end(), [&](const fs::path& e) { return same_path(e, r); })) {
      out.push_back(std::move(r));
    }
  };
  if (!key.empty()) add(fs::path(key));
  if (std::optional<fs::path> account = account_home(::getuid())) add(*account);
  std::lock_guard lock(mu);
  return resolved.try_emplace(key, std::move(out)).first->second;
}

std::vector<fs::path> start_up_folders_elsewhere() {
  std::vector<fs::path> out;
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_BIN_HOME"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] == '/' && fs::path(value) != fs::path(value).root_path()) out.emplace_back(value);
  }
  return out;
}

namespace {

// Whether `name`, what follows a `~`, names the folder stack's first entry
// as bash takes it: `+`, `-`, or the number 0 with or without either sign.
// A new shell's stack holds only the folder it stands in.
bool stack_top(std::string_view name) {
  if (name == "+" || name == "-") return true;
  if (name.starts_with('+') || name.starts_with('-')) name.remove_prefix(1);
  return !name.empty() && name.find_first_not_of('0') == std::string_view::npos;
}

// `word` with a leading `~` expanded as the shell expands it in a word (and
// bash in a PATH entry at each look-up): `~` and `~/x` to $HOME (the
// account's home without one), `~name/x` to that user's home, and the
// forms naming the folder the user stands in (`~+/x`, `~0/x`, `~-0/x`)
// to the relative `x`. Left as it is where nothing expands it: another
// entry of the folder stack (a new shell has none) and a `~name` no user
// has, which the look-up then takes as a relative name too.
std::string expand_tilde(std::string_view word) {
  if (!word.starts_with('~')) return std::string(word);
  const std::size_t slash = std::min(word.find('/'), word.size());
  const std::string user(word.substr(1, slash - 1));
  if (stack_top(user)) return std::string(word.substr(std::min(slash + 1, word.size())));
  std::optional<fs::path> home;
  if (user.empty()) {
    const char* env = std::getenv("HOME");
    home = env != nullptr && env[0] != '\0' ? std::optional<fs::path>(env) : account_home(::getuid());
  } else {
    std::string buffer(16384, '\0');
    passwd entry {};
    passwd* found = nullptr;
    if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
      home = fs::path(found->pw_dir);
    }
  }
  if (!home) return std::string(word);
  return home->string() + std::string(word.substr(slash));
}

// `word` with its `$NAME` and `${NAME}` replaced by the environment's
// values (nothing for an unset one), as the shells expand the start-up
// file BASH_ENV or ENV names before reading it. Any other expansion (a
// command's output, `${NAME:-x}`) cannot be followed: such a word is
// given back as written.
std::string expand_parameters(std::string_view word) {
  std::string out;
  auto is_name = [](char c, bool first) {
    return c == '_' || std::isalpha(static_cast<unsigned char>(c)) != 0 ||
           (!first && std::isdigit(static_cast<unsigned char>(c)) != 0);
  };
  for (std::size_t i = 0; i < word.size();) {
    if (word[i] == '`') return std::string(word);
    if (word[i] != '$') {
      out += word[i++];
      continue;
    }
    const bool braced = i + 1 < word.size() && word[i + 1] == '{';
    std::size_t start = i + (braced ? 2 : 1), end = start;
    while (end < word.size() && is_name(word[end], end == start)) ++end;
    if (end == start || (braced && (end == word.size() || word[end] != '}'))) return std::string(word);
    if (const char* value = std::getenv(std::string(word.substr(start, end - start)).c_str())) out += value;
    i = end + (braced ? 1 : 0);
  }
  return out;
}

}  // namespace

std::vector<fs::path> environment_code_places(const fs::path& home) {
  std::vector<fs::path> out;
  auto add = [&out](std::string_view value) {
    fs::path p = fs::path(value).lexically_normal();
    if (!p.has_filename()) p = p.parent_path();  // "/a/b/" and "/a/b/." as "/a/b"
    if (p.is_absolute() && p != p.root_path()) out.push_back(std::move(p));
  };
  // A search-list entry as the look-up takes it: a `~` expanded; a relative
  // one (`bin`, `.`, an empty one, `~+/bin`) names a folder below wherever
  // the user stands at each look-up, taken where a new shell stands, the
  // home.
  auto add_entry = [&](std::string_view entry) {
    const std::string e = expand_tilde(entry);
    add(e.starts_with('/') ? e : (home / e).string());
  };
  for (const char* name : {"PATH", "PYTHONPATH", "LD_LIBRARY_PATH", "PERL5LIB", "RUBYLIB", "NODE_PATH"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    for (std::string_view rest = value;;) {
      const std::size_t colon = std::min(rest.find(':'), rest.size());
      add_entry(rest.substr(0, colon));
      if (colon == rest.size()) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* name : {"ZDOTDIR", "GIT_CONFIG_GLOBAL", "GIT_TEMPLATE_DIR", "PYTHONSTARTUP", "PYTHONUSERBASE"}) {
    if (const char* value = std::getenv(name); value != nullptr) add(value);
  }
  // The file a non-interactive bash (and an interactive sh) reads first,
  // its name expanded as a word; readline's, its `~` expanded.
  for (const char* name : {"BASH_ENV", "ENV"}) {
    if (const char* value = std::getenv(name); value != nullptr) add(expand_parameters(expand_tilde(value)));
  }
  if (const char* value = std::getenv("INPUTRC"); value != nullptr) add(expand_tilde(value));
  // The programs the user's tools start by the name these give: the first
  // word of a command line (`EDITOR=~/tools/nvim.appimage -u x`), which
  // the shell that runs it expands (git runs one holding a `$` through
  // the shell).
  for (const char* name : {"EDITOR", "VISUAL", "PAGER", "GIT_EDITOR", "GIT_PAGER", "GIT_SSH", "GIT_SSH_COMMAND",
                           "GIT_ASKPASS", "SSH_ASKPASS", "SUDO_ASKPASS", "BROWSER", "SHELL"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    std::string_view v = value;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    add(expand_parameters(expand_tilde(v.substr(0, std::min(v.find_first_of(" \t"), v.size())))));
  }
  return out;
}

bool is_start_up_name(std::string_view name, bool fold_case) {
  if (name.size() > 1 && name.front() == '.' && name != "..") return true;
  for (std::string_view n : {"bin", "node_modules", "Library"}) {
    if (base::same_entry_name(name, n, fold_case)) return true;
  }
  return false;
}

namespace {

// The first component of `p` below `home` is a start-up place's.
bool below_start_up_name(const fs::path& p, const fs::path& home, bool fold) {
  if (!base::path_starts_with(p, home, fold) || same_path(p, home)) return false;
  auto it = p.begin();
  for (auto q = home.begin(); q != home.end(); ++q) ++it;
  return it != p.end() && is_start_up_name(it->native(), fold);
}

// Where the link `name` in the folder `dir` (of real path `dir_real`)
// leads: its target resolved, a dangling one as far as it exists (what a
// write there would make). nullopt when it cannot be read.
std::optional<fs::path> link_target(int dir, const fs::path& dir_real, const std::string& name) {
  std::optional<std::string> text = base::read_link_at(dir, name.c_str());
  if (!text) return std::nullopt;
  const fs::path joined = fs::path(*text).is_absolute() ? fs::path(*text) : dir_real / *text;
  fs::path at = resolve_physical(joined);
  // A dangling link leading to another link: follow the chain a few hops.
  for (int hop = 0; hop < 8; ++hop) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::optional<std::string> next = base::read_link_at(AT_FDCWD, at.c_str());
    if (!next) break;
    at = resolve_physical(fs::path(*next).is_absolute() ? fs::path(*next) : at.parent_path() / *next);
  }
  return at;
}

class Walk {
 public:
  Walk(UserHome& out, const StartUpWalk& bounds) : out_(out), bounds_(bounds) {
    std::error_code ec;
    const fs::path machine = fs::temp_directory_path(ec);
    if (!ec) temp_.push_back(resolve_physical(machine));
    temp_.push_back(resolve_physical("/tmp"));
    temp_.push_back(resolve_physical("/var/tmp"));
    for (fs::path& t : writable_roots(SandboxMode::kWorkspaceWrite, std::nullopt)) temp_.push_back(std::move(t));
  }

  // The entries of the folder `dir` (real path `real`, `depth` below the
  // top of the home); at the top only the start-up places.
  void folder(int dir, const fs::path& real, std::size_t depth) {
    if (!out_.seen_whole) return;
    std::vector<base::DirEntry> listed;
    bool cut = false;
    const std::size_t room = bounds_.max_entries - seen_;
    if (!base::read_dir_entries(dir, listed, room + 1, &cut) || cut || listed.size() > room) {
      out_.seen_whole = false;
      return;
    }
    seen_ += listed.size();
    for (const base::DirEntry& e : listed) {
      if (!out_.seen_whole) return;
      if (depth == 0 && !is_start_up_name(e.name, out_.fold_case)) continue;
      if (e.type == DT_LNK) {
        if (std::optional<fs::path> target = link_target(dir, real, e.name)) keep(*target);
      } else if (e.type == DT_DIR) {
        if (depth + 1 > bounds_.max_depth) {
          out_.seen_whole = false;
          return;
        }
        base::UniqueFd sub(::openat(dir, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) {
          // Gone since it was listed: nothing to see there.
          if (errno == ENOENT) continue;
          out_.seen_whole = false;
          return;
        }
        folder(sub.get(), real / e.name, depth + 1);
      }
    }
  }

 private:
  void keep(const fs::path& target) {
    const fs::path& home = out_.home;
    const bool fold = out_.fold_case;
    // Neither the home nor what holds it, nor what already is a start-up
    // place of it, nor a temporary folder of the machine's or one holding
    // it (a cache's link to /tmp): every program's, not the user's files.
    if (base::path_starts_with(home, target, fold) || below_start_up_name(target, home, fold)) return;
    if (std::any_of(temp_.begin(), temp_.end(), [&](const fs::path& t) { return starts_with(t, target); })) return;
    if (std::none_of(out_.link_targets.begin(), out_.link_targets.end(),
                     [&](const fs::path& t) { return same_path(t, target); })) {
      out_.link_targets.push_back(target);
      // A linked folder (`~/.config -> dotfiles/config`, or the user's
      // folder outside the home) is walked as the start-up places are: its
      // links lead on, to files a workspace holding them may hold. A folder
      // outside the home that the user cannot change (a package manager's
      // store of links) has no such links to the user's files.
      struct stat st {};
      if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
          (base::path_starts_with(target, home, fold) || ::access(target.c_str(), W_OK) == 0)) {
        pending_.push_back(target);
      }
    }
  }

 public:
  // `place`, which the environment names for the user's programs (a
  // folder on PATH, ZDOTDIR), when it lies in the home outside its
  // start-up places: kept as they are, and walked for links as a linked
  // folder is.
  void environment_place(const fs::path& place) {
    const fs::path& home = out_.home;
    const bool fold = out_.fold_case;
    const fs::path real = resolve_physical(place);
    if (!base::path_starts_with(real, home, fold) || same_path(real, home) || below_start_up_name(real, home, fold)) {
      return;
    }
    if (std::any_of(out_.environment_places.begin(), out_.environment_places.end(),
                    [&](const fs::path& e) { return same_path(e, real); })) {
      return;
    }
    out_.environment_places.push_back(real);
    // A link on the way there (`~/projects/bin -> tools/bin`), replaced,
    // would hand the name another folder.
    for (fs::path& link : links_on_the_way(place)) {
      if (base::path_starts_with(link, home, fold) && !below_start_up_name(link, home, fold)) {
        out_.environment_places.push_back(std::move(link));
      }
    }
    struct stat st {};
    if (::lstat(real.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) pending_.push_back(real);
  }

  // The linked folders of the home met so far, each walked once.
  void linked_folders() {
    std::vector<fs::path> walked;
    while (!pending_.empty() && out_.seen_whole) {
      const fs::path next = std::move(pending_.back());
      pending_.pop_back();
      if (std::any_of(walked.begin(), walked.end(), [&](const fs::path& w) { return starts_with(next, w); })) continue;
      walked.push_back(next);
      base::UniqueFd dir(::open(next.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!dir) {
        if (errno != ENOENT) out_.seen_whole = false;
        continue;
      }
      folder(dir.get(), next, 1);
    }
  }

 private:
  std::vector<fs::path> pending_;
  UserHome& out_;
  const StartUpWalk& bounds_;
  std::vector<fs::path> temp_;
  std::size_t seen_ = 0;
};

}  // namespace

UserHome walk_user_home(const fs::path& home, const StartUpWalk& bounds) {
  UserHome out;
  out.home = home;
  base::UniqueFd dir(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    // A home that is not there has no start-up place to walk; one that
    // cannot be read may have any.
    out.seen_whole = errno == ENOENT;
    return out;
  }
  out.fold_case = base::names_fold_case(home);
  Walk walk(out, bounds);
  walk.folder(dir.get(), home, 0);
  for (const fs::path& place : environment_code_places(home)) walk.environment_place(place);
  walk.linked_folders();
  return out;
}

const std::vector<UserHome>& homes_in(const UserHomes& homes) {
  static const std::vector<UserHome> none;
  return homes ? *homes : none;
}

UserHomes user_homes() {
  static std::mutex mu;
  static std::map<fs::path, UserHome> walked;  // by home, guarded by mu
  static UserHomes last;                        // guarded by mu
  const std::vector<fs::path> folders = user_home_folders();
  std::lock_guard lock(mu);
  auto names_folders = [&folders](const std::vector<UserHome>& homes) {
    return std::equal(homes.begin(), homes.end(), folders.begin(), folders.end(),
                      [](const UserHome& h, const fs::path& f) { return h.home == f; });
  };
  if (last && names_folders(*last)) return last;
  auto made = std::make_shared<std::vector<UserHome>>();
  for (const fs::path& h : folders) {
    auto it = walked.find(h);
    if (it == walked.end()) it = walked.emplace(h, walk_user_home(h)).first;
    made->push_back(it->second);
  }
  last = std::move(made);
  return last;
}

bool in_start_up_place(const fs::path& resolved, const std::vector<UserHome>& homes,
                       const std::optional<fs::path>& resolved_root) {
  for (const UserHome& h : homes) {
    const fs::path& home = h.home;
    const bool fold = h.fold_case;
    auto chosen_inside = [&](const fs::path& place) {
      return resolved_root && base::path_starts_with(*resolved_root, place, fold) &&
             base::path_starts_with(resolved, *resolved_root, fold);
    };
    for (const fs::path& target : h.link_targets) {
      if (base::path_starts_with(resolved, target, fold) && !chosen_inside(target)) return true;
    }
    const bool holds_home = resolved_root && base::path_starts_with(home, *resolved_root, fold);
    for (const fs::path& place : h.environment_places) {
      if (holds_home && base::path_starts_with(resolved, place, fold) && !chosen_inside(place)) return true;
    }
    if (!base::path_starts_with(resolved, home, fold) || same_path(resolved, home)) continue;
    auto first = resolved.begin();
    for (auto q = home.begin(); q != home.end(); ++q) ++first;
    if (first == resolved.end()) continue;
    if (is_start_up_name(first->native(), fold)) {
      if (chosen_inside(home / *first)) continue;
      return true;
    }
    // Links not seen may lead anywhere in a home the workspace holds.
    if (!h.seen_whole && holds_home) return true;
  }
  return false;
}

std::vector<fs::path> start_up_files_with_names(const UserHome& h) {
  std::vector<fs::path> out;
  base::UniqueFd dir(::open(h.home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::vector<base::DirEntry> listed;
  if (dir && base::read_dir_entries(dir.get(), listed, StartUpWalk{}.max_entries)) {
    for (const base::DirEntry& e : listed) {
      if (e.type == DT_REG && is_start_up_name(e.name, h.fold_case)) out.push_back(h.home / e.name);
    }
  }
  for (const char* folder : {".config", ".local/bin", "bin"}) {
    struct stat st {};
    const fs::path p = h.home / folder;
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(p);
  }
  return out;
}

std::shared_ptr<const base::PlaceSet> start_up_file_places() {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const base::PlaceSet>> made;  // by $HOME
  const char* env = std::getenv("HOME");
  const std::string key = env != nullptr ? env : "";
  const UserHomes homes = user_homes();
  std::lock_guard lock(mu);
  if (auto it = made.find(key); it != made.end()) return it->second;
  std::vector<fs::path> roots;
  for (const UserHome& h : *homes) {
    for (fs::path& p : start_up_files_with_names(h)) roots.push_back(std::move(p));
  }
  return made.try_emplace(key, std::make_shared<const base::PlaceSet>(std::move(roots))).first->second;
}

bool names_start_up_file(const fs::path& resolved, const base::PlaceSet* files) {
  struct stat st {};
  return files != nullptr && ::lstat(resolved.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1 &&
         files->holds_identity(st);
}

}  // namespace brelm::security
