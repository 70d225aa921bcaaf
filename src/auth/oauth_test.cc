// Token exchange, refresh and route resolution against a loopback token
// endpoint, with the credential file store underneath.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <cstdlib>

#include "async/test_support.h"
#include "auth/file_store.h"
#include "auth/oauth_token.h"
#include "auth/store_resolver.h"
#include "auth/token_exchange.h"
#include "base/test_files.h"
#include "llm/adapter.h"
#include "llm/headers.h"
#include "log/capture.h"
#include "tests/support/loopback_server.h"

namespace brelm::auth {
namespace {

using namespace std::chrono_literals;
using base::test::TempDir;
using llm::AuthError;
using testing::LoopbackServer;
using testing::RecordedRequest;
using testing::Reply;

// In seconds, like the expiries in a token set; the clock below is built from milliseconds, hence
// its factor of 1000.
constexpr std::uint64_t kNow = 1'700'000'000;

Reply json_reply(int status, std::string body) {
  return Reply::text(status, std::move(body), "application/json");
}

// Leaves the issuer and token type unset; put_grant() adds the issuer when a test wants one.
cred::OAuthTokenSet token_set(std::string access, std::optional<std::string> refresh,
                              std::optional<std::uint64_t> expires_at) {
  cred::OAuthTokenSet t;
  t.access_token = std::move(access);
  t.refresh_token = std::move(refresh);
  t.expires_at = expires_at;
  return t;
}

// Joins a real store, a real exchanger and a loopback token endpoint on one manual clock, so
// expiry is driven by advance() and not by waiting. The store and the exchanger use rt_'s pool and
// executor, so rt_ is declared before them and destroyed after them.
class OAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open_store(dir_ / ".credentials.yaml");
    TokenExchangerOptions options;
    // Requests go straight to the loopback server, whatever proxies the environment names.
    options.use_proxies = false;
    // The exchanger turns expires_in into an absolute time with this clock, the same one that
    // later decides whether a grant is due.
    options.clock = clock_;
    auto ex = HttpTokenExchanger::create(rt_.executor(), options);
    ASSERT_TRUE(ex);
    exchanger_ = *ex;
    issuer_cfg_ = {issuer_.url("/token"), "cid"};
  }

  std::shared_ptr<FileCredentialStore> open_store(const std::filesystem::path& p) {
    auto s = FileCredentialStore::open(p, rt_.blocking());
    EXPECT_TRUE(s);
    return *s;
  }
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return async::testing::block_on(rt_, std::move(a));
  }
  // Built anew for each call from the fixture's current members, so a test may replace store_ and
  // go on. The source is the name that error messages and the source_id log field show; it plays
  // no part in finding the grant.
  GrantAccess access(std::string source = "route") {
    return GrantAccess{store_, exchanger_, issuer_cfg_, std::move(source), clock_};
  }
  // A grant whose snapshot names the loopback issuer.
  void put_grant(const cred::CredentialKey& key, cred::OAuthTokenSet set, bool snapshot = true) {
    // The snapshot ties the grant to the issuer it came from; without it a refresh falls back to
    // the caller's issuer configuration.
    if (snapshot) set.issuer = cred::IssuerSnapshot{issuer_cfg_.token_url, issuer_cfg_.client_id};
    ASSERT_TRUE(run(store_oauth_token_set(*store_, key, std::move(set))));
  }
  std::optional<cred::OAuthTokenSet> stored(const cred::CredentialKey& key) {
    // What the file holds, read by a fresh store.
    auto other = open_store(store_->path());
    return run(load_oauth_token_set(*other, key));
  }
  // Copies the requests whose target is /token. Tests use the count to prove that a refresh was or
  // was not sent.
  std::vector<RecordedRequest> token_posts() const {
    std::vector<RecordedRequest> out;
    for (auto& r : issuer_.requests()) {
      if (r.target == "/token") out.push_back(r);
    }
    return out;
  }

  TempDir dir_;
  async::Runtime rt_{async::RuntimeOptions{2, 2}};
  LoopbackServer issuer_;
  std::shared_ptr<base::ManualClock> clock_ =
      std::make_shared<base::ManualClock>(base::from_unix_millis(kNow * 1000));
  std::shared_ptr<FileCredentialStore> store_;
  std::shared_ptr<HttpTokenExchanger> exchanger_;
  config::OAuthIssuerConfig issuer_cfg_;
  // A refresh that failed is remembered for the process by its key: each
  // test's grant has a key of its own, so none inherits an earlier test's.
  static std::string unique_id() {
    static std::atomic<int> next{0};
    return "route-" + std::to_string(next++);
  }
  const cred::CredentialKey key_{unique_id(), cred::CredentialScope::kLlm};
};

