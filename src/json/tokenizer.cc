/*
 * Turns JSON text into tokens with a state machine instead of recursion: stack_ holds one bracket
 * per open container, state_ says what may come next, and after_value_ which state follows once
 * the current value ends. advance() branches on the state and read_value() on the value's first
 * byte; the readers below them move pos_ past the token and leave its content in str_, bool_ or a
 * number field. The kSkip forms walk the same grammar without storing strings, and checking_ makes
 * them as strict as reading. Failures go through fail(), after which advance() keeps returning
 * kError.
 */
#include "json/tokenizer.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/encoding.h"
#include "base/plain_run.h"

namespace brelm::json {

namespace {

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes a string scan must stop at: '"', '\\', control bytes and the first
// byte of every non-ASCII character (checked as UTF-8).
struct StopTable {
  // The vector loop in scan_string() must stop at exactly the same bytes as this table, or the
  // result would depend on how far a byte lies from the end of the input.
  bool stop[256];
  constexpr StopTable() : stop() {
    for (int c = 0; c < 256; ++c) stop[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
  }
};
constexpr StopTable kStop;

// The one-letter escapes and what they stand for; 0 for every other byte.
struct SimpleEscapeTable {
  char decoded[256];
  constexpr SimpleEscapeTable() : decoded() {
    decoded[static_cast<uint8_t>('"')] = '"';
    decoded[static_cast<uint8_t>('\\')] = '\\';
    decoded[static_cast<uint8_t>('/')] = '/';
    decoded[static_cast<uint8_t>('b')] = '\b';
    decoded[static_cast<uint8_t>('f')] = '\f';
    decoded[static_cast<uint8_t>('n')] = '\n';
    decoded[static_cast<uint8_t>('r')] = '\r';
    decoded[static_cast<uint8_t>('t')] = '\t';
  }
};
// 'u' is 0 here like an unknown letter, so both go to decode_escape(), which tells them apart.
constexpr SimpleEscapeTable kSimpleEscape;

inline const char* scan_string(const char* p, const char* end) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes >= 0x80 are negative, so they count as < 0x20.
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                             _mm_cmplt_epi8(x, space));
    int bits = _mm_movemask_epi8(m);
    // The mask has one bit per byte, lowest first, so the count of trailing zeros is the offset of
    // the first stop: bits 0b101000 gives p + 3. ctz is undefined for 0, hence the test.
    if (bits != 0) return p + __builtin_ctz(static_cast<unsigned>(bits));
    p += 16;
  }
#endif
  while (p < end && !kStop.stop[static_cast<uint8_t>(*p)]) ++p;
  return p;
}

