// Credential names, token sets and their JSON forms.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>

#include "protocol/credentials.h"

namespace brelm::protocol::credentials {
namespace {

// The rows pin one "_" per replaced character: the dot and the space in "my.route 2" give one
// each, and the two-byte é gives one, which next to the suffix's own "_" makes "CAF__API_KEY". An
// empty id leaves just the suffix.
TEST(CredentialNames, DeriveKeyRef) {
  const struct {
    std::string_view id;
    std::string_view want;
  } rows[] = {
      {"openai", "OPENAI_API_KEY"},
      {"lm-studio", "LM_STUDIO_API_KEY"},
      {"my.route 2", "MY_ROUTE_2_API_KEY"},
      {"", "_API_KEY"},
      {"stra\xc3\x9f" "e", "STRASSE_API_KEY"},
      {"caf\xc3\xa9", "CAF__API_KEY"},  // É is one non-ASCII character
  };
  for (const auto& r : rows) EXPECT_EQ(derive_key_ref(r.id).name, r.want) << r.id;
}

// The two kinds of name differ in their separator: "my-server-2" is a valid record id while "a_b"
// is not, and for reference names "_x" passes while "A-B" fails. Neither may start with a digit.
TEST(CredentialNames, Validity) {
  for (std::string_view id : {"github", "my-server-2", "a"}) EXPECT_TRUE(is_valid_key_id(id)) << id;
  for (std::string_view id : {"", "2fa", "-x", "My", "a_b", "a b"}) {
    EXPECT_FALSE(is_valid_key_id(id)) << id;
  }
  for (std::string_view n : {"OPENAI_API_KEY", "_x", "a1", "_"}) EXPECT_TRUE(is_valid_ref_name(n)) << n;
  for (std::string_view n : {"", "1A", "A-B", "A B"}) EXPECT_FALSE(is_valid_ref_name(n)) << n;
}

TEST(CredentialNames, TextAndJsonForms) {
  const CredentialKey key{"github", CredentialScope::kMcp};
  EXPECT_EQ(key.to_string(), "mcp/github");
  // `scope` comes first although the struct declares `id` first: the JSON order is that of the
  // Describe fields.
  EXPECT_EQ(serde::to_json(key), R"({"scope":"mcp","id":"github"})");
  EXPECT_EQ(serde::to_json(CredentialRef{"OPENAI_API_KEY"}), R"("OPENAI_API_KEY")");
  EXPECT_EQ(serde::to_json(CredentialRecordInfo{key, CredentialKind::kGrant}),
            R"({"scope":"mcp","id":"github","kind":"grant"})");
  // Members may come in any order. Here those of the flattened key stand on both sides of `kind`.
  auto back = serde::from_json_text<CredentialRecordInfo>(R"({"kind":"api-key","id":"x","scope":"llm"})");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, (CredentialRecordInfo{{"x", CredentialScope::kLlm}, CredentialKind::kApiKey}));
  auto bad = serde::from_json_text<CredentialKey>(R"({"scope":"root","id":"x"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "unknown variant `root`, expected one of `user`, `llm`, `mcp`, `app`");
  // The same enum has two spellings, the display name here and the wire name on the next line.
  EXPECT_EQ(display_name(AuthStrategyKind::kProviderOAuth), "ProviderOAuth");
  EXPECT_EQ(serde::to_json(AuthStrategyKind::kUserGrant), R"("user_grant")");
}

// Seconds from the epoch; a negative count gives a time before 1970.
base::WallTime at(int64_t secs) { return base::WallTime{} + std::chrono::seconds(secs); }

TEST(TokenSets, FromJson) {
  // The fixed clock makes the sums exact: 1700000000 plus a lifetime of 3600 is 1700003600. The
  // largest lifetime saturates and does not wrap, and an `expires_at` of 5 is kept even beside a
  // lifetime. The array row is read by position, in the field order of the wire struct, so 7 lands
  // in `expires_at`.
  base::ManualClock clock(at(1'700'000'000));
  const struct {
    std::string_view input;
    std::string_view want;  // to_json of the result, or the error
  } rows[] = {
      {R"({"access_token":"a"})", R"({"access_token":"a"})"},
      {R"({"access_token":"a","expires_in":3600})", R"({"access_token":"a","expires_at":1700003600})"},
      {R"({"access_token":"a","expires_in":3600,"expires_at":5})", R"({"access_token":"a","expires_at":5})"},
      {R"({"access_token":"a","expires_in":18446744073709551615})",
       R"({"access_token":"a","expires_at":18446744073709551615})"},
      {R"({"access_token":"a","refresh_token":null,"token_type":"Bearer","issuer":{"token_url":"https://t","client_id":"c"}})",
       R"({"access_token":"a","issuer":{"client_id":"c","token_url":"https://t"},"token_type":"Bearer"})"},
      {R"(["a","r",7,null,null,null])", R"({"access_token":"a","expires_at":7,"refresh_token":"r"})"},
      {R"({"refresh_token":"r"})", "missing field `access_token`"},
      {R"({"access_token":"a","expires_at":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"access_token":"a","expires_in":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"access_token":"a","issuer":{"token_url":"t"}})", "missing field `client_id`"},
      {R"({"access_token":"a","issuer":"t"})", R"(invalid type: string "t", expected struct IssuerSnapshot)"},
      {R"("a")", R"(invalid type: string "a", expected struct OAuthTokenSetWire)"},
  };
  for (const auto& r : rows) {
    auto v = json::Value::parse(r.input);
    ASSERT_TRUE(v) << r.input;
    auto t = OAuthTokenSet::from_json(*v, clock);
    // Comparing the dumped text also pins that null members are dropped and that keys come out
    // sorted.
    std::string got = t ? t->to_json().dump() : t.error().message;
    EXPECT_EQ(got, r.want) << r.input;
  }
  // A clock before 1970 leaves the expiry absent.
  base::ManualClock early(at(-10));
  // With the clock at -10 and a lifetime of 5 no expiry is computed, yet the token set itself
  // still reads successfully.
  auto t = OAuthTokenSet::from_json(*json::Value::parse(R"({"access_token":"a","expires_in":5})"), early);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->expires_at);
}

TEST(TokenSets, RoundTripAndRedaction) {
  // Both tokens share the prefix "secret-", so one search of the output below covers the two of
  // them.
  const OAuthTokenSet full{42, "secret-access", std::string("secret-refresh"), std::string("Bearer"),
                           IssuerSnapshot{"https://t", "client"}};
  for (const OAuthTokenSet& t : {full, OAuthTokenSet{std::nullopt, "only", {}, {}, {}}}) {
    // The overload on the real clock is enough here: to_json never writes `expires_in`, so the
    // time of the run cannot change the result.
    auto back = OAuthTokenSet::from_json(t.to_json());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);
  }
  // The access token is not optional, so it is written even when empty.
  EXPECT_EQ(OAuthTokenSet{}.to_json().dump(), R"({"access_token":""})");
  const std::string shown = fmt::format("{}", full);
  EXPECT_EQ(shown.find("secret-"), std::string::npos) << shown;
  // The issuer's URL must stay visible; masking everything would fail here.
  EXPECT_NE(shown.find("https://t"), std::string::npos) << shown;
  const ApiKeyRecord key{"sk-123", std::map<std::string, std::string>{{"TOKEN", "sk-env"}}};
  EXPECT_EQ(fmt::format("{}", key), "ApiKeyRecord { key: <redacted>, env: [TOKEN] }");
  std::ostringstream os;
  // Streaming takes the operator<< path to the same formatters. The grant's payload holds both
  // tokens in plain JSON, so this also checks that no part of a payload is printed.
  os << full << key << GrantRecord{full.to_json()};
  EXPECT_EQ(os.str().find("secret-"), std::string::npos) << os.str();
  EXPECT_EQ(os.str().find("sk-123"), std::string::npos) << os.str();
  EXPECT_EQ(os.str().find("sk-env"), std::string::npos) << os.str();
}

}  // namespace
}  // namespace brelm::protocol::credentials
