// The file-reference service: ranked workspace paths for a typed query,
// with each workspace's index kept between requests.
//
// One WorkspaceFileSearch per workspace, keyed by the workspace's real
// path (else its absolute path), so every spelling of one folder shares
// one index. At most 16 workspaces are kept; the least recently used one
// is dropped when a new one comes (a request still holding it finishes
// with it). Searches of one workspace run one at a time behind its async
// mutex; different workspaces are searched in parallel.
//
// Thread-safety: every operation may be called from any task at once. The
// map's lock is held only for map operations, never across a wait.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "file_reference/search.h"

namespace brelm::async {
class BlockingPool;  // async/runtime.h
}

namespace brelm::file_reference {

class FileReferenceService {
 public:
  virtual ~FileReferenceService() = default;
  // Never fails: a missing or unreadable workspace gives an empty list.
  virtual boost::asio::awaitable<std::vector<FileReferenceCandidate>> list(
      std::filesystem::path workspace, std::string query) = 0;
  // The workspace's next index-mode query walks again; nothing for a
  // workspace not kept.
  virtual boost::asio::awaitable<void> invalidate(std::filesystem::path workspace) = 0;
};

class LocalFileReferenceService final : public FileReferenceService {
 public:
  static constexpr std::size_t kMaxWorkspaces = 16;

  // File work runs on `pool`, which must outlive the service.
  LocalFileReferenceService(FileSearchConfig config, async::BlockingPool& pool,
                            WalkObserver on_walk = {});

  // The real path; else the path made absolute (no link resolved); an
  // empty path as given. Blocks on the file system.
  static std::filesystem::path cache_key(const std::filesystem::path& workspace);

  boost::asio::awaitable<std::vector<FileReferenceCandidate>> list(std::filesystem::path workspace,
                                                                   std::string query) override;
  boost::asio::awaitable<void> invalidate(std::filesystem::path workspace) override;

 private:
  struct Entry;
  boost::asio::awaitable<std::filesystem::path> key_of(std::filesystem::path workspace);
  // The entry of `key`, made when missing; marks it most recently used.
  std::shared_ptr<Entry> use(const std::filesystem::path& key);
  std::shared_ptr<Entry> find(const std::filesystem::path& key);

  const FileSearchConfig config_;
  async::BlockingPool& pool_;
  const WalkObserver on_walk_;
  std::mutex mu_;
  std::map<std::filesystem::path, std::shared_ptr<Entry>> cache_;  // guarded by mu_
  std::deque<std::filesystem::path> recent_;  // least recently used first; guarded by mu_
};

}  // namespace brelm::file_reference
