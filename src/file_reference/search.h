// The paths of one workspace that match what a user typed after "@".
//
// A query holding a "/" lists one directory (the text up to the last "/",
// relative to the workspace or absolute inside it) and ranks its entries
// against the rest; an empty query lists the root. Any other query ranks
// the workspace's index: its files and directories as a breadth-first walk
// found them (names sorted per directory), at most `max_entries`, built on
// the first such query and reused until `invalidate`.
//
// Untrusted trees: links are never followed below the root (not walked,
// not listed, and a typed prefix through one lists nothing); directories
// named in `excluded_directories` are never entered or listed; hidden
// names (a leading ".") show only when the query asks for them; a typed
// prefix that leaves the workspace, or holds a NUL, lists nothing; one
// directory read stops after `max_entries` entries. Nothing here fails:
// trouble gives a shorter or empty list.
//
// Not thread-safe: the owner serialises the calls of one search (the
// service holds one async mutex per workspace and runs them on the
// blocking pool). The *_now functions block on the file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "file_reference/rank.h"

namespace brelm::file_reference {

struct FileSearchConfig {
  // Exact base names of directories never entered, indexed or listed.
  std::vector<std::string> excluded_directories{
      ".git",   ".svn",   ".hg",    ".cache",      ".idea",         ".vscode",     ".history",
      "node_modules", "dist", "build", "out",      "coverage",      "target",      ".next",
      ".nuxt",  ".turbo", ".venv",  "__pycache__", ".pytest_cache", ".mypy_cache", ".gradle"};
  std::size_t max_results = 20;
  std::size_t max_entries = 50'000;
};

struct IndexedPath {
  std::string path;  // relative, "/"-joined, invalid UTF-8 as U+FFFD
  FileReferenceKind kind = FileReferenceKind::kFile;
  friend bool operator==(const IndexedPath&, const IndexedPath&) = default;
};

// Called with the root each time a walk starts (a seam for tests).
using WalkObserver = std::function<void(const std::filesystem::path& root)>;

class WorkspaceFileSearch {
 public:
  // A configuration with max_results or max_entries 0, or an excluded name
  // that is empty or holds "/" or "\", is a programming error: the
  // process stops with its message. Touches no file.
  WorkspaceFileSearch(std::filesystem::path root, FileSearchConfig config,
                      WalkObserver on_walk = {});

  // The ranked candidates for `query` as typed.
  std::vector<FileReferenceCandidate> search_now(std::string_view query);

  // The breadth-first walk of the workspace.
  std::vector<IndexedPath> scan_workspace_now() const;

  // The next index-mode query walks again.
  void invalidate();

  const std::filesystem::path& root() const { return root_; }

 private:
  struct Index {
    std::vector<IndexedPath> paths;
    std::vector<std::string> lower;  // each path lower-cased
    uint64_t generation = 0;
  };

  std::vector<FileReferenceCandidate> list_directory(std::string_view prefix,
                                                     std::string_view fragment) const;
  std::vector<FileReferenceCandidate> search_index(std::string_view query);

  const std::filesystem::path root_;
  const FileSearchConfig config_;
  const std::unordered_set<std::string> excluded_;
  const WalkObserver on_walk_;
  std::shared_ptr<const Index> index_;
  uint64_t generation_ = 0;
};

}  // namespace brelm::file_reference
