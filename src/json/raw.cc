#include "json/raw.h"

#include "json/value.h"
#include "json/writer.h"

namespace brelm::json {

base::Result<RawJson, Error> RawJson::from_text(std::string_view text, TokenizerOptions options) {
  Tokenizer t(text, options);
  auto r = read(t);
  if (!r) return r;
  if (t.next() != Token::kEnd) return base::Fail(t.error());
  return r;
}

base::Result<RawJson, Error> RawJson::read(Tokenizer& t) {
  // The first token is read as reading the value would read it (a
  // container is opened and counted); the rest is checked and passed over.
  const Token first = t.peek();
  if (first == Token::kError) return base::Fail(t.error());
  if (first == Token::kEnd) {  // the text's one value was read already
    t.fail(t.error_here(msg::kEofWhileParsingValue));
    return base::Fail(t.error());
  }
  const size_t start = t.token_start();
  if (!t.check_value()) return base::Fail(t.error());
  return RawJson(std::string(t.input().substr(start, t.offset() - start)));
}

RawJson RawJson::from_value(const Value& v) { return RawJson(to_string(v)); }

base::Result<Value, Error> RawJson::to_value(TokenizerOptions options) const {
  return Value::parse(text_, options);
}

bool operator==(const RawJson& a, const RawJson& b) {
  if (a.text_ == b.text_) return true;
  auto va = a.to_value();
  auto vb = b.to_value();
  return va && vb && *va == *vb;
}

}  // namespace brelm::json