// Each case queues one reply and makes one call. A failure is compared by prefix, since the
// parser's own text follows "failed to parse token response: ".
TEST_F(OAuthTest, ExchangerSendsOneFormAndReadsTheAnswer) {
  struct Case {
    Reply reply;
    std::optional<cred::OAuthTokenSet> want;
    std::string error;
  };
  // The exchanger stamps the issuer it asked into the set it returns, so a successful case expects
  // this snapshot.
  const cred::IssuerSnapshot snap{issuer_.url("/token"), "cid"};
  auto with_snapshot = [&](cred::OAuthTokenSet t, std::optional<std::string> type = {}) {
    t.issuer = snap;
    t.token_type = std::move(type);
    return t;
  };
  // With expires_in 3600 the expiry is 1'700'000'000 + 3600 = 1'700'003'600. A refused request
  // reports the body as it came, spaces and newline included. Status 204 counts as success, so its
  // empty body fails only in the parser, as does text after a complete JSON value. An array and a
  // numeric access_token are valid JSON, and both count as a missing token.
  const std::vector<Case> cases = {
      {json_reply(200, R"({"access_token":"a"})"), with_snapshot(token_set("a", {}, {})), ""},
      {json_reply(200, R"({"access_token":"a","refresh_token":"r","token_type":"Bearer",)"
                       R"("expires_in":3600,"scope":"x"})"),
       with_snapshot(token_set("a", "r", kNow + 3600), "Bearer"), ""},
      {json_reply(400, R"({"error":"invalid_grant"})"), std::nullopt,
       R"(token endpoint returned 400 Bad Request: {"error":"invalid_grant"})"},
      {Reply::text(503, " down \n"), std::nullopt,
       "token endpoint returned 503 Service Unavailable:  down \n"},
      {json_reply(200, "[]"), std::nullopt, "token response missing access_token"},
      {json_reply(200, R"({"access_token":7})"), std::nullopt, "token response missing access_token"},
      {json_reply(200, "{} x"), std::nullopt, "failed to parse token response: "},
      {Reply::text(204, ""), std::nullopt, "failed to parse token response: "},
  };
  for (const auto& c : cases) {
    issuer_.enqueue(c.reply);
    // The token holds a space, an ampersand, a slash and a two-byte UTF-8 letter, each of which
    // has to be encoded in the form body.
    auto got = run(exchanger_->refresh_token(issuer_cfg_, "a b&c/\xc3\xa9"));
    if (c.want) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
    }
  }
  issuer_.enqueue(json_reply(200, R"({"access_token":"a"})"));
  ASSERT_TRUE(run(exchanger_->exchange_code(issuer_cfg_, "the code")));

  auto posts = token_posts();
  // One post for each call, the extra one being the code exchange: not even the 503 was retried.
  ASSERT_EQ(posts.size(), cases.size() + 1);
  EXPECT_EQ(posts[0].method, "POST");
  // The space becomes a plus sign, the ampersand %26, the slash %2F, and the letter is escaped
  // byte by byte as %C3%A9.
  EXPECT_EQ(posts[0].body, "grant_type=refresh_token&refresh_token=a+b%26c%2F%C3%A9&client_id=cid");
  EXPECT_EQ(posts[0].header("content-type"), "application/x-www-form-urlencoded");
  // The client is identified by client_id in the body alone.
  EXPECT_EQ(posts[0].header_count("authorization"), 0u);
  EXPECT_EQ(posts.back().body, "grant_type=authorization_code&code=the+code&client_id=cid");
}

