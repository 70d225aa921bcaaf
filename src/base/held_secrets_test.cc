#include "base/held_secrets.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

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

// A key travels without its public prefix (a provider's own key format
// behind "sk-proj-", "ghp_") and without its separators; the forms stop
// where the body left would be too short to tell from text.
TEST(HeldSecretsTest, FormsOfAKeyDropItsPrefixesAndSeparators) {
  struct Case {
    std::string key;
    std::vector<std::string> forms;
  };
  const Case cases[] = {
      {"sk-rtkey-9f3b2c71d5e4a086",
       {"sk-rtkey-9f3b2c71d5e4a086", "rtkey-9f3b2c71d5e4a086", "9f3b2c71d5e4a086", "skrtkey9f3b2c71d5e4a086",
        "rtkey9f3b2c71d5e4a086"}},
      {"ghp_A1b2C3d4E5f6G7h8I9j0", {"ghp_A1b2C3d4E5f6G7h8I9j0", "A1b2C3d4E5f6G7h8I9j0", "ghpA1b2C3d4E5f6G7h8I9j0"}},
      // 15 characters would be left: the prefix stays.
      {"sk-123456789012345", {"sk-123456789012345", "sk123456789012345"}},
      {"plainsecretvalue", {"plainsecretvalue"}},
      // Separators alone: nothing shorter than a held value.
      {"ab-cd-ef-g", {"ab-cd-ef-g"}},
  };
  for (const Case& c : cases) EXPECT_EQ(secret_forms(c.key), c.forms) << c.key;
}

// An echo that JSON-escapes the key, whole or a character here and
// there, becomes stars all the same; an escaped backslash before a "u"
// starts no escape.
TEST(HeldSecretsTest, RedactionReadsJsonEscapes) {
  const std::string key = "sk-json-4e8a11c07b";
  hold_secret(key);
  std::string escaped_whole;
  for (char c : key) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
    escaped_whole += buf;
  }
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"{\"k\":\"" + escaped_whole + "\"}", "{\"k\":\"***\"}"},
      {"{\"k\":\"sk\\u002djson-4e8a11c07b\"}", "{\"k\":\"***\"}"},
      {"{\"k\":\"\\u0053K-json-4e8a11c07b\"}", "{\"k\":\"\\u0053K-json-4e8a11c07b\"}"},  // another value
      {"{\"tail\":\"json-4e8a11c07b\"}", "{\"tail\":\"json-4e8a11c07b\"}"},  // 15 left: no body form
      {"a\\\\u0073k-json-4e8a11c07b", "a\\\\u0073k-json-4e8a11c07b"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_secrets(c.text), c.want) << c.text;
  const std::string body_key = "sk-proj-5d1c9e0a7b3f4286";
  hold_secret(body_key);
  EXPECT_EQ(redact_secrets("{\"echo\":\"5d1c9e0a7b3f4286\"}"), "{\"echo\":\"***\"}");
  EXPECT_EQ(redact_secrets("{\"echo\":\"5\\u0064\\u0031c9e0a7b3f4286\"}"), "{\"echo\":\"***\"}");
  EXPECT_EQ(redact_secrets("{\"echo\":\"skproj5d1c9e0a7b3f4286\"}"), "{\"echo\":\"***\"}");
}

// The names whose values are secrets, and the working-folder and socket
// variables a shell and git need, which are not; a URL with a password is
// a secret whatever its name.
TEST(HeldSecretsTest, SecretVariablesByNameAndByValue) {
  struct Case {
    const char* name;
    const char* value;
    bool secret;
  };
  const Case cases[] = {
      {"OPENAI_API_KEY", "x", true},     {"GH_PAT", "x", true},          {"NPM_AUTH", "x", true},
      {"MY_PASSWD", "x", true},          {"MYSQL_PWD", "x", true},       {"SENTRY_DSN", "x", true},
      {"GOOGLE_CREDENTIALS", "x", true}, {"SSH_PRIVATE", "x", true},     {"oauth_client", "x", true},
      {"HTTP_AUTHORIZATION", "x", true}, {"db_password", "x", true},     {"PAT", "x", true},
      {"PWD", "/w", false},              {"OLDPWD", "/w", false},        {"PATH", "/bin", false},
      {"PYTHONPATH", "/l", false},       {"GIT_AUTHOR_NAME", "u", false}, {"XAUTHORITY", "/x", false},
      {"SSH_AUTH_SOCK", "/s", false},    {"GIT_ASKPASS", "/usr/bin/ask", false},    {"HOME", "/h", false},          {"DSNAME", "x", false},
      {"DATABASE_URL", "postgres://app:pw-4411@db/x", true},
      {"HTTP_PROXY", "http://u:hunter22@proxy:3128", true},
      {"HTTP_PROXY", "http://proxy:3128", false},
      {"UPSTREAM", "https://user@example.com/a:b@c", false},
      {"REPO", "ssh://git@host/x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(secret_variable(c.name, c.value), c.secret) << c.name << "=" << c.value;
  EXPECT_EQ(url_password("postgres://app:pw-4411@db/x"), "pw-4411");
  EXPECT_EQ(url_password("http://u:@proxy"), std::nullopt);
}

}  // namespace
}  // namespace brelm::base
