/*
 * Copies each event into owned storage under a mutex, so a test can read it after the emitting
 * call has returned, and builds the one-sink pipeline that feeds those copies.
 */
#include "log/capture.h"

#include <algorithm>

namespace brelm::log {
namespace {

// The pipeline owns the sink; `sink` is a borrowed pointer, valid only while the pipeline lives.
std::unique_ptr<Pipeline> capture_pipeline(std::string_view filter, CaptureSink*& sink) {
  auto pipeline = std::make_unique<Pipeline>();
  auto owned = std::make_unique<CaptureSink>();
  sink = owned.get();
  pipeline->add_sink(Filter::parse_lenient(filter), std::move(owned));
  return pipeline;
}

}  // namespace

std::optional<std::string> CapturedEvent::field(std::string_view key) const {
  auto it = std::find_if(fields.begin(), fields.end(),
                         [&](const Field& f) { return f.key == key; });
  if (it == fields.end()) return std::nullopt;
  return it->value.text();
}

void CaptureSink::write(const Event& event) {
  CapturedEvent copy;
  copy.level = event.level;
  copy.target = std::string(event.target);
  copy.message = std::string(event.message);
  copy.fields.assign(event.fields.begin(), event.fields.end());
  // The walk goes from the innermost span outwards, so inserting at the front leaves the outermost
  // first.
  for (const SpanData* s = event.span; s != nullptr; s = s->parent.get()) {
    copy.spans.insert(copy.spans.begin(), CapturedSpan{s->name, s->fields});
  }
  copy.location = event.location;
  std::lock_guard lock(mu_);
  events_.push_back(std::move(copy));
}

std::vector<CapturedEvent> CaptureSink::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

void CaptureSink::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

// sink_ must be declared before installed_: members initialize in that order, so the null comes
// first and capture_pipeline then overwrites it.
ScopedCapture::ScopedCapture(std::string_view filter)
    : sink_(nullptr), installed_(capture_pipeline(filter, sink_)) {}

}  // namespace brelm::log