TEST_F(OAuthTest, ExpiryIsReadOnlyFromANonNegativeInteger) {
  struct Case {
    const char* answer;
    std::optional<std::uint64_t> expires_at;
  };
  // Zero is a valid lifetime and gives an expiry of now. A fraction, a string, a negative number
  // and null leave the set without an expiry instead of failing the answer. The largest value
  // would wrap round when added to kNow and give 1'699'999'999, already past, so the sum stays at
  // the maximum.
  const Case cases[] = {
      {R"({"access_token":"a","expires_in":0})", kNow},
      {R"({"access_token":"a","expires_in":3600.0})", std::nullopt},
      {R"({"access_token":"a","expires_in":"3600"})", std::nullopt},
      {R"({"access_token":"a","expires_in":-5})", std::nullopt},
      {R"({"access_token":"a","expires_in":null})", std::nullopt},
      {R"({"access_token":"a","expires_in":18446744073709551615})", UINT64_MAX},
  };
  for (const auto& c : cases) {
    // No snapshot is passed, so the set carries no issuer.
    auto set = parse_token_response(json::Value::parse(c.answer).value(), nullptr, *clock_);
    ASSERT_TRUE(set) << c.answer;
    EXPECT_EQ(set->expires_at, c.expires_at) << c.answer;
    EXPECT_FALSE(set->issuer);
  }
}

TEST_F(OAuthTest, AnUnreachableOrSilentEndpointFailsTheRequest) {
  TokenExchangerOptions options;
  options.use_proxies = false;
  // Short, because the silent endpoint makes the call wait for the whole timeout.
  options.timeout = 300ms;
  auto quick = HttpTokenExchanger::create(rt_.executor(), options);
  ASSERT_TRUE(quick);
  Reply silent;
  silent.stall_before_head = true;
  issuer_.enqueue(silent);
  // Only the first address reaches the server and uses up the silent reply; the second fails
  // before any connection. Both carry the same prefix.
  for (const std::string& url : {issuer_.url("/token"), std::string("not a url")}) {
    auto got = run((*quick)->refresh_token({url, "cid"}, "r"));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("token endpoint request failed: ")) << got.error();
  }

  // A refresh that times out is a failed refresh: sign in again.
  put_grant(key_, token_set("old", "r", kNow));
  issuer_.enqueue(silent);
  // The exchanger is swapped in this copy only; the fixture keeps its own.
  GrantAccess slow = access();
  slow.exchanger = *quick;
  auto got = run(resolve_oauth_token(key_, slow));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, AuthError::Kind::kSessionExpired);
  // A failed refresh leaves the stored grant as it was.
  EXPECT_EQ(stored(key_)->access_token, "old");
}

// A token endpoint that redirects to another origin (were a policy to
// follow it) never gets the refresh token or code sent there: a 307 or
// 308 would post them again, so the call fails instead; a 303 turns it
// into a GET without them.
TEST_F(OAuthTest, ATokenRequestIsNeverPostedToAnotherOrigin) {
  TokenExchangerOptions options;
  options.use_proxies = false;
  // The policy lets every redirect through, so what stops the 307 and 308 below is the exchanger
  // and not the policy.
  options.redirect_policy = [](const http::RedirectAttempt&) -> base::Result<void, std::string> {
    return {};
  };
  auto following = HttpTokenExchanger::create(rt_.executor(), options);
  ASSERT_TRUE(following);
  for (int status : {307, 308, 303}) {
    SCOPED_TRACE(status);
    brelm::testing::CrossOriginRedirect redirect(status);
    // For the 303 the second origin does get a request; answering 400 makes that call fail as
    // well, so both results are errors for all three statuses.
    redirect.to.set_handler([](const auto&) { return Reply::text(400, "not here"); });
    auto refreshed = run((*following)->refresh_token({redirect.from.url("/token"), "cid"}, "rt-secret"));
    auto exchanged = run((*following)->exchange_code({redirect.from.url("/token"), "cid"}, "code-secret"));
    EXPECT_FALSE(refreshed);
    EXPECT_FALSE(exchanged);
    for (const auto& r : redirect.to.requests()) {
      EXPECT_EQ(r.method, "GET");
      EXPECT_EQ(r.body, "");
    }
    // The 303 is followed once for the refresh and once for the code, which makes two requests;
    // 307 and 308 send none.
    EXPECT_EQ(redirect.to.requests().size(), status == 303 ? 2u : 0u);
  }
}

