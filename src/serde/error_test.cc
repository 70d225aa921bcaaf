// The texts every reading error is made of: name lists, found values per
// input, and the display of path and position.
#include "serde/error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

namespace brelm::serde {
namespace {

// One row for each branch of name_list: one name, two, three and none. The empty row also pins the
// default empty_text, since the call passes no second argument.
TEST(SerdeErrorTexts, NameLists) {
  struct Case {
    std::vector<std::string_view> names;
    std::string_view want;
  };
  const Case kCases[] = {
      {{"process"}, "`process`"},
      {{"normal", "always"}, "`normal` or `always`"},
      {{"tavily", "server_tools", "off"}, "one of `tavily`, `server_tools`, `off`"},
      {{}, "there are no fields"},
  };
  for (const Case& c : kCases) EXPECT_EQ(name_list(c.names), c.want);
}

// Several rows sit at the edges of formatting: the largest uint64_t, which would read as -1 if
// converted to signed, negative zero, which keeps its sign, and 1e21 and 1e-7, which are written
// out without an exponent.
TEST(SerdeErrorTexts, FoundValues) {
  struct Case {
    std::string got;
    std::string_view want;
  };
  // The texts are computed while this table is built; the loop below only compares them.
  const Case kCases[] = {
      {found_null(NullText::kNull), "null"},
      {found_null(NullText::kUnitValue), "unit value"},
      {found_bool(true), "boolean `true`"},
      {found_int(-5), "integer `-5`"},
      {found_uint(18446744073709551615u), "integer `18446744073709551615`"},
      {found_float(1.0), "floating point `1.0`"},
      {found_float(0.5), "floating point `0.5`"},
      {found_float(2.5), "floating point `2.5`"},
      {found_float(1e21), "floating point `1000000000000000000000.0`"},
      {found_float(1e-7), "floating point `0.0000001`"},
      {found_float(-0.0), "floating point `-0.0`"},
      {found_float(0.699999988079071), "floating point `0.699999988079071`"},
      {found_float(std::numeric_limits<double>::infinity()), "floating point `inf`"},
      {found_string("x"), "string \"x\""},
      // Quotes, backslashes and control characters are escaped; other
      // bytes (non-ASCII text included) stand as they are.
      {found_string("a\"b\\c\n\t\r\x01\x7f\xc3\xa9"),
       "string \"a\\\"b\\\\c\\n\\t\\r\\u{1}\\u{7f}\xc3\xa9\""},
      {found_seq(), "sequence"},
      {found_map(), "map"},
  };
  // EXPECT_EQ does not stop the test, so one failing row still lets the later ones run.
  for (const Case& c : kCases) EXPECT_EQ(c.got, c.want);
}

TEST(SerdeErrorTexts, TemplatesAndDisplay) {
  // Checks message directly, which holds the template text without any location.
  EXPECT_EQ(invalid_length(1, with_elements("struct Single", 1)).message,
            "invalid length 1, expected struct Single with 1 element");
  // Singular or plural follows the expected count, 1, and not the found length, 5.
  EXPECT_EQ(invalid_length(5, elements_in_sequence(1)).message,
            "invalid length 5, expected 1 element in sequence");
  // With 8 variants the last index is 7, so 9 is out of range.
  EXPECT_EQ(invalid_value(found_uint(9), variant_index_expectation(8)).message,
            "invalid value: integer `9`, expected variant index 0 <= i < 8");
  EXPECT_EQ(untagged_no_match("ApproveDecision").message,
            "data did not match any variant of untagged enum ApproveDecision");

  Error e = invalid_type("map", "u16");
  // Nothing has been located yet, so display returns the bare message.
  EXPECT_EQ(e.display(), "invalid type: map, expected u16");
  e.locate("server.port", Position{3, 9});
  // The innermost location stays: a second locate changes nothing.
  e.locate("server", Position{2, 3});
  // Both halves come from the first locate call: server.port with 3 and 9, not server with 2 and
  // 3.
  EXPECT_EQ(e.display(), "server.port: invalid type: map, expected u16 at line 3 column 9");
  Error root = missing_field("env_forward");
  // A path of "." marks the document root: display drops it as a prefix but still writes the
  // position.
  root.locate(".", Position{1, 1});
  EXPECT_EQ(root.display(), "missing field `env_forward` at line 1 column 1");
}

}  // namespace
}  // namespace brelm::serde
