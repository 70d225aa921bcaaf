// The streamable-HTTP transport against server-everything and a scripted
// loopback peer.
#include "mcp_client/http_transport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>

#include "async/runtime.h"
#include "async/test_support.h"
#include "log/capture.h"
#include "mcp_client/test_peers.h"
#include "tests/support/loopback_server.h"

namespace brelm::mcp_client {
namespace {

using namespace std::chrono_literals;
namespace t = testing;
using brelm::testing::LoopbackServer;
using brelm::testing::RecordedRequest;
using brelm::testing::Reply;

// Pasted as raw text into the initialize reply by rpc_result(), so it has to stay valid JSON by
// itself.
constexpr std::string_view kInitResult = R"({"protocolVersion":"2025-06-18","capabilities":{}})";

// Builds the reply by joining text: the id is dumped as JSON, so a number stays a number and a
// string keeps its quotes, while `result` goes in unchecked. Id 7 with "{}" gives
// {"jsonrpc":"2.0","id":7,"result":{}}.
std::string rpc_result(const json::Value& id, std::string_view result) {
  return R"({"jsonrpc":"2.0","id":)" + id.dump() + R"(,"result":)" + std::string(result) + "}";
}

// A scripted MCP endpoint: initialize is answered with a session id,
// notifications with 202, everything else by `on_request`.
class HttpTest : public ::testing::Test {
 protected:
  using OnRequest = std::function<Reply(const json::Value& message, const RecordedRequest&)>;

  // Sorts each request by what it holds, so a test scripts just the replies it is about. A
  // client's answer to a server request has an id but no method; it therefore gets past the
  // notification check and lands in on_request.
  void SetUp() override {
    server.set_handler([this](const RecordedRequest& r) {
      auto v = json::Value::parse(r.body);
      // Decided before the body is looked at, because a DELETE without a JSON message would
      // otherwise get the 202 below instead of on_delete's reply.
      if (r.method == "DELETE") return on_delete();
      if (!v || !v->find("id")) return Reply::text(202, "");
      const json::Value* method = v->find("method");
      if (method && method->as_string() == "initialize") {
        return Reply::text(200, rpc_result(*v->find("id"), kInitResult), "application/json")
            .header("mcp-session-id", "s-1");
      }
      // Held while on_request runs, so script() cannot replace the function in the middle of a
      // reply. For the same reason a scripted function must not call script() itself: the mutex is
      // not recursive.
      std::lock_guard lock(mu);
      return on_request ? on_request(*v, r) : Reply::text(500, "unscripted");
    });
  }

  std::shared_ptr<StreamableHttpTransport> make(std::chrono::nanoseconds timeout = 10s,
                                                HeaderMap headers = {},
                                                http_transport::Limits limits = {},
                                                std::string path = "/mcp") {
    auto tr = StreamableHttpTransport::create(rt.executor(), server.url(path), std::move(headers),
                                              timeout, limits);
    // EXPECT and not ASSERT: the fatal form returns without a value, which a function with a
    // result cannot do.
    EXPECT_TRUE(tr);
    return std::move(*tr);
  }
  // The function stays installed until the next call, so whatever it captures by reference has to
  // outlive the last request it may answer.
  void script(OnRequest f) {
    std::lock_guard lock(mu);
    on_request = std::move(f);
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    return async::testing::block_on(rt, std::move(op));
  }
  // Passes over bodies that are not JSON and messages without a method, such as answers to server
  // requests. The order of server.requests() is kept; tests take the last entry as the newest one.
  std::vector<RecordedRequest> posts_of(std::string_view method) {
    std::vector<RecordedRequest> out;
    for (auto& r : server.requests()) {
      auto v = json::Value::parse(r.body);
      if (v && v->find("method") && v->find("method")->as_string() == method) out.push_back(r);
    }
    return out;
  }
  // Matches the whole message text, so rewording a log line in the transport shows up here as a
  // count of 0. Events pile up over a test unless it clears the capture.
  std::vector<log::CapturedEvent> events(std::string_view message) {
    std::vector<log::CapturedEvent> out;
    for (auto& e : capture.events()) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }

