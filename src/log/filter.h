// Filters: which events a sink receives.
//
// A filter text is a comma-separated list of directives:
//   info                       every target, info and more severe
//   brelm::app                 every level of targets beginning "brelm::app"
//   brelm::app=debug           debug and more severe for those targets
//   brelm[turn]=trace          targets beginning "brelm", inside a span "turn"
//   brelm[turn{model=gpt.*}]=trace  ... whose field "model" matches the
//                              regular expression (full match against the
//                              value's text); {model} alone asks only that
//                              the field exists; a value in double quotes is
//                              compared literally
//   [{session}]=debug          any target, inside any span with a "session"
// Levels are off, error, warn, info, debug, trace (any case) or 0 to 5.
//
// An event passes when the most specific directive that matches it allows
// its level. Specificity: longer target first, then a span condition, then
// more field conditions; among equals the later directive wins. With no
// matching directive (in particular with no directives) nothing passes.
//
// Filters are immutable after parsing and may be shared between threads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "log/level.h"
#include "log/span.h"

namespace re2 {
class RE2;
}

namespace brelm::log {

// One condition on a span field: present, and if a pattern is given, the
// value matches it.
struct FieldMatch {
  std::string name;
  std::optional<std::string> pattern;   // as written (quotes removed)
  bool literal = false;                 // quoted: compare text exactly
  std::shared_ptr<const re2::RE2> regex;  // unquoted pattern, full match

  bool matches(const Value& value) const;
};

struct Directive {
  std::optional<std::string> target;
  bool in_span = false;               // brackets present
  std::optional<std::string> span;    // span name inside the brackets
  std::vector<FieldMatch> fields;
  LevelFilter level = LevelFilter::trace;

  bool matches(std::string_view event_target, const SpanData* innermost) const;
};

class Filter {
 public:
  // A filter without directives: nothing passes.
  Filter() = default;

  // Parses `spec` strictly: the first directive that does not parse fails
  // the whole text. Errors read "invalid filter directive", "error parsing
  // level filter: ..." or "invalid field filter: ...".
  static base::Result<Filter, base::Error> parse(std::string_view spec);

  // Parses `spec` keeping only the directives that parse.
  static Filter parse_lenient(std::string_view spec);

  bool enabled(Level level, std::string_view target, const SpanData* innermost) const;

  // The most verbose level any directive allows: events above it cannot
  // pass, whatever their target.
  LevelFilter max_level() const { return max_level_; }
  // Directives, most specific first.
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  void add(Directive d);
  std::vector<Directive> directives_;
  LevelFilter max_level_ = LevelFilter::off;
};

// Reads one directive (already cut out of its list and trimmed).
base::Result<Directive, base::Error> parse_directive(std::string_view text);

// The filter of `spec`. Never fails: when a directive of `spec` is invalid,
// writes "warning: invalid log filter directive "<spec>" (<reason>) --
// using "<fallback>" instead" to `warn` (one line, with a line feed) and
// returns the filter of `fallback`, skipping the pieces of that which do
// not parse. An empty `spec` is a filter that lets nothing pass.
Filter parse_log_filter(std::string_view spec, std::string_view fallback,
                        const std::function<void(std::string_view)>& warn);
// As above, warning on standard error.
Filter parse_log_filter(std::string_view spec, std::string_view fallback);

}  // namespace brelm::log
