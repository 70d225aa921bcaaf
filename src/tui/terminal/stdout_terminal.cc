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
  if (fd_ < 0) return;
  (void)write_all_to(fd_, screen_.release());
}

base::Status Terminal::draw(const std::function<void(term::Buffer&)>& render) {
  base::Expected<term::TerminalSize> size = term::terminal_size(fd_);
  if (!size) return base::Fail(std::move(size).error());
  size_ = *size;
  render(screen_.begin_frame(size_.columns, size_.rows));
  return write_all_to(fd_, screen_.end_frame());
}

base::Expected<Terminal> stdout_terminal() {
  constexpr int kStdout = 1;
  base::Expected<term::TerminalSize> size = term::terminal_size(kStdout);
  if (!size) return base::Fail(std::move(size).error());
  return Terminal(kStdout, *size);
}

}  // namespace brelm::tui::terminal
