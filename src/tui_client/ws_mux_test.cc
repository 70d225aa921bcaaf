// The multiplexer client and the backend client over it, against the
// scripted WebSocket peer of tests/support: the frames on the wire byte
// for byte, the routing of what comes in, the connection set-up and its
// failures, reconnection and the session requests.
#include "tui_client/ws_mux.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "async/test_support.h"
#include "tests/support/ws_peer.h"
#include "tui_client/http_ws_client.h"
#include "tui_client/session_requests.h"
#include "tui_client/test_support.h"

namespace brelm::tui_client {
namespace {

using namespace std::chrono_literals;
using brelm::testing::LoopbackServer;
using brelm::testing::WsPeer;
using Kind = WsPeer::Message::Kind;

// Bad text is recorded as a test failure and yields null, so the caller goes on and its comparison
// fails too.
json::Value parse(std::string_view text) {
  auto v = json::Value::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// The arguments go in as zeta, alpha and come out sorted, at the nested level too. Null arguments
// are written as null, not left out, and the largest 64-bit id keeps every digit, which a detour
// through a double would lose.
TEST(MuxFrames, OpenAndCancelAreCompactWithSortedKeys) {
  EXPECT_EQ(stream_open("session/follow", parse(R"({"zeta":2,"alpha":[1,2]})"), 1).dump(),
            R"({"args":{"alpha":[1,2],"zeta":2},"endpoint":"session/follow","stream_id":1})");
  EXPECT_EQ(stream_open("session/state", parse("{}"), 2).dump(),
            R"({"args":{},"endpoint":"session/state","stream_id":2})");
  EXPECT_EQ(stream_open("x", json::Value(), 3).dump(),
            R"({"args":null,"endpoint":"x","stream_id":3})");
  EXPECT_EQ(stream_cancel(18446744073709551615ull).dump(),
            R"({"stream_id":18446744073709551615})");
}

// Only the leading "http" becomes "ws", so the host "httpbin" keeps its name, and "https" turns
// into "wss" because its last letter stays.
TEST(MuxFrames, MuxUrlReplacesTheFirstHttpOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/api/mux"},
      {"http://[::1]:9", "ws://[::1]:9/api/mux"},
      {"http://httpbin:1", "ws://httpbin:1/api/mux"},
      {"https://h:1", "wss://h:1/api/mux"},  // which then fails to connect: no TLS here
  };
  for (const auto& [base, url] : cases) EXPECT_EQ(HttpWsClient::mux_url(base), url);
}

// The limits of a valid id: 0 and 2^64-1 pass, 2^64 does not. 1.0 and 1e2 are whole numbers in
// value but are written as floating point, so they are refused. An array around a good object, or
// two objects in one text, is refused as well.
TEST(MuxFrames, OnlyObjectsWithAnUnsignedStreamIdAreRouted) {
  const std::pair<std::string_view, std::optional<uint64_t>> cases[] = {
      {R"({"stream_id":3,"type":"event","event":{"seq":1}})", 3},
      {R"({"stream_id":0})", 0},
      {R"({"stream_id":18446744073709551615})", 18446744073709551615ull},
      {R"({"ok":false,"error":{"code":"gateway/bad-request","message":"m"}})", std::nullopt},
      {R"({"stream_id":-1})", std::nullopt},
      {R"({"stream_id":1.0})", std::nullopt},
      {R"({"stream_id":1e2})", std::nullopt},
      {R"({"stream_id":"3"})", std::nullopt},
      {R"({"stream_id":18446744073709551616})", std::nullopt},
      {R"({"stream_id":null})", std::nullopt},
      {R"([{"stream_id":1}])", std::nullopt},
      {R"(not json)", std::nullopt},
      {R"({"stream_id":1} {"stream_id":2})", std::nullopt},
  };
  for (const auto& [text, id] : cases) {
    SCOPED_TRACE(text);
    auto routed = parse_routed(text);
    ASSERT_EQ(routed.has_value(), id.has_value());
    // For a refused text the absence checked above is the whole test; there is no frame to look
    // into.
    if (!id) continue;
    EXPECT_EQ(routed->stream_id, *id);
    // The routed frame is the complete object, "stream_id" included.
    EXPECT_EQ(routed->frame, parse(text));
  }
}

// Connects a bare `WsMux` to a scripted peer and keeps both ends of the frame channel in the
// fixture.
class MuxTest : public testing::ClientTest {
 protected:
  // Passes a copy of `frames_tx`, so the channel does not end when a connection does, and one test
  // can connect several times in a row.
  base::Result<std::shared_ptr<WsMux>, ClientError> connect(
      const WsPeer& peer, std::string cookie = "c=1", WsConnectOptions options = {}) {
    return run(connect_ws_mux(rt.executor(), HttpWsClient::mux_url(peer.base()),
                              std::move(cookie), peer.base(), frames_tx, options));
  }

