// The launch token, the cookie secret and the signed session cookie, on a
// manual clock.
#include "server/auth.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/hash.h"

namespace brelm::server {
namespace {

using namespace std::chrono_literals;

// The JSON literals below spell this instant out in digits, so a change here has to be made there
// too.
constexpr int64_t kT0 = 1'700'000'000'000;  // Unix ms
// Both the fixture's state and signed_cookie use this key, which is why hand-made payloads pass
// the signature check.
const std::string kSecret(32, 'k');

// The clock must be declared before auth: members are initialised in declaration order, and auth's
// initialiser reads it. Both share the one clock object, so advancing it in a test moves the time
// auth sees.
struct CookieFixture {
  std::shared_ptr<base::ManualClock> clock =
      std::make_shared<base::ManualClock>(base::from_unix_millis(kT0));
  AuthState auth = AuthState::cookie("launch", kSecret, {}, clock);
};

// Re-signs a payload part with the fixture's secret, as only the key
// holder could.
std::string signed_cookie(std::string_view payload_part) {
  // Signs the text exactly as given, even if it is not valid base64url, so a refusal of the result
  // comes from the payload and not from the signature.
  const base::Sha256Digest mac = base::hmac_sha256(kSecret, payload_part);
  return "v1." + std::string(payload_part) + "." + base::base64url_encode(mac);
}

TEST(AuthCookieTest, MintedCookieIsBoundToItsHostAndLivesThirtyDays) {
  CookieFixture f;
  auto minted = f.auth.mint_cookie("localhost:8080");
  ASSERT_TRUE(minted);
  EXPECT_EQ(minted->expires_at, kT0 + 30LL * 86'400'000);
  // The payload is the compact JSON in field order.
  const std::string& v = minted->value;
  // The value has exactly two dots, so the first and the last enclose the payload.
  const std::size_t a = v.find('.'), b = v.rfind('.');
  EXPECT_EQ(*base::base64url_decode(v.substr(a + 1, b - a - 1)),
            R"({"version":1,"authority":"localhost:8080","issued_at":1700000000000,)"
            R"("expires_at":1702592000000})");
  // The 256 signature bits fill 42 symbols of 6 bits, and the remaining 4 bits need a 43rd.
  EXPECT_EQ(v.size() - b - 1, 43u);

  EXPECT_TRUE(f.auth.validate_cookie(v, "localhost:8080"));
  // The authority is compared as plain text, so another spelling of the host, another port or
  // another letter case is refused.
  EXPECT_FALSE(f.auth.validate_cookie(v, "127.0.0.1:8080"));
  EXPECT_FALSE(f.auth.validate_cookie(v, "localhost:8081"));
  EXPECT_FALSE(f.auth.validate_cookie(v, "LOCALHOST:8080"));

  // Advances are relative: this one stops 1 ms short of expiry, and the next lands exactly on it.
  f.clock->advance(std::chrono::milliseconds(30LL * 86'400'000 - 1));
  EXPECT_TRUE(f.auth.validate_cookie(v, "localhost:8080"));  // expires_at - 1 ms
  f.clock->advance(1ms);
  EXPECT_FALSE(f.auth.validate_cookie(v, "localhost:8080"));  // at expires_at
}

TEST(AuthCookieTest, ForgedAndMalformedCookiesAreRefused) {
  CookieFixture f;
  const std::string good = f.auth.mint_cookie("h:1")->value;
  const std::size_t a = good.find('.'), b = good.rfind('.');
  const std::string payload = good.substr(a + 1, b - a - 1);
  const std::string sig = good.substr(b + 1);
  // The last of 43 symbols carries 4 signature bits and 2 unused ones:
  // the next symbol of the alphabet differs only in an unused bit.
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string flipped_bits = good;
  // The encoder leaves the unused bits zero, so the last symbol's index is a multiple of 4, at
  // most 60, and adding 1 stays inside the alphabet. A final 'A' becomes 'B', for example.
  flipped_bits.back() = kAlphabet[kAlphabet.find(good.back()) + 1];
  // Issued 1 ms after the fixture's time and expiring long after it, so only the issue time can
  // cause the refusal.
  const std::string future = base::base64url_encode(
      R"({"version":1,"authority":"h:1","issued_at":1700000000001,"expires_at":1800000000000})");
  // The same four values by position, without names; the payload reader accepts this form as well.
  const std::string array_form =
      base::base64url_encode(R"([1,"h:1",1700000000000,1800000000000])");
  const std::string version2 = base::base64url_encode(
      R"({"version":2,"authority":"h:1","issued_at":1700000000000,"expires_at":1800000000000})");
  // Both copies of the field hold the same value, so it is the repetition itself that is refused.
  const std::string repeated = base::base64url_encode(
      R"({"version":1,"version":1,"authority":"h:1","issued_at":1,"expires_at":1800000000000})");
  const std::string extra = base::base64url_encode(
      R"({"version":1,"authority":"h:1","issued_at":1,"expires_at":1800000000000,"x":[]})");
  // A complete, acceptable object followed by a second JSON value: the reader has to consume the
  // whole text.
  const std::string trailing = base::base64url_encode(
      R"({"version":1,"authority":"h:1","issued_at":1,"expires_at":1800000000000} 5)");
  struct Case {
    std::string name;
    std::string value;
    bool valid;
  };
  // Rows built with signed_cookie carry a matching signature and so test the steps after that
  // check. The others, apart from the minted one, fail at the split, the version tag, the
  // signature's decoding or its comparison.
  const Case cases[] = {
      {"as minted", good, true},
      {"four parts", good + ".x", false},
      {"other version tag", "v2." + payload + "." + sig, false},
      {"padded signature", good + "=", false},
      {"altered signature", flipped_bits, false},
      {"payload re-encoded with padding", signed_cookie(payload + "=="), false},
      {"signed by another key",
       "v1." + payload + "." + base::base64url_encode(base::hmac_sha256("other", payload)), false},
      {"issued in the future", signed_cookie(future), false},
      {"array form of the payload", signed_cookie(array_form), true},
      {"payload version 2", signed_cookie(version2), false},
      {"repeated field", signed_cookie(repeated), false},
      {"unknown field ignored", signed_cookie(extra), true},
      {"trailing value", signed_cookie(trailing), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.auth.validate_cookie(c.value, "h:1"), c.valid) << c.name;
  }
}

TEST(AuthCookieTest, ModesWithoutCookies) {
  CookieFixture f;
  const std::string minted = f.auth.mint_cookie("h")->value;
  AuthState token = AuthState::token_only("launch", {});
  // The optional converts to false when it is empty, so this checks that nothing was minted.
  EXPECT_FALSE(token.mint_cookie("h"));
  EXPECT_FALSE(token.validate_cookie(minted, "h"));  // even one a cookie-mode process minted
  AuthState off = AuthState::disabled();
  EXPECT_FALSE(off.mint_cookie("h"));
  EXPECT_TRUE(off.validate_cookie("junk", "h"));
  EXPECT_EQ(off.launch_token(), "");
}

TEST(AuthTokenTest, LaunchTokensAreFortyThreeFreshSymbols) {
  const std::string a = generate_launch_token(), b = generate_launch_token();
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  auto bytes = base::base64url_decode(a);
  ASSERT_TRUE(bytes);
  // Two version-4 UUIDs: the version nibble and variant bits are fixed.
  EXPECT_EQ(static_cast<uint8_t>((*bytes)[6]) >> 4, 4);
  // The second UUID starts at byte 16, so its version byte is 16 + 6 = 22 and its variant byte 16
  // + 8 = 24.
  EXPECT_EQ(static_cast<uint8_t>((*bytes)[22]) >> 4, 4);
  // The variant is the top two bits, binary 10, which reads as 2 after the shift.
  EXPECT_EQ(static_cast<uint8_t>((*bytes)[8]) >> 6, 2);
  EXPECT_EQ(static_cast<uint8_t>((*bytes)[24]) >> 6, 2);
}

// Each start makes a secret of its own: a cookie of one start is refused
// by the next, which mints its own.
TEST(AuthSecretTest, EachStartsSecretRefusesTheCookiesOfAnother) {
  const std::string first = generate_cookie_secret(), second = generate_cookie_secret();
  EXPECT_EQ(first.size(), 32u);
  EXPECT_NE(first, second);
  // Both states share the launch token and use the default real clock, so the secret is the only
  // difference that can make one refuse the other's cookie.
  const AuthState before = AuthState::cookie("launch", first, {});
  const AuthState after = AuthState::cookie("launch", second, {});
  const std::string cookie = before.mint_cookie("127.0.0.1:8080")->value;
  EXPECT_TRUE(before.validate_cookie(cookie, "127.0.0.1:8080"));
  EXPECT_FALSE(after.validate_cookie(cookie, "127.0.0.1:8080"));
  EXPECT_TRUE(after.validate_cookie(after.mint_cookie("127.0.0.1:8080")->value, "127.0.0.1:8080"));
}

}  // namespace
}  // namespace brelm::server
