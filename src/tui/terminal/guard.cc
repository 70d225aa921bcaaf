#include "tui/terminal/guard.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>

#include "term/terminal_codes.h"
#include "term/tty.h"

namespace brelm::tui::terminal {
namespace {

constexpr int kStdin = 0;
constexpr int kStdout = 1;

// What the crash path reads. g_saved is written before g_active is set
// and not changed while it is.
termios g_saved{};
std::atomic<bool> g_active{false};
std::atomic<bool> g_crashed{false};
constexpr std::size_t kCrashBytesMax = 1024;
char g_crash_bytes[kCrashBytesMax];
std::atomic<std::size_t> g_crash_len{0};
std::atomic<int> g_crash_fd{-1};
std::terminate_handler g_previous_terminate = nullptr;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTERM, SIGHUP, SIGINT, SIGQUIT};

// Async-signal-safe; failures are ignored (there is nothing to tell).
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void crash_restore() {
  if (g_crashed.exchange(true)) return;
  const std::size_t len = g_crash_len.load();
  const int fd = g_crash_fd.load();
  if (fd >= 0 && len > 0) write_all(fd, std::string_view(g_crash_bytes, len));
  if (!g_active.exchange(false)) return;
  write_all(kStdout, term::kRestoreBeforeSettings);
  ::tcsetattr(kStdin, TCSANOW, &g_saved);
  write_all(kStdout, term::kRestoreAfterSettings);
}

void on_signal(int sig) {
  crash_restore();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // Pending until this handler returns (the signal is blocked in it); a
  // fault would come back anyway when its instruction runs again.
  ::raise(sig);
}

void on_terminate() {
  crash_restore();
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_previous_terminate = std::set_terminate(on_terminate);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
  });
}

base::Error init_error(base::Error cause) { return std::move(cause).wrap("failed to initialize terminal"); }

// Reports and bracketed paste off, the saved settings, the normal screen.
base::Status restore() {
  write_all(kStdout, term::kRestoreBeforeSettings);  // a failure here is ignored
  base::Status settings = term::restore_settings(kStdin, g_saved);
  if (!write_all(kStdout, term::kLeaveAlternateScreen)) {
    if (!settings) return settings;
    return base::Fail(base::errno_error("leaving the alternate screen", errno));
  }
  return settings;
}

}  // namespace

base::Expected<TerminalGuard> TerminalGuard::enter() {
  if (g_active.load()) return base::Fail(init_error(base::Error("the terminal is taken already")));
  if (!term::is_terminal(kStdin)) {
    return base::Fail(init_error(base::Error("standard input is not a terminal")));
  }
  if (!term::is_terminal(kStdout)) {
    return base::Fail(init_error(base::Error("standard output is not a terminal")));
  }
  base::Expected<termios> saved = term::read_settings(kStdin);
  if (!saved) return base::Fail(init_error(std::move(saved).error()));
  install_handlers();
  g_saved = *saved;
  if (base::Status raw = term::enter_raw_mode(kStdin, g_saved); !raw) {
    return base::Fail(init_error(std::move(raw).error()));
  }
  g_active.store(true);
  if (!write_all(kStdout, term::kEnterAlternateScreen)) {
    const int err = errno;
    g_active.store(false);
    (void)term::restore_settings(kStdin, g_saved);
    return base::Fail(init_error(base::errno_error("entering the alternate screen", err)));
  }
  // A terminal without them ignores them.
  write_all(kStdout, term::kBracketedPasteOn);
  write_all(kStdout, term::kReportsOn);
  TerminalGuard guard;
  guard.active_ = true;
  return guard;
}

TerminalGuard& TerminalGuard::operator=(TerminalGuard&& other) noexcept {
  if (this != &other) {
    exit();
    active_ = other.active_;
    other.active_ = false;
  }
  return *this;
}

void TerminalGuard::exit() {
  if (!active_) return;
  active_ = false;
  if (!g_active.exchange(false)) return;  // the crash path gave it back
  if (base::Status st = restore(); !st) {
    std::fprintf(stderr, "Failed to restore terminal: %s\n", st.error().message.c_str());
  }
}

namespace {

std::atomic<bool> g_continued{false};

void on_continue(int) { g_continued.store(true); }

}  // namespace

base::Status suspend_until_continued() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = on_continue;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGCONT, &sa, nullptr);
  });
  const bool active = g_active.exchange(false);
  base::Status given_back;
  if (active) {
    given_back = restore();
    write_all(kStdout, term::kShowCursor);
  }
  g_continued.store(false);
  // The whole job stops, as the terminal's own suspend key would stop it
  // (the child server leads a group of its own and runs on).
  ::kill(0, SIGTSTP);
  // Stopped soon after, maybe by another thread's delivery: wait for the
  // shell to continue the job. A job whose stop is discarded (no shell
  // left to continue it) goes on after a while.
  for (int waited = 0; !g_continued.load() && waited < 100; ++waited) ::usleep(10'000);
  if (!active) return given_back;
  if (base::Status raw = term::enter_raw_mode(kStdin, g_saved); !raw) return raw;
  g_active.store(true);
  write_all(kStdout, term::kEnterAlternateScreen);
  write_all(kStdout, term::kBracketedPasteOn);
  write_all(kStdout, term::kReportsOn);
  return given_back;
}

bool set_crash_write(int fd, std::string_view bytes) {
  if (bytes.size() > kCrashBytesMax) return false;
  g_crash_len.store(0);
  std::memcpy(g_crash_bytes, bytes.data(), bytes.size());
  g_crash_fd.store(bytes.empty() ? -1 : fd);
  g_crash_len.store(bytes.size());
  return true;
}

}  // namespace brelm::tui::terminal
