/*
 * Checks what an auth strategy prepares for a request: bearer headers, an interactive OAuth flow,
 * or an error. Each test seeds the credential store, queues token replies on a loopback server and
 * compares the outcome as a short string. The strategies read the store on every prepare, so a
 * test can change the stored tokens or secret between two calls on the same object. Time comes
 * from a manual clock, and the number of POST requests shows whether a token was fetched or
 * reused.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "json/writer.h"
#include "mcp/auth_strategy.h"
#include "mcp/store_fixture.h"
#include "tests/support/loopback_server.h"

namespace brelm::mcp {
namespace {

using brelm::testing::LoopbackServer;
using brelm::testing::RecordedRequest;
using brelm::testing::Reply;

constexpr std::int64_t kNow = 1'700'000'000;

// A loopback authorization server without metadata documents: discovery
// falls back to "<mcp url>/token".
class OAuthStrategyTest : public testing::StoreFixture {
 protected:
  // The handler pops one queued reply per request to /mcp/token and answers 404 to everything
  // else. With an empty queue the token endpoint gives 404 too, which is how a test gets a refused
  // exchange without scripting it.
  OAuthStrategyTest() {
    clients_->clock = clock_;
    clients_->exchanger = *DefaultTokenExchanger::create(rt_.executor(), {});
    clients_->discovery = *DefaultDiscoveryClient::create(rt_.executor(), {});
    peer_.set_handler([this](const RecordedRequest& r) {
      std::lock_guard lock(mu_);
      if (r.target == "/mcp/token" && !token_replies_.empty()) {
        Reply reply = token_replies_.front();
        token_replies_.erase(token_replies_.begin());
        return reply;
      }
      return Reply::text(404, "");
    });
  }

  // The 50 ms delay keeps the first refresh in flight long enough for a second prepare to run into
  // it. An instant reply could let the two run in turn and hide a double refresh.
  void reply_token(std::string body) {
    std::lock_guard lock(mu_);
    token_replies_.push_back(
        Reply::text(200, std::move(body), "application/json").delay(std::chrono::milliseconds(50)));
  }

  config::McpServerConfig entry(std::optional<config::McpAuth> auth) {
    config::McpHttpConfig c;
    c.url = url_;
    c.common.auth = std::move(auth);
    return config::McpServerConfig{c};
  }

  std::shared_ptr<const McpAuthStrategy> build(std::string_view server,
                                               std::optional<config::McpAuth> auth) {
    auto s = build_auth_strategy(server, entry(std::move(auth)), clients_);
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    return s ? *s : nullptr;
  }

  // "Bearer <token>", "OAuthFlow <client id>" or the error.
  std::string shown(const mcp_client::McpResult<PreparedAuth>& r) {
    if (!r) return r.error().message;
    if (const auto* h = std::get_if<PreparedHeaders>(&r->value)) return h->headers.at("Authorization");
    if (const auto* f = std::get_if<OAuthFlowConfig>(&r->value)) {
      return "OAuthFlow " + f->client_id.value_or("-");
    }
    return std::string(variant_name(*r));
  }
  std::string prepare(const McpAuthStrategy& s) { return shown(run(s.prepare(*store_))); }

  void store(std::string_view server, std::string_view url, TokenSet t) {
    ASSERT_TRUE(run(token_store_save(*store_, server, url, t)));
  }
  // Later POSTs overwrite earlier ones; the result is empty when there was none.
  std::string last_post() {
    std::string body;
    for (const auto& r : peer_.requests()) {
      if (r.method == "POST") body = r.body;
    }
    return body;
  }
  std::size_t token_posts() {
    std::size_t n = 0;
    for (const auto& r : peer_.requests()) n += r.method == "POST";
    return n;
  }

  std::shared_ptr<base::ManualClock> clock_ =
      std::make_shared<base::ManualClock>(base::from_unix_millis(kNow * 1000));
  std::shared_ptr<OAuthClients> clients_ = std::make_shared<OAuthClients>();
  LoopbackServer peer_;
  // Needs peer_ to be running already, so it must stay declared after it: members are initialized
  // in declaration order.
  std::string url_ = peer_.url("/mcp");
  std::mutex mu_;
  std::vector<Reply> token_replies_;
};

TEST_F(OAuthStrategyTest, AutoUsesBoundTokensAndRefreshesOnce) {
  auto none = build("auto1", std::nullopt);
  EXPECT_EQ(prepare(*none), "OAuthFlow -");
  store("auto1", url_, TokenSet{"fresh", std::nullopt, kNow + 3600});
  EXPECT_EQ(prepare(*none), "Bearer fresh");

  // The same name issued for another server: not this server's token.
  store("auto2", "https://elsewhere.example/mcp", TokenSet{"theirs"});
  EXPECT_EQ(prepare(*build("auto2", std::nullopt)), "OAuthFlow -");

  // Due with a refresh token: two prepares at once, one refresh.
  store("auto3", url_, TokenSet{"old", "rt", kNow + 5, std::nullopt, "cid"});
  reply_token(R"({"access_token":"new","expires_in":3600})");
  auto s = build("auto3", std::nullopt);
  using namespace boost::asio::experimental::awaitable_operators;
  auto both = [&]() -> boost::asio::awaitable<std::pair<std::string, std::string>> {
    auto a = s->prepare(*store_);
    auto b = s->prepare(*store_);
    auto [ra, rb] = co_await (std::move(a) && std::move(b));
    co_return std::pair{shown(ra), shown(rb)};
  };
  auto [first, second] = run(both());
  EXPECT_EQ(first, "Bearer new");
  EXPECT_EQ(second, "Bearer new");
  EXPECT_EQ(token_posts(), 1u);
  auto kept = run(token_store_load(*store_, "auto3", url_));
  // The reply named no refresh token, so the old one must survive the save; otherwise the next
  // refresh would have nothing to send.
  EXPECT_EQ(kept.value()->refresh_token, "rt");

  // A refused refresh ends in the interactive flow.
  store("auto4", url_, TokenSet{"old", "rt", kNow, std::nullopt, "cid"});
  // s still belongs to "auto3" and finds that server's renewed token; tokens stored for "auto4" do
  // not affect it.
  EXPECT_EQ(prepare(*s), "Bearer new");
  EXPECT_EQ(prepare(*build("auto4", std::nullopt)), "OAuthFlow -");
}

TEST_F(OAuthStrategyTest, ClientCredentialsExchangeAndExchangeAgain) {
  config::McpOAuthAuth cc;
  cc.grant_type = config::McpGrantType::kClientCredentials;
  cc.client_id = "m2m";
  cc.scope = "read";
  auto s = build("cc", config::McpAuth{cc});
  // The secret is missing when the strategy is built and when it first prepares. The same object
  // succeeds below once the secret is stored, so it is looked up at prepare time.
  EXPECT_EQ(prepare(*s), "auth error: oauth client_secret not configured for 'cc'");

  put("cc", cred::GrantRecord{*json::Value::parse(R"({"client_secret":"s3"})")});
  reply_token(R"({"access_token":"m1","expires_in":3600})");
  EXPECT_EQ(prepare(*s), "Bearer m1");
  // The second prepare reuses m1 from the store. A second exchange would meet an empty queue and
  // fail.
  EXPECT_EQ(prepare(*s), "Bearer m1");
  EXPECT_EQ(token_posts(), 1u);
  EXPECT_EQ(last_post(),
            "grant_type=client_credentials&client_id=m2m&client_secret=s3&scope=read");

  // Expired without refresh token: a new exchange, the secret kept.
  clock_->set_wall(base::from_unix_millis((kNow + 3600) * 1000));
  reply_token(R"({"access_token":"m2"})");
  EXPECT_EQ(prepare(*s), "Bearer m2");
  EXPECT_EQ(token_posts(), 2u);
  auto record = run(store_->read_record(mcp_credential_key("cc")));
  const auto& payload = std::get<cred::GrantRecord>(*record).payload;
  // Saving tokens merges into the record and does not replace it. Losing the secret here would
  // break the next exchange.
  EXPECT_EQ(payload.find("client_secret")->as_string(), "s3");
  EXPECT_EQ(payload.find("client_id")->as_string(), "m2m");

  config::McpOAuthAuth pre;
  pre.client_id = "pre";
  EXPECT_EQ(prepare(*build("pre", config::McpAuth{pre})), "OAuthFlow pre");
}

}  // namespace
}  // namespace brelm::mcp
