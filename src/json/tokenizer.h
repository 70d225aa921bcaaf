// Pull tokenizer over one JSON text held whole in memory.
//
//   Tokenizer t(line);
//   for (Token k = t.next(); k != Token::kEnd; k = t.next()) {
//     if (k == Token::kError) return Fail(t.error());
//     ...
//   }
//
// The text must hold exactly one value; after it only space, tab, line feed
// and carriage return may follow ("trailing characters" otherwise). Syntax is
// checked as the tokens are pulled, so an error is reported where it stands
// and what came before it has already been handed out.
//
// Numbers keep their kind: a literal with neither fraction nor exponent is
// kU64 when it is not negative and kI64 when it is; one with a fraction or an
// exponent, one outside both 64-bit ranges, and "-0" are kF64. Strings must
// be valid UTF-8 (no overlong forms, no encoded surrogates); a \u escape of a
// surrogate must be half of a pair (see TokenizerOptions::lenient_surrogates).
//
// Nesting: at most `max_depth` arrays and objects may be open at once,
// counting the outermost; opening one more fails with "recursion limit
// exceeded". Values passed over with skip_value() are not counted; those
// passed over with check_value() are.
//
// Lifetime: the input is borrowed and must outlive the tokenizer. string()
// points into the input when the string had no escapes, else into a buffer of
// the tokenizer that the next call to next()/peek()/skip_value() reuses.
// Not thread-safe; one tokenizer per reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/error.h"

