/*
 * Keeps one search per workspace folder and runs its file-system work on the blocking pool. A
 * request first resolves the folder to a key, then gets the entry for it and waits for that
 * entry's lock, so calls for one folder take turns while other folders proceed. A separate mutex
 * guards the cache and its recency list, and is held just for the lookup, not across a wait.
 */
#include "file_reference/service.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "async/runtime.h"
#include "async/sync.h"

namespace brelm::file_reference {

namespace fs = std::filesystem;

struct LocalFileReferenceService::Entry {
  Entry(fs::path root, const FileSearchConfig& config, const WalkObserver& on_walk)
      : search(std::move(root), config, on_walk) {}
  async::Mutex mu;
  WorkspaceFileSearch search;  // guarded by mu
};

LocalFileReferenceService::LocalFileReferenceService(FileSearchConfig config, async::BlockingPool& pool,
                                                     WalkObserver on_walk)
    : config_(std::move(config)), pool_(pool), on_walk_(std::move(on_walk)) {}

// Links and relative spellings resolve to one key. A folder that cannot be resolved, such as a
// missing one, falls back to its absolute path.
fs::path LocalFileReferenceService::cache_key(const fs::path& workspace) {
  std::error_code ec;
  fs::path real = fs::canonical(workspace, ec);
  if (!ec) return real;
  if (workspace.empty()) return workspace;
  fs::path absolute = fs::absolute(workspace, ec);
  return ec ? workspace : absolute;
}

boost::asio::awaitable<fs::path> LocalFileReferenceService::key_of(fs::path workspace) {
  try {
    // The job takes a copy, so workspace is still there to return if the pool throws.
    auto resolve = [workspace] { return cache_key(workspace); };
    fs::path key = co_await pool_.spawn_blocking(std::move(resolve));
    co_return key;
  } catch (const std::exception&) {
    co_return workspace;
  }
}

std::shared_ptr<LocalFileReferenceService::Entry> LocalFileReferenceService::use(const fs::path& key) {
  std::lock_guard lock(mu_);
  auto found = cache_.find(key);
  std::shared_ptr<Entry> entry;
  if (found != cache_.end()) {
    entry = found->second;
  } else {
    // Building an entry reads no files, so it is cheap enough to do under the lock.
    entry = std::make_shared<Entry>(key, config_, on_walk_);
    cache_.emplace(key, entry);
  }
  // The key is removed before it is appended, so it appears once and the list holds the same keys
  // as the cache. The front is the least recently used.
  recent_.erase(std::remove(recent_.begin(), recent_.end(), key), recent_.end());
  recent_.push_back(key);
  while (recent_.size() > kMaxWorkspaces) {
    // A request still holding the dropped entry keeps it alive through its shared pointer; the
    // next request for that folder starts with a new, empty search.
    cache_.erase(recent_.front());
    recent_.pop_front();
  }
  return entry;
}

// Neither creates an entry nor changes the recency order, so invalidating a folder cannot push
// another out.
std::shared_ptr<LocalFileReferenceService::Entry> LocalFileReferenceService::find(const fs::path& key) {
  std::lock_guard lock(mu_);
  auto found = cache_.find(key);
  return found == cache_.end() ? nullptr : found->second;
}

boost::asio::awaitable<std::vector<FileReferenceCandidate>> LocalFileReferenceService::list(
    fs::path workspace, std::string query) {
  const fs::path key = co_await key_of(std::move(workspace));
  std::shared_ptr<Entry> entry = use(key);
  async::MutexGuard guard = co_await entry->mu.lock();
  // The job owns the search and its lock: a caller cancelled meanwhile
  // stops waiting, but the search stays locked until the job is done.
  auto held = std::make_shared<async::MutexGuard>(std::move(guard));
  auto job = [entry = std::move(entry), held, query = std::move(query)] {
    return entry->search.search_now(query);
  };
  try {
    std::vector<FileReferenceCandidate> out = co_await pool_.spawn_blocking(std::move(job));
    co_return out;
  } catch (const std::exception&) {
    co_return std::vector<FileReferenceCandidate>{};
  }
}

boost::asio::awaitable<void> LocalFileReferenceService::invalidate(fs::path workspace) {
  const fs::path key = co_await key_of(std::move(workspace));
  const std::shared_ptr<Entry> entry = find(key);
  if (!entry) co_return;
  // Waits for a running search of this folder, as the generation is guarded by the same lock.
  // Raising it touches no file, so it needs no blocking thread.
  auto guard = co_await entry->mu.lock();
  entry->search.invalidate();
}

}  // namespace brelm::file_reference
