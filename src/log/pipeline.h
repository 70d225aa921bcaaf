// The process-wide pipeline: sinks, each behind its own filter.
//
// Emitting an event asks interest() first, which rejects an event that no
// sink's filter lets through before any field is built or any text is
// formatted; the macros in log/log.h do that. An event is written by every
// sink whose filter lets it pass; there is no common filter in front.
//
// Until a pipeline is installed, events are lost.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "log/event.h"
#include "log/filter.h"

namespace brelm::log {

class Pipeline {
 public:
  // `clock` stamps the events; the real clock by default.
  explicit Pipeline(std::shared_ptr<const base::Clock> clock = base::real_clock());

  // Adds a sink. At most 32 sinks; a pipeline is complete before it is
  // installed and never changes afterwards.
  void add_sink(Filter filter, std::unique_ptr<Sink> sink);

  // Bit i set: sink i wants an event of this level and target inside the
  // thread's current span.
  std::uint32_t interest(Level level, std::string_view target) const;
  void dispatch(std::uint32_t sinks, const Event& event) const;

  LevelFilter max_level() const { return max_level_; }
  const base::Clock& clock() const { return *clock_; }

 private:
  struct Slot {
    Filter filter;
    std::unique_ptr<Sink> sink;
  };
  std::shared_ptr<const base::Clock> clock_;
  std::vector<Slot> slots_;
  LevelFilter max_level_ = LevelFilter::off;
};

// Makes `pipeline` the process-wide one (null uninstalls) and returns the
// one it replaces. The start-up installs once and never frees it. Freeing a
// replaced pipeline is safe only when no other thread can still be emitting
// through it, which is why only tests swap pipelines (ScopedPipeline).
std::unique_ptr<Pipeline> set_pipeline(std::unique_ptr<Pipeline> pipeline);

// Installs a pipeline for the life of the object, then puts back the one
// it replaced. For tests.
class ScopedPipeline {
 public:
  explicit ScopedPipeline(std::unique_ptr<Pipeline> pipeline);
  ~ScopedPipeline();
  ScopedPipeline(const ScopedPipeline&) = delete;
  ScopedPipeline& operator=(const ScopedPipeline&) = delete;

 private:
  std::unique_ptr<Pipeline> previous_;
};

// Which sinks want an event; false when none does.
struct Interest {
  const Pipeline* pipeline = nullptr;
  std::uint32_t sinks = 0;
  explicit operator bool() const { return sinks != 0; }
};

namespace detail {
// The most verbose level any installed sink may accept (0 when none).
extern std::atomic<std::uint8_t> g_max_level;
extern std::atomic<const Pipeline*> g_pipeline;

inline bool any_sink_interested() {
  return g_max_level.load(std::memory_order_relaxed) != 0;
}
}  // namespace detail

// Cheap for rejected levels (one relaxed load); otherwise consults the
// sinks' filters. Nothing is formatted here.
inline Interest interest(Level level, std::string_view target) {
  if (static_cast<std::uint8_t>(level) > detail::g_max_level.load(std::memory_order_relaxed)) {
    return {};
  }
  const Pipeline* p = detail::g_pipeline.load(std::memory_order_acquire);
  if (p == nullptr) return {};
  return {p, p->interest(level, target)};
}

// Builds the event (time, current span) and hands it to the interested
// sinks. Use after interest() said yes; the macros do.
void emit(const Interest& interest, Level level, std::string_view target,
          SourceLocation location, std::string_view message,
          std::initializer_list<Field> fields = {});

}  // namespace brelm::log
