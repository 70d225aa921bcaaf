// The lines on their way to standard output: every frame the adapter
// writes, in the order queued, through one writer thread.
//
// Each producer (the loop with its replies, each session's feed) queues
// through an account that counts its bytes queued and not yet written.
// Queuing never waits: a producer reads its account and decides itself,
// the loop by waiting for room, a session's feed by falling behind. The
// writer takes what is queued in one go (up to 256 KiB, one writev) and
// gives each account its bytes back once they are written; a producer
// that asked is woken when its account is down to the bytes it named.
//
// `finish` ends the queue: nothing more is taken, every account is woken,
// and the writer writes what is queued and ends. A failed write (the host
// closed its end) finishes the queue too and drops what is left.
//
// Thread-safety: every member may be called from any thread; the writer's
// body runs on a thread of its own. No lock is held across a write.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/notify.h"

namespace brelm::sdk::internal {

class Outbox;

// One producer's share of the queue.
class OutboxAccount {
 public:
  // Bytes queued and not yet written.
  std::size_t queued() const { return queued_.load(); }
  // Woken when the writer has brought `queued` down to the bytes asked for
  // (Outbox::wake_at_most), and when the queue finishes. Others may wake
  // it too: a woken producer looks again.
  async::Notify& wake() { return wake_; }

 private:
  friend class Outbox;
  static constexpr std::size_t kNoWake = std::numeric_limits<std::size_t>::max();
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::size_t> wake_at_{kNoWake};
  async::Notify wake_;
};

class Outbox {
 public:
  std::shared_ptr<OutboxAccount> account();

  // Queues `lines` (whole lines, each ending in a line feed) for
  // `account`; false, dropping them, once the queue has finished.
  bool push(const std::shared_ptr<OutboxAccount>& account, std::string lines);
  // True when `account` has at most `bytes` queued now; else its wake
  // comes once it has (or once the queue finishes).
  bool wake_at_most(OutboxAccount& account, std::size_t bytes);
  // Queues `lines` once they fit in `room` bytes of `account` (or it has
  // nothing queued), waiting for the writer meanwhile; false once the
  // queue has finished. One waiter per account.
  boost::asio::awaitable<bool> push_within(std::shared_ptr<OutboxAccount> account, std::string lines,
                                           std::size_t room);

  // No more lines are taken; the writer writes those queued and ends.
  void finish();
  bool finished() const;
  // Whether a write failed (the host is gone).
  bool broken() const;

  // The writer: writes what is queued to `fd` until the queue has
  // finished and is drained, or until a write fails.
  void run_writer(int fd);

 private:
  struct Segment {
    std::string bytes;
    std::shared_ptr<OutboxAccount> account;
  };
  // Gives the bytes of `written` back to their accounts.
  static void release(std::vector<Segment>& written);
  void wake_all();

  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Segment> queue_;                          // guarded by mu_
  bool finished_ = false;                              // guarded by mu_
  bool broken_ = false;                                // guarded by mu_
  std::vector<std::weak_ptr<OutboxAccount>> accounts_;  // guarded by mu_
};

}  // namespace brelm::sdk::internal