TEST_F(OAuthTest, ADueGrantIsRefreshedOnceAndStored) {
  // With 61 seconds left the grant is not due yet, so the stored token is handed out without a
  // request.
  put_grant(key_, token_set("old", "r1", kNow + 61));
  EXPECT_EQ(run(resolve_oauth_token(key_, access())).value(), "old");
  EXPECT_TRUE(token_posts().empty());

  clock_->advance(1s);  // now 60 seconds before the expiry: due
  Reply slow = json_reply(200, R"({"access_token":"new","refresh_token":"r2","expires_in":3600})");
  slow.head_delay = 200ms;  // both callers are waiting by the time it answers
  issuer_.enqueue(slow);
  // Only one reply is queued and both callers need a refresh, so both can get "new" only by
  // sharing a single request.
  auto [a, b] = async::testing::block_on_both(rt_, resolve_oauth_token(key_, access("a")),
                                              resolve_oauth_token(key_, access("b")));
  EXPECT_EQ(a.value(), "new");
  EXPECT_EQ(b.value(), "new");
  ASSERT_EQ(token_posts().size(), 1u);
  EXPECT_EQ(token_posts()[0].body, "grant_type=refresh_token&refresh_token=r1&client_id=cid");
  auto on_disk = stored(key_);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->access_token, "new");
  EXPECT_EQ(on_disk->refresh_token, "r2");
  // The lifetime counts from the clock at the refresh, which has moved on by one second.
  EXPECT_EQ(on_disk->expires_at, kNow + 1 + 3600);

  // An answer without a refresh token keeps the one the grant had.
  clock_->advance(3600s);
  // The clock now stands at kNow + 3601, exactly the expiry, so the grant is due. An empty
  // refresh_token in the answer counts as none; storing it would leave the grant without a way to
  // refresh.
  issuer_.enqueue(json_reply(200, R"({"access_token":"newer","refresh_token":""})"));
  EXPECT_EQ(run(resolve_oauth_token(key_, access())).value(), "newer");
  EXPECT_EQ(stored(key_)->refresh_token, "r2");
  EXPECT_FALSE(stored(key_)->expires_at);  // no expiry: handed out from now on
}

