// Waiting locks for coroutines: a counting semaphore, a mutex and a
// reader-writer lock, all strictly FIFO. A waiter is served in arrival
// order; a later request never overtakes an earlier one, even when it would
// fit (a reader queued behind a writer waits for the writer).
//
//   Mutex m;
//   {
//     MutexGuard g = co_await m.lock();
//     ...                              // may co_await; no thread is blocked
//   }                                  // released here, next waiter resumes
//
// The mutex and the reader-writer lock are a semaphore underneath: the
// mutex holds one permit, a reader takes one permit of the lock and a writer
// takes them all. Guards release on destruction, also while a cancelled
// coroutine unwinds. A cancelled acquire leaves the queue without taking
// anything. Every member function is thread-safe; guards are move-only and
// may outlive the object they came from.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/detail/wait_queue.h"

namespace brelm::async {

namespace asio = boost::asio;

namespace detail {
struct SemaphoreState {
  std::mutex mu;
  std::size_t permits = 0;  // guarded by mu
  WaitQueue waiters;        // WaitNode<std::size_t>: permits asked for

  // Hands permits to waiters from the front while the front one fits.
  void grant(WakeList& wakes);
  void after_cancel(WakeList& wakes) { grant(wakes); }
  void release(std::size_t n);
};
}  // namespace detail

// Permits taken from a Semaphore, given back when destroyed.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> st, std::size_t n)
      : st_(std::move(st)), count_(n) {}
  SemaphorePermit(SemaphorePermit&& o) noexcept
      : st_(std::move(o.st_)), count_(std::exchange(o.count_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
  ~SemaphorePermit() { release(); }

  std::size_t count() const { return count_; }
  bool owns() const { return st_ != nullptr; }
  explicit operator bool() const { return owns(); }
  // Gives the permits back now.
  void release();
  // Keeps the permits out of the semaphore for good.
  void forget() {
    st_.reset();
    count_ = 0;
  }

 private:
  std::shared_ptr<detail::SemaphoreState> st_;
  std::size_t count_ = 0;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits until `n` permits are free and every earlier waiter is served.
  // Asking for more permits than will ever exist waits forever.
  asio::awaitable<SemaphorePermit> acquire(std::size_t n = 1);
  // Takes `n` permits when they are free now and nobody waits.
  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1);
  void add_permits(std::size_t n);
  std::size_t available_permits() const;

 private:
  std::shared_ptr<detail::SemaphoreState> st_;
};

using MutexGuard = SemaphorePermit;

class Mutex {
 public:
  Mutex() : sem_(1) {}
  asio::awaitable<MutexGuard> lock() { return sem_.acquire(1); }
  std::optional<MutexGuard> try_lock() { return sem_.try_acquire(1); }
  bool is_locked() const { return sem_.available_permits() == 0; }

 private:
  Semaphore sem_;
};

using ReadGuard = SemaphorePermit;
using WriteGuard = SemaphorePermit;

class RwLock {
 public:
  // More readers than this at once wait for one to leave.
  static constexpr std::size_t kMaxReaders = std::size_t{1} << 30;

  RwLock() : sem_(kMaxReaders) {}
  asio::awaitable<ReadGuard> read() { return sem_.acquire(1); }
  asio::awaitable<WriteGuard> write() { return sem_.acquire(kMaxReaders); }
  std::optional<ReadGuard> try_read() { return sem_.try_acquire(1); }
  std::optional<WriteGuard> try_write() { return sem_.try_acquire(kMaxReaders); }

 private:
  Semaphore sem_;
};

}  // namespace brelm::async
