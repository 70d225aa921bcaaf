/*
 * Runs the tokenizer over small JSON texts, valid and broken, and compares tokens, payloads, error
 * messages and error places with expected ones. Table-driven tests walk arrays of cases; the
 * others drive one tokenizer step by step, where the order of calls matters because a payload
 * belongs to the last token only. Value::parse, Content::parse and RawJson::from_text are run on
 * some of the same texts, so that readers built on the tokens are held to the same faults and
 * limits. The last tests compare two spellings of one text, with and without spaces, to tie the
 * inline shortcuts of step() to the general path.
 */
#include "json/tokenizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "json/content.h"
#include "json/raw.h"
#include "json/value.h"
#include "json/writer.h"

namespace brelm::json {
namespace {

// Every syntax fault with its exact message and place. Columns count bytes
// up to and including the byte the reader was looking at.
struct SyntaxCase {
  std::string_view input;
  // The full text of Error::to_string(): the message, then the line and column. Both parts are
  // compared, so a change of wording or of place fails the test.
  std::string_view error;
};

const SyntaxCase kSyntaxCases[] = {
    {"", "EOF while parsing a value at line 1 column 0"},
    {"   ", "EOF while parsing a value at line 1 column 3"},
    {"{", "EOF while parsing an object at line 1 column 1"},
    {"[", "EOF while parsing a list at line 1 column 1"},
    {"[1", "EOF while parsing a list at line 1 column 2"},
    {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
    {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
    {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
    {"[1,", "EOF while parsing a value at line 1 column 3"},
    {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
    {"[1,]", "trailing comma at line 1 column 4"},
    {"{\"a\":1,}", "trailing comma at line 1 column 8"},
    {"{\"a\" 1}", "expected `:` at line 1 column 6"},
    {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
    {"[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"[true false]", "expected `,` or `]` at line 1 column 7"},
    {"{1:2}", "key must be a string at line 1 column 2"},
    {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
    {"[1]x", "trailing characters at line 1 column 4"},
    {"{} {}", "trailing characters at line 1 column 4"},
    {"1 2", "trailing characters at line 1 column 3"},
    {"tru", "EOF while parsing a value at line 1 column 3"},
    {"trux", "expected ident at line 1 column 4"},
    {"nulL", "expected ident at line 1 column 4"},
    {"x", "expected value at line 1 column 1"},
    {"[,1]", "expected value at line 1 column 2"},
    {"{\"a\":}", "expected value at line 1 column 6"},
    {"\"abc", "EOF while parsing a string at line 1 column 4"},
    {"\"a\\", "EOF while parsing a string at line 1 column 3"},
    {"\"a\\x\"", "invalid escape at line 1 column 4"},
    {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
    {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
    {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
    {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
    {"\"\\ud800x\"", "lone leading surrogate in hex escape at line 1 column 8"},
    {"\"\\ud800\\n\"", "lone leading surrogate in hex escape at line 1 column 9"},
    {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"01", "invalid number at line 1 column 2"},
    {"-", "EOF while parsing a value at line 1 column 1"},
    {"-a", "invalid number at line 1 column 2"},
    {"1.", "EOF while parsing a value at line 1 column 2"},
    {"1.e5", "invalid number at line 1 column 3"},
    {"1e", "EOF while parsing a value at line 1 column 2"},
    {"1e+x", "invalid number at line 1 column 4"},
    {"+1", "expected value at line 1 column 1"},
    {"1e400", "number out of range at line 1 column 5"},
    {"-12345678901234567890e300", "number out of range at line 1 column 25"},
    {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
    {"[1,\n]", "trailing comma at line 2 column 1"},
    {"{\"a\":1}\n\n x", "trailing characters at line 3 column 2"},
    // Invalid UTF-8 inside strings (keys too) points at the first bad byte.
    {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
    {"\"ab\xc3\"", "invalid unicode code point at line 1 column 4"},
    {"\"\xc3\"", "invalid unicode code point at line 1 column 2"},
    {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},          // overlong '/'
    {"\"\xe0\x80\xaf\"", "invalid unicode code point at line 1 column 2"},      // overlong
    {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},      // encoded surrogate
    {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},  // above U+10FFFF
    {"\"\x80\"", "invalid unicode code point at line 1 column 2"},              // lone continuation
    {"{\"k\xfe\":1}", "invalid unicode code point at line 1 column 4"},
    {"\xc3\xa9", "expected value at line 1 column 1"},
    // Compact members (the shortcuts of the member steps).
    {"{\"a\":\"b\",\"c\":\"d", "EOF while parsing a string at line 1 column 15"},
    {"{\"a\":\"b\",\"c", "EOF while parsing a string at line 1 column 11"},
    {"{\"a\":\"b\",\"c\":", "EOF while parsing a value at line 1 column 13"},
    {"{\"a\":\"b\",}", "trailing comma at line 1 column 10"},
    {"{\"a\":\"\\x\"}", "invalid escape at line 1 column 8"},
    {"{\"a\":\"b\":1}", "expected `,` or `}` at line 1 column 9"},
};

// One table holds three ways of reading to the same report: building a Value, building a Content,
// and check_value(), which keeps nothing. A new case must hold for all three.
TEST(TokenizerTest, SyntaxErrorsHaveExactMessagesAndPlaces) {
  for (const auto& c : kSyntaxCases) {
    auto v = Value::parse(c.input);
    ASSERT_FALSE(v.ok()) << "input: " << c.input;
    EXPECT_EQ(v.error().to_string(), c.error) << "input: " << c.input;
    // The buffered road reports the same fault.
    auto b = Content::parse(c.input);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().to_string(), c.error) << "input: " << c.input;
    // So does the checking skip, which decodes and converts nothing.
    Tokenizer t(c.input);
    // check_value() stops at the end of the value, so the next() after it is needed to find what
    // follows. For "[1]x" the check passes and next() reports the trailing characters; for "[1,]"
    // the check itself fails and next() is not called. Either way t.error() holds the fault.
    const bool checked = t.check_value() && t.next() == Token::kEnd;
    ASSERT_FALSE(checked) << "input: " << c.input;
    EXPECT_EQ(t.error().to_string(), c.error) << "input: " << c.input;
  }
}

TEST(TokenizerTest, AcceptsValidTexts) {
  // Only acceptance is tested here, not the decoded result. A repeated member name is no syntax
  // fault, and 1e-400 underflows without failing. The non-ASCII string ends with F4 8F BF BF,
  // which is U+10FFFF, the highest code point; F4 90 80 80 in the table of faults is the first one
  // above it.
  const std::string_view kValid[] = {
      "0", "-0", "1.5e-3", "true", "false", "null", "\"\"", "[]", "{}", " \t\r\n[ 1 , 2 ] \n",
      "{\"a\":{\"b\":[[],{}]}}", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0000\\u00e9\\ud83d\\ude00\"",
      "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf\"", "1e-400",
      "{\"a\":1,\"a\":2}",
  };
  for (std::string_view in : kValid) {
    EXPECT_TRUE(Value::parse(in).ok()) << in;
    EXPECT_TRUE(Content::parse(in).ok()) << in;
  }
}

// Number literals keep their kind.
struct NumberCase {
  std::string_view input;
  Token kind;
  // Of u, i and f only the one that belongs to the kind is compared, so a row leaves the others at
  // zero.
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

// The integer rows sit on both sides of each limit. 18446744073709551615 is the largest uint64_t
// and stays kU64, one more becomes kF64; -9223372036854775808 is the smallest int64_t and stays
// kI64, one less becomes kF64. "-0" is kF64 because an integer zero could not keep the sign.
const NumberCase kNumberCases[] = {
    {"0", Token::kU64, 0},
    {"42", Token::kU64, 42},
    {"18446744073709551615", Token::kU64, UINT64_MAX},
    {"18446744073709551616", Token::kF64, 0, 0, 18446744073709551616.0},
    {"-1", Token::kI64, 0, -1},
    {"-9223372036854775808", Token::kI64, 0, INT64_MIN},
    {"-9223372036854775809", Token::kF64, 0, 0, -9223372036854775809.0},
    {"-0", Token::kF64, 0, 0, -0.0},
    {"1.0", Token::kF64, 0, 0, 1.0},
    {"1e2", Token::kF64, 0, 0, 100.0},
    {"1E+2", Token::kF64, 0, 0, 100.0},
    {"-1.5e-3", Token::kF64, 0, 0, -1.5e-3},
    {"0.1", Token::kF64, 0, 0, 0.1},
    {"1e-400", Token::kF64, 0, 0, 0.0},
    {"-1e-400", Token::kF64, 0, 0, -0.0},
    {"0e999999999999", Token::kF64, 0, 0, 0.0},
    {"2.2250738585072014e-308", Token::kF64, 0, 0, 2.2250738585072014e-308},
};

TEST(TokenizerTest, NumberKinds) {
  for (const auto& c : kNumberCases) {
    Tokenizer t(c.input);
    Token k = t.next();
    ASSERT_EQ(k, c.kind) << c.input;
    switch (k) {
      case Token::kU64: EXPECT_EQ(t.u64(), c.u) << c.input; break;
      case Token::kI64: EXPECT_EQ(t.i64(), c.i) << c.input; break;
      default:
        EXPECT_EQ(t.f64(), c.f) << c.input;
        // -0.0 == 0.0 is true, so the comparison above cannot tell "-0" or "-1e-400" from a
        // positive zero; the sign bit can.
        EXPECT_EQ(std::signbit(t.f64()), std::signbit(c.f)) << c.input;
    }
    // number_text() is cut from the input between token_start_ and pos_, so it has to be read
    // before next() moves on.
    EXPECT_EQ(t.number_text(), c.input);
    EXPECT_EQ(t.next(), Token::kEnd);
  }
}

TEST(TokenizerTest, TokenStreamAndStringsWithoutCopies) {
  // In the raw literal the backslashes reach the tokenizer as JSON escapes. The string is a named
  // variable because the tokenizer only borrows it and the pointer check below compares against
  // its bytes.
  const std::string text = R"({"plain":"abc","esc\"aped":"a\nb","n":[null,true,-3,2.5]})";
  Tokenizer t(text);
  struct Step {
    Token token;
    std::string_view str;
    bool escaped;
  };
  // The empty strings beside tokens other than kKey and kString are fillers and are not compared.
  // kEnd stands twice to check that next() repeats it.
  const Step kSteps[] = {
      {Token::kBeginObject, "", false}, {Token::kKey, "plain", false}, {Token::kString, "abc", false},
      {Token::kKey, "esc\"aped", true}, {Token::kString, "a\nb", true}, {Token::kKey, "n", false},
      {Token::kBeginArray, "", false},  {Token::kNull, "", false},      {Token::kBool, "", false},
      {Token::kI64, "", false},         {Token::kF64, "", false},       {Token::kEndArray, "", false},
      {Token::kEndObject, "", false},   {Token::kEnd, "", false},       {Token::kEnd, "", false},
  };
  for (const auto& s : kSteps) {
    ASSERT_EQ(t.next(), s.token);
    if (s.token == Token::kKey || s.token == Token::kString) {
      EXPECT_EQ(t.string(), s.str);
      EXPECT_EQ(t.string_escaped(), s.escaped);
      // Tells where the payload lives: "abc" has no escape and must point into text, while "a\nb"
      // had to be decoded and must lie outside it, in the tokenizer's buffer.
      const bool inside_input =
          t.string().data() >= text.data() && t.string().data() < text.data() + text.size();
      EXPECT_EQ(inside_input, !s.escaped) << s.str;
    }
  }
}

// Long strings with escapes and non-ASCII characters scattered through them
// decode to the bytes that were written, across every buffer growth.
TEST(TokenizerTest, LongEscapedStringsRoundTrip) {
  // Mixes characters that JSON must escape (line feed, quote, backslash, tab, the control byte 01)
  // with ones that may stand as they are, among them characters of two and four bytes in UTF-8.
  const std::string_view kPieces[] = {"plain text ", "\n", "\"", "\\", "é", "😀", "\x01", "/", "\t\t"};
  std::string raw;
  // The i / 3 term shifts the order as i grows, so the sequence repeats after 27 pieces instead of
  // 9 and more pairs of neighbours occur. The first indices are 0, 7, 5 and 4. The loop ends with
  // the piece that brings raw to 300000 bytes or more.
  for (size_t i = 0; raw.size() < 300000; ++i) raw += kPieces[(i * 7 + i / 3) % std::size(kPieces)];
  // len is a copy, so the loop below may lower it to a character boundary; half a character would
  // be invalid UTF-8 and be refused. With 17, raw[17] is the second byte of the first "é" (C3 A9),
  // so len drops to 16 and the piece ends after the emoji.
  for (size_t len : {size_t{17}, size_t{100}, size_t{4096}, raw.size()}) {
    while (len < raw.size() && (static_cast<uint8_t>(raw[len]) & 0xC0) == 0x80) --len;  // whole characters
    const std::string_view piece = std::string_view(raw).substr(0, len);
    std::string text;
    append_quoted(text, piece);
    Tokenizer t(text);
    ASSERT_EQ(t.next(), Token::kString);
    // string() is compared before take_string(), which may hand over the decoded buffer and leave
    // string() empty.
    EXPECT_EQ(t.string(), piece);
    EXPECT_EQ(t.take_string(), piece);
    // The same string twice in one array: the second is decoded after the first was stored, so the
    // first element must not depend on a buffer that the second reuses.
    auto v = Value::parse("[" + text + "," + text + "]");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->as_array()[0].as_string(), piece);
    EXPECT_EQ(v->as_array()[1].as_string(), piece);
  }
}

TEST(TokenizerTest, PeekSkipAndPositions) {
  const std::string text = "{\"skip\":{\"x\":[1,{\"y\":\"\\u00e9\"}],\"z\":1e999999},\n\"keep\":7}";
  Tokenizer t(text);
  ASSERT_EQ(t.next(), Token::kBeginObject);
  ASSERT_EQ(t.next(), Token::kKey);
  EXPECT_EQ(t.depth(), 1);
  // Skipping checks syntax but converts nothing: the huge exponent passes.
  ASSERT_EQ(t.peek(), Token::kBeginObject);
  // The opening brace was already peeked, so the skip must go on from inside that object and end
  // after its matching brace. The depth of 1 and the key "keep" that follow show that it did.
  ASSERT_TRUE(t.skip_value());
  EXPECT_EQ(t.depth(), 1);
  ASSERT_EQ(t.next(), Token::kKey);
  EXPECT_EQ(t.string(), "keep");
  EXPECT_EQ(t.peek(), Token::kU64);
  EXPECT_EQ(t.u64(), 7u);
  EXPECT_EQ(t.next(), Token::kU64);
  EXPECT_EQ(t.peek_byte(), '}');
  // peek_byte() has not consumed the brace, so error_at_next() points one byte past the 7, at
  // column 9. Once next() has taken the brace, error_here() gives the same column, as the brace is
  // then the last byte consumed.
  EXPECT_EQ(t.error_at_next("duplicate field `keep`").to_string(),
            "duplicate field `keep` at line 2 column 9");
  ASSERT_EQ(t.next(), Token::kEndObject);
  EXPECT_EQ(t.error_here("missing field `a`").to_string(), "missing field `a` at line 2 column 9");
  EXPECT_EQ(t.peek_byte(), -1);
  EXPECT_EQ(t.next(), Token::kEnd);

  // A malformed skipped value still fails.
  Tokenizer bad("[{\"a\":[1,}]]");
  ASSERT_EQ(bad.next(), Token::kBeginArray);
  EXPECT_FALSE(bad.skip_value());
  // After a comma in an array only a close bracket gives "trailing comma"; the brace here, byte
  // 10, is just a byte that begins no value.
  EXPECT_EQ(bad.error().to_string(), "expected value at line 1 column 10");
  EXPECT_EQ(bad.next(), Token::kError);

  // Nothing to skip at the end of an array.
  Tokenizer end("[]");
  ASSERT_EQ(end.next(), Token::kBeginArray);
  // The next byte is the close bracket, so there is no value to pass over, and this counts as a
  // failure rather than as an empty skip.
  EXPECT_FALSE(end.skip_value());
}

// A reader that stops before the close bracket (a positional record that
// has all its fields) gets the tokenizer's own words for what follows.
TEST(TokenizerTest, EarlyContainerEnds) {
  struct Case {
    std::string_view input;
    // How many scalars are read before end_array() is called; the rest of the input is what it has
    // to judge.
    int values_read;
    std::optional<std::string_view> error;
  };
  const Case kCases[] = {
      {"[1,2]", 2, std::nullopt},
      {"[1,2,3]", 2, "trailing characters at line 1 column 6"},
      {"[1,2, \"x\"]", 2, "trailing characters at line 1 column 7"},
      {"[1,2,]", 2, "trailing comma at line 1 column 6"},
      {"[1,2", 2, "EOF while parsing a list at line 1 column 4"},
      {"[]", 0, std::nullopt},
  };
  for (const auto& c : kCases) {
    Tokenizer t(c.input);
    ASSERT_EQ(t.next(), Token::kBeginArray);
    for (int i = 0; i < c.values_read; ++i) ASSERT_TRUE(is_scalar(t.next()));
    const bool ok = t.end_array();
    EXPECT_EQ(ok, !c.error.has_value()) << c.input;
    if (ok) {
      // A successful end_array() has consumed the bracket and closed the outermost array, so only
      // the end is left.
      EXPECT_EQ(t.next(), Token::kEnd);
    } else {
      EXPECT_EQ(t.error().to_string(), *c.error) << c.input;
    }
  }
  // A peeked extra element is reported at its first byte.
  Tokenizer t("[1, 2]");
  ASSERT_EQ(t.next(), Token::kBeginArray);
  ASSERT_EQ(t.next(), Token::kU64);
  ASSERT_EQ(t.peek(), Token::kU64);
  EXPECT_FALSE(t.end_array());
  EXPECT_EQ(t.error().to_string(), "trailing characters at line 1 column 5");

  Tokenizer o("{\"a\":1,}");
  ASSERT_EQ(o.next(), Token::kBeginObject);
  ASSERT_EQ(o.next(), Token::kKey);
  ASSERT_EQ(o.next(), Token::kU64);
  EXPECT_FALSE(o.end_object());
  // Column 7 is the comma itself. next() reports the same text at column 8, the brace (see
  // kSyntaxCases), and end_array() places a trailing comma at the bracket.
  EXPECT_EQ(o.error().to_string(), "trailing comma at line 1 column 7");
}

// Writes open levels times, then close levels times, with nothing between. One level may hold two
// containers: nested(2, "{\"a\":[", "]}") gives {"a":[{"a":[]}]}, which is four deep.
std::string nested(int levels, std::string_view open, std::string_view close) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

TEST(TokenizerTest, DepthLimitCountsTheOutermostLevel) {
  EXPECT_TRUE(Value::parse(nested(127, "[", "]")).ok());
  // One outer array and 63 pairs of object and array: 1 + 2 * 63 = 127, just within the default.
  EXPECT_TRUE(Value::parse("[" + nested(63, "{\"a\":[", "]}") + "]").ok());  // 127 levels
  auto over = Value::parse(nested(128, "[", "]"));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().to_string(), "recursion limit exceeded at line 1 column 128");
  auto obj = Content::parse(nested(128, "{\"k\":", "}"));
  ASSERT_FALSE(obj.ok());
  // Each opening piece is 5 bytes long, so the 128th brace is byte 127 * 5 + 1 = 636. The
  // innermost object lacks a value, but the limit is hit before that is read.
  EXPECT_EQ(obj.error().to_string(), "recursion limit exceeded at line 1 column 636");

  // The limit is a parameter.
  EXPECT_TRUE(Value::parse("[[[]]]", {.max_depth = 3}).ok());
  EXPECT_EQ(Value::parse("[[[[]]]]", {.max_depth = 3}).error().to_string(),
            "recursion limit exceeded at line 1 column 4");

  // A checked value is counted as a read one is.
  const std::string too_deep = nested(128, "[", "]");
  Tokenizer checked(too_deep);
  EXPECT_FALSE(checked.check_value());
  EXPECT_EQ(checked.error().to_string(), "recursion limit exceeded at line 1 column 128");
  const std::string members = "[" + nested(64, "{\"k\":[", "]}") + "]";
  Tokenizer inner(members);
  ASSERT_EQ(inner.next(), Token::kBeginArray);
  EXPECT_FALSE(inner.check_value());
  // The outer array was opened by next() and must count towards the limit. The 128th level is then
  // the 64th object, at column 1 + 63 * 6 + 1 = 380. A count started afresh by check_value() would
  // fail only at the last array, column 385, so comparing the whole error and not just the failure
  // matters.
  EXPECT_EQ(inner.error().to_string(), Value::parse(members).error().to_string());
  const std::string deepest = nested(127, "[", "]");
  Tokenizer fits(deepest);
  EXPECT_TRUE(fits.check_value());
  EXPECT_EQ(fits.next(), Token::kEnd);

  // A skipped value is not counted, however deep, and skipping does not
  // recurse.
  const std::string deep = "[1," + nested(200000, "[", "]") + ",2]";
  Tokenizer t(deep);
  ASSERT_EQ(t.next(), Token::kBeginArray);
  ASSERT_EQ(t.next(), Token::kU64);
  ASSERT_TRUE(t.skip_value());
  ASSERT_EQ(t.next(), Token::kU64);
  // Reading 2 here shows that the skip ended at the bracket matching its first one, neither inside
  // the nest nor beyond it.
  EXPECT_EQ(t.u64(), 2u);
  EXPECT_EQ(t.next(), Token::kEndArray);
  EXPECT_EQ(t.next(), Token::kEnd);
}

TEST(TokenizerTest, LenientSurrogatesKeepLoneHalvesInGeneralisedForm) {
  struct Case {
    std::string_view input;
    std::string_view decoded;
  };
  // A lone half is written as three bytes like other code units of its size: D83D gives ED A0 BD
  // and DE00 gives ED B8 80. In the last row the first half stands alone and the second pairs with
  // the low half. The expected literals are split before "b" and "A" because a C++ hex escape
  // would take those letters as further hex digits.
  const Case kCases[] = {
      {R"("a\ud83d")", "a\xED\xA0\xBD"},                  // high half at the end
      {R"("\ude00b")", "\xED\xB8\x80" "b"},                // low half at the start
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},          // a pair still pairs
      {R"("\ud83d\u0041")", "\xED\xA0\xBD" "A"},           // the next escape reads on its own
      {R"("\ud83d\n")", "\xED\xA0\xBD\n"},
      {R"("\ud83d\ud83d\ude00")", "\xED\xA0\xBD\xF0\x9F\x98\x80"},
  };
  for (const Case& c : kCases) {
    Tokenizer t(c.input, TokenizerOptions{.lenient_surrogates = true});
    ASSERT_EQ(t.next(), Token::kString) << c.input << ": " << t.error().to_string();
    EXPECT_EQ(t.string(), c.decoded) << c.input;
    EXPECT_EQ(t.next(), Token::kEnd);
    // The strict reading still refuses every lone half.
    Tokenizer strict(c.input);
    // Both sides are booleans: the strict reader must fail exactly on the rows other than the
    // proper pair.
    EXPECT_EQ(strict.next() == Token::kError, c.input != R"("\ud83d\ude00")") << c.input;
  }
  // Lenience is about surrogates only: a bad escape after a lone half fails.
  Tokenizer bad(R"("\ud83d\u12G4")", TokenizerOptions{.lenient_surrogates = true});
  EXPECT_EQ(bad.next(), Token::kError);
  EXPECT_EQ(bad.error().to_string(), "invalid escape at line 1 column 13");
}

// Wide numbers: a literal beyond a double's range reads as an infinity of
// its sign, read and skipped alike, and raw text keeps it as written; what
// underflows reads as zero as always.
TEST(TokenizerTest, WideNumbersReadAsInfinitiesAndKeepTheirText) {
  const TokenizerOptions wide{.wide_numbers = true};
  for (const std::string_view lit : {"1e400", "-12345678901234567890e300", "-1e-400"}) {
    Tokenizer t(lit, wide);
    ASSERT_EQ(t.next(), Token::kF64) << lit << ": " << t.error().to_string();
    // -1e-400 underflows instead of overflowing, so negative zero is expected for it. The other
    // literals give an infinity with the sign of their first character.
    const double want = lit == "-1e-400" ? -0.0 : (lit[0] == '-' ? -1 : 1) * std::numeric_limits<double>::infinity();
    EXPECT_EQ(t.f64(), want) << lit;
    // Needed for the negative zero, which compares equal to positive zero.
    EXPECT_EQ(std::signbit(t.f64()), lit[0] == '-') << lit;
    const std::string array = "[" + std::string(lit) + ",1]";
    auto raw = RawJson::from_text(array, wide);
    ASSERT_TRUE(raw) << lit;
    EXPECT_EQ(raw->text(), array);
    Tokenizer skipped(array, wide);
    ASSERT_EQ(skipped.next(), Token::kBeginArray);
    EXPECT_TRUE(skipped.skip_value()) << lit;
  }
  EXPECT_FALSE(RawJson::from_text("[1e400]"));  // not asked for: refused as before
}

// Compact members take shortcuts (a name followed right away by ':', a
// string value after it, ',' and the next name together); text with space
// around ':' and ',' takes the general steps. Both must read alike: the
// same tokens and payloads, the same faults, whether values are read,
// peeked or skipped.
std::string spaced(std::string_view compact) {
  // Adds a space after ':' and ',' outside strings, so {"a":"b,c"} becomes {"a": "b,c"}; a space
  // inside a string would change its payload. The byte after the colon or comma is then no quote,
  // which is what step() tests before it takes a shortcut. Broken text passes through too, and an
  // unclosed string stays a string to the end.
  std::string out;
  bool in_string = false;
  bool escape = false;
  for (char c : compact) {
    out += c;
    if (in_string) {
      if (escape) {
        // The byte after a backslash is passed over whatever it is, so an escaped quote does not
        // end the string, while a quote after an escaped backslash does.
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ':' || c == ',') {
      out += ' ';
    }
  }
  return out;
}

// The last two modes pass over the value after each key they meet, so members inside that value
// are not visited.
enum class Walk { kNext, kPeekThenNext, kSkipMembers, kCheckMembers };

// Every token with its payload, then the fault's message (its place
// differs with the spacing).
std::vector<std::string> walk(std::string_view text, Walk how, TokenizerOptions options) {
  std::vector<std::string> out;
  Tokenizer t(text, options);
  for (;;) {
    // The peeked token is dropped on purpose: next() must return it again with its payload intact.
    if (how == Walk::kPeekThenNext) t.peek();
    const Token k = t.next();
    if (k == Token::kError) {
      out.push_back("error: " + t.error().message);
      return out;
    }
    if (k == Token::kEnd) return out;
    std::string line = std::to_string(static_cast<int>(k));
    // The payload is copied into line, since string() may point into a buffer that the next call
    // reuses.
    if (k == Token::kKey || k == Token::kString) line += " " + std::string(t.string());
    // Takes the token's own text, also for booleans and null. The kind alone would not tell true
    // from false, as both are kBool.
    if (is_scalar(k) && k != Token::kString) line += " " + std::string(t.number_text());
    out.push_back(line);
    if ((how == Walk::kSkipMembers || how == Walk::kCheckMembers) && k == Token::kKey) {
      const bool ok = how == Walk::kSkipMembers ? t.skip_value() : t.check_value();
      out.push_back(ok ? "skipped" : "error: " + t.error().message);
      // A failed skip ends the walk here, otherwise the next round would add the same error a
      // second time.
      if (t.failed()) return out;
    }
  }
}

TEST(TokenizerTest, CompactMembersReadAsSpacedOnes) {
  // Beside whole objects, the list cuts a compact object off at nearly every place where a
  // shortcut could run past the end. The case in three pieces puts a real tab byte inside a
  // string, which a raw literal would show only as blank space.
  const std::string_view kCases[] = {
      R"({"a":"b","c":"d"})",
      R"({"a":"b\"c","d\n":"\u00e9\ud83d\ude00"})",
      R"({"a":"","b":1,"c":-2.5e3,"d":true,"e":null,"f":[],"g":{}})",
      R"({"a":"b","c":[1,{"d":"e","f":["g","h"]}],"i":"j"})",
      R"([{"a":"b"},{"c":"d"},"e"])",
      R"({"a":{"b":{"c":"d"}}})",  // one level too deep for the limit below
      R"({"a":"\ud83d"})",
      R"({"a":"\ude00","b":"c"})",
      R"({"a":"x)" "\t" R"(y"})",
      "{\"a\":\"\xff\"}",
      "{\"a\":\"\xed\xa0\x80\"}",
      "{\"a\xc3\":\"b\"}",
      R"({"a":"\x"})",
      R"({"a":"\u12G4"})",
      R"({"a":"b",})",
      R"({"a":"b","c")",
      R"({"a":"b","c":)",
      R"({"a":"b","c":")",
      R"({"a":"b","c)",
      R"({"a":"b",")",
      R"({"a":"b",)",
      R"({"a":"b")",
      R"({"a":"b" "c":"d"})",
      R"({"a":"b"}x)",
      R"({"a":"b"}{"c":"d"})",
      R"({"a":"b"],"c":"d"})",
      R"({"a":1e400,"b":"c"})",
      R"({"a":"b","c":01})",
      R"({"a":tru,"b":"c"})",
  };
  // The first set is strict about surrogates and the second lenient, so a lone half is met both as
  // a fault and as a value. With a limit of 3, the array under "f" opens a fourth level and fails
  // where nesting is counted; the second set has the default limit and reads it.
  for (const TokenizerOptions options :
       {TokenizerOptions{.max_depth = 3}, TokenizerOptions{.lenient_surrogates = true}}) {
    for (std::string_view compact : kCases) {
      const std::string loose = spaced(compact);
      for (Walk how : {Walk::kNext, Walk::kPeekThenNext, Walk::kSkipMembers, Walk::kCheckMembers}) {
        // A mode is compared only with itself, because modes differ by design: skip_value() passes
        // 1e400, which next() and check_value() refuse under these options.
        EXPECT_EQ(walk(compact, how, options), walk(loose, how, options))
            << compact << " walk " << static_cast<int>(how) << " lenient " << options.lenient_surrogates;
      }
    }
  }
}

TEST(TokenizerTest, FailureIsSticky) {
  Tokenizer t("[1 2]");
  ASSERT_EQ(t.next(), Token::kBeginArray);
  ASSERT_EQ(t.next(), Token::kU64);
  EXPECT_EQ(t.next(), Token::kError);
  EXPECT_TRUE(t.failed());
  EXPECT_EQ(t.next(), Token::kError);
  // The second next() after the fault must leave the first error untouched: the 2 at column 4,
  // where a comma or bracket was due.
  EXPECT_EQ(t.error().message, "expected `,` or `]`");
  EXPECT_EQ(t.error().line, 1u);
  EXPECT_EQ(t.error().column, 4u);
}

}  // namespace
}  // namespace brelm::json