  async::UnboundedSender<ClientFrame> frames_tx;
  async::Receiver<ClientFrame> frames_rx;
  // The members start out without a channel; it has to be made here, before a test connects.
  void SetUp() override { std::tie(frames_tx, frames_rx) = async::unbounded_channel<ClientFrame>(); }
};

// Absence is proven by order: the reader handles messages one after another, so when the first
// frame received is the one with id 3, the nine messages sent before it (eight texts, one binary)
// were dropped.
TEST_F(MuxTest, RoutesTextFramesWithAStreamIdAndDropsTheRest) {
  WsPeer peer;
  auto mux = connect(peer);
  ASSERT_TRUE(mux) << mux.error().chain();
  EXPECT_TRUE((*mux)->connected());
  const auto upgrade = peer.upgrades().at(0);
  EXPECT_EQ(upgrade.target, "/api/mux");
  EXPECT_EQ(upgrade.header("host"), "127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_EQ(upgrade.header("cookie"), "c=1");
  EXPECT_EQ(upgrade.header("origin"), peer.base());
  // The handshake can finish on the client's side first; wait until the peer counts the connection
  // before sending on it.
  ASSERT_TRUE(peer.wait_connections(1));

  for (const char* dropped : {R"({"ok":false,"error":{"code":"c","message":"m"}})",
                              R"({"stream_id":-1})", R"({"stream_id":1.0})",
                              R"({"stream_id":"3"})", R"({"stream_id":18446744073709551616})",
                              R"([{"stream_id":1}])", "not json", R"({"stream_id":1}x)"}) {
    peer.send_text(dropped);
  }
  // The content would be routable as text; only the binary message type makes the reader skip it.
  peer.send_binary(R"({"stream_id":9})");
  peer.send_text(R"({"stream_id":3,"type":"snapshot"})");
  peer.send_text(R"({"stream_id":0})");
  auto first = next(frames_rx);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->stream_id, 3u);
  EXPECT_EQ(first->frame, parse(R"({"stream_id":3,"type":"snapshot"})"));
  auto second = next(frames_rx);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->stream_id, 0u);
  // Both routable frames have been taken, so the channel must be empty now.
  EXPECT_EQ(frames_rx.try_recv().ok(), false);
  run((*mux)->close());
}

// `close` queues its Close behind the two messages, so the peer must see all three in that order
// although nothing waits between the sends.
TEST_F(MuxTest, QueuedFramesGoOutInOrderBeforeTheClose) {
  WsPeer peer;
  WsConnectOptions patient;
  patient.close_pause = 60s;  // the writer finishes long before on any machine
  auto mux = connect(peer, "c=1", patient);
  ASSERT_TRUE(mux) << mux.error().chain();
  ASSERT_TRUE((*mux)->send(stream_open("session/follow", parse(R"({"b":1,"a":2})"), 1)));
  ASSERT_TRUE((*mux)->send(stream_cancel(1)));
  run((*mux)->close());
  EXPECT_FALSE((*mux)->connected());
  // The peer records messages on its own side, so wait for the third before taking the snapshot.
  ASSERT_TRUE(peer.wait_messages(3));
  const auto got = peer.messages();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].data, R"({"args":{"a":2,"b":1},"endpoint":"session/follow","stream_id":1})");
  EXPECT_EQ(got[1].data, R"({"stream_id":1})");
  EXPECT_EQ(got[2].kind, Kind::kClose);
  // The writer is gone: sends fail; a second close is harmless.
  EXPECT_TRUE(LoopbackServer::wait_until([&] { return !(*mux)->send(stream_cancel(2)); }));
  EXPECT_EQ((*mux)->send(stream_cancel(2)).error().text, "ws writer closed");
  // Returns at once despite the 60 s pause, because the first close already took the receiver it
  // would wait on.
  run((*mux)->close());
}

