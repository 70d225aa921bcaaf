// The supervisor and manager without a live server: backoff, query URLs,
// transport and auth mismatches, the reconnect task against a server that
// never starts, and the manager's bookkeeping.
#include "mcp/supervisor.h"

#include <gtest/gtest.h>

#include <thread>

#include "log/capture.h"
#include "mcp/manager.h"
#include "mcp/redact.h"
#include "mcp/store_fixture.h"
#include "mcp/test_support.h"
#include "tests/support/loopback_server.h"

namespace brelm::mcp {
namespace {

using namespace std::chrono_literals;
using mcp_client::ConnectionStatus;

// Attempts count from 1 and the wanted delay is initial * 2^(attempt - 1), cut to max: attempt 6
// gives 500 * 32 = 16000, attempt 7 would give 32000 and gets 30000. The table goes on to the edge
// of 64 bits, where a plain shift or product no longer holds the true value.
TEST(Backoff, DelaysDoubleUpToTheCapWithoutOverflow) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t initial, max;
    std::uint32_t attempt;
    std::uint64_t want;
  };
  // An initial delay of 0 stays 0, as doubling cannot raise it. With kMax as the cap, 1 * 2^63
  // still fits and must come out exact, while 3 * 2^63 does not fit and must give the cap, not a
  // wrapped product.
  constexpr Case kCases[] = {
      {500, 30000, 1, 500},     {500, 30000, 2, 1000},   {500, 30000, 6, 16000},
      {500, 30000, 7, 30000},   {500, 30000, 10, 30000}, {0, 30000, 5, 0},
      {40000, 30000, 1, 30000},  // an initial delay above the cap is capped
      {1, 30000, 64, 30000},     {1, 30000, 65, 30000},  // exponent saturates
      {3, kMax, 64, kMax},       // the product overflows: the cap
      {1, kMax, 64, 1ull << 63}, {7, 100, 4000000000u, 100},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(backoff_delay_ms(c.initial, c.max, c.attempt), c.want)
        << c.initial << " " << c.max << " " << c.attempt;
  }
  // The default policy: 500 ms doubling to 30 s.
  std::vector<std::uint64_t> seq;
  // The ten delays are compared as one list, so an exponent that is off by one shows up as a
  // shifted sequence.
  for (std::uint32_t a = 1; a <= 10; ++a) seq.push_back(backoff_delay_ms(500, 30000, a));
  EXPECT_EQ(seq, (std::vector<std::uint64_t>{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000,
                                             30000, 30000}));
}

