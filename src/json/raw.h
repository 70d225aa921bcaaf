// RawJson: the text of one JSON value, checked but not parsed.
//
// For values that are only passed along (the value a code cell returns,
// the arguments of its tool calls): keeping the text costs one copy,
// where a Value tree costs an allocation per string, array and object.
// The text is checked as reading it would check it (syntax, UTF-8,
// escapes, surrogate pairs, number range, nesting), so that to_value()
// fails only on a value nested deeper than its options allow (or, for a
// text checked under TokenizerOptions::wide_numbers, on a number beyond a
// double's range, unless those options are given again).
//
//   RawJson r = *RawJson::read(tokenizer);   // the value that comes next
//   Writer w(out); w.write_raw_json(r);      // the same text, as it came
//   auto v = r.to_value();                   // a tree, where one is needed
//
// The text is kept exactly as it came, white space inside it and the
// spelling of strings and numbers included; equality is that of the
// values the texts hold.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "json/error.h"
#include "json/tokenizer.h"

namespace brelm::json {

class Value;

class RawJson {
 public:
  // null.
  RawJson() = default;

  // Checks that `text` is exactly one JSON value, white space around it
  // allowed (and dropped).
  static base::Result<RawJson, Error> from_text(std::string_view text, TokenizerOptions options = {});
  // The value that `t` is about to begin (including one whose first token
  // was peeked), checked under t's options; on failure the tokenizer holds
  // the same error, at the same place, as Value::read would leave.
  static base::Result<RawJson, Error> read(Tokenizer& t);
  // The compact text of `v`.
  static RawJson from_value(const Value& v);

  std::string_view text() const { return text_; }

  // The value as a tree. Fails only when the text nests deeper than
  // `options` allow (it was checked under other options).
  base::Result<Value, Error> to_value(TokenizerOptions options = {}) const;

  // The same text, or texts that hold equal values (Value's equality).
  friend bool operator==(const RawJson& a, const RawJson& b);

 private:
  explicit RawJson(std::string text) : text_(std::move(text)) {}

  std::string text_ = "null";
};

}  // namespace brelm::json