  // Members are destroyed in reverse order: rt goes first, then server, and after them the
  // on_request, mu and on_delete that the server's handler uses. Keep server and rt below those
  // three.
  log::ScopedCapture capture{"mcp_client=debug"};
  // The handler calls this without taking mu, so tests replace it between operations and not while
  // a DELETE is under way.
  std::function<Reply()> on_delete = [] { return Reply::text(200, ""); };
  std::mutex mu;
  OnRequest on_request;
  LoopbackServer server;
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
};

// One connected transport goes through the whole table. Each case scripts the reply to a single
// tools/call and names either the error expected or, by leaving it out, the text "ok".
TEST_F(HttpTest, JsonAndEventStreamReplies) {
  auto tr = make();
  ASSERT_TRUE(run(tr->connect()));
  EXPECT_EQ(tr->status(), ConnectionStatus::kConnected);
  EXPECT_EQ(tr->session_id(), "s-1");
  auto notes = posts_of("notifications/initialized");
  ASSERT_EQ(notes.size(), 1u);
  // The notification already carries the id, so the session has to be stored from the initialize
  // reply before this message is built.
  EXPECT_EQ(notes[0].header("mcp-session-id"), "s-1");
  EXPECT_EQ(notes[0].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

  struct Case {
    std::string name;
    std::function<Reply(const json::Value& id)> reply;
    // Compared as a prefix of the message. The {id} and {id+100} marks are filled in after the
    // call, since the request ids go on rising from case to case.
    std::optional<std::string> error;  // else the text "ok"
    bool rediscovery = false;
  };
  auto ok = [](const json::Value& id) {
    return rpc_result(id, R"({"content":[{"type":"text","text":"ok"}]})");
  };
  // An id of the same type that cannot match the request: a call with id 4 is answered for 104.
  auto other = [](const json::Value& id) { return json::Value(id.as_u64() + 100); };
  const Case cases[] = {
      {"json", [&](const json::Value& id) { return Reply::text(200, ok(id), "application/json"); },
       std::nullopt},
      {"json for another id",
       [&](const json::Value& id) { return Reply::text(200, ok(other(id)), "application/json"); },
       "transport error: response id mismatch: expected {id}, got {id+100}"},
      {"sse with event names and CRLF",
       [&](const json::Value& id) {
         // The first event answers another id and has to be passed over. The second has no space
         // after "data:", which must be read just as well as the form with one.
         return Reply::sse({"event: message\r\nid: 1\r\n: comment\r\ndata: " + ok(other(id)) +
                                "\r\n\r\n",
                            "event: message\r\ndata:" + ok(id) + "\r\n\r\n"});
       },
       std::nullopt},
      {"sse split across chunks, notification first",
       [&](const json::Value& id) {
         std::string line = "  data: " + ok(id) + "\n\n";
         Reply r = Reply::sse({});
         r.framing = Reply::Framing::kChunked;
         r.chunk(R"(data: {"jsonrpc":"2.0","method":"notifications/tools/list_changed"})" "\n");
         r.chunk(line.substr(0, 20)).delay(50ms).chunk(line.substr(20));
         return r;
       },
       std::nullopt, true},
      // One event's data lines join with line feeds, as the format says:
      // JSON spread over several lines reads as one message.
      {"sse reply spread over data lines",
       [&](const json::Value& id) {
         // The cuts fall between JSON tokens, where a line feed is mere white space: the first 10
         // bytes are {"jsonrpc" and the next 6 are :"2.0". A cut inside a string would put a raw
         // line feed there and spoil the JSON.
         std::string text = ok(id);
         return Reply::sse({"event: message\r\ndata: " + text.substr(0, 10) + "\r\ndata:" +
                            text.substr(10, 6) + "\r\ndata: " + text.substr(16) + "\r\n\r\n"});
       },
       std::nullopt},
      {"sse reply as pretty JSON",
       [&](const json::Value& id) {
         // One space after "data:" belongs to the event format; the others are indentation inside
         // the JSON.
         return Reply::sse({"data: {\ndata:   \"jsonrpc\": \"2.0\",\ndata:   \"id\": " + id.dump() +
                            ",\ndata:   \"result\": {\"content\": [{\"type\": \"text\", \"text\": "
                            "\"ok\"}]}\ndata: }\n\n"});
       },
       std::nullopt},
      {"sse stream ending before the reply",
       [&](const json::Value& id) {
         // In a JSON body a foreign id is an error at once, as in the second case. In a stream it
         // is passed over, so what fails here is the stream's end without a match.
         return Reply::sse({"data: " + ok(other(id)) + "\n\n"});
       },
       "transport error: SSE stream ended without a response for id {id}"},
      {"upper-case event-stream type",
       [&](const json::Value& id) { return Reply::text(200, "data: " + ok(id) + "\n\n", "TEXT/EVENT-STREAM"); },
       "json-rpc parse error: "},
      {"empty 202", [](const json::Value&) { return Reply::text(202, ""); },
       "json-rpc parse error: "},
      {"batch",
       [&](const json::Value& id) { return Reply::text(200, "[" + ok(id) + "]", "application/json"); },
       "transport error: unparseable response: ["},
      {"json-rpc error",
       [](const json::Value& id) {
         return Reply::text(200,
                            R"({"jsonrpc":"2.0","id":)" + id.dump() +
                                R"(,"error":{"code":-32602,"message":"bad"}})",
                            "application/json");
       },
       "json-rpc error (code -32602): bad"},
      {"result without content",
       [](const json::Value& id) { return Reply::text(200, rpc_result(id, "{}"), "application/json"); },
       "json-rpc parse error: missing field `content`"},
      {"404 with a long body",
       [](const json::Value&) { return Reply::text(404, std::string(600, 'x')); },
       "http status 404: " + std::string(500, 'x') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Atomic because the server's handler stores it while the test's own thread waits in run().
    std::atomic<std::uint64_t> seen_id{0};
    // Refers to c and seen_id, which last for one round. That holds because run() returns only
    // when the call is over and the next round installs its own function.
    script([&](const json::Value& msg, const RecordedRequest& r) {
      EXPECT_EQ(r.header("mcp-session-id"), "s-1");
      EXPECT_EQ(r.header("accept"), "application/json, text/event-stream");
      seen_id = msg.find("id")->as_u64();
      return c.reply(*msg.find("id"));
    });
    auto result = run(tr->call_tool("t", json::Object{}));
    if (!c.error) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(result->content[0].find("text")->as_string(), "ok");
    } else {
      ASSERT_FALSE(result);
      std::string want = *c.error;
      // Replaces the first occurrence of the mark and leaves the text alone when the mark is
      // absent, so both calls below can be made for every error case. For id 4 the mismatch text
      // becomes "expected 4, got 104".
      auto put = [&](std::string_view key, std::uint64_t v) {
        if (auto at = want.find(key); at != std::string::npos) want.replace(at, key.size(), std::to_string(v));
      };
      put("{id+100}", seen_id + 100);
      put("{id}", seen_id);
      EXPECT_TRUE(result.error().message.starts_with(want)) << result.error().message;
    }
    // Asked in every round, the successful and the failing ones. Since the cases after the
    // list_changed notification expect false, taking the flag must also clear it.
    EXPECT_EQ(tr->take_rediscovery_needed(), c.rediscovery);
  }
}

// Checks both sides of the limit: a body of exactly 4194304 bytes is accepted and one byte more is
// refused.
TEST_F(HttpTest, BodyLimitIsExact) {
  auto tr = make();
  ASSERT_TRUE(run(tr->connect()));
  for (std::size_t size : {http_transport::kBodyLimit, http_transport::kBodyLimit + 1}) {
    SCOPED_TRACE(size);
    script([&](const json::Value& msg, const RecordedRequest&) {
      std::string head = R"({"jsonrpc":"2.0","id":)" + msg.find("id")->dump() +
                         R"(,"result":{"content":[{"type":"text","text":")";
      std::string tail = R"("}]}})";
      // The filler makes up the difference, so the whole body and not the text alone has the
      // wanted size. With a one-digit id the head is 68 bytes and the tail 5, which leaves 4194231
      // fill bytes at the limit.
      return Reply::text(200, head + std::string(size - head.size() - tail.size(), 'x') + tail,
                         "application/json");
    });
    auto r = run(tr->call_tool("big", json::Object{}));
    if (size == http_transport::kBodyLimit) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "transport error: response body exceeded 4194304 bytes");
    }
  }
}

