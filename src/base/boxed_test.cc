#include "base/boxed.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brelm::base {
namespace {

// A box reads and writes as std::optional does, and its copies never share
// the value.
TEST(BoxedTest, BehavesAsAnOptionalWithDeepCopies) {
  Boxed<std::string> a;
  EXPECT_FALSE(a.has_value());
  EXPECT_EQ(a, std::nullopt);
  EXPECT_EQ(a.value_or("none"), "none");
  EXPECT_THROW((void)a.value(), std::bad_optional_access);

  a = std::string("text");
  Boxed<std::string> b = a;
  b->append(" changed");
  EXPECT_EQ(*a, "text");
  EXPECT_EQ(*b, "text changed");
  EXPECT_NE(a, b);
  b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, std::string("text"));

  // To and from std::optional, both ways, empty ones included.
  std::optional<std::string> o = a;
  EXPECT_EQ(o, "text");
  a = std::optional<std::string>();
  EXPECT_FALSE(a);
  a = std::optional<std::string>("again");
  EXPECT_EQ(*a, "again");
  o = a;
  EXPECT_EQ(o, "again");

  Boxed<std::string> moved = std::move(a);
  EXPECT_EQ(*moved, "again");
  moved = std::nullopt;
  EXPECT_FALSE(moved.has_value());
  moved.emplace(3, 'x');
  EXPECT_EQ(*moved, "xxx");
  b = moved = Boxed<std::string>();
  EXPECT_EQ(b, Boxed<std::string>());

  // Made and assigned from what the value is made from, as std::optional is
  // (a literal for a string), into an empty box and over a full one.
  Boxed<std::string> lit = "made";
  EXPECT_EQ(lit, "made");
  lit = "assigned";
  EXPECT_EQ(*lit, "assigned");
  b = "into empty";
  EXPECT_EQ(*b, "into empty");
}

}  // namespace
}  // namespace brelm::base
