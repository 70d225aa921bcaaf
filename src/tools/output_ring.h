// Where a background job's output goes: the OutputRing keeps its most
// recent 100,000 bytes and counts what it dropped; JobOutputTap is the
// writer handle a running job body appends through.
//
// Positions are absolute byte offsets in the job's whole output stream:
// `dropped` is the position of the first retained byte, `total` the position
// just past the last one (total == dropped + retained.size()).
//
// Thread-safety: every operation locks the ring's own mutex briefly and
// never waits for anything else; taps may append from any thread, also
// from plain callbacks. A ring made with an `on_append` call-back makes it
// after each append that added bytes, on the appending thread, outside the
// lock: the call-back must not wait either.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brelm::tools {

inline constexpr std::size_t kJobOutputCap = 100'000;
inline constexpr std::size_t kJobResultCap = 100'000;

class OutputRing {
 public:
  // What a reader gets from a position.
  struct Since {
    std::string text;    // from the position (or the first retained byte) to the end
    bool dropped = false;  // bytes between the position and the retained tail are gone
    std::uint64_t next = 0;  // the reader's new position: `total`
  };

  explicit OutputRing(std::size_t cap = kJobOutputCap, std::function<void()> on_append = {})
      : cap_(cap), on_append_(std::move(on_append)) {}

  // Appends; past the cap the oldest bytes go, the cut moved forward to a
  // UTF-8 character boundary. An empty text changes nothing.
  void append(std::string_view text);
  Since since(std::uint64_t position) const;
  // A copy of all retained output.
  std::string snapshot() const;
  std::uint64_t dropped() const;
  std::uint64_t total() const;
  // Lets the retained bytes go, as though dropped: for a ring whose every
  // byte was read and that takes no more (an ended job's). A read from
  // `total` answers as before.
  void discard_retained();

 private:
  const std::size_t cap_;
  const std::function<void()> on_append_;
  mutable std::mutex mu_;
  std::string retained_;
  std::uint64_t dropped_ = 0;
  std::uint64_t total_ = 0;
};

// A writer handle on one job's ring; copies write into the same ring, and a
// tap stays usable after its job ended or was evicted.
class JobOutputTap {
 public:
  explicit JobOutputTap(std::shared_ptr<OutputRing> ring) : ring_(std::move(ring)) {}
  void append(std::string_view text) const { ring_->append(text); }
  const std::shared_ptr<OutputRing>& ring() const { return ring_; }

 private:
  std::shared_ptr<OutputRing> ring_;
};

// The text itself when it has at most kJobResultCap bytes; otherwise
// "[...output truncated, showing last K bytes...]", a line feed and its last
// K bytes (at most the cap, starting at a character boundary).
std::string truncate_tail(std::string_view text);

// Feeds a command's standard output and error into a job's tap, in arrival
// order; the first non-empty standard-error chunk is preceded by a line
// feed, "[stderr]" and a line feed. Without a tap every chunk is dropped.
// Callable from several threads; copies share the marker's state.
class JobOutputSink {
 public:
  explicit JobOutputSink(std::optional<JobOutputTap> tap)
      : tap_(std::move(tap)), stderr_marked_(std::make_shared<std::atomic<bool>>(false)) {}
  void operator()(bool is_stderr, std::string_view chunk) const;

 private:
  std::optional<JobOutputTap> tap_;
  std::shared_ptr<std::atomic<bool>> stderr_marked_;
};

}  // namespace brelm::tools
