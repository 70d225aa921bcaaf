/*
 * Serves counted permits in queue order from one shared state, whose count and wait queue are
 * guarded by its mutex. An acquire takes permits at once when nobody waits and enough are free,
 * else it queues. A release returns permits, pays waiters from the front and wakes them after
 * unlocking.
 */
#include "async/sync.h"

namespace brelm::async {

namespace detail {

// Runs with mu held in release(). With 3 permits and requests for 2, 2 and 1 queued, the first is
// paid and the loop stops at the second, though the third would fit.
void SemaphoreState::grant(WakeList& wakes) {
  while (!waiters.empty()) {
    std::size_t want = static_cast<WaitNode<std::size_t>&>(waiters.front()).payload;
    if (want > permits) break;
    permits -= want;
    wakes.push_back(waiters.pop_front());
  }
}

void SemaphoreState::release(std::size_t n) {
  WakeList wakes;
  {
    std::lock_guard lock(mu);
    permits += n;
    grant(wakes);
  }
  wake_all(wakes);
}

}  // namespace detail

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    release();
    st_ = std::move(o.st_);
    count_ = std::exchange(o.count_, 0);
  }
  return *this;
}

void SemaphorePermit::release() {
  if (!st_) return;
  // Emptying st_ first makes a second call, such as the destructor's, do nothing.
  std::shared_ptr<detail::SemaphoreState> st = std::move(st_);
  st->release(std::exchange(count_, 0));
}

Semaphore::Semaphore(std::size_t permits)
    : st_(std::make_shared<detail::SemaphoreState>()) {
  st_->permits = permits;
}

asio::awaitable<SemaphorePermit> Semaphore::acquire(std::size_t n) {
  std::shared_ptr<detail::SemaphoreState> st = st_;
  {
    std::lock_guard lock(st->mu);
    if (st->waiters.empty() && st->permits >= n) {
      st->permits -= n;
      co_return SemaphorePermit(st, n);
    }
  }
  auto node = std::make_shared<detail::WaitNode<std::size_t>>();
  node->payload = n;
  // A woken node has been granted its permits by the waker.
  co_await detail::suspend(st, &detail::SemaphoreState::waiters, node,
                           [&](detail::WakeList&) {
                             // Checked again because permits may have come back since the first
                             // lock was dropped.
                             if (st->waiters.empty() && st->permits >= n) {
                               st->permits -= n;
                               return true;
                             }
                             return false;
                           });
  co_return SemaphorePermit(st, n);
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lock(st_->mu);
  if (!st_->waiters.empty() || st_->permits < n) return std::nullopt;
  st_->permits -= n;
  return SemaphorePermit(st_, n);
}

void Semaphore::add_permits(std::size_t n) { st_->release(n); }

std::size_t Semaphore::available_permits() const {
  std::lock_guard lock(st_->mu);
  return st_->permits;
}

}  // namespace brelm::async
