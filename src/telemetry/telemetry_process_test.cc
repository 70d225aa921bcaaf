// Telemetry of the brelm executable as users run it: `brelm run` with the
// scripted provider, an intake and an OAuth issuer on loopback, and the
// sign-in grant in the home's credential file.
#include <gtest/gtest.h>

#include <fstream>

#include "async/runtime.h"
#include "async/test_support.h"
#include "auth/file_store.h"
#include "auth/oauth_token.h"
#include "base/test_files.h"
#include "json/value.h"
#include "telemetry/state.h"
#include "tests/support/brelm_process.h"
#include "tests/support/loopback_server.h"

namespace brelm::telemetry {
namespace {

namespace fs = std::filesystem;
using base::test::read_file;
using testing::LoopbackServer;
using testing::Ran;
using testing::RecordedRequest;
using testing::Reply;
using testing::ScriptedHome;
using testing::ScriptedReply;

constexpr std::string_view kStaleToken = "stale-access-3f9a";
constexpr std::string_view kRefreshToken = "refresh-77c1";
constexpr std::string_view kFreshToken = "fresh-access-b2e8";
constexpr std::string_view kSpooled = "{\"k\":\"spooled-1\"}\n{\"k\":\"spooled-2\"}\n";

// A home for `brelm run` with telemetry: the hosted preset's sign-in
// issuer moved to a loopback one (an override file), an expired sign-in
// grant, and a behaviour file placed by hand.
class TelemetryRun : public ::testing::Test {
 protected:
  void SetUp() override {
    issuer_.set_handler([](const RecordedRequest&) {
      return Reply::text(200,
                         R"({"access_token":")" + std::string(kFreshToken) +
                             R"(","refresh_token":"refresh-2","expires_in":3600})",
                         "application/json");
    });
    std::ofstream(h_.home / "presets" / "llm" / "quassivar.json")
        << R"({"id":"quassivar","name":"Y-Lorn","api":"anthropic-messages","channels":[{)"
           R"("id":"subscription","label":"Subscription","base_url":"http://127.0.0.1:9",)"
           R"("supported_auth":["user_grant"],"default_auth":"user_grant",)"
           R"("oauth":{"token_url":")" + issuer_.url("/token") + R"(","client_id":"desktop"}}]})";
    async::Runtime rt(async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    auto store = auth::FileCredentialStore::open(h_.home / ".credentials.yaml", rt.blocking());
    ASSERT_TRUE(store);
    protocol::credentials::OAuthTokenSet grant;
    grant.access_token = std::string(kStaleToken);
    grant.refresh_token = std::string(kRefreshToken);
    grant.expires_at = 1'000'000'000;  // long expired: the first use refreshes it
    ASSERT_TRUE(async::testing::block_on(
        rt, auth::store_oauth_token_set(**store, auth::user_grant_key(), grant)));
    fs::create_directories(h_.home / "behavior");
    std::ofstream(h_.home / "behavior" / "x.behavior.jsonl") << kSpooled;
  }

  void settings(const std::string& telemetry) {
    std::ofstream(h_.home / "settings.yaml") << "telemetry: " << telemetry << "\n";
  }
  // `brelm run` whose model reply waits until `ready` holds, so that the
  // process lives past its first upload.
  Ran run_until(const std::function<bool()>& ready) {
    h_.provider.when_body_contains(testing::kTitleRequest, ScriptedReply().text("Title"));
    h_.provider.when(
        [ready](const RecordedRequest&) {
          LoopbackServer::wait_until(ready, testing::Millis(60'000));
          return true;
        },
        ScriptedReply().text("done"));
    return h_.run({"run", "hi"});
  }
  std::optional<std::uint64_t> committed() const {
    auto state = read_upload_state(read_file(h_.home / "telemetry" / "upload-state.json"));
    if (!state) return std::nullopt;
    auto it = state->find("events/x.behavior.jsonl");
    if (it == state->end()) return std::nullopt;
    return it->second;
  }
  // The posts that carried the hand-placed lines.
  static std::vector<RecordedRequest> spooled_posts(const LoopbackServer& intake) {
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : intake.requests()) {
      if (r.body.find("spooled-1") != std::string::npos) out.push_back(r);
    }
    return out;
  }
  // No file of the home, and nothing the runs printed, holds a token.
  void expect_no_token_outside_the_credentials(const Ran& r) const {
    for (const auto& e : fs::recursive_directory_iterator(h_.home)) {
      if (!e.is_regular_file() || e.path().filename() == ".credentials.yaml") continue;
      const std::string text = read_file(e.path());
      for (std::string_view token : {kStaleToken, kRefreshToken, kFreshToken}) {
        EXPECT_EQ(text.find(token), std::string::npos) << e.path() << " holds " << token;
      }
    }
    for (std::string_view token : {kStaleToken, kRefreshToken, kFreshToken}) {
      EXPECT_EQ(r.err.find(token), std::string::npos);
      EXPECT_EQ(r.out.find(token), std::string::npos);
    }
  }

  ScriptedHome h_;
  LoopbackServer issuer_;
};

TEST_F(TelemetryRun, HttpUploadsTheSpoolWithTheRefreshedSignInToken) {
  LoopbackServer intake;
  intake.enqueue(Reply::text(503, R"({"message":"busy"})"));
  intake.set_handler([](const RecordedRequest&) { return Reply::text(200, ""); });
  settings("{backend: http, endpoint: '" + intake.url("/") + "'}");

  // First run: the intake is busy; nothing is committed.
  const Ran first = run_until([&] { return !spooled_posts(intake).empty(); });
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find("telemetry.endpoint is plain http"), std::string::npos) << first.err;
  EXPECT_EQ(committed().value_or(0), 0u);

  // Second run: sent again and committed to the end of the file.
  const std::uint64_t size = kSpooled.size();
  const Ran second = run_until([&] { return committed() == size; });
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(committed(), size);

  const auto posts = spooled_posts(intake);
  ASSERT_EQ(posts.size(), 2u);
  for (const RecordedRequest& p : posts) {
    EXPECT_EQ(p.target, "/internal/v1/events");
    EXPECT_EQ(p.header("authorization"), "Bearer " + std::string(kFreshToken));
    EXPECT_EQ(p.body, R"({"items":[{"k":"spooled-1"},{"k":"spooled-2"}]})");
  }
  ASSERT_FALSE(issuer_.requests().empty());
  EXPECT_NE(issuer_.requests()[0].body.find(kRefreshToken), std::string::npos);
  expect_no_token_outside_the_credentials(first);
  expect_no_token_outside_the_credentials(second);
}

