// The three layouts of a log line and the colour rule.
//
//   pretty   human-readable, several lines per event:
//              "  <time> <LEVEL> <target>: <message>, key: value, ..."
//              "    at <file>:<line>"          (only with show_source)
//              "    in <span> with key: value" (one per span, innermost first)
//              ""                              (a blank line between events)
//   compact  one line: "<time> <LEVEL> <outer>:<inner>: <target>: <message>
//            key=value ... <span fields>"
//   json     one object per line, keys in this order: "timestamp", "level",
//            "fields" (with "message" first), "target", and for events
//            inside spans "span" (the innermost) and "spans" (outermost
//            first); each span is an object with "name" and its fields.
//
// Times are RFC 3339 in UTC with microseconds. Strings are quoted with
// escapes in pretty and compact, display values are not. JSON never has
// colour. All functions are pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "log/event.h"

namespace brelm::log {

enum class LogFormat : std::uint8_t { pretty, json, compact };

// "pretty", "json", "compact".
std::string_view to_string(LogFormat format);
// The exact words above; anything else is nullopt.
std::optional<LogFormat> parse_log_format(std::string_view text);

struct FormatOptions {
  LogFormat format = LogFormat::pretty;
  bool colour = false;       // ignored by json
  bool show_source = false;  // used by pretty only
};

// Appends the text of `event` (ending in a line feed) to `out`.
void format_event(const Event& event, const FormatOptions& options, std::string& out);

// Whether layouts may use colour, given the value of NO_COLOR (null when
// the variable is unset): yes when it is unset, empty or not valid UTF-8.
bool colour_allowed(const char* no_color);

// When the log sinks colour their lines (`--color`).
enum class ColourChoice : std::uint8_t {
  automatic,  // the console on a terminal, unless NO_COLOR says no; never a file
  always,     // both sinks, whatever the stream is and NO_COLOR says
  never,
};
// "auto", "always", "never"; anything else is nullopt.
std::optional<ColourChoice> parse_colour_choice(std::string_view text);

// Whether the console sink colours its lines: `terminal` tells whether its
// stream is a terminal, `no_color` is NO_COLOR's value (null when unset).
bool console_colour(ColourChoice choice, bool terminal, const char* no_color);
// Whether the file sink does: only when asked to always. A log file is read
// by editors and tools that show escape sequences raw.
bool file_colour(ColourChoice choice);

// "2025-03-14T12:34:56.123456Z".
std::string rfc3339_micros(base::WallTime time);
// The UTC date of `time`: "2025-03-14".
std::string utc_date(base::WallTime time);

}  // namespace brelm::log
