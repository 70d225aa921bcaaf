/*
 * Pins down which text is masked, where a masked value ends, how the length cut counts, and which
 * bytes the query encoding leaves alone. Expected texts carry the prefix that the McpError factory
 * puts before the message.
 */
#include "mcp/redact.h"

#include <gtest/gtest.h>


namespace brelm::mcp {
namespace {

using mcp_client::McpError;

TEST(SanitizeError, RedactsValuesBehindSecretWords) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The last two rows show the limits of matching: U+00A0 counts as white space and so ends a
  // value, while accented letters are neither folded nor taken for their plain ASCII forms.
  const Case cases[] = {
      {"Authorization: Bearer abc.def", "Authorization: Bearer ***"},
      {"GET /x?api_key=abc&limit=5", "GET /x?api_key=***&limit=5"},
      {"access_token=abc", "access_token=***"},
      {"TOKEN=abc, Secret: xyz", "TOKEN=***, Secret: ***"},
      {"api-key=k1;apikey=k2 pw", "api-key=***;apikey=*** pw"},
      {"the tokens ran out", "the tokens ran out"},
      {"token\"abc\" and tokenx", "token\"***\" and tokenx"},
      {"{\"access_token\":\"abc\",\"n\":1}", "{\"access_token\":\"***\",\"n\":1}"},
      {"password := x y", "password := *** y"},
      {"secret= \nnext", "secret= \nnext"},
      {"token:", "token:"},
      {"password='hunter2'", "password='***'"},
      {"token=a\u00a0b", "token=***\u00a0b"},
      {"tok\u00e9n=x T\u00d6KEN=y", "tok\u00e9n=x T\u00d6KEN=y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_error(McpError::transport(c.in)), "transport error: " + c.out) << c.in;
  }
}

TEST(SanitizeError, CutsToFiveHundredCharactersAfterRedaction) {
  // The redacted value shortens the text first; the cut counts characters.
  std::string text = "token=" + std::string(100, 'x') + " ";
  for (int i = 0; i < 600; ++i) text += "\u00e9";
  std::string expected = "tool error: token=*** ";
  // The kept start is 12 ("tool error: ") + 6 ("token=") + 3 ("***") + 1 (space) = 22 characters,
  // which leaves 478 of the 500.
  for (int i = 0; i < 478; ++i) expected += "\u00e9";
  EXPECT_EQ(sanitize_error(McpError::tool(text)), expected);
  EXPECT_EQ(sanitize_error(McpError::tool("short")), "tool error: short");
}

TEST(EncodeQueryComponent, KeepsUnreservedBytesOnly) {
  EXPECT_EQ(encode_query_component("a b&c"), "a%20b%26c");
  // Encoding works on bytes, so one two-byte character gives two escapes.
  EXPECT_EQ(encode_query_component("\u00e9"), "%C3%A9");
  EXPECT_EQ(encode_query_component("Az09-._~"), "Az09-._~");
  EXPECT_EQ(encode_query_component("+/=?%"), "%2B%2F%3D%3F%25");
  EXPECT_EQ(encode_query_component(""), "");
}

}  // namespace
}  // namespace brelm::mcp
