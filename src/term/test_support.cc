/*
 * Renders text for comparison in tests: styled lines become compact strings, and raw terminal
 * bytes become the rows a tmux pane shows for them. For the second, tmux_screen writes the bytes
 * to a file in a fresh temporary directory, starts a private tmux server there through run_shell,
 * and polls the pane until it matches. The server is stopped before its directory is removed.
 */
#include "term/test_support.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace brelm::term::testing {
namespace {

// A newline ends a row, so a final one adds no empty row, while empty rows in between are kept:
// "ab  \n\ncd\n" gives "ab", "" and "cd".
std::vector<std::string> split_rows(const std::string& text) {
  std::vector<std::string> rows;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    rows.push_back(trim_end_spaces(std::string_view(text).substr(start, end - start)));
    start = end + 1;
  }
  return rows;
}

// tmux with its own server socket in `dir`, no user configuration, a
// UTF-8 locale and outside any tmux the tests may run in.
std::string tmux(const std::filesystem::path& dir) {
  return "env -u TMUX LANG=C.UTF-8 LC_ALL=C.UTF-8 tmux -u -S '" + (dir / "sock").string() +
         "' -f '" + (dir / "tmux.conf").string() + "' ";
}

}  // namespace

bool run_shell(const std::string& command, std::string* out) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char chunk[4096];
  std::size_t n;
  // Reads to the end even when `out` is null, so the command never stalls on a full pipe.
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
    if (out) out->append(chunk, n);
  }
  const int status = ::pclose(pipe);
  // A command killed by a signal has no exit status and counts as failed.
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}


std::string describe_line(const Line& line) {
  std::string out;
  for (std::size_t i = 0; i < line.spans.size(); ++i) {
    const Span& s = line.spans[i];
    if (i) out += '|';
    out += s.text;
    std::string code;
    if (s.style.fg) {
      switch (*s.style.fg) {
        case kRed: code += 'r'; break;
        case kGreen: code += 'g'; break;
        case kYellow: code += 'y'; break;
        case kCyan: code += 'c'; break;
        case kDarkGray: code += 'd'; break;
        default: code += '?'; break;
      }
    }
    if (s.style.bold) code += 'b';
    if (s.style.italic) code += 'i';
    if (s.style.underlined) code += 'u';
    if (s.style.reversed) code += 'r';
    // The colour letter comes first: a red bold "x" becomes "x{rb}".
    if (!code.empty()) out += "{" + code + "}";
  }
  return out;
}

std::vector<std::string> describe_lines(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const Line& l : lines) out.push_back(describe_line(l));
  return out;
}

std::string trim_end_spaces(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == ' ') --end;
  return std::string(text.substr(0, end));
}

bool have_tmux() { return run_shell("tmux -V >/dev/null 2>&1", nullptr); }

std::optional<std::vector<std::string>> tmux_screen(std::string_view bytes, uint16_t width,
                                                    uint16_t height,
                                                    const std::vector<std::string>& expect) {
  // A writable array, because mkdtemp replaces the X's in place.
  char dir_template[] = "/tmp/brelm-tmux-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return std::nullopt;
  const std::filesystem::path dir = dir_template;
  {
    // Each temporary stream closes at the end of its statement, so both files are complete before
    // tmux reads them.
    std::ofstream(dir / "frame", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The status line would otherwise take one of the pane's rows.
    std::ofstream(dir / "tmux.conf") << "set -g status off\n";
  }
  const std::string t = tmux(dir);
  std::optional<std::vector<std::string>> screen;
  // The sleep keeps the pane open after cat ends; without it the session would close before it
  // could be captured.
  const std::string start = t + "new-session -d -x " + std::to_string(width) + " -y " +
                            std::to_string(height) + " \"cat '" + (dir / "frame").string() +
                            "'; exec sleep 600\" 2>/dev/null";
  if (run_shell(start, nullptr)) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      std::string text;
      if (run_shell(t + "capture-pane -p 2>/dev/null", &text)) {
        std::vector<std::string> rows = split_rows(text);
        // capture-pane prints every row; drop the empty ones at the end as
        // the expectation has them trimmed too.
        rows.resize(height);
        screen = std::move(rows);
        // Padded to the pane's height like the reading: with height 3, {"a"} is compared as {"a",
        // "", ""}.
        std::vector<std::string> want = expect;
        want.resize(height);
        if (*screen == want) break;
      }
      // Checked after a reading, so at least one is tried; a failed capture is retried and leaves
      // the previous reading in place.
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run_shell(t + "kill-server 2>/dev/null", nullptr);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return screen;
}

}  // namespace brelm::term::testing
