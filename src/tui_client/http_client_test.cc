// The HTTP side of the client against a scripted loopback server: the
// token exchange, the cookie it leaves, the unary call's envelope and the
// reading of its reply.
#include "tui_client/http_client.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "async/test_support.h"
#include "json/value.h"
#include "tests/support/loopback_server.h"
#include "tui_client/test_support.h"

namespace brelm::tui_client {
namespace {

using namespace std::chrono_literals;
using brelm::testing::LoopbackServer;
using brelm::testing::Reply;

class HttpClientTest : public testing::ClientTest {
 protected:
  std::shared_ptr<HttpClient> client(HttpClientOptions options = {}) {
    auto c = HttpClient::create(rt.executor(), "127.0.0.1", server.port(), options);
    EXPECT_TRUE(c);
    return *c;
  }
  LoopbackServer server;
};

Reply redirect_with_cookie(std::optional<std::string> set_cookie) {
  Reply r = Reply::text(302, "");
  r.header("Location", "/");
  if (set_cookie) r.header("Set-Cookie", *set_cookie);
  return r;
}

TEST_F(HttpClientTest, TokenExchangeKeepsTheCookiePairForLaterCalls) {
  struct Case {
    std::string name;
    std::optional<std::string> held;  // a cookie from an earlier exchange
    Reply reply;
    std::optional<std::string> error;
    std::optional<std::string> cookie;  // held afterwards
  };
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const Case cases[] = {
      {"200 keeps none", std::nullopt, Reply::text(200, "welcome"), std::nullopt, std::nullopt},
      {"200 keeps the held one", "k=1", Reply::text(200, ""), std::nullopt, "k=1"},
      {"302 pair without attributes", std::nullopt,
       redirect_with_cookie("ylorn_session=abc.def; Max-Age=604800; HttpOnly; SameSite=Strict; Path=/"),
       std::nullopt, "ylorn_session=abc.def"},
      {"302 without Set-Cookie clears", "k=1", redirect_with_cookie(std::nullopt), std::nullopt,
       std::nullopt},
      {"302 with a leading ;", std::nullopt, redirect_with_cookie("; Path=/"), std::nullopt, ""},
      {"302 with a control byte", "k=1", redirect_with_cookie("a=\x01"), std::nullopt, std::nullopt},
      {"401", "k=1", Reply::text(401, "no"), "auth failed: launch token rejected (401)", "k=1"},
      {"500", std::nullopt, Reply::text(500, "boom"),
       "auth failed: unexpected HTTP 500 from " + base, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto http = client();
    if (c.held) {
      server.enqueue(redirect_with_cookie(*c.held));
      ASSERT_TRUE(run(http->authenticate("first")));
    }
    server.enqueue(c.reply);
    auto done = run(http->authenticate("tok/en+1"));
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().chain(), *c.error);
    } else {
      EXPECT_TRUE(done) << done.error().chain();
    }
    EXPECT_EQ(http->session_cookie_header(), c.cookie);
    const auto requests = server.requests();
    const auto& exchange = requests.back();
    EXPECT_EQ(exchange.method, "GET");
    EXPECT_EQ(exchange.target, "/?token=tok/en+1");
    EXPECT_EQ(exchange.header_count("cookie"), 0u);

    server.enqueue(Reply::text(200, R"({"ok":true,"value":null})", "application/json"));
    auto called = run(http->rpc("system/capabilities", json::Value(json::Object())));
    ASSERT_TRUE(called) << called.error().chain();
    const auto call = server.requests().back();
    EXPECT_EQ(call.header("cookie"), c.cookie);
    EXPECT_EQ(call.header_count("cookie"), c.cookie ? 1u : 0u);
  }
}

TEST_F(HttpClientTest, ExchangeWithoutAServerFailsWithTheBaseUrl) {
  auto http = client();
  const std::string base = http->base_url();
  server.stop();
  auto done = run(http->authenticate("secret-token"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text, "auth request failed: " + base);
  EXPECT_EQ(done.error().chain().find("secret-token"), std::string::npos);
}

TEST_F(HttpClientTest, CallSendsTheEnvelopeInOrderWithAFreshRequestId) {
  auto http = client();
  server.enqueue(Reply::text(200, R"({"ok":true,"value":{"b":[1,2]}} )" "\n", "application/json"));
  auto args = json::Value::parse(R"({"zeta":2,"alpha":[1,2]})");
  auto called = run(http->rpc("session/list", std::move(*args)));
  ASSERT_TRUE(called) << called.error().chain();
  ASSERT_TRUE(called->is_ok());
  EXPECT_EQ(called->ok_value().dump(), R"({"b":[1,2]})");
  const auto request = server.requests().back();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/rpc");
  EXPECT_EQ(request.header("content-type"), "application/json");
  const std::regex envelope(
      R"re(\{"endpoint":"session/list","args":\{"alpha":\[1,2\],"zeta":2\},"request_id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\})re");
  EXPECT_TRUE(std::regex_match(request.body, envelope)) << request.body;

  // A status other than 2xx is the server's answer too, whatever its body.
  server.enqueue(Reply::text(404, R"({"ok":true,"value":1})"));
  server.enqueue(Reply::text(599, ""));
  auto missing = run(http->rpc("x/y", json::Value()));
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, protocol::RemoteResult::err("http/404 Not Found", "HTTP 404 Not Found"));
  auto odd = run(http->rpc("x/y", json::Value()));
  ASSERT_TRUE(odd);
  EXPECT_EQ(*odd, protocol::RemoteResult::err("http/599 <unknown status code>",
                                               "HTTP 599 <unknown status code>"));

