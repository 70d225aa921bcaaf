// Filter texts come from config.yaml: whatever a user writes must parse or
// fail cleanly, and a parsed filter must answer for any event.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "log/filter.h"
#include "log/format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brelm::log;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Filter filter = parse_log_filter(text, "info", [](std::string_view) {});
  SpanData outer{"session", {{"id", "abc"}, {"n", 3}}, nullptr};
  for (Level level : {Level::error, Level::info, Level::trace}) {
    (void)filter.enabled(level, "brelm::app", nullptr);
    (void)filter.enabled(level, text, &outer);
  }
  // The same bytes as a message must format in every layout.
  Event event;
  event.target = "brelm::fuzz";
  event.message = text;
  std::string out;
  for (LogFormat f : {LogFormat::pretty, LogFormat::compact, LogFormat::json}) {
    format_event(event, FormatOptions{f, true, true}, out);
  }
  return 0;
}
