#include "persistence/log_writer.h"

#include <utility>

#include "log/log.h"

namespace brelm::persistence {

namespace {
constexpr std::string_view kTarget = "persistence";
}

// ---- WriterThread -------------------------------------------------------------------

WriterThread::WriterThread(FileOps& ops, std::chrono::milliseconds tick,
                           std::chrono::microseconds linger)
    : ops_(ops), tick_(tick), linger_(linger), thread_([this] { run(); }) {}

WriterThread::~WriterThread() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void WriterThread::add(std::shared_ptr<LogWriter> w) {
  std::lock_guard lock(mu_);
  writers_.push_back(std::move(w));
}

void WriterThread::schedule(std::shared_ptr<LogWriter> w, bool urgent) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    ready_.push_back(std::move(w));
    wake = urgent || !lingering_;
  }
  if (wake) cv_.notify_one();
}

void WriterThread::run() {
  auto next_tick = std::chrono::steady_clock::now() + tick_;
  std::unique_lock lock(mu_);
  for (;;) {
    if (ready_.empty() && !stop_) {
      // While lines keep coming the thread looks for more every `linger_`
      // by itself, so that senders need not wake it (a system call on
      // their side); once a look finds nothing it sleeps until woken.
      auto until = next_tick;
      if (lingering_) until = std::min(until, std::chrono::steady_clock::now() + linger_);
      cv_.wait_until(lock, until);
    }
    lingering_ = !ready_.empty();
    if (stop_) {
      // Shutting down: every writer still open closes now; its queued lines
      // are written and synced first.
      for (auto& w : writers_) {
        std::lock_guard wl(w->mu_);
        if (!w->closing_) {
          w->closing_ = true;
          if (!w->scheduled_) {
            w->scheduled_ = true;
            ready_.push_back(w);
          }
        }
      }
    }
    std::vector<std::shared_ptr<LogWriter>> ready = std::exchange(ready_, {});
    std::vector<std::shared_ptr<LogWriter>> ticking;
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_tick) {
      next_tick = now + tick_;
      ticking = writers_;
    }
    lock.unlock();
    for (auto& w : ready) w->service();
    for (auto& w : ticking) w->tick();
    lock.lock();
    std::erase_if(writers_, [](const std::shared_ptr<LogWriter>& w) { return w->finished_; });
    if (stop_ && ready_.empty() && writers_.empty()) return;
  }
}

// ---- LogWriter ----------------------------------------------------------------------

LogWriter::LogWriter(WriterThread& thread, std::filesystem::path path, base::UniqueFd fd,
                     uint64_t size, bool needs_newline)
    : thread_(thread),
      path_(std::move(path)),
      fd_(std::move(fd)),
      size_(size),
      needs_newline_(needs_newline) {}

base::Result<std::shared_ptr<LogWriter>, base::IoError> LogWriter::open(
    WriterThread& thread, const std::filesystem::path& path) {
  FileOps& ops = thread.ops();
  auto tail = ops.tail(path);
  if (!tail) return base::Fail(std::move(tail).error());
  auto file = ops.open_append(path);
  if (!file) {
    BRELM_ERROR(kTarget, "writer: failed to open log file",
                {{"path", base::display_path(path)}, {"error", file.error().message}});
    return base::Fail(std::move(file).error());
  }
  if (file->heal_failure) {
    BRELM_WARN(kTarget, base::kPermissionHealWarning,
               {{"path", base::display_path(path)}, {"error", file->heal_failure->message}});
  }
  auto w = std::make_shared<LogWriter>(thread, path, std::move(file->fd), tail->size,
                                       tail->size > 0 && !tail->ends_with_newline);
  thread.add(w);
  return w;
}

bool LogWriter::send(std::string_view line) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closing_) return false;
    queue_.append(line);
    wake = !std::exchange(scheduled_, true);
  }
  if (wake) thread_.schedule(shared_from_this(), /*urgent=*/false);
  return true;
}

void LogWriter::wake_now(bool schedule) {
  if (schedule) {
    thread_.schedule(shared_from_this(), /*urgent=*/true);
  } else {
    thread_.wake();  // queued already: it may be waiting for its next look
  }
}