// The separator depends on the URL: '?' when it has no query, '&' when it has one, nothing when it
// ends in a bare '?'. A second '?' belongs to the query, so "?a?b" goes on with '&'. The
// parameters z and a come out as a, z. Values are encoded byte by byte: a space is %20 and the two
// UTF-8 bytes c3 a9 become %C3%A9.
TEST(UrlWithQuery, AppendsEncodedParametersInKeyOrder) {
  struct Case {
    std::string_view url;
    TextMap params;
    std::string_view want;
  };
  const Case cases[] = {
      {"https://h/mcp", {}, "https://h/mcp"},
      {"https://h/mcp?", {}, "https://h/mcp?"},  // no parameters: untouched
      {"https://h/mcp", {{"key", "a b"}}, "https://h/mcp?key=a%20b"},
      {"https://h/mcp?x=1", {{"k", "v"}}, "https://h/mcp?x=1&k=v"},
      {"https://h/mcp?", {{"k", "v"}}, "https://h/mcp?k=v"},
      {"https://h/mcp", {{"z", "1"}, {"a", "&="}}, "https://h/mcp?a=%26%3D&z=1"},
      {"https://h/mcp?a?b", {{"k", "\xc3\xa9"}}, "https://h/mcp?a?b&k=%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_with_query(c.url, c.params), c.want) << c.url;
}

// Sets the command alone; tests change the settings shared by both transports through common().
config::McpServerConfig stdio_entry(std::string command) {
  config::McpStdioConfig c;
  c.command = std::move(command);
  return config::McpServerConfig{c};
}

// The entry holds the name of the key and not its value. The value is found in the credential
// store under this name, which the fixture's constructor fills.
config::McpAuth api_key(config::ApiKeyPlacement where) {
  config::McpApiKeyAuth key;
  key.key_ref = "SUPERVISOR_TEST_KEY";
  key.placement = std::move(where);
  return config::McpAuth{key};
}

// Gives supervisors a clock that moves only when a test advances it, so backoff is tested without
// waiting it out. GoogleTest builds a new fixture for each test, so time and registrations of one
// test do not reach the next.
class SupervisorTest : public testing::StoreFixture {
 protected:
  // EXPECT and not ASSERT: a fatal assertion returns from its function with a plain return and is
  // not meant for constructors.
  SupervisorTest() {
    EXPECT_TRUE(run(store_->set(cred::CredentialRef{"SUPERVISOR_TEST_KEY"}, "s3cr3t-value")));
  }
  // Each call passes on the same timer_, so timer_->sleepers() counts the waits of all supervisors
  // in a test together.
  SupervisorServices services() {
    return SupervisorServices{store_, registry_, nullptr, rt_.executor(), timer_};
  }
  // For entries that create() must accept: a refusal fails the test and gives null. The error is
  // read only when the check fails, since the streamed message is evaluated only then.
  std::shared_ptr<ConnectionSupervisor> make(std::string name, config::McpServerConfig entry) {
    auto s = ConnectionSupervisor::create(std::move(name), std::move(entry), services());
    EXPECT_TRUE(s) << s.error().message;
    return s ? *s : nullptr;
  }

  std::shared_ptr<async::ManualTimer> timer_ = std::make_shared<async::ManualTimer>();
  tools::ToolRegistry registry_;
};

// A key in a header or a query needs HTTP, a key in the environment needs a process. The mismatch
// shows at start(), which returns the error, and status() keeps the same text. The reconnect
// setting changes only the state that follows: kFailed when off, kReconnecting when on.
TEST_F(SupervisorTest, PreparedAuthThatDoesNotFitTheTransportFailsTheConnect) {
  struct Case {
    bool stdio;
    config::ApiKeyPlacement where;
    bool reconnect;
    std::string_view error;
    ConnectionStatus state;
  };
  const Case cases[] = {
      {true, {config::ApiKeyInHeader{}}, false,
       "config error: headers auth not valid for stdio transport", ConnectionStatus::kFailed},
      {true, {config::ApiKeyInQuery{"k"}}, false,
       "config error: query param auth not valid for stdio transport",
       ConnectionStatus::kFailed},
      {false, {config::ApiKeyInEnv{"K"}}, false,
       "config error: env auth not valid for streamable-http transport",
       ConnectionStatus::kFailed},
      {true, {config::ApiKeyInHeader{}}, true,
       "config error: headers auth not valid for stdio transport",
       ConnectionStatus::kReconnecting},
  };
  for (const auto& c : cases) {
    config::McpServerConfig entry = stdio_entry("true");
    if (!c.stdio) entry = config::McpServerConfig{config::McpHttpConfig{"http://127.0.0.1:9/mcp"}};
    entry.common().auth = api_key(c.where);
    entry.common().reconnect.enabled = c.reconnect;
    auto sup = make("srv", entry);
    auto r = run(sup->start());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    auto st = sup->status();
    EXPECT_EQ(st.status, c.state) << c.error;
    EXPECT_EQ(st.last_error, std::string(c.error));
    EXPECT_EQ(st.transport, c.stdio ? "stdio" : "streamable-http");
    // stop() succeeds after a failed start as well, also for the row left in kReconnecting, and
    // clears the last error along with the state.
    EXPECT_TRUE(run(sup->stop()));
    EXPECT_EQ(sup->status().status, ConnectionStatus::kDisconnected);
    EXPECT_FALSE(sup->status().last_error);
  }
}

// refresh_auth_headers() can answer with headers only. A key placed in the query resolves to a URL
// instead, so the call fails, and the message names the kind of result and not the key. The
// supervisor was not started: a refresh needs no connection.
TEST_F(SupervisorTest, RefreshNamesWhatWasResolvedAndNoValue) {
  config::McpServerConfig entry{config::McpHttpConfig{"http://127.0.0.1:9/mcp"}};
  entry.common().auth = api_key({config::ApiKeyInQuery{"key"}});
  auto sup = make("srv", entry);
  auto r = run(sup->refresh_auth_headers());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "auth error: re-auth did not produce headers (resolved: UrlWithQuery)");

  // The same key placed in a header comes out as a bearer token under Authorization, without a
  // header name being given here.
  entry.common().auth = api_key({config::ApiKeyInHeader{}});
  auto headers = run(make("srv", entry)->refresh_auth_headers());
  ASSERT_TRUE(headers);
  EXPECT_EQ(*headers, (mcp_client::HeaderMap{{"Authorization", "Bearer s3cr3t-value"}}));

  // A strategy that cannot be built: no supervisor at all.
  config::McpServerConfig oauth_stdio = stdio_entry("true");
  // This mismatch is refused by create() itself, earlier than the API key mismatches, which let
  // the supervisor be built and fail its start().
  oauth_stdio.common().auth = config::McpAuth{config::McpOAuthAuth{}};
  // Called directly, because make() would report the expected refusal as a test failure.
  auto refused = ConnectionSupervisor::create("srv", oauth_stdio, services());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "config error: OAuth auth is not valid for stdio transport");
}