// Gives the same answer on every call, success or failure, and counts the calls so that a test can
// tell one refresh from two.
class StaticRefresher : public TransportAuthRefresher {
 public:
  explicit StaticRefresher(McpResult<HeaderMap> answer) : answer_(std::move(answer)) {}
  asio::awaitable<McpResult<HeaderMap>> refresh_auth_headers() override {
    ++calls;
    // Returns a copy, since answer_ is a member; a later refresh finds it unchanged.
    co_return answer_;
  }
  std::atomic<int> calls{0};

 private:
  McpResult<HeaderMap> answer_;
};

// Goes through three situations on one transport: a 401 with no refresher, a refresh whose new
// headers are refused as well, and a refresh that fails. The connect comes before the 401 script,
// and the fixture answers initialize itself in any case.
TEST_F(HttpTest, UnauthorizedIsRefreshedOnce) {
  auto tr = make(10s, {{"Authorization", "Bearer old"}, {"X-Base", "1"}});
  ASSERT_TRUE(run(tr->connect()));
  auto challenge = [](const json::Value&, const RecordedRequest&) {
    // The second of the three values holds the byte 0xff, so it is dropped as a whole, and the
    // challenge expected below joins the first and the third.
    return Reply::text(401, "no")
        .header("www-authenticate", "Bearer realm=\"a\"")
        .header("www-authenticate", "Basic \xff")
        .header("www-authenticate", "Bearer resource_metadata=\"https://x/.well-known\"");
  };
  // Without a refresher: the challenge travels in the error, nothing more is sent.
  script(challenge);
  std::size_t before = server.requests().size();
  auto r = run(tr->call_tool("t", json::Object{}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, McpError::Kind::kAuthExpired);
  EXPECT_EQ(r.error().challenge,
            "Bearer realm=\"a\", Bearer resource_metadata=\"https://x/.well-known\"");
  EXPECT_EQ(server.requests().size(), before + 1);

  auto refresher = std::make_shared<StaticRefresher>(HeaderMap{{"Authorization", "Bearer new"}});
  // X-Base is given again because the refreshed headers are laid over this base and not over the
  // headers in use. Without it the repeated request would lack X-Base.
  tr->set_auth_refresher(refresher, {{"X-Base", "1"}});
  r = run(tr->call_tool("t", json::Object{}));  // 401 twice: no second refresh
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("http status 401: no")) << r.error().message;
  EXPECT_EQ(refresher->calls, 1);
  auto calls = posts_of("tools/call");
  // One call from the part without a refresher, then the refused one and its repeat. The last two
  // entries are therefore the pair to compare.
  ASSERT_GE(calls.size(), 3u);
  const auto& first = calls[calls.size() - 2];
  const auto& second = calls.back();
  EXPECT_EQ(first.header("authorization"), "Bearer old");
  EXPECT_EQ(second.header("authorization"), "Bearer new");
  EXPECT_EQ(second.header("x-base"), "1");
  auto first_id = json::Value::parse(first.body)->find("id")->as_u64();
  // The repeat is a request of its own with the next id, not the same body sent twice.
  EXPECT_EQ(json::Value::parse(second.body)->find("id")->as_u64(), first_id + 1);
  EXPECT_EQ(events("MCP 401 -- auth refreshed, retrying").size(), 1u);

  // A refresher that fails: authentication expired after one WARN.
  tr->set_auth_refresher(std::make_shared<StaticRefresher>(base::Fail(McpError::auth("nope"))), {});
  r = run(tr->call_tool("t", json::Object{}));
  ASSERT_FALSE(r);
  // The caller sees the expired authentication, not the refresher's own error; that one is found
  // only in the log event checked below.
  EXPECT_EQ(r.error().kind, McpError::Kind::kAuthExpired);
  auto warned = events("MCP 401 -- auth refresh failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "auth error: nope");
}

// Follows the session id from the first connect through several disconnects to a new connect. The
// configured headers cover three cases: Accept takes the place of the transport's own value, X-Bad
// is left out for its line feed, and X-Good passes with a byte above ASCII.
TEST_F(HttpTest, HeadersAndSessionLifecycle) {
  auto tr = make(10s, {{"Accept", "application/json"}, {"X-Bad", "a\nb"}, {"X-Good", "v\x80"}});
  ASSERT_TRUE(run(tr->connect()));
  ASSERT_TRUE(run(tr->connect()));  // already connected: nothing sent
  EXPECT_EQ(posts_of("initialize").size(), 1u);
  const RecordedRequest init = posts_of("initialize")[0];
  EXPECT_EQ(init.header("accept"), "application/json");
  EXPECT_EQ(init.header_count("accept"), 1u);
  EXPECT_EQ(init.header_count("x-bad"), 0u);
  EXPECT_EQ(init.header("x-good"), "v\x80");
  EXPECT_EQ(init.header_count("mcp-session-id"), 0u);

  // A reply without the header keeps the id; one with a non-ASCII value is ignored.
  script([](const json::Value& msg, const RecordedRequest&) {
    return Reply::text(200, rpc_result(*msg.find("id"), R"({"tools":[]})"), "application/json")
        .header("mcp-session-id", "bad\xc3\xa9");
  });
  ASSERT_TRUE(run(tr->list_tools()));
  EXPECT_EQ(tr->session_id(), "s-1");

  struct Case {
    int status;
    bool logged;
  };
  // 405 is how a server says that clients may not end sessions, so it counts as an ordinary
  // outcome and is not logged. 204 is a success, and just the 500 leaves a log event.
  for (Case c : {Case{405, false}, Case{500, true}, Case{204, false}}) {
    SCOPED_TRACE(c.status);
    capture.clear();
    // Refers to this round's c. A DELETE added after the loop would need a new on_delete first.
    on_delete = [&] { return Reply::text(c.status, ""); };
    // The first round uses the session opened above. Later rounds find the transport disconnected
    // by the round before and need a new session, or no DELETE would be sent.
    if (tr->status() != ConnectionStatus::kConnected) {
      ASSERT_TRUE(run(tr->connect()));
    }
    // The server keeps the requests of all rounds, so the new DELETE is recognised by the count
    // going up by exactly one.
    std::size_t deletes_before = 0;
    for (auto& r : server.requests()) deletes_before += r.method == "DELETE";
    ASSERT_TRUE(run(tr->disconnect()));
    std::vector<RecordedRequest> deletes;
    for (auto& r : server.requests()) {
      if (r.method == "DELETE") deletes.push_back(r);
    }
    ASSERT_EQ(deletes.size(), deletes_before + 1);
    EXPECT_EQ(deletes.back().header("mcp-session-id"), "s-1");
    EXPECT_EQ(deletes.back().header_count("content-type"), 0u);
    EXPECT_FALSE(tr->session_id());
    EXPECT_EQ(tr->status(), ConnectionStatus::kDisconnected);
    auto logged = events("MCP session DELETE did not succeed (ignored)");
    ASSERT_EQ(logged.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(logged[0].field("status"), "500");
    }
  }
  // Without a session nothing is sent.
  std::size_t before = server.requests().size();
  ASSERT_TRUE(run(tr->disconnect()));
  EXPECT_EQ(server.requests().size(), before);
  // A new connect starts without the old session and continues the ids.
  ASSERT_TRUE(run(tr->connect()));
  auto inits = posts_of("initialize");
  EXPECT_EQ(inits.back().header_count("mcp-session-id"), 0u);
  // Compares the newest initialize with the one before it: the id counter lives as long as the
  // transport and is not reset by a disconnect.
  EXPECT_GT(json::Value::parse(inits.back().body)->find("id")->as_u64(),
            json::Value::parse(inits[inits.size() - 2].body)->find("id")->as_u64());
}

TEST_F(HttpTest, LivenessAndTimeouts) {
  // The three bounds differ (2 s per request, 1 s for the ping, 300 ms for the DELETE), so the
  // duration in a message tells which one ran out.
  http_transport::Limits limits{.ping = 1000ms, .session_delete = 300ms};
  auto tr = make(2s, {}, limits, "/mcp?api_key=s3cret#frag");
  EXPECT_FALSE(run(tr->check_alive()));  // not connected: nothing sent
  EXPECT_TRUE(server.requests().empty());
  ASSERT_TRUE(run(tr->connect()));

  script([](const json::Value& msg, const RecordedRequest&) {
    return Reply::text(200, R"({"jsonrpc":"2.0","id":)" + msg.find("id")->dump() +
                                R"(,"error":{"code":-32601,"message":"Method not found"}})",
                       "application/json");
  });
  EXPECT_TRUE(run(tr->check_alive()));  // an error answer still proves life
  script([](const json::Value&, const RecordedRequest&) {
    Reply r = Reply::text(200, "");
    // The response head is held back, so the ping has nothing to read and its own limit has to end
    // the wait.
    r.stall_before_head = true;
    return r;
  });
  EXPECT_FALSE(run(tr->check_alive()));

  // A reply that keeps trickling keep-alives is cut by the exchange bound.
  script([](const json::Value&, const RecordedRequest&) {
    Reply r = Reply::sse({});
    r.framing = Reply::Framing::kChunked;
    // 400 chunks 50 ms apart last about 20 s. Each one arrives well inside the 2 s allowed for a
    // chunk, so the per-chunk limit never runs out and only the bound on the whole exchange can
    // stop the read.
    for (int i = 0; i < 400; ++i) r.chunk(": keep-alive\n").delay(50ms);
    return r;
  });
  auto listed = run(tr->list_tools());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, "tool call timed out after 2s");

  // The DELETE that times out is logged without the URL's query.
  on_delete = [] {
    Reply r = Reply::text(200, "");
    r.stall_before_head = true;
    return r;
  };
  // Succeeds although the DELETE got no reply: the failure shows in the log alone.
  ASSERT_TRUE(run(tr->disconnect()));
  auto warned = events(
      "MCP session DELETE timed out -- giving up (the session may linger server-side until it "
      "expires)");
  ASSERT_EQ(warned.size(), 1u);
  // The transport was made with a query and a fragment; the logged URL has neither, which keeps
  // the key in the query out of the log.
  EXPECT_EQ(warned[0].field("url"), server.url("/mcp"));
  EXPECT_EQ(warned[0].field("timeout"), "300ms");
}

