// The sign-in road of an OAuth-protected MCP server through the manager,
// against a loopback authorization server and the MCP server it protects:
// the 401 parks the server with the metadata hint, the flow carries it, the
// code exchange checks the token endpoint and stores the tokens bound to
// the server, the next connect sends the bearer, due tokens are refreshed
// once, and signing out deletes them.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "mcp/manager.h"
#include "mcp/store_fixture.h"
#include "tests/support/oauth_mcp_peer.h"

namespace brelm::mcp {
namespace {

using brelm::testing::OAuthMcpPeer;
using mcp_client::ConnectionStatus;
using namespace std::chrono_literals;

// Unix seconds; the fixture's clock starts at this value times 1000, in milliseconds.
constexpr std::int64_t kNow = 1'700'000'000;

class OAuthFlowTest : public testing::StoreFixture {
 protected:
  // The exchanger and the discovery client are the real ones, talking to peer_ over loopback. Only
  // the clock is manual, so whether a token is due depends on clock_ and not on how long the test
  // runs.
  OAuthFlowTest() {
    auto clients = std::make_shared<OAuthClients>();
    clients->clock = clock_;
    clients->exchanger = *DefaultTokenExchanger::create(rt_.executor(), {});
    clients->discovery = *DefaultDiscoveryClient::create(rt_.executor(), {});
    clients_ = clients;
  }
  // Each call gives another manager over the same store, registry and clients. The sign-in test
  // uses two of them as two scopes that share stored credentials but not their servers.
  std::shared_ptr<McpManager> manager() {
    return std::make_shared<McpManager>(
        SupervisorServices{store_, registry_, clients_, rt_.executor(), timer_});
  }
  // Without a client id the auth setting stays unset, so the strategy is picked from the stored
  // tokens and the server's answers. With one, the entry asks for OAuth under that preset id.
  config::McpServerConfig http(std::string url, std::optional<std::string> client_id) {
    config::McpHttpConfig c;
    c.url = std::move(url);
    if (client_id) {
      config::McpOAuthAuth oauth;
      oauth.client_id = std::move(client_id);
      c.common.auth = config::McpAuth{oauth};
    }
    return config::McpServerConfig{c};
  }
  // Reads the raw record from the store, past the manager, so the tests see what was really
  // persisted. A missing record gives a null value, which is how deleted tokens show.
  json::Value payload(std::string_view server) {
    auto record = run(store_->read_record(mcp_credential_key(server)));
    if (!record) return json::Value();
    return std::get<cred::GrantRecord>(*record).payload;
  }
  // One element per request to /mcp, in order of arrival, with "-" for a request that carried no
  // Authorization header; back() is therefore the latest one.
  std::vector<std::string> bearers() {
    std::vector<std::string> out;
    for (const auto& r : peer_.requests()) {
      if (r.target == "/mcp") out.push_back(r.header("authorization").value_or("-"));
    }
    return out;
  }

