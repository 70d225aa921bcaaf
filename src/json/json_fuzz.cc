// Fuzz entry point of the JSON reader: tokenizes the input, parses it into
// a Value and a Content, writes both and checks that each text reads back to
// an equal tree and that both roads agree on acceptance and on the error;
// so does the checked text of RawJson, which holds the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/content.h"
#include "json/raw.h"
#include "json/tokenizer.h"
#include "json/value.h"
#include "json/writer.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brelm::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const TokenizerOptions options{.max_depth = 64};

  // Pull every token; skip every other container to exercise skip_value.
  Tokenizer t(text, options);
  bool tokens_ok = true;
  for (int n = 0;; ++n) {
    Token k = t.peek();
    if (k == Token::kError) {
      tokens_ok = false;
      break;
    }
    if (k == Token::kEnd) break;
    if ((k == Token::kBeginArray || k == Token::kBeginObject) && n % 2 == 1) {
      if (!t.skip_value()) {
        tokens_ok = false;
        break;
      }
      continue;
    }
    t.next();
  }

  auto value = Value::parse(text, options);
  auto content = Content::parse(text, options);
  auto raw = RawJson::from_text(text, options);
  check(value.ok() == content.ok());
  check(value.ok() == raw.ok());
  if (!value.ok()) {
    check(value.error() == content.error());
    check(value.error() == raw.error());
    check(!value.error().message.empty() && value.error().line >= 1);
    return 0;
  }
  // Skipping never converts numbers, so it may accept more than a parse.
  check(tokens_ok);

  for (Layout layout : {Layout::kCompact, Layout::kPretty}) {
    auto v2 = Value::parse(to_string(*value, layout), options);
    check(v2.ok() && *v2 == *value);
    auto c2 = Content::parse(to_string(*content, layout), options);
    check(c2.ok() && *c2 == *content);
  }
  auto from_raw = raw->to_value(options);
  check(from_raw.ok() && *from_raw == *value);
  auto converted = content->to_value();
  check(converted.ok() && *converted == *value);
  check(Content::from_value(*value).dump() == value->dump());
  return 0;
}
