// The intake client: the replies it reduces, and the request it sends to a
// loopback intake.
#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/test_support.h"
#include "http/client.h"
#include "json/value.h"
#include "telemetry/intake.h"
#include "tests/support/loopback_server.h"

namespace brelm::telemetry {
namespace {

using testing::LoopbackServer;
using testing::Reply;

// Runs classify_reply alone, without a server. The batch size is 5 throughout, so a 2xx row whose
// body gives no usable counts must yield Accepted{5, 0}, while a number such as the 3 in the first
// row can only come from the body.
TEST(IntakeReplyTest, StatusesAndBodiesReduceToOutcomes) {
  struct Case {
    int status;
    // None stands for a body that could not be read, "" for one that was read and is empty. Both
    // end in the fallback, but by different paths: the first skips parsing, the second fails it.
    std::optional<std::string_view> body;
    PostOutcome want;
  };
  const Case cases[] = {
      {200, R"({"data":{"accepted":3,"rejected":[{"i":0},{"i":4}]}})", Accepted{3, 2}},
      {201, R"({"data":{"accepted":5},"extra":true})", Accepted{5, 0}},
      {200, R"({"data":[4,[1]]})", Accepted{4, 1}},  // a record as an array
      {200, R"([[2]])", Accepted{2, 0}},
      {200, R"({"data":null})", Accepted{5, 0}},
      {200, "{}", Accepted{5, 0}},
      {200, "", Accepted{5, 0}},
      {204, std::nullopt, Accepted{5, 0}},
      {200, R"({"data":{"rejected":[]}})", Accepted{5, 0}},  // no count: unreadable
      {200, R"({"data":{"accepted":1,"accepted":2}})", Accepted{5, 0}},
      {200, R"({"data":{"accepted":-1}})", Accepted{5, 0}},
      {200, R"({"data":{"accepted":1}} x)", Accepted{5, 0}},
      {413, R"({"message":"too big"})", Rejected{413, "too big"}},
      {400, R"({"message":"bad","code":7})", Rejected{400, "bad"}},
      {415, R"(["wrong type"])", Rejected{415, "wrong type"}},
      {422, "not json", Rejected{422, "422 Unprocessable Entity"}},
      {401, R"({"message":"who?"})", Unauthorized{}},
      {403, R"({"message":"banned"})", Forbidden{"banned"}},
      {403, std::nullopt, Forbidden{"403 Forbidden"}},
      {503, R"({"message":"down"})", Failed{"status 503: down"}},
      {429, "", Failed{"status 429: 429 Too Many Requests"}},
      {404, "", Failed{"status 404: 404 Not Found"}},
      {302, "", Failed{"status 302: 302 Found"}},
      {599, "", Failed{"status 599: 599 <unknown status code>"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_reply(c.status, c.body, 5), c.want)
        << c.status << " " << c.body.value_or("(none)");
  }
}

TEST(IntakeReplyTest, TokensMustBeVisibleAscii) {
  EXPECT_TRUE(valid_bearer_token("eyJ.abc-_~+/="));
  // The space (0x20) and 0x7f lie just outside the two ends of the allowed range. The CR LF case
  // would otherwise start a header line of its own, and the \xc3\xa9 bytes check what lies above
  // ASCII.
  for (std::string_view bad : {"", "a b", "a\r\nX-Evil: 1", "caf\xc3\xa9", "a\x7f"}) {
    EXPECT_FALSE(valid_bearer_token(bad)) << bad;
  }
}

// Runs the real client against a server on the loopback interface; replies are queued before the
// posts that will receive them.
class HttpIntakeTest : public ::testing::Test {
 protected:
  std::shared_ptr<http::Client> client() {
    http::ClientOptions options;
    // Requests must go straight to the loopback server, not through a proxy.
    options.use_proxies = false;
    auto c = http::Client::create(rt_.executor(), options);
    EXPECT_TRUE(c);
    return *c;
  }
  PostOutcome post(const std::string& endpoint, IntakeStream stream, const std::string& token,
                   const Batch& batch) {
    // `intake` is a local and the coroutine takes `token` and `batch` by reference; this holds
    // because block_on gives back the outcome only once the post has completed.
    HttpIntakeClient intake(endpoint, client());
    return async::testing::block_on(rt_, intake.post(stream, token, batch));
  }

  async::Runtime rt_{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  LoopbackServer intake_;
};

TEST_F(HttpIntakeTest, PostsTheBatchWithTheBearerTokenToTheStreamsPath) {
  intake_.enqueue(Reply::text(200, R"({"data":{"accepted":2}})", "application/json"));
  // With an empty body, the 2 expected from the second post is the size of the batch, not a count
  // from the intake.
  intake_.enqueue(Reply::text(202, ""));
  const Batch batch{R"({"a":[1,"x"]})", "7"};
  EXPECT_EQ(post(intake_.url("/base"), IntakeStream::kEvents, "tok-1", batch),
            (PostOutcome{Accepted{2, 0}}));
  // A trailing slash left in the endpoint is kept: a double slash.
  EXPECT_EQ(post(intake_.url("/"), IntakeStream::kTelemetry, "tok-1", batch),
            (PostOutcome{Accepted{2, 0}}));

  const auto requests = intake_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/base/internal/v1/events");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // The items arrive as JSON values: 7 is a number and the object is not wrapped in quotes.
  EXPECT_EQ(requests[0].body, R"({"items":[{"a":[1,"x"]},7]})");
  EXPECT_EQ(requests[1].target, "//internal/v1/telemetry");
}

TEST_F(HttpIntakeTest, FailuresNeverCarryTheTokenAndLongRepliesAreUnreadable) {
  // The line break makes the token invalid, so the post must fail before a request is built.
  const std::string secret = "s3cret\nX-Injected: yes";
  const PostOutcome bad_token = post(intake_.url(""), IntakeStream::kEvents, secret, {"1"});
  ASSERT_TRUE(std::holds_alternative<Failed>(bad_token));
  EXPECT_EQ(std::get<Failed>(bad_token).message.find("s3cret"), std::string::npos);
  EXPECT_TRUE(intake_.requests().empty());  // nothing was sent

  // An error body past 64 KiB is not read for its message.
  intake_.enqueue(Reply::text(413, R"({"message":")" + std::string(70'000, 'x') + R"("})"));
  // 70,000 characters exceed the limit of 65,536 bytes, so the message is dropped for the standard
  // phrase. The outcome is still Rejected, since the status was received.
  EXPECT_EQ(post(intake_.url(""), IntakeStream::kEvents, "t", {"1"}),
            (PostOutcome{Rejected{413, "413 Payload Too Large"}}));

  const std::string closed = "http://127.0.0.1:1";  // nothing listens there
  EXPECT_TRUE(std::holds_alternative<Failed>(post(closed, IntakeStream::kEvents, "t", {"1"})));
  // This endpoint fails at URL parsing, the one above at connecting; both must come back as
  // outcomes, not as exceptions.
  EXPECT_TRUE(std::holds_alternative<Failed>(post("not a url", IntakeStream::kEvents, "t", {"1"})));
}

}  // namespace
}  // namespace brelm::telemetry
