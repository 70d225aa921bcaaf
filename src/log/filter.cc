/*
 * Turns a filter text into an ordered list of directives and decides from it whether an event
 * passes. The text is cut at its top-level commas, parse_directive reads each piece, and
 * Filter::add places the result by specificity, so Filter::enabled can stop at the first match.
 * The strict and the lenient parser share these steps: a bad piece fails the whole text in one and
 * is skipped in the other. parse_log_filter tries the strict one first and reads the fallback
 * leniently.
 */
#include "log/filter.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/escape.h"
#include "log/console_sink.h"

namespace brelm::log {
namespace {

constexpr std::string_view kInvalidDirective = "invalid filter directive";
constexpr std::string_view kInvalidLevel =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
    "\"debug\", \"trace\", or a number 0-5";

base::Error invalid_directive() { return base::Error(std::string(kInvalidDirective)); }

std::string_view trim(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_target_char(char c) { return is_word(c) || c == ':' || c == '-' || c == '.'; }

// Splits at commas outside brackets and double quotes, so that the field
// list of one span condition stays in one piece.
std::vector<std::string_view> split_top_level(std::string_view text) {
  std::vector<std::string_view> pieces;
  // Counts square and curly brackets together. In a[s{x,y}]=debug,info the depth is 2 at the first
  // comma, which stays, and 0 at the second, which splits. A stray closing bracket at depth 0 is
  // ignored.
  int depth = 0;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"') quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == ',' && depth == 0) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The rest is added even when empty, so an empty text gives one empty piece; callers skip those.
  pieces.push_back(text.substr(start));
  return pieces;
}

base::Result<FieldMatch, base::Error> parse_field(std::string_view text) {
  text = trim(text);
  FieldMatch field;
  const std::size_t eq = text.find('=');
  // Without '=' eq is npos, and substr then takes the whole text as the name.
  const std::string_view name = text.substr(0, eq);
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_word)) {
    return base::Fail(base::Error("invalid field filter: invalid field name " + base::quote_debug(name)));
  }
  field.name = std::string(name);
  if (eq == std::string_view::npos) return field;
  std::string_view pattern = text.substr(eq + 1);
  if (pattern.empty()) {
    return base::Fail(base::Error("invalid field filter: missing value for field " +
                                  base::quote_debug(name)));
  }
  // The size check keeps a lone quote from counting as both ends. A pair of quotes with nothing
  // between is a literal that matches only an empty value.
  if (pattern.size() >= 2 && pattern.front() == '"' && pattern.back() == '"') {
    field.literal = true;
    field.pattern = std::string(pattern.substr(1, pattern.size() - 2));
    return field;
  }
  field.pattern = std::string(pattern);
  RE2::Options options;
  // RE2 would otherwise log a bad pattern itself; the error goes back to the caller instead.
  options.set_log_errors(false);
  auto regex = std::make_shared<const RE2>(*field.pattern, options);
  if (!regex->ok()) return base::Fail(base::Error("invalid field filter: " + regex->error()));
  field.regex = std::move(regex);
  return field;
}

// "name{f1=v1,f2}" (the text between the brackets).
base::Status parse_span_condition(std::string_view text, Directive& d) {
  d.in_span = true;
  const std::size_t brace = text.find('{');
  const std::string_view name = text.substr(0, brace);
  for (char c : name) {
    if (c == '[' || c == ']' || c == '{' || c == '}' || c == '=' || c == ',' || c == '"') {
      return base::Fail(invalid_directive());
    }
  }
  if (!name.empty()) d.span = std::string(name);
  if (brace == std::string_view::npos) {
    // Empty brackets state no condition and are refused; the check at the end refuses [{}]
    // likewise.
    if (name.empty()) return base::Fail(invalid_directive());
    return {};
  }
  // The text holds at least the '{' here, so back() is valid. A text that ends in that '{' fails
  // here too, which keeps the length below from wrapping around.
  if (text.back() != '}') return base::Fail(invalid_directive());
  const std::string_view list = text.substr(brace + 1, text.size() - brace - 2);
  for (std::string_view piece : split_top_level(list)) {
    if (trim(piece).empty()) continue;
    auto field = parse_field(piece);
    if (!field) return base::Fail(std::move(field).error());
    d.fields.push_back(std::move(*field));
  }
  if (!d.span && d.fields.empty()) return base::Fail(invalid_directive());
  return {};
}

// Index just past the ']' closing the '[' at `open`, skipping quoted text;
// npos when unclosed.
std::size_t close_bracket(std::string_view text, std::size_t open) {
  bool quoted = false;
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '"') quoted = !quoted;
    if (!quoted && text[i] == ']') return i + 1;
  }
  return std::string_view::npos;
}

// Tuples compare from left to right, so the target length outweighs the rest: brelm::app scores 11
// and goes before brelm[turn] with 6. The added 1 ranks a present target above an absent one.
auto specificity(const Directive& d) {
  return std::make_tuple(d.target ? d.target->size() + 1 : 0, d.in_span, d.fields.size());
}

}  // namespace