namespace brelm::json {

// Frames, session-log lines and records accept 127 levels.
inline constexpr int kDefaultMaxDepth = 127;

struct TokenizerOptions {
  int max_depth = kDefaultMaxDepth;
  // For model providers' stream events only, whose servers may cut a
  // string between the two halves of a UTF-16 surrogate pair: a \u escape
  // of a lone surrogate then decodes to the surrogate's 3-byte generalised
  // UTF-8 form (ED A0..BF xx) instead of failing. Such strings are not valid
  // UTF-8; the reader must mend them before they go anywhere else.
  bool lenient_surrogates = false;
  // A number literal beyond a double's range (1e400) reads as a double of
  // infinite magnitude, of its sign, instead of failing: for text whose
  // values are passed along as written (a JSON-RPC id), not read as
  // numbers. RawJson keeps such a literal as it is written.
  bool wide_numbers = false;
};

enum class Token : uint8_t {
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kKey,     // an object member's name: string(); its value comes next
  kString,  // string()
  kU64,     // u64()
  kI64,     // i64(), always negative
  kF64,     // f64()
  kBool,    // boolean()
  kNull,
  kEnd,    // the value is complete and only white space followed
  kError,  // error() tells why; every later call returns kError again
};

// True for the tokens that are a whole value by themselves.
constexpr bool is_scalar(Token t) {
  return t >= Token::kString && t <= Token::kNull;
}

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view input, TokenizerOptions options = {});
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // The next token. After kEnd, next() keeps returning kEnd.
  Token next() {
    if (peeked_) {
      peeked_ = false;
      return peeked_token_;
    }
    return step();
  }

  // The token next() will return, read ahead once; its payload is available
  // through the accessors below as soon as peek() returns.
  Token peek() {
    if (!peeked_) {
      peeked_token_ = step();
      peeked_ = true;
    }
    return peeked_token_;
  }

  // Passes over the value that next() would begin (a scalar, or a whole
  // array or object), including a value whose first token was peeked.
  // Syntax, escapes and UTF-8 are still checked; strings are not decoded,
  // numbers not converted and nesting not limited (an explicit stack, so no
  // recursion however deep). Returns false with error() set on bad input or
  // when no value comes next (e.g. the end of an object).
  bool skip_value();

  // As skip_value(), but checking all that reading the value token by token
  // checks: the nesting limit, the pairing of \u escapes of surrogates and
  // the range of numbers. A value fails here exactly where, and with the
  // error that, next() would fail on it; nothing is decoded or converted
  // (for readers that keep a value's text as it is, checked).
  bool check_value();

  // Payload of the last token returned by next() or peek().
  std::string_view string() const { return str_; }
  bool string_escaped() const { return escaped_; }
  // string() as an owned string, its capacity close to its size (the
  // decoded buffer handed over when it holds little more than the string;
  // string() is empty afterwards then).
  std::string take_string();
  uint64_t u64() const { return u64_; }
  int64_t i64() const { return i64_; }
  double f64() const { return f64_; }
  bool boolean() const { return bool_; }
  // The literal text of the last number token.
  std::string_view number_text() const { return input_.substr(token_start_, pos_ - token_start_); }

  bool failed() const { return state_ == State::kFailed; }
  const Error& error() const { return error_; }

  // Containers open after the last token (an array is open after kBeginArray
  // and closed after kEndArray).
  int depth() const { return static_cast<int>(stack_.size()); }
  int max_depth() const { return max_depth_; }

  // --- Positions and errors for readers built on top (the record mapper).
  std::string_view input() const { return input_; }
  // Bytes consumed so far: up to the end of the last token returned or
  // peeked, plus white space passed by peek_byte().
  size_t offset() const { return pos_; }
  // Offset of the first byte of the last token.
  size_t token_start() const { return token_start_; }
  // The next byte that is not white space, without consuming a token (white
  // space before it is consumed); -1 at the end of the input. After peek(),
  // the first byte of the peeked token.
  int peek_byte();
  // An error placed after `consumed` bytes: the column is that of byte
  // consumed-1 (see error.h).
  Error error_at(size_t consumed, std::string_view message) const;
  // At the last byte consumed.
  Error error_here(std::string_view message) const { return error_at(pos_, message); }
  // At the byte after the last one consumed (at the last byte of the input
  // when none is left). Pair with peek_byte() to point at the next token.
  Error error_at_next(std::string_view message) const;
  // Marks the tokenizer failed with `e`; returns kError.
  Token fail(Error e);

  // A saved place in the text: restore() puts the tokenizer back there, as
  // if nothing after it had been read (a failure since included), so that a
  // reader may try a fast way first and read the text again another way.
  // The string payload of the last token is not kept: take a checkpoint
  // where it is no longer needed.
  struct Checkpoint;
  Checkpoint checkpoint() const;
  void restore(const Checkpoint& c);

  // For readers that stop before a container's end (a positional record
  // has read all its fields): requires the close bracket next, reporting
  // "trailing comma", "trailing characters" at the first extra element, or
  // the EOF message otherwise. Returns false with error() set.
  bool end_array();
  bool end_object();
  // For readers that have read the first members of the outermost object
  // by other means (a session log's line, whose envelope is read from its
  // text): goes on as if that object had been read up to the end of a
  // member at `offset`, so that a ',' and the next member, or the object's
  // end, come next. Only on a fresh tokenizer.
  void resume_after_member(size_t offset);

 private:
  enum class State : uint8_t {
    kValue,        // a value must come next (start, after ':')
    kArrayFirst,   // after '[': a value or ']'
    kObjectFirst,  // after '{': a key or '}'
    kAfterMember,  // in an object after a value: ',' or '}'
    kAfterElement, // in an array after a value: ',' or ']'
    kAfterKey,     // ':' then a value
    kAfterColon,   // the key was followed right away by ':' (at pos_)
    kDone,         // the value is complete: only white space may follow
    kFailed,
  };

  // The next token. The steps compact text takes most often (a string
  // member value, the next member's name) are tried inline, so that each
  // reader's call site predicts its own branches; advance() does the rest.
  // Skipping takes the same steps, without decoding.
  template <bool kSkip = false>
  Token step() {
    const char* p = input_.data() + pos_;
    if (state_ == State::kAfterColon) {
      if (end_ - p >= 2 && p[1] == '"') return member_string<kSkip>(p + 1);
    } else if (state_ == State::kAfterMember) {
      if (end_ - p >= 2 && p[0] == ',' && p[1] == '"') {
        token_start_ = at(p + 1);
        return read_key<kSkip>(p + 2);
      }
    }
    return advance<kSkip>();
  }
  template <bool kSkip = false>
  Token member_string(const char* quote) {
    token_start_ = at(quote);
    const Token t = read_string<kSkip>(quote + 1, Token::kString);
    if (t != Token::kError) state_ = after_value_;
    return t;
  }
  template <bool kSkip>
  Token advance();
  template <bool kSkip>
  Token read_value(const char* p);
  template <bool kSkip>
  Token read_string(const char* p, Token kind);
  template <bool kSkip>
  Token read_number(const char* p);
  template <bool kSkip>
  Token read_key(const char* p);
  Token read_literal(const char* p, std::string_view rest, Token kind, bool value);
  Token read_escaped_string(const char* start, const char* p, Token kind);
  // Decodes the escape after a backslash at out (up to 4 bytes); returns the
  // byte count or -1 with the error set. out == nullptr only validates.
  int decode_escape(const char*& p, char* out);
  bool read_hex4(const char*& p, uint32_t& out);
  Token open(const char* p, Token kind, bool count_depth);
  bool pass_value();
  Token close(const char* p, Token kind);
  Token fail_at(size_t consumed, std::string_view message);
  const char* skip_ws(const char* p) const;
  size_t at(const char* p) const { return static_cast<size_t>(p - input_.data()); }

  std::string_view input_;
  const char* end_;
  size_t pos_ = 0;
  size_t token_start_ = 0;
  int max_depth_;
  bool lenient_surrogates_;
  bool wide_numbers_;
  // check_value() is under way: the skipping steps check as reading does.
  bool checking_ = false;
  State state_ = State::kValue;
  // The state after a value completes at the current depth.
  State after_value_ = State::kDone;
  bool peeked_ = false;
  Token peeked_token_ = Token::kEnd;

  std::string stack_;  // '{' or '[' per open container
  std::string scratch_;
  std::string_view str_;
  bool escaped_ = false;
  bool bool_ = false;
  uint64_t u64_ = 0;
  int64_t i64_ = 0;
  double f64_ = 0;
  Error error_;
};

struct Tokenizer::Checkpoint {
  size_t pos = 0;
  size_t token_start = 0;
  State state = State::kValue;
  State after_value = State::kDone;
  bool peeked = false;
  Token peeked_token = Token::kEnd;
  bool boolean = false;
  uint64_t u64 = 0;
  int64_t i64 = 0;
  double f64 = 0;
  std::string stack;
};

inline Tokenizer::Checkpoint Tokenizer::checkpoint() const {
  return Checkpoint{pos_, token_start_, state_, after_value_, peeked_, peeked_token_,
                    bool_, u64_, i64_, f64_, stack_};
}

inline void Tokenizer::restore(const Checkpoint& c) {
  pos_ = c.pos;
  token_start_ = c.token_start;
  state_ = c.state;
  after_value_ = c.after_value;
  peeked_ = c.peeked;
  peeked_token_ = c.peeked_token;
  bool_ = c.boolean;
  u64_ = c.u64;
  i64_ = c.i64;
  f64_ = c.f64;
  stack_ = c.stack;
  str_ = {};
  escaped_ = false;
}

}  // namespace brelm::json
