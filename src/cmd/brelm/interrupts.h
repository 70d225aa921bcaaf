// How `brelm run` ends on Ctrl-C (SIGINT), SIGTERM, a hang-up (SIGHUP:
// its terminal closed, its ssh session dropped), a quit (SIGQUIT: Ctrl-\\,
// taken as SIGTERM is rather than as a core dump), or when its standard
// output is closed (the reader of a pipe went: `run | head -n 1`).
//
// The first of these asks the run to stop in order: the running turn is
// interrupted through the session, as a client's cancel would (the log
// keeps the text that streamed, the interrupted tool calls' results and
// the turn's end), background jobs are stopped and the logs flushed as at
// a normal end, then "Y-Lorn: interrupted" goes to standard error (with
// ": standard output was closed" for a closed output) and the process
// exits with 128 + the signal's number: 130, 143, 129, 131, and 141 (SIGPIPE's)
// for a closed output. The orderly path gets kOrderlyLimit; a SIGINT,
// SIGTERM or SIGQUIT after that first stop (or one that came with the first signal,
// before the orderly path begins), or the limit running out, ends the
// process at once: the children's process groups are killed, the same
// line is written, and the status is 128 + the number of the signal that
// forced the exit (the first one's when the limit ran out). A SIGHUP
// after the first stop forces nothing: a closed terminal often hangs up
// twice (the shell passes its own on, the kernel sends one to the
// foreground group).
//
// The signals are taken by a thread of its own (sigwaitinfo), so that they
// are seen however busy the runtime is. install() blocks them in the
// calling thread, and every thread started after it inherits the mask:
// call it before the runtime or any other thread starts. A closed output
// is seen by a thread of its own too, which waits for the descriptor's
// error state (watch_output), so that a turn that writes nothing for a
// while (a long command, a slow model) still stops when its reader goes.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "async/watch.h"

namespace brelm::cmd {

class RunInterrupts {
 public:
  static constexpr std::chrono::seconds kOrderlyLimit{5};

  // Blocks SIGINT, SIGTERM, SIGHUP and SIGQUIT in the calling thread and starts the thread
  // that takes them. Once per process.
  static std::shared_ptr<RunInterrupts> install();

  // The first signal's number; none before one came. Thread-safe.
  std::optional<int> signal() const;
  // Changes (to the first signal's number) when the first signal comes.
  // Its value is 0 until then.
  async::WatchReceiver<int> watch() const { return first_rx_; }
  // 128 + the first signal's number; 0 before one came.
  int exit_status() const;
  // Writes "Y-Lorn: interrupted" to standard error, once per process
  // whoever calls it (the orderly end or a forced exit).
  void announce();
  // Stops the run as a first signal would, as SIGPIPE (status 141), once
  // `fd` is a pipe or socket whose reader has gone; nothing for a file or
  // a terminal. Starts a thread of its own; call once, after install().
  void watch_output(int fd);
  // The same at once: the output is gone. Thread-safe; only the first
  // stop counts.
  void output_closed();

  RunInterrupts(const RunInterrupts&) = delete;
  RunInterrupts& operator=(const RunInterrupts&) = delete;

 private:
  RunInterrupts();
  // The signal thread's body: the first signal, then the second or the
  // limit. Never returns once a signal came.
  void take_signals();
  // Makes `signal` the first stop; false when one came before.
  bool begin(int signal);
  [[noreturn]] void force_exit(int signal);

  std::atomic<int> first_{0};
  std::atomic<bool> announced_{false};
  async::WatchSender<int> first_tx_;
  async::WatchReceiver<int> first_rx_;  // also keeps the channel open
};

}  // namespace brelm::cmd
