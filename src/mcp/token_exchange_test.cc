/*
 * Tests the token requests and the refresh logic against a loopback HTTP server, under a manual
 * clock that stands still, so expiry can be checked to the second. A test queues the replies,
 * makes its calls and then reads the recorded requests: their bodies show the exact forms, their
 * number whether anything was sent at all. Stored tokens go through the real save and load
 * functions, under the same server URL that the token source names.
 */
#include "mcp/token_exchange.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "log/capture.h"
#include "mcp/store_fixture.h"
#include "tests/support/loopback_server.h"

namespace brelm::mcp {
namespace {

using brelm::testing::LoopbackServer;
using brelm::testing::Reply;
using mcp_client::McpResult;

// In seconds, like expires_at; the clock is built from milliseconds, hence the factor of 1000.
constexpr std::int64_t kNow = 1'700'000'000;
// Used for saving and for resolving alike, because a set stored for another server URL is not
// used.
constexpr std::string_view kMcpUrl = "https://mcp.example/mcp";

// The exchanger's reply limit is set to 4096 bytes so that a test can exceed it with a small body.
class TokenExchangeTest : public testing::StoreFixture {
 protected:
  TokenExchangeTest() : clock_(base::from_unix_millis(kNow * 1000)) {
    auto ex = DefaultTokenExchanger::create(rt_.executor(), TokenExchangerOptions{
                                                                .tls = {},
                                                                .timeout = std::chrono::seconds(20),
                                                                .max_reply_bytes = 4096,
                                                            });
    EXPECT_TRUE(ex);
    exchanger_ = *ex;
  }

  // Folds both outcomes into one string to compare; the "ok " prefix keeps a token apart from an
  // error text.
  std::string failure(McpResult<TokenResponse> r) {
    return r ? "ok " + r->access_token : r.error().message;
  }

  // The client id differs from the one stored with the tokens in the refresh test, which shows
  // which of the two is sent.
  TokenSource source(std::string server) {
    return TokenSource{std::move(server), std::string(kMcpUrl), peer_.url("/token"), "cid",
                       std::nullopt};
  }

  // A failed ASSERT leaves only this helper, and the calling test goes on.
  void store_tokens(std::string_view server, TokenSet tokens) {
    auto r = run(token_store_save(*store_, server, kMcpUrl, tokens));
    ASSERT_TRUE(r);
  }

  std::vector<brelm::testing::RecordedRequest> posts() { return peer_.requests(); }

