#include "mcp/discovery.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "async/runtime.h"
#include "log/capture.h"
#include "tests/support/loopback_server.h"

namespace brelm::mcp {
namespace {

using brelm::testing::LoopbackServer;
using brelm::testing::RecordedRequest;
using brelm::testing::Reply;

TEST(WellKnownUrl, InsertsThePathAfterTheAuthority) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://h.example/mcp?x=1#f", "https://h.example/.well-known/w/mcp"},
      {"https://h.example/a/b/", "https://h.example/.well-known/w/a/b"},
      {"https://h.example", "https://h.example/.well-known/w"},
      {"https://h.example//", "https://h.example/.well-known/w"},
      {"https://H.Example:443/mcp", "https://h.example/.well-known/w/mcp"},
      {"http://u:p@127.0.0.1:8080/mcp", "http://127.0.0.1:8080/.well-known/w/mcp"},
      {"http://[::1]:80/", "http://[::1]/.well-known/w"},
  };
  for (const auto& [in, out] : cases) {
    auto r = well_known_url(in, "/.well-known/w");
    EXPECT_EQ(r ? *r : r.error().message, out) << in;
  }
  auto bare = well_known_url("h.example/mcp", "/.well-known/w");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message.rfind("auth error: invalid server URL 'h.example/mcp': ", 0), 0u);
  auto hostless = well_known_url("file:///tmp/x", "/.well-known/w");
  ASSERT_FALSE(hostless);
  EXPECT_EQ(hostless.error().message, "auth error: server URL 'file:///tmp/x' has no host");
}

TEST(ParseResourceMetadata, FindsTheFirstUsableUrl) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"(Bearer realm="x", resource_metadata="https://as.example/.well-known/r")",
       "https://as.example/.well-known/r"},
      {"Bearer RESOURCE_METADATA=https://as.example/r", "https://as.example/r"},
      {R"(Bearer resource_metadata="ftp://as.example/r", resource_metadata="http://b.example/r")",
       "http://b.example/r"},
      {R"(Bearer resource_metadata="/relative")", std::nullopt},
      {R"(Bearer resource_metadata="https://a.example/r", resource_metadata="https://b.example/r")",
       "https://a.example/r"},
      {R"(Bearer realm="a, b c" resource_metadata="https://a.example/x?q=a\"b")",
       "https://a.example/x?q=a\"b"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {R"(Bearer error="invalid_token")", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parse_resource_metadata(in), out) << in;
}

class DiscoveryTest : public ::testing::Test {
 protected:
  DiscoveryTest() {
    peer_.set_handler([this](const RecordedRequest& r) {
      std::lock_guard lock(mu_);
      auto it = routes_.find(r.target);
      return it != routes_.end() ? it->second : Reply::text(404, "");
    });
  }

  void route(std::string path, Reply reply) {
    std::lock_guard lock(mu_);
    routes_.insert_or_assign(std::move(path), std::move(reply));
  }

  std::string discover_text(std::string server_url, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto client = DefaultDiscoveryClient::create(rt_.executor(), DiscoveryOptions{.tls = {}, .timeout = timeout});
    EXPECT_TRUE(client);
    auto keep = *client;
    auto r = rt_.block_on(discover(*keep, std::move(server_url)));
    if (!r) return r.error().message;
    const auto& m = r->metadata;
    return fmt::format("{} | {} | {} | {}", r->as_url, m.authorization_endpoint.value_or("-"),
                       m.token_endpoint.value_or("-"),
                       fmt::join(m.code_challenge_methods_supported, ","));
  }

  static Reply json(std::string body) { return Reply::text(200, std::move(body), "application/json"); }

  async::Runtime rt_{async::RuntimeOptions{1, 1}};
  // The peer's handler reads the routes until the peer has stopped: they
  // are declared first so that they go last.
  std::mutex mu_;
  std::map<std::string, Reply> routes_;
  LoopbackServer peer_;
};

TEST_F(DiscoveryTest, FollowsMetadataAndFallsBack) {
  const std::string as = peer_.url("/as");
  route("/.well-known/oauth-protected-resource/mcp",
        json(R"({"authorization_servers":[")" + as + R"("],"resource":null,"x":1})"));
  route("/.well-known/oauth-authorization-server/as",
        json(R"({"token_endpoint":"https://t.example/token","code_challenge_methods_supported":["S256"],"issuer":null})"));
  EXPECT_EQ(discover_text(peer_.url("/mcp?k=v#f")), as + " | - | https://t.example/token | S256");
  EXPECT_EQ(peer_.requests().size(), 2u);

  // No resource metadata, no server metadata: the MCP url is the server and
  // the endpoints are its fixed paths.
  log::ScopedCapture capture{"mcp_client=debug"};
  const std::string other = peer_.url("/other/");
  EXPECT_EQ(discover_text(peer_.url("/other/?q=1")),
            other + " | " + other + "/authorize | " + other + "/token | ");
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].field("as_url"),
            peer_.url("/.well-known/oauth-authorization-server/other"));

  route("/.well-known/oauth-protected-resource/empty", json(R"({"authorization_servers":[]})"));
  EXPECT_EQ(discover_text(peer_.url("/empty")).substr(0, peer_.url("/empty").size()), peer_.url("/empty"));
}

TEST_F(DiscoveryTest, Failures) {
  route("/.well-known/oauth-protected-resource/null", json(R"({"authorization_servers":null})"));
  route("/.well-known/oauth-protected-resource/down", Reply::text(500, "down"));
  route("/.well-known/oauth-protected-resource/text", Reply::text(200, "<html>"));
  route("/.well-known/oauth-protected-resource/num", json(R"({"authorization_servers":["http://127.0.0.1:1/n"]})"));
  route("/.well-known/oauth-protected-resource/big", json(std::string(2 * 1024 * 1024, ' ') + "{}"));
  EXPECT_EQ(discover_text(peer_.url("/null")).rfind("json-rpc parse error: ", 0), 0u);
  EXPECT_EQ(discover_text(peer_.url("/down")), "auth error: discovery failed: HTTP 500 Internal Server Error: down");
  EXPECT_EQ(discover_text(peer_.url("/text")).rfind("auth error: discovery parse error: ", 0), 0u);
  EXPECT_EQ(discover_text(peer_.url("/num")).rfind("auth error: discovery HTTP error: ", 0), 0u);
  EXPECT_EQ(discover_text(peer_.url("/big")).rfind("auth error: discovery parse error: ", 0), 0u)
      << discover_text(peer_.url("/big"));

  // A peer that never answers is cut at the client's bound.
  Reply stalled;
  stalled.stall_before_head = true;
  route("/.well-known/oauth-protected-resource/stall", stalled);
  EXPECT_EQ(discover_text(peer_.url("/stall"), std::chrono::milliseconds(300))
                .rfind("auth error: discovery HTTP error: ", 0),
            0u);
}

}  // namespace
}  // namespace brelm::mcp
