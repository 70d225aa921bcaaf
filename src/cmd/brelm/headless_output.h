// What `run` shows of a session: the assistant's text on standard output
// (so that it can be piped as the answer) and one line per notable event on
// standard error, in fixed formats. `quiet` removes the informational lines
// but never the answer, an abnormal turn end or an error; an error turn end
// that only repeats the error line before it shows under `verbose`.
//
// Everything shown came from outside (the model, tools, providers): texts
// are written with their terminal controls escaped (base::escape_controls;
// the answer only when standard output is a terminal), and the echo of a
// tool call, a tool result or an assistant block is cut to
// kEchoLimit bytes followed by "… N more bytes". The session log keeps
// every text whole and unchanged.
//
// Also the debug rendering of values that several of those lines use:
// records as `Name { field: value, ... }`, texts quoted with escapes
// (base::quote_debug), optionals as Some(..)/None, lists in brackets, JSON
// values as Null, Bool(..), Number(..), String(..), Array [..], Object {..}.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "json/value.h"
#include "protocol/content.h"
#include "protocol/session.h"
#include "protocol/web.h"

namespace brelm::cmd {

// The most bytes of one echoed value (a tool call's arguments, a tool
// result, an assistant block) shown on standard error.
inline constexpr std::size_t kEchoLimit = 2048;

// `text` cut to kEchoLimit bytes (on a character boundary) followed by
// "… N more bytes", or unchanged when it fits.
std::string echo_capped(std::string text);

// An outside text as an echo line shows it: controls escaped, then capped.
std::string echo_text(std::string_view text);

std::string debug_json(const json::Value& value);
std::string debug_block(const protocol::content::ContentBlock& block);
std::string debug_tool_result(const protocol::ToolResultData& result);

// The two output streams of a headless run. Each write is one whole text
// written while the stream's lock is held, so lines of the event printer
// and of the automatic responders never interleave. Write failures (a
// closed pipe) are ignored. Thread-safe.
class HeadlessStreams {
 public:
  using Writer = std::function<void(std::string_view)>;

  // Standard output and standard error, written unbuffered; the answer's
  // controls are escaped when standard output is a terminal.
  static std::shared_ptr<HeadlessStreams> process();
  HeadlessStreams(Writer out, Writer err, bool out_is_terminal = false)
      : out_(std::move(out)), err_(std::move(err)), out_is_terminal_(out_is_terminal) {}

  // The answer's text, as it streams.
  void answer(std::string_view text);
  void out(std::string_view text);
  void err(std::string_view text);
  // Runs `fn` with standard error held, for a group of lines that belong
  // together; `fn` writes through the given writer.
  void err_group(const std::function<void(const Writer&)>& fn);

 private:
  Writer out_;
  Writer err_;
  const bool out_is_terminal_;
  std::mutex out_mu_;
  std::mutex err_mu_;
};

struct PrintOptions {
  bool quiet = false;    // the answer, abnormal turn ends and errors only
  bool verbose = false;  // also what repeats an earlier line (below)
};

// Prints the received events of a headless session, in order. A finished
// assistant message ends the answer's line on standard output when it
// streamed text. A turn that ends "error" after a step's "[error <code>]"
// line has said why already: its "[turn ended: error]" lines follow only
// when verbose. Never fails.
// Not thread-safe: the one follower of the session prints.
class EventPrinter {
 public:
  EventPrinter(HeadlessStreams& streams, PrintOptions options)
      : streams_(streams), options_(options) {}
  void print(const protocol::event::Event& event);

 private:
  HeadlessStreams& streams_;
  const PrintOptions options_;
  bool error_shown_ = false;  // an "[error …]" line since the turn began
  bool answer_line_open_ = false;  // text on standard output since its last line end
};

}  // namespace brelm::cmd