// Two ways for the reader to end: its read fails after the server's Close, or its send into the
// frame channel fails because the receiver is closed.
TEST_F(MuxTest, ServerCloseOrAGoneReceiverEndsTheConnection) {
  {
    WsPeer peer;
    auto mux = connect(peer);
    ASSERT_TRUE(mux) << mux.error().chain();
    ASSERT_TRUE(peer.wait_connections(1));
    peer.send_close();
    // The flag is cleared on a runtime thread some time after the peer's send, hence polling
    // instead of a single check.
    EXPECT_TRUE(LoopbackServer::wait_until([&] { return !(*mux)->connected(); }));
  }
  {
    WsPeer peer;
    auto mux = connect(peer);
    ASSERT_TRUE(mux) << mux.error().chain();
    ASSERT_TRUE(peer.wait_connections(1));
    frames_rx.close();
    // Neither text has a stream id, so the reader drops both before it would touch the closed
    // channel.
    peer.send_text("not routed");
    peer.send_text(R"({"ok":true})");
    // Only a routed frame finds out that nobody receives.
    ASSERT_TRUE((*mux)->send(stream_cancel(5)));
    ASSERT_TRUE(peer.wait_messages(1));
    EXPECT_TRUE((*mux)->connected());
    // This one is routable: the send fails, the reader leaves its loop and `connected` turns
    // false.
    peer.send_text(R"({"stream_id":1})");
    EXPECT_TRUE(LoopbackServer::wait_until([&] { return !(*mux)->connected(); }));
  }
}

// Each case must stop at its own step: header check, URL parse, scheme check, connect, or
// handshake. The expected text tells which one it was.
TEST_F(MuxTest, SetUpFailures) {
  WsPeer::Options refuse;
  refuse.refuse_status = 401;
  WsPeer refusing(refuse);
  WsPeer::Options hold;
  hold.leave_upgrade_unanswered = true;
  WsPeer silent(hold);
  std::string closed_url;
  {
    // The peer is destroyed at the end of this block, which leaves a URL whose port has no
    // listener.
    WsPeer closed;
    closed_url = HttpWsClient::mux_url(closed.base());
  }
  const std::string refusing_url = HttpWsClient::mux_url(refusing.base());
  struct Case {
    std::string name;
    std::string url;
    std::string cookie;
    std::string origin;
    std::string text;
  };
  const std::string ok_origin = refusing.base();
  // The wss case fails on its scheme before any connect, so nothing needs to listen on port 1.
  // "not a url" fails in the parse, ahead of the header checks.
  const Case cases[] = {
      {"line feed in the cookie", refusing_url, "a=1\nb", ok_origin, "invalid cookie header"},
      {"line feed in the origin", refusing_url, "a=1", "http://x\n", "invalid origin header"},
      {"not a url", "not a url", "", ok_origin, "invalid ws url: not a url"},
      {"wss", "wss://127.0.0.1:1/api/mux", "", ok_origin,
       "ws connect failed: wss://127.0.0.1:1/api/mux"},
      {"empty cookie refused", refusing_url, "", ok_origin, "ws connect failed: " + refusing_url},
      {"no listener", closed_url, "", ok_origin, "ws connect failed: " + closed_url},
      {"unanswered upgrade", HttpWsClient::mux_url(silent.base()), "", ok_origin,
       "WebSocket connect timed out after 300ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsConnectOptions options;
    // Short only where the deadline is the point; the others must not
    // race it on a busy machine.
    if (c.name == "unanswered upgrade") options.deadline = 300ms;
    auto mux = run(connect_ws_mux(rt.executor(), c.url, c.cookie, c.origin, frames_tx, options));
    ASSERT_FALSE(mux);
    EXPECT_EQ(mux.error().text, c.text);
  }
  // Nothing was attempted for the bad headers; the refused one was sent
  // with an empty Cookie header.
  const auto upgrades = refusing.upgrades();
  // Three cases use this peer's URL, but the two with a line feed return before resolving, so a
  // single upgrade arrives.
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].header("cookie"), "");
}

// Runs the same peer against `HttpWsClient`. These tests read frames from the receiver that
// `subscribe` returns, not from the inherited channel.
class BackendTest : public MuxTest {
 protected:
  std::shared_ptr<HttpWsClient> client(WsPeer& peer, std::string token = "launch-tok") {
    auto c = run(HttpWsClient::create(rt.executor(), "127.0.0.1", peer.port(), std::move(token)));
    EXPECT_TRUE(c) << c.error().chain();
    return *c;
  }
};

