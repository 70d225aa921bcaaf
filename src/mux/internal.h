// What the connection and its streams share: the outgoing queue and the
// one way frames enter it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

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

// The text queued and not yet taken by the writer, bounded apart from the
// count: a send waits while the queue holds kQueueBytes or would hold more
// with its frame (one larger frame enters an empty queue).
// The gauge, when given, follows the count.
class QueueBytes {
 public:
  explicit QueueBytes(std::shared_ptr<QueueGauge> gauge = nullptr) : gauge_(std::move(gauge)) {}
  boost::asio::awaitable<void> reserve(std::size_t n);
  void release(std::size_t n);

 private:
  void publish();  // under mu_

  std::mutex mu_;
  std::size_t bytes_ = 0;  // guarded by mu_
  std::shared_ptr<QueueGauge> gauge_;
  async::Notify room_;
};

// A sending end of the connection's queue of ready-made text frames; the
// writer is the one receiver. Copies share the queue. The writer waits on
// `wake` alone: a queued frame wakes it, and so does a sending end that
// goes (the last one closes the queue).
class Outgoing {
 public:
  Outgoing(async::Sender<std::string> tx, std::shared_ptr<QueueBytes> bytes, async::Notify wake)
      : wake_on_drop_(wake), tx_(std::move(tx)), bytes_(std::move(bytes)), wake_(std::move(wake)) {}
  // Waits for room by count and by bytes; a closed queue drops the text.
  boost::asio::awaitable<void> send(std::string text);
  bool is_closed() const { return tx_.is_closed(); }

 private:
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
  async::Sender<std::string> tx_;
  std::shared_ptr<QueueBytes> bytes_;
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
