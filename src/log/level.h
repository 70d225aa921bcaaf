// Severity of an event and the threshold a filter directive sets.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brelm::log {

// Severity of an event, most severe first. The numeric values order the
// levels so that "passes a threshold" is one integer comparison.
enum class Level : std::uint8_t { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// The most verbose level a directive lets through; `off` lets nothing pass.
// Numbered 0 (off) to 5 (trace), which is also how numeric levels in filter
// texts are read.
enum class LevelFilter : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

constexpr bool allows(LevelFilter filter, Level level) {
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter);
}

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// Reads "off", "error", "warn", "info", "debug", "trace" (any case) or a
// single digit 0 to 5. Nothing else is a level.
std::optional<LevelFilter> parse_level_filter(std::string_view text);

}  // namespace brelm::log
