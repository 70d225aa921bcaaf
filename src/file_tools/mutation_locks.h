// MutationLocks: one waiting mutex per resolved path, guarding nothing but
// the right to change that file. Writes and edits of one path through the
// backend run one after the other, first come first served; different
// paths never wait for each other. Two spellings of one file that resolve
// to different texts get different locks.
//
// Entries are created on first use and kept for the backend's life.
// Thread-safety: `lock` may be called from any number of coroutines at
// once; the map is sharded, each shard behind its own short lock.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "async/sync.h"
#include "tools/read_ledger.h"

namespace brelm::file_tools {

class MutationLocks {
 public:
  // Held while a path is being changed; releases on destruction.
  class Hold {
   public:
    Hold() = default;
    Hold(std::shared_ptr<async::Mutex> m, async::MutexGuard g)
        : mutex_(std::move(m)), guard_(std::move(g)) {}

   private:
    std::shared_ptr<async::Mutex> mutex_;
    async::MutexGuard guard_;
  };

  MutationLocks();
  // Returns once the caller holds `resolved`'s mutex.
  boost::asio::awaitable<Hold> lock(const std::string& resolved);

 private:
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<async::Mutex>, tools::SeededPathHash> map;
  };
  static constexpr std::size_t kShards = 16;
  tools::SeededPathHash hash_;
  std::array<Shard, kShards> shards_;
};

}  // namespace brelm::file_tools
