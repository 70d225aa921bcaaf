/*
 * Checks the credential file's text format from outside, through the read and write functions and
 * the two path helpers. One golden text must survive a round trip byte for byte. A table of other
 * valid inputs pins the form they are rewritten to, and a table of broken inputs pins the error
 * messages, including that found scalar values stay out of them. No test touches the disk.
 */
#include "auth/credential_file.h"

#include <gtest/gtest.h>

namespace brelm::auth {
namespace {

using cred::ApiKeyRecord;
using cred::GrantRecord;

// Every record kind and every quoting rule; the writer's own output, so
// reading and writing it again gives the same bytes.
constexpr std::string_view kGolden = R"(version: 3
api_keys:
  A_KEY: sk-plain
  BOOL_KEY: 'true'
  EMPTY_KEY: ''
  LEADING_ZERO: '0123'
  MULTI_LINE: |-
    line one
    line two
  NULL_KEY: '~'
  NUMBER_KEY: '12.5'
user:
  session:
    kind: grant
    payload:
      access_token: at
      client_id: cid
      client_secret: cs
      expires_at: 1700000000
      issuer:
        client_id: y-lorn-desktop
        token_url: https://id.example/token
      list:
      - 1
      - -2
      - 0.5
      - null
      - false
      - 'null'
llm:
  bare:
    kind: api-key
  with-env:
    kind: api-key
    key: sk-route
    env: {}
mcp:
  github:
    kind: api-key
    key: '007'
    env:
      GITHUB_TOKEN: ghp
app:
  plain:
    kind: grant
    payload: text
)";

// The golden text must list map keys in byte order and quote as the writer does, or the byte
// comparison below fails. Its version 3 also shows that the number is carried through unchecked.
TEST(CredentialFile, GoldenRoundTripKeepsEveryRecordKind) {
  auto doc = read_credential_document(kGolden);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->version, 3u);
  EXPECT_EQ(doc->api_keys.at("EMPTY_KEY"), "");
  EXPECT_EQ(doc->api_keys.at("NULL_KEY"), "~");
  // The `|-` block drops the final line break, so only the one between the two lines remains.
  EXPECT_EQ(doc->api_keys.at("MULTI_LINE"), "line one\nline two");
  const auto& grant = std::get<GrantRecord>(doc->user.at("session"));
  EXPECT_EQ(grant.payload.as_object().find("client_secret")->as_string(), "cs");
  // A record with nothing but its kind equals a default one: key and env are both absent.
  EXPECT_EQ(std::get<ApiKeyRecord>(doc->llm.at("bare")), ApiKeyRecord{});
  const auto& with_env = std::get<ApiKeyRecord>(doc->llm.at("with-env"));
  ASSERT_TRUE(with_env.env);  // present and empty: not the same as absent
  EXPECT_TRUE(with_env.env->empty());
  // The quotes keep this a string; the leading zeros must survive the round trip.
  EXPECT_EQ(std::get<ApiKeyRecord>(doc->mcp.at("github")).key, "007");

  auto text = write_credential_document(*doc);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, kGolden);
  auto again = read_credential_document(*text);
  ASSERT_TRUE(again);
  // Comparing documents as well as bytes shows that the written text loses nothing the reader can
  // see.
  EXPECT_EQ(*again, *doc);
}

TEST(CredentialFile, NormalisesOtherValidFiles) {
  struct Case {
    std::string_view input;
    std::string_view written;
  };
  // The long fourth input has its sections out of order, an unknown key and an empty `llm:`. The
  // output puts `version` first and `user` before `app`, and drops the other two. In the record
  // cases, a null `key` or `env` counts as absent and is not written back.
  const Case cases[] = {
      {"", "version: 1\n"},
      {"# only a comment\n", "version: 1\n"},
      {"version: 7\n", "version: 7\n"},
      {"app: {b: {kind: api-key}}\nextra: {x: [1]}\nuser:\n  a: {kind: api-key, key: k}\n"
       "version: 2\nllm:\n",
       "version: 2\nuser:\n  a:\n    kind: api-key\n    key: k\napp:\n  b:\n    kind: api-key\n"},
      // The tag after the body, null fields, unknown record keys.
      {"llm:\n  r:\n    payload: {}\n    kind: grant\n    note: x\n",
       "version: 1\nllm:\n  r:\n    kind: grant\n    payload: {}\n"},
      {"llm:\n  r: {kind: api-key, key: null, env: ~}\n", "version: 1\nllm:\n  r:\n    kind: api-key\n"},
      // Unquoted digits under api_keys are text; the payload's NaN is null.
      {"api_keys: {N: 0123}\nuser: {s: {kind: grant, payload: {v: .nan}}}\n",
       "version: 1\napi_keys:\n  N: '0123'\nuser:\n  s:\n    kind: grant\n    payload:\n      v: null\n"},
      // Anchors resolve; later duplicates of an id win.
      {"api_keys: {A: &x one, B: *x}\n", "version: 1\napi_keys:\n  A: one\n  B: one\n"},
  };
  for (const auto& c : cases) {
    auto doc = read_credential_document(c.input);
    ASSERT_TRUE(doc) << c.input << ": " << doc.error();
    auto text = write_credential_document(*doc);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.written) << c.input;
  }
}