// Length of the well-formed UTF-8 sequence at p (first byte >= 0x80), or 0.
inline int utf8_length(const char* s, const char* end) {
  const auto* p = reinterpret_cast<const uint8_t*>(s);
  const auto avail = end - s;
  const uint8_t c = p[0];
  auto cont = [](uint8_t b) { return (b & 0xC0) == 0x80; };
  // 0x80 to 0xBF are continuation bytes and cannot begin a character; 0xC0 and 0xC1 could only
  // begin an overlong form of an ASCII character.
  if (c < 0xC2) return 0;
  if (c < 0xE0) return avail >= 2 && cont(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3) return 0;
    // After 0xE0 a second byte below 0xA0 would spell a code point under 0x800, which has a
    // two-byte form. The 0x90 after 0xF0 below plays the same part for four bytes.
    const uint8_t lo = c == 0xE0 ? 0xA0 : 0x80;
    const uint8_t hi = c == 0xED ? 0x9F : 0xBF;  // no encoded surrogates
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    const uint8_t lo = c == 0xF0 ? 0x90 : 0x80;
    // 0xF4 0x8F is the prefix of the last code points up to U+10FFFF; a higher second byte would
    // go beyond Unicode.
    const uint8_t hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

// Writes code point cp as UTF-8 at out; returns the byte count.
inline int encode_utf8(char* out, uint32_t cp) {
  // out needs room for four bytes. Surrogates are not refused here, so the lenient mode can write
  // a lone half as three bytes: 0xD800 becomes ED A0 80.
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Whether a number literal that the double conversion found out of range
// is at least 1 in magnitude (overflow) rather than below the smallest
// subnormal (underflow, which reads as zero).
bool magnitude_at_least_one(std::string_view lit) {
  // The literal has already passed the number grammar, so the scan need not validate it. The
  // result is the sign of the decimal exponent of the first significant digit: 123e400 has e = 2
  // and exp = 400, while 0.001e-400 has e = -3 and exp = -400. An out-of-range value lies far from
  // 1, so this coarse test is enough to tell the two ends apart.
  size_t i = 0;
  if (i < lit.size() && lit[i] == '-') ++i;
  // e: decimal exponent of the first significant digit of the mantissa.
  long long e = 0;
  bool found = false;
  long long int_digits = 0;
  long long first = 0;
  for (; i < lit.size() && is_digit(lit[i]); ++i, ++int_digits) {
    if (!found && lit[i] != '0') {
      found = true;
      first = int_digits;
    }
  }
  if (found) e = int_digits - first - 1;
  if (i < lit.size() && lit[i] == '.') {
    ++i;
    for (long long zeros = 0; i < lit.size() && is_digit(lit[i]); ++i) {
      if (found) continue;
      if (lit[i] == '0') {
        ++zeros;
      } else {
        found = true;
        // Zeros right after the point lower the exponent: 0.001 has two of them, so e = -3.
        e = -(zeros + 1);
      }
    }
  }
  if (!found) return false;  // a zero mantissa is zero whatever the exponent
  long long exp = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
    // The cap keeps an exponent with many digits from overflowing long long; the product before
    // the cap is at most about 10^10.
    for (; i < lit.size(); ++i) exp = std::min<long long>(exp * 10 + (lit[i] - '0'), 1'000'000'000);
    if (neg) exp = -exp;
  }
  return e + exp >= 0;
}

}  // namespace

std::string Error::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Compact text has no white space between tokens: one test, inline.
[[gnu::always_inline]] inline const char* Tokenizer::skip_ws(const char* p) const {
  while (p < end_ && is_ws(*p)) ++p;
  return p;
}

Tokenizer::Tokenizer(std::string_view input, TokenizerOptions options)
    : input_(input), end_(input.data() + input.size()), max_depth_(options.max_depth),
      lenient_surrogates_(options.lenient_surrogates), wide_numbers_(options.wide_numbers) {}

void Tokenizer::resume_after_member(size_t offset) {
  // Puts the tokenizer where it would stand after a complete member of a single open object, so
  // the next token must be a key after a comma or the closing brace. An offset past the end is cut
  // to the end and then reads as an unfinished object.
  stack_.assign(1, '{');
  pos_ = std::min(offset, input_.size());
  token_start_ = pos_;
  state_ = State::kAfterMember;
  after_value_ = State::kAfterMember;
}

bool Tokenizer::skip_value() { return pass_value(); }

// checking_ is on for this one pass: nesting is counted against the limit, surrogate escapes must
// pair, and numbers read as doubles are converted to test their range. It is cleared on failure
// too, so a later skip_value() is lenient again.
bool Tokenizer::check_value() {
  checking_ = true;
  const bool ok = pass_value();
  checking_ = false;
  return ok;
}

bool Tokenizer::pass_value() {
  Token t;
  // A peeked token has already been consumed, and a peeked container is already on stack_, so
  // reading on from here would miss the value's beginning.
  if (peeked_) {
    peeked_ = false;
    t = peeked_token_;
  } else {
    t = step<true>();
  }
  switch (t) {
    case Token::kError:
      return false;
    case Token::kBeginObject:
    case Token::kBeginArray: {
      // The container just opened is on top, so the value ends when the stack is one shorter than
      // now. Skipping an array inside an object starts at size 2 and runs until size 1, whatever
      // is opened and closed between. The loop uses no call stack for nesting.
      const size_t target = stack_.size() - 1;
      while (stack_.size() > target) {
        if (step<true>() == Token::kError) return false;
      }
      return true;
    }
    case Token::kEndObject:
    case Token::kEndArray:
    case Token::kKey:
    case Token::kEnd:
      // The token met is not the start of a value, so the call fails at its first byte and the
      // tokenizer stays failed.
      fail_at(std::min(input_.size(), token_start_ + 1), msg::kExpectedValue);
      return false;
    default:
      return true;
  }
}

std::string Tokenizer::take_string() {
  // The decoded text sits at the front of scratch_. The buffer is handed
  // over only when the string fills nearly all of it: a handed-over buffer
  // keeps its spare room (up to half of it, as it grows by doubling) for as
  // long as the string lives, and decoded strings are kept in their
  // thousands (a log's records). Else the text is copied at its size and
  // the buffer kept for the next string.
  if (escaped_ && scratch_.capacity() - str_.size() <= str_.size() / 16) {
    // The test above lets a capacity of 1024 go with a string of 970 bytes (54 spare, 60 allowed)
    // but copies one of 900 (124 spare, 56 allowed). scratch_ is used as a work area longer than
    // the text, so it is cut to size before it is moved.
    scratch_.resize(str_.size());
    std::string s = std::move(scratch_);
    scratch_ = std::string();
    // str_ pointed into the buffer that was just handed over, so it must not outlive it; on this
    // path the token's text is empty after the call.
    str_ = {};
    return s;
  }
  return std::string(str_);
}

int Tokenizer::peek_byte() {
  // pos_ is already past a peeked token, so its first byte is found through token_start_.
  // Otherwise only white space is consumed and the state stays as it was, so the byte returned may
  // be a ',' or ':' that still precedes the value.
  if (peeked_) return static_cast<uint8_t>(input_[token_start_]);
  const char* p = skip_ws(input_.data() + pos_);
  pos_ = at(p);
  return p == end_ ? -1 : static_cast<uint8_t>(*p);
}

Error Tokenizer::error_at(size_t consumed, std::string_view message) const {
  const size_t n = std::min(consumed, input_.size());
  size_t line = 1;
  size_t line_start = 0;
  const char* base = input_.data();
  for (const char* p = base; (p = static_cast<const char*>(std::memchr(p, '\n', n - (p - base)))) != nullptr;) {
    ++line;
    ++p;
    line_start = static_cast<size_t>(p - base);
    if (line_start >= n) break;
  }
  return Error(std::string(message), line, n - line_start);
}

Error Tokenizer::error_at_next(std::string_view message) const {
  return error_at(std::min(input_.size(), pos_ + 1), message);
}

Token Tokenizer::fail(Error e) {
  // A pending peeked token is dropped, so the failure is what the next read sees. Returning kError
  // lets callers fail and return in one statement.
  error_ = std::move(e);
  state_ = State::kFailed;
  peeked_ = false;
  return Token::kError;
}

Token Tokenizer::fail_at(size_t consumed, std::string_view message) {
  return fail(error_at(consumed, message));
}

bool Tokenizer::end_array() {
  // The caller must stand inside an array with no element half read, because close() pops the
  // stack without looking at what it pops. A peeked kEndArray was closed when it was peeked, so
  // clearing the flag is all that is left to do.
  if (peeked_) {
    if (peeked_token_ == Token::kEndArray) {
      peeked_ = false;
      return true;
    }
    if (peeked_token_ == Token::kError) return false;
    fail_at(std::min(input_.size(), token_start_ + 1), msg::kTrailingCharacters);
    return false;
  }
  if (state_ == State::kFailed) return false;
  const char* p = skip_ws(input_.data() + pos_);
  if (p == end_) {
    fail_at(input_.size(), msg::kEofWhileParsingList);
    return false;
  }
  if (*p == ']') {
    token_start_ = at(p);
    close(p, Token::kEndArray);
    return true;
  }
  if (*p == ',') {
    // The comma is stepped over to tell a trailing comma from a further element. With "[1, 2]" and
    // the 1 read, the failure is trailing characters at column 5, the 2.
    p = skip_ws(p + 1);
    if (p != end_ && *p == ']') {
      fail_at(at(p) + 1, msg::kTrailingComma);
      return false;
    }
  }
  fail_at(std::min(input_.size(), at(p) + 1), msg::kTrailingCharacters);
  return false;
}

bool Tokenizer::end_object() {
  if (peeked_) {
    if (peeked_token_ == Token::kEndObject) {
      peeked_ = false;
      return true;
    }
    if (peeked_token_ == Token::kError) return false;
    fail_at(std::min(input_.size(), token_start_ + 1), msg::kTrailingCharacters);
    return false;
  }
  if (state_ == State::kFailed) return false;
  // Unlike end_array(), this does not look past a comma: one found here is reported as trailing,
  // at the comma itself, even when another member follows.
  const char* p = skip_ws(input_.data() + pos_);
  if (p == end_) {
    fail_at(input_.size(), msg::kEofWhileParsingObject);
    return false;
  }
  if (*p == '}') {
    token_start_ = at(p);
    close(p, Token::kEndObject);
    return true;
  }
  fail_at(at(p) + 1, *p == ',' ? msg::kTrailingComma : msg::kTrailingCharacters);
  return false;
}


Token Tokenizer::open(const char* p, Token kind, bool count_depth) {
  // stack_ holds the containers already open, so max_depth_ = 3 admits three levels and refuses
  // the fourth at its opening bracket. A plain skip passes count_depth as false; its nesting costs
  // one stack_ entry per level.
  if (count_depth && static_cast<int>(stack_.size()) >= max_depth_) {
    return fail_at(at(p) + 1, msg::kRecursionLimitExceeded);
  }
  const bool object = kind == Token::kBeginObject;
  stack_.push_back(object ? '{' : '[');
  pos_ = at(p + 1);
  state_ = object ? State::kObjectFirst : State::kArrayFirst;
  // From here on after_value_ describes the new container; close() works out the outer one's again
  // from stack_, so it need not be saved.
  after_value_ = object ? State::kAfterMember : State::kAfterElement;
  return kind;
}

Token Tokenizer::close(const char* p, Token kind) {
  // The pop must come first: what follows the closed container depends on its parent, which is
  // then on top. With "[{}]" the '}' uncovers '[' and leads to kAfterElement; the ']' empties the
  // stack and leads to kDone.
  stack_.pop_back();
  pos_ = at(p + 1);
  after_value_ = stack_.empty()          ? State::kDone
                 : stack_.back() == '{' ? State::kAfterMember
                                        : State::kAfterElement;
  state_ = after_value_;
  return kind;
}

// Reads one token from pos_ according to state_. token_start_ is set before each token that has
// bytes, since skipping, peeking and error positions rely on it.
template <bool kSkip>
Token Tokenizer::advance() {
  const char* p = input_.data() + pos_;
  switch (state_) {
    case State::kValue:
      return read_value<kSkip>(skip_ws(p));

    case State::kArrayFirst:
      p = skip_ws(p);
      if (p == end_) return fail_at(input_.size(), msg::kEofWhileParsingList);
      if (*p == ']') {
        token_start_ = at(p);
        return close(p, Token::kEndArray);
      }
      return read_value<kSkip>(p);

    // Apart from kAfterMember, because a first member takes no comma before it and an empty object
    // may close at once.
    case State::kObjectFirst:
      p = skip_ws(p);
      if (p == end_) return fail_at(input_.size(), msg::kEofWhileParsingObject);
      if (*p == '}') {
        token_start_ = at(p);
        return close(p, Token::kEndObject);
      }
      if (*p != '"') return fail_at(at(p) + 1, msg::kKeyMustBeAString);
      token_start_ = at(p);
      return read_key<kSkip>(p + 1);

    case State::kAfterMember:
      p = skip_ws(p);
      if (p == end_) return fail_at(input_.size(), msg::kEofWhileParsingObject);
      if (*p == ',') {
        p = skip_ws(p + 1);
        if (p == end_) return fail_at(input_.size(), msg::kEofWhileParsingValue);
        // After a comma a key is required, so a '}' here gets its own message.
        if (*p != '"') return fail_at(at(p) + 1, *p == '}' ? msg::kTrailingComma : msg::kKeyMustBeAString);
        token_start_ = at(p);
        return read_key<kSkip>(p + 1);
      }
      if (*p == '}') {
        token_start_ = at(p);
        return close(p, Token::kEndObject);
      }
      return fail_at(at(p) + 1, msg::kExpectedObjectCommaOrEnd);

    case State::kAfterElement:
      p = skip_ws(p);
      if (p == end_) return fail_at(input_.size(), msg::kEofWhileParsingList);
      if (*p == ',') {
        p = skip_ws(p + 1);
        if (p == end_) return fail_at(input_.size(), msg::kEofWhileParsingValue);
        if (*p == ']') return fail_at(at(p) + 1, msg::kTrailingComma);
        return read_value<kSkip>(p);
      }
      if (*p == ']') {
        token_start_ = at(p);
        return close(p, Token::kEndArray);
      }
      return fail_at(at(p) + 1, msg::kExpectedListCommaOrEnd);

    case State::kAfterColon:
      // pos_ stands on the ':' that read_key() saw, so it is stepped over without a second test.
      return read_value<kSkip>(skip_ws(p + 1));

    case State::kAfterKey:
      p = skip_ws(p);
      if (p == end_) return fail_at(input_.size(), msg::kEofWhileParsingObject);
      if (*p != ':') return fail_at(at(p) + 1, msg::kExpectedColon);
      return read_value<kSkip>(skip_ws(p + 1));

    case State::kDone:
      // Only white space may follow the outermost value. The state stays kDone, so further calls
      // at the end return kEnd again.
      p = skip_ws(p);
      if (p == end_) {
        pos_ = input_.size();
        return Token::kEnd;
      }
      return fail_at(at(p) + 1, msg::kTrailingCharacters);

    case State::kFailed:
      return Token::kError;
  }
  return Token::kError;
}

// p must be past white space. Scalars move state_ to after_value_ here, while containers return
// early because open() has set a state of its own. The error test keeps kFailed from being
// overwritten.
template <bool kSkip>
Token Tokenizer::read_value(const char* p) {
  if (p == end_) return fail_at(input_.size(), msg::kEofWhileParsingValue);
  token_start_ = at(p);
  Token t;
  // Strings first: most values of the documents we read are strings, and
  // a compare beats the jump table's indirect branch.
  if (*p == '"') {
    t = read_string<kSkip>(p + 1, Token::kString);
    if (t != Token::kError) state_ = after_value_;
    return t;
  }
  switch (*p) {
    case '{':
      return open(p, Token::kBeginObject, !kSkip || checking_);
    case '[':
      return open(p, Token::kBeginArray, !kSkip || checking_);
    case 't':
      t = read_literal(p + 1, "rue", Token::kBool, true);
      break;
    case 'f':
      t = read_literal(p + 1, "alse", Token::kBool, false);
      break;
    case 'n':
      t = read_literal(p + 1, "ull", Token::kNull, false);
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      t = read_number<kSkip>(p);
      break;
    default:
      return fail_at(at(p) + 1, msg::kExpectedValue);
  }
  if (t != Token::kError) state_ = after_value_;
  return t;
}

// A member's name; in compact text the ':' follows right after it, and
// the next step can go straight to the value.
template <bool kSkip>
Token Tokenizer::read_key(const char* p) {
  const Token t = read_string<kSkip>(p, Token::kKey);
  // pos_ is left on the colon in either case; the state records whether the white space search and
  // the colon check are still needed. A failed read keeps the state that fail() set.
  if (t == Token::kKey) state_ = pos_ < input_.size() && input_[pos_] == ':' ? State::kAfterColon : State::kAfterKey;
  return t;
}

Token Tokenizer::read_literal(const char* p, std::string_view rest, Token kind, bool value) {
  // The caller has matched the first letter. p moves before the compare result is used, so "trve"
  // fails at column 3, on the v. What follows the word is not looked at: in "truex" the x is
  // refused by the next step.
  for (char expected : rest) {
    if (p == end_) return fail_at(input_.size(), msg::kEofWhileParsingValue);
    if (*p++ != expected) return fail_at(at(p), msg::kExpectedIdent);
  }
  pos_ = at(p);
  bool_ = value;
  return kind;
}

// p is just past the opening quote. A string without escapes becomes a view of the input, with
// nothing copied; the first backslash hands over to read_escaped_string(). The skipping form
// leaves str_ alone but still refuses control bytes, malformed UTF-8 and bad escapes.
template <bool kSkip>
Token Tokenizer::read_string(const char* p, Token kind) {
  const char* start = p;
  for (;;) {
    p = scan_string(p, end_);
    if (p == end_) return fail_at(input_.size(), msg::kEofWhileParsingString);
    const char c = *p;
    if (c == '"') {
      if constexpr (!kSkip) {
        str_ = std::string_view(start, static_cast<size_t>(p - start));
        escaped_ = false;
      }
      pos_ = at(p + 1);
      return kind;
    }
    if (c == '\\') {
      if constexpr (kSkip) {
        ++p;
        if (p < end_ && kSimpleEscape.decoded[static_cast<uint8_t>(*p)] != 0) {
          ++p;
        } else {
          // Checking decodes the escape to see its surrogates paired.
          char decoded[4];
          if (decode_escape(p, checking_ ? decoded : nullptr) < 0) return Token::kError;
        }
        continue;
      } else {
        return read_escaped_string(start, p, kind);
      }
    }
    if (static_cast<uint8_t>(c) < 0x20) return fail_at(at(p) + 1, msg::kControlCharacter);
    const int n = utf8_length(p, end_);
    if (n == 0) return fail_at(at(p) + 1, msg::kInvalidUnicodeCodePoint);
    p += n;
  }
}

// The rest of a string from its first escape on, decoded into scratch_.
// Plain runs are copied 16 bytes at a time, whole blocks, so that short
// runs between escapes cost no library call.
Token Tokenizer::read_escaped_string(const char* start, const char* p, Token kind) {
  size_t w = static_cast<size_t>(p - start);
  // scratch_.size() is the room in use as a work area and w the length of the text in it. The
  // buffer is not shrunk between strings, so later ones seldom have to grow it.
  if (scratch_.size() < w + 64) scratch_.resize(std::max(w + 64, scratch_.size() * 2));
  char* out = scratch_.data();
  size_t cap = scratch_.size();
  std::memcpy(out, start, w);
  auto ensure = [&](size_t n) {
    if (w + n > cap) {
      // Resizing may move the buffer, so out and cap are read again. For the same reason ensure()
      // has to run before an address such as out + w is formed.
      scratch_.resize(std::max(cap * 2, w + n));
      out = scratch_.data();
      cap = scratch_.size();
    }
  };
  for (;;) {
    // p is at a byte the scan stopped at.
    const char c = *p;
    if (c == '"') {
      str_ = std::string_view(out, w);
      escaped_ = true;
      pos_ = at(p + 1);
      return kind;
    }
    if (c == '\\') {
      // Four bytes cover the longest result of one escape, a surrogate pair written as UTF-8.
      ensure(4);
      ++p;
      const char simple = p < end_ ? kSimpleEscape.decoded[static_cast<uint8_t>(*p)] : 0;
      if (simple != 0) {
        out[w++] = simple;
        ++p;
      } else {
        const int n = decode_escape(p, out + w);
        if (n < 0) return Token::kError;
        w += static_cast<size_t>(n);
      }
    } else if (static_cast<uint8_t>(c) < 0x20) {
      return fail_at(at(p) + 1, msg::kControlCharacter);
    } else {
      const int n = utf8_length(p, end_);
      if (n == 0) return fail_at(at(p) + 1, msg::kInvalidUnicodeCodePoint);
      ensure(4);
      for (int i = 0; i < n; ++i) out[w + i] = p[i];
      w += static_cast<size_t>(n);
      p += n;
    }
    // Copy the plain run up to the next stop.
    if (base::copy_plain_blocks<true>(p, end_, w, [&](size_t n) {
          ensure(n);
          return out;
        })) {
      continue;
    }
    // Makes room for all the remaining input at once, so the byte loop below needs no check of its
    // own.
    ensure(static_cast<size_t>(end_ - p));
    while (p < end_ && !kStop.stop[static_cast<uint8_t>(*p)]) out[w++] = *p++;
    if (p == end_) return fail_at(input_.size(), msg::kEofWhileParsingString);
  }
}

bool Tokenizer::read_hex4(const char*& p, uint32_t& out) {
  // Fewer than four bytes left counts as an unfinished string, whatever those bytes are.
  if (end_ - p < 4) {
    fail_at(input_.size(), msg::kEofWhileParsingString);
    return false;
  }
  uint32_t v = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    const int h = base::hex_digit_value(p[i]);
    ok &= h >= 0;
    // Masking keeps the shift well defined when h is negative. A bad digit is noted and not
    // reported at once, so the error stands on the last of the four bytes, not on the bad one.
    v = (v << 4) | static_cast<uint32_t>(h & 0xF);
  }
  p += 4;
  if (!ok) {
    fail_at(at(p), msg::kInvalidEscape);
    return false;
  }
  out = v;
  return true;
}