TEST_F(SupervisorTest, DisabledEntryStaysDisconnectedWithoutTask) {
  log::ScopedCapture capture{"mcp_client=debug"};
  // The command does not exist, so an attempt to launch it would turn the expected success of
  // start() into an error.
  auto entry = stdio_entry("/nonexistent/server");
  entry.common().enabled = false;
  auto sup = make("off", entry);
  EXPECT_TRUE(run(sup->start()));
  EXPECT_EQ(timer_->sleepers(), 0u);  // no liveness task waits
  auto st = sup->status();
  EXPECT_EQ(st.status, ConnectionStatus::kDisconnected);
  EXPECT_FALSE(st.enabled);
  auto events = capture.events();
  // The capture takes debug events too, so exactly one event means that start() logged the skip
  // and nothing about a connection.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "MCP server disabled -- skipping");
  EXPECT_EQ(events[0].field("server"), "off");
}

// A server that never starts: every attempt waits its backoff delay after
// the liveness pause, and after max_attempts the task gives up.
TEST_F(SupervisorTest, ReconnectTaskBacksOffThenGivesUp) {
  log::ScopedCapture capture{"mcp_client=debug"};
  auto entry = stdio_entry("/nonexistent/server");
  // Reconnect on, first delay 100 ms, cap 250 ms, four attempts. The delays are then 100, 200, 250
  // (400 cut to the cap) and 250.
  entry.common().reconnect = config::ReconnectConfig{true, 100, 250, 4};
  auto sup = make("gone", entry);
  auto first = run(sup->start());
  ASSERT_FALSE(first);
  EXPECT_EQ(sup->status().status, ConnectionStatus::kReconnecting);
  // Each step moves the clock by 1 s, more than the 250 ms cap, so one step covers any backoff
  // delay. The short real pause between steps lets the woken task run before the state is polled
  // again.
  EXPECT_TRUE(testing::advance_until(*timer_, [&] {
    return sup->status().status == ConnectionStatus::kFailed;
  }));
  auto st = sup->status();
  // The counter rises each time the server is found down, before the limit is checked: four times
  // lead to an attempt, the fifth exceeds 4 and gives up. Hence 5 here, but four logged attempts
  // below.
  EXPECT_EQ(st.reconnect_attempts, 5u);
  // The last attempt's error stays; the notice only fills an empty slot.
  EXPECT_EQ(st.last_error, sanitize_error(first.error()));
  std::vector<std::pair<std::string, std::string>> attempts;
  std::size_t gave_up = 0;
  for (const auto& e : capture.events()) {
    if (e.message == "MCP server disconnected -- reconnecting") {
      attempts.emplace_back(*e.field("attempt"), *e.field("delay_ms"));
    }
    // Whatever is logged at error level must be the final notice, so a single failed attempt
    // reported at this level would fail the test.
    if (e.level == log::Level::error) {
      ++gave_up;
      EXPECT_EQ(e.message,
                "MCP server reconnect failed -- giving up after 4 consecutive failed reconnect "
                "attempts (tools unregistered); mcp/reconnect to retry");
    }
  }
  EXPECT_EQ(attempts, (std::vector<std::pair<std::string, std::string>>{
                          {"1", "100"}, {"2", "200"}, {"3", "250"}, {"4", "250"}}));
  EXPECT_EQ(gave_up, 1u);
  // The task has ended: nothing waits on the clock any more.
  EXPECT_TRUE(testing::wait_until([&] { return timer_->sleepers() == 0; }));

  // max_attempts 0: the first detection gives up without an attempt.
  entry.common().reconnect.max_attempts = 0;
  auto none = make("none", entry);
  ASSERT_FALSE(run(none->start()));
  EXPECT_TRUE(testing::advance_until(*timer_, [&] {
    return none->status().status == ConnectionStatus::kFailed;
  }));
  // With a limit of 0 the first detection already exceeds it: the counter reads 1 although nothing
  // was tried.
  EXPECT_EQ(none->status().reconnect_attempts, 1u);
}

