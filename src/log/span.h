// Spans: named contexts with fields that enclose events.
//
//   log::Span turn("turn", {{"session", id}});
//   {
//     auto entered = turn.enter();
//     BRELM_DEBUG("brelm::turn", "calling model");   // shown inside "turn"
//   }
//
// A span's parent is the span that was current on the creating thread when
// it was made; the chain from a span to its outermost ancestor is what the
// layouts show and what span directives of a filter match against.
//
// "Current" is per thread: enter() makes a span current until the returned
// guard is destroyed, and guards must be destroyed on the thread that made
// them, in reverse order. A coroutine must not keep a guard across a
// suspension point (it may resume on another thread while the guard still
// marks this thread); it keeps the Span itself and enters it again after
// resuming. Spans are immutable once made and may be shared between
// threads.
//
// When no logging pipeline is installed (or it lets nothing pass), spans
// are empty and cost nothing beyond the check.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/value.h"

namespace brelm::log {

struct SpanData {
  std::string name;
  std::vector<Field> fields;
  std::shared_ptr<const SpanData> parent;  // null for an outermost span
};

class SpanGuard;

class Span {
 public:
  // An empty span: entering it changes nothing.
  Span() = default;
  // A span inside the thread's current span.
  explicit Span(std::string_view name, std::initializer_list<Field> fields = {});
  // A span inside `parent` (for work that continues on another thread or
  // in another task).
  Span(const Span& parent, std::string_view name, std::initializer_list<Field> fields = {});

  // The thread's current span (empty when none is entered).
  static Span current();

  bool empty() const { return data_ == nullptr; }
  const SpanData* data() const { return data_.get(); }

  [[nodiscard]] SpanGuard enter() const;

 private:
  explicit Span(std::shared_ptr<const SpanData> data) : data_(std::move(data)) {}
  std::shared_ptr<const SpanData> data_;
};

// Keeps a span current on this thread while it lives.
class SpanGuard {
 public:
  ~SpanGuard();
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;

 private:
  friend class Span;
  explicit SpanGuard(std::shared_ptr<const SpanData> span);
  std::shared_ptr<const SpanData> span_;
  std::shared_ptr<const SpanData> previous_;
};

namespace detail {
// The innermost span current on this thread, or null.
const SpanData* current_span();
}  // namespace detail

}  // namespace brelm::log