int Tokenizer::decode_escape(const char*& p, char* out) {
  if (p == end_) {
    fail_at(input_.size(), msg::kEofWhileParsingString);
    return -1;
  }
  const char c = *p++;
  char decoded;
  switch (c) {
    case '"': decoded = '"'; break;
    case '\\': decoded = '\\'; break;
    case '/': decoded = '/'; break;
    case 'b': decoded = '\b'; break;
    case 'f': decoded = '\f'; break;
    case 'n': decoded = '\n'; break;
    case 'r': decoded = '\r'; break;
    case 't': decoded = '\t'; break;
    case 'u': {
      uint32_t n;
      if (!read_hex4(p, n)) return -1;
      if (out == nullptr) return 0;  // skipping: pairing is not checked
      if (n >= 0xDC00 && n <= 0xDFFF) {
        if (lenient_surrogates_) return encode_utf8(out, n);
        fail_at(at(p), msg::kLoneTrailingSurrogate);
        return -1;
      }
      if (n >= 0xD800 && n <= 0xDBFF && lenient_surrogates_) {
        // Paired only with a low surrogate escape right after it; anything
        // else is read on its own after the lone high half.
        uint32_t n2 = 0;
        // The look ahead uses a copy, so when no low half follows, p still stands after the first
        // escape and the next one is read by itself, its own errors included.
        const char* q = p;
        if (end_ - q >= 6 && q[0] == '\\' && q[1] == 'u') {
          q += 2;
          bool hex = true;
          for (int i = 0; i < 4; ++i) {
            const int h = base::hex_digit_value(q[i]);
            hex &= h >= 0;
            n2 = (n2 << 4) | static_cast<uint32_t>(h & 0xF);
          }
          if (hex && n2 >= 0xDC00 && n2 <= 0xDFFF) {
            p = q + 4;
            return encode_utf8(out, 0x10000 + ((n - 0xD800) << 10) + (n2 - 0xDC00));
          }
        }
        return encode_utf8(out, n);
      }
      if (n >= 0xD800 && n <= 0xDBFF) {
        for (char expected : {'\\', 'u'}) {
          if (p == end_) {
            fail_at(input_.size(), msg::kEofWhileParsingString);
            return -1;
          }
          if (*p++ != expected) {
            // Not the second half of a pair: the first stands alone.
            fail_at(at(p), msg::kLoneLeadingSurrogate);
            return -1;
          }
        }
        uint32_t n2;
        if (!read_hex4(p, n2)) return -1;
        if (n2 < 0xDC00 || n2 > 0xDFFF) {
          fail_at(at(p), msg::kLoneLeadingSurrogate);
          return -1;
        }
        n = 0x10000 + ((n - 0xD800) << 10) + (n2 - 0xDC00);
      }
      return encode_utf8(out, n);
    }
    default:
      fail_at(at(p), msg::kInvalidEscape);
      return -1;
  }
  if (out != nullptr) *out = decoded;
  return 1;
}

