/*
 * Turns a log event into text in one of three layouts and decides whether a sink may colour its
 * lines. format_event picks the layout function, which appends straight to the caller's string.
 * Pretty and compact write through a Styler and render values with `shown`; JSON has its own small
 * writers for strings, values, members and spans. Spans are reached by following parent pointers
 * from the innermost one, so the event's span must stay alive during the call. There is no shared
 * mutable state here; the output string is the only thing changed.
 */
#include "log/format.h"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "base/escape.h"
#include "base/json_string.h"
#include "base/time_format.h"
#include "base/utf8.h"
#include "log/filter.h"

namespace brelm::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::error: return "\x1b[31m";
    case Level::warn: return "\x1b[33m";
    case Level::info: return "\x1b[32m";
    case Level::debug: return "\x1b[34m";
    case Level::trace: return "\x1b[35m";
  }
  // Reached only for a value outside the enumerators; the level is then written without a colour
  // of its own.
  return "";
}

// Writes `text` wrapped in `style` when colour is on.
class Styler {
 public:
  // Keeps a reference to the output string, so a Styler must not outlive it.
  Styler(std::string& out, bool colour) : out_(out), colour_(colour) {}
  // Each styled piece ends with a full reset, so styles neither nest nor leak into the plain text
  // that follows. The text is the same with and without colour.
  void put(std::string_view style, std::string_view text) {
    if (colour_) {
      out_ += style;
      out_ += text;
      out_ += kReset;
    } else {
      out_ += text;
    }
  }
  void plain(std::string_view text) { out_ += text; }

 private:
  std::string& out_;
  bool colour_;
};

// Right-aligned in five columns, the way level words line up.
std::string padded_level(Level level) {
  return fmt::format("{:>5}", level_name(level));
}

// Messages often quote outside text (a provider's error, a file name); the
// human-readable layouts go to terminals, so their controls are escaped
// there (line breaks kept). The JSON layout escapes them itself.

// The value as the human-readable layouts show it.
std::string shown(const Value& v) {
  return v.kind() == Value::Kind::string ? base::quote_debug(v.as_text()) : v.text();
}

// Spans of an event, outermost first.
std::vector<const SpanData*> span_chain(const SpanData* innermost) {
  std::vector<const SpanData*> chain;
  for (const SpanData* s = innermost; s != nullptr; s = s->parent.get()) chain.push_back(s);
  return {chain.rbegin(), chain.rend()};
}

// Walks the parent links directly rather than through span_chain, because this layout lists the
// innermost span first.
void format_pretty(const Event& e, const FormatOptions& o, std::string& out) {
  Styler s(out, o.colour);
  s.plain("  ");
  s.put(kDim, rfc3339_micros(e.time));
  s.plain(" ");
  s.put(level_colour(e.level), padded_level(e.level));
  s.plain(" ");
  s.put(kBold, e.target);
  s.plain(": ");
  s.plain(base::escape_controls(e.message));
  for (const Field& f : e.fields) {
    s.plain(", ");
    s.put(kItalic, f.key);
    s.plain(": ");
    s.plain(shown(f.value));
  }
  s.plain("\n");
  if (o.show_source) {
    s.plain("    ");
    s.put(kDim, "at");
    s.plain(fmt::format(" {}:{}\n", e.location.file, e.location.line));
  }
  for (const SpanData* span = e.span; span != nullptr; span = span->parent.get()) {
    s.plain("    ");
    s.put(kDim, "in");
    s.plain(" ");
    s.put(kBold, span->name);
    // The first field follows "with" after a blank and later ones after a comma: fields a=1 and
    // b=2 give " with a: 1, b: 2". A span without fields ends after its name.
    const char* sep = " ";
    if (!span->fields.empty()) {
      s.plain(" ");
      s.put(kDim, "with");
    }
    for (const Field& f : span->fields) {
      s.plain(sep);
      s.put(kItalic, f.key);
      s.plain(": ");
      s.plain(shown(f.value));
      sep = ", ";
    }
    s.plain("\n");
  }
  // The blank line that separates this event from the next.
  s.plain("\n");
}

void put_compact_fields(Styler& s, const std::vector<Field>& fields) {
  for (const Field& f : fields) {
    s.plain(" ");
    s.put(kItalic, f.key);
    s.put(kDim, "=");
    s.plain(shown(f.value));
  }
}

void format_compact(const Event& e, const FormatOptions& o, std::string& out) {
  Styler s(out, o.colour);
  s.put(kDim, rfc3339_micros(e.time));
  s.plain(" ");
  s.put(level_colour(e.level), padded_level(e.level));
  s.plain(" ");
  // Used twice: for the names before the target and for the span fields at the end, so both run
  // from the outermost span inwards.
  const auto chain = span_chain(e.span);
  for (std::size_t i = 0; i < chain.size(); ++i) {
    s.put(kBold, chain[i]->name);
    // A single colon joins span names and the last one also gets a blank, so session and turn give
    // "session:turn: " before the target. Without spans the target follows the level directly.
    s.plain(i + 1 < chain.size() ? ":" : ": ");
  }
  s.put(kDim, e.target);
  s.plain(": ");
  s.plain(base::escape_controls(e.message));
  for (const Field& f : e.fields) {
    s.plain(" ");
    s.put(kItalic, f.key);
    s.put(kDim, "=");
    s.plain(shown(f.value));
  }
  for (const SpanData* span : chain) put_compact_fields(s, span->fields);
  s.plain("\n");
}

