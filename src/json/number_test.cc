/*
 * Checks the number printer against a table of doubles with the text expected in each style, and
 * feeds the text of finite values back through Value::parse to see that the value survives. The
 * integer printers are checked at the ends of their ranges.
 */
#include "json/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/value.h"

namespace brelm::json {
namespace {

struct FloatCase {
  double value;
  std::string_view json;
  std::string_view message;
};

// The rows sit on both sides of the layout switches: 1e-6 and 123456789012345680000.0 stay plain
// in JSON, 1e-7 and 1e21 take an exponent.
const FloatCase kFloatCases[] = {
    {1.0, "1.0", "1.0"},
    {0.5, "0.5", "0.5"},
    {-2.5, "-2.5", "-2.5"},
    {0.0, "0.0", "0.0"},
    {-0.0, "-0.0", "-0.0"},
    {100000.0, "100000.0", "100000.0"},
    {static_cast<double>(0.7f), "0.699999988079071", "0.699999988079071"},
    {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
    {1e20, "100000000000000000000.0", "100000000000000000000.0"},
    {123456789012345680000.0, "123456789012345680000.0", "123456789012345680000.0"},
    {1e21, "1e+21", "1000000000000000000000.0"},
    {1.5e300, "1.5e+300", "1500000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000.0"},
    {std::numeric_limits<double>::max(), "1.7976931348623157e+308", ""},
    {1e-6, "0.000001", "0.000001"},
    {1.25e-6, "0.00000125", "0.00000125"},
    {1e-7, "1e-7", "0.0000001"},
    {-2.5e-8, "-2.5e-8", "-0.000000025"},
    {5e-324, "5e-324", ""},
    {std::numeric_limits<double>::infinity(), "null", "inf"},
    {-std::numeric_limits<double>::infinity(), "null", "-inf"},
    {std::numeric_limits<double>::quiet_NaN(), "null", "NaN"},
};

TEST(NumberTest, FloatLayouts) {
  for (const auto& c : kFloatCases) {
    EXPECT_EQ(format_double(c.value, FloatStyle::kJson), c.json) << c.value;
    if (!c.message.empty()) {
      EXPECT_EQ(format_double(c.value, FloatStyle::kMessage), c.message) << c.value;
    }
    // Infinities and NaN print as null or as bare words, which cannot read back as the same
    // double.
    if (std::isfinite(c.value)) {
      // Both texts read back to the same double.
      for (auto style : {FloatStyle::kJson, FloatStyle::kMessage}) {
        auto v = Value::parse(format_double(c.value, style));
        ASSERT_TRUE(v.ok());
        EXPECT_EQ(v->as_f64(), c.value);
        // -0.0 == 0.0 holds, so the sign needs a check of its own.
        EXPECT_EQ(std::signbit(v->as_f64()), std::signbit(c.value));
      }
    }
  }
}

// UINT64_MAX does not fit a signed integer and INT64_MIN has no positive counterpart in int64_t,
// so a detour through the wrong type or a plain negation would show here.
TEST(NumberTest, Integers) {
  std::string out;
  append_u64(out, UINT64_MAX);
  out += ' ';
  append_i64(out, INT64_MIN);
  out += ' ';
  append_i64(out, 0);
  EXPECT_EQ(out, "18446744073709551615 -9223372036854775808 0");
}

}  // namespace
}  // namespace brelm::json