// p is at the '-' or the first digit. The grammar is checked in one pass that also gathers the
// integer value, so plain integers need no conversion call; fractions, exponents and integers
// beyond 64 bits go to from_chars as doubles.
template <bool kSkip>
Token Tokenizer::read_number(const char* p) {
  const char* start = p;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (p == end_) return fail_at(input_.size(), msg::kEofWhileParsingValue);
  const char first = *p++;
  uint64_t significand = 0;
  bool is_float = false;
  if (first == '0') {
    // No leading zeros: "01" fails at column 2.
    if (p < end_ && is_digit(*p)) return fail_at(at(p) + 1, msg::kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<uint64_t>(first - '0');
    while (p < end_ && is_digit(*p)) {
      const auto d = static_cast<uint64_t>(*p - '0');
      // Tests before multiplying: 18446744073709551615 still fits, and with a last digit of 6 it
      // does not. After that the significand wraps and is not used again, because is_float sends
      // the literal to the double conversion.
      if (significand > (UINT64_MAX - d) / 10) is_float = true;  // beyond 64 bits
      significand = significand * 10 + d;
      ++p;
    }
  } else {
    return fail_at(at(p), msg::kInvalidNumber);
  }
  if (p < end_ && *p == '.') {
    ++p;
    const char* digits = p;
    while (p < end_ && is_digit(*p)) ++p;
    if (p == digits) {
      // "1." at the end of the input is unfinished, while "1.x" is an invalid number at the x.
      return fail_at(std::min(input_.size(), at(p) + 1),
                     p == end_ ? msg::kEofWhileParsingValue : msg::kInvalidNumber);
    }
    is_float = true;
  }
  if (p < end_ && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end_ && (*p == '+' || *p == '-')) ++p;
    if (p == end_) return fail_at(input_.size(), msg::kEofWhileParsingValue);
    if (!is_digit(*p++)) return fail_at(at(p), msg::kInvalidNumber);
    while (p < end_ && is_digit(*p)) ++p;
    is_float = true;
  }
  pos_ = at(p);
  if constexpr (kSkip) {
    // Only a literal read as a double can fail: checking converts those.
    if (!checking_) return Token::kF64;
    if (!is_float && (!negative || significand <= (uint64_t{1} << 63))) return Token::kF64;
  }
  if (!is_float) {
    if (!negative) {
      u64_ = significand;
      return Token::kU64;
    }
    if (significand == 0) {
      // An integer cannot hold a negative zero, so -0 becomes a double and keeps its sign.
      f64_ = -0.0;
      return Token::kF64;
    }
    if (significand <= (uint64_t{1} << 63)) {
      // 2^63 is the magnitude of INT64_MIN. Negating in unsigned arithmetic reaches it without
      // signed overflow; anything more negative falls through to the double conversion.
      i64_ = static_cast<int64_t>(~significand + 1);
      return Token::kI64;
    }
  }
  auto r = std::from_chars(start, p, f64_);
  // from_chars leaves f64_ unchanged when the value is out of range, at either end, so it has to
  // be set here. 1e400 fails, or becomes infinity with wide_numbers_; 1e-400 becomes zero with the
  // literal's sign.
  if (r.ec == std::errc::result_out_of_range) {
    const std::string_view lit(start, static_cast<size_t>(p - start));
    if (magnitude_at_least_one(lit)) {
      if (!wide_numbers_) return fail_at(at(p), msg::kNumberOutOfRange);
      f64_ = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      return Token::kF64;
    }
    f64_ = negative ? -0.0 : 0.0;
  }
  return Token::kF64;
}

// next() and peek() are inline in the header.
template Token Tokenizer::advance<false>();
// The template bodies are in this source file, so the forms used through the header must be
// instantiated here for other translation units to link.
template Token Tokenizer::read_string<false>(const char*, Token);
template Token Tokenizer::read_key<false>(const char*);

}  // namespace brelm::json