// Zero means no time at all, not "no limit". The connect fails before any request reaches the
// server, and the status stays at connecting instead of falling back to disconnected.
TEST_F(HttpTest, ZeroTimeoutFailsAtOnce) {
  auto tr = make(0ms);
  auto st = run(tr->connect());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, McpError::Kind::kTimeout);
  EXPECT_EQ(tr->status(), ConnectionStatus::kConnecting);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpTest, ServerRequestsInsideEventStreamsAreAnswered) {
  auto tr = make();
  ASSERT_TRUE(run(tr->connect()));
  script([](const json::Value& msg, const RecordedRequest&) {
    if (!msg.find("method")) return Reply::text(202, "");  // our answers
    // Both server requests come before the reply in the same stream, so the call has to read on
    // past them. Their ids are strings, and the answers must return them as strings.
    return Reply::sse({R"(data: {"jsonrpc":"2.0","id":"p1","method":"ping"})" "\n\n",
                       R"(data: {"jsonrpc":"2.0","id":"r1","method":"roots/list"})" "\n\n",
                       "data: " + rpc_result(*msg.find("id"), R"({"content":[]})") + "\n\n"});
  });
  // An empty content list is a valid result, unlike a result with no content field, which the
  // reply table expects to fail.
  ASSERT_TRUE(run(tr->call_tool("t", json::Object{})));
  std::vector<std::string> answers;
  // The answers are posted in the background and may arrive after the call has returned, hence the
  // polling.
  ASSERT_TRUE(t::wait_until([&] {
    // Every poll goes through all requests again; without the clear, an answer seen twice would be
    // counted twice.
    answers.clear();
    for (auto& r : server.requests()) {
      if (r.body.find("\"result\":{}") != std::string::npos ||
          r.body.find("-32601") != std::string::npos) {
        EXPECT_EQ(r.header("mcp-session-id"), "s-1");
        answers.push_back(r.body);
      }
    }
    return answers.size() == 2;
  }));
  // The two posts may overlap and arrive in either order. The bodies first differ in the id, so
  // sorting puts "p1" before "r1".
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers[0], R"({"jsonrpc":"2.0","id":"p1","result":{}})");
  EXPECT_EQ(answers[1],
            R"({"jsonrpc":"2.0","id":"r1","error":{"code":-32601,"message":"Method not found"}})");
}

