#include <gtest/gtest.h>

#include <string>

#include "protocol/sdk.h"
#include "protocol/web_api.h"
#include "sdk/internal/connection.h"

namespace brelm::sdk::internal {
namespace {

protocol::RemoteResult error_of(std::string code, std::string message,
                                std::optional<json::Value> details = std::nullopt) {
  protocol::RemoteResult r = protocol::RemoteResult::err(code, std::move(message));
  std::get<protocol::RemoteError>(r.value).details = std::move(details);
  return r;
}

// Only exactly "gateway/bad-request" is an invalid-params error; the id
// comes back as sent, details as data.
TEST(RemoteToFrame, MapsCodesAndKeepsIdsAndDetails) {
  struct Case {
    const char* name;
    json::Value id;
    protocol::RemoteResult result;
    std::string line;
  };
  const Case cases[] = {
      {"null value", json::Value(1), protocol::RemoteResult::ok(json::Value(nullptr)),
       R"({"jsonrpc":"2.0","id":1,"result":null})"},
      {"bad request", json::Value("a"), error_of("gateway/bad-request", "invalid args: x"),
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32602,"message":"gateway/bad-request: invalid args: x"}})"},
      {"prefix only", json::Value(2), error_of("gateway/bad-request-x", "m"),
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"gateway/bad-request-x: m"}})"},
      {"other case", json::Value(3), error_of("Gateway/Bad-Request", "m"),
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"Gateway/Bad-Request: m"}})"},
      {"details", json::Value(json::Object{{"k", json::Value(1)}}),
       error_of("credentials/oauth-session-expired", "m", json::Value(json::Object{{"source_id", json::Value("s")}})),
       R"({"jsonrpc":"2.0","id":{"k":1},"error":{"code":-32603,"message":"credentials/oauth-session-expired: m","data":{"source_id":"s"}}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(protocol::sdk::write_jsonrpc_frame(remote_to_frame(json::RawJson::from_value(c.id), c.result)),
              c.line)
        << c.name;
  }
}

// A session's spelling lives as long as a feed of it: a feed that ends
// after the one that took its place (the session brought up again) keeps
// the new feed's spelling; the last one to end forgets it.
TEST(HostNames, ASpellingLastsWhileAFeedOfItsSessionRuns) {
  HostNames names;
  names.join("k");  // the feed of the first bring-up
  names.use("k", "K-1");
  const uint64_t before = names.generation();
  names.join("k");  // the session brought up again beside the ending feed
  names.use("k", "K-2");
  EXPECT_NE(names.generation(), before);
  names.leave("k");  // the old feed ends
  EXPECT_EQ(names.of("k"), "K-2");
  names.leave("k");
  EXPECT_EQ(names.of("k"), "k");
  names.leave("k");  // more ends than starts change nothing
  EXPECT_EQ(names.of("other"), "other");
}

}  // namespace
}  // namespace brelm::sdk::internal