// Callers add no quotes around the result, since append_json_string writes them. Keys and span
// names pass through here as well as values.
void json_string(std::string_view raw, std::string& out) {
  // A JSON line must be valid UTF-8 whatever bytes a field carried.
  if (base::is_valid_utf8(raw)) {
    base::append_json_string(out, raw);
  } else {
    base::append_json_string(out, base::utf8_lossy(raw));
  }
}

// Integers are written with all their digits, so 18446744073709551615 is not rounded through a
// double. String and display values look the same in JSON, unlike in the other layouts.
void json_value(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::boolean: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::signed_int: fmt::format_to(std::back_inserter(out), "{}", v.as_int()); return;
    case Value::Kind::unsigned_int:
      fmt::format_to(std::back_inserter(out), "{}", v.as_uint());
      return;
    case Value::Kind::floating:
      // JSON has no spelling for NaN or the infinities, so they become null to keep the line
      // parseable.
      if (std::isfinite(v.as_double())) {
        fmt::format_to(std::back_inserter(out), "{}", v.as_double());
      } else {
        out += "null";
      }
      return;
    case Value::Kind::string:
    case Value::Kind::display: json_string(v.as_text(), out); return;
  }
}

// Writes a comma before each member, so the caller must already have put one member into the open
// object; json_span does so with "name".
void json_members(const std::vector<Field>& fields, std::string& out) {
  for (const Field& f : fields) {
    out += ',';
    json_string(f.key, out);
    out += ':';
    json_value(f.value, out);
  }
}

void json_span(const SpanData& span, std::string& out) {
  out += "{\"name\":";
  json_string(span.name, out);
  json_members(span.fields, out);
  out += '}';
}

// The time and level go between hand-written quotes without escaping because their text needs
// none; message, target and field text go through json_string.
void format_json(const Event& e, std::string& out) {
  out += "{\"timestamp\":\"";
  out += rfc3339_micros(e.time);
  out += "\",\"level\":\"";
  out += level_name(e.level);
  out += "\",\"fields\":{\"message\":";
  json_string(e.message, out);
  for (const Field& f : e.fields) {
    out += ',';
    json_string(f.key, out);
    out += ':';
    json_value(f.value, out);
  }
  out += "},\"target\":";
  json_string(e.target, out);
  // Outside any span both keys are left out rather than written as null. Inside one, the innermost
  // span appears twice: alone under "span" and as the last element of "spans".
  if (e.span != nullptr) {
    out += ",\"span\":";
    json_span(*e.span, out);
    out += ",\"spans\":[";
    const auto chain = span_chain(e.span);
    for (std::size_t i = 0; i < chain.size(); ++i) {
      if (i > 0) out += ',';
      json_span(*chain[i], out);
    }
    out += ']';
  }
  out += "}\n";
}

}  // namespace

std::string_view to_string(LogFormat format) {
  switch (format) {
    case LogFormat::pretty: return "pretty";
    case LogFormat::json: return "json";
    case LogFormat::compact: return "compact";
  }
  return "pretty";
}

// Compares with to_string so the words are spelled in one place, but a new layout must also be
// added to this list to be recognised. Case matters: "JSON" gives nullopt.
std::optional<LogFormat> parse_log_format(std::string_view text) {
  for (LogFormat f : {LogFormat::pretty, LogFormat::json, LogFormat::compact}) {
    if (text == to_string(f)) return f;
  }
  return std::nullopt;
}

// Appends without clearing, so a caller that reuses the string must empty it to get a single
// event.
void format_event(const Event& event, const FormatOptions& options, std::string& out) {
  switch (options.format) {
    case LogFormat::pretty: format_pretty(event, options, out); return;
    case LogFormat::compact: format_compact(event, options, out); return;
    case LogFormat::json: format_json(event, out); return;
  }
}

// The content of the variable is not interpreted: "0" and "false" turn colour off just as "1"
// does.
bool colour_allowed(const char* no_color) {
  if (no_color == nullptr) return true;
  const std::string_view value(no_color);
  return value.empty() || !base::is_valid_utf8(value);
}

std::optional<ColourChoice> parse_colour_choice(std::string_view text) {
  if (text == "auto") return ColourChoice::automatic;
  if (text == "always") return ColourChoice::always;
  if (text == "never") return ColourChoice::never;
  return std::nullopt;
}

// The explicit choices return before the terminal and NO_COLOR are looked at; the automatic one
// needs both to agree.
bool console_colour(ColourChoice choice, bool terminal, const char* no_color) {
  switch (choice) {
    case ColourChoice::always: return true;
    case ColourChoice::never: return false;
    case ColourChoice::automatic: break;
  }
  return terminal && colour_allowed(no_color);
}

// Automatic counts as no here, whatever the console does.
bool file_colour(ColourChoice choice) { return choice == ColourChoice::always; }

std::string rfc3339_micros(base::WallTime time) {
  return base::format_rfc3339(time, base::FractionDigits::kMicros);
}

std::string utc_date(base::WallTime time) {
  // The date takes the first ten characters, which holds for four-digit years.
  return base::format_rfc3339(time).substr(0, 10);  // "YYYY-MM-DD"
}

}  // namespace brelm::log
