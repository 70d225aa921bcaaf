// An event as the sinks see it, and the sink interface.
#pragma once

#include <span>
#include <string_view>

#include "base/clock.h"
#include "log/level.h"
#include "log/span.h"
#include "log/value.h"

namespace brelm::log {

struct SourceLocation {
  const char* file = "";
  int line = 0;
};

// Borrowed view of one event: valid only during Sink::write; a sink that
// keeps anything copies it.
struct Event {
  base::WallTime time;
  Level level = Level::info;
  std::string_view target;  // module path of the emitter, e.g. "brelm::app"
  std::string_view message;
  std::span<const Field> fields;
  const SpanData* span = nullptr;  // innermost enclosing span, or null
  SourceLocation location;
};

// Receives the events its filter lets through.
// Thread-safety: write() is called concurrently from every emitting thread.
// It must not throw; a sink that cannot write loses the event.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Event& event) = 0;
};

}  // namespace brelm::log
