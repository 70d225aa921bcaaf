/*
 * Supplies the slower steps of the quick reader: finding a string's end byte by byte, checking
 * unusual strings with the JSON tokenizer, and passing over whole values. The walk over nested
 * containers calls itself and leans on the other two for strings. A failed skip can leave the
 * position inside a value, so the caller must drop the reader then.
 */
#include "llm/compact_json.h"

#include "json/tokenizer.h"
#include "llm/surrogates.h"

namespace brelm::llm::compact {

const char* Reader::string_end_slow(const char* q, bool& plain) const {
  plain = true;
  while (q < end_) {
    const auto c = static_cast<unsigned char>(*q);
    if (c == '"') return q;
    if (c == '\\') {
      plain = false;
      if (end_ - q < 2) return nullptr;
      // Both bytes of an escape go together, so the quote in `a\"b` does not end the string.
      // Whether the escape is valid is left to decode().
      q += 2;
      continue;
    }
    if (c < 0x20 || c >= 0x80) plain = false;
    ++q;
  }
  return nullptr;
}

bool Reader::decode(const char* quote, const char* close, std::string* out) const {
  json::Tokenizer t(std::string_view(quote, static_cast<std::size_t>(close - quote + 1)), kStreamEventJson);
  if (t.next() != json::Token::kString) return false;
  if (out != nullptr) *out = t.take_string();
  return t.next() == json::Token::kEnd;
}

bool Reader::at_end() {
  p_ = skip_ws(p_);
  return p_ == end_;
}

// Counting starts at the containers already open, so opened and skipped nesting share the one
// limit.
bool Reader::skip(bool scalar_only) { return skip_value(depth_, scalar_only); }

bool Reader::skip_value(int depth, bool scalar_only) {
  p_ = skip_ws(p_);
  if (p_ == end_) return false;
  switch (*p_) {
    case '"': {
      bool plain = true;
      const char* close = string_end(p_, plain);
      if (close == nullptr || (!plain && !decode(p_, close, nullptr))) return false;
      p_ = close + 1;
      return true;
    }
    case 'n': return literal("null");
    case 't': return literal("true");
    case 'f': return literal("false");
    case '{':
    case '[': {
      if (scalar_only || depth == kMaxDepth) return false;
      const char close = *p_ == '{' ? '}' : ']';
      p_ = skip_ws(p_ + 1);
      if (p_ < end_ && *p_ == close) {
        ++p_;
        return true;
      }
      for (;;) {
        if (close == '}') {
          p_ = skip_ws(p_);
          if (p_ == end_ || *p_ != '"' || !skip_value(depth + 1, true)) return false;
          p_ = skip_ws(p_);
          if (p_ == end_ || *p_ != ':') return false;
          ++p_;
        }
        if (!skip_value(depth + 1, false)) return false;
        p_ = skip_ws(p_);
        if (p_ == end_) return false;
        if (*p_ == close) {
          ++p_;
          return true;
        }
        if (*p_ != ',') return false;
        ++p_;
      }
    }
    default: {
      std::uint64_t ignored;
      // Of `1.5` this takes only the 1; the caller's next check then fails on the point.
      return u64(ignored);
    }
  }
}

}  // namespace brelm::llm::compact
