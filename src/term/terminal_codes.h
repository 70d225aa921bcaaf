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
// Reports asked of the terminal while the UI runs, and their end: mouse
// buttons and the wheel in SGR form (1000, 1006), and keys that plain
// bytes cannot tell apart, such as Shift+Enter, as CSI 27;m;c~ (xterm's
// modifyOtherKeys level 1; a terminal without it ignores the request).
inline constexpr std::string_view kReportsOn = "\x1b[?1000h\x1b[?1006h\x1b[>4;1m";
inline constexpr std::string_view kReportsOff = "\x1b[>4;0m\x1b[?1006l\x1b[?1000l";

// What gives the terminal back after the modes were switched on, around
// restoring its saved settings: bracketed paste off first (so nothing
// typed meanwhile arrives wrapped), then, with the settings restored, the
// normal screen and the cursor. The reports asked for go off with the
// bracketed paste.
inline constexpr std::string_view kRestoreBeforeSettings = "\x1b[>4;0m\x1b[?1006l\x1b[?1000l\x1b[?2004l";
static_assert(kRestoreBeforeSettings.substr(0, kReportsOff.size()) == kReportsOff);
inline constexpr std::string_view kRestoreAfterSettings = "\x1b[?1049l\x1b[?25h";

}  // namespace brelm::term
