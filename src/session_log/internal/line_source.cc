/*
 * Turns the tokens of one log line into the typed values the mapper asks for. The scalar readers
 * share one pattern: peek_token() looks at the next token and returns a tokenizer failure at once,
 * the kind is compared, and only a match is consumed with next(). A mismatch stays unread, because
 * type_error() calls found(), which peeks at that same token to describe it. Maps, sequences and
 * enumerations are read through several calls that share the tokenizer's position, so the calls
 * must follow the order of the text.
 */
#include "session_log/internal/line_source.h"

#include "serde/text_source.h"
#include "serde/tree_source.h"

#include <utility>

namespace brelm::session_log::internal {

using serde::Fail;

static_assert(serde::Source<LineSource>);

namespace {

serde::Error convert(const json::Error& e) {
  serde::Error out(e.message);
  if (e.has_position()) out.position = serde::Position{e.line, e.column};
  return out;
}

}  // namespace

serde::Error LineSource::syntax_error() const { return convert(t_.error()); }

serde::Result<json::Token> LineSource::peek_token() {
  json::Token k = t_.peek();
  if (k == json::Token::kError) return Fail(syntax_error());
  return k;
}

// Consumes nothing, so it has to run before next(): after that it would describe the following
// token instead of the refused one.
std::string LineSource::found() {
  switch (t_.peek()) {
    case json::Token::kString: return serde::found_string(t_.string());
    case json::Token::kU64: return serde::found_uint(t_.u64());
    case json::Token::kI64: return serde::found_int(t_.i64());
    case json::Token::kF64: return serde::found_float(t_.f64());
    case json::Token::kBool: return serde::found_bool(t_.boolean());
    case json::Token::kBeginArray: return serde::found_seq();
    case json::Token::kBeginObject: return serde::found_map();
    default: return serde::found_null(kNullText);
  }
}

serde::Result<serde::Kind> LineSource::peek() {
  auto k = peek_token();
  if (!k) return Fail(std::move(k).error());
  if (const std::optional<serde::Kind> kind = serde::value_kind(*k)) return *kind;
  return Fail(convert(t_.error_at_next(json::msg::kExpectedValue)));
}

serde::Result<bool> LineSource::take_null() {
  auto k = peek_token();
  if (!k) return Fail(std::move(k).error());
  if (*k != json::Token::kNull) return false;
  t_.next();
  return true;
}

serde::Result<bool> LineSource::read_bool(std::string_view expected) {
  auto k = peek_token();
  if (!k) return Fail(std::move(k).error());
  if (*k != json::Token::kBool) return Fail(type_error(expected));
  t_.next();
  return t_.boolean();
}

serde::Result<serde::Integer> LineSource::read_integer(std::string_view expected, bool) {
  auto k = peek_token();
  if (!k) return Fail(std::move(k).error());
  // The flag tells which field counts: 7 read as kU64 gives {false, 7, 0}, and -7 read as kI64
  // gives {true, 0, -7}. A kF64 token is refused even when its value is whole.
  if (*k == json::Token::kU64) {
    t_.next();
    return serde::Integer{false, t_.u64(), 0};
  }
  if (*k == json::Token::kI64) {
    t_.next();
    return serde::Integer{true, 0, t_.i64()};
  }
  return Fail(type_error(expected));
}

serde::Result<double> LineSource::read_float(std::string_view expected) {
  auto k = peek_token();
  if (!k) return Fail(std::move(k).error());
  switch (*k) {
    case json::Token::kF64: t_.next(); return t_.f64();
    // Integers are accepted too, but a double holds every integer exactly only up to 2^53:
    // 9007199254740993 becomes 9007199254740992.
    case json::Token::kU64: t_.next(); return static_cast<double>(t_.u64());
    case json::Token::kI64: t_.next(); return static_cast<double>(t_.i64());
    default: return Fail(type_error(expected));
  }
}

serde::Status LineSource::read_string(std::string& out, std::string_view expected) {
  auto k = peek_token();
  if (!k) return Fail(std::move(k).error());
  if (*k != json::Token::kString) return Fail(type_error(expected));
  t_.next();
  if (t_.string_escaped()) {
    out = t_.take_string();
  } else {
    // Unescaped text points into the line: one copy, into a buffer the
    // record may already own.
    out.assign(t_.string());
  }
  return {};
}

serde::Status LineSource::skip() {
  if (!t_.skip_value()) return Fail(syntax_error());
  return {};
}

serde::Result<bool> LineSource::skip_unless_text_block() {
  const json::Tokenizer::Checkpoint start = t_.checkpoint();
  bool other = false;
  // Only the first member is looked at: {"id":1,"type":"image"} leaves other false and goes back
  // to the start, so the block is then read in the ordinary way.
  if (t_.next() == json::Token::kBeginObject && t_.next() == json::Token::kKey &&
      t_.string() == "type") {
    // The tag as a name, or as the variant's position (text is the first).
    const json::Token tag = t_.next();
    other = (tag == json::Token::kString && t_.string() != "text") ||
            (tag == json::Token::kU64 && t_.u64() != 0);
  }
  if (!other) {
    t_.restore(start);
    return false;
  }
  // The tag has been consumed here, so what remains is key and value pairs up to the closing
  // brace. For {"type":"image","w":5} the loop takes the key w, skips 5 and returns true at the
  // brace, with the whole block behind it.
  for (;;) {
    const json::Token k = t_.next();
    if (k == json::Token::kEndObject) return true;
    if (k != json::Token::kKey || !t_.skip_value()) return Fail(syntax_error());
  }
}

serde::Status LineSource::enter_map() {
  if (t_.next() != json::Token::kBeginObject) return Fail(syntax_error());
  return {};
}

serde::Status LineSource::enter_seq() {
  if (t_.next() != json::Token::kBeginArray) return Fail(syntax_error());
  return {};
}

serde::Result<std::optional<serde::Key>> LineSource::next_key(bool) {
  switch (t_.next()) {
    case json::Token::kKey:
      return std::optional<serde::Key>(serde::Key{t_.string(), std::nullopt});
    case json::Token::kEndObject:
      return std::optional<serde::Key>();
    default:
      return Fail(syntax_error());
  }
}

// Only the closing bracket is consumed. An element is left for its own reader, which must take it
// before the next call, or this returns true for the same element again.
serde::Result<bool> LineSource::next_element() {
  auto k = peek_token();
  if (!k) return Fail(std::move(k).error());
  if (*k == json::Token::kEndArray) {
    t_.next();
    return false;
  }
  return true;
}

// Elements left over are counted (and checked) so that the message names
// the array's whole length, as it does for buffered input.
serde::Status LineSource::finish_seq(uint64_t read) {
  // Must not run after next_element() has returned false, as the closing bracket is consumed here
  // too. With read = 2 and three elements left, total reaches 5 and the error names 5 found and 2
  // expected.
  uint64_t total = read;
  for (;;) {
    auto k = peek_token();
    if (!k) return Fail(std::move(k).error());
    if (*k == json::Token::kEndArray) {
      t_.next();
      break;
    }
    if (!t_.skip_value()) return Fail(syntax_error());
    ++total;
  }
  if (total == read) return {};
  return Fail(serde::invalid_length(total, serde::elements_in_sequence(read)));
}

serde::Result<serde::EnumHead> LineSource::begin_enum() {
  auto k = peek_token();
  if (!k) return Fail(std::move(k).error());
  if (*k == json::Token::kString) {
    t_.next();
    return serde::EnumHead{serde::EnumHead::Form::kName, t_.string(), 0, false};
  }
  if (*k == json::Token::kBeginObject) {
    // Rare and small: held whole, so that a second key is refused before
    // the first one's name is looked at.
    auto c = json::Content::read(t_);
    if (!c) return Fail(convert(c.error()));
    // Moved into the member before the name is taken, since the name has to stay valid after the
    // local result is gone.
    enum_object_ = std::move(*c);
    auto& map = enum_object_->as_map();
    if (map.size() != 1) {
      return Fail(serde::invalid_value(serde::found_map(), "map with a single key"));
    }
    return serde::EnumHead{serde::EnumHead::Form::kName, map[0].first.as_string(), 0, true};
  }
  return Fail(type_error("string or map"));
}

serde::Status LineSource::end_enum(const serde::EnumHead& head, bool unit) {
  if (!head.object || !unit || !enum_object_) return {};
  // Taken out before reset() destroys the object, and with it the text behind the head's name,
  // which must not be used afterwards. For a unit variant {"a":null} and {"a":{}} pass, while
  // {"a":[1]} fails because a unit was expected.
  json::Content companion = std::move(enum_object_->as_map()[0].second);
  enum_object_.reset();
  if (companion.is_null() || (companion.is_map() && companion.as_map().empty())) return {};
  serde::ContentSource cs(companion);
  return Fail(serde::invalid_type(cs.found(), "unit"));
}

serde::Result<serde::EnumHead> LineSource::read_tag() {
  auto k = peek_token();
  if (!k) return Fail(std::move(k).error());
  if (*k == json::Token::kString) {
    t_.next();
    return serde::EnumHead{serde::EnumHead::Form::kName, t_.string(), 0, false};
  }
  if (*k == json::Token::kU64) {
    t_.next();
    return serde::EnumHead{serde::EnumHead::Form::kIndex, {}, t_.u64(), false};
  }
  return Fail(type_error("variant identifier"));
}

serde::Result<json::Content> LineSource::buffer() {
  auto c = json::Content::read(t_);
  if (!c) return Fail(convert(c.error()));
  return std::move(*c);
}

serde::Result<json::Value> LineSource::read_json() {
  auto v = json::Value::read(t_);
  if (!v) return Fail(convert(v.error()));
  return std::move(*v);
}

serde::Status LineSource::finish() {
  json::Token k = t_.next();
  if (k == json::Token::kEnd) return {};
  if (k == json::Token::kError) return Fail(syntax_error());
  // A token that could be read but is not the end counts as trailing text; unreadable text keeps
  // the tokenizer's own error.
  return Fail(convert(t_.error_here(json::msg::kTrailingCharacters)));
}

}  // namespace brelm::session_log::internal
