/*
 * Answers path questions by component-wise comparison of path text, mostly after resolve_physical
 * has turned a path into the place it really leads to. One group gathers places to keep: the home
 * lists are resolved first, then place_link_targets follows the symbolic links inside them and
 * places_with_link_targets widens the list. Another group judges a single path against such lists
 * (kept_from_writes, in_protected_dir, way_reaches), and the last two functions judge the text of
 * a URL. starts_with and same_path never touch the disk, so callers must hand them paths spelled
 * the same way. The state kept between calls is two function-local caches of homes and their
 * places.
 */
#include "security/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

#include "base/dir_entries.h"
#include "base/held_secrets.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "protocol/naming.h"

namespace brelm::security {

namespace {

// Relative to a home and joined to it by home_protected_dirs. An entry may name a folder or a
// single file; starts_with covers both, since a path also starts with itself.
constexpr std::string_view kHomeProtected[] = {
    ".ssh",
    ".env",
    ".envrc",
    ".aws",
    ".gnupg",
    ".kube",
    ".docker/config.json",
    ".config/gcloud",
    ".config/gh",
    ".netrc",
    ".npmrc",
    ".pypirc",
    ".git-credentials",
    "Library/Keychains",
    ".solana",
    "Library/Solana",
    ".ethereum",
    "Library/Ethereum",
    ".azure",
    ".oci",
    ".vault-token",
    ".config/doctl",
    ".config/op",
    ".config/rclone",
    ".config/solana",
    ".terraform.d",
    ".cargo/credentials.toml",
    ".m2/settings.xml",
    ".gradle/gradle.properties",
    ".bitcoin",
    ".mozilla",
    ".config/google-chrome",
    ".config/chromium",
    ".config/BraveSoftware",
    ".local/share/keyrings",
    "Library/Application Support/Google/Chrome",
    "Library/Application Support/BraveSoftware",
    "Library/Application Support/Firefox",
    "Library/Application Support/Microsoft Edge",
    "Library/Safari",
    "Library/Cookies",
    ".bash_history",
    ".zsh_history",
    ".psql_history",
    ".mysql_history",
    ".python_history",
    ".node_repl_history",
};
// Adding or removing an entry above means changing this count too, so the list cannot shrink
// unnoticed.
static_assert(std::size(kHomeProtected) == 47);

// Matched by in_protected_dir as a run of whole components at any depth below the root, so
// `.vscode` also covers `sub/.vscode/settings.json`.
constexpr std::string_view kBuiltinProtectedWrites[] = {".git/hooks", ".git/config", ".vscode",
                                                        ".husky"};

}  // namespace

// An empty HOME counts as unset; the user database is then asked for the real user id's home.
std::optional<fs::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home);
  }
  return account_home(::getuid());
}

