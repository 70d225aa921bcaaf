#include "log/writer.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace brelm::log {

struct BackgroundWriter::State {
  std::unique_ptr<Appender> appender;
  std::size_t capacity;
  std::size_t byte_capacity;
  std::mutex mu;
  std::condition_variable wake;      // writer: work or stop
  std::condition_variable finished;  // guard: writer is done
  std::deque<std::string> queue;
  std::size_t queued_bytes = 0;  // of the texts in `queue`
  std::uint64_t dropped = 0;
  bool stop = false;
  bool done = false;
  bool idle = false;  // the writer sleeps and needs a wake-up
  std::thread thread;

  void run() {
    std::deque<std::string> batch;
    for (;;) {
      {
        std::unique_lock lock(mu);
        while (queue.empty() && !stop) {
          idle = true;
          wake.wait(lock);
        }
        idle = false;
        if (queue.empty()) break;  // stop asked and everything written
        batch.swap(queue);
        queued_bytes = 0;
      }
      for (const std::string& text : batch) {
        try {
          appender->append(text);
        } catch (...) {
          // The entry is lost; the writer keeps going.
        }
      }
      batch.clear();
    }
    std::lock_guard lock(mu);
    done = true;
    finished.notify_all();
  }
};

BackgroundWriter::BackgroundWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}

BackgroundWriter::~BackgroundWriter() = default;

base::Result<BackgroundWriter::Started, base::Error> BackgroundWriter::start(
    std::unique_ptr<Appender> appender, std::size_t capacity, std::size_t byte_capacity) {
  auto state = std::make_shared<State>();
  state->appender = std::move(appender);
  state->capacity = capacity;
  state->byte_capacity = byte_capacity;
  try {
    // The thread shares the state, so a detached writer keeps it alive.
    state->thread = std::thread([state] { state->run(); });
  } catch (const std::system_error& e) {
    return base::Fail(base::system_error("cannot start the log writer thread", e.code()));
  }
  auto writer = std::make_shared<BackgroundWriter>(state);
  return Started{writer, WriterGuard(writer)};
}

bool BackgroundWriter::push(std::string text) {
  State& s = *state_;
  bool wake;
  {
    std::lock_guard lock(s.mu);
    if (s.stop || s.queue.size() >= s.capacity ||
        text.size() > s.byte_capacity - s.queued_bytes) {
      ++s.dropped;
      return false;
    }
    s.queued_bytes += text.size();
    s.queue.push_back(std::move(text));
    // Wake the writer only from its sleep: while it is busy it comes back
    // for the queue on its own, and emitters skip the wake-up call.
    wake = std::exchange(s.idle, false);
  }
  if (wake) s.wake.notify_one();
  return true;
}

std::uint64_t BackgroundWriter::dropped() const {
  std::lock_guard lock(state_->mu);
  return state_->dropped;
}

WriterGuard::WriterGuard(std::shared_ptr<BackgroundWriter> writer) : writer_(std::move(writer)) {}

WriterGuard::WriterGuard(WriterGuard&&) noexcept = default;

WriterGuard& WriterGuard::operator=(WriterGuard&& other) noexcept {
  if (this != &other) {
    finish();
    writer_ = std::move(other.writer_);
  }
  return *this;
}

WriterGuard::~WriterGuard() { finish(); }

void WriterGuard::finish() {
  if (!writer_) return;
  auto& s = *writer_->state_;
  bool done;
  {
    std::unique_lock lock(s.mu);
    s.stop = true;
    s.wake.notify_one();
    done = s.finished.wait_for(lock, std::chrono::seconds(1), [&] { return s.done; });
  }
  if (done) {
    s.thread.join();
  } else {
    s.thread.detach();
  }
  writer_.reset();
}

}  // namespace brelm::log
