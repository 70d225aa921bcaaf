// The terminal UI takes the whole terminal while it runs: raw input, the
// alternate screen and bracketed paste. TerminalGuard switches them on and
// gives the terminal back on every way out: exit(), the guard's
// destruction, an uncaught exception (std::terminate) and the signals that
// end a process (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTERM,
// SIGHUP, SIGINT, SIGQUIT).
//
// The terminal is standard input (its settings, the keys) and standard
// output (the sequences, the frames). Entering: raw mode, then
// ESC[?1049h, then ESC[?2004h, then the reports (mouse buttons and wheel,
// keys such as Shift+Enter: term::kReportsOn). Leaving: the reports and
// ESC[?2004l off, the saved settings, ESC[?1049l. A crash or signal leaves the same way and also shows the
// cursor (ESC[?25h), after first writing the bytes registered with
// set_crash_write; then the process ends by the same signal with its
// default action (std::terminate: the previous handler runs, which
// prints the exception and aborts). The crash path uses only write() and
// tcsetattr(), which are safe in a signal handler, and runs once.
//
// One guard is active at a time in a process; enter() and exit() run on
// one thread (the launcher's). The handlers, once installed by the first
// enter(), stay for the rest of the process and act only while a guard is
// active (and for the registered bytes, always). A handler installed later
// for one of those signals (an Asio signal_set) replaces this one.
#pragma once

#include <string_view>

#include "base/error.h"

namespace brelm::tui::terminal {

class TerminalGuard {
 public:
  // The terminal taken. Fails with "failed to initialize terminal" and
  // the cause when standard input or output is not a terminal or its
  // settings cannot be read or changed; whatever was switched on by then
  // is switched off again, and nothing is written when neither is a
  // terminal.
  static base::Expected<TerminalGuard> enter();

  TerminalGuard(TerminalGuard&& other) noexcept : active_(other.active_) { other.active_ = false; }
  TerminalGuard& operator=(TerminalGuard&& other) noexcept;
  TerminalGuard(const TerminalGuard&) = delete;
  TerminalGuard& operator=(const TerminalGuard&) = delete;
  // Runs exit().
  ~TerminalGuard() { exit(); }

  // Gives the terminal back; only the first call of an active guard does
  // anything. A failure to restore is printed to standard error as
  // "Failed to restore terminal: <cause>" and the guard is inactive anyway.
  void exit();

  bool active() const { return active_; }

 private:
  TerminalGuard() = default;
  bool active_ = false;
};

// Ctrl+Z: gives the terminal back as exit() does, stops this process's
// job (SIGTSTP to its process group) and, once the shell continues it,
// takes the terminal again (raw mode, the alternate screen, bracketed
// paste, the reports); the caller draws the whole screen anew. Blocks
// while stopped. The guard stays active throughout; without an active
// guard it only stops the job. The first failure to give the terminal
// back or to take it again is returned.
base::Status suspend_until_continued();

// Bytes to write to `fd` first when the process ends by a crash or a
// signal (the launcher's line that tells its child server to stop). Up to
// 1024 bytes; longer ones are refused (false). An empty `bytes` removes
// them.
bool set_crash_write(int fd, std::string_view bytes);

}  // namespace brelm::tui::terminal
