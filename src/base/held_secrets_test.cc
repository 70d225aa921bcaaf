#include "base/held_secrets.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"

namespace brelm::base {
namespace {

// A provider's error that echoes the request shows the key in whatever
// form the provider chose: every form of the ones a text may carry it in
// becomes stars, and the text around it stays.
TEST(HeldSecretsTest, RedactionCoversTheEncodedFormsOfAKey) {
  const std::string key = "sk-held-7c1e9a44";  // 16 characters
  hold_secret(key);
  const std::string bearer = "Bearer " + key;
  struct Case {
    std::string echo;
  };
  const Case cases[] = {
      {"{\"authorization\":\"" + bearer + "\"}"},
      {"{\"authorization\":\"Bearer%20sk-held-7c1e9a44\"}"},                // percent-encoded whole
      {"{\"b64\":\"" + base64_encode(bearer) + "\"}"},                      // at the offset of "Bearer "
      {"{\"b64\":\"" + base64_encode("x" + key) + "\"}"},
      {"{\"b64url\":\"" + base64url_encode("{\"k\":\"" + key + "\"}") + "\"}"},
      {"{\"hex\":\"" + hex_encode(key) + "\"}"},
  };
  for (const Case& c : cases) {
    const std::string out = redact_secrets(c.echo);
    EXPECT_NE(out.find("***"), std::string::npos) << c.echo;
    // No spelling of the key is left to decode it from.
    for (const std::string& spelling : secret_spellings(key)) {
      EXPECT_EQ(out.find(spelling), std::string::npos) << c.echo << " -> " << out;
    }
    EXPECT_EQ(out.front(), '{') << out;
  }
  EXPECT_EQ(redact_secrets("{\"ok\":\"nothing held here\"}"), "{\"ok\":\"nothing held here\"}");
  // A value given beside the held ones is covered alike.
  EXPECT_EQ(redact_secrets("x " + hex_encode("extra-secret-99") + " y", {"extra-secret-99"}), "x *** y");
}

// The spellings of a value: itself, percent-encoded in both cases of hex
// digits, hexadecimal in both cases, and the stable cores of the three
// binary-to-text encodings at each offset; never a repeat.
TEST(HeldSecretsTest, SpellingsOfASecret) {
  const std::vector<std::string> plain = secret_spellings("abcdefgh");
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(plain.front(), "abcdefgh");
  EXPECT_NE(std::find(plain.begin(), plain.end(), "6162636465666768"), plain.end());
  EXPECT_NE(std::find(plain.begin(), plain.end(), "YWJjZGVmZ2"), plain.end());  // base64 of it, unpadded core
  for (std::size_t i = 0; i < plain.size(); ++i) {
    for (std::size_t j = i + 1; j < plain.size(); ++j) EXPECT_NE(plain[i], plain[j]);
  }
  const std::vector<std::string> spaced = secret_spellings("a b/c+d=e");
  EXPECT_NE(std::find(spaced.begin(), spaced.end(), "a%20b%2Fc%2Bd%3De"), spaced.end());
  EXPECT_NE(std::find(spaced.begin(), spaced.end(), "a%20b%2fc%2bd%3de"), spaced.end());
}

}  // namespace
}  // namespace brelm::base
