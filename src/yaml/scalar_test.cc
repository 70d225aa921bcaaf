/*
 * Pins down the scalar grammars with tables of texts and expected results. Plain typing, the
 * unsigned integer grammar and the boolean words are tested on bare text, and the last test passes
 * hand-built events to resolve_scalar to check that tag and style outrank the text. The rows
 * cluster around the edges: 64-bit limits, leading zeros, doubled signs and prefix case. Changing
 * a grammar in one place can move a text to another kind, so a failing row may point to the order
 * of attempts in resolve_plain.
 */
#include "yaml/scalar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace brelm::yaml {
namespace {

TEST(YamlScalarTest, PlainScalarsTypedByCoreSchema) {
  struct Case {
    std::string_view text;
    ScalarKind kind;
    // Holds the expected value for each kind that has one; a boolean is given as 1 or 0. Null and
    // string rows leave it at 0 and it is not compared.
    double number = 0;  // uint, int or float value
  };
  // Neighbouring rows show where a text changes kind. 18446744073709551615 is the largest
  // uint64_t, and one more fails as an integer and falls through to float. "007" is a string,
  // while "007.5" is a float because of its point.
  const Case cases[] = {
      {"", ScalarKind::kNull},
      {"~", ScalarKind::kNull},
      {"null", ScalarKind::kNull},
      {"Null", ScalarKind::kNull},
      {"NULL", ScalarKind::kNull},
      {"nULL", ScalarKind::kString},
      {"true", ScalarKind::kBool, 1},
      {"True", ScalarKind::kBool, 1},
      {"FALSE", ScalarKind::kBool, 0},
      {"yes", ScalarKind::kString},  // not a boolean in YAML 1.2
      {"on", ScalarKind::kString},
      {"8080", ScalarKind::kUInt, 8080},
      {"+7", ScalarKind::kUInt, 7},
      {"0x1F", ScalarKind::kUInt, 31},
      {"0o17", ScalarKind::kUInt, 15},
      {"0b101", ScalarKind::kUInt, 5},
      {"-5", ScalarKind::kInt, -5},
      {"-0x10", ScalarKind::kInt, -16},
      {"-0", ScalarKind::kUInt, 0},
      {"-9223372036854775808", ScalarKind::kInt, -9223372036854775808.0},
      {"18446744073709551615", ScalarKind::kUInt, 18446744073709551615.0},
      {"18446744073709551616", ScalarKind::kFloat, 18446744073709551616.0},  // beyond 64 bits
      {"0X1F", ScalarKind::kString},
      {"0x", ScalarKind::kString},
      {"1_000", ScalarKind::kString},
      {"007", ScalarKind::kString},  // leading zero: a string, never a number
      {"-00", ScalarKind::kString},
      {"007.5", ScalarKind::kFloat, 7.5},
      {"1.5", ScalarKind::kFloat, 1.5},
      {"-1.5e3", ScalarKind::kFloat, -1500},
      {"+.5", ScalarKind::kFloat, 0.5},
      {"1.", ScalarKind::kFloat, 1},
      {"1e3", ScalarKind::kFloat, 1000},
      {"1e", ScalarKind::kString},
      {"1e400", ScalarKind::kString},  // not finite: not a number
      {".", ScalarKind::kString},
      {".inf", ScalarKind::kFloat, INFINITY},
      {"-.Inf", ScalarKind::kFloat, -INFINITY},
      {"+.INF", ScalarKind::kFloat, INFINITY},
      {"inf", ScalarKind::kString},
      {"+-5", ScalarKind::kString},
      {"--5", ScalarKind::kString},
      {"12:30", ScalarKind::kString},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ResolvedScalar r = resolve_plain(c.text);
    // Stops the test on a wrong kind, because the kind selects which field of the result is
    // meaningful below.
    ASSERT_EQ(r.kind, c.kind);
    switch (r.kind) {
      case ScalarKind::kBool: EXPECT_EQ(r.boolean, c.number != 0); break;
      // Both sides are compared as double, so integers near 2^64 are rounded first. The exact
      // value of the largest one is checked in the unsigned grammar test.
      case ScalarKind::kUInt: EXPECT_EQ(static_cast<double>(r.uint), c.number); break;
      case ScalarKind::kInt: EXPECT_EQ(static_cast<double>(r.sint), c.number); break;
      case ScalarKind::kFloat: EXPECT_EQ(r.real, c.number); break;
      default: break;
    }
  }
  // NaN is unequal to itself, so it cannot be a table row compared with EXPECT_EQ.
  EXPECT_TRUE(std::isnan(resolve_plain(".NaN").real));
  EXPECT_EQ(resolve_plain(".NaN").kind, ScalarKind::kFloat);
  EXPECT_EQ(resolve_plain("-.nan").kind, ScalarKind::kString);
}

TEST(YamlScalarTest, UnsignedIntegerGrammarOfSettingsReaders) {
  struct Case {
    std::string_view text;
    // Written as {} in the rows below when the text must be refused.
    std::optional<uint64_t> value;
  };
  // The same number is given in several bases: 0x1f90 and 0o17620 are both 8080. Signs are refused
  // after a prefix ("0x-1") but a '+' before it is allowed ("+0x10"). The last two rows are both
  // 2^64, one past the range, in decimal and in hex.
  const Case cases[] = {
      {"0x1F", 31}, {"0o17", 15}, {"0b101", 5}, {"+7", 7}, {"0", 0}, {"0x1f90", 8080},
      {"+0x10", 16}, {"0o17620", 8080},
      {"18446744073709551615", 18446744073709551615ull},
      {"007", {}}, {"00", {}}, {"-1", {}}, {"1_000", {}}, {"1e3", {}}, {"5.0", {}},
      {"0X1F", {}}, {"0x-1", {}}, {"0x+1", {}}, {"++1", {}}, {"+-1", {}}, {"", {}},
      {"+", {}}, {"0x", {}}, {"0b2", {}}, {"0o8", {}}, {" 1", {}},
      {"18446744073709551616", {}}, {"0x10000000000000000", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Compares optionals, so a refused text matches only an empty expectation and is never
    // mistaken for 0.
    EXPECT_EQ(parse_yaml_uint(c.text), c.value);
  }
}

TEST(YamlScalarTest, BooleanWords) {
  for (std::string_view t : {"true", "True", "TRUE"}) EXPECT_EQ(parse_yaml_bool(t), true) << t;
  // An empty optional does not equal false, so a word the parser fails to recognise cannot pass
  // here.
  for (std::string_view t : {"false", "False", "FALSE"}) EXPECT_EQ(parse_yaml_bool(t), false) << t;
  for (std::string_view t : {"yes", "on", "1", "tRUE", "", "y"}) {
    EXPECT_EQ(parse_yaml_bool(t), std::nullopt) << t;
  }
}

TEST(YamlScalarTest, StyleAndCoreTagsDecideBeforeText) {
  struct Case {
    ScalarStyle style;
    std::string_view tag;
    std::string_view text;
    std::optional<ScalarKind> kind;  // nullopt: invalid value
    std::string_view error = {};
  };
  // Pairs of rows separate the rules: a quoted "5" is a string, but with the integer tag it is an
  // integer in spite of its quotes. The local tag on empty text leaves the plain rule in force and
  // gives null, while the core null tag refuses the same empty text.
  const Case cases[] = {
      {ScalarStyle::kDoubleQuoted, "", "null", ScalarKind::kString},
      {ScalarStyle::kSingleQuoted, "", "5", ScalarKind::kString},
      {ScalarStyle::kLiteral, "", "true", ScalarKind::kString},
      {ScalarStyle::kPlain, "!", "5", ScalarKind::kString},
      {ScalarStyle::kPlain, "!read-only", "", ScalarKind::kNull},  // a local tag does not type
      {ScalarStyle::kPlain, kTagStr, "5", ScalarKind::kString},
      {ScalarStyle::kDoubleQuoted, kTagInt, "5", ScalarKind::kUInt},
      {ScalarStyle::kPlain, kTagInt, "-0x10", ScalarKind::kInt},
      {ScalarStyle::kPlain, kTagFloat, "5", ScalarKind::kFloat},
      {ScalarStyle::kLiteral, kTagBool, "TRUE", ScalarKind::kBool},
      {ScalarStyle::kPlain, kTagNull, "~", ScalarKind::kNull},
      {ScalarStyle::kPlain, kTagNull, "x", std::nullopt, "invalid value: string \"x\", expected null"},
      {ScalarStyle::kPlain, kTagNull, "", std::nullopt, "invalid value: string \"\", expected null"},
      {ScalarStyle::kPlain, kTagInt, "007", std::nullopt, "invalid value: string \"007\", expected an integer"},
      {ScalarStyle::kPlain, kTagBool, "yes", std::nullopt, "invalid value: string \"yes\", expected a boolean"},
      {ScalarStyle::kPlain, kTagFloat, "x", std::nullopt, "invalid value: string \"x\", expected a float"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " " + std::string(c.text));
    // Built by hand, without the loader, so tag, style and text can be combined freely.
    Event e;
    e.kind = EventKind::kScalar;
    e.style = c.style;
    e.tag = c.tag;
    e.value = c.text;
    e.mark = Mark{2, 5};
    auto r = resolve_scalar(e);
    if (c.kind) {
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(r->kind, *c.kind);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, ErrorKind::kInvalidValue);
      EXPECT_EQ(r.error().message, c.error);
      // The parentheses around the mark are needed, since the macro would otherwise split its
      // argument at the comma inside the braces.
      EXPECT_EQ(r.error().mark, (Mark{2, 5}));
    }
  }
}

}  // namespace
}  // namespace brelm::yaml
