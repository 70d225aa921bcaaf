// Capturing events in tests.
//
//   log::ScopedCapture capture;            // every event, trace and up
//   run_the_code();
//   auto events = capture.events();
//   EXPECT_EQ(events[0].target, "brelm::app");
//   EXPECT_EQ(events[0].field("port"), "8080");
//
// ScopedCapture installs a pipeline whose only sink records owned copies
// of the events, and puts the previous pipeline back when it goes. Install
// it before starting threads that log and destroy it after they stopped.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/event.h"
#include "log/filter.h"
#include "log/pipeline.h"

namespace brelm::log {

struct CapturedSpan {
  std::string name;
  std::vector<Field> fields;
};

struct CapturedEvent {
  Level level = Level::info;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  std::vector<CapturedSpan> spans;  // outermost first
  SourceLocation location;

  // The text of the field `key` (Value::text), or nullopt when absent.
  std::optional<std::string> field(std::string_view key) const;
};

// Thread-safe.
class CaptureSink final : public Sink {
 public:
  void write(const Event& event) override;
  std::vector<CapturedEvent> events() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<CapturedEvent> events_;
};

class ScopedCapture {
 public:
  // `filter` decides what is captured; everything by default.
  explicit ScopedCapture(std::string_view filter = "trace");
  std::vector<CapturedEvent> events() const { return sink_->events(); }
  void clear() { sink_->clear(); }

 private:
  CaptureSink* sink_;  // owned by the installed pipeline
  ScopedPipeline installed_;
};

}  // namespace brelm::log
