#include "llm/http_error.h"

#include <gtest/gtest.h>

#include "llm/headers.h"
#include "llm/http_client.h"

namespace brelm::llm {
namespace {

TEST(ClassifyHttpError, RecognisesContextOverflows) {
  struct Case {
    int status;
    std::string body;
    std::string expected;  // the error's display text
  };
  const Case cases[] = {
      {400,
       R"({"error":{"message":"This model's maximum context length is 128000 tokens. However, you requested 130000 tokens."}})",
       "context window exceeded: 130000 > 128000"},
      {400, "prompt is too long: 215000 tokens > 200000 maximum",
       "context window exceeded: 215000 > 200000"},
      {413, "Request too large for model: token limit", "context window exceeded"},
      {400, "INPUT TOKENS EXCEED the configured limit", "context window exceeded"},
      {400, "input tokens are invalid", "http 400: input tokens are invalid"},
      {422, "context length exceeded", "http 422: context length exceeded"},
      {500, "context length exceeded", "http 500: context length exceeded"},
      {429, "context length exceeded", "http 429: context length exceeded"},
      // Pattern A's number does not fit 32 bits: the phrases decide.
      {400, "prompt is too long: 5000000000 tokens > 200000 maximum",
       "context window exceeded"},
      {400, "context window: maximum 8192, requested 9000",
       "context window exceeded: 9000 > 8192"},
      {400, "context length is 128,000", "context window exceeded: more than 128 tokens"},
      // Only the message of a JSON body matches, but numbers come from the body.
      {400, R"({"message":"Too Many Tokens","detail":"requested 12"})",
       "context window exceeded: 12 tokens"},
      {401, "", "http 401: "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_http_error(static_cast<std::uint16_t>(c.status), c.body).message, c.expected)
        << c.body;
  }
}

TEST(ClassifyHttpError, CutsLongBodiesOnCharacterBoundaries) {
  EXPECT_EQ(classify_http_error(400, std::string(1000, 'a')).body, std::string(500, 'a') + "...");
  EXPECT_EQ(classify_http_error(400, std::string(500, 'a')).body, std::string(500, 'a'));
  // "é" is two bytes; byte 500 would fall inside the character at 499.
  std::string body = std::string(499, 'a') + "\xc3\xa9" + std::string(10, 'b');
  EXPECT_EQ(classify_http_error(503, body).body, std::string(499, 'a') + "...");
}

// A gateway that echoes the request puts the key in its error: the key
// never reaches the error's text, not even the part before the cut.
TEST(ClassifyHttpError, ErrorsNeverShowTheCredentialsSent) {
  const std::string key = "sk-echoed-route-key-0123456789";
  const std::string profile = "profile-secret-value-42";
  hold_header_secrets({{"Authorization", "Bearer " + key}, {"X-Gateway-Token", profile}, {"x-org", "acme-corp-team"}});
  const std::string echo = "{\"error\":\"bad request\",\"headers\":{\"authorization\":\"Bearer " + key +
                           "\",\"x-gateway-token\":\"" + profile + "\",\"x-org\":\"acme-corp-team\"}}";
  const LlmError e = classify_http_error(400, echo);
  EXPECT_EQ(e.message.find(key), std::string::npos) << e.message;
  EXPECT_EQ(e.message.find(profile), std::string::npos) << e.message;
  EXPECT_NE(e.message.find("\"authorization\":\"***\""), std::string::npos) << e.message;
  EXPECT_NE(e.message.find("acme-corp-team"), std::string::npos);  // not a secret
  // The key straddling the 500-byte cut.
  const LlmError cut = classify_http_error(502, std::string(490, 'x') + key);
  EXPECT_EQ(cut.message.find("sk-echoed"), std::string::npos) << cut.message;
  EXPECT_EQ(LlmError::stream("response.failed: " + key).message, "stream error: response.failed: ***");
}

TEST(RetryDelay, FollowsRetryAfterWithJitter) {
  using M = RetryMode;
  const auto now = std::chrono::system_clock::from_time_t(1700000000);
  struct Case {
    std::optional<std::string_view> value;
    std::uint64_t attempt;
    M mode;
    std::int64_t low, high;  // with the least and the largest jitter
  };
  const Case cases[] = {
      // A server's time is never cut by the jitter, only stretched.
      {"5", 0, M::kNormal, 5000, 6000},
      {"+5", 0, M::kNormal, 5000, 6000},
      {"3", 4, M::kNormal, 3000, 3600},
      {"0", 0, M::kNormal, 0, 1},
      {"0", 2, M::kAlways, 3200, 4800},  // never a hot loop without limit
      {"120", 0, M::kNormal, 60000, 60000},
      {"120", 0, M::kAlways, 800, 1200},
      {"-1", 1, M::kNormal, 1600, 2400},
      {"abc", 0, M::kNormal, 800, 1200},
      {"", 0, M::kNormal, 800, 1200},
      {" 5", 0, M::kNormal, 800, 1200},
      {"99999999999999999999", 0, M::kNormal, 800, 1200},
      {std::nullopt, 9, M::kNormal, 25600, 38400},
      {"Tue, 14 Nov 2023 22:13:30 GMT", 0, M::kNormal, 10000, 12000},  // now + 10 s
      {"Tue, 14 Nov 2023 22:13:00 GMT", 3, M::kNormal, 1000, 1200},    // in the past
      {"Tuesday, 14-Nov-23 22:13:30 GMT", 0, M::kNormal, 10000, 12000},
      {"Tue Nov 14 22:13:30 2023", 0, M::kNormal, 10000, 12000},
  };
  for (const Case& c : cases) {
    auto at = [&](std::uint32_t nanos) {
      return retry_after_delay(c.value, c.attempt, c.mode, now, nanos).count();
    };
    // The largest jitter is `high - low` nanoseconds away from none.
    const std::int64_t span = c.high - c.low;
    EXPECT_EQ(at(0), c.low) << c.value.value_or("<none>");
    EXPECT_EQ(at(static_cast<std::uint32_t>(span)), c.high) << c.value.value_or("<none>");
    for (std::uint32_t nanos : {1u, 7u, 999u, 123456789u, 999999999u}) {
      EXPECT_GE(at(nanos), c.low) << c.value.value_or("<none>") << " " << nanos;
      EXPECT_LE(at(nanos), c.high) << c.value.value_or("<none>") << " " << nanos;
    }
  }
  // Timeouts back off 1, 2, 4 ... 32 s, each ± 20 %.
  EXPECT_EQ(timeout_backoff(0, 0).count(), 800);
  EXPECT_EQ(timeout_backoff(0, 400).count(), 1200);
  EXPECT_EQ(timeout_backoff(5, 0).count(), 25600);
  EXPECT_EQ(timeout_backoff(7, 0).count(), 25600);
}

http::Headers one(std::string name, std::string value) {
  http::Headers h;
  h.add(std::move(name), std::move(value));
  return h;
}

TEST(RetryDelay, RetryAfterHeaderMustBeVisibleAscii) {
  EXPECT_EQ(retry_after_value(one("Retry-After", "7")), "7");
  EXPECT_EQ(retry_after_value(one("retry-after", "a\tb")), "a\tb");
  EXPECT_EQ(retry_after_value(one("Retry-After", "\xc3\xa9")), std::nullopt);
  EXPECT_EQ(retry_after_value(one("X", "1")), std::nullopt);
}

}  // namespace
}  // namespace brelm::llm