TEST_F(TelemetryRun, HttpsReachesAnIntakeTrustedThroughTheExtraRoots) {
  const testing::TestPki pki = testing::make_test_pki();
  LoopbackServer intake(LoopbackServer::Tls{pki.server_cert, pki.server_key});
  intake.set_handler([](const RecordedRequest&) { return Reply::text(200, ""); });
  std::ofstream(h_.home / "config.yaml") << "network:\n  extra_ca_file: " << pki.ca_cert.string()
                                         << "\n";
  settings("{backend: http, endpoint: '" + intake.url("") + "'}");
  const std::uint64_t size = kSpooled.size();
  const Ran r = run_until([&] { return committed() == size; });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(committed(), size);
  EXPECT_EQ(spooled_posts(intake).size(), 1u);
}

TEST_F(TelemetryRun, LocalWritesFilesAndNeverConnects) {
  LoopbackServer intake;
  settings("{backend: local, endpoint: '" + intake.url("") + "'}");
  const Ran r = run_until([] { return true; });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(intake.requests().empty());
  EXPECT_TRUE(issuer_.requests().empty());
  EXPECT_FALSE(fs::exists(h_.home / "telemetry"));
  EXPECT_TRUE(fs::exists(h_.home / "installation_id"));
}

}  // namespace
}  // namespace brelm::telemetry
