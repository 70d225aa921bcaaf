// SessionMap: a map from session id text to a per-session value, split in
// shards so that sessions rarely contend. Every operation holds one shard's
// lock for that one lookup, insertion or removal and never across a
// suspension point; values are copied out (use shared handles for state
// that must be shared).
//
// Thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brelm::agent {

template <class V>
class SessionMap {
 public:
  std::optional<V> get(std::string_view id) const {
    const Shard& s = shard(id);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(std::string(id));
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }
  bool contains(std::string_view id) const {
    const Shard& s = shard(id);
    std::shared_lock lock(s.mu);
    return s.map.contains(std::string(id));
  }
  void put(std::string_view id, V value) {
    Shard& s = shard(id);
    std::unique_lock lock(s.mu);
    s.map.insert_or_assign(std::string(id), std::move(value));
  }
  // Inserts `value` only when the id has no entry; true when inserted.
  bool insert(std::string_view id, V value) {
    Shard& s = shard(id);
    std::unique_lock lock(s.mu);
    return s.map.try_emplace(std::string(id), std::move(value)).second;
  }
  // The entry of `id`, created by `make` under the shard lock when absent.
  template <class Make>
  V get_or_insert_with(std::string_view id, Make&& make) {
    Shard& s = shard(id);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(std::string(id));
    if (it == s.map.end()) it = s.map.emplace(std::string(id), make()).first;
    return it->second;
  }
  std::optional<V> remove(std::string_view id) {
    Shard& s = shard(id);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(std::string(id));
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    s.map.erase(it);
    return out;
  }
  std::size_t size() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.map.size();
    }
    return n;
  }

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, V> map;
  };
  Shard& shard(std::string_view id) { return shards_[std::hash<std::string_view>{}(id) % kShards]; }
  const Shard& shard(std::string_view id) const {
    return shards_[std::hash<std::string_view>{}(id) % kShards];
  }
  std::array<Shard, kShards> shards_;
};

}  // namespace brelm::agent
