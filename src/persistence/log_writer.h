// Appending a session's records to its log file, off the caller's thread.
//
// Every open log has one LogWriter; all writers of the process share one
// WriterThread, a single dedicated thread (never a thread per log), so
// that write(2) and fdatasync(2) never run on the async runtime's threads.
// The session log hands each record over as an encoded line; the writer
// appends lines in the order they were handed over and syncs the file at
// most once per tick (200 ms) while something was written, on every flush
// request, and when it closes. Handing over a line never makes a system
// call while lines keep coming: the thread then looks for new lines by
// itself every `linger` (1 ms), so a line reaches the file within about
// that; it is woken only from sleep, and at once for a flush or a close.
//
// Faults are kept, never silent:
// - a failed or short write is logged on the first failure after a
//   success, the file is cut back to its length before that write (when the
//   cut fails, a "\n" goes before the next line so the fragment stays a
//   line of its own), and the first error is kept for the next flush
//   answer;
// - a failed sync is kept the same way: a flush never reports durable data
//   that is not;
// - a file whose last line lacks its "\n" (a torn tail) gets one before the
//   first new line.
//
// Thread-safety: send(), flush() and close() may be called from any
// thread. Lines keep the order of the send() calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/io_error.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "persistence/error.h"
#include "persistence/file_ops.h"

namespace brelm::persistence {

class LogWriter;

// The one thread that hosts every writer. Destroying it closes the writers
// still open (each drains, syncs and closes its file) and joins the
// thread; it must not be destroyed from a close callback.
class WriterThread {
 public:
  explicit WriterThread(FileOps& ops = real_file_ops(),
                        std::chrono::milliseconds tick = std::chrono::milliseconds(200),
                        std::chrono::microseconds linger = std::chrono::milliseconds(1));
  ~WriterThread();
  WriterThread(const WriterThread&) = delete;
  WriterThread& operator=(const WriterThread&) = delete;

  FileOps& ops() const { return ops_; }

 private:
  friend class LogWriter;
  void run();
  // Puts `w` on the ready list; wakes the thread when it sleeps, or always
  // when `urgent` (a flush or close waits for it).
  void schedule(std::shared_ptr<LogWriter> w, bool urgent);
  void wake() { cv_.notify_one(); }
  void add(std::shared_ptr<LogWriter> w);

  FileOps& ops_;
  const std::chrono::milliseconds tick_;
  const std::chrono::microseconds linger_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<LogWriter>> ready_;    // guarded by mu_
  std::vector<std::shared_ptr<LogWriter>> writers_;  // guarded by mu_: open writers
  bool stop_ = false;                                // guarded by mu_
  bool lingering_ = false;  // guarded by mu_: the thread looks again by itself soon
  std::thread thread_;  // last: started after everything above exists
};

using FlushAnswer = base::Result<void, PersistenceError>;

class LogWriter : public std::enable_shared_from_this<LogWriter> {
 public:
  // Opens `path` for appending (created 0600 when missing) on the calling
  // thread, which blocks: async callers run this on the blocking pool. A
  // permission that could not be narrowed is logged and the file used.
  // `thread` must outlive the writer's close.
  static base::Result<std::shared_ptr<LogWriter>, base::IoError> open(
      WriterThread& thread, const std::filesystem::path& path);

  // Queues one line (its "\n" included, and no other): the bytes are
  // copied, so the caller may reuse its buffer. Never waits. False once
  // the writer is closing: the line was not taken.
  bool send(std::string_view line);

  // Asks the writer to write every line queued so far and sync the file.
  // The answer is success, or the first write or sync error since the
  // last answer; "corrupted log: log writer task is gone — queued entries
  // may be lost" when the writer is already closing.
  std::future<FlushAnswer> flush();

  // Calls `done` once every line queued so far has been written to the
  // file (handed to the system: it survives the process, not yet a power
  // loss; the sync stays on its own schedule), on the writer thread, which
  // `done` must not block. A line whose write failed counts as done (the
  // failure is the writer's to log and to answer at the next flush). A
  // writer that is gone without running it destroys `done` unrun.
  void when_written(std::function<void()> done);

  // Stops taking lines; the writer writes what is queued, syncs, closes the
  // file and then calls `on_closed` on the writer thread (it must not block
  // on the writer). A second close() is ignored.
  void close(std::function<void()> on_closed = {});

  // True once close() was called.
  bool closing() const;
  const std::filesystem::path& path() const { return path_; }

  // Private: built by open().
  LogWriter(WriterThread& thread, std::filesystem::path path, base::UniqueFd fd,
            uint64_t size, bool needs_newline);

 private:
  friend class WriterThread;
  // Has the thread look at this writer at once: puts it on the ready list
  // when `schedule` (this call made it scheduled), else only wakes it.
  void wake_now(bool schedule);
  void service();  // on the writer thread
  void tick();     // on the writer thread
  void write_line(std::string_view line);
  void sync_now();
  void keep(base::IoError e);

  WriterThread& thread_;
  const std::filesystem::path path_;

  mutable std::mutex mu_;
  // The queued lines, back to back. The writer thread swaps it with
  // `batch_` and releases the batch once written: a burst's lines grow one
  // buffer, and a quiet log holds none.
  std::string queue_;                               // guarded by mu_
  std::vector<std::promise<FlushAnswer>> flushes_;  // guarded by mu_
  std::vector<std::function<void()>> written_;      // guarded by mu_
  std::function<void()> on_closed_;                 // guarded by mu_
  bool scheduled_ = false;                          // guarded by mu_
  bool closing_ = false;                            // guarded by mu_

  // Owned by the writer thread.
  std::string batch_;  // the lines being written
  base::UniqueFd fd_;
  uint64_t size_ = 0;          // the file's length as this writer knows it
  bool needs_newline_ = false;  // the file does not end with "\n"
  bool dirty_ = false;          // written since the last sync
  bool failing_ = false;        // the last write failed (log only the first)
  std::optional<base::IoError> pending_error_;
  bool finished_ = false;
};

}  // namespace brelm::persistence