std::optional<fs::path> account_home(uid_t uid) {
  // sysconf gives -1 where the system states no limit, hence the fallback size.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 for an unknown user as well and then leaves `found` null, so both are
  // tested. The strings of `pw` point into `buf`: the path must be copied out before the function
  // returns.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

std::vector<fs::path> home_protected_dirs(const std::optional<fs::path>& home) {
  std::vector<fs::path> out;
  if (!home) return out;
  out.reserve(std::size(kHomeProtected));
  // Places that do not exist yet are listed too, as resolve_physical keeps the part of a path that
  // is missing. A place that is itself a link is listed where it leads.
  for (std::string_view name : kHomeProtected) out.push_back(resolve_physical(*home / name));
  return out;
}

namespace {

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The other accounts' homes, read from the user database once.
std::vector<fs::path> other_account_homes() {
  static const std::vector<fs::path> homes = [] {
    std::vector<fs::path> out;
    static std::mutex mu;  // getpwent keeps one cursor for the process
    std::lock_guard lock(mu);
    ::setpwent();
    while (passwd* pw = ::getpwent()) {
      // The caller's own account is left out here; machine_homes adds it separately.
      if (pw->pw_dir == nullptr || *pw->pw_dir != '/' || pw->pw_uid == ::getuid()) continue;
      const fs::path home = fs::path(protocol::path::normalize_lexical(pw->pw_dir));
      // A home of `/` would make every absolute path lie in somebody's home, so such accounts are
      // passed over, as are those whose home is no folder.
      if (home == "/" || !is_folder(home)) continue;
      if (std::find(out.begin(), out.end(), home) == out.end()) out.push_back(home);
    }
    ::endpwent();
    return out;
  }();
  return homes;
}

}  // namespace

// The order matters: home_directory's answer comes first and the account's own home, when it
// differs, second. home_protected_dirs relies on those positions. Other accounts' homes are added
// only when the effective user is root.
std::vector<fs::path> machine_homes() {
  std::vector<fs::path> out;
  auto add = [&](const std::optional<fs::path>& h) {
    if (h && std::none_of(out.begin(), out.end(), [&](const fs::path& e) { return same_path(e, *h); })) {
      out.push_back(*h);
    }
  };
  add(home_directory());
  add(account_home(::getuid()));
  if (::geteuid() == 0) {
    for (const fs::path& h : other_account_homes()) add(h);
  }
  return out;
}

std::vector<fs::path> home_protected_dirs() {
  // Resolved once per home for the process: each resolution reads every
  // component of some fifty paths, and start-up, every session's first
  // tool step and the shell all ask for them.
  static std::mutex mu;
  static std::map<fs::path, std::vector<fs::path>> resolved;
  const std::optional<fs::path> home = home_directory();
  if (!home) return {};
  {
    std::lock_guard lock(mu);
    // The lock is let go before the slow resolving below, so two threads may both compute the list
    // for one home. try_emplace at the end keeps whichever arrived first, and both callers get
    // that one.
    if (auto it = resolved.find(*home); it != resolved.end()) return it->second;
  }
  std::vector<fs::path> dirs = home_protected_dirs(home);
  const std::vector<fs::path> homes = machine_homes();
  auto add = [&](const fs::path& p) {
    if (std::none_of(dirs.begin(), dirs.end(), [&](const fs::path& e) { return same_path(e, p); })) {
      dirs.push_back(p);
    }
  };
  const std::optional<fs::path> account = account_home(::getuid());
  // Index 0 is the home already resolved into `dirs`. Index 1 is the account's own home only if it
  // differs from $HOME; otherwise another account may stand there, which is why `own` compares the
  // path as well.
  for (std::size_t i = 1; i < homes.size(); ++i) {
    // The account's own home counts whole, as $HOME does: its places may
    // be made later. Another account's counts for what it holds.
    const bool own = i == 1 && account && same_path(homes[i], *account);
    for (const fs::path& p : home_protected_dirs(homes[i])) {
      std::error_code ec;
      // symlink_status does not follow links, so a link leading nowhere still counts as held. So
      // does a place that cannot be looked at: its type is then not `not_found`.
      if (own || fs::symlink_status(p, ec).type() != fs::file_type::not_found) add(p);
    }
  }
  std::lock_guard lock(mu);
  return resolved.try_emplace(*home, std::move(dirs)).first->second;
}

// Walks the places with a stack, collecting where links inside them lead and walking those targets
// in turn. `unseen` gets each folder whose links may not all be known, and `walked` the stamps
// that folders_moved compares later.
PlaceLinks place_link_targets(const std::vector<fs::path>& places, const std::vector<fs::path>& never,
                              LinkWalkBounds bounds) {
  PlaceLinks out;
  // A target inside a place or an earlier target adds nothing. This also ends link cycles, because
  // a known target is not queued again.
  auto known = [&](const fs::path& t) {
    auto in = [&](const fs::path& p) { return starts_with(t, p); };
    return std::any_of(places.begin(), places.end(), in) || std::any_of(out.targets.begin(), out.targets.end(), in);
  };
  // Refuses a target that is one of the `never` paths or a folder above one. With /home/u in
  // `never`, a link to /home is dropped while one to /home/u/data is taken.
  auto allowed = [&](const fs::path& t) {
    return std::none_of(never.begin(), never.end(), [&](const fs::path& h) { return starts_with(h, t); });
  };
  std::vector<std::pair<fs::path, int>> todo;
  for (const fs::path& p : places) todo.emplace_back(p, 0);
  std::size_t seen = 0;
  std::vector<base::DirEntry> entries;
  while (!todo.empty()) {
    auto [dir, depth] = std::move(todo.back());
    todo.pop_back();
    // `seen` is shared by the whole walk, not counted per folder. Once it is used up, whatever is
    // still queued goes to `unseen` instead of being dropped silently.
    if (seen >= bounds.max_entries || depth >= bounds.max_depth) {
      out.unseen.push_back(std::move(dir));
      continue;
    }
    base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      // Missing, or a file: nothing below it. A folder that is there but
      // cannot be read hides what its links lead to.
      const int err = errno;
      struct stat st {};
      if (err == ENOENT) {
        // Stamped as missing, so that folders_moved reports it once it is made.
        out.walked.push_back(FolderStamp{dir});
      } else if (err == ENOTDIR && ::lstat(dir.c_str(), &st) == 0) {
        out.walked.push_back(FolderStamp{dir, true, st.st_dev, st.st_ino, st.st_mtim});  // a place that is a file
      }
      if (err != ENOENT && err != ENOTDIR && err != ELOOP) out.unseen.push_back(std::move(dir));
      continue;
    }
    if (struct stat st {}; ::fstat(fd.get(), &st) == 0) {
      out.walked.push_back(FolderStamp{dir, true, st.st_dev, st.st_ino, st.st_mtim});
    }
    entries.clear();
    bool cut = false;
    // At least 1, since the test at the top of the loop has already turned away `seen >=
    // max_entries`; the subtraction cannot wrap.
    const std::size_t room = bounds.max_entries - seen;
    // A listing that exactly fills the room counts as unseen too: nothing tells it from one that
    // had more to give. The entries that were read are still walked.
    if (!base::read_dir_entries(fd.get(), entries, room, &cut) || cut || entries.size() >= room) {
      out.unseen.push_back(dir);
    }
    seen += entries.size();
    for (const base::DirEntry& e : entries) {
      const fs::path entry = dir / e.name;
      if (e.type == DT_DIR) {
        todo.emplace_back(entry, depth + 1);
        continue;
      }
      if (e.type != DT_LNK) continue;
      // Read here rather than canonicalised whole: a link to a file not
      // made yet leads to where it will be.
      std::error_code ec;
      fs::path to = fs::read_symlink(entry, ec);
      if (ec) {
        out.unseen.push_back(dir);
        continue;
      }
      // A relative link target counts from the folder that holds the link, not from the working
      // directory.
      if (to.is_relative()) to = dir / to;
      const fs::path target = resolve_physical(to);
      if (known(target) || !allowed(target)) continue;
      out.targets.push_back(target);
      if (is_folder(target)) todo.emplace_back(target, depth + 1);
    }
  }
  // One folder can be pushed several times, once for its listing and once for each link that could
  // not be read.
  std::sort(out.unseen.begin(), out.unseen.end());
  out.unseen.erase(std::unique(out.unseen.begin(), out.unseen.end()), out.unseen.end());
  return out;
}

