/*
 * Builds spans as shared nodes linked to their parents and keeps the innermost one of each thread
 * in `t_current`; entering a span swaps that pointer, and the guard's destructor puts the old one
 * back.
 */
#include "log/span.h"

#include "log/pipeline.h"

namespace brelm::log {
namespace {

// Owning pointer so that Span::current() can hand out shared ownership; the
// guards restore it in reverse order.
thread_local std::shared_ptr<const SpanData> t_current;

std::shared_ptr<const SpanData> make_span(std::shared_ptr<const SpanData> parent,
                                          std::string_view name,
                                          std::initializer_list<Field> fields) {
  // Checked before allocating anything; the null result makes the span empty, and a child made
  // from it later has no parent.
  if (!detail::any_sink_interested()) return nullptr;
  auto data = std::make_shared<SpanData>();
  data->name = std::string(name);
  data->fields.assign(fields.begin(), fields.end());
  data->parent = std::move(parent);
  return data;
}

}  // namespace

Span::Span(std::string_view name, std::initializer_list<Field> fields)
    : data_(make_span(t_current, name, fields)) {}

Span::Span(const Span& parent, std::string_view name, std::initializer_list<Field> fields)
    : data_(make_span(parent.data_, name, fields)) {}

Span Span::current() { return Span(t_current); }

SpanGuard Span::enter() const { return SpanGuard(data_); }

SpanGuard::SpanGuard(std::shared_ptr<const SpanData> span) : span_(std::move(span)) {
  // The destructor tests the same `span_`, so a guard of an empty span neither saves nor restores.
  if (span_) previous_ = std::exchange(t_current, span_);
}

SpanGuard::~SpanGuard() {
  if (span_) t_current = std::move(previous_);
}

namespace detail {
const SpanData* current_span() { return t_current.get(); }
}  // namespace detail

}  // namespace brelm::log