// Checks that one connection and one token exchange serve all the streams, and that ids count up
// from 1.
TEST_F(BackendTest, StreamsGetRisingIdsOnOneConnection) {
  WsPeer peer;
  auto c = client(peer);
  ASSERT_EQ(peer.http_requests().size(), 1u);  // the exchange, at creation
  EXPECT_EQ(peer.http_requests()[0].target, "/?token=launch-tok");
  // Creating the client opens no WebSocket; the first stream opened below does.
  EXPECT_EQ(peer.upgrades().size(), 0u);
  auto rx = c->subscribe();
  ASSERT_TRUE(rx);
  // There is a single receiver to hand out, so a second subscriber gets an error and the first
  // keeps its channel.
  auto again = c->subscribe();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "subscribe called twice — the frame channel has one consumer");

  auto first = run(open_follow_stream(*c, "s-1"));
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(*first, 1u);
  auto second = run(c->open_stream("session/state", parse("{}")));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 2u);
  ASSERT_TRUE(run(c->connect()));  // alive: no request at all
  ASSERT_TRUE(run(c->cancel_stream(1)));
  EXPECT_EQ(peer.http_requests().size(), 1u);
  EXPECT_EQ(peer.upgrades().size(), 1u);
  // The test never sets this cookie; the client has it from the token exchange and repeats it on
  // the upgrade.
  EXPECT_EQ(peer.upgrades()[0].header("cookie"), "peer_session=1");

  ASSERT_TRUE(peer.wait_messages(3));
  auto sent = peer.messages();
  EXPECT_EQ(sent[0].data,
            R"({"args":{"address":{"kind":"session","session_id":"s-1"},"assistant_stream":true},)"
            R"("endpoint":"session/follow","stream_id":1})");
  EXPECT_EQ(sent[1].data, R"({"args":{},"endpoint":"session/state","stream_id":2})");
  EXPECT_EQ(sent[2].data, R"({"stream_id":1})");

  // Sent with id 2 before id 1: frames must come out in wire order, not sorted by stream.
  peer.send_text(R"({"stream_id":2,"type":"baseline"})");
  peer.send_text(R"({"stream_id":1,"type":"snapshot"})");
  auto f1 = next(*rx);
  auto f2 = next(*rx);
  ASSERT_TRUE(f1 && f2);
  EXPECT_EQ(f1->stream_id, 2u);
  EXPECT_EQ(f2->stream_id, 1u);
}

// Goes through three connections: one closed by the peer, one ended by `shutdown`, and one opened
// after that. Ids carry on over all of them as 1, 2, 3.
TEST_F(BackendTest, ALostConnectionIsRebuiltAndCallsWorkWithoutOne) {
  WsPeer peer;
  auto c = client(peer);
  auto rx = c->subscribe();
  ASSERT_TRUE(run(c->open_stream("session/state", parse("{}"))));
  ASSERT_TRUE(peer.wait_connections(1));
  peer.send_close();
  EXPECT_TRUE(LoopbackServer::wait_until([&] { return !run(c->is_connected()); }));
  // Calls go over HTTP, so this one must succeed while the WebSocket is down.
  auto rpc = run(c->rpc("system/capabilities", parse("{}")));
  ASSERT_TRUE(rpc);
  EXPECT_TRUE(rpc->is_ok());

  auto reopened = run(c->open_stream("session/state", parse("{}")));
  ASSERT_TRUE(reopened) << reopened.error().chain();
  // A new connection does not restart the numbering, so a late frame for stream 1 cannot be
  // mistaken for one of the new stream.
  EXPECT_EQ(*reopened, 2u);
  EXPECT_TRUE(run(c->is_connected()));
  ASSERT_TRUE(peer.wait_connections(2));
  // Looks for a text on the second connection in particular; the first connection's messages are
  // in the same list.
  ASSERT_TRUE(LoopbackServer::wait_until([&] {
    for (auto& m : peer.messages()) {
      if (m.connection == 2 && m.kind == Kind::kText) return true;
    }
    return false;
  }));
  EXPECT_EQ(peer.http_requests().size(), 2u);  // the exchange and the call: the cookie stayed

  run(c->shutdown());
  EXPECT_FALSE(run(c->is_connected()));
  const auto before = peer.messages().size();
  // Succeeds without a connection and must not open one; the loop below checks that this cancel
  // never reached the peer.
  ASSERT_TRUE(run(c->cancel_stream(2)));  // nothing to cancel on
  auto rpc_after = run(c->rpc("system/capabilities", parse("{}")));
  ASSERT_TRUE(rpc_after);
  auto after_shutdown = run(c->open_stream("session/state", parse("{}")));
  ASSERT_TRUE(after_shutdown);
  // The client stays usable after `shutdown`: the next open connects again and takes the next id.
  EXPECT_EQ(*after_shutdown, 3u);
  ASSERT_TRUE(peer.wait_connections(3));
  for (auto& m : peer.messages()) {
    if (m.kind == Kind::kText) {
      EXPECT_NE(m.data, R"({"stream_id":2})");
    }
  }
  EXPECT_GE(peer.messages().size(), before);
}