// A stamp differs when the path appeared or vanished, when another file took its name (device or
// inode), or when its modification time moved, as it does when an entry is added, removed or
// renamed. Changes deeper down show only through the stamps of those deeper folders.
bool folders_moved(const std::vector<FolderStamp>& stamps) {
  for (const FolderStamp& s : stamps) {
    struct stat st {};
    const bool there = ::lstat(s.path.c_str(), &st) == 0;
    if (there != s.exists) return true;
    if (there && (st.st_dev != s.dev || st.st_ino != s.ino || st.st_mtim.tv_sec != s.modified.tv_sec ||
                  st.st_mtim.tv_nsec != s.modified.tv_nsec)) {
      return true;
    }
  }
  return false;
}

std::vector<fs::path> places_with_link_targets(std::vector<fs::path> places, const std::vector<fs::path>& homes,
                                               LinkWalkBounds bounds, std::vector<fs::path>* unseen,
                                               std::vector<FolderStamp>* walked) {
  // The homes are passed as `never`, so a link leading to a home or above it does not by itself
  // add that whole home.
  PlaceLinks links = place_link_targets(places, homes, bounds);
  auto add = [&](fs::path p) {
    if (std::none_of(places.begin(), places.end(), [&](const fs::path& e) { return same_path(e, p); })) {
      places.push_back(std::move(p));
    }
  };
  for (fs::path& t : links.targets) add(std::move(t));
  for (const fs::path& home : homes) {
    const fs::path resolved = resolve_physical(home);
    // An unseen folder may hide links to anywhere, so the home it lies in is then added whole.
    // This must run before `links.unseen` is moved out below.
    if (std::any_of(links.unseen.begin(), links.unseen.end(), [&](const fs::path& u) { return starts_with(u, resolved); })) {
      add(resolved);
    }
  }
  if (unseen) *unseen = std::move(links.unseen);
  if (walked) *walked = std::move(links.walked);
  return places;
}

