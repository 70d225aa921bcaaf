// The parts of the written-form reader (written.h) that do not depend on
// the declared type.
#include "serde/written.h"

#include "serde/text_source.h"

namespace brelm::serde {

std::optional<Kind> peek_written(json::Tokenizer& t) { return value_kind(t.peek()); }

bool read_written_text(json::Tokenizer& t, std::string_view& out) {
  if (t.next() != json::Token::kString) return false;
  out = t.string();
  return true;
}

}  // namespace brelm::serde
