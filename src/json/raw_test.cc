/*
 * Checks that RawJson keeps a value's text byte for byte, refuses bad text with the same message
 * and position as Value::parse, and compares by value and not by spelling. The last test passes
 * such texts through a Writer in both layouts.
 */
#include "json/raw.h"

#include <gtest/gtest.h>

#include <string>

#include "json/value.h"
#include "json/writer.h"

namespace brelm::json {
namespace {

TEST(RawJsonTest, KeepsTheTextOfTheValueAsItCame) {
  const std::string text = R"({"a": { "b" : [1.0, "\u0041", -0, 1e2] } , "c":true})";
  // A peek has already opened the container when read() is called, so both ways in must yield the
  // same text and leave the tokenizer at the same place.
  for (bool peeked : {false, true}) {
    Tokenizer t(text);
    ASSERT_EQ(t.next(), Token::kBeginObject);
    ASSERT_EQ(t.next(), Token::kKey);
    if (peeked) {
      ASSERT_EQ(t.peek(), Token::kBeginObject);
    }
    auto r = RawJson::read(t);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->text(), R"({ "b" : [1.0, "\u0041", -0, 1e2] })");
    // The reader goes on after the value.
    ASSERT_EQ(t.next(), Token::kKey);
    EXPECT_EQ(t.string(), "c");
    ASSERT_EQ(t.next(), Token::kBool);
    EXPECT_EQ(t.next(), Token::kEndObject);
    EXPECT_EQ(t.next(), Token::kEnd);

    auto v = r->to_value();
    ASSERT_TRUE(v);
    // -0 comes back as the double -0.0, since an integer has no negative zero, and 1e2 as the
    // double 100.0.
    EXPECT_EQ(*v, *Value::parse(R"({"b":[1.0,"A",-0.0,100.0]})"));
  }
  // Scalars, and white space around a whole text, which is dropped.
  EXPECT_EQ(RawJson::from_text(" \"x\\n\" \n")->text(), R"("x\n")");
  EXPECT_EQ(RawJson::from_text("-12.5e-1")->text(), "-12.5e-1");
  EXPECT_EQ(RawJson().text(), "null");
  // The members are given as b, a and come out as a, b, so the text does not follow the order of
  // construction.
  EXPECT_EQ(RawJson::from_value(Value(Object{{"b", 1}, {"a", Array{}}})).text(), R"({"a":[],"b":1})");
}

TEST(RawJsonTest, RefusesWhatReadingRefusesWhereItRefusesIt) {
  const std::string_view kBad[] = {
      "",
      "[1,]",
      R"({"a":1} x)",
      R"({"a":["\udc00"]})",
      R"({"a":["\ud800x"]})",
      R"([1, 1e400])",
      "[\"\xed\xa0\x80\"]",
      R"({"a":{"b":{"c":{}}}})",  // four levels, one too many below
  };
  for (std::string_view text : kBad) {
    auto r = RawJson::from_text(text, {.max_depth = 3});
    ASSERT_FALSE(r) << text;
    // The compared strings include the position, so line and column must agree as well as the
    // words.
    EXPECT_EQ(r.error().to_string(), Value::parse(text, {.max_depth = 3}).error().to_string()) << text;
  }
  // Inside a text, the tokenizer is left failed as reading would leave it.
  Tokenizer t(R"({"a":[1,2)");
  ASSERT_EQ(t.next(), Token::kBeginObject);
  ASSERT_EQ(t.next(), Token::kKey);
  EXPECT_FALSE(RawJson::read(t));
  // The input has nine bytes and the error stands at its end; the array is the innermost open
  // container, so the message names a list.
  EXPECT_EQ(t.error().to_string(), "EOF while parsing a list at line 1 column 9");
  EXPECT_EQ(t.next(), Token::kError);
}

TEST(RawJsonTest, EqualsWhenTheValuesAre) {
  auto raw = [](std::string_view text) { return *RawJson::from_text(text); };
  EXPECT_EQ(raw(R"({"a":1,"b":[true]})"), raw(R"({ "b" : [ true ], "a" : 1 })"));
  EXPECT_EQ(raw(R"({"a":0,"a":1})"), raw(R"({"a":1})"));  // the last repeated key
  EXPECT_EQ(raw(R"("\u0041")"), raw(R"("A")"));
  EXPECT_NE(raw("1"), raw("1.0"));  // numbers of different kinds
  EXPECT_NE(raw(R"({"a":1})"), raw(R"({"a":2})"));
  EXPECT_EQ(RawJson(), raw("null"));
}

TEST(RawJsonTest, WritesItsTextCompactAndLaysItOutPretty) {
  const RawJson r = *RawJson::from_text(R"({"z": [1, "\u0041"], "a": {}})");
  std::string compact;
  Writer w(compact);
  w.begin_array();
  w.write_raw_json(r);
  w.write_raw_json(RawJson());
  w.end_array();
  // Compact output copies the inner text with its spaces and its escape; the pretty output below
  // lays the value out anew and prints the letter A.
  EXPECT_EQ(compact, R"([{"z": [1, "\u0041"], "a": {}},null])");

  std::string pretty;
  Writer p(pretty, Layout::kPretty);
  p.begin_object();
  p.key("v");
  p.write_raw_json(r);
  p.end_object();
  EXPECT_EQ(pretty,
            "{\n"
            "  \"v\": {\n"
            "    \"z\": [\n"
            "      1,\n"
            "      \"A\"\n"
            "    ],\n"
            "    \"a\": {}\n"
            "  }\n"
            "}");
}

}  // namespace
}  // namespace brelm::json