// Lists what lies next to the way from `place` down to `workspace`. For place /h and workspace
// /h/p/w it gives the entries of /h except `p`, then those of /h/p except `w`. Links are left out.
// The result is empty when the workspace is the place itself or lies outside it.
std::vector<fs::path> entries_beside_workspace(const fs::path& place, const fs::path& workspace) {
  std::vector<fs::path> out;
  if (!starts_with(workspace, place) || same_path(workspace, place)) return out;
  const fs::path rest = workspace.lexically_relative(place);
  fs::path at = place;
  std::vector<base::DirEntry> entries;
  for (const fs::path& next : rest) {
    base::UniqueFd fd(::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) break;
    entries.clear();
    base::read_dir_entries(fd.get(), entries, 100'000);
    for (const base::DirEntry& e : entries) {
      if (e.name != next.native() && e.type != DT_LNK) out.push_back(at / e.name);
    }
    at /= next;
  }
  return out;
}

// Walks the path one component at a time as the kernel would, asking `kept` about each entry
// before following it. A link that lies in a kept place but leads out of it is therefore noticed,
// which resolving the path first would hide.
bool way_reaches(const fs::path& path, const std::function<bool(const fs::path&)>& kept) {
  std::vector<std::string> todo;  // components still to walk, last first
  auto push = [&](const fs::path& p) {
    std::vector<std::string> parts;
    for (const fs::path& c : p.relative_path()) {
      if (!c.empty() && c != ".") parts.push_back(c.string());
    }
    // Reversed, so the next component is at the back. A link's target is pushed on top of the
    // components left and is walked before them.
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  push(path);
  fs::path at("/");
  int links = 0;
  while (!todo.empty()) {
    const std::string c = std::move(todo.back());
    todo.pop_back();
    if (c == "..") {
      // Applied to the folder reached after links were followed, so `link/..` is the parent of the
      // link's target, not of the link.
      at = at.parent_path();
      continue;
    }
    const fs::path entry = at / c;
    if (kept(entry)) return true;
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry, ec);
    // Not a link, or not there: either way the walk steps into the name as written.
    if (ec) {
      at = entry;
      continue;
    }
    // Linux gives up after 40 links as well. A longer chain or a loop is answered as reaching, the
    // stricter of the two answers.
    if (++links > 40) return true;
    // A relative target goes on from `at`, which is still the folder holding the link.
    if (target.is_absolute()) at = "/";
    push(target);
  }
  // Needed for the root folder, which is never tested as an entry: a link to `/` ends the walk
  // there.
  return kept(at);
}

std::vector<std::string> protected_write_paths(const std::vector<std::string>& extra) {
  std::vector<std::string> out(std::begin(kBuiltinProtectedWrites),
                               std::end(kBuiltinProtectedWrites));
  for (const std::string& entry : extra) {
    // Entries are brought to the form of the built-in ones, so `/.husky/` becomes `.husky` and is
    // dropped as a duplicate. One made only of slashes or white space ends empty and is skipped,
    // since it names nothing.
    std::string_view e = base::trim_white_space(entry);
    while (!e.empty() && e.front() == '/') e.remove_prefix(1);
    while (!e.empty() && e.back() == '/') e.remove_suffix(1);
    if (e.empty()) continue;
    if (std::find(out.begin(), out.end(), e) != out.end()) continue;
    out.emplace_back(e);
  }
  return out;
}

// Tries ever shorter prefixes until one exists, then appends the rest as written. If /a/link leads
// to /b and `new` does not exist, /a/link/new/f fails twice, /a/link resolves to /b, and the
// result is /b/new/f.
fs::path resolve_physical(const fs::path& path) {
  std::vector<fs::path> parts(path.begin(), path.end());
  for (std::size_t k = parts.size(); k >= 1; --k) {
    fs::path prefix;
    for (std::size_t i = 0; i < k; ++i) prefix /= parts[i];
    std::error_code ec;
    fs::path canonical = fs::canonical(prefix, ec);
    if (ec) continue;
    for (std::size_t i = k; i < parts.size(); ++i) canonical /= parts[i];
    return fs::path(protocol::path::normalize_lexical(canonical.native()));
  }
  return fs::path(protocol::path::normalize_lexical(path.native()));
}

std::vector<fs::path> links_on_the_way(const fs::path& named) {
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path absolute = fs::absolute(named, ec).lexically_normal();
  if (ec) return out;
  fs::path at = absolute.root_path();
  for (const fs::path& part : absolute.relative_path()) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) break;
    // The parent is resolved but the link's own name is kept: resolving the whole would give the
    // target instead of the link.
    if (S_ISLNK(st.st_mode)) out.push_back(resolve_physical(at.parent_path()) / at.filename());
  }
  return out;
}

