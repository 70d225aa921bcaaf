// What the connection and its streams share: the outgoing queue and the
// one way frames enter it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/channel.h"
#include "async/notify.h"
#include "json/value.h"
#include "mux/mux.h"
#include "protocol/web_api.h"
#include "server/state.h"

namespace brelm::protocol {
struct FollowSnapshot;
struct SessionFollowFrame;
}

namespace brelm::mux {

inline constexpr std::size_t kQueueCapacity = 512;
inline constexpr std::size_t kQueueBytes = 4u << 20;

// Frames that enter the queue together, in order (one wake of the writer).
using FrameBatch = std::vector<std::string>;

// The frames queued and not yet taken by the writer, and their bytes: a
// frame waits while the queue holds kQueueCapacity frames, or kQueueBytes
// or would hold more with it (one larger frame enters an empty queue),
// and while other senders wait already. The gauge, when given, follows
// the frames and bytes.
class QueueRoom {
 public:
  explicit QueueRoom(std::shared_ptr<QueueGauge> gauge = nullptr) : gauge_(std::move(gauge)) {}
  // Takes room for the longest run of `frames`, from the first, that fits
  // now: how many frames.
  std::size_t try_reserve(std::span<const std::string> frames);
  // Waits for room for one frame of `bytes` and takes it.
  boost::asio::awaitable<void> reserve(std::size_t bytes);
  void release(std::size_t frames, std::size_t bytes);

 private:
  bool fits(std::size_t bytes) const;  // under mu_
  void take(std::size_t bytes);        // under mu_

  std::mutex mu_;
  std::size_t frames_ = 0;  // guarded by mu_
  std::size_t bytes_ = 0;   // guarded by mu_
  std::size_t waiting_ = 0;  // senders waiting for room; guarded by mu_
  std::shared_ptr<QueueGauge> gauge_;
  async::Notify room_;
};

// A sending end of the connection's queue of ready-made text frames; the
// writer is the one receiver. Copies share the queue. The writer waits on
// `wake` alone: queued frames wake it, and so does a sending end that
// goes (the last one closes the queue).
class Outgoing {
 public:
  Outgoing(async::UnboundedSender<FrameBatch> tx, std::shared_ptr<QueueRoom> room, async::Notify wake)
      : wake_on_drop_(wake), tx_(std::move(tx)), room_(std::move(room)), wake_(std::move(wake)) {}
  // Waits for room by count and by bytes; a closed queue drops the text.
  boost::asio::awaitable<void> send(std::string text);
  // Sends `frames` in order, as send() would one by one; the frames that
  // find room at once enter the queue together.
  boost::asio::awaitable<void> send_all(FrameBatch frames);
  bool is_closed() const { return tx_.is_closed(); }

 private:
  // Queues `frames`, whose room is taken; false when the queue is closed
  // (their room is given back).
  bool queue(FrameBatch frames);

  // Wakes the writer once this end's sender is gone: declared first, so
  // destroyed after `tx_`.
  class WakeOnDrop {
   public:
    explicit WakeOnDrop(async::Notify wake) : wake_(std::move(wake)) {}
    WakeOnDrop(const WakeOnDrop&) = default;
    WakeOnDrop(WakeOnDrop&& o) noexcept : wake_(std::exchange(o.wake_, std::nullopt)) {}
    WakeOnDrop& operator=(const WakeOnDrop&) = delete;
    WakeOnDrop& operator=(WakeOnDrop&&) = delete;
    ~WakeOnDrop() {
      if (wake_) wake_->notify_one();
    }

   private:
    std::optional<async::Notify> wake_;
  };

  WakeOnDrop wake_on_drop_;
  async::UnboundedSender<FrameBatch> tx_;
  std::shared_ptr<QueueRoom> room_;
  async::Notify wake_;
};

// Milliseconds since the Unix epoch, the events' "time".
inline int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Queues `frame` (a frame's JSON value) with `stream_id` set at its top
// level when given, keys sorted at every depth. Waits for room; a closed
// queue drops the frame.
boost::asio::awaitable<void> send_mux_frame(Outgoing& tx, std::optional<uint64_t> stream_id,
                                            json::Value frame);
boost::asio::awaitable<void> send_follow_frame(Outgoing& tx, std::optional<uint64_t> stream_id,
                                               const protocol::SessionFollowFrame& frame);

// The follow snapshot of a session that is not registered, read from its
// log file (the session left the registry after it was made live). An
// empty snapshot (version 3, no records) when there is no readable log;
// none when another process holds the log.
boost::asio::awaitable<std::optional<protocol::FollowSnapshot>> load_cold_follow_snapshot(
    const server::AppState& state, const std::string& id, uint32_t limit);

// "session/follow": a snapshot of one session, then its live events.
boost::asio::awaitable<void> follow_stream(server::AppState state, protocol::StreamOpen open,
                                           Outgoing tx);
// "session/state": every live session's queue, jobs and title.
boost::asio::awaitable<void> state_stream(server::AppState state, protocol::StreamOpen open,
                                          Outgoing tx);
// "$events": every registered session's live events.
boost::asio::awaitable<void> events_stream(server::AppState state, protocol::StreamOpen open,
                                           Outgoing tx);

}  // namespace brelm::mux