TEST(CredentialFile, RejectsBrokenShapesWithOneMessage) {
  struct Case {
    std::string_view input;
    std::string_view error;
  };
  // Positions are 1-based and point at the offending value: in `  r: {kind: api-key, key: 123}`
  // the 123 starts at column 27. A missing field has no place of its own, so the record's opening
  // brace at column 6 is named. A duplicate is reported at the second key. Kinds such as
  // `sequence` and `unit value` quote no content and keep their wording.
  const Case cases[] = {
      {"- a\n", "invalid type: sequence, expected struct CredentialDocument at line 1 column 1"},
      {"llm: ~\n", "llm: invalid type: unit value, expected a map at line 1 column 6"},
      {"llm: []\n", "llm: invalid type: sequence, expected a map at line 1 column 6"},
      {"api_keys: {}\napi_keys: {}\n", "duplicate field `api_keys` at line 2 column 1"},
      {"version: '1'\n",
       "version: invalid type: string (value not shown), expected u32 at line 1 column 10"},
      {"version: -1\n",
       "version: invalid type: integer (value not shown), expected u32 at line 1 column 10"},
      {"llm:\n  r: {kind: grant}\n", "llm.r: missing field `payload` at line 2 column 6"},
      {"llm:\n  r: {key: k}\n", "llm.r: missing field `kind` at line 2 column 6"},
      {"llm:\n  r: {kind: token}\n",
       "llm.r.kind: unknown variant `token`, expected `api-key` or `grant` at line 2 column 13"},
      {"llm:\n  r: {kind: api-key, key: 123}\n",
       "llm.r.key: invalid type: integer (value not shown), expected a string at line 2 column 27"},
      // Found values may be secrets: only their kind is named.
      {"llm:\n  r: sk-secret\n",
       "llm.r: invalid type: string (value not shown), expected internally tagged enum "
       "CredentialRecord at line 2 column 6"},
      {"user: {s: {kind: grant, payload: {1: x}}}\n",
       "user.s.payload: key must be a string at line 1 column 34"},
      {"version: 1\n---\nversion: 2\n", ""},
      {"api_keys: [\n", ""},
  };
  for (const auto& c : cases) {
    auto doc = read_credential_document(c.input);
    ASSERT_FALSE(doc) << c.input;
    // An empty expected error means that only the failure is checked, not its text; the last two
    // cases use this.
    if (!c.error.empty()) {
      EXPECT_EQ(doc.error(), c.error) << c.input;
    }
  }
}

// The temporary name covers an extension that is replaced, a name without one, and a name whose
// only dot is the leading one. The lock name keeps the whole file name, extension included.
TEST(CredentialFile, TemporaryAndLockNames) {
  EXPECT_EQ(credential_temp_path("/h/.credentials.yaml"), "/h/.credentials.yaml.tmp");
  EXPECT_EQ(credential_temp_path("/h/creds.json"), "/h/creds.yaml.tmp");
  EXPECT_EQ(credential_temp_path("creds"), "creds.yaml.tmp");
  EXPECT_EQ(credential_temp_path("/h/.hidden"), "/h/.hidden.yaml.tmp");
  EXPECT_EQ(credential_lock_path("/h/.credentials.yaml"), "/h/.credentials.yaml.lock");
}

}  // namespace
}  // namespace brelm::auth
