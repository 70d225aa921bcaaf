// The stdio transport against server-everything and scripted Node servers.
#include "mcp_client/stdio_transport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <thread>

#include "async/runtime.h"
#include "async/test_support.h"
#include "log/capture.h"
#include "mcp_client/test_peers.h"

namespace brelm::mcp_client {
namespace {

using namespace std::chrono_literals;
namespace t = testing;

// Runs the transport against real Node child processes and checks what callers, logs and the
// echoed stderr show of it. A test builds a transport with everything() or fixture() and drives it
// from its own thread through connect(), call() and run(), which block while the workers of `rt`
// run the transport's tasks. Tests that need calls in flight together spawn them on `rt` and join
// them later. Child stderr gathers in `stderr_lines` and log events in `capture`, so effects that
// no call returns are looked up there, often by polling. The last test feeds lines straight to
// process_line and needs no child.
class StdioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writing to a pipe whose reader has gone raises SIGPIPE, which by default ends the process.
    // Ignored, it leaves the write to fail with an error, which ClosedStdinMakesLaterRequestsFail
    // depends on.
    std::signal(SIGPIPE, SIG_IGN);  // as brelm itself does at start
    // A skip in SetUp keeps the test body from running. The check wants the npm packages as well
    // as node, so the fixture tests are skipped along with the server-everything ones.
    if (auto why = t::peers_missing(); !why.empty()) GTEST_SKIP() << why;
  }

  std::shared_ptr<StdioTransport> everything(std::chrono::nanoseconds timeout = 30s,
                                             process::Environment env = t::peer_env(),
                                             std::shared_ptr<async::Timer> timer = nullptr) {
    return StdioTransport::create(rt.executor(), "node", {t::everything_script(), "stdio"},
                                  std::nullopt, std::move(env), timeout, quiet(),
                                  std::move(timer));
  }
  std::shared_ptr<StdioTransport> fixture(std::string mode,
                                          std::chrono::nanoseconds timeout = 30s,
                                          std::shared_ptr<async::Timer> timer = nullptr) {
    return StdioTransport::create(rt.executor(), "node", {t::fixture("stdio_server.js"), mode},
                                  std::nullopt, t::peer_env(), timeout, quiet(), std::move(timer));
  }
  // Waits until `n` requests wait on `timer` for their reply.
  static bool waiting(const async::ManualTimer& timer, std::size_t n) {
    // A request that sleeps on the timer has reached its wait for the reply. The count must match
    // exactly, so a test names the number of requests it expects to be waiting at that moment.
    return t::wait_until([&] { return timer.sleepers() == n; });
  }
  // A call whose time-out `timer` lets pass once the call waits.
  McpResult<McpToolResult> call_timing_out(const std::shared_ptr<StdioTransport>& tr,
                                           async::ManualTimer& timer, std::string name,
                                           json::Object args, std::chrono::nanoseconds timeout) {
    // The order matters: the call must be asleep on the timer before the time moves. Advanced
    // earlier, the time would pass with nobody waiting, and the call would then wait for an
    // advance that never comes.
    auto pending = rt.spawn(tr->call_tool(std::move(name), json::Value(std::move(args))));
    EXPECT_TRUE(waiting(timer, 1));
    timer.advance(timeout);
    auto r = run(pending.join());
    // Joining gives two layers: the outer one says whether the task ran to its end, the inner one
    // is the call's own result. A failed task is turned into a transport error so that callers
    // have one layer to check.
    if (!r) return base::Fail(McpError::transport("the call's task failed"));
    return std::move(*r);
  }
  stdio::StderrSink quiet() {
    return [this](std::string_view line) {
      // The sink is called from the stderr echo, on a runtime thread, while the test reads the
      // lines from its own thread. Both sides take `mu`, and echoed() hands out a copy so that no
      // lock is held while a test compares.
      std::lock_guard lock(mu);
      stderr_lines.emplace_back(line);
    };
  }
  std::vector<std::string> echoed() {
    std::lock_guard lock(mu);
    return stderr_lines;
  }

