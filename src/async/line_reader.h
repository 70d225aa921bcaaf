// Lines of a descriptor the runtime cannot wait on (a process's stdin: a
// pipe, a terminal or a regular file), read by a plain thread of its own.
//
//   Receiver<InputLine> lines = spawn_line_reader(STDIN_FILENO, {.max_line = 64 * 1024});
//   while (std::optional<InputLine> item = co_await lines.recv()) ...
//
// The thread reads with read(2) and leaves the descriptor's flags alone
// (O_NONBLOCK would change a descriptor the parent process shares, and
// epoll refuses regular files); a descriptor that another process left
// non-blocking is read as a blocking one (a read that would block waits
// for the descriptor to be readable). It is detached, never joined: a read
// of a pipe that stays open must not hold up the end of the process. It
// ends after handing over the end of input or a read error, or at its next
// hand-off once the receiver is gone. Items go through a bounded channel,
// so a slow consumer stops the reading rather than filling memory.
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "async/channel.h"

namespace brelm::async {

struct InputLine {
  enum class Kind {
    kLine,       // `text`: the raw bytes up to and including the line feed
                 // (the last line of the input may lack it); not checked
                 // for UTF-8
    kOversized,  // a line longer than max_line; its bytes are skipped
    kError,      // a read failed (`error`: the errno); the last item
    kEnd,        // end of input; the last item
  };
  Kind kind = Kind::kLine;
  std::string text;
  int error = 0;
  // kLine: what LineReaderOptions::on_line made of it (empty without one),
  // so that a line looked into early is not read twice.
  std::any note;
};

struct LineReaderOptions {
  // A longer line, line feed included, becomes one kOversized item.
  std::size_t max_line = 64 * 1024;
  // Items queued before the reading thread waits.
  std::size_t capacity = 16;
  // Bytes of lines the thread reads on and keeps, in order, while the
  // queue is full (0: none), so that on_line sees a line that waits behind
  // many short ones; past it the thread waits for room.
  std::size_t read_ahead = 0;
  // Called once, on a thread of the reader's, as soon as no more input
  // will come: the end of input or a read error (before that last item is
  // handed over, which may wait for room), or earlier, when the writing
  // end hangs up while lines it wrote still wait to be read (a pipe's last
  // writer closed, a socket's peer shut its side, a terminal hung up: a
  // second thread polls for that). A consumer that waits elsewhere learns
  // it although lines before the end are still queued.
  std::function<void()> on_end = nullptr;
  // Called on the reading thread with each whole line as soon as it is
  // read, before it is handed over (which may wait for room): a consumer
  // busy elsewhere can still learn of a line that must not wait its turn.
  // What it returns goes with the line (InputLine::note).
  std::function<std::any(std::string_view line)> on_line = nullptr;
};

// Starts the reading thread on `fd`, which it does not close. An
// interrupted read is retried.
Receiver<InputLine> spawn_line_reader(int fd, LineReaderOptions options = {});

}  // namespace brelm::async
