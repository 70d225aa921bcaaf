// The parts the approval hub and the question hub share: the waiters still
// pending, by id, each with the one-shot sender of its reply; the slot of
// the settle callback; and the guard with which a waiter withdraws its
// entry when it stops waiting.
//
// Thread-safety: PendingReplies and SettleSlot each keep one short-held
// mutex, taken by every operation and released before it returns; a
// replaced or taken entry is dropped (closing its waiter's channel) after
// the lock is released.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "async/oneshot.h"

namespace brelm::tools {

// A string-keyed map that is looked up by std::string_view without a copy.
struct StringKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using StringKeyMap = std::unordered_map<std::string, V, StringKeyHash, std::equal_to<>>;

template <class Reply>
class PendingReplies {
 public:
  struct Entry {
    std::optional<std::string> session_id;
    async::OneshotSender<Reply> reply;
  };

  // Puts `entry` under `id`; an entry already there is replaced and its
  // waiter sees a closed channel.
  void put(std::string id, Entry entry) {
    Entry replaced;
    std::lock_guard lock(mu_);
    auto [it, inserted] = map_.try_emplace(std::move(id));
    if (!inserted) replaced = std::move(it->second);
    it->second = std::move(entry);
  }

  // Takes the entry of `id` out, if there is one.
  std::optional<Entry> take(std::string_view id) {
    std::lock_guard lock(mu_);
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    std::optional<Entry> out(std::move(it->second));
    map_.erase(it);
    return out;
  }

  // Removes the entry of `id`, if there is one; its waiter sees a closed
  // channel.
  void drop(std::string_view id) {
    Entry dropped;
    std::lock_guard lock(mu_);
    auto it = map_.find(id);
    if (it == map_.end()) return;
    dropped = std::move(it->second);
    map_.erase(it);
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return map_.size();
  }

 private:
  mutable std::mutex mu_;
  StringKeyMap<Entry> map_;
};

// The settle callback of a hub: replaced whole, read as a shared handle so
// that it can run with no lock held.
template <class Callback>
class SettleSlot {
 public:
  void set(std::shared_ptr<Callback> callback) {
    std::shared_ptr<Callback> previous;  // released after the lock
    std::lock_guard lock(mu_);
    previous = std::exchange(callback_, std::move(callback));
  }
  std::shared_ptr<Callback> get() const {
    std::lock_guard lock(mu_);
    return callback_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Callback> callback_;
};

// Cancels `id` in `hub` when the waiting call is dropped or cancelled;
// disarmed once a reply (or a closed channel) came back.
template <class Hub>
struct WithdrawGuard {
  const Hub& hub;
  const std::string& id;
  bool armed = true;
  ~WithdrawGuard() {
    if (armed) hub.cancel(id);
  }
};

}  // namespace brelm::tools