  void TearDown() override {
    // A passing test prints nothing; a failing one dumps the captured events and the child's
    // stderr, which the quiet sink had kept off the console.
    if (!HasFailure()) return;
    for (const auto& e : capture.events()) {
      std::string fields;
      for (const auto& f : e.fields) fields += " " + f.key + "=" + f.value.text();
      // Cut to 300 characters per event, because some tests move lines of several MiB and a field
      // could carry much of one.
      std::fprintf(stderr, "event: %s%s\n", e.message.c_str(), fields.substr(0, 300).c_str());
    }
    for (const auto& l : echoed()) std::fprintf(stderr, "stderr: %s", l.c_str());
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    // Blocks the test thread until the operation is done, so two operations passed through here
    // never overlap when called from one thread.
    return async::testing::block_on(rt, std::move(op));
  }
  McpStatus connect(const std::shared_ptr<StdioTransport>& tr) { return run(tr->connect()); }
  McpResult<McpToolResult> call(const std::shared_ptr<StdioTransport>& tr, std::string name,
                                json::Value args = json::Object{}) {
    return run(tr->call_tool(std::move(name), std::move(args)));
  }
  // Looks at the first content item alone. No content, no "text" or a "text" that is not a string
  // all give an empty string, so a wrong reply shows as a failed comparison rather than a crash.
  static std::string text_of(const McpToolResult& r) {
    if (r.content.empty()) return {};
    const json::Value* text = r.content[0].find("text");
    return text && text->is_string() ? text->as_string() : std::string();
  }

  log::ScopedCapture capture{"mcp_client=debug"};
  std::mutex mu;
  std::vector<std::string> stderr_lines;
  // Declared last and so destroyed first: the runtime goes before the lines, the mutex and the
  // capture that its tasks write to.
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
};

