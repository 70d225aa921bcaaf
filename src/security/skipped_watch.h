// The folders the walk for nested repositories skips (node_modules, build,
// dist, target: filled and deleted wholesale, too big to walk at every
// command) can still receive a git folder a command plants, which the
// user's `git -C node_modules/x status` would then run from. Rather than
// walking them after each command, they are watched (inotify) from the
// first plan that sees them: what a command creates or moves in below
// them, and what it writes in a git folder there (its configuration,
// hooks, info), names the repositories to judge once the command has
// ended, at a cost that follows what changed, not the folders' size.
//
// What cannot be watched is never taken for unchanged: past the system's
// bound on watches, or after the event queue overflowed, the folders
// concerned are walked whole at the next take (bounded), and what that
// walk could not reach is reported as unseen. A folder below them that
// cannot be listed whole (more subfolders than kMaxEntriesListed, more
// entries than kMaxEntriesRead, or not readable) is `blind` until it can
// be: nothing below it can be watched or judged, so the commands' sandbox
// keeps it read-only meanwhile.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/dir_entries.h"
#include "base/unique_fd.h"

namespace brelm::security {

namespace fs = std::filesystem;

class SkippedGitWatch {
 public:
  // Folders walked whole when they could not be watched, per take.
  static constexpr std::size_t kMaxWalked = 50'000;
  // A folder holding more subfolders than this, or more entries than
  // kMaxEntriesRead, is blind.
  static constexpr std::size_t kMaxEntriesListed = 100'000;
  static constexpr std::size_t kMaxEntriesRead = 2'000'000;

  // `max_listed`: the bound on subfolders of one folder (a test's smaller).
  explicit SkippedGitWatch(std::size_t max_listed = kMaxEntriesListed);
  SkippedGitWatch(const SkippedGitWatch&) = delete;
  SkippedGitWatch& operator=(const SkippedGitWatch&) = delete;

  // Watches each of `folders` and everything below it, those not watched
  // yet. With `made`, the git folders found in a folder watched now count
  // as changed (the folder came with the command that is being judged).
  void watch(const std::vector<fs::path>& folders, bool made);

  struct Seen {
    // Folders holding a `.git` a command made or changed, sorted.
    std::vector<fs::path> repos;
    // Folders below which git folders could be neither watched nor walked.
    std::vector<fs::path> unseen;
  };
  // What changed since the last take (by any command, or the user).
  Seen take();

  // The folders below the watched ones that could not be listed whole
  // when last tried and are still there, sorted: what lies below them is
  // neither watched nor judged. Tried again at every take.
  std::vector<fs::path> blind();

 private:
  void add_tree(const std::string& dir, bool made);
  // Lists `dir` whole into `names`; false (and `dir` unseen unless gone)
  // when it cannot.
  bool list_whole(const std::string& dir, std::vector<base::DirEntry>& names);
  void add_git_folder(const std::string& gitdir);
  void read_events();
  void walk_unwatched();

  const std::size_t max_listed_;
  std::mutex mu_;
  base::UniqueFd fd_;                    // guarded by mu_
  std::map<int, std::string> paths_;     // watch → folder
  std::map<std::string, int> roots_;     // watched skipped folders
  std::set<std::string> changed_;        // repositories to judge
  std::set<std::string> unwatched_;      // roots to walk whole
  std::set<std::string> unseen_;
  std::set<std::string> blind_;          // not listed whole when last tried
};

// One watch per workspace root, for the commands of a shell; bounded (a
// server whose sessions open many workspaces starts over).
class SkippedGitWatches {
 public:
  std::shared_ptr<SkippedGitWatch> for_root(const fs::path& root);

 private:
  std::mutex mu_;
  std::map<fs::path, std::shared_ptr<SkippedGitWatch>> watches_;  // guarded by mu_
};

}  // namespace brelm::security