TEST_F(OAuthTest, ARefusedRefreshTokenIsNotSentAgainForTenSeconds) {
  log::ScopedCapture capture;
  // An expiry of kNow makes the grant due from the start.
  put_grant(key_, token_set("old", "dead", kNow));
  issuer_.enqueue(json_reply(400, R"({"error":"invalid_grant"})"));
  auto first = run(resolve_oauth_token(key_, access()));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, AuthError::Kind::kSessionExpired);
  EXPECT_EQ(first.error().message(), "oauth session expired for 'route' -- re-login required");
  clock_->advance(9s);
  // Nine seconds after the refusal the call fails from memory: the post count stays at one.
  EXPECT_FALSE(run(resolve_oauth_token(key_, access())));
  EXPECT_EQ(token_posts().size(), 1u);
  clock_->advance(1s);
  // At ten seconds the same token may be sent again, and this second failure starts a new wait.
  issuer_.enqueue(Reply::text(500, "oops"));
  EXPECT_FALSE(run(resolve_oauth_token(key_, access())));
  EXPECT_EQ(token_posts().size(), 2u);

  // A new sign-in brings another refresh token: tried at once.
  put_grant(key_, token_set("old", "fresh", kNow));
  // The clock has not moved since the last failure, so this request goes out only because the
  // refusal is remembered for the old refresh token and not for the whole grant.
  issuer_.enqueue(json_reply(200, R"({"access_token":"ok"})"));
  EXPECT_EQ(run(resolve_oauth_token(key_, access())).value(), "ok");
  EXPECT_EQ(token_posts().size(), 3u);

  // Three resolves failed but two errors are expected: the one answered from memory sent nothing
  // and logs no such event.
  std::vector<std::string> errors;
  for (const auto& e : capture.events()) {
    if (e.message != "oauth token refresh failed -- session expired") continue;
    EXPECT_EQ(e.target, "auth::oauth_token");
    EXPECT_EQ(e.field("source_id"), "route");
    errors.push_back(e.field("error").value_or(""));
  }
  EXPECT_EQ(errors, (std::vector<std::string>{
                        R"(token endpoint returned 400 Bad Request: {"error":"invalid_grant"})",
                        "token endpoint returned 500 Internal Server Error: oops"}));
  // Neither refresh token may reach the log. Only field values are searched, since the word
  // "refresh" in the message itself contains "fresh".
  for (const auto& e : capture.events()) {
    for (const auto& f : e.fields) {
      const std::string text = e.field(f.key).value_or("");
      EXPECT_EQ(text.find("dead"), std::string::npos) << e.message;
      EXPECT_EQ(text.find("fresh"), std::string::npos) << e.message;
    }
  }
}

TEST_F(OAuthTest, WhatCannotBeRefreshedFailsWithoutARequest) {
  struct Case {
    std::optional<cred::CredentialRecord> record;
    bool with_oauth;
    AuthError::Kind kind;
  };
  // Without an expiry this token is not due, so the last case can fail only for want of an
  // exchanger.
  cred::OAuthTokenSet valid = token_set("valid", "r", std::nullopt);
  // The first three have no usable token set: no record, an API key, a grant that is not an
  // object. The fourth is due but has no refresh token. All four ask for a new sign-in, while a
  // caller without OAuth set up gets a missing key instead.
  const Case cases[] = {
      {std::nullopt, true, AuthError::Kind::kSessionExpired},
      {cred::ApiKeyRecord{"k", {}}, true, AuthError::Kind::kSessionExpired},
      {cred::GrantRecord{json::Value("not a token set")}, true, AuthError::Kind::kSessionExpired},
      {cred::GrantRecord{token_set("old", std::nullopt, kNow).to_json()}, true,
       AuthError::Kind::kSessionExpired},
      {cred::GrantRecord{valid.to_json()}, false, AuthError::Kind::kMissingApiKey},
  };
  for (const auto& c : cases) {
    // Clears the record of the case before, so that the case without a record really starts from
    // nothing; deleting an absent one succeeds.
    ASSERT_TRUE(run(store_->delete_record(key_)));
    if (c.record) {
      cred::RecordUpdate put = [r = *c.record](std::optional<cred::CredentialRecord>)
          -> base::Expected<std::optional<cred::CredentialRecord>> { return r; };
      ASSERT_TRUE(run(store_->modify_record(key_, put)));
    }
    GrantAccess a = access();
    // A null exchanger is how a caller says that it has no OAuth set up.
    if (!c.with_oauth) a.exchanger = nullptr;
    auto got = run(resolve_oauth_token(key_, a));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind);
    if (c.kind == AuthError::Kind::kMissingApiKey) {
      EXPECT_EQ(got.error().cause, "OAuth requested but no OAuth issuer config available");
    }
  }
  EXPECT_TRUE(token_posts().empty());
}

