/*
 * Reads typed values by pulling tokens from a borrowed tokenizer, whose position is the state the
 * calls share, so they must follow the order of the text. A scalar read peeks first and consumes
 * the token only if its kind fits; on a mismatch found() can still describe it. Maps and arrays
 * are walked with an enter call, then next_key() or next_element(), with the value read or skipped
 * in between. Tokenizer errors pass through convert(), while type mismatches get their position
 * from fail().
 */
#include "serde/text_source.h"

namespace brelm::serde {

// Checks only what the concept lists: read_json(), read_raw_json() and depth_left() are not
// covered.
static_assert(Source<TextSource>);

namespace {

Error convert(const json::Error& e) {
  Error out(e.message);
  if (e.has_position()) out.position = Position{e.line, e.column};
  return out;
}

}  // namespace

Error TextSource::syntax_error() const { return convert(t_.error()); }

Error TextSource::fail(const Mark&, Error e) const {
  // Built only for the line and column where the tokenizer stands; the mark is an empty struct and
  // carries no place.
  json::Error at = t_.error_here("");
  if (at.has_position()) {
    e.locate(std::nullopt, Position{at.line, at.column});
  }
  return e;
}

Result<json::Token> TextSource::peek_token() {
  json::Token k = t_.peek();
  if (k == json::Token::kError) return Fail(syntax_error());
  return k;
}

// Peeks without consuming, so a refused 12 is still the current token and its payload can go into
// the text.
std::string TextSource::found() {
  switch (t_.peek()) {
    case json::Token::kString: return found_string(t_.string());
    case json::Token::kU64: return found_uint(t_.u64());
    case json::Token::kI64: return found_int(t_.i64());
    case json::Token::kF64: return found_float(t_.f64());
    case json::Token::kBool: return found_bool(t_.boolean());
    case json::Token::kNull: return found_null(kNullText);
    case json::Token::kBeginArray: return found_seq();
    case json::Token::kBeginObject: return found_map();
    default: return found_null(kNullText);
  }
}

Error TextSource::type_error(std::string_view expected) {
  return fail({}, invalid_type(found(), expected));
}

Result<Kind> TextSource::peek() {
  auto k = peek_token();
  if (!k) return Fail(std::move(k).error());
  if (const std::optional<Kind> kind = value_kind(*k)) return *kind;
  return Fail(convert(t_.error_at_next(json::msg::kExpectedValue)));
}

Result<bool> TextSource::take_null() {
  auto k = peek_token();
  if (!k) return Fail(std::move(k).error());
  if (*k != json::Token::kNull) return false;
  t_.next();
  return true;
}

Result<bool> TextSource::read_bool(std::string_view expected) {
  auto k = peek_token();
  if (!k) return Fail(std::move(k).error());
  if (*k != json::Token::kBool) return Fail(type_error(expected));
  t_.next();
  return t_.boolean();
}

// The token alone decides the sign, so the flag is ignored: 5 comes as kU64 and gives {false, 5,
// 0}, -5 as kI64 and gives {true, 0, -5}. A kF64 token is a type error even when its value is
// whole.
Result<Integer> TextSource::read_integer(std::string_view expected, bool) {
  auto k = peek_token();
  if (!k) return Fail(std::move(k).error());
  if (*k == json::Token::kU64) {
    t_.next();
    return Integer{false, t_.u64(), 0};
  }
  if (*k == json::Token::kI64) {
    t_.next();
    return Integer{true, 0, t_.i64()};
  }
  return Fail(type_error(expected));
}

Result<double> TextSource::read_float(std::string_view expected) {
  auto k = peek_token();
  if (!k) return Fail(std::move(k).error());
  switch (*k) {
    case json::Token::kF64: t_.next(); return t_.f64();
    // Integers are accepted and widened; above 2^53 they may round, as 9007199254740993 becomes
    // 9007199254740992.
    case json::Token::kU64: t_.next(); return static_cast<double>(t_.u64());
    case json::Token::kI64: t_.next(); return static_cast<double>(t_.i64());
    default: return Fail(type_error(expected));
  }
}

Status TextSource::read_string(std::string& out, std::string_view expected) {
  auto k = peek_token();
  if (!k) return Fail(std::move(k).error());
  if (*k != json::Token::kString) return Fail(type_error(expected));
  t_.next();
  out = t_.take_string();
  return {};
}

Status TextSource::skip() {
  if (!(straight_ ? t_.check_value() : t_.skip_value())) return Fail(syntax_error());
  return {};
}

Status TextSource::enter_map() {
  // Callers should know from peek() that an object comes next: another kind of value gets no type
  // error here.
  if (t_.next() != json::Token::kBeginObject) return Fail(syntax_error());
  return {};
}

Status TextSource::enter_seq() {
  if (t_.next() != json::Token::kBeginArray) return Fail(syntax_error());
  return {};
}

Result<std::optional<Key>> TextSource::next_key(bool) {
  switch (t_.next()) {
    case json::Token::kKey:
      return std::optional<Key>(Key{t_.string(), std::nullopt});
    case json::Token::kEndObject:
      return std::optional<Key>();
    default:
      return Fail(syntax_error());
  }
}

Result<bool> TextSource::next_element() {
  auto k = peek_token();
  if (!k) return Fail(std::move(k).error());
  if (*k == json::Token::kEndArray) {
    t_.next();
    return false;
  }
  return true;
}

Status TextSource::finish_seq(uint64_t) {
  // Consumes the closing bracket itself, so it suits a reader that stopped at a known count; once
  // next_element() has returned false, the bracket is already consumed.
  if (!t_.end_array()) return Fail(syntax_error());
  return {};
}

// Enumerations in text take two shapes, a string or an object with one key;
// any other shape is a syntax error of the text at the offending byte, as
// the tokenizer would report an unexpected token there.
Result<EnumHead> TextSource::begin_enum() {
  auto k = peek_token();
  if (!k) return Fail(std::move(k).error());
  if (*k == json::Token::kString) {
    t_.next();
    return EnumHead{EnumHead::Form::kName, t_.string(), 0, false};
  }
  if (*k == json::Token::kBeginObject) {
    t_.next();
    // Looks at the byte before pulling a token, so that {} is reported as a missing value and not
    // consumed as the end of an object.
    if (t_.peek_byte() == '}') {
      return Fail(convert(t_.error_at_next(json::msg::kExpectedValue)));
    }
    json::Token key = t_.next();
    if (key == json::Token::kKey) {
      return EnumHead{EnumHead::Form::kName, t_.string(), 0, true};
    }
    return Fail(syntax_error());
  }
  // The token was only peeked, so the place is counted from its start: a token at offset 10 gives
  // 11, however long it is.
  return Fail(convert(t_.error_at(t_.token_start() + 1, json::msg::kExpectedValue)));
}

Status TextSource::end_enum(const EnumHead& head, bool unit) {
  if (!head.object) return {};
  if (unit) {
    auto k = peek_token();
    if (!k) return Fail(std::move(k).error());
    if (*k != json::Token::kNull) return Fail(type_error("unit"));
    t_.next();
  }
  // A second key puts a comma here, which is an error of shape and not of the tokenizer; failed()
  // tells the two apart.
  if (t_.peek_byte() != '}') {
    if (t_.failed()) return Fail(syntax_error());
    return Fail(convert(t_.error_at_next(json::msg::kExpectedValue)));
  }
  if (t_.next() != json::Token::kEndObject) return Fail(syntax_error());
  return {};
}

Result<EnumHead> TextSource::read_tag() {
  auto k = peek_token();
  if (!k) return Fail(std::move(k).error());
  if (*k != json::Token::kString) return Fail(type_error("variant identifier"));
  t_.next();
  return EnumHead{EnumHead::Form::kName, t_.string(), 0, false};
}

Result<json::Content> TextSource::buffer() {
  auto c = json::Content::read(t_);
  if (!c) return Fail(convert(c.error()));
  return std::move(*c);
}

Result<json::Value> TextSource::read_json() {
  auto v = json::Value::read(t_);
  if (!v) return Fail(convert(v.error()));
  return std::move(*v);
}

Result<json::RawJson> TextSource::read_raw_json() {
  auto r = json::RawJson::read(t_);
  if (!r) return Fail(convert(r.error()));
  return std::move(*r);
}

Status TextSource::finish() {
  json::Token k = t_.next();
  if (k == json::Token::kEnd) return {};
  if (k == json::Token::kError) return Fail(syntax_error());
  // A further token can be well formed, like the 2 in "1 2", so the tokenizer has no error of its
  // own to pass on.
  return Fail(convert(t_.error_here(json::msg::kTrailingCharacters)));
}

}  // namespace brelm::serde
