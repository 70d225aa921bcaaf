/*
 * Answers a typed query either from one directory read on the spot or from a stored index of the
 * whole workspace. search_now chooses by the presence of a slash; both routes filter hidden and
 * excluded names, then leave scoring, order and the result limit to the ranking. The index carries
 * the generation it was built for, and invalidate merely raises the current one, so the cost of a
 * new walk falls on the next index query. Directories below the root are opened relative to a
 * descriptor of the root, through open_beneath, which refuses links on the way.
 */
#include "file_reference/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <utility>

#include "base/dir_entries.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "protocol/naming.h"

namespace brelm::file_reference {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void config_fault(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

// Returns its argument so that the constructor can run the check inside its initialiser list,
// before any member is built from the configuration.
const FileSearchConfig& checked(const FileSearchConfig& config) {
  if (config.max_results < 1) config_fault("file search maxResults must be positive");
  if (config.max_entries < 1) config_fault("file search maxEntries must be positive");
  for (const std::string& name : config.excluded_directories) {
    if (name.empty() || name.find_first_of("/\\") != std::string::npos) {
      config_fault("file search excludedDirectories entries must be non-empty directory basenames");
    }
  }
  return config;
}

using Fd = base::UniqueFd;

// O_DIRECTORY makes the open fail on anything else, which is how a prefix such as "lib/build/"
// naming a regular file ends in an empty list.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// The directory `rel` below `root_fd` with no link followed on the way.
Fd open_beneath(int root_fd, const std::string& rel) {
  // Zeroed first, because the kernel rejects a request whose mode is set without file creation.
  open_how how{};
  how.flags = kDirFlags | O_NOFOLLOW;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how);
  // Errors other than ENOSYS are final: a link on the way or a missing directory comes back as an
  // invalid descriptor and does not reach the fallback.
  if (fd >= 0 || errno != ENOSYS) return Fd(static_cast<int>(fd));
  // Kernels without openat2: one component at a time, none a link.
  Fd current(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  size_t start = 0;
  // For "src/build" the parts are "src" (start moves to 4) and "build" (start moves to 10, past
  // the size of 9, which ends the loop). A failed open leaves current invalid and ends it early.
  while (current.valid() && start <= rel.size()) {
    const size_t slash = std::min(rel.find('/', start), rel.size());
    const std::string part = rel.substr(start, slash - start);
    current = Fd(::openat(current.get(), part.c_str(), kDirFlags | O_NOFOLLOW));
    start = slash + 1;
  }
  return current;
}

// "src/" gives "src" and an empty part. Callers can ignore the empty one: it is not hidden, and
// the checked configuration holds no empty excluded name.
std::vector<std::string_view> split_slashes(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t slash = text.find('/', start);
    out.push_back(text.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

bool is_hidden_name(std::string_view name) { return !name.empty() && name.front() == '.'; }

// The path's visibility for a query that does not ask for hidden names.
bool has_hidden_component(std::string_view path) {
  for (std::string_view part : split_slashes(path)) {
    if (is_hidden_name(part)) return true;
  }
  return false;
}

}  // namespace

// excluded_ is filled from config_, so config_ has to stay declared ahead of it in the class.
WorkspaceFileSearch::WorkspaceFileSearch(fs::path root, FileSearchConfig config, WalkObserver on_walk)
    : root_(std::move(root)),
      config_(checked(config)),
      excluded_(config_.excluded_directories.begin(), config_.excluded_directories.end()),
      on_walk_(std::move(on_walk)) {}

std::vector<FileReferenceCandidate> WorkspaceFileSearch::search_now(std::string_view query) {
  const size_t slash = query.rfind('/');
  if (query.empty()) return list_directory("", "");
  if (slash != std::string_view::npos) {
    // The slash stays with the prefix: "src/ma" becomes "src/" and "ma".
    return list_directory(query.substr(0, slash + 1), query.substr(slash + 1));
  }
  return search_index(query);
}

void WorkspaceFileSearch::invalidate() {
  // Stops at the maximum, since wrapping to 0 would make an old index look current.
  if (generation_ < std::numeric_limits<uint64_t>::max()) ++generation_;
}

std::vector<FileReferenceCandidate> WorkspaceFileSearch::search_index(std::string_view query) {
  if (!index_ || index_->generation < generation_) {
    // Built aside and stored when complete, so an exception during the walk leaves the previous
    // index with its older generation, and the next query tries again. paths and lower run in
    // parallel by position.
    auto index = std::make_shared<Index>();
    index->generation = generation_;
    index->paths = scan_workspace_now();
    index->lower.reserve(index->paths.size());
    for (const IndexedPath& p : index->paths) index->lower.push_back(lower_for_match(p.path));
    index_ = std::move(index);
  }
  const bool show_hidden = query.starts_with('.') || query.find("/.") != std::string_view::npos;
  std::vector<RankInput> inputs;
  inputs.reserve(index_->paths.size());
  for (size_t i = 0; i < index_->paths.size(); ++i) {
    const IndexedPath& p = index_->paths[i];
    // Filtered ahead of the ranking, so hidden paths cannot use up places among the max_results.
    if (!show_hidden && has_hidden_component(p.path)) continue;
    inputs.push_back(RankInput{p.path, index_->lower[i], p.kind});
  }
  return rank_inputs(inputs, lower_for_match(query), config_.max_results);
}

std::vector<IndexedPath> WorkspaceFileSearch::scan_workspace_now() const {
  // Reported before the root is opened, so a walk of a missing workspace counts as well.
  if (on_walk_) on_walk_(root_);
  std::vector<IndexedPath> paths;
  const Fd root(::open(root_.c_str(), kDirFlags));
  if (!root.valid()) return paths;
  struct Pending {
    // Kept apart from the text because a name with invalid UTF-8 is recorded with replacement
    // characters, which no longer name the entry on disk.
    std::string raw;   // relative path as bytes, for opening
    std::string text;  // relative path as recorded
  };
  std::deque<Pending> queue;
  queue.push_back({});
  while (!queue.empty() && paths.size() < config_.max_entries) {
    const Pending dir = std::move(queue.front());
    queue.pop_front();
    // A duplicate, since fd is closed at the end of this round while root is still needed to open
    // the directories below. The two share a read position, which is fine as the root is read
    // once.
    const Fd fd = dir.raw.empty() ? Fd(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0))
                                  : open_beneath(root.get(), dir.raw);
    if (!fd.valid()) continue;
    std::vector<base::DirEntry> entries;
    base::read_dir_entries(fd.get(), entries, config_.max_entries);
    // The system returns entries in no particular order; sorting by raw bytes makes the walk order
    // repeatable.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const base::DirEntry& a, const base::DirEntry& b) { return a.name < b.name; });
    for (const base::DirEntry& e : entries) {
      // The outer loop checks the bound between directories, so it is checked again here for one
      // that crosses it.
      if (paths.size() >= config_.max_entries) break;
      const unsigned char type = e.type;
      const std::string name = base::utf8_lossy(e.name);
      std::string text = dir.text.empty() ? name : dir.text + "/" + name;
      if (type == DT_DIR) {
        // Skipped before it is recorded or queued, so nothing below it is visited either.
        if (excluded_.contains(name)) continue;
        paths.push_back(IndexedPath{text, FileReferenceKind::kDirectory});
        queue.push_back({dir.raw.empty() ? e.name : dir.raw + "/" + e.name, std::move(text)});
      } else if (type == DT_REG) {
        paths.push_back(IndexedPath{std::move(text), FileReferenceKind::kFile});
      }
    }
  }
  return paths;
}

std::vector<FileReferenceCandidate> WorkspaceFileSearch::list_directory(std::string_view prefix,
                                                                        std::string_view fragment) const {
  // A NUL would cut the path where the system reads it: it names nothing.
  if (prefix.find('\0') != std::string_view::npos) return {};
  // Checks the parts as typed, before ".." is resolved, so "node_modules/../src/" lists nothing.
  for (std::string_view part : split_slashes(prefix)) {
    if (excluded_.contains(std::string(part))) return {};
  }
  const std::string root_n = protocol::path::normalize_lexical(root_.native());
  std::string target;
  if (prefix.empty()) {
    target = root_n;
  } else if (prefix.front() == '/') {
    target = protocol::path::normalize_lexical(prefix);
  } else {
    target = protocol::path::normalize_lexical((fs::path(root_n) / std::string(prefix)).native());
  }
  // The target's components below the root, compared component-wise.
  const fs::path root_path(root_n);
  const fs::path target_path(target);
  auto r = root_path.begin();
  auto t = target_path.begin();
  for (; r != root_path.end(); ++r, ++t) {
    if (r->empty()) continue;  // a trailing separator of the root
    // Whole components are compared, so with a root of /w/a the target /w/ab does not pass as
    // lying inside it. A target that ends early, as for "../", is above the root.
    if (t == target_path.end() || *r != *t) return {};
  }
  // What is left of the target is the path below the root, empty for the root itself. With root
  // /w, "lib/../src/" resolves to /w/src and leaves "src".
  std::string rel;
  for (; t != target_path.end(); ++t) {
    if (t->empty()) continue;
    if (!rel.empty()) rel += '/';
    rel += t->native();
  }
  const Fd root(::open(root_n.c_str(), kDirFlags));
  if (!root.valid()) return {};
  const Fd dir = rel.empty() ? Fd(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0)) : open_beneath(root.get(), rel);
  if (!dir.valid()) return {};
  // The fragment alone decides: ".config/" lists the plain names in a hidden directory, but not
  // the hidden ones.
  const bool show_hidden = fragment.starts_with('.');
  std::vector<FileReferenceCandidate> candidates;
  std::vector<base::DirEntry> entries;
  base::read_dir_entries(dir.get(), entries, config_.max_entries);
  for (const base::DirEntry& e : entries) {
    std::string name = base::utf8_lossy(e.name);
    if (is_hidden_name(name) && !show_hidden) continue;
    const unsigned char type = e.type;
    if (type == DT_DIR && excluded_.contains(name)) continue;
    if (type != DT_DIR && type != DT_REG) continue;
    // The prefix goes back in as typed, so an absolute query gets absolute paths and a relative
    // one relative paths.
    candidates.push_back(FileReferenceCandidate{
        std::string(prefix) + name,
        type == DT_DIR ? FileReferenceKind::kDirectory : FileReferenceKind::kFile, std::nullopt,
        std::nullopt});
  }
  return rank_candidates(candidates, lower_for_match(fragment), config_.max_results);
}

}  // namespace brelm::file_reference