  OAuthMcpPeer peer_;
  std::shared_ptr<base::ManualClock> clock_ =
      std::make_shared<base::ManualClock>(base::from_unix_millis(kNow * 1000));
  std::shared_ptr<const OAuthClients> clients_;
  std::shared_ptr<async::ManualTimer> timer_ = std::make_shared<async::ManualTimer>();
  tools::ToolRegistry registry_;
};

TEST_F(OAuthFlowTest, SignInStoresBoundTokensThatTheNextConnectSends) {
  put("srv", cred::GrantRecord{*json::Value::parse(R"({"client_secret":"cs"})")});
  auto m = manager();
  ASSERT_TRUE(run(m->upsert("srv", http(peer_.mcp_url(), "pre"))));  // a failed start is not fatal
  auto sup = m->get("srv");
  EXPECT_EQ(sup->status().status, ConnectionStatus::kNeedsAuth);
  EXPECT_EQ(sup->resource_metadata_hint(), peer_.resource_metadata_url());
  EXPECT_EQ(sup->status().last_error, "authentication expired (HTTP 401) -- re-auth required");
  // Parked: the task only waits, it never tries again by itself.
  const auto asked = peer_.requests().size();
  // The timer is manual, so each advance fires a full liveness interval at once. The short real
  // sleep lets a woken task run; without it a stray retry could arrive after the count was
  // compared.
  for (int i = 0; i < 3; ++i) {
    timer_->advance(kLivenessInterval);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(peer_.requests().size(), asked);
  EXPECT_EQ(sup->status().reconnect_attempts, 0u);
  EXPECT_EQ(sup->status().status, ConnectionStatus::kNeedsAuth);

  auto flow = run(m->oauth_flow("srv"));
  ASSERT_TRUE(flow) << flow.error().message;
  EXPECT_EQ(flow->server_name, "srv");
  EXPECT_EQ(flow->server_url, peer_.mcp_url());
  EXPECT_EQ(flow->client_id, "pre");
  EXPECT_EQ(flow->resource_metadata, peer_.resource_metadata_url());

  auto completion = [&](std::string token_url) {
    return AuthCompletion{std::string(OAuthMcpPeer::kCode), "verifier-123",
                          "http://127.0.0.1/cb", std::move(token_url), "pre", "cs"};
  };
  // Another endpoint than discovery found: refused before any request.
  std::string token_url = peer_.token_url();
  // Swaps the six characters "/token" at the end for "/tokens", so the two addresses differ by one
  // letter and the comparison cannot be a mere prefix match.
  auto other = token_url;
  other.replace(other.rfind("/token"), 6, "/tokens");
  auto refused = run(m->auth_complete("srv", completion(other)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "auth error: token_url mismatch: client supplied '" + other +
                "' but the server's discovered endpoint is '" + token_url +
                "' \u2014 refusing to exchange");
  EXPECT_TRUE(peer_.token_forms().empty());

  // Letter case and trailing slashes do not matter.
  std::string shouty = token_url;
  // Turns ".../as/token" into ".../AS/Token//", which differs from the discovered endpoint just in
  // the two ways the comparison ignores.
  shouty.replace(shouty.rfind("/as/token"), 9, "/AS/Token//");
  ASSERT_TRUE(run(m->auth_complete("srv", completion(shouty))));
  // Exactly one form: the refused attempt above sent none, and the accepted one posted the code
  // with its verifier and the percent-encoded redirect address.
  EXPECT_EQ(peer_.token_forms(),
            std::vector<std::string>{
                "grant_type=authorization_code&code=the-code&redirect_uri=http%3A%2F%2F127.0.0.1%"
                "2Fcb&client_id=pre&code_verifier=verifier-123&client_secret=cs"});
  json::Value stored = payload("srv");
  EXPECT_EQ(stored.find("access_token")->as_string(), "access-1");
  EXPECT_EQ(stored.find("client_id")->as_string(), "pre");
  EXPECT_EQ(stored.find("client_secret")->as_string(), "cs");
  EXPECT_EQ(stored.find("server_url")->as_string(), peer_.mcp_url());
  EXPECT_EQ(sup->status().status, ConnectionStatus::kNeedsAuth);  // not reconnected by itself

  // Storing tokens leaves the parked server as it is, so this explicit restart is what first sends
  // the new bearer.
  ASSERT_TRUE(run(m->reconnect_server("srv")));
  EXPECT_EQ(m->get("srv")->status().status, ConnectionStatus::kConnected);
  EXPECT_EQ(bearers().back(), "Bearer access-1");
  EXPECT_FALSE(sup->resource_metadata_hint());  // a successful connect clears it
  auto whoami = registry_.get("mcp__srv__whoami");
  ASSERT_TRUE(whoami);
  tools::ToolContext ctx;
  // The tool's text equals the access token, which shows that calls after the handshake carry the
  // bearer too.
  auto out = run(whoami->handle(json::Value(json::Object{}), ctx));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->content.find("content")->as_array()[0].find("text")->as_string(), "access-1");

  // The same name in another scope, at another url, never gets the token.
  auto project = manager();
  // Both managers read the same credential record for "srv", but its server_url is the first
  // server's. The flow is offered here because that url does not match.
  ASSERT_TRUE(run(project->upsert("srv", http(peer_.url("/other"), std::nullopt))));
  auto theirs = run(project->oauth_flow("srv"));
  ASSERT_TRUE(theirs) << theirs.error().message;
  EXPECT_EQ(theirs->server_url, peer_.url("/other"));
  run(project->shutdown());

  // Due tokens: concurrent refreshes spend the refresh token once.
  clock_->advance(2h);
  using namespace boost::asio::experimental::awaitable_operators;
  // Asio awaitables are lazy: creating a and b runs nothing, and the && operator then starts both
  // together. Awaiting them one after the other would not test the shared refresh.
  auto both = [&]() -> boost::asio::awaitable<std::pair<std::string, std::string>> {
    auto a = sup->refresh_auth_headers();
    auto b = sup->refresh_auth_headers();
    auto [ra, rb] = co_await (std::move(a) && std::move(b));
    co_return std::pair{ra ? ra->at("Authorization") : ra.error().message,
                        rb ? rb->at("Authorization") : rb.error().message};
  };
  auto [first, second] = run(both());
  EXPECT_EQ(first, "Bearer access-2");
  EXPECT_EQ(second, "Bearer access-2");
  auto forms = peer_.token_forms();
  // Index 0 is the code exchange and index 1 the refresh. A second refresh would make this three.
  ASSERT_EQ(forms.size(), 2u);
  EXPECT_EQ(forms[1], "grant_type=refresh_token&refresh_token=refresh-1&client_id=pre");

  ASSERT_TRUE(run(m->sign_out("srv")));
  // Signing out removes the stored record, while the open connection keeps running until something
  // restarts it.
  EXPECT_TRUE(payload("srv").is_null());
  EXPECT_EQ(m->get("srv")->status().status, ConnectionStatus::kConnected);  // not restarted
  EXPECT_TRUE(run(m->oauth_flow("srv")));
  run(m->shutdown());
}

TEST_F(OAuthFlowTest, CompletionNeedsAnHttpServer) {
  auto m = manager();
  config::McpStdioConfig local;
  local.command = "/nonexistent/server";
  // Disabled, so the entry is listed and the missing command does not matter.
  local.common.enabled = false;
  ASSERT_TRUE(run(m->upsert("local", config::McpServerConfig{local})));
  // The completion is empty on purpose: the server's kind is refused before any of its fields
  // count, and the peer sees no request.
  auto r = run(m->auth_complete("local", AuthCompletion{}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "config error: oauth complete requires an http server config");
  EXPECT_TRUE(peer_.requests().empty());
}

}  // namespace
}  // namespace brelm::mcp
