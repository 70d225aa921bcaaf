// The path and URL tests behind the security policy: where the user's
// credentials live, which parts of a workspace are protected from writes,
// where a path physically leads, and whether a URL can carry data out.
//
// Paths are compared component by component ("/a/bc" does not start with
// "/a/b"). resolve_physical() asks the file system; everything else is pure.
// Thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::security {

namespace fs = std::filesystem;

// The user's home directory ($HOME, else the user database); nullopt when
// neither names one.
std::optional<fs::path> home_directory();
// The home the user database gives the account `uid`; nullopt when it
// names none.
std::optional<fs::path> account_home(uid_t uid);

// The credential, key-ring, browser-profile and shell-history locations
// under `home`, each resolved physically; empty without a home.
std::vector<fs::path> home_protected_dirs(const std::optional<fs::path>& home);
// Of every home of machine_homes(): all of them under home_directory() and
// the account's home, those that exist under the other accounts' homes;
// resolved once per $HOME for the process.
std::vector<fs::path> home_protected_dirs();

// The home folders whose credentials this process must keep: $HOME, the
// account's home from the user database (they differ under `sudo -E` and
// CI jobs that set HOME), and, run as root, every other account's home
// that is a folder (but "/"), in that order, without repeats.
std::vector<fs::path> machine_homes();

// How far a walk of the places' links goes: this many entries in all,
// this many folders deep.
struct LinkWalkBounds {
  std::size_t max_entries = 1'000'000;
  int max_depth = 64;
};

// A folder as a walk read it: a link made or removed in it since changes
// its modification time; a place that was missing has none.
struct FolderStamp {
  fs::path path;
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec modified {};
};
// Whether any of `stamps` no longer describes its folder (a place made,
// an entry added or removed, the folder replaced). One lstat each.
bool folders_moved(const std::vector<FolderStamp>& stamps);

struct PlaceLinks {
  // Where the links lead, in the order found, without repeats.
  std::vector<fs::path> targets;
  // Every folder read, and every place that was not there.
  std::vector<FolderStamp> walked;
  // The folders whose links were not all read: one that could not be
  // opened or read to its end, one below the depth bound, and those still
  // to walk when the entry bound was reached. Their links may lead
  // anywhere.
  std::vector<fs::path> unseen;
};

// What the symbolic links inside the places `places` (resolved already)
// lead to, resolved physically: a credential file kept elsewhere by a
// dotfile manager is the credential, wherever it is reached from. Each
// place folder is walked (links not followed, a folder a link leads to
// walked in its turn), within `bounds`; a target that holds one of
// `never` (the home folders: a link to ~ or to /) or lies in a place
// already is left out.
PlaceLinks place_link_targets(const std::vector<fs::path>& places, const std::vector<fs::path>& never,
                              LinkWalkBounds bounds = {});

// `places` followed by the targets of their links (place_link_targets,
// `homes` as the folders never taken whole for a link) and, failing
// closed, by each of `homes` (resolved) that holds a folder whose links
// were not all read: what was not seen there stays out of reach, the home
// kept as a place is (the workspace inside it is the user's). `unseen`,
// when given, gets those folders; `walked`, the folders read (to tell
// when a link may have been made there since).
std::vector<fs::path> places_with_link_targets(std::vector<fs::path> places, const std::vector<fs::path>& homes,
                                               LinkWalkBounds bounds = {}, std::vector<fs::path>* unseen = nullptr,
                                               std::vector<FolderStamp>* walked = nullptr);

// For a place that holds the workspace (both resolved): the entries of
// the place beside the way down to the workspace, which stay the place's
// (a workspace in ~/.ssh/project leaves ~/.ssh/id_rsa a key). Symbolic
// links left out (their targets are places of their own: see
// place_link_targets). Empty when the place is the workspace.
std::vector<fs::path> entries_beside_workspace(const fs::path& place, const fs::path& workspace);

// Whether `path` (absolute) or any entry on the way to it, a link's own
// location and then the way the link leads, lies where `kept` says: a
// path sensitive by its written name or by any link it goes through. The
// way is walked here (at most 40 links; more count as kept).
bool way_reaches(const fs::path& path, const std::function<bool(const fs::path&)>& kept);

// The built-in protected write paths (".git/hooks", ".git/config",
// ".vscode", ".husky") followed by the usable `extra` entries: trimmed of
// white space and of leading and trailing "/", empty and repeated ones
// skipped.
std::vector<std::string> protected_write_paths(const std::vector<std::string>& extra);

// Where `path` physically leads: the longest prefix that exists is
// canonicalised (symbolic links followed) and the rest is joined lexically,
// so a file that does not exist yet resolves through its existing parents.
// Never fails: without any existing prefix, the lexical normal form.
fs::path resolve_physical(const fs::path& path);

// The symbolic links among the components of `named` (made absolute),
// each named by its folder resolved and its own name: what a command could
// replace to have the name lead elsewhere. Blocking.
std::vector<fs::path> links_on_the_way(const fs::path& named);

// Whether the physically resolved `resolved` is a protected part of the
// workspace at `resolved_root`: its own ".ylorn" folder, anything in or
// named ".git" below the root, anything in a git folder of another name
// (within_git_folder), or a place where one of `protected_writes`
// (".vscode", ...) occurs as a run of components anywhere below the root.
// False without a root.
bool in_protected_dir(const fs::path& resolved, const std::optional<fs::path>& resolved_root,
                      const std::vector<std::string>& protected_writes);

// Whether a folder from `resolved`'s parent up to `resolved_root` (both
// included) is a git folder, whatever its name: it holds a `HEAD` and an
// `objects` folder (a repository's) or a `commondir` (a linked
// worktree's), as git itself tells one. Reads the file system.
bool within_git_folder(const fs::path& resolved, const fs::path& resolved_root);

// Whether a write of the physically resolved `resolved` would change a
// place the agent may not change without the user: one of `sensitive`
// (credential locations and brelm's own secrets and sessions, each with
// its links resolved, those that hold the workspace left out by the
// caller) or one of `read_only` (brelm's homes and cache, resolved alike),
// except, for a read-only place that holds the workspace `resolved_root`,
// what lies in the workspace. A place counts whether it exists or not.
bool kept_from_writes(const fs::path& resolved, const std::vector<fs::path>& sensitive,
                      const std::vector<fs::path>& read_only, const std::optional<fs::path>& resolved_root);

// Whether `name` is one or more components joined by single slashes,
// none of them empty, "." or "..": a name a walk can take one component
// at a time and join back to the same spelling.
bool plain_relative(std::string_view name);

// Component-wise prefix test and equality.
bool starts_with(const fs::path& path, const fs::path& prefix);
bool same_path(const fs::path& a, const fs::path& b);

// How a URL could carry data out: "query string", "hostname label" (a
// long hexadecimal label) or "path" (a long path), in that precedence;
// nullopt when none.
std::optional<std::string_view> url_exfil_channel(std::string_view url);

// Whether `url` holds one of `secrets` anywhere in its text (host, path,
// query, fragment), as written or percent-decoded (once or twice), in any
// of base::secret_spellings(): in clear, percent-encoded, as hexadecimal,
// or encoded as base64 (either alphabet) or base32 at any alignment within
// a longer encoded run. Case is ignored throughout (host names and base32
// have none). A short value says nothing: the length rules above cannot
// catch a 26-character label that is a 16-character key in base32.
bool url_holds_secret(std::string_view url, const std::vector<std::string>& secrets);

}  // namespace brelm::security
