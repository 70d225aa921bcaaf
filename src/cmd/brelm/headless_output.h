// What `run` shows of a session: the assistant's text on standard output
// (so that it can be piped as the answer) and one line per notable event on
// standard error, in fixed formats. `quiet` removes the informational lines
// but never the answer, an abnormal turn end or an error.
//
// Also the debug rendering of values that several of those lines use:
// records as `Name { field: value, ... }`, texts quoted with escapes
// (base::quote_debug), optionals as Some(..)/None, lists in brackets, JSON
// values as Null, Bool(..), Number(..), String(..), Array [..], Object {..}.
#pragma once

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

  // Standard output and standard error, written unbuffered.
  static std::shared_ptr<HeadlessStreams> process();
  HeadlessStreams(Writer out, Writer err) : out_(std::move(out)), err_(std::move(err)) {}

  void out(std::string_view text);
  void err(std::string_view text);
  // Runs `fn` with standard error held, for a group of lines that belong
  // together; `fn` writes through the given writer.
  void err_group(const std::function<void(const Writer&)>& fn);

 private:
  Writer out_;
  Writer err_;
  std::mutex out_mu_;
  std::mutex err_mu_;
};

// Prints each received event of a headless session. Never fails.
void print_event(HeadlessStreams& streams, const protocol::event::Event& event, bool quiet);

}  // namespace brelm::cmd