// `r` and the root must be spelled alike, resolved or not, as only their components are compared.
// Without a root nothing is protected here.
bool in_protected_dir(const fs::path& r, const std::optional<fs::path>& root,
                      const std::vector<std::string>& protected_writes) {
  if (!root) return false;
  if (starts_with(r, *root / protocol::product::kProjectDirName)) return true;
  if (!starts_with(r, *root)) return false;
  std::vector<fs::path> rest;
  {
    auto it = r.begin();
    // Steps past the root's components; the starts_with test above guarantees that `r` has at
    // least that many.
    for (auto q = root->begin(); q != root->end(); ++q) ++it;
    rest.assign(it, r.end());
  }
  // Nothing in a git folder is the file tools' to write (ordinary work
  // never needs it), nor a `.git` file naming one: git takes code and other
  // repositories from there (commondir, config.worktree, modules/*/config).
  if (std::find(rest.begin(), rest.end(), fs::path(".git")) != rest.end()) return true;
  if (within_git_folder(r, *root)) return true;
  for (const std::string& entry : protected_writes) {
    fs::path e(entry);
    std::vector<fs::path> parts(e.begin(), e.end());
    if (parts.empty() || parts.size() > rest.size()) continue;
    // Slides the entry over the rest of the path. For `.git/hooks` against `a/b/c`, the pairs at 0
    // and 1 are compared. The size test before it keeps the window inside `rest`.
    for (std::size_t i = 0; i + parts.size() <= rest.size(); ++i) {
      if (std::equal(parts.begin(), parts.end(), rest.begin() + static_cast<std::ptrdiff_t>(i))) return true;
    }
  }
  return false;
}