TEST_F(OAuthTest, AFailedStoreWriteStillHandsOutTheNewToken) {
  // A directory of its own, so it can be removed below without touching the fixture's.
  std::filesystem::create_directories(dir_ / "home");
  store_ = open_store(dir_ / "home" / ".credentials.yaml");
  put_grant(key_, token_set("old", "r", kNow));
  std::filesystem::remove_all(dir_ / "home");  // the next write cannot land
  log::ScopedCapture capture;
  issuer_.enqueue(json_reply(200, R"({"access_token":"new","expires_in":3600})"));
  EXPECT_EQ(run(resolve_oauth_token(key_, access())).value(), "new");
  // The store's memory took the new set although the write failed, and with 3600 seconds left it
  // is not due. Sending the old refresh token again could fail, as an issuer may accept it only
  // once.
  EXPECT_EQ(run(resolve_oauth_token(key_, access())).value(), "new");  // from memory
  EXPECT_EQ(token_posts().size(), 1u);
  bool warned = false;
  for (const auto& e : capture.events()) {
    warned |= e.message == "failed to store refreshed oauth token -- using in-memory only";
  }
  EXPECT_TRUE(warned);
}

TEST_F(OAuthTest, AGrantWithoutSnapshotUsesTheCallersIssuerOnce) {
  log::ScopedCapture capture;
  put_grant(key_, token_set("old", "r", kNow), /*snapshot=*/false);
  // One second of life is inside the 60-second margin, so the next resolve refreshes again.
  issuer_.enqueue(json_reply(200, R"({"access_token":"new","expires_in":1})"));
  EXPECT_EQ(run(resolve_oauth_token(key_, access())).value(), "new");
  // The refresh wrote the caller's issuer into the stored grant, so the next one reads it from
  // there.
  ASSERT_TRUE(stored(key_)->issuer);
  EXPECT_EQ(stored(key_)->issuer->token_url, issuer_cfg_.token_url);
  clock_->advance(10s);
  issuer_.enqueue(json_reply(200, R"({"access_token":"newer"})"));
  EXPECT_EQ(run(resolve_oauth_token(key_, access())).value(), "newer");
  int warnings = 0;
  for (const auto& e : capture.events()) {
    if (e.message.starts_with("oauth grant has no issuer snapshot")) {
      ++warnings;
      EXPECT_EQ(e.field("key"), key_.to_string());
    }
  }
  // Two refreshes but one warning, because the second found a snapshot.
  EXPECT_EQ(warnings, 1);
}

TEST_F(OAuthTest, AForcedRefreshSkipsATokenAlreadyReplaced) {
  put_grant(key_, token_set("current", "r", std::nullopt));
  // The last argument is the token the caller saw rejected. The store already holds a different
  // one, so that one is returned and no request is sent.
  EXPECT_EQ(run(force_refresh_oauth_token(key_, access(), "older")).value(), "current");
  EXPECT_TRUE(token_posts().empty());
  issuer_.enqueue(json_reply(200, R"({"access_token":"next"})"));
  // Now the rejected token is the stored one, so it is refreshed although it has no expiry.
  EXPECT_EQ(run(force_refresh_oauth_token(key_, access(), "current")).value(), "next");
  EXPECT_EQ(token_posts().size(), 1u);
}

// Another process rotated the grant: this one takes the new set from the
// file instead of sending the refresh token it still holds.
TEST_F(OAuthTest, ARefreshSeesAGrantRotatedByAnotherWriter) {
  put_grant(key_, token_set("old", "r1", kNow));
  auto other = open_store(store_->path());
  cred::OAuthTokenSet rotated = token_set("theirs", "r2", kNow + 3600);
  ASSERT_TRUE(run(store_oauth_token_set(*other, key_, rotated)));
  // store_ still holds "old" in memory and finds it due. It reads the file again before refreshing
  // and takes "theirs", which has an hour left. Sending r1 instead could fail, since the other
  // writer has already used it.
  EXPECT_EQ(run(resolve_oauth_token(key_, access())).value(), "theirs");
  EXPECT_TRUE(token_posts().empty());
}

// ---- the route resolver ----------------------------------------------------------

