/*
 * Looks up or creates the path's mutex under its shard's lock, released before the coroutine waits
 * for that mutex.
 */
#include "file_tools/mutation_locks.h"

namespace brelm::file_tools {

MutationLocks::MutationLocks() : hash_{tools::SeededPathHash::random_seed()} {
  for (Shard& s : shards_) s.map = decltype(s.map)(8, hash_);
}

boost::asio::awaitable<MutationLocks::Hold> MutationLocks::lock(const std::string& resolved) {
  const std::size_t h = hash_(resolved);
  Shard& shard = shards_[(h >> 7) % kShards];
  std::shared_ptr<async::Mutex> m;
  {
    std::lock_guard lock(shard.mu);
    auto& slot = shard.map[resolved];
    if (!slot) slot = std::make_shared<async::Mutex>();
    m = slot;
  }
  async::MutexGuard g = co_await m->lock();
  // Hold destroys its guard before its mutex pointer, so the mutex outlives its own release.
  co_return Hold(std::move(m), std::move(g));
}

}  // namespace brelm::file_tools
