/*
 * Checks header lookup, URL redaction and reason phrases on small literal inputs, plus the text of
 * one error kind.
 */
#include "http/headers.h"

#include <gtest/gtest.h>

#include "http/error.h"

namespace brelm::http {
namespace {

TEST(HttpHeadersTest, LookupIgnoresCaseAndKeepsOrder) {
  Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("Content-Type", "text/html");
  // Differs in case from the first name, yet both must be found; the 0xFF byte must come back
  // unchanged.
  h.add("set-cookie", "b=\xff");
  EXPECT_EQ(h.first("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.all("set-cookie"), (std::vector<std::string_view>{"a=1", "b=\xff"}));
  EXPECT_EQ(h.first("content-length"), std::nullopt);
  EXPECT_TRUE(h.all("x").empty());
}

TEST(HttpHeadersTest, RedactedUrlsKeepNoSecrets) {
  struct Case {
    std::string_view url;
    std::string_view want;
  };
  constexpr Case kCases[] = {
      {"https://api.example.com/v1/models?key=SECRET", "https://api.example.com/v1/models"},
      {"https://user:pw@host:8443/p#frag", "https://host:8443/p"},
      {"http://tok@host/?a@b", "http://host/"},
      {"http://host/path", "http://host/path"},
  };
  for (const Case& c : kCases) EXPECT_EQ(redact_url(c.url), c.want) << c.url;
}

TEST(HttpHeadersTest, ReasonPhrases) {
  EXPECT_EQ(canonical_reason(200), "OK");
  EXPECT_EQ(canonical_reason(422), "Unprocessable Entity");
  EXPECT_EQ(canonical_reason(429), "Too Many Requests");
  EXPECT_EQ(canonical_reason(599), "<unknown status code>");
  EXPECT_EQ(kind_name(ErrorKind::kIdleTimeout), "idle timeout");
}

}  // namespace
}  // namespace brelm::http
