// The background writer: a bounded queue of finished log texts emptied in
// order by one dedicated thread, so that logging never waits for the disk.
//
// push() never blocks on I/O: when the queue holds `capacity` entries, or
// its texts would pass `byte_capacity` bytes, the text is dropped and
// counted (a stuck disk must not let large events pile up without end). Only the writer thread calls the appender.
// The WriterGuard returned by start() ends the thread: its destruction asks
// the writer to finish, waits up to one second for the queued texts to be
// written and joins the thread (or, if the disk is stuck, leaves it to
// finish on its own: the shared state outlives the guard).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace brelm::log {

// Where the writer thread puts the texts. Called from that thread only.
class Appender {
 public:
  virtual ~Appender() = default;
  // Writes one entry; failures are swallowed (the entry is lost).
  virtual void append(std::string_view text) = 0;
};

inline constexpr std::size_t kWriterQueueCapacity = 128'000;
inline constexpr std::size_t kWriterQueueBytes = 16 << 20;

class BackgroundWriter;

class WriterGuard {
 public:
  WriterGuard(WriterGuard&&) noexcept;
  WriterGuard& operator=(WriterGuard&&) noexcept;
  ~WriterGuard();

 private:
  friend class BackgroundWriter;
  explicit WriterGuard(std::shared_ptr<BackgroundWriter> writer);
  void finish();
  std::shared_ptr<BackgroundWriter> writer_;
};

// Thread-safe: push() and dropped() may be called from any thread.
class BackgroundWriter {
 public:
  struct Started;

  // Starts the writer thread; fails only when the thread cannot start.
  static base::Result<Started, base::Error> start(std::unique_ptr<Appender> appender,
                                                  std::size_t capacity = kWriterQueueCapacity,
                                                  std::size_t byte_capacity = kWriterQueueBytes);

  // Queues `text`; false (and counted) when the queue is full or the writer
  // has been asked to finish.
  bool push(std::string text);
  std::uint64_t dropped() const;

  ~BackgroundWriter();

  // Internal; use start().
  struct State;
  explicit BackgroundWriter(std::shared_ptr<State> state);

 private:
  friend class WriterGuard;
  std::shared_ptr<State> state_;
};

struct BackgroundWriter::Started {
  std::shared_ptr<BackgroundWriter> writer;
  WriterGuard guard;
};

}  // namespace brelm::log
