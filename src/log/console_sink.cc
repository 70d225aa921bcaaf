/*
 * Formats an event into one string and hands it to the output function in a single call.
 */
#include "log/console_sink.h"

#include <cstdio>
#include <string>

namespace brelm::log {

void write_stderr(std::string_view text) {
  // Held across both calls, so no other thread's text gets between write and flush.
  flockfile(stderr);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  funlockfile(stderr);
}

ConsoleSink::ConsoleSink(FormatOptions options, TextOutput out)
    : options_(options), out_(std::move(out)) {}

void ConsoleSink::write(const Event& event) {
  std::string text;
  format_event(event, options_, text);
  out_(text);
}

}  // namespace brelm::log