bool FieldMatch::matches(const Value& value) const {
  // The order matters: regex is set only for an unquoted pattern, so both other cases must return
  // before it is dereferenced.
  if (!pattern) return true;
  if (literal) return value.text() == *pattern;
  return RE2::FullMatch(value.text(), *regex);
}

bool Directive::matches(std::string_view event_target, const SpanData* innermost) const {
  // A plain prefix test that ignores "::" boundaries: brelm::app also matches brelm::apple.
  if (target && !event_target.starts_with(*target)) return false;
  if (!in_span) return true;
  // One single span must meet the name and all field conditions; conditions met partly by one span
  // and partly by its parent do not add up. With no field conditions the name alone decides.
  for (const SpanData* s = innermost; s != nullptr; s = s->parent.get()) {
    if (span && s->name != *span) continue;
    const bool all = std::all_of(fields.begin(), fields.end(), [&](const FieldMatch& m) {
      return std::any_of(s->fields.begin(), s->fields.end(), [&](const Field& f) {
        return f.key == m.name && m.matches(f.value);
      });
    });
    if (all) return true;
  }
  return false;
}

base::Result<Directive, base::Error> parse_directive(std::string_view text) {
  Directive d;
  // Tried before anything else, so a bare level such as info or 3 is never read as a target.
  if (auto level = parse_level_filter(text)) {
    d.level = *level;
    return d;
  }
  std::size_t pos = 0;
  while (pos < text.size() && text[pos] != '[' && text[pos] != '=') ++pos;
  const std::string_view target = text.substr(0, pos);
  if (!std::all_of(target.begin(), target.end(), is_target_char)) {
    return base::Fail(invalid_directive());
  }
  if (!target.empty()) d.target = std::string(target);
  if (pos < text.size() && text[pos] == '[') {
    const std::size_t end = close_bracket(text, pos);
    if (end == std::string_view::npos) return base::Fail(invalid_directive());
    // Passes on the text between the brackets. In brelm[turn]=trace pos is 5 and end is 11, so 4
    // characters from index 6 give "turn".
    auto status = parse_span_condition(text.substr(pos + 1, end - pos - 2), d);
    if (!status) return base::Fail(std::move(status).error());
    pos = end;
  }
  // Refuses a piece such as =debug, which has a level but no condition.
  if (!d.target && !d.in_span) return base::Fail(invalid_directive());
  // When nothing follows, the level keeps its default, trace, so brelm::app alone lets every level
  // through.
  if (pos < text.size()) {
    if (text[pos] != '=') return base::Fail(invalid_directive());
    auto level = parse_level_filter(text.substr(pos + 1));
    if (!level) return base::Fail(base::Error(std::string(kInvalidLevel)));
    d.level = *level;
  }
  return d;
}

void Filter::add(Directive d) {
  // An upper bound over all directives: warn,brelm::app=debug gives debug, though other targets
  // stop at warn.
  max_level_ = std::max(max_level_, d.level);
  // Before every directive of equal or lower specificity: the most
  // specific comes first and, among equals, the one written last.
  const auto key = specificity(d);
  // Stopping at an equal key puts the newcomer first: after a=info,a=debug the debug directive
  // leads and wins.
  auto at = std::find_if(directives_.begin(), directives_.end(),
                         [&](const Directive& e) { return specificity(e) <= key; });
  directives_.insert(at, std::move(d));
}

base::Result<Filter, base::Error> Filter::parse(std::string_view spec) {
  Filter filter;
  for (std::string_view piece : split_top_level(spec)) {
    piece = trim(piece);
    // Tolerates doubled and trailing commas, as in "info,,".
    if (piece.empty()) continue;
    auto d = parse_directive(piece);
    if (!d) return base::Fail(std::move(d).error());
    filter.add(std::move(*d));
  }
  return filter;
}

Filter Filter::parse_lenient(std::string_view spec) {
  Filter filter;
  for (std::string_view piece : split_top_level(spec)) {
    piece = trim(piece);
    if (piece.empty()) continue;
    if (auto d = parse_directive(piece)) filter.add(std::move(*d));
  }
  return filter;
}

bool Filter::enabled(Level level, std::string_view target, const SpanData* innermost) const {
  for (const Directive& d : directives_) {
    // The first match decides even when it refuses. With info,brelm::db=off an error from
    // brelm::db meets the off directive and is dropped, without info being asked.
    if (d.matches(target, innermost)) return allows(d.level, level);
  }
  return false;
}

Filter parse_log_filter(std::string_view spec, std::string_view fallback,
                        const std::function<void(std::string_view)>& warn) {
  // An empty spec neither warns nor turns to the fallback.
  if (spec.empty()) return Filter{};
  auto parsed = Filter::parse(spec);
  if (parsed) return std::move(*parsed);
  warn(fmt::format("warning: invalid log filter directive {} ({}) -- using {} instead\n",
                   base::quote_debug(spec), parsed.error().message, base::quote_debug(fallback)));
  // Lenient, so a bad piece in the fallback cannot cause a second failure; if none of it parses,
  // nothing passes.
  return Filter::parse_lenient(fallback);
}

Filter parse_log_filter(std::string_view spec, std::string_view fallback) {
  return parse_log_filter(spec, fallback, write_stderr);
}

}  // namespace brelm::log