// The reconnect task holds its supervisor: stop() returns only once the
// task has ended, whether it waits out its pause or hangs in a request to a
// server that never answers. Nothing of a stopped server lingers, also when
// the runtime ends right after.
TEST_F(SupervisorTest, StopEndsTheReconnectTaskWhereverItWaits) {
  // When pausing, the task waits on a clock that nobody advances, so only stop() can end it.
  // Mid-request, the clock is moved until the reconnect attempt hangs in the server.
  for (const bool mid_request : {false, true}) {
    SCOPED_TRACE(mid_request ? "mid-request" : "pausing");
    brelm::testing::LoopbackServer server;
    brelm::testing::Reply refused;
    refused.close_before_head = true;
    server.enqueue(refused);  // the first connect fails at once
    // Answers what comes after the queued reply. The response head is held back, so the second
    // connect stays open until the client gives it up.
    server.set_handler([](const brelm::testing::RecordedRequest&) {
      brelm::testing::Reply silent;
      silent.stall_before_head = true;
      return silent;
    });
    config::McpServerConfig entry{config::McpHttpConfig{server.url("/mcp")}};
    entry.common().auth = api_key({config::ApiKeyInHeader{}});
    entry.common().reconnect = config::ReconnectConfig{true, 100, 250, 4};
    auto sup = make("srv", entry);
    ASSERT_FALSE(run(sup->start()));
    if (mid_request) {
      // Two requests are the refused first connect and the reconnect that now stalls; only then is
      // the task known to be inside a request.
      ASSERT_TRUE(testing::advance_until(*timer_, [&] { return server.requests().size() == 2; }));
    }
    // Once the test drops its own pointer, the weak one expires only if the task has released its
    // reference too. That must hold right after stop(), so there is no polling here.
    std::weak_ptr<ConnectionSupervisor> weak = sup;
    EXPECT_TRUE(run(sup->stop()));
    sup.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(timer_->sleepers(), 0u);
  }
}

// The manager gets the same services as single supervisors, so timer_ also sees the waits of the
// servers it runs.
class ManagerTest : public SupervisorTest {
 protected:
  std::shared_ptr<McpManager> manager() { return std::make_shared<McpManager>(services()); }
};