std::future<FlushAnswer> LogWriter::flush() {
  std::promise<FlushAnswer> p;
  std::future<FlushAnswer> f = p.get_future();
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closing_) {
      p.set_value(base::Fail(
          PersistenceError::corrupted("log writer task is gone — queued entries may be lost")));
      return f;
    }
    flushes_.push_back(std::move(p));
    wake = !std::exchange(scheduled_, true);
  }
  wake_now(wake);
  return f;
}

void LogWriter::when_written(std::function<void()> done) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    written_.push_back(std::move(done));
    wake = !std::exchange(scheduled_, true);
  }
  wake_now(wake);
}

void LogWriter::close(std::function<void()> on_closed) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    closing_ = true;
    on_closed_ = std::move(on_closed);
    wake = !std::exchange(scheduled_, true);
  }
  wake_now(wake);
}

bool LogWriter::closing() const {
  std::lock_guard lock(mu_);
  return closing_;
}

void LogWriter::keep(base::IoError e) {
  if (!pending_error_) pending_error_ = std::move(e);
}

void LogWriter::write_line(std::string_view line) {
  FileOps& ops = thread_.ops();
  size_t written = 0;
  base::Result<void, base::IoError> r;
  if (needs_newline_) {
    // A torn last line must not swallow the next record.
    r = write_all(ops, fd_.get(), "\n", written);
    if (r) {
      size_ += 1;
      needs_newline_ = false;
    }
  }
  if (r) r = write_all(ops, fd_.get(), line, written);
  if (r) {
    size_ += line.size();
    dirty_ = true;
    failing_ = false;
    return;
  }
  if (!std::exchange(failing_, true)) {
    BRELM_ERROR(kTarget, "writer: failed to write",
                {{"path", base::display_path(path_)}, {"error", r.error().message}});
  }
  keep(std::move(r).error());
  if (written > 0) {
    // Cut the fragment off so that the file stays whole lines; when that
    // fails too, the next record starts on a line of its own.
    if (ops.truncate(fd_.get(), size_)) {
      dirty_ = true;
    } else {
      size_ += written;
      needs_newline_ = true;
    }
  }
}

void LogWriter::sync_now() {
  if (auto r = thread_.ops().sync(fd_.get()); !r) {
    BRELM_ERROR(kTarget, "writer: failed to sync — written records may not be durable",
                {{"path", base::display_path(path_)}, {"error", r.error().message}});
    keep(std::move(r).error());
  }
  dirty_ = false;
}

void LogWriter::tick() {
  if (!finished_ && dirty_) sync_now();
}

void LogWriter::service() {
  std::vector<std::promise<FlushAnswer>> flushes;
  std::vector<std::function<void()>> written;
  std::function<void()> on_closed;
  bool closing = false;
  batch_.clear();
  {
    std::lock_guard lock(mu_);
    batch_.swap(queue_);
    flushes.swap(flushes_);
    written.swap(written_);
    scheduled_ = false;
    closing = closing_;
    if (closing) on_closed = std::move(on_closed_);
  }
  if (finished_) {
    // Closed: everything it took was written before.
    for (auto& done : written) done();
    return;
  }
  // Each line is written on its own, so that a failure costs only its line.
  std::string_view rest = batch_;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const size_t len = end == std::string_view::npos ? rest.size() : end + 1;
    write_line(rest.substr(0, len));
    rest.remove_prefix(len);
  }
  // Released once written (swapped out: assigning an empty string would
  // keep the buffer). The queue is the next batch's buffer, and it starts
  // from this empty one: a log between bursts holds no buffer at all, and
  // a turn's large lines (tool output) are not kept for as long as the
  // session is live.
  std::string().swap(batch_);
  for (auto& done : written) done();
  if (!flushes.empty() || closing) sync_now();
  for (auto& p : flushes) {
    if (pending_error_) {
      p.set_value(base::Fail(PersistenceError::io(*std::exchange(pending_error_, std::nullopt))));
    } else {
      p.set_value({});
    }
  }
  if (closing) {
    if (pending_error_) {
      BRELM_ERROR(kTarget, "writer: closed after a failed write or sync — records may be missing",
                  {{"path", base::display_path(path_)}, {"error", pending_error_->message}});
    }
    fd_.reset();
    finished_ = true;
    if (on_closed) on_closed();
  }
}

}  // namespace brelm::persistence