// A server that redirects to another origin (were a policy to follow it)
// gets there none of the configured headers: any of them may hold a key.
TEST_F(HttpTest, ARedirectElsewhereCarriesNoConfiguredHeader) {
  brelm::testing::CrossOriginRedirect redirect;
  // The 400 makes the connect fail after the redirect was followed. The test is about what this
  // request carried, not about its outcome.
  redirect.to.set_handler([](const RecordedRequest&) { return Reply::text(400, "not here"); });
  // An empty result lets the redirect go ahead, so this policy follows every one.
  http::RedirectPolicy follow = [](const http::RedirectAttempt&)
      -> base::Result<void, std::string> { return {}; };
  auto tr = StreamableHttpTransport::create(
      rt.executor(), redirect.from.url("/mcp"),
      HeaderMap{{"Authorization", "Bearer tok"}, {"X-Team-Key", "team-secret"}}, 10s, {},
      std::move(follow));
  ASSERT_TRUE(tr);
  EXPECT_FALSE(run((*tr)->connect()).ok());
  const auto arrived = redirect.to.requests();
  // Shows that the redirect really was followed; without an arrival there would be no headers to
  // check.
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_FALSE(arrived[0].header("authorization"));
  EXPECT_FALSE(arrived[0].header("x-team-key"));
  // The request's own headers still travel; it is the configured ones that are withheld.
  EXPECT_EQ(arrived[0].header("content-type"), "application/json");
  // The counter-check: the first server did get the key, so its absence at the second is due to
  // the redirect.
  EXPECT_EQ(redirect.from.requests().at(0).header("x-team-key"), "team-secret");
}