TEST_F(ManagerTest, LoadConfigKeepsEqualEntriesAndSkipsInvalidOnes) {
  log::ScopedCapture capture{"mcp_client::manager=debug"};
  auto m = manager();
  auto off = stdio_entry("/nonexistent/a");
  off.common().enabled = false;
  config::McpConfig cfg;
  // The three entries are the same disabled one, so only its name can make "a.bad" invalid. It is
  // skipped and the load still succeeds.
  cfg.servers = {{"b-off", off}, {"a.bad", off}, {"C-up", off}};
  ASSERT_TRUE(run(m->load_config(cfg)));
  auto rows = m->list();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "C-up");  // byte order: upper case first
  EXPECT_EQ(rows[1].name, "b-off");
  // Kept for comparison: an equal handle later means that the supervisor was left alone, a
  // different one that it was replaced.
  auto kept = m->get("b-off");

  // The same configuration again: nothing restarts.
  capture.clear();
  ASSERT_TRUE(run(m->load_config(cfg)));
  EXPECT_EQ(m->get("b-off"), kept);
  for (const auto& e : capture.events()) EXPECT_NE(e.message, "MCP server config changed \u2014 restarting");

  // A changed entry restarts; a dropped one goes.
  auto changed = off;
  // A tool call timeout alone counts as a change, although the command stays the same.
  changed.common().tool_call_timeout_ms = 5;
  cfg.servers = {{"b-off", changed}};
  ASSERT_TRUE(run(m->load_config(cfg)));
  EXPECT_NE(m->get("b-off"), kept);
  EXPECT_FALSE(m->get("C-up"));

  // Errors of the name-taking operations.
  for (auto r : {run(m->remove("x")), run(m->reconnect_server("x")), run(m->set_enabled("x", true)),
                 run(m->sign_out("x")), run(m->auth_complete("x", {}))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "config error: server 'x' not found");
  }
  // The name is looked up before the OAuth clients: an unknown server was reported as not found
  // above, a known one gets as far as the missing clients.
  auto no_clients = run(m->auth_complete("b-off", {}));
  EXPECT_EQ(no_clients.error().message, "not yet implemented: OAuth clients not configured");
  // The entry has no auth, so it resolves to None and there is no flow to start.
  auto flow = run(m->oauth_flow("b-off"));
  EXPECT_EQ(flow.error().message,
            "auth error: server 'b-off' does not require OAuth flow (resolved: None)");
}

TEST_F(ManagerTest, StartupFailuresUnderFailOnStartupError) {
  auto m = manager();
  auto strict = stdio_entry("/nonexistent/server");
  strict.common().fail_on_startup_error = true;
  auto later = stdio_entry("/nonexistent/other");
  // Disabled, so it loads without a process; its row in the list shows that loading went on after
  // the failure of "a".
  later.common().enabled = false;
  config::McpConfig cfg;
  cfg.servers = {{"a", strict}, {"b", later}};
  auto r = run(m->load_config(cfg));
  ASSERT_FALSE(r);
  // The failure names its server, and is not the later server's: that one
  // is loaded all the same; the failed one is left out.
  EXPECT_EQ(r.error().message.rfind(R"(MCP server "a" failed to start: )", 0), 0u) << r.error().message;
  ASSERT_EQ(m->list().size(), 1u);
  EXPECT_EQ(m->list()[0].name, "b");
  // The failed server is no longer in list(), so its name has to be read from here.
  const auto failed = m->failed_required_starts();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].first, "a");
  EXPECT_TRUE(testing::wait_until([&] { return timer_->sleepers() == 0; }));  // its task stopped too

  // Through upsert the server stays, its failure visible.
  ASSERT_FALSE(run(m->upsert("a", strict)));
  ASSERT_EQ(m->list().size(), 2u);
  EXPECT_EQ(m->list()[0].name, "a");  // listed in byte order
  EXPECT_TRUE(m->list()[0].status.last_error);

  // set_enabled restarts only on a change.
  auto before = m->get("a");
  // The server counts as enabled although its start failed, so enabling it again changes nothing
  // and does not retry the start.
  ASSERT_TRUE(run(m->set_enabled("a", true)));
  EXPECT_EQ(m->get("a"), before);
  // Succeeds in spite of fail_on_startup_error: a disabled server is not started, so there is no
  // startup that could fail.
  ASSERT_TRUE(run(m->set_enabled("a", false)));
  EXPECT_NE(m->get("a"), before);
  EXPECT_EQ(m->list()[0].status.status, ConnectionStatus::kDisconnected);
  EXPECT_FALSE(m->list()[0].status.enabled);

  run(m->shutdown());
  EXPECT_TRUE(m->list().empty());
  // The error is the manager's own and not the startup failure that the same entry gave before, so
  // the shutdown check comes ahead of any start.
  auto after = run(m->upsert("a", strict));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "config error: MCP manager is shut down");
}

}  // namespace
}  // namespace brelm::mcp
