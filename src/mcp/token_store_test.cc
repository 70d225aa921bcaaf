/*
 * Checks the stored JSON form of a token set, its binding to a server url, and what a save keeps
 * or replaces. The fixture helpers run the load and save coroutines to completion against one
 * store, while put() seeds records directly to set up states that a save would not produce. The
 * last test opens the store a second time and compares file contents.
 */
#include "mcp/token_store.h"

#include <gtest/gtest.h>

#include "base/test_files.h"
#include "json/writer.h"
#include "mcp/store_fixture.h"

namespace brelm::mcp {
namespace {

class TokenStoreTest : public testing::StoreFixture {
 protected:
  mcp_client::McpResult<std::optional<TokenSet>> load(std::string_view server,
                                                      std::string_view url) {
    return run(token_store_load(*store_, server, url));
  }
  // ASSERT_TRUE needs a void function, and its failure leaves this helper but not the calling
  // test.
  void save(std::string_view server, std::string_view url, const TokenSet& t) {
    auto r = run(token_store_save(*store_, server, url, t));
    ASSERT_TRUE(r) << r.error().message;
  }
  // A missing record gives a null value; an api-key record makes std::get throw, so call this for
  // grants.
  json::Value payload(std::string_view server) {
    auto r = run(store_->read_record(mcp_credential_key(server)));
    return r ? std::get<cred::GrantRecord>(*r).payload : json::Value();
  }
};

TEST(TokenSet, StoredFormReadsAndWrites) {
  TokenSet all{"a", "r", 42, "bearer", "cid"};
  EXPECT_EQ(json::to_string(all.to_json()),
            R"({"access_token":"a","client_id":"cid","expires_at":42,"refresh_token":"r","token_type":"bearer"})");
  EXPECT_EQ(json::to_string(TokenSet{"a"}.to_json()), R"({"access_token":"a"})");
  EXPECT_EQ(TokenSet::from_json(all.to_json()).value(), all);

  // The unknown member in the first row has to be ignored, since saved payloads carry server_url
  // and client_secret next to the token members. The array row is read by position, which ties it
  // to the field order in Describe. The three expires_at rows fail because the field is an
  // unsigned integer.
  const std::pair<std::string, bool> reads[] = {
      {R"({"access_token":"a","refresh_token":null,"other":1})", true},
      {R"(["a","r",42,"bearer","cid"])", true},
      {R"({"refresh_token":"r"})", false},
      {R"({"access_token":5})", false},
      {R"({"access_token":"a","expires_at":-1})", false},
      {R"({"access_token":"a","expires_at":1.5})", false},
      {R"({"access_token":"a","expires_at":"9"})", false},
  };
  for (const auto& [text, ok] : reads) {
    EXPECT_EQ(static_cast<bool>(TokenSet::from_json(*json::Value::parse(text))), ok) << text;
  }
}

TEST_F(TokenStoreTest, SetsAreBoundToTheirServerUrl) {
  const TokenSet tokens{"at", "rt", 100, std::nullopt, "cid"};
  EXPECT_EQ(load("Docs Srv", "https://a.example/mcp").value(), std::nullopt);
  save("Docs Srv", "https://a.example/mcp?key=k#frag", tokens);
  EXPECT_EQ(payload("Docs Srv").find("server_url")->as_string(), "https://a.example/mcp");

  EXPECT_EQ(load("Docs Srv", "https://a.example/mcp").value(), tokens);
  EXPECT_EQ(load("Docs Srv", "https://a.example/mcp?other=1").value(), tokens);
  // Same name, another server: no token for it.
  EXPECT_EQ(load("Docs Srv", "https://evil.example/mcp").value(), std::nullopt);
  // One trailing slash is enough to make it another url.
  EXPECT_EQ(load("Docs Srv", "https://a.example/mcp/").value(), std::nullopt);
  // A set saved before sets were bound counts as absent.
  put("legacy", cred::GrantRecord{TokenSet{"old"}.to_json()});
  EXPECT_EQ(load("legacy", "https://a.example/mcp").value(), std::nullopt);
}

TEST_F(TokenStoreTest, SaveKeepsClientSecretAndLoadReportsBadRecords) {
  // The seeded refresh token must vanish with the save, as the new set has none, while the secret
  // stays.
  put("cc", cred::GrantRecord{*json::Value::parse(
                R"({"access_token":"old","refresh_token":"old-r","client_secret":"s3"})")});
  save("cc", "https://a.example/mcp", TokenSet{"new"});
  EXPECT_EQ(json::to_string(payload("cc")),
            R"({"access_token":"new","client_secret":"s3","server_url":"https://a.example/mcp"})");

  put("keyed", cred::ApiKeyRecord{"k", {}});
  auto wrong = load("keyed", "https://a.example/mcp");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "auth error: credential record 'mcp/keyed' is an api-key, not a grant");
  // Saving over an api-key record is allowed and turns it into a grant, so the load that failed
  // above now succeeds.
  save("keyed", "https://a.example/mcp", TokenSet{"t"});
  EXPECT_EQ(load("keyed", "https://a.example/mcp").value(), TokenSet{"t"});

  // This record lacks a server_url as well; the error shows that parsing is judged before the
  // binding.
  put("broken", cred::GrantRecord{*json::Value::parse(R"({"refresh_token":"r"})")});
  auto broken = load("broken", "https://a.example/mcp");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message,
            "auth error: credential record 'mcp/broken' has unparseable token payload");
}

TEST_F(TokenStoreTest, GrantRoundTripsTheFileByteExactly) {
  put("cc", cred::GrantRecord{*json::Value::parse(R"({"client_secret":"s3"})")});
  save("cc", "https://a.example/mcp", TokenSet{"at", "rt", 1700000000, "Bearer", "cid"});
  const std::string written = base::test::read_file(file_);

  // The set must now come through a newly opened store, not the object that wrote it.
  store_ = open();
  auto loaded = load("cc", "https://a.example/mcp");
  // Both the result and the optional inside it are checked before the double dereference below.
  ASSERT_TRUE(loaded && *loaded);
  // This save has to pick up the client secret again, or the bytes would differ.
  save("cc", "https://a.example/mcp", **loaded);
  EXPECT_EQ(base::test::read_file(file_), written);
}

}  // namespace
}  // namespace brelm::mcp