class ResolverTest : public OAuthTest {
 protected:
  // Every route uses the llm scope, so its own record is llm/ followed by its id. Without OAuth
  // the resolver gets neither an exchanger nor an issuer and cannot hand out grants.
  StoreCredentialResolver resolver(std::string id, AuthSource source,
                                   std::optional<cred::CredentialRef> explicit_ref = {},
                                   bool with_oauth = true) {
    StoreCredentialResolver r(std::move(id), cred::CredentialScope::kLlm, std::move(explicit_ref),
                              std::move(source), store_, clock_);
    if (!with_oauth) return r;
    return std::move(r).with_oauth(exchanger_, issuer_cfg_);
  }
};

TEST_F(ResolverTest, SourcesInTheirOrder) {
  ::setenv("ROUTE_KEY", "sk-env", 1);
  // Stored under the route's own id, so the first case shows that an explicitly named key wins
  // over a grant.
  put_grant({"explicit", cred::CredentialScope::kLlm}, token_set("grant", "r", std::nullopt));
  put_grant({"granted", cred::CredentialScope::kLlm}, token_set("route-grant", "r", std::nullopt));
  ASSERT_TRUE(run(store_->modify_record(
      {"keyed", cred::CredentialScope::kLlm},
      [](std::optional<cred::CredentialRecord>) -> base::Expected<std::optional<cred::CredentialRecord>> {
        // A key that is present but empty; the record further down has no key at all. The first
        // resolves to an empty secret, the second is an error.
        return cred::CredentialRecord(cred::ApiKeyRecord{"", {}});
      })));
  ASSERT_TRUE(run(store_->modify_record(
      {"keyless", cred::CredentialScope::kLlm},
      [](std::optional<cred::CredentialRecord>) -> base::Expected<std::optional<cred::CredentialRecord>> {
        return cred::CredentialRecord(cred::ApiKeyRecord{});
      })));

  struct Case {
    StoreCredentialResolver r;
    std::optional<llm::ResolvedCredential> want;
    std::string error;
  };
  // The variable name is derived from the route id: my-route gives MY_ROUTE_API_KEY, as the
  // expected error shows.
  const ApiKeyEnvSource derived{cred::derive_key_ref("my-route")};
  std::vector<Case> cases;
  cases.push_back({resolver("explicit", UserGrantSource{}, cred::CredentialRef{"ROUTE_KEY"}),
                   llm::ResolvedCredential{"sk-env", false}, ""});
  // The route's own grant wins although ROUTE_KEY is set in the environment.
  cases.push_back({resolver("granted", ApiKeyEnvSource{{"ROUTE_KEY"}}),
                   llm::ResolvedCredential{"route-grant", true}, ""});
  cases.push_back({resolver("keyed", UserGrantSource{}), llm::ResolvedCredential{"", false}, ""});
  cases.push_back({resolver("keyless", UserGrantSource{}), std::nullopt,
                   "missing api key for 'keyless': api-key record llm/keyless has no key value"});
  cases.push_back({resolver("my-route", derived), std::nullopt,
                   "missing api key for 'my-route': missing credential: MY_ROUTE_API_KEY"});
  // No record is stored for this route, so a source that needs a grant asks for a sign-in.
  cases.push_back({resolver("prov", ProviderOAuthSource{}), std::nullopt,
                   "oauth session expired for 'prov' -- re-login required"});
  cases.push_back({resolver("hosted", UserGrantSource{}, {}, /*with_oauth=*/false), std::nullopt,
                   "missing api key for 'hosted': OAuth requested but no OAuth issuer config "
                   "available"});
  for (auto& c : cases) {
    auto got = run(c.r.resolve());
    if (c.want) {
      ASSERT_TRUE(got) << c.r.id() << ": " << got.error().message();
      ASSERT_TRUE(*got);
      EXPECT_EQ((*got)->secret, c.want->secret) << c.r.id();
      EXPECT_EQ((*got)->oauth, c.want->oauth) << c.r.id();
    } else {
      ASSERT_FALSE(got) << c.r.id();
      EXPECT_EQ(got.error().message(), c.error);
      // The error names the route and not the key or record that was looked up.
      EXPECT_EQ(got.error().source_id, c.r.id());
    }
  }

  // Only grants can be refreshed.
  for (const char* id : {"explicit", "keyed"}) {
    std::optional<cred::CredentialRef> named;
    if (std::string_view(id) == "explicit") named = cred::CredentialRef{"ROUTE_KEY"};
    auto r = resolver(id, UserGrantSource{}, named);
    auto refreshed = run(r.force_refresh("sk-env"));
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().message(),
              fmt::format("oauth token refresh failed for '{}': credential is not oauth -- nothing "
                          "to refresh",
                          id));
  }
  issuer_.enqueue(json_reply(200, R"({"access_token":"route-grant-2"})"));
  // The token passed is the one stored, so this really refreshes; ROUTE_KEY in the environment
  // does not get in the way.
  auto refreshed = run(resolver("granted", ApiKeyEnvSource{{"ROUTE_KEY"}}).force_refresh("route-grant"));
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->secret, "route-grant-2");
  EXPECT_TRUE(refreshed->oauth);
}

