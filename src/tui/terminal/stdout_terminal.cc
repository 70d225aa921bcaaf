/*
 * Draws frames on a terminal descriptor: a frame reads the size anew, lets the caller fill the
 * screen's buffer and takes back the bytes to send, which are then written at once or handed to
 * the caller. The size comes first because it sets the buffer's dimensions.
 */
#include "tui/terminal/stdout_terminal.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace brelm::tui::terminal {

base::Status write_all_to(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A non-blocking descriptor is full: wait without a time limit. The poll's result is not
      // looked at, as the write is tried again either way.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return base::Fail(base::errno_error("writing to the terminal", errno));
  }
  return {};
}

Terminal::Terminal(int fd, term::TerminalSize size)
    : fd_(fd), size_(size), screen_(size.columns, size.rows) {}

Terminal::~Terminal() {
  // A moved-from Terminal holds -1, so the closing bytes are written once, by the one that took
  // over.
  if (fd_ < 0) return;
  (void)write_all_to(fd_, screen_.release());
}

base::Expected<std::string> Terminal::render(const std::function<void(term::Buffer&)>& draw) {
  base::Expected<term::TerminalSize> size = term::terminal_size(fd_);
  if (!size) return base::Fail(std::move(size).error());
  size_ = *size;
  draw(screen_.begin_frame(size_.columns, size_.rows));
  return screen_.end_frame();
}

base::Status Terminal::draw(const std::function<void(term::Buffer&)>& render) {
  base::Expected<std::string> bytes = this->render(render);
  if (!bytes) return base::Fail(std::move(bytes).error());
  return write_all_to(fd_, *bytes);
}

base::Expected<Terminal> terminal_on(int fd) {
  base::Expected<term::TerminalSize> size = term::terminal_size(fd);
  if (!size) return base::Fail(std::move(size).error());
  return Terminal(fd, *size);
}

base::Expected<Terminal> stdout_terminal() { return terminal_on(1); }

}  // namespace brelm::tui::terminal
