// Fuzz entry point of the session-log line reader: any bytes as one line.
// A line that reads must write back to a canonical line that reads to the
// same record and writes to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "session_log/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brelm::session_log;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto entry = read_log_entry(line);
  if (!entry) return 0;
  std::string once = write_log_entry(*entry);
  auto again = read_log_entry(once);
  if (!again || !(*again == *entry) || write_log_entry(*again) != once) __builtin_trap();
  return 0;
}
