// The parts of the written-form reader (written.h) that do not depend on
// the declared type.
#include "serde/written.h"

namespace brelm::serde {

std::optional<Kind> peek_written(json::Tokenizer& t) {
  switch (t.peek()) {
    case json::Token::kString: return Kind::kString;
    case json::Token::kU64: return Kind::kUInt;
    case json::Token::kI64: return Kind::kInt;
    case json::Token::kF64: return Kind::kFloat;
    case json::Token::kBool: return Kind::kBool;
    case json::Token::kNull: return Kind::kNull;
    case json::Token::kBeginArray: return Kind::kSeq;
    case json::Token::kBeginObject: return Kind::kMap;
    default: return std::nullopt;
  }
}

bool read_written_text(json::Tokenizer& t, std::string_view& out) {
  if (t.next() != json::Token::kString) return false;
  out = t.string();
  return true;
}

}  // namespace brelm::serde
