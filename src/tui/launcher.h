// run_tui: the body of `brelm tui`. Starts the child server, connects to
// it, chooses the session (the one named, the newest of the working
// directory, or a new one), applies a model choice, follows the session
// and the state stream, takes the terminal and runs the event loop; then
// gives the terminal back, closes the connection and stops the child, in
// that order. A failure before the loop kills the child at once.
//
// While the terminal is taken, a signal that ends the process (SIGTERM,
// SIGHUP, a crash) first writes the shutdown line to the child's standard
// input, so that the child stops too, then restores the terminal.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/runtime.h"
#include "base/result.h"
#include "json/value.h"
#include "tui_client/error.h"

namespace brelm::tui {

struct TuiOptions {
  std::filesystem::path cwd;   // empty when it cannot be read
  std::filesystem::path home;  // handed to the child
  std::optional<std::string> session;
  bool continue_session = false;
  std::optional<std::string> model;  // "provider/model"
  std::optional<std::filesystem::path> config;
  std::optional<std::filesystem::path> settings;
  // Shown on the first screen until a key is pressed (a workspace that is
  // the user's home folder, say).
  std::optional<std::string> notice;
};

// Frames are written on `pool`. Errors carry their causes (chain()).
boost::asio::awaitable<base::Result<void, tui_client::ClientError>> run_tui(
    TuiOptions options, async::BlockingPool& pool);

// The session `--continue` opens, from the value of a "session/list"
// answer: among the items whose "cwd" equals `cwd` and that are not
// "blank" (nothing was asked in them), the one with the greatest
// "updated_at" (else "created_at"; 0 when that is not a signed 64-bit
// integer), the later one of equal keys. Nothing when none matches or its
// "session_id" is not a string.
std::optional<std::string> continue_choice(const json::Value& listed, std::string_view cwd);

// Of `ids`, those a "session/list" answer lists as "blank".
std::vector<std::string> blank_sessions(const json::Value& listed, const std::vector<std::string>& ids);

// The refusal in a follow stream's first frame ("session not found
// (session/not-found)"): an "error" frame or a failed outcome; nothing
// for any other frame.
std::optional<std::string> follow_refusal(const json::Value& frame);

// NO_COLOR set to a non-empty value: no colour on screen.
bool no_colour_asked();
// The locale of the environment takes UTF-8 (the first of LC_ALL,
// LC_CTYPE and LANG that is set names it); else the screen is ASCII only.
bool utf8_locale();

}  // namespace brelm::tui
