// What a real terminal makes of our bytes: tmux (installed by
// scripts/install-deps) runs a detached pane of a given size that prints
// the bytes, and its screen is read back with capture-pane. Tests use it
// to check that our cell widths agree with the terminal's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "term/style.h"

namespace brelm::term::testing {

// A line as its spans, joined by "|": each span's text, then its style in
// braces unless plain: r g y c d for the colours red, green, yellow, cyan
// and dark gray (? for others), then b i u r for bold, italic,
// underlined, reversed. {"  • ", {"a" bold}} is "  • |a{b}".
std::string describe_line(const Line& line);
std::vector<std::string> describe_lines(const std::vector<Line>& lines);

// Runs a shell command line; true when it exited with 0. Its standard
// output is appended to `out` when given.
bool run_shell(const std::string& command, std::string* out);

// True when a tmux program can be run.
bool have_tmux();

// The rows of a width × height tmux pane after it printed `bytes`, each
// without trailing spaces. The pane is read until its rows equal `expect`
// or 10 seconds have passed (tmux parses what it reads in its own time);
// the last reading is returned. Nullopt when tmux could not be started.
std::optional<std::vector<std::string>> tmux_screen(std::string_view bytes, uint16_t width,
                                                    uint16_t height,
                                                    const std::vector<std::string>& expect);

// `text` without the spaces at its end.
std::string trim_end_spaces(std::string_view text);

}  // namespace brelm::term::testing
