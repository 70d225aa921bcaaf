/*
 * Each action on the screen becomes one tmux command line, built and run by tmux(), and what the
 * tests see is its standard output. A private temporary directory ties the calls together: the
 * constructor writes the configuration there, each call names the socket in it, and the destructor
 * stops the server before removing it.
 */
#include "tests/support/tmux_screen.h"

#include <stdlib.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "term/test_support.h"

namespace brelm::testing {

// A quote cannot be escaped inside single quotes, so each one closes the string, adds \' and opens
// it again: it's becomes 'it'\''s'. An empty word gives '', which still counts as an argument.
std::string shell_word(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

namespace {

// Blank rows between text are kept and those at the end dropped: "a  \n\nb\n\n" gives "a\n\nb".
std::string trimmed_rows(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out += term::testing::trim_end_spaces(std::string_view(text).substr(start, end - start));
    out += '\n';
    start = end + 1;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

TmuxScreen::TmuxScreen(uint16_t width, uint16_t height, const std::string& command) {
  char dir_template[] = "/tmp/brelm-tmux-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  dir_ = dir_template;
  // The temporary stream closes at the end of this statement, so the file is written out before
  // tmux starts and reads it.
  std::ofstream(dir_ / "tmux.conf") << "set -g status off\nset -g remain-on-exit on\n"
                                       "set -g default-terminal xterm-256color\n"
                                       "set -g history-limit 0\n";
  // The command is quoted twice, here for sh -c and again in tmux() for the shell that runs tmux.
  std::string out = tmux({"new-session", "-d", "-x", std::to_string(width), "-y",
                          std::to_string(height), "sh -c " + shell_word(command)});
  (void)out;
}

TmuxScreen::~TmuxScreen() {
  // Empty when mkdtemp failed: no server was started and there is nothing to remove.
  if (dir_.empty()) return;
  tmux({"kill-server"});
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TmuxScreen::tmux(const std::vector<std::string>& args) {
  std::string command = "env -u TMUX LANG=C.UTF-8 LC_ALL=C.UTF-8 tmux -u -S " +
                        shell_word((dir_ / "sock").string()) + " -f " +
                        shell_word((dir_ / "tmux.conf").string());
  for (const std::string& a : args) command += " " + shell_word(a);
  command += " 2>/dev/null";
  std::string out;
  term::testing::run_shell(command, &out);
  return out;
}

void TmuxScreen::keys(const std::vector<std::string>& names) {
  std::vector<std::string> args = {"send-keys"};
  args.insert(args.end(), names.begin(), names.end());
  tmux(args);
}

// With -l tmux does not look for key names, so "Enter" types five letters.
void TmuxScreen::type(std::string_view text) { tmux({"send-keys", "-l", std::string(text)}); }

std::string TmuxScreen::capture(bool escapes) {
  std::vector<std::string> args = {"capture-pane", "-p"};
  if (escapes) args.push_back("-e");
  return trimmed_rows(tmux(args));
}

bool TmuxScreen::wait_until(const std::function<bool(const std::string&)>& pred,
                            std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The screen is checked before the clock, so even a zero limit gets one look.
    if (pred(capture())) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool TmuxScreen::wait_for(std::string_view text, std::chrono::seconds limit) {
  return wait_until([&](const std::string& screen) { return screen.find(text) != std::string::npos; },
                    limit);
}

std::string TmuxScreen::display(std::string_view format) {
  std::string out = tmux({"display-message", "-p", std::string(format)});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void TmuxScreen::resize(uint16_t width, uint16_t height) {
  tmux({"resize-window", "-x", std::to_string(width), "-y", std::to_string(height)});
}

}  // namespace brelm::testing