TEST_F(ResolverTest, RoutesOnTheUsersGrantShareOneRefresh) {
  // Neither route below has a record of its own, so both fall back to this one grant under the
  // user's key.
  put_grant(user_grant_key(), token_set("old", "r", kNow));
  Reply slow = json_reply(200, R"({"access_token":"shared"})");
  slow.head_delay = 200ms;
  issuer_.enqueue(slow);
  auto one = resolver("one", UserGrantSource{});
  auto two = resolver("two", UserGrantSource{});
  // The reply is delayed so that the second resolve arrives while the first refresh is still under
  // way; with two refreshes the second would find no queued reply.
  auto [a, b] = async::testing::block_on_both(rt_, one.resolve(), two.resolve());
  EXPECT_EQ(a.value()->secret, "shared");
  EXPECT_EQ(b.value()->secret, "shared");
  EXPECT_EQ(token_posts().size(), 1u);
}

// A provider's 401 goes through the wire layer's retry: one forced refresh,
// then the same request again with the new token.
TEST_F(ResolverTest, AProvidersRejectionRefreshesThroughTheWireLayer) {
  // The grant has no expiry, so the clock does not make it due; only the provider's 401 can start
  // the refresh.
  put_grant(user_grant_key(), token_set("stale", "r", std::nullopt));
  issuer_.enqueue(json_reply(200, R"({"access_token":"fresh","refresh_token":"r2"})"));
  LoopbackServer provider;
  provider.set_handler([](const RecordedRequest& r) {
    if (r.header("authorization") == "Bearer fresh") {
      return Reply::sse({"data: {\"choices\":[]}\n\n", "data: [DONE]\n\n"});
    }
    return Reply::text(401, R"({"error":"expired"})", "application/json");
  });
  llm::HttpSettings settings;
  // The client's own retries are off, so a second request can come only from the OAuth retry.
  settings.max_retries = 0;
  auto client = llm::HttpClient::create(rt_.executor(), settings, llm::HttpClientEnv{nullptr, false});
  ASSERT_TRUE(client);
  auto route = std::make_shared<StoreCredentialResolver>(resolver("hosted", UserGrantSource{}));
  const json::Value body = json::Value::parse(R"({"model":"m"})").value();
  // The headers are built by a function of the credential and not once up front, so the repeated
  // request can carry the new token.
  const llm::HeaderBuilder headers = [](const std::optional<llm::ResolvedCredential>& c) {
    return llm::openai_headers(c, {});
  };
  const std::string url = provider.url("/v1/chat/completions");
  auto response =
      run(llm::post_stream_with_oauth_retry(*client, *route, url, body, headers, nullptr));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status(), 200);
  auto seen = provider.requests();
  // Exactly two: the rejected request and its one repeat.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer stale");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer fresh");
  ASSERT_EQ(token_posts().size(), 1u);
  // The rotated refresh token has to be in the file too, or the next process would start with one
  // that is already used.
  EXPECT_EQ(stored(user_grant_key())->refresh_token, "r2");
}

}  // namespace
}  // namespace brelm::auth
