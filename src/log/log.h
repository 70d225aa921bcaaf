// Emitting events.
//
//   BRELM_INFO("brelm::app", "server listening", {{"port", port}});
//   BRELM_WARN("telemetry", fmt::format("telemetry: cannot reach {} -- dropping", host));
//   BRELM_DEBUG("brelm::turn", "tool call finished",
//               {{"tool", name}, {"elapsed", log::display(elapsed)}});
//
// The first argument is the target (the module path of the emitting code),
// then the message, then optionally the fields. The message and the fields
// are evaluated only when some sink's filter lets the event through, so an
// event that is filtered out costs one level check (and, when the level
// could pass, a walk over the filter directives) and never formats
// anything.
#pragma once

#include "log/pipeline.h"
#include "log/span.h"
#include "log/value.h"

#define BRELM_LOG(level, target, ...)                                              \
  do {                                                                             \
    if (const auto brelm_log_interest_ = ::brelm::log::interest((level), (target))) \
      ::brelm::log::emit(brelm_log_interest_, (level), (target),                   \
                         ::brelm::log::SourceLocation{__FILE__, __LINE__}, __VA_ARGS__); \
  } while (false)

#define BRELM_ERROR(target, ...) BRELM_LOG(::brelm::log::Level::error, target, __VA_ARGS__)
#define BRELM_WARN(target, ...) BRELM_LOG(::brelm::log::Level::warn, target, __VA_ARGS__)
#define BRELM_INFO(target, ...) BRELM_LOG(::brelm::log::Level::info, target, __VA_ARGS__)
#define BRELM_DEBUG(target, ...) BRELM_LOG(::brelm::log::Level::debug, target, __VA_ARGS__)
#define BRELM_TRACE(target, ...) BRELM_LOG(::brelm::log::Level::trace, target, __VA_ARGS__)
