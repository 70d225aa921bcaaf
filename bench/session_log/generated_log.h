// A session log shaped like a real session, generated in memory for the
// benchmarks that read logs (the session-log codec, the behaviour fold):
// mostly messages (prose, tool calls whose arguments run from 0.2 to 5 KB,
// tool results, now and then a base64 image), the turn and step brackets
// around them, and every other kind at intervals.
//
// BRELM_SESSION_LOG_BENCH_MB sets its size (default 20 MB; use 100 for the
// full comparison).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "session_log/entry.h"

namespace brelm::bench {

class GeneratedLog {
 public:
  // The log, generated once per process.
  static const GeneratedLog& get();

  // Its lines, without line ends. The text stays readable for simdjson's
  // padding past each line's end.
  const std::vector<std::string_view>& lines() const { return lines_; }
  // The bytes of the lines.
  size_t bytes() const { return bytes_; }
  // The lines' records, decoded on first use (not thread-safe).
  const std::vector<session_log::LogEntry>& entries() const;

 private:
  GeneratedLog();

  std::string text_;
  std::vector<std::string_view> lines_;
  size_t bytes_ = 0;
  mutable std::vector<session_log::LogEntry> entries_;
};

}  // namespace brelm::bench
