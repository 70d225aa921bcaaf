// Reading declared types straight from JSON text, with no tree in between.
//
// The reader pulls tokens from a `json::Tokenizer`: keys are seen in input
// order (a known key given twice is "duplicate field"), values of unknown
// keys are passed over by the tokenizer without being decoded, and strings
// are copied once, into the record. Errors end with " at line L column C",
// the place where the tokenizer stood when reading stopped (after the
// offending token; after the closing brace for a missing field). An array
// with elements left over fails with the tokenizer's "trailing characters"
// at the first one too many. Enumerations are a string or an object with one
// key whose value is null; another shape (a number, `{}`, a second key) is
// the syntax error "expected value" at the offending byte. A union's tag
// must be a string.
//
//   json::Tokenizer t(text);
//   serde::TextSource src(t);
//   Frame f;
//   auto st = serde::read_text(src, f);   // also checks the end of the text
//
// Borrows the tokenizer (and its input) for its lifetime.
#pragma once

#include <optional>
#include <string>

#include "json/content.h"
#include "json/raw.h"
#include "json/tokenizer.h"
#include "json/value.h"
#include "serde/error.h"
#include "serde/source.h"

namespace brelm::serde {

// The kind of the value a token begins; nothing for a token that begins
// none (an end, a key, a fault). Shared by the readers over a tokenizer.
inline std::optional<Kind> value_kind(json::Token t) {
  switch (t) {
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

class TextSource {
 public:
  struct Mark {};
  static constexpr NullText kNullText = NullText::kNull;

  explicit TextSource(json::Tokenizer& t) : t_(t) {}

  Result<Kind> peek();
  Mark mark() const { return {}; }
  Mark key_mark() const { return {}; }
  Error fail(const Mark&, Error e) const;
  std::string found();

  Result<bool> take_null();
  Result<bool> take_empty() { return false; }
  Result<bool> read_bool(std::string_view expected);
  Result<Integer> read_integer(std::string_view expected, bool is_signed = false);
  Result<double> read_float(std::string_view expected);
  Status read_string(std::string& out, std::string_view expected);
  Status skip();

  Status enter_map();
  Result<std::optional<Key>> next_key(bool text_only);
  Status enter_seq();
  Result<bool> next_element();
  Status finish_seq(uint64_t read);
  std::optional<size_t> size_hint() const { return std::nullopt; }

  Result<EnumHead> begin_enum();
  Status end_enum(const EnumHead& head, bool unit);
  Result<EnumHead> read_tag();

  Result<json::Content> buffer();
  Result<json::Value> read_json();
  Result<json::RawJson> read_raw_json();
  size_t depth_left() const {
    return static_cast<size_t>(t_.max_depth() - t_.depth());
  }

  // An internally tagged union whose tag comes first is read straight from
  // the text, with no buffering (union.h); where that reading fails, the
  // outermost such union goes back to its checkpoint and reads the text
  // again buffered, which reports what is wrong as it always has. While a
  // straight reading is under way, skip() checks what it passes over as
  // buffering would (nesting depth, surrogate pairs), so that the straight
  // reading accepts nothing the buffered one refuses (the tokenizer's
  // check_value(), which fails as buffering would).
  using Checkpoint = json::Tokenizer::Checkpoint;
  Checkpoint checkpoint() const { return t_.checkpoint(); }
  void restore(const Checkpoint& c) { t_.restore(c); }
  bool reading_straight() const { return straight_; }
  void set_reading_straight(bool on) { straight_ = on; }

  // After the top-level value: only white space may follow.
  Status finish();

  // The tokenizer's own failure as a mapper error.
  Error syntax_error() const;

 private:
  Result<json::Token> peek_token();
  Error type_error(std::string_view expected);

  json::Tokenizer& t_;
  bool straight_ = false;
};

}  // namespace brelm::serde
