// Errors of the channels. A send that cannot deliver hands the value back,
// so that nothing is lost silently.
#pragma once

#include <cstdint>
#include <string>

namespace brelm::async {

// The receiving side is gone (or, for watch and broadcast channels, has no
// receiver at all); `value` is the value that was not sent. Used inside
// base::Result, so T must be default-constructible.
template <class T>
struct SendError {
  T value{};
};

template <class T>
struct TrySendError {
  enum class Kind : std::uint8_t { kFull, kClosed };
  Kind kind = Kind::kFull;
  T value{};
};

enum class TryRecvError : std::uint8_t {
  kEmpty,   // nothing yet; senders remain
  kClosed,  // nothing left and every sender is gone
};

// A broadcast receive that yields no value.
struct RecvError {
  enum class Kind : std::uint8_t {
    kLagged,  // `skipped` values were overwritten before this receiver read them
    kClosed,  // every sender is gone and everything sent has been read
    kEmpty,   // only from try_recv: nothing new yet
  };
  Kind kind = Kind::kClosed;
  std::uint64_t skipped = 0;
  // Of `skipped`, those the queued receiver's tally counted (see
  // BroadcastSender::subscribe_queued); 0 without one.
  std::uint64_t tallied = 0;

  bool is_lagged() const { return kind == Kind::kLagged; }
  bool is_closed() const { return kind == Kind::kClosed; }
  // "lagged by <N>", "channel closed" or "channel empty".
  std::string message() const;
};

}  // namespace brelm::async
