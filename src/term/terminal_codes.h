// The control sequences the terminal UI writes (xterm's; every terminal
// in use takes them: xterm-compatible ones, tmux, VTE). ESC is 0x1B.
#pragma once

#include <string_view>

namespace brelm::term {

inline constexpr std::string_view kEnterAlternateScreen = "\x1b[?1049h";
inline constexpr std::string_view kLeaveAlternateScreen = "\x1b[?1049l";
inline constexpr std::string_view kBracketedPasteOn = "\x1b[?2004h";
inline constexpr std::string_view kBracketedPasteOff = "\x1b[?2004l";
inline constexpr std::string_view kShowCursor = "\x1b[?25h";
inline constexpr std::string_view kHideCursor = "\x1b[?25l";
inline constexpr std::string_view kResetStyle = "\x1b[0m";
inline constexpr std::string_view kClearScreen = "\x1b[2J";

// What gives the terminal back after the modes were switched on, around
// restoring its saved settings: bracketed paste off first (so nothing
// typed meanwhile arrives wrapped), then, with the settings restored, the
// normal screen and the cursor.
inline constexpr std::string_view kRestoreBeforeSettings = kBracketedPasteOff;
inline constexpr std::string_view kRestoreAfterSettings = "\x1b[?1049l\x1b[?25h";

}  // namespace brelm::term