// The peer answers the exchange but sets no cookie. With none to reuse, the client asks again at
// `connect`: one request at creation plus one here makes two.
TEST_F(BackendTest, WithoutACookieEachConnectExchangesTheTokenFirst) {
  WsPeer::Options no_cookie;
  no_cookie.http = [](const brelm::testing::RecordedRequest& r) {
    if (r.target.starts_with("/?token=")) return brelm::testing::Reply::text(200, "ok");
    return brelm::testing::Reply::text(404, "");
  };
  WsPeer peer(no_cookie);
  auto c = client(peer);
  ASSERT_TRUE(run(c->connect()));
  const auto requests = peer.http_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/?token=launch-tok");
  // The repeated exchange has no Cookie header at all, while the upgrade still goes ahead with an
  // empty value.
  EXPECT_EQ(requests[1].header_count("cookie"), 0u);
  ASSERT_EQ(peer.upgrades().size(), 1u);
  EXPECT_EQ(peer.upgrades()[0].header("cookie"), "");
}

// Eight tasks open, cancel and call at once while the peer keeps dropping
// the connection: every call is answered, every id is used once, and the
// client still connects afterwards (run under ThreadSanitizer too).
TEST_F(BackendTest, StreamsAndCallsRaceWithLostConnections) {
  WsPeer peer;
  auto c = client(peer);
  auto rx = c->subscribe();
  ASSERT_TRUE(rx);
  struct Tally {
    std::vector<uint64_t> ids;
    int calls_ok = 0;
    int rounds = 0;
  };
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Captures nothing and takes its arguments by value, so each coroutine frame owns its share of
  // the client and the stop flag.
  auto worker = [](std::shared_ptr<HttpWsClient> c,
                   std::shared_ptr<std::atomic<bool>> stop) -> asio::awaitable<Tally> {
    Tally tally;
    while (!stop->load()) {
      auto opened = co_await c->open_stream("session/state", json::Value(json::Object()));
      // An open may fail when the connection drops under it, so a failure is tolerated and simply
      // yields no id.
      if (opened) {
        tally.ids.push_back(*opened);
        auto cancelled = co_await c->cancel_stream(*opened);
        (void)cancelled;
      }
      auto called = co_await c->rpc("system/capabilities", json::Value(json::Object()));
      // Counted against `rounds` afterwards: calls do not depend on the WebSocket, so each round's
      // call has to succeed.
      if (called && called->is_ok()) ++tally.calls_ok;
      ++tally.rounds;
    }
    co_return tally;
  };
  std::vector<async::JoinHandle<Tally>> tasks;
  // Eight tasks on the fixture's two worker threads, all sharing one client.
  for (int t = 0; t < 8; ++t) tasks.push_back(rt.spawn(worker(c, stop)));
  // Twelve drops 50 ms apart keep the race going for at least 600 ms. The frame sent just before
  // each drop lets routing overlap with the loss.
  for (int drops = 0; drops < 12; ++drops) {
    std::this_thread::sleep_for(50ms);
    peer.send_text(R"({"stream_id":1,"type":"x"})");
    peer.drop();
  }
  // Must come before the joins, because the workers loop until they see the flag.
  stop->store(true);
  std::set<uint64_t> ids;
  for (auto& t : tasks) {
    auto tally = run(t.join());
    ASSERT_TRUE(tally);
    EXPECT_EQ(tally->calls_ok, tally->rounds);
    // One set for all tasks: `insert` reports false for an id seen before, whether the same task
    // or another one got it.
    for (uint64_t id : tally->ids) EXPECT_TRUE(ids.insert(id).second) << id;
  }
  // Without this the uniqueness check would pass even if no stream had ever been opened.
  EXPECT_FALSE(ids.empty());
  ASSERT_TRUE(run(c->connect()));
  run(c->shutdown());
  // Takes out the frames still buffered from the race; the loop ends at the first empty or closed
  // result.
  while (rx->try_recv().ok()) {
  }
}

// A successful null result is a value, not an error. A remote error becomes "ENDPOINT failed:
// MESSAGE (CODE)", so both the readable text and the code survive.
TEST(SessionRequests, RemoteValueAndFollowArguments) {
  auto value = remote_value(protocol::RemoteResult::ok(json::Value()), "session/list");
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->is_null());
  auto failed = remote_value(protocol::RemoteResult::err("session/not-found", "session not found"),
                             "session/list");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "session/list failed: session not found (session/not-found)");
  EXPECT_EQ(follow_request("s").dump(),
            R"({"address":{"kind":"session","session_id":"s"},"assistant_stream":true})");
}

}  // namespace
}  // namespace brelm::tui_client