TEST_F(StdioTest, EverythingServerListsAndCallsTools) {
  process::Environment env = t::peer_env();
  // The space and the tab would be split or altered if the environment passed through a shell on
  // its way to the child; the get-env check below expects them back unchanged.
  env["BRELM_MARK"] = "a b\tc";
  auto tr = everything(30s, env);
  EXPECT_EQ(tr->status(), ConnectionStatus::kDisconnected);
  EXPECT_FALSE(tr->is_alive());
  EXPECT_FALSE(tr->take_rediscovery_needed());

  ASSERT_TRUE(connect(tr));
  EXPECT_EQ(tr->status(), ConnectionStatus::kConnected);
  EXPECT_TRUE(tr->is_alive());
  EXPECT_TRUE(run(tr->check_alive()));
  auto pid = tr->child_pid();
  ASSERT_TRUE(connect(tr));  // already connected: nothing happens
  // The same pid shows that the second connect() kept the running child instead of starting
  // another.
  EXPECT_EQ(tr->child_pid(), pid);

  auto tools = run(tr->list_tools());
  ASSERT_TRUE(tools) << tools.error().message;
  std::vector<std::string> names;
  for (const auto& d : *tools) names.push_back(d.name);
  for (const char* want : {"echo", "get-env", "get-tiny-image", "get-structured-content",
                           "trigger-long-running-operation"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  const McpToolDef& echo = *std::find_if(tools->begin(), tools->end(),
                                         [](const McpToolDef& d) { return d.name == "echo"; });
  EXPECT_TRUE(echo.description);
  ASSERT_TRUE(echo.input_schema);
  EXPECT_TRUE(echo.input_schema->find("properties")->find("message"));

  // The first list admits names by pattern and the second takes names out again: "get-env" matches
  // "get-*" but must still be dropped, while "get-tiny-image" may stay.
  config::McpToolGate gate{std::vector<std::string>{"get-*", "echo"}, {"get-env"}};
  for (const auto& kept : tool_gate_filter(*tools, gate)) {
    EXPECT_TRUE(kept.name == "echo" || (kept.name.starts_with("get-") && kept.name != "get-env"));
  }

  // The list_changed the server sends around initialized counts once.
  ASSERT_TRUE(t::wait_until([&] { return tr->take_rediscovery_needed(); }));
  EXPECT_FALSE(tr->take_rediscovery_needed());

  auto r = call(tr, "echo", json::Object{{"message", "hi"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->is_error);
  EXPECT_EQ(text_of(*r), "Echo: hi");

  r = call(tr, "get-tiny-image");
  ASSERT_TRUE(r) << r.error().message;
  bool has_image = false;
  for (const auto& item : r->content) {
    if (item.find("type") && item.find("type")->as_string() == "image") has_image = true;
  }
  EXPECT_TRUE(has_image);

  r = call(tr, "get-structured-content", json::Object{{"location", "New York"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->is_error);
  ASSERT_TRUE(r->structured_content);
  EXPECT_TRUE(r->structured_content->is_object());

  // An unknown tool is the server's own answer, so the call itself succeeds and the failure is in
  // `is_error`. Only transport, time-out and protocol failures make `r` an error.
  r = call(tr, "no-such-tool");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->is_error);

  r = call(tr, "get-env");
  ASSERT_TRUE(r) << r.error().message;
  auto seen = json::Value::parse(text_of(*r));
  ASSERT_TRUE(seen);
  json::Object want;
  for (const auto& [k, v] : env) want.insert_or_assign(k, v);
  // Compares the whole object, not just the mark: the child must see exactly PATH and BRELM_MARK,
  // so a variable inherited from the test process would fail here.
  EXPECT_EQ(*seen, json::Value(want));

  ASSERT_TRUE(run(tr->disconnect()));
  EXPECT_EQ(tr->status(), ConnectionStatus::kDisconnected);
  EXPECT_FALSE(tr->is_alive());
  r = call(tr, "echo", json::Object{{"message", "x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "not connected: stdio transport not connected");
  ASSERT_TRUE(run(tr->disconnect()));  // twice is fine
}

// On a manual timer: the call's time-out passes when the test says so,
// however long the server takes to start on a busy machine.
TEST_F(StdioTest, LongCallTimesOutAndDisconnectEndsWaitingCalls) {
  auto timer = std::make_shared<async::ManualTimer>();
  auto tr = everything(3s, t::peer_env(), timer);
  ASSERT_TRUE(connect(tr));
  json::Object slow{{"duration", 30}, {"steps", 2}};
  auto r = call_timing_out(tr, *timer, "trigger-long-running-operation", slow, 3s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "tool call timed out after 3s");
  EXPECT_TRUE(tr->is_alive());  // a time-out leaves the connection as it was

  auto pending = rt.spawn(tr->call_tool("trigger-long-running-operation", slow));
  // Without this wait disconnect() could run before the call is under way, and the call would end
  // with "not connected" instead of the closed channel expected below. The timer is not advanced
  // again, so only disconnect() can end this call.
  ASSERT_TRUE(waiting(*timer, 1));
  ASSERT_TRUE(run(tr->disconnect()));
  auto ended = run(pending.join());
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().message, "transport error: request channel closed (child died?)");
}

TEST_F(StdioTest, IdsStartAtOneAndContinueAfterReconnect) {
  auto tr = fixture("echo");
  ASSERT_TRUE(connect(tr));
  auto r = call(tr, "id");
  ASSERT_TRUE(r);
  EXPECT_EQ(text_of(*r), "2");  // initialize had 1
  ASSERT_TRUE(run(tr->disconnect()));
  ASSERT_TRUE(connect(tr));
  r = call(tr, "id");
  ASSERT_TRUE(r);
  // The counter belongs to the transport and not to the connection: the second initialize took 3,
  // so this call has 4 and the next one 5.
  EXPECT_EQ(text_of(*r), "4");
  // A call holds the transport: dropping the last handle meanwhile is safe.
  auto pending = rt.spawn(tr->call_tool(std::string("id"), json::Value(json::Object{})));
  tr.reset();
  auto last = run(pending.join());
  ASSERT_TRUE(last && *last);
  EXPECT_EQ(text_of(**last), "5");
}

TEST_F(StdioTest, ListingFollowsCursorsUpToTheLimit) {
  auto pages = fixture("pages");
  ASSERT_TRUE(connect(pages));
  auto tools = run(pages->list_tools());
  ASSERT_TRUE(tools) << tools.error().message;
  ASSERT_EQ(tools->size(), 3u);
  EXPECT_EQ((*tools)[0].name, "p1");
  EXPECT_EQ((*tools)[2].name, "p3");

  auto endless = fixture("endless");
  ASSERT_TRUE(connect(endless));
  tools = run(endless->list_tools());
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error().message,
            "transport error: tools/list exceeded 1000 pages -- server keeps returning nextCursor");
  // The server's count equals the page limit, so the client stopped without asking for page 1001.
  // That the call works at all shows that a failed listing leaves the connection usable.
  auto count = call(endless, "count");
  ASSERT_TRUE(count);
  EXPECT_EQ(text_of(*count), "1000");
}

TEST_F(StdioTest, RepliesInReverseOrderReachTheirCallers) {
  auto tr = fixture("reverse");
  ASSERT_TRUE(connect(tr));
  std::vector<async::JoinHandle<McpResult<McpToolResult>>> calls;
  for (int i = 0; i < 3; ++i) {
    // Spawned rather than run one by one: the server holds its replies until three calls have
    // come, so waiting for the first alone would never end before its time-out. Each call expects
    // its own tag back, which holds only if replies are matched by id and not by arrival.
    calls.push_back(rt.spawn(tr->call_tool("tag", json::Object{{"hold", 3}, {"tag", i}})));
  }
  for (int i = 0; i < 3; ++i) {
    auto r = run(calls[i].join());
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(text_of(**r), std::to_string(i));
  }
}

TEST_F(StdioTest, ServerRequestsAreAnswered) {
  auto tr = fixture("ping");
  ASSERT_TRUE(connect(tr));
  std::string answers;
  ASSERT_TRUE(t::wait_until([&] {
    auto r = call(tr, "answers");
    answers = r ? text_of(*r) : "";
    // The two answers are joined by one newline, so a count of 1 means both have arrived. They
    // travel through the writer queue beside our own calls, hence the repeated asking.
    return std::count(answers.begin(), answers.end(), '\n') == 1;
  }));
  EXPECT_EQ(answers,
            R"({"jsonrpc":"2.0","id":"p1","result":{}})"
            "\n"
            R"({"jsonrpc":"2.0","id":"r1","error":{"code":-32601,"message":"Method not found"}})");
}

TEST_F(StdioTest, LineLimitEndsTheReader) {
  auto tr = fixture("bigline");
  ASSERT_TRUE(connect(tr));
  // A reply line of exactly the limit still passes. The text is a little shorter than the line,
  // since the JSON around it takes up to 100 bytes.
  auto r = call(tr, "big", json::Object{{"size", stdio::kMaxLineBytes}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_GT(text_of(*r).size(), stdio::kMaxLineBytes - 100);
  // One byte over the limit ends the reader, and with it the connection, so the waiting call sees
  // its channel closed rather than a time-out.
  r = call(tr, "big", json::Object{{"size", stdio::kMaxLineBytes + 1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "transport error: request channel closed (child died?)");
  // Read without polling, so the transport must already be marked as down by the time the waiting
  // call fails. A reader that emptied the table first and set the state afterwards would make
  // these checks flaky.
  EXPECT_EQ(tr->status(), ConnectionStatus::kDisconnected);
  EXPECT_FALSE(tr->is_alive());
  EXPECT_FALSE(run(tr->check_alive()));
  bool logged = false;
  for (const auto& e : capture.events()) {
    if (e.message == "mcp stdio: read error") {
      logged = true;
      EXPECT_EQ(e.field("error"), "line exceeded 4194304 bytes without a newline");
    }
  }
  EXPECT_TRUE(logged);
  ASSERT_TRUE(run(tr->disconnect()));
}

TEST_F(StdioTest, StderrEchoIsRateLimited) {
  auto tr = fixture("stderr");
  ASSERT_TRUE(connect(tr));
  (void)call(tr, "exit");
  // The first 20 lines pass and the other 5 are folded into one closing note, which makes 21
  // entries.
  ASSERT_TRUE(t::wait_until([&] { return echoed().size() == 21; }));
  auto lines = echoed();
  EXPECT_EQ(lines[0], "mcp stdio: server stderr: line 1\n");
  EXPECT_EQ(lines[19], "mcp stdio: server stderr: line 20\n");
  EXPECT_EQ(lines[20], "mcp stdio: stderr rate limit \u2014 5 lines suppressed (final)\n");
}

// A child that exited on its own: a later call fails at once with the
// transport's error instead of waiting out its two minutes.
TEST_F(StdioTest, CallsAfterTheChildExitedFailAtOnce) {
  auto tr = fixture("stderr", 120s);
  ASSERT_TRUE(connect(tr));
  (void)call(tr, "exit");
  // The exit is noticed only when the reader sees the end of stdout, some time after the call
  // returns, so the test waits for the state to change before it makes the next call.
  ASSERT_TRUE(t::wait_until([&] { return !tr->is_alive(); }));
  auto r = call(tr, "id");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "not connected: stdio transport not connected");
  ASSERT_TRUE(connect(tr));  // a new child serves again
  EXPECT_TRUE(call(tr, "id"));
  ASSERT_TRUE(run(tr->disconnect()));
}

TEST_F(StdioTest, ClosedStdinMakesLaterRequestsFail) {
  auto tr = StdioTransport::create(rt.executor(), "node",
                                   {t::fixture("stdio_server.js"), "closestdin"}, std::nullopt,
                                   t::peer_env(), 3s, quiet());
  ASSERT_TRUE(connect(tr));
  std::string last;
  // A closed stdin shows only when the writer tries to write to it, so the first calls may end in
  // some other way. The loop repeats until the queue itself is reported closed.
  ASSERT_TRUE(t::wait_until([&] {
    auto r = call(tr, "id");
    last = r ? "ok" : r.error().message;
    return last.find("queue channel closed") != std::string::npos;
  })) << last;
  EXPECT_EQ(last,
            "transport error: stdin writer queue channel closed \u2014 child not reading stdin?");
  int warnings = 0;
  for (const auto& e : capture.events()) {
    warnings += e.message == "mcp stdio: stdin write failed \u2014 child gone?";
  }
  // The writer stops at its first failed write, so there is one warning however many calls the
  // loop above made.
  EXPECT_EQ(warnings, 1);
}

TEST_F(StdioTest, DisconnectAndDropKillTheWholeGroup) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "disconnected");
    auto tr = fixture("stubborn");
    ASSERT_TRUE(connect(tr));
    auto r = call(tr, "pids");
    ASSERT_TRUE(r);
    pid_t child = 0, grandchild = 0;
    ASSERT_EQ(std::sscanf(text_of(*r).c_str(), "%d %d", &child, &grandchild), 2);
    // The grandchild must be running at this point, or its absence later would prove nothing about
    // the group kill.
    ASSERT_FALSE(t::process_gone(grandchild));
    if (drop) {
      tr.reset();
    } else {
      ASSERT_TRUE(run(tr->disconnect()));
      // Checked without polling: disconnect() must not return before the child itself is gone. The
      // grandchild is not a child of this process, and the drop path has nothing to await, so the
      // check after this one polls.
      EXPECT_TRUE(t::process_gone(child));
    }
    EXPECT_TRUE(t::wait_until([&] { return t::process_gone(child) && t::process_gone(grandchild); }));
  }
}

// The server holds the first call until a second one comes, and answers
// both, the second first; the first has timed out by then (on a manual
// timer), so its reply finds no request waiting.
TEST_F(StdioTest, LateReplyIsLoggedAsUnknown) {
  auto timer = std::make_shared<async::ManualTimer>();
  auto tr = fixture("reverse", 1500ms, timer);
  ASSERT_TRUE(connect(tr));
  auto r = call_timing_out(tr, *timer, "held", {{"hold", 2}, {"tag", "late"}}, 1500ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "tool call timed out after 1.5s");
  // This second call releases the held one and is answered first. The manual timer stands still
  // from here on, so it cannot time out.
  auto released = call(tr, "release", json::Object{{"hold", 2}, {"tag", "on time"}});
  ASSERT_TRUE(released);
  EXPECT_EQ(text_of(*released), "on time");
  EXPECT_TRUE(t::wait_until([&] {
    for (const auto& e : capture.events()) {
      // Initialize had id 1, so the timed-out call has 2 and the releasing one 3. The late reply
      // comes after the one just received, which is why the log is polled.
      if (e.message == "mcp stdio: response for unknown request id") return e.field("id") == "2";
    }
    return false;
  }));
  EXPECT_TRUE(tr->is_alive());
}

TEST_F(StdioTest, HandshakeOutcomes) {
  auto old = fixture("oldversion");
  ASSERT_TRUE(connect(old));
  int warnings = 0;
  for (const auto& e : capture.events()) {
    warnings += e.message == "mcp stdio: server negotiated a different protocol version";
  }
  // A different protocol version is only warned about; connect() succeeded above.
  EXPECT_EQ(warnings, 1);

  // A zero time-out fails initialize at once; the child runs until disconnect.
  auto zero = fixture("echo", 0ms);
  auto st = connect(zero);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, McpError::Kind::kTimeout);
  // A failed handshake is not rolled back: the status stays at kConnecting, and is_alive() is true
  // because the child still runs, until disconnect() resets both.
  EXPECT_EQ(zero->status(), ConnectionStatus::kConnecting);
  EXPECT_TRUE(zero->is_alive());
  ASSERT_TRUE(run(zero->disconnect()));
  EXPECT_EQ(zero->status(), ConnectionStatus::kDisconnected);
}

TEST_F(StdioTest, CommandsAreCheckedBeforeStart) {
  // A regular file without execute permission passes the check and fails
  // to start.
  std::string plain = ::testing::TempDir() + "brelm-mcp-not-executable";
  { std::ofstream(plain) << "#!/bin/sh\n"; }
  std::filesystem::permissions(plain, std::filesystem::perms::owner_read |
                                          std::filesystem::perms::owner_write);
  struct Case {
    std::string command;
    std::string error;
  };
  // Two stages fail here, told apart by their texts. "Failed to resolve" comes before any start:
  // an empty command, a path with a slash that is not absolute, or an absolute path that is
  // missing or a directory. "Failed to spawn" comes from the start itself, which is also where a
  // bare name that PATH does not have is found out.
  const Case cases[] = {
      {"", "transport error: failed to resolve stdio command: command must be non-empty"},
      {"bin/server",
       "transport error: failed to resolve stdio command: command \"bin/server\" is a relative "
       "path; use an absolute path or a bare PATH name"},
      {"./server",
       "transport error: failed to resolve stdio command: command \"./server\" is a relative "
       "path; use an absolute path or a bare PATH name"},
      {"/no/such/server",
       "transport error: failed to resolve stdio command: command \"/no/such/server\" is not an "
       "executable file"},
      {"/tmp",
       "transport error: failed to resolve stdio command: command \"/tmp\" is not an executable "
       "file"},
      {plain, "transport error: failed to spawn '" + plain + "': Permission denied"},
      {"brelm-no-such-program",
       "transport error: failed to spawn 'brelm-no-such-program': No such file or directory"},
  };
  for (const Case& c : cases) {
    auto tr = StdioTransport::create(rt.executor(), c.command, {}, std::nullopt, t::peer_env(),
                                     1s, quiet());
    auto st = connect(tr);
    ASSERT_FALSE(st) << c.command;
    EXPECT_EQ(st.error().message, c.error);
    EXPECT_EQ(tr->status(), ConnectionStatus::kConnecting);
    ASSERT_TRUE(run(tr->disconnect()));
  }
}

// Many callers on one transport while it is torn down and reconnected:
// every call ends with its own reply or a clean error (run under TSAN).
TEST_F(StdioTest, ConcurrentCallsAcrossDisconnect) {
  auto tr = fixture("echo");
  ASSERT_TRUE(connect(tr));
  for (int round = 0; round < 3; ++round) {
    std::vector<async::JoinHandle<McpResult<McpToolResult>>> calls;
    for (int i = 0; i < 200; ++i) {
      calls.push_back(rt.spawn(tr->call_tool(std::string("echo"), json::Value(json::Object{{"n", i}}))));
    }
    // Spawned while the 200 calls are still running, so a call may be finished, waiting for its
    // reply or not yet sent when the connection goes down.
    auto down = rt.spawn(tr->disconnect());
    for (int i = 0; i < 200; ++i) {
      auto r = run(calls[i].join());
      ASSERT_TRUE(r);
      if (*r) {
        // The server echoes the arguments, so the number proves that the reply belongs to this
        // very call: call 7 must get {"n":7}.
        EXPECT_EQ(text_of(**r), "{\"n\":" + std::to_string(i) + "}");
      } else {
        const std::string& m = r->error().message;
        // The clean endings: the call was waiting when the table was emptied, it started after the
        // teardown, or it failed to put its line on the writer queue. The last is matched by its
        // beginning only, since the rest of the text varies with the cause.
        EXPECT_TRUE(m == "transport error: request channel closed (child died?)" ||
                    m == "not connected: stdio transport not connected" ||
                    m.starts_with("transport error: stdin writer queue"))
            << m;
      }
    }
    // The disconnect must be over before the next connect(); still running, it could tear down the
    // new connection instead of the old one.
    ASSERT_TRUE(run(down.join()));
    EXPECT_EQ(tr->status(), ConnectionStatus::kDisconnected);
    ASSERT_TRUE(connect(tr));
  }
  ASSERT_TRUE(run(tr->disconnect()));
}

// One stdout line at a time, without a child: what is delivered, flagged,
// answered or only logged.
TEST(ProcessLine, DeliversFlagsAndLogs) {
  log::ScopedCapture capture{"mcp_client=debug"};
  stdio::Shared shared;
  auto queue = async::channel<std::string>(2);
  // The channel takes the place of the stdin writer, so a line that process_line sends to the
  // server stays here to be read.
  shared.writer = queue.first;
  auto waiter = async::oneshot_channel<JsonRpcResponse>();
  shared.pending.insert(7, std::move(waiter.first));

  struct Case {
    std::string_view line;
    std::optional<std::string_view> logged;  // the one event it leaves, if any
  };
  // The cases run in order on one Shared, so what they leave behind adds up for the checks after
  // the loop. They also vary the line ends: "\n", "\r\n", none, and blanks around the JSON must
  // all be accepted. "[1,2]" is valid JSON but no message, so it is logged like "not json".
  const Case cases[] = {
      {"\n", std::nullopt},
      {"   \t \r\n", std::nullopt},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n", std::nullopt},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\r\n",
       "mcp: tools/list_changed notification -- flagging re-discovery"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}",
       "mcp: tools/list_changed notification -- flagging re-discovery"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n", "mcp: unhandled notification"},
      {"not json\n", "mcp stdio: unparseable message"},
      {"[1,2]\n", "mcp stdio: unparseable message"},
      {"\xff\xfe\n", "mcp stdio: invalid UTF-8 line from server"},
      {"{\"jsonrpc\":\"2.0\",\"id\":99,\"result\":{}}\n", "mcp stdio: response for unknown request id"},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"p1\",\"method\":\"ping\"}\n", std::nullopt},
      {"  {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"ok\":true}}  \n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Cleared before each line, so the exact count below covers this line alone and an extra event
    // fails the case too.
    capture.clear();
    stdio::process_line(c.line, shared);
    auto events = capture.events();
    ASSERT_EQ(events.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(events[0].message, *c.logged);
    }
  }
  // Two list_changed before anyone looks: raised once.
  EXPECT_TRUE(shared.rediscovery.exchange(false));
  // The ping was answered through the writer queue.
  auto answer = queue.second.try_recv();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "{\"jsonrpc\":\"2.0\",\"id\":\"p1\",\"result\":{}}\n");
  // The waiter got its reply, and the table forgot it.
  auto reply = waiter.second.try_recv();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result, json::Value(json::Object{{"ok", true}}));
  EXPECT_EQ(shared.pending.size(), 0u);
  // A reply whose waiter gave up is dropped with a note.
  auto gone = async::oneshot_channel<JsonRpcResponse>();
  shared.pending.insert(8, std::move(gone.first));
  // The waiter gives up but its entry stays in the table, so id 8 is still found and the delivery
  // fails. That gives a different event from id 99 above, which had no entry at all.
  gone.second.close();
  capture.clear();
  stdio::process_line("{\"jsonrpc\":\"2.0\",\"id\":8,\"result\":{}}", shared);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message, "mcp stdio: response for cancelled request");
}

}  // namespace
}  // namespace brelm::mcp_client
