// The git repositories nested in a workspace, whose hooks and
// configuration a confined command must not change either: the user runs
// git in them too. Found by a walk that stays cheap on a huge tree:
// breadth first (the shallowest repositories first), a folder's `.git`
// looked up from its parent's listing (a look-up costs a fraction of a
// listing), into neither hidden folders nor those that builds and package
// managers fill and delete wholesale (node_modules, build, dist, target),
// nor through symbolic links, and within bounds on depth, listings,
// look-ups and repositories.
//
// A repository inside a skipped folder is not found: such a folder must
// stay removable (`rm -rf node_modules`, `git clean -fdx` of a build
// folder), which a protecting mount point inside it would prevent.
//
// Blocks on the file system; thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

namespace brelm::security {

namespace fs = std::filesystem;

struct NestedWalkLimits {
  int max_depth = 3;                // of a repository's folder below the root
  std::size_t max_dirs = 100;       // directories listed
  std::size_t max_lookups = 500;    // folders looked into for a `.git`
  std::size_t max_entries = 10000;  // entries read of one directory
  std::size_t max_found = 32;       // repositories
};

struct NestedRepos {
  // Directories below the root that hold a `.git` directory, shallowest
  // first; the root's own repository is not among them.
  std::vector<fs::path> found;
  bool cut_short = false;  // a bound ended the walk before the tree did
};

NestedRepos find_nested_repos(const fs::path& root, const NestedWalkLimits& limits = {});

}  // namespace brelm::security
