// What a reader of declared types needs from its input.
//
// Each codec is written once, as a template over a source; what differs
// between inputs lives in the source, not in the codecs:
//   - the found-value texts (null is "null" in JSON, "unit value" in YAML);
//   - which scalars are integers, booleans and strings (JSON kinds, or the
//     YAML scalar grammars);
//   - the order of keys (input order, or ascending byte order for a parsed
//     JSON value) and whether a key can repeat;
//   - the error for an array with elements left over;
//   - which forms of an enumeration are accepted (a one-key object whose
//     value is null, also `{}` on buffered input, a position, a YAML tag);
//   - where an error points (key path and mark, line and column, nothing).
//
// A source is a cursor over one value, used by one reader on one thread; it
// borrows its input, which must outlive it. Every read consumes exactly one value
// (a scalar, or a whole collection once its end is reached). The views a
// source hands out stay valid until its next call.
//
// Members every source provides (S is the source type):
//   Kind peek();                     kind of the next value; kNull is the
//                                    optional null test (YAML: 37-style)
//   Mark mark();                     where the next value starts
//   Error fail(const Mark&, Error)   attaches path and position
//   std::string found();             found-value text of the next value
//   Result<bool> take_null();        consumes the next value if it is null
//   Result<bool> take_empty();       consumes an empty YAML scalar (a record
//                                    or a list with nothing in it)
//   Result<bool> read_bool(expected)
//   Result<Integer> read_integer(expected, is_signed)
//   Result<double> read_float(expected)
//   Status read_string(std::string&, expected)
//   Status skip();                   skips the next value whole
//   Status enter_map(); Result<std::optional<Key>> next_key(text_only);
//   Mark key_mark();                 where the key just returned stands
//   Status enter_seq(); Result<bool> next_element();
//   Status finish_seq(uint64_t read) elements left over: the input's error
//   std::optional<size_t> size_hint(); elements of the next collection
//   Result<EnumHead> begin_enum();   an enumeration value
//   Status end_enum(const EnumHead&, bool unit)
//   Result<EnumHead> read_tag();     a union's tag value
//   Result<json::Content> buffer();  an owned copy of the next value
//   Result<json::Value> read_json(); a free JSON value
//   Result<json::RawJson> read_raw_json(); (optional) a free JSON value's
//                                    checked text, failing as read_json()
//   size_t depth_left();             unused levels of the nesting allowance
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <utility>
#include <optional>
#include <string_view>

#include "serde/error.h"

namespace brelm::serde {

enum class Kind : uint8_t { kNull, kBool, kUInt, kInt, kFloat, kString, kSeq, kMap };

// An integer as the input holds it: unsigned when not negative.
struct Integer {
  bool negative = false;
  uint64_t u = 0;  // when !negative
  int64_t i = 0;   // when negative
};

// A map key: its text, or (buffered input only) an unsigned position.
struct Key {
  std::string_view text;
  std::optional<uint64_t> index;
};

// The head of an enumeration value or of a union's tag.
struct EnumHead {
  enum class Form : uint8_t {
    kName,    // a string (or a YAML scalar)
    kIndex,   // a position (buffered input)
    kTagged,  // a YAML local tag; the tagged node comes next
  };
  Form form = Form::kName;
  std::string_view name;
  uint64_t index = 0;
  // The name was the key of a one-key object: its value (the companion)
  // comes next, and end_enum() closes the object.
  bool object = false;
};

// The members every source provides; the sources check themselves against
// it. (Mark and the Result/Error types are the source's and error.h's.)
template <class S>
concept Source = requires(S& s, std::string& str, std::string_view sv, const EnumHead& h) {
  s.peek();
  s.mark();
  s.key_mark();
  { s.fail(s.mark(), std::declval<Error>()) } -> std::same_as<Error>;
  { s.found() } -> std::convertible_to<std::string>;
  s.take_null();
  s.take_empty();
  s.read_bool(sv);
  s.read_integer(sv, true);
  s.read_float(sv);
  s.read_string(str, sv);
  s.skip();
  s.enter_map();
  s.next_key(true);
  s.enter_seq();
  s.next_element();
  s.finish_seq(uint64_t{0});
  s.size_hint();
  s.begin_enum();
  s.end_enum(h, true);
  s.read_tag();
  s.buffer();
};

}  // namespace brelm::serde
