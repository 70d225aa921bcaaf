// A terminal device's settings and size, over termios and TIOCGWINSZ.
// Raw mode is the settings of cfmakeraw: no echo, no line editing, no
// signals from keys, no output processing, 8-bit characters, reads
// returning as soon as one byte is there.
#pragma once

#include <termios.h>

#include <cstdint>

#include "base/error.h"

namespace brelm::term {

struct TerminalSize {
  uint16_t columns = 0;
  uint16_t rows = 0;
  friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

bool is_terminal(int fd);

// The settings in force on `fd` (to restore them later).
base::Expected<termios> read_settings(int fd);
// `fd` in raw mode, from the settings `saved` (read before).
base::Status enter_raw_mode(int fd, const termios& saved);
// `settings` in force on `fd` again, at once.
base::Status restore_settings(int fd, const termios& settings);

base::Expected<TerminalSize> terminal_size(int fd);

}  // namespace brelm::term
