#include "async/parked.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <functional>

namespace brelm::async {

namespace asio = boost::asio;

asio::execution_context::id ParkedCalls::id;

ParkedCalls& ParkedCalls::of(const asio::any_io_executor& ex) {
  return asio::use_service<ParkedCalls>(asio::query(ex, asio::execution::context));
}

void Parked::list() {
  if (record_ != nullptr) record_->add(*this);
}

bool Parked::unlist_listed() { return record_->remove(*this); }

ParkedCalls::Shard& ParkedCalls::shard_of(const Parked& entry) {
  // Entries come from the allocator: the low bits say little.
  return shards_[(std::hash<const void*>{}(&entry) >> 6) % shards_.size()];
}

void ParkedCalls::add(Parked& entry) {
  entry.record_ = this;
  Shard& s = shard_of(entry);
  std::lock_guard lock(s.mu);
  entry.prev_ = nullptr;
  entry.next_ = s.head;
  if (s.head != nullptr) s.head->prev_ = &entry;
  s.head = &entry;
  entry.listed_.store(true, std::memory_order_release);
}

bool ParkedCalls::remove(Parked& entry) {
  Shard& s = shard_of(entry);
  std::lock_guard lock(s.mu);
  // forget_all may have unlisted it since the caller looked.
  if (!entry.listed_.load(std::memory_order_relaxed)) return false;
  if (entry.prev_ != nullptr) {
    entry.prev_->next_ = entry.next_;
  } else {
    s.head = entry.next_;
  }
  if (entry.next_ != nullptr) entry.next_->prev_ = entry.prev_;
  entry.prev_ = entry.next_ = nullptr;
  entry.listed_.store(false, std::memory_order_relaxed);
  return true;
}

std::size_t ParkedCalls::forget_all() {
  Trash trash;  // declared before the locks: emptied after them
  std::size_t dropped = 0;
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    for (Parked* entry = std::exchange(s.head, nullptr); entry != nullptr; ++dropped) {
      Parked* next = std::exchange(entry->next_, nullptr);
      entry->prev_ = nullptr;
      entry->forget(trash);
      // Released: whoever unlists the entry later reads what forget left.
      entry->listed_.store(false, std::memory_order_release);
      entry = next;
    }
  }
  return dropped;
}

}  // namespace brelm::async
