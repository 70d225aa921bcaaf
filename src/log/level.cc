/*
 * Turns a level into its upper-case name and reads a filter threshold from text.
 */
#include "log/level.h"

#include <array>
#include <cctype>

namespace brelm::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  // Reached only by a value that is none of the enumerators.
  return "TRACE";
}

std::optional<LevelFilter> parse_level_filter(std::string_view text) {
  // The size test comes first, so empty text is never indexed and "12" is refused.
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') {
    return static_cast<LevelFilter>(text[0] - '0');
  }
  // The index becomes the LevelFilter value, so the order must match the enum: "warn" is at 2.
  static constexpr std::array<std::string_view, 6> kNames = {"off", "error", "warn",
                                                             "info", "debug", "trace"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    const std::string_view name = kNames[i];
    if (name.size() != text.size()) continue;
    bool same = true;
    for (std::size_t j = 0; j < name.size() && same; ++j) {
      // tolower is undefined for negative values, hence the cast.
      same = std::tolower(static_cast<unsigned char>(text[j])) == name[j];
    }
    if (same) return static_cast<LevelFilter>(i);
  }
  return std::nullopt;
}

}  // namespace brelm::log
