// The screen of the terminal on standard output: frames drawn into a cell
// buffer and written as the bytes of what changed (term::Screen). Owned by
// the event loop; not thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "term/screen.h"
#include "term/tty.h"

namespace brelm::tui::terminal {

class Terminal {
 public:
  explicit Terminal(int fd, term::TerminalSize size);
  Terminal(Terminal&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), size_(other.size_), screen_(std::move(other.screen_)) {}
  Terminal& operator=(Terminal&&) = delete;
  // Shows the cursor again if frames hid it.
  ~Terminal();

  // One frame: the size read again (a new size clears the screen and
  // draws everything), `render` draws into a blank buffer of that size,
  // and the bytes of what changed are written. Fails when the size cannot
  // be read or the bytes cannot be written.
  base::Status draw(const std::function<void(term::Buffer&)>& render);
  // draw() without the write: the frame's bytes, for a caller that writes
  // them elsewhere (off the runtime's threads). Until they are written,
  // the screen counts them as shown.
  base::Expected<std::string> render(const std::function<void(term::Buffer&)>& render);
  // The next frame draws everything (the screen was disturbed).
  void invalidate() { screen_.invalidate(); }
  // term::Screen::set_plain and forget_terminal.
  void set_plain(bool no_colour, bool ascii_only) { screen_.set_plain(no_colour, ascii_only); }
  void forget_terminal() { screen_.forget_terminal(); }

  term::TerminalSize size() const { return size_; }
  int fd() const { return fd_; }
  const term::Screen& screen() const { return screen_; }

 private:
  int fd_ = -1;
  term::TerminalSize size_;
  term::Screen screen_;
};

// The terminal on standard output at its current size, both frames blank
// at that size. Writes nothing. Fails when the size cannot be read.
base::Expected<Terminal> stdout_terminal();
// The same for the terminal on `fd`.
base::Expected<Terminal> terminal_on(int fd);

// Writes all of `bytes` to `fd`, waiting while it is full.
base::Status write_all_to(int fd, std::string_view bytes);

}  // namespace brelm::tui::terminal
