// The console sink: formats on the emitting thread and writes each event's
// whole text to standard error in one locked write, so that the texts of
// concurrent events never interleave.
#pragma once

#include <functional>
#include <string_view>

#include "log/event.h"
#include "log/format.h"

namespace brelm::log {

// Writes `text` to standard error under the stdio lock of stderr. Errors
// are ignored. Thread-safe.
void write_stderr(std::string_view text);

using TextOutput = std::function<void(std::string_view)>;

class ConsoleSink final : public Sink {
 public:
  // `out` receives each event's complete text (standard error unless a
  // test swaps it); it must be thread-safe.
  explicit ConsoleSink(FormatOptions options, TextOutput out = write_stderr);
  void write(const Event& event) override;

 private:
  FormatOptions options_;
  TextOutput out_;
};

}  // namespace brelm::log