TEST(HttpText, TruncateAndChallenges) {
  // The limit counts characters, not bytes: "h" and the two-byte "é" make 2 characters in 3 bytes,
  // and the cut does not split the "é".
  EXPECT_EQ(http_transport::truncate_chars("h\xc3\xa9llo", 2), "h\xc3\xa9...");
  // Text of exactly the limit's length stays as it is, with no dots added.
  EXPECT_EQ(http_transport::truncate_chars("abc", 3), "abc");
  http::Headers none;
  EXPECT_FALSE(http_transport::read_www_authenticate(none));
  http::Headers empty;
  empty.add("WWW-Authenticate", "");
  EXPECT_FALSE(http_transport::read_www_authenticate(empty));
  auto bad = http_transport::parse_direct_response("{", 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, McpError::Kind::kJsonRpcParse);
  // Well-formed JSON-RPC of the wrong kind is a transport error, while the broken text above is a
  // parse error.
  auto note = http_transport::parse_direct_response(R"({"jsonrpc":"2.0","method":"x"})", 1);
  ASSERT_FALSE(note);
  EXPECT_EQ(note.error().message, "transport error: expected response, got notification");
}

// server-everything over streamable HTTP, bound to loopback by a preload.
class EverythingHttp : public ::testing::Test {
 protected:
  // Without the peer programs the test is skipped, not failed. A skip or a failed ASSERT here also
  // keeps the test body from running, so the body can rely on a usable url.
  void SetUp() override {
    if (auto why = t::peers_missing(); !why.empty()) GTEST_SKIP() << why;
    peer = t::start_everything_http(io);
    ASSERT_FALSE(peer.url.empty()) << peer.error;
    url = peer.url;
  }

