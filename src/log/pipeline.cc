#include "log/pipeline.h"

#include <algorithm>
#include <cassert>

namespace brelm::log {

namespace detail {
std::atomic<std::uint8_t> g_max_level{0};
std::atomic<const Pipeline*> g_pipeline{nullptr};
}  // namespace detail

namespace {
// Owns the installed pipeline. A plain pointer rather than a static
// unique_ptr: threads may still log while the process runs its static
// destructors, so the installed pipeline is never freed at exit.
std::atomic<Pipeline*> g_owned{nullptr};
}  // namespace

Pipeline::Pipeline(std::shared_ptr<const base::Clock> clock) : clock_(std::move(clock)) {}

void Pipeline::add_sink(Filter filter, std::unique_ptr<Sink> sink) {
  assert(slots_.size() < 32);
  max_level_ = std::max(max_level_, filter.max_level());
  slots_.push_back(Slot{std::move(filter), std::move(sink)});
}

std::uint32_t Pipeline::interest(Level level, std::string_view target) const {
  const SpanData* span = detail::current_span();
  std::uint32_t sinks = 0;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].filter.enabled(level, target, span)) sinks |= std::uint32_t{1} << i;
  }
  return sinks;
}

void Pipeline::dispatch(std::uint32_t sinks, const Event& event) const {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if ((sinks & (std::uint32_t{1} << i)) == 0) continue;
    try {
      slots_[i].sink->write(event);
    } catch (...) {
      // A sink that fails loses the event; logging never stops the caller.
    }
  }
}

std::unique_ptr<Pipeline> set_pipeline(std::unique_ptr<Pipeline> pipeline) {
  // Lower the level gate first so that no new event reaches a pipeline on
  // its way out; raise it only after the new one is published.
  detail::g_max_level.store(0, std::memory_order_relaxed);
  Pipeline* raw = pipeline.release();
  detail::g_pipeline.store(raw, std::memory_order_release);
  std::unique_ptr<Pipeline> previous(g_owned.exchange(raw));
  if (raw != nullptr) {
    detail::g_max_level.store(static_cast<std::uint8_t>(raw->max_level()),
                              std::memory_order_release);
  }
  return previous;
}

ScopedPipeline::ScopedPipeline(std::unique_ptr<Pipeline> pipeline)
    : previous_(set_pipeline(std::move(pipeline))) {}

ScopedPipeline::~ScopedPipeline() { set_pipeline(std::move(previous_)); }

void emit(const Interest& interest, Level level, std::string_view target,
          SourceLocation location, std::string_view message,
          std::initializer_list<Field> fields) {
  if (!interest) return;
  Event event;
  event.time = interest.pipeline->clock().now();
  event.level = level;
  event.target = target;
  event.message = message;
  event.fields = std::span<const Field>(fields.begin(), fields.size());
  event.span = detail::current_span();
  event.location = location;
  interest.pipeline->dispatch(interest.sinks, event);
}

}  // namespace brelm::log