// Recognises a git folder by its contents, whatever its name: a HEAD with an `objects` folder (a
// repository, bare ones included) or with a `commondir` file (a linked worktree's own folder).
// Looks from the parent of `r` up to and including the root.
bool within_git_folder(const fs::path& r, const fs::path& root) {
  auto is = [](const fs::path& p, auto type) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && type(st.st_mode);
  };
  auto regular = [](mode_t m) { return S_ISREG(m) || S_ISLNK(m); };
  auto folder = [](mode_t m) { return S_ISDIR(m); };
  for (fs::path at = r.parent_path(); starts_with(at, root); at = at.parent_path()) {
    if (is(at / "HEAD", regular) && (is(at / "objects", folder) || is(at / "commondir", regular))) return true;
    if (at == root || !at.has_relative_path()) break;
  }
  return false;
}

bool kept_from_writes(const fs::path& r, const std::vector<fs::path>& sensitive,
                      const std::vector<fs::path>& read_only, const std::optional<fs::path>& root) {
  // Sensitive places come first and have no exception: a workspace inside one does not open it.
  for (const fs::path& d : sensitive) {
    if (starts_with(r, d)) return true;
  }
  for (const fs::path& d : read_only) {
    if (!starts_with(r, d)) continue;
    // The user chose to work inside it: the workspace is theirs, the rest
    // of the place is not.
    if (root && starts_with(*root, d) && starts_with(r, *root)) continue;
    return true;
  }
  return false;
}

bool plain_relative(std::string_view name) {
  if (name.empty()) return false;
  // Runs while `at <= size` so that a trailing slash is seen: for `a/` the second round starts at
  // 2 and finds an empty part. A leading or doubled slash is refused by the same test.
  for (std::size_t at = 0; at <= name.size();) {
    const std::size_t end = std::min(name.find('/', at), name.size());
    const std::string_view part = name.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

// Compares whole components, so /home/ann is no prefix of /home/anna. An empty prefix matches any
// path. A prefix ending in a slash has an empty last component and would not match what lies below
// it.
bool starts_with(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

bool same_path(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Names the part of a URL that could carry data out, or nothing. The result points to literals, so
// it outlives `url`. The order sets the precedence: query string, then hostname label, then path.
std::optional<std::string_view> url_exfil_channel(std::string_view url) {
  // The fragment is not sent to the server, so a `?` or a long text after `#` does not count.
  url = url.substr(0, url.find('#'));
  if (url.find('?') != std::string_view::npos) return "query string";
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest = rest.substr(scheme + 3);
  std::string_view authority = rest;
  std::optional<std::string_view> candidate;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    // The length includes the slash, so 127 characters after it are enough. Only remembered here,
    // since a hostname label found below is reported instead.
    if (rest.size() - slash >= 128) candidate = "path";
  }
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    authority = authority.substr(0, colon);
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = authority.find('.', start);
    std::string_view label = authority.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Only a label made wholly of hex digits counts, and 32 of them hold 16 bytes. A long label
    // with any other character passes.
    if (label.size() >= 32 && std::all_of(label.begin(), label.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        })) {
      return "hostname label";
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return candidate;
}

namespace {

// One round of %XX decoding; other bytes as they are.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie within the text, so a `%4` at the end stays as it is.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

// Case is ignored on both sides, so a value sent in another case is still found.
bool url_holds_secret(std::string_view url, const std::vector<std::string>& secrets) {
  // The text as written and as decoded (twice: a value encoded twice is
  // still sent), all in lower case.
  std::vector<std::string> texts{base::ascii_lower(url)};
  std::string decoded(url);
  for (int round = 0; round < 2; ++round) {
    std::string next = percent_decoded(decoded);
    // Nothing left to decode. For `%2541` the first round gives `%41` and the second `A`, and each
    // form is searched.
    if (next == decoded) break;
    decoded = std::move(next);
    texts.push_back(base::ascii_lower(decoded));
  }
  for (const std::string& secret : secrets) {
    // Very short values would turn up in ordinary URLs by chance, so they are not looked for.
    if (secret.size() < base::kMinHeldSecret) continue;
    for (const std::string& spelling : base::secret_spellings(secret)) {
      const std::string needle = base::ascii_lower(spelling);
      for (const std::string& text : texts) {
        if (text.find(needle) != std::string::npos) return true;
      }
    }
  }
  return false;
}

}  // namespace brelm::security