  // Declared before peer, which is started with it: members go in reverse order, so io still
  // exists while peer is destroyed.
  boost::asio::io_context io;
  t::EverythingHttpPeer peer;
  std::string url;
  log::ScopedCapture capture{"mcp_client=debug"};
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
};

TEST_F(EverythingHttp, ListsAndCallsTools) {
  auto made = StreamableHttpTransport::create(rt.executor(), url, {}, 30s);
  ASSERT_TRUE(made);
  auto tr = *made;
  ASSERT_TRUE(async::testing::block_on(rt, tr->connect()));
  EXPECT_TRUE(tr->session_id());
  EXPECT_TRUE(async::testing::block_on(rt, tr->check_alive()));
  auto tools = async::testing::block_on(rt, tr->list_tools());
  ASSERT_TRUE(tools) << tools.error().message;
  std::vector<std::string> names;
  for (const auto& d : *tools) names.push_back(d.name);
  // Looks for a few names and not for the exact list, so further tools on the server do no harm.
  for (const char* want : {"echo", "get-env", "get-tiny-image", "get-structured-content"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  auto r = async::testing::block_on(rt, tr->call_tool("echo", json::Value(json::Object{{"message", "hi"}})));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->content[0].find("text")->as_string(), "Echo: hi");
  r = async::testing::block_on(rt, tr->call_tool("get-structured-content",
                                json::Value(json::Object{{"location", "Chicago"}})));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->structured_content);
  r = async::testing::block_on(rt, tr->call_tool("get-tiny-image", json::Value(json::Object{})));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->content.size(), 3u);
  r = async::testing::block_on(rt, tr->call_tool("no-such-tool", json::Value(json::Object{})));
  // A tool the server does not know still gives a successful exchange; the failure is told by
  // is_error inside the result, not by an McpError.
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->is_error);
  ASSERT_TRUE(async::testing::block_on(rt, tr->disconnect()));
  EXPECT_FALSE(tr->session_id());
  // disconnect() reports success even when the DELETE goes wrong, so the log is the place to see
  // that the server accepted it.
  for (const auto& e : capture.events()) {
    EXPECT_NE(e.message, "MCP session DELETE did not succeed (ignored)");
    EXPECT_NE(e.message, "MCP session DELETE failed (ignored)");
  }
}

}  // namespace
}  // namespace brelm::mcp_client
