// A terminal program as a person sees it: tmux runs `command` in a
// detached pane of a given size on a server of its own (its own socket,
// no user configuration, a UTF-8 locale), keys go in with send-keys and
// the screen comes back with capture-pane. The pane stays after its
// command ends (remain-on-exit), so a test reads what was left on it.
// The server is killed when the value goes.
//
//   TmuxScreen t(80, 24, "brelm tui");
//   ASSERT_TRUE(t.wait_for("connected"));
//   t.type("hello"); t.keys({"Enter"});
//
// Not thread-safe: one test thread drives a screen.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::testing {

// `word` as one word of a POSIX shell command line (single-quoted).
std::string shell_word(std::string_view word);

class TmuxScreen {
 public:
  // Starts `command` (run by sh -c) in a width × height pane; `dir` holds
  // the socket and the configuration. Fails the test when tmux cannot
  // start.
  TmuxScreen(uint16_t width, uint16_t height, const std::string& command);
  ~TmuxScreen();
  TmuxScreen(const TmuxScreen&) = delete;
  TmuxScreen& operator=(const TmuxScreen&) = delete;

  // Key names as tmux knows them ("Enter", "Escape", "C-c", "Space").
  void keys(const std::vector<std::string>& names);
  // Text typed literally.
  void type(std::string_view text);
  // The pane's rows without trailing spaces, joined by "\n"; with
  // `escapes`, the attributes and colours as escape sequences.
  std::string capture(bool escapes = false);
  // Polls the screen until it holds `text` (or `pred` holds), at most
  // `limit`; true when it did.
  bool wait_for(std::string_view text, std::chrono::seconds limit = std::chrono::seconds(60));
  bool wait_until(const std::function<bool(const std::string&)>& pred,
                  std::chrono::seconds limit = std::chrono::seconds(60));
  // tmux's own formats of the pane ("#{alternate_on}", "#{pane_pid}").
  std::string display(std::string_view format);
  void resize(uint16_t width, uint16_t height);
  // Any other tmux command (its words), e.g. {"paste-buffer", "-p"}; its
  // standard output.
  std::string tmux(const std::vector<std::string>& args);

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace brelm::testing
