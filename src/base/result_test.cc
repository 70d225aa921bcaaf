/*
 * Exercises success and failure of a Result, the message order that wrap() builds, and a value
 * that can only be moved.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace brelm::base {
namespace {

Expected<int> parse_digit(char c) {
  // Fail() yields a Failure that converts to the return type.
  if (c < '0' || c > '9') return Fail(Error(std::string("not a digit: ") + c));
  return c - '0';
}

TEST(Result, CarriesValueOrError) {
  auto ok = parse_digit('7');
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  auto bad = parse_digit('x');
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "not a digit: x");
  EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(Result, WrapsCausesOutermostFirst) {
  Error e = Error("No such file").wrap("open /x").wrap("reading settings");
  EXPECT_EQ(e.message, "reading settings: open /x: No such file");
}

TEST(Result, MoveOnlyValuesAndVoid) {
  Result<std::unique_ptr<int>, Error> r = std::make_unique<int>(3);
  // The rvalue overload of value() is needed here: the lvalue one gives a reference the unique_ptr
  // could not be copied from.
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 3);
  Status s;
  EXPECT_TRUE(s);
  Status f = Fail(Error("boom"));
  EXPECT_EQ(f.error().message, "boom");
}

}  // namespace
}  // namespace brelm::base
