// The lines on their way to standard output: every frame the adapter
// writes, in the order queued, through one writer thread.
//
// Each producer (the loop with its replies, each session's feed) queues
// through an account that counts its bytes queued and not yet written.
// Queuing never waits: a producer reads its account and decides itself,
// the loop by waiting for room, a session's feed by falling behind. The
// writer takes what is queued in one go (up to 256 KiB) and gives each
// account its bytes back once they are written; a producer that asked is
// woken when its account is down to the bytes it named.
//
// A pipe or a socket is written without ever blocking in the write (the
// system's RWF_NOWAIT, else a page at a time once poll says there is room
// for it): the writer waits in poll, for room or, while nothing is queued,
// for the descriptor's hang-up, so that a host that closes its end is
// noticed at once and a host that stops reading can be given up on. A
// terminal or a file is written with plain writes of at most 64 KiB.
//
// `finish` ends the queue: nothing more is taken, every account is woken,
// and the writer writes what is queued and ends. A failed write, or a
// hang-up, finishes the queue too and drops what is left. `abandon` gives
// up on a host that does not read: what is not written is dropped and
// counted, and the writer ends (one stuck in a plain write, when that
// write returns), touching nothing.
//
// Thread-safety: every member may be called from any thread; the writer's
// body runs on a thread of its own. No lock is held across a write or a
// wait for the descriptor.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/notify.h"
#include "base/unique_fd.h"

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
  // `nowait_writes` false: writes a pipe or socket as a system without
  // writes that never block does (a page at a time after poll); tests.
  explicit Outbox(bool nowait_writes = true);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  std::shared_ptr<OutboxAccount> account();

  // Queues `lines` (whole lines, each ending in a line feed) for
  // `account`; false, dropping them, once the queue has finished.
  bool push(const std::shared_ptr<OutboxAccount>& account, std::string lines);
  // True when `account` has at most `bytes` queued now; else its wake
  // comes once it has (or once the queue finishes).
  bool wake_at_most(OutboxAccount& account, std::size_t bytes);
  // Queues `lines` once they fit in `room` bytes of `account` (or it has
  // nothing queued, or room is waived), waiting for the writer meanwhile;
  // false once the queue has finished. One waiter per account.
  boost::asio::awaitable<bool> push_within(std::shared_ptr<OutboxAccount> account, std::string lines,
                                           std::size_t room);
  // From now on push_within queues at once (every waiter is woken): the
  // host has said all it will say, and what it does not read is dropped
  // at the stop rather than held against it.
  void waive_room();

  // No more lines are taken; the writer writes those queued and ends.
  void finish();
  bool finished() const;
  // Whether the host is gone: a write failed or the descriptor hung up.
  bool broken() const;
  // The errno of the write that failed (0: none did, or the end hung up
  // without one).
  int write_error() const { return write_errno_.load(); }
  // Bytes written so far: the host's reading, as the writer sees it.
  uint64_t written() const { return written_.load(); }
  // How long the writer has had lines it could not write (it waits for
  // room, or a plain write has not returned); zero while it writes or
  // waits for lines. A host that reads, however slowly, ends each stall.
  std::chrono::nanoseconds stalled_for() const;
  // How many stalls have ended: each a sign that the host read.
  uint64_t stalls_ended() const { return stalls_ended_.load(); }

  // What abandon dropped: whole or partly unwritten lines, and bytes.
  struct Dropped {
    uint64_t lines = 0;
    uint64_t bytes = 0;
  };
  // Finishes the queue; the writer writes on to the end of the line it is
  // writing and then ends, dropping every line after it (counted): a host
  // that reads gets whole lines only.
  void last_call();
  // Finishes the queue and drops what is not written yet, the rest of a
  // write in progress included (counted as unwritten), with what a last
  // call dropped before.
  Dropped abandon();

  // The writer: writes what is queued to `fd` until the queue has
  // finished and is drained, until a write fails, until `fd` hangs up
  // (polled while nothing is queued), or until the queue is abandoned.
  void run_writer(int fd);

 private:
  struct Segment {
    std::string bytes;
    std::shared_ptr<OutboxAccount> account;
  };
  // Gives the bytes of `written` back to their accounts.
  static void release(std::vector<Segment>& written);
  void wake_all();
  // Wakes the writer from its wait on the descriptor (called unlocked,
  // after `waiting_` was seen and cleared under mu_).
  void poke_writer() const;
  // How the writer's wait on the descriptor ended (kLastCall: a write
  // stopped at a line's end after a last call).
  enum class Woken : uint8_t { kPoked, kHungUp, kAbandoned, kLastCall };
  // Drops what the writer took from `done` on and what is queued,
  // counting it; mu_ held.
  void drop_rest(std::size_t done);
  // The writer's wait on `fd` for `events` (0: for lines to come, or the
  // hang-up) or a poke.
  Woken wait_on(int fd, short events);
  // wait_on for room, counted as a stall.
  Woken wait_for_room(int fd);
  // A write that may block (for `polled`, one poll said has room).
  ssize_t blind_write(int fd, const std::vector<iovec>& slice, bool polled);
  // Writes the segments taken, whole: kPoked when done, else why not.
  // `polled`: `fd` is a pipe or a socket, written without blocking.
  Woken write_taken(int fd, bool polled);

  mutable std::mutex mu_;
  std::deque<Segment> queue_;                          // guarded by mu_
  bool finished_ = false;                              // guarded by mu_
  bool broken_ = false;                                // guarded by mu_
  bool abandoned_ = false;                             // guarded by mu_
  // What the writer waits for in poll; guarded by mu_.
  enum class Waiting : uint8_t { kNo, kForLines, kForRoom };
  Waiting waiting_ = Waiting::kNo;
  std::vector<std::weak_ptr<OutboxAccount>> accounts_;  // guarded by mu_
  // The segments the writer is writing: changed under mu_ by the writer
  // only, read by it unlocked while it writes; `taken_done_` of their
  // bytes are written.
  std::vector<Segment> taken_;
  std::atomic<std::size_t> taken_done_{0};
  std::atomic<uint64_t> written_{0};
  // Steady-clock nanoseconds since the stall began; 0: not stalled.
  std::atomic<int64_t> stalled_since_{0};
  std::atomic<uint64_t> stalls_ended_{0};
  std::atomic<bool> room_waived_{false};
  std::atomic<bool> last_call_{false};
  std::atomic<int> write_errno_{0};
  std::atomic<uint64_t> dropped_lines_{0};  // by the last call
  std::atomic<uint64_t> dropped_bytes_{0};
  const bool nowait_offered_;
  bool nowait_ = false;  // the writer's: writes that never block are offered
  // The writer's wake: a byte written to `wake_write_` ends its poll.
  base::UniqueFd wake_read_;
  base::UniqueFd wake_write_;
};

}  // namespace brelm::sdk::internal