  server.enqueue(Reply::text(200, R"({"ok":true})"));
  auto undecodable = run(http->rpc("x/y", json::Value()));
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().chain(),
            "rpc x/y response decode failed: data did not match any variant of untagged enum "
            "RemoteResult");
}

TEST_F(HttpClientTest, ReplyHeldPastTheDeadlineFailsTheCall) {
  auto http = client({.request_timeout = 300ms});
  Reply held;
  held.stall_before_head = true;
  server.enqueue(held);
  auto called = run(http->rpc("session/list", json::Value(json::Object())));
  ASSERT_FALSE(called);
  EXPECT_EQ(called.error().text, "rpc session/list request failed");
  EXPECT_NE(called.error().cause, "");
}

TEST_F(HttpClientTest, ConcurrentCallsCarryDistinctRequestIds) {
  auto http = client();
  server.set_handler([](const auto&) {
    return Reply::text(200, R"({"ok":true,"value":null})", "application/json");
  });
  std::vector<async::JoinHandle<bool>> calls;
  for (int i = 0; i < 20; ++i) {
    calls.push_back(rt.spawn([](std::shared_ptr<HttpClient> h) -> asio::awaitable<bool> {
      auto r = co_await h->rpc("system/capabilities", json::Value(json::Object()));
      co_return r && r->is_ok();
    }(http)));
  }
  for (auto& call : calls) {
    auto ok = run(call.join());
    ASSERT_TRUE(ok);
    EXPECT_TRUE(*ok);
  }
  std::set<std::string> ids;
  for (const auto& request : server.requests()) {
    auto envelope = json::Value::parse(request.body);
    ASSERT_TRUE(envelope);
    ids.insert(envelope->find("request_id")->as_string());
  }
  EXPECT_EQ(ids.size(), 20u);
}

TEST(RemoteResultReading, TheShapeIsChosenByItsKeys) {
  using protocol::RemoteResult;
  const auto ok_null = RemoteResult::ok(json::Value());
  const auto err = RemoteResult::err("c", "m");
  protocol::RemoteResult with_details = RemoteResult::err("c", "m");
  std::get<1>(with_details.value).details = json::Value(uint64_t{7});
  struct Case {
    std::string body;
    std::optional<RemoteResult> expected;  // nullopt: not a RemoteResult
  };
  const Case cases[] = {
      {R"({"ok":true,"value":null})", ok_null},
      {R"({"ok":true})", std::nullopt},
      {R"({"ok":false,"error":{"code":"c","message":"m"}})", err},
      {R"({"ok":false,"error":{"code":"c","message":"m","details":7},"extra":1})", with_details},
      {R"({"ok":false,"error":["c","m",null]})", err},
      {R"({"ok":false,"error":["c","m"]})", std::nullopt},
      {R"({"ok":false,"value":1})", RemoteResult::ok(json::Value(uint64_t{1}))},
      {R"({"ok":"false","value":1})", std::nullopt},
      {R"({"ok":true,"ok":true,"value":1})", std::nullopt},
      {R"({"ok":true,"value":1,"value":2})", std::nullopt},
      {R"({"ok":false,"error":{"code":"c"}})", std::nullopt},
      {"{\"ok\":true,\"value\":1} \n\t", RemoteResult::ok(json::Value(uint64_t{1}))},
      {R"({"ok":true,"value":1}x)", std::nullopt},
      {R"([true,1])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto decoded = decode_remote_result(c.body);
    if (!c.expected) {
      EXPECT_FALSE(decoded);
      continue;
    }
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, *c.expected);
  }
}

}  // namespace
}  // namespace brelm::tui_client
