// The input of the trace's fuzz entry points: any bytes as a session log,
// one record per line; the lines the session-log reader accepts, in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "session_log/codec.h"

namespace brelm::trace::fuzz {

inline std::vector<session_log::LogEntry> log_entries(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<session_log::LogEntry> entries;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    auto entry = session_log::read_log_entry(text.substr(0, end));
    if (entry) entries.push_back(std::move(*entry));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return entries;
}

}  // namespace brelm::trace::fuzz
