// The git repositories nested in a workspace, whose git folders a confined
// command must not change either: the user runs git in them too (and git
// goes into a submodule's on its own). Found by a walk breadth first (the
// shallowest repositories first) into every folder, hidden ones included,
// but `.git` itself and those that builds and package managers fill and
// delete wholesale (node_modules, build, dist, target), never through a
// symbolic link, within bounds on listings, entries and repositories.
//
// A repository inside a skipped folder is not found (the folders met are
// reported, to be watched instead: skipped_watch.h): such a folder must
// stay removable (`rm -rf node_modules`, `git clean -fdx` of a build
// folder), which a protecting mount point inside it would prevent.
//
// NestedRepoCache keeps the walk between commands: after the first, a
// command re-reads only the folders whose change time moved (an entry
// added, removed or renamed in them), checking them in turn within a time
// budget, so that a huge workspace costs each command a few milliseconds.
// A repository made meanwhile is found once its parent folder's turn has
// come (every folder is checked within a few commands). A folder whose
// change time was recent when it was listed (within kSettle) is listed
// again at its turn: a change made in the same tick of the file system's
// clock would not move its time.
//
// What the walk cannot see whole is never taken for empty: a folder it
// cannot list (its permission bits, an error), whose listing a bound cut,
// or whose subfolders lie deeper than the walk goes is `unwalked` (the
// plan keeps it from the command whole), and what was known below it is
// kept, not forgotten, until it is seen gone. Past the bounds on
// repositories, folders or unwalked folders the answer is `cut_short`, and
// the command cannot be confined soundly.
//
// Blocks on the file system; thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace brelm::security {

namespace fs = std::filesystem;

struct NestedWalkLimits {
  int max_depth = 64;                 // of a folder below the root
  std::size_t max_dirs = 200'000;     // folders listed in one walk
  std::size_t max_entries = 100'000;  // entries read of one folder
  std::size_t max_found = 1024;       // repositories
  std::size_t max_unwalked = 64;      // folders not seen whole
};

struct NestedRepos {
  // Folders below the root that hold a `.git` (a folder, a file naming
  // one, or a symbolic link), shallowest first; the root's own repository
  // is not among them.
  std::vector<fs::path> found;
  // Folders below the root whose entries the walk could not see whole
  // (none inside another), shallowest first.
  std::vector<fs::path> unwalked;
  // More repositories or unwalked folders than the bounds allow: neither
  // list is whole.
  bool cut_short = false;
  // The folders the walk skips (node_modules, build, dist, target) it met,
  // at most kMaxSkipped: watched instead (skipped_watch.h).
  std::vector<fs::path> skipped;
  static constexpr std::size_t kMaxSkipped = 4096;
};

// One whole walk.
NestedRepos find_nested_repos(const fs::path& root, const NestedWalkLimits& limits = {});

class NestedRepoCache {
 public:
  // Each call after the first checks at least kMinChecked folders, then
  // goes on while within `budget`.
  static constexpr std::size_t kMinChecked = 256;
  // How long after a change a folder's time is not trusted to move with
  // the next one: past the coarsest stamps of file systems (FAT keeps two
  // seconds, some others whole seconds, the rest a tick of the kernel).
  static constexpr std::chrono::seconds kSettle{3};
  explicit NestedRepoCache(NestedWalkLimits limits = {},
                           std::chrono::microseconds budget = std::chrono::microseconds(2000));
  // The nested repositories of `root` as find_nested_repos finds them,
  // from what the earlier calls for it kept.
  NestedRepos find(const fs::path& root);

 private:
  struct Folder {
    timespec changed{};  // its change time when last listed
    // Its change time was recent when it was listed: a change right after,
    // in the same tick of the clock the file system stamps with (or the
    // same second, where it keeps no finer), leaves the time as it was.
    // Listed again at its next check, whatever its time then.
    bool recent = false;
    ino_t ino = 0;
    dev_t dev = 0;
    bool has_git = false;
    // Which of the skipped names it holds as folders (a bit each).
    std::uint8_t skipped = 0;
    // Its entries were all read (not so: it could not be opened or read,
    // a bound cut the listing, or its subfolders lie too deep).
    bool whole = true;
  };
  // Paths as text, ordered so that a folder sorts right before what lies
  // below it (a separator sorts before every other byte).
  struct Order {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  struct Tree {
    std::map<std::string, Folder, Order> folders;
    std::deque<std::string> unlisted;  // found, not listed yet
    std::string cursor;                // where the next check goes on
  };
  // Lists `dir` into `tree`: its repository mark, and its new subfolders
  // queued; false when it is gone (one that cannot be read is kept, not
  // whole, with what was known below it).
  bool list(Tree& tree, const std::string& root, const std::string& dir);
  void forget(Tree& tree, const std::string& dir);
  NestedRepos answer(const Tree& tree, const std::string& root) const;

  NestedWalkLimits limits_;
  std::chrono::microseconds budget_;
  std::mutex mu_;
  std::map<std::string, Tree> trees_;  // guarded by mu_
};

}  // namespace brelm::security