  base::ManualClock clock_;
  LoopbackServer peer_;
  std::shared_ptr<DefaultTokenExchanger> exchanger_;
};

TEST(ParseTokenResponse, ReadsWhatItCanAndSaturates) {
  base::ManualClock clock(base::from_unix_millis(kNow * 1000));
  struct Case {
    std::string reply;
    std::string shown;  // access|refresh|type|expires_at, or the error
  };
  // A member of the wrong type costs only itself: the access token is still returned. Only
  // access_token is required, and an array that holds the word is no object and fails like a
  // missing member.
  const Case cases[] = {
      {R"({"access_token":"a"})", "a|-|-|-"},
      {R"({"access_token":"a","refresh_token":"r","token_type":"bearer","expires_in":3600})",
       "a|r|bearer|" + std::to_string(kNow + 3600)},
      {R"({"access_token":"a","refresh_token":7,"expires_in":3600.5})", "a|-|-|-"},
      {R"({"access_token":"a","expires_in":-1})", "a|-|-|-"},
      {R"({"access_token":"a","expires_in":"3600"})", "a|-|-|-"},
      {R"({"access_token":"a","expires_in":18446744073709551615})", "a|-|-|18446744073709551615"},
      {R"({"token_type":"bearer"})", "auth error: token response missing access_token"},
      {R"({"access_token":5})", "auth error: token response missing access_token"},
      {R"(["access_token"])", "auth error: token response missing access_token"},
  };
  for (const auto& c : cases) {
    auto r = parse_token_response(*json::Value::parse(c.reply), clock);
    std::string shown = r ? fmt::format("{}|{}|{}|{}", r->access_token, r->refresh_token.value_or("-"),
                                        r->token_type.value_or("-"),
                                        r->expires_at ? std::to_string(*r->expires_at) : "-")
                          : r.error().message;
    EXPECT_EQ(shown, c.shown) << c.reply;
  }
  // The edge of the margin: 60 s left is due, 61 s is not, and a set without an expiry time is not
  // due.
  EXPECT_TRUE(token_expired(TokenSet{"a", {}, kNow + 60}, clock));
  EXPECT_FALSE(token_expired(TokenSet{"a", {}, kNow + 61}, clock));
  EXPECT_FALSE(token_expired(TokenSet{"a"}, clock));
}

// Bodies are compared as whole strings, so the order of the fields counts. In a form a space
// becomes '+' and the '&' in a secret becomes %26. An empty secret is sent as "client_secret=", an
// absent one leaves no field.
TEST_F(TokenExchangeTest, GrantsSendTheirFormsInOrder) {
  const std::string ok = R"({"access_token":"t"})";
  for (int i = 0; i < 5; ++i) peer_.enqueue(Reply::text(200, ok, "application/json"));
  const std::string url = peer_.url("/token");
  EXPECT_EQ(failure(run(exchange_authorization_code(*exchanger_, url, "c o", "http://127.0.0.1:9/cb",
                                                    "cid", "ver", std::nullopt, clock_))),
            "ok t");
  EXPECT_EQ(failure(run(exchange_authorization_code(*exchanger_, url, "c", "r", "cid", "v",
                                                    std::string(""), clock_))),
            "ok t");
  EXPECT_EQ(failure(run(exchange_client_credentials(*exchanger_, url, "cid", "s&1", "a b", clock_))),
            "ok t");
  EXPECT_EQ(failure(run(exchange_client_credentials(*exchanger_, url, "cid", "s", std::nullopt, clock_))),
            "ok t");
  EXPECT_EQ(failure(run(token_exchange(*exchanger_, url, "rt", "cid", std::nullopt, clock_))), "ok t");
  const std::string bodies[] = {
      "grant_type=authorization_code&code=c+o&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb&client_id="
      "cid&code_verifier=ver",
      "grant_type=authorization_code&code=c&redirect_uri=r&client_id=cid&code_verifier=v&client_"
      "secret=",
      "grant_type=client_credentials&client_id=cid&client_secret=s%261&scope=a+b",
      "grant_type=client_credentials&client_id=cid&client_secret=s",
      "grant_type=refresh_token&refresh_token=rt&client_id=cid",
  };
  auto sent = posts();
  ASSERT_EQ(sent.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(sent[i].method, "POST");
    EXPECT_EQ(sent[i].target, "/token");
    EXPECT_EQ(sent[i].body, bodies[i]);
    EXPECT_EQ(sent[i].header("content-type"), "application/x-www-form-urlencoded");
    // The client's credentials travel in the form body and not in an Authorization header.
    EXPECT_EQ(sent[i].header_count("authorization"), 0u);
  }
}

TEST_F(TokenExchangeTest, EndpointFailures) {
  const std::string url = peer_.url("/token");
  peer_.enqueue(Reply::text(401, R"({"error":"invalid_client"})", "application/json"));
  peer_.enqueue(Reply::text(200, "not json"));
  // The token of 5000 characters exceeds the fixture's limit of 4096 bytes, so the call must end
  // as an HTTP error although the JSON itself is well formed.
  peer_.enqueue(Reply::text(200, R"({"access_token":")" + std::string(5000, 'x') + "\"}"));
  // Each call takes the next queued reply, so the order of the checks below must match the order
  // of the queue.
  auto call = [&] { return failure(run(token_exchange(*exchanger_, url, "rt", "cid", std::nullopt, clock_))); };
  EXPECT_EQ(call(), R"(auth error: token exchange failed: HTTP 401 Unauthorized: {"error":"invalid_client"})");
  EXPECT_EQ(call().rfind("auth error: token exchange parse error: ", 0), 0u);
  EXPECT_EQ(call().rfind("auth error: token exchange HTTP error: ", 0), 0u);
  // With the server stopped the request itself fails, which is reported under the same prefix as
  // the oversized reply.
  peer_.stop();
  EXPECT_EQ(call().rfind("auth error: token exchange HTTP error: ", 0), 0u);
}

// A token endpoint that redirects to another origin (were a policy to
// follow it) never gets the client secret posted there.
TEST_F(TokenExchangeTest, ASecretIsNeverPostedToAnotherOrigin) {
  TokenExchangerOptions options{.tls = {}, .timeout = std::chrono::seconds(20)};
  // Returns success for each redirect, so the policy does not object, and a refusal must come from
  // the client itself.
  options.redirect_policy = [](const http::RedirectAttempt&) -> base::Result<void, std::string> {
    return {};
  };
  auto following = DefaultTokenExchanger::create(rt_.executor(), options);
  ASSERT_TRUE(following);
  brelm::testing::CrossOriginRedirect redirect;
  // Answers with a usable token, so a followed redirect would make the call succeed and the test
  // fail.
  redirect.to.set_handler([](const auto&) { return Reply::text(200, R"({"access_token":"t"})"); });
  auto got = run(exchange_client_credentials(**following, redirect.from.url("/token"), "cid",
                                             "client-secret", std::nullopt, clock_));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message.rfind("auth error: token exchange HTTP error: ", 0), 0u)
      << got.error().message;
  // The error alone does not show where the secret went; the second server must have seen no
  // request.
  EXPECT_TRUE(redirect.to.requests().empty());
}

