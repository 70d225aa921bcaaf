/*
 * Wraps the termios and window-size calls, turning errno into an error value. Callers read the
 * settings first, pass them to enter_raw_mode, and keep them for restore_settings.
 */
#include "term/tty.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace brelm::term {

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

base::Expected<termios> read_settings(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return base::Fail(base::errno_error("reading the terminal's settings", errno));
  return t;
}

base::Status enter_raw_mode(int fd, const termios& saved) {
  // Changes a copy, so `saved` can still be restored.
  termios raw = saved;
  ::cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return base::Fail(base::errno_error("switching to raw mode", errno));
  return {};
}

base::Status restore_settings(int fd, const termios& settings) {
  int rc;
  // A signal may interrupt the call; retrying keeps the terminal from being left in raw mode.
  do {
    rc = ::tcsetattr(fd, TCSANOW, &settings);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Fail(base::errno_error("restoring the terminal's settings", errno));
  return {};
}

base::Expected<TerminalSize> terminal_size(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return base::Fail(base::errno_error("reading the terminal size", errno));
  return TerminalSize{ws.ws_col, ws.ws_row};
}

}  // namespace brelm::term