TEST_F(TokenExchangeTest, ResolveHandsOutValidTokensAndRefreshesOnce) {
  // Valid: no request.
  store_tokens("fresh", TokenSet{"valid", "r", kNow + 3600});
  EXPECT_EQ(run(resolve_access_token(*store_, *exchanger_, source("fresh"), clock_)).value(), "valid");

  auto msg = [&](std::string server) {
    auto r = run(resolve_access_token(*store_, *exchanger_, source(std::move(server)), clock_));
    return r ? *r : r.error().message;
  };
  EXPECT_EQ(msg("none"), "auth error: oauth token not configured for 'none'");
  store_tokens("norefresh", TokenSet{"old", std::nullopt, kNow});
  EXPECT_EQ(msg("norefresh"),
            "auth error: oauth token expired for 'norefresh' and no refresh token -- re-auth required");
  // Covers the calls so far: a valid token, a missing set and a missing refresh token are all
  // settled without asking the endpoint.
  EXPECT_TRUE(posts().empty());

  // Two callers at once: one POST; both get the new token; the refresh
  // token and the client id survive a reply without them.
  store_tokens("due", TokenSet{"old", "rt-1", kNow + 10, "bearer", "stored-cid"});
  // The delay keeps the first refresh in flight while the second caller loads the old set, which
  // is due with 10 s left, and comes to the refresh lock.
  peer_.enqueue(Reply::text(200, R"({"access_token":"new","expires_in":3600})", "application/json")
                    .delay(std::chrono::milliseconds(100)));
  using namespace boost::asio::experimental::awaitable_operators;
  // An awaitable does nothing until it is awaited, so a and b both start at the && and overlap. A
  // failed call would come back as a result and not as an exception, so it would not cancel the
  // other.
  auto both = [&]() -> boost::asio::awaitable<std::pair<std::string, std::string>> {
    auto a = resolve_access_token(*store_, *exchanger_, source("due"), clock_);
    auto b = resolve_access_token(*store_, *exchanger_, source("due"), clock_);
    auto [ra, rb] = co_await (std::move(a) && std::move(b));
    co_return std::pair{ra ? *ra : ra.error().message, rb ? *rb : rb.error().message};
  };
  auto [first, second] = run(both());
  EXPECT_EQ(first, "new");
  EXPECT_EQ(second, "new");
  auto sent = posts();
  // The second caller gets the lock after the save, loads again and finds "new" valid for 3600 s,
  // so it posts nothing.
  ASSERT_EQ(sent.size(), 1u);
  // The form carries the client id of the token source, not the "stored-cid" kept with the tokens.
  EXPECT_EQ(sent[0].body, "grant_type=refresh_token&refresh_token=rt-1&client_id=cid");
  auto stored = run(token_store_load(*store_, "due", kMcpUrl));
  ASSERT_TRUE(stored && *stored);
  // Unlike the refresh token and the client id, the old token type "bearer" is not carried over:
  // the reply names none, so the saved set has none.
  EXPECT_EQ(**stored, (TokenSet{"new", "rt-1", kNow + 3600, std::nullopt, "stored-cid"}));
}

}  // namespace
}  // namespace brelm::mcp
