// The multiplexer through the real `brelm serve` on loopback, with a real
// WebSocket client: the client frames and their error replies byte for
// byte, and the follow stream over scripted turns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <map>
#include <memory>
#include <utility>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/value.h"
#include "json/writer.h"
#include "tests/support/brelm_process.h"
#include "tests/support/mux_client.h"
#include "tests/support/serve_process.h"

namespace brelm::mux {
namespace {

using testing::MuxClient;
using testing::ScriptedHome;
using testing::ScriptedReply;
using testing::ServeProcess;

// The `value` of a successful unary call (null on any failure).
json::Value call_ok(const ServeProcess& s, const std::string& endpoint, json::Value args) {
  json::Object envelope{{"endpoint", endpoint}, {"args", std::move(args)}};
  const testing::HttpReply r = s.call("POST", "/api/rpc", json::to_string(json::Value(std::move(envelope))),
                                      {{"Content-Type", "application/json"}});
  auto parsed = json::Value::parse(r.body);
  const json::Value* value = parsed ? parsed->find("value") : nullptr;
  EXPECT_TRUE(value != nullptr) << endpoint << ": " << r.body;
  return value != nullptr ? *value : json::Value();
}

json::Value prompt_args(const std::string& session, const std::string& request, const std::string& text) {
  return json::Object{{"session_id", session},
                      {"request_id", request},
                      {"mode", "queue"},
                      {"content", json::Array{json::Object{{"type", "text"}, {"text", text}}}}};
}

std::string str(const json::Value& v, std::string_view key) {
  const json::Value* found = v.find(key);
  return found != nullptr && found->is_string() ? found->as_string() : "";
}

std::string open_follow(uint64_t id, const json::Value& args) {
  json::Object open{{"endpoint", "session/follow"}, {"args", args}, {"stream_id", id}};
  return json::to_string(json::Value(std::move(open)));
}

// Reads frames, parsed, until `stop` holds for one (which is kept too).
template <class Stop>
std::vector<json::Value> read_until(MuxClient& c, Stop stop) {
  std::vector<json::Value> out;
  for (;;) {
    std::optional<std::string> text = c.recv();
    if (!text) {
      ADD_FAILURE() << "connection ended after " << out.size() << " frames";
      return out;
    }
    auto parsed = json::Value::parse(*text);
    if (!parsed) {
      ADD_FAILURE() << "not JSON: " << *text;
      return out;
    }
    out.push_back(std::move(*parsed));
    if (stop(out.back())) return out;
  }
}

std::string event_type(const json::Value& frame) {
  if (str(frame, "type") != "event") return "";
  return str(*frame.find("event"), "type");
}

bool turn_ended(const json::Value& frame) { return event_type(frame) == "turn-end"; }

// Whether an event frame carries `key` in its data ("delta", "message", ...).
bool event_has(const json::Value& frame, std::string_view key) {
  if (str(frame, "type") != "event") return false;
  const json::Value* data = frame.find("event")->find("data");
  return data != nullptr && data->find(key) != nullptr;
}

using testing::answer_titles;

// The reply of a unary call, whole ({"value":...} or {"error":...}).
json::Value call(const ServeProcess& s, const std::string& endpoint, json::Value args) {
  json::Object envelope{{"endpoint", endpoint}, {"args", std::move(args)}};
  const testing::HttpReply r = s.call("POST", "/api/rpc", json::to_string(json::Value(std::move(envelope))),
                                      {{"Content-Type", "application/json"}});
  auto parsed = json::Value::parse(r.body);
  return parsed ? std::move(*parsed) : json::Value();
}

// "code: message" of a failed call; empty when it succeeded.
std::string error_of(const json::Value& reply) {
  const json::Value* error = reply.find("error");
  if (error == nullptr) return "";
  return str(*error, "code") + ": " + str(*error, "message");
}

json::Value send_waiting(const ServeProcess& s, const std::string& session, const std::string& item) {
  return call(s, "session/update-queue", json::Object{{"session_id", session},
                                                       {"item_id", item},
                                                       {"action", json::Object{{"kind", "send"}}}});
}

// Opens the state stream (stream 2) and reads its baseline.
void open_state(MuxClient& c) {
  c.send(R"({"endpoint":"session/state","args":{},"stream_id":2})");
  read_until(c, [](const json::Value& f) { return str(f, "type") == "baseline"; });
}

// The "awaiting" projection of `session` in a state frame: its value
// ("approval", "answer", or "" for null); nullopt for another frame.
std::optional<std::string> awaiting_in(const json::Value& frame, const std::string& session) {
  if (str(frame, "type") != "projection" || str(frame, "key") != "awaiting" || str(frame, "session_id") != session) {
    return std::nullopt;
  }
  return str(frame, "value");
}

// The baseline of a state stream opened now: its "awaiting" map, written.
std::string awaiting_baseline(const ServeProcess& s) {
  MuxClient c(s.base(), s.cookie());
  EXPECT_TRUE(c.ok()) << c.error();
  c.send(R"({"endpoint":"session/state","args":{},"stream_id":3})");
  const std::vector<json::Value> frames = read_until(c, [](const json::Value& f) { return str(f, "type") == "baseline"; });
  if (frames.empty()) return "<none>";
  const json::Value* awaiting = frames.back().find("value")->find("awaiting");
  return awaiting != nullptr ? json::to_string(*awaiting) : "{}";
}

// The id (`key`) of the first record of the session's history holding
// `kind` in its data ("approval_request", "user_question"); empty when none.
std::string asked_id(const ServeProcess& s, const std::string& session, const char* kind, const char* key) {
  const json::Value page = call_ok(s, "session/page", json::Object{{"session_id", session}});
  for (const json::Value& r : page.find("records")->as_array()) {
    if (const json::Value* asked = r.find("data")->find(kind)) return str(*asked, key);
  }
  return "";
}

// A queue frame's items as "id" or "id*" (waiting), comma-separated.
std::string queue_of(const json::Value& frame) {
  std::string out;
  for (const json::Value& item : frame.find("items")->as_array()) {
    if (!out.empty()) out += ",";
    const json::Value* waiting = item.find("waiting");
    out += str(item, "item_id") + (waiting != nullptr && waiting->as_bool() ? "*" : "");
  }
  return out;
}

TEST(MuxConnection, ClientFramesAndTheirRepliesByteForByte) {
  ScriptedHome h;
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  MuxClient c(s.base(), s.cookie());
  ASSERT_TRUE(c.ok()) << c.error();

  struct Case {
    std::string sent;
    std::string reply;  // empty: no reply (the next case's reply comes next)
  };
  const std::vector<Case> cases = {
      {R"({"stream_id":5})", ""},
      {R"([7])", ""},
      {R"({"stream_id":"5"})",
       R"({"error":{"code":"gateway/bad-request","message":"invalid stream open: invalid type: string \"5\", expected u64 at line 1 column 16"},"ok":false})"},
      {R"({"endpoint":"session/follow","args":{},"stream_id":3,"extra":1})",
       R"({"error":{"code":"gateway/bad-request","message":"invalid stream open: unknown field `extra`, expected one of `endpoint`, `args`, `stream_id` at line 1 column 60"},"ok":false,"stream_id":3})"},
      {R"({"endpoint":"session/list","stream_id":4})",
       R"({"error":{"code":"gateway/bad-request","message":"unknown stream endpoint: session/list"},"ok":false,"stream_id":4})"},
      {R"({"endpoint":"Session/Follow"})",
       R"({"error":{"code":"gateway/bad-request","message":"unknown stream endpoint: Session/Follow"},"ok":false})"},
      {R"({"endpoint":"session/follow ","stream_id":8})",
       R"({"error":{"code":"gateway/bad-request","message":"unknown stream endpoint: session/follow "},"ok":false,"stream_id":8})"},
      {R"({"endpoint":"session/follow","stream_id":-1})",
       R"({"error":{"code":"gateway/bad-request","message":"invalid stream open: invalid value: integer `-1`, expected u64 at line 1 column 43"},"ok":false})"},
      {"not json", R"({"ok":false,"error":{"code":"gateway/bad-request","message":"invalid stream open: expected ident at line 1 column 2"}})"},
      // Nested past the JSON reader's limit: its own words, not those of the
      // cancel frame's reading (which stops at the key `endpoint`).
      {R"({"endpoint":"session/follow","args":)" + std::string(100000, '[') + std::string(100000, ']') +
           R"(,"stream_id":2})",
       R"({"ok":false,"error":{"code":"gateway/bad-request","message":"invalid stream open: recursion limit exceeded at line 1 column 163"}})"},
      // The follow stream's own refusals: args of the wrong shape, a
      // session nobody knows.
      {R"({"endpoint":"session/follow","stream_id":6})",
       R"({"code":"gateway/bad-request","message":"invalid type: null, expected struct SessionFollowRequest","stream_id":6,"type":"error"})"},
      {R"({"endpoint":"session/follow","args":[],"stream_id":6})",
       R"({"code":"gateway/bad-request","message":"invalid length 0, expected struct SessionFollowRequest with 3 elements","stream_id":6,"type":"error"})"},
      {R"({"endpoint":"session/follow","args":{"address":"nobody"},"stream_id":9})",
       R"({"code":"session/not-found","message":"session not found","stream_id":9,"type":"error"})"},
  };
  for (const Case& k : cases) {
    c.send(k.sent);
    if (k.reply.empty()) continue;
    EXPECT_EQ(c.recv().value_or("<closed>"), k.reply) << k.sent;
  }
}

TEST(MuxFollow, ScriptedTurnWithAndWithoutTheAssistantStream) {
  ScriptedHome h;
  answer_titles(h, 4);
  h.provider.when_body_contains("hello", ScriptedReply().text("hi there"));
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  const std::string id = str(call_ok(s, "session/create", json::Object{}), "session_id");
  ASSERT_FALSE(id.empty());

  MuxClient c(s.base(), s.cookie());
  ASSERT_TRUE(c.ok()) << c.error();
  c.send(open_follow(1, json::Object{{"address", id}}));
  std::string upper = id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  c.send(open_follow(2, json::Object{{"address", json::Object{{"kind", "session"}, {"session_id", "{" + upper + "}"}}},
                                     {"assistant_stream", true}}));
  std::map<uint64_t, std::vector<json::Value>> by_stream;
  int snapshots = 0;
  for (const json::Value& f : read_until(c, [&](const json::Value& f) { return str(f, "type") == "snapshot" && ++snapshots == 2; })) {
    by_stream[f.find("stream_id")->as_u64()].push_back(f);
  }
  ASSERT_EQ(str(by_stream[1][0], "type"), "snapshot") << json::to_string(by_stream[1][0]);
  ASSERT_EQ(str(by_stream[2][0], "type"), "snapshot") << json::to_string(by_stream[2][0]);
  const json::Value& plain = by_stream[1][0];
  EXPECT_EQ(str(plain, "type"), "snapshot");
  // A new session's log holds its model selection.
  uint64_t largest = 0;
  for (const json::Value& r : plain.find("records")->as_array()) largest = std::max(largest, r.find("event")->find("seq")->as_u64());
  EXPECT_EQ(plain.find("cursor")->as_u64(), largest);
  EXPECT_FALSE(plain.find("has_more")->as_bool());
  EXPECT_EQ(plain.find("assistant_stream"), nullptr);
  EXPECT_EQ(str(*plain.find("header"), "id"), id);
  // The upper-case braced spelling follows the live session under its key.
  EXPECT_EQ(str(*by_stream[2][0].find("header"), "id"), id);
  EXPECT_EQ(json::to_string(*by_stream[2][0].find("assistant_stream")), "{}");

  call_ok(s, "session/prompt", prompt_args(id, "p1", "hello"));
  int ended = 0;
  for (const json::Value& f : read_until(c, [&](const json::Value& f) { return turn_ended(f) && ++ended == 2; })) {
    by_stream[f.find("stream_id")->as_u64()].push_back(f);
  }
  // Stream 1: every event as an event frame, seq going on from the
  // snapshot's cursor by one; deltas too.
  uint64_t seq = largest;
  bool saw_delta = false;
  json::Value live_message;
  for (const json::Value& f : by_stream[1]) {
    EXPECT_NE(str(f, "type"), "assistant-stream");
    if (str(f, "type") != "event") continue;
    EXPECT_EQ(f.find("event")->find("seq")->as_u64(), ++seq);
    EXPECT_EQ(f.find("event")->find("session_id"), nullptr);
    saw_delta = saw_delta || event_has(f, "delta");
    if (event_has(f, "message")) live_message = *f.find("event")->find("data");
  }
  EXPECT_TRUE(saw_delta) << json::to_string(json::Value(json::Array(by_stream[1].begin(), by_stream[1].end())));
  ASSERT_FALSE(live_message.is_null());

  // Stream 2: deltas only as chunks; Start before the step's event frame;
  // End after the message's event frame, committed at its seq.
  std::vector<std::string> order;
  uint64_t message_seq = 0;
  std::string text;
  for (const json::Value& f : by_stream[2]) {
    if (str(f, "type") == "assistant-stream") {
      const json::Value& frame = *f.find("frame");
      order.push_back("stream-" + str(frame, "type"));
      if (str(frame, "type") == "chunk") text += str(*frame.find("chunk"), "text");
      if (str(frame, "type") == "end") {
        EXPECT_EQ(json::to_string(*frame.find("outcome")),
                  R"({"kind":"committed","seq":)" + std::to_string(message_seq) + "}");
        EXPECT_EQ(str(frame, "attempt_id"), "1-1");
      }
    } else if (str(f, "type") == "event") {
      EXPECT_FALSE(event_has(f, "delta") || event_has(f, "reasoning_delta")) << json::to_string(f);
      order.push_back(event_has(f, "message") ? "message" : event_type(f));
      if (event_has(f, "message")) message_seq = f.find("event")->find("seq")->as_u64();
    }
  }
  EXPECT_EQ(text, "hi there");
  auto at = [&](const std::string& what) { return std::find(order.begin(), order.end(), what) - order.begin(); };
  EXPECT_LT(at("stream-start"), at("step-start"));
  EXPECT_LT(at("message"), at("stream-end"));
  EXPECT_LT(at("stream-end"), static_cast<long>(order.size()));

  // A later follower reads the same message data from the log.
  c.send(open_follow(3, json::Array{id, 0, nullptr}));
  const std::vector<json::Value> later = read_until(c, [](const json::Value& f) { return str(f, "type") == "snapshot"; });
  json::Value stored_message;
  for (const json::Value& r : later.back().find("records")->as_array()) {
    const json::Value* data = r.find("event")->find("data");
    if (data->find("message") != nullptr) stored_message = *data;
  }
  EXPECT_EQ(json::to_string(stored_message), json::to_string(live_message));
  EXPECT_GT(later.back().find("cursor")->as_u64(), 0u);
}

// What one follower of a streaming step shows of it: the snapshot's text
// of the attempt (or the committed message it already holds), then the
// chunks after it, until the message is committed; and whether the step's
// first token reached it, in a snapshot or as an event.
struct FollowerView {
  std::string text;
  std::string committed;  // the message's text, as its event carried it
  bool first_token = false;
  bool joined_mid_stream = false;  // its first snapshot shows the attempt with text
  bool ended = false;
};

std::string message_text(const json::Value& data) {
  std::string out;
  for (const json::Value& block : data.find("message")->find("content")->as_array()) out += str(block, "text");
  return out;
}

bool first_token_of_step(const json::Value& data, uint64_t turn, uint64_t step) {
  const json::Value* first = data.find("first_token");
  return first != nullptr && first->find("turn")->as_u64() == turn && first->find("step")->as_u64() == step;
}

void take_frame(FollowerView& v, const json::Value& f, bool first) {
  const std::string type = str(f, "type");
  if (type == "snapshot") {
    v.text.clear();
    for (const json::Value& r : f.find("records")->as_array()) {
      const json::Value& data = *r.find("event")->find("data");
      v.first_token = v.first_token || first_token_of_step(data, 1, 1);
      if (str(*r.find("event"), "type") == "assistant-message" && data.find("message") != nullptr) {
        v.text = v.committed = message_text(data);
        v.ended = true;
      }
    }
    const json::Value* attempt = f.find("assistant_stream")->find("active_attempt");
    if (attempt != nullptr) {
      v.text = str(*attempt, "text");
      if (first) v.joined_mid_stream = !v.text.empty();
    }
  } else if (type == "event") {
    const json::Value& data = *f.find("event")->find("data");
    v.first_token = v.first_token || first_token_of_step(data, 1, 1);
    if (str(*f.find("event"), "type") == "assistant-message" && data.find("message") != nullptr) {
      v.committed = message_text(data);
      v.ended = true;
    }
  } else if (type == "assistant-stream") {
    const json::Value& frame = *f.find("frame");
    if (str(frame, "type") == "start") v.text.clear();
    if (str(frame, "type") == "chunk") v.text += str(*frame.find("chunk"), "text");
    if (str(frame, "type") == "end") v.ended = true;
  }
}

// Followers come one after another while a reply streams, its deltas
// flowing and then held until the last one has come: each one's view is
// the committed text exactly, none doubled or lost, and each one holds the
// step's first token, which went out before any of them came.
TEST(MuxFollow, EveryMidStreamJoinerSeesTheCommittedTextOnce) {
  constexpr int kFollowers = 300;
  ScriptedHome h;
  answer_titles(h, 2);
  auto held = std::make_shared<testing::ReplyGate>();
  ScriptedReply reply;
  std::string committed;
  for (int i = 0; i < 420; ++i) {
    const std::string part = "w" + std::to_string(i) + " ";
    committed += part;
    reply.text(part);
    if (i < 400) reply.pause(testing::Millis(2));
    if (i == 399) reply.wait_for(held);
  }
  h.provider.when_body_contains("stream please", std::move(reply));
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  const std::string id = str(call_ok(s, "session/create", json::Object{}), "session_id");
  call_ok(s, "session/prompt", prompt_args(id, "p1", "stream please"));
  const json::Value args{json::Object{{"address", id}, {"assistant_stream", true}}};
  {
    // The stream's text has begun.
    MuxClient probe(s.base(), s.cookie());
    ASSERT_TRUE(probe.ok()) << probe.error();
    probe.send(open_follow(1, args));
    read_until(probe, [](const json::Value& f) {
      if (str(f, "type") == "assistant-stream") return str(*f.find("frame"), "type") == "chunk";
      const json::Value* stream = f.find("assistant_stream");
      const json::Value* attempt = stream != nullptr ? stream->find("active_attempt") : nullptr;
      return attempt != nullptr && !str(*attempt, "text").empty();
    });
  }
  std::vector<std::unique_ptr<MuxClient>> followers;
  std::vector<FollowerView> views(kFollowers);
  for (int i = 0; i < kFollowers; ++i) {
    followers.push_back(std::make_unique<MuxClient>(s.base(), s.cookie()));
    ASSERT_TRUE(followers.back()->ok()) << followers.back()->error();
    followers.back()->send(open_follow(1, args));
    const std::vector<json::Value> first = read_until(*followers.back(), [](const json::Value& f) {
      return str(f, "type") == "snapshot";
    });
    for (const json::Value& f : first) take_frame(views[i], f, true);
  }
  held->open();
  for (int i = 0; i < kFollowers; ++i) {
    SCOPED_TRACE("follower " + std::to_string(i));
    FollowerView& v = views[i];
    while (!v.ended) {
      const std::vector<json::Value> frames = read_until(*followers[i], [](const json::Value&) { return true; });
      if (frames.empty()) break;
      take_frame(v, frames.back(), false);
    }
    EXPECT_TRUE(v.joined_mid_stream);
    EXPECT_TRUE(v.ended);
    EXPECT_EQ(v.committed, committed);
    EXPECT_EQ(v.text, committed);
    EXPECT_TRUE(v.first_token);
  }
}

TEST(MuxFollow, DeletedColdAndShutdown) {
  ScriptedHome h;
  answer_titles(h, 4);
  h.provider.when_body_contains("remember", ScriptedReply().text("noted"));
  {
    ServeProcess s(h);
    ASSERT_TRUE(s.ready()) << s.ready_error();
    call_ok(s, "session/create", json::Object{{"session_id", "keep"}});
    call_ok(s, "session/create", json::Object{{"session_id", "gone"}});
    auto client = std::make_unique<MuxClient>(s.base(), s.cookie());
    MuxClient& c = *client;
    ASSERT_TRUE(c.ok()) << c.error();
    c.send(open_follow(1, json::Object{{"address", "keep"}}));
    read_until(c, [](const json::Value& f) { return str(f, "type") == "snapshot"; });
    call_ok(s, "session/prompt", prompt_args("keep", "p1", "remember this"));
    read_until(c, turn_ended);

    c.send(open_follow(2, json::Object{{"address", "gone"}}));
    read_until(c, [](const json::Value& f) { return str(f, "type") == "snapshot"; });
    call_ok(s, "session/delete", json::Object{{"session_id", "gone"}});
    const std::vector<json::Value> end = read_until(c, [](const json::Value& f) { return str(f, "type") == "error"; });
    EXPECT_EQ(json::to_string(end.back()),
              R"({"code":"session/deleted","message":"session was deleted","stream_id":2,"type":"error"})");
    // A client that stops reading does not hold the server's exit.
    const testing::Ran stopped = s.stop();
    EXPECT_EQ(stopped.status, 0) << stopped.err;
  }
  // After a restart the session is cold: following it makes it live and
  // shows its history.
  ServeProcess t(h);
  ASSERT_TRUE(t.ready()) << t.ready_error();
  MuxClient c(t.base(), t.cookie());
  ASSERT_TRUE(c.ok()) << c.error();
  c.send(open_follow(1, json::Object{{"address", "keep"}}));
  const std::vector<json::Value> snap = read_until(c, [](const json::Value& f) { return str(f, "type") == "snapshot"; });
  std::vector<std::string> types;
  for (const json::Value& r : snap.back().find("records")->as_array()) types.push_back(str(*r.find("event"), "type"));
  EXPECT_NE(std::find(types.begin(), types.end(), "turn-end"), types.end())
      << json::to_string(snap.back());
  EXPECT_FALSE(snap.back().find("running")->as_bool());

  // Shutdown closes the socket with 1001.
  json::Object token{{"token", t.ready_signal().token}};
  t.call("POST", "/shutdown", json::to_string(json::Value(std::move(token))), {{"Content-Type", "application/json"}});
  while (c.recv().has_value()) {
  }
  EXPECT_EQ(c.close_code(), 1001);
}

}  // namespace
}  // namespace brelm::mux

namespace brelm::mux {
namespace {

TEST(MuxAllSessions, EventsNumberedPerSessionAndStateFrames) {
  ScriptedHome h;
  answer_titles(h, 4);
  h.provider.when_body_contains("alpha", ScriptedReply().text("one"));
  h.provider.when_body_contains("beta", ScriptedReply().text("two"));
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  MuxClient c(s.base(), s.cookie());
  ASSERT_TRUE(c.ok()) << c.error();
  c.send(R"({"endpoint":"session/state","args":"ignored","stream_id":2})");
  EXPECT_EQ(c.recv().value_or("<closed>"),
            R"({"stream_id":2,"type":"baseline","value":{"jobs":{},"projections":{},"queues":{}}})");
  c.send(R"({"endpoint":"$events","stream_id":1})");

  call_ok(s, "session/create", json::Object{{"session_id", "a"}});
  call_ok(s, "session/create", json::Object{{"session_id", "b"}});
  call_ok(s, "session/prompt", prompt_args("a", "p1", "alpha"));
  call_ok(s, "session/prompt", prompt_args("b", "p2", "beta"));

  std::map<std::string, uint64_t> last_seq;
  std::map<std::string, bool> ended;
  std::map<std::string, std::string> titles;
  read_until(c, [&](const json::Value& f) {
    if (f.find("stream_id")->as_u64() == 1) {
      EXPECT_EQ(str(f, "type"), "event");
      const std::string id = str(f, "session_id");
      EXPECT_EQ(f.find("event")->find("seq")->as_u64(), ++last_seq[id]) << id;
      if (turn_ended(f)) ended[id] = true;
    } else if (str(f, "type") == "projection") {
      EXPECT_EQ(str(f, "key"), "title");
      EXPECT_GT(f.find("seq")->as_u64(), 0u);
      titles[str(f, "session_id")] = str(f, "value");
    }
    return ended.size() == 2 && titles.size() == 2;
  });
  EXPECT_FALSE(titles["a"].empty());
  EXPECT_FALSE(titles["b"].empty());
  EXPECT_GT(last_seq["a"], 2u);
  EXPECT_GT(last_seq["b"], 2u);
}

// A rename reaches every client: the session's followers as a
// session-rename event, the state streams as a title projection.
TEST(MuxFollow, ARenameReachesTheFollowerAndTheStateStream) {
  ScriptedHome h;
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  call_ok(s, "session/create", json::Object{{"session_id", "r"}});
  MuxClient c(s.base(), s.cookie());
  ASSERT_TRUE(c.ok()) << c.error();
  c.send(R"({"endpoint":"session/state","args":{},"stream_id":2})");
  c.send(open_follow(1, json::Object{{"address", json::Object{{"kind", "session"}, {"session_id", "r"}}}}));
  read_until(c, [](const json::Value& f) { return str(f, "type") == "snapshot"; });

  const json::Value renamed = call_ok(s, "session/rename", json::Object{{"session_id", "r"}, {"title", " New  name "}});
  bool event = false, projection = false;
  read_until(c, [&](const json::Value& f) {
    if (event_type(f) == "session-rename") {
      EXPECT_EQ(str(*f.find("event")->find("data"), "title"), "New name");
      event = true;
    } else if (str(f, "type") == "projection" && str(f, "key") == "title") {
      EXPECT_EQ(str(f, "session_id"), "r");
      EXPECT_EQ(str(f, "value"), "New name");
      EXPECT_EQ(f.find("seq")->as_u64(), renamed.find("seq")->as_u64());
      projection = true;
    }
    return event && projection;
  });
}

// Prompts an interrupt left waiting are sent one by one with the queue's
// "send": each runs alone as its own turn, the others stay waiting in
// order; one sent while a turn runs stays queued (shown, no longer
// waiting) and runs after it. A send of an item that does not wait, was
// sent, or is another session's is refused; of two racing sends of one
// item exactly one starts it. A new prompt takes the waiting ones along.
TEST(MuxState, WaitingPromptsAreSentOneByOne) {
  ScriptedHome h;
  answer_titles(h, 4);
  auto first_call = std::make_shared<testing::ReplyGate>();
  auto two_call = std::make_shared<testing::ReplyGate>();
  h.provider.when_body_contains("first prompt", ScriptedReply().text("thinking").held_by(first_call));
  h.provider.when_body_contains("waiting two", ScriptedReply().text("two done").held_by(two_call));
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  call_ok(s, "session/create", json::Object{{"session_id", "q"}});
  call_ok(s, "session/create", json::Object{{"session_id", "other"}});
  MuxClient c(s.base(), s.cookie());
  ASSERT_TRUE(c.ok()) << c.error();
  open_state(c);
  std::string queue;  // of "q", as the state stream told it last
  auto until_queue = [&](const std::string& want) {
    read_until(c, [&](const json::Value& f) {
      if (str(f, "type") == "queue" && str(f, "session_id") == "q") queue = queue_of(f);
      return queue == want;
    });
    EXPECT_EQ(queue, want);
  };
  auto bodies_with = [&](const std::string& text) {
    size_t n = 0;
    for (const std::string& body : h.turn_bodies()) n += body.find(text) != std::string::npos ? 1 : 0;
    return n;
  };

  call_ok(s, "session/prompt", prompt_args("q", "p0", "first prompt"));
  ASSERT_TRUE(first_call->wait_arrived(1));
  for (const auto& [id, text] : {std::pair{"w1", "waiting one"}, {"w2", "waiting two"}, {"w3", "waiting three"}}) {
    call_ok(s, "session/prompt", prompt_args("q", id, text));
  }
  until_queue("w1,w2,w3");
  const std::string not_waiting =
      "session/conflict: queued item is not waiting to be sent: it goes with the next turn";
  const std::string not_pending = "session/queue-item-not-found: queued item is no longer pending";
  EXPECT_EQ(error_of(send_waiting(s, "q", "w1")), not_waiting);

  call_ok(s, "session/cancel", json::Object{{"session_id", "q"}});
  until_queue("w1*,w2*,w3*");
  EXPECT_EQ(error_of(send_waiting(s, "q", "w2")), "");
  ASSERT_TRUE(two_call->wait_arrived(1));
  until_queue("w1*,w3*");
  EXPECT_EQ(error_of(send_waiting(s, "q", "w2")), not_pending);
  EXPECT_EQ(error_of(send_waiting(s, "q", "nothing")), not_pending);
  EXPECT_EQ(error_of(send_waiting(s, "other", "w3")), not_pending);

  // Two sends of w3 at once, while w2's turn runs: one is taken, and w3
  // waits queued behind that turn, where it stood.
  h.provider.when_body_contains("waiting three", ScriptedReply().text("three done"));
  std::string raced[2];
  {
    std::thread a([&] { raced[0] = error_of(send_waiting(s, "q", "w3")); });
    std::thread b([&] { raced[1] = error_of(send_waiting(s, "q", "w3")); });
    a.join();
    b.join();
  }
  EXPECT_EQ(raced[0].empty() + raced[1].empty(), 1) << raced[0] << " / " << raced[1];
  for (const std::string& e : raced) EXPECT_TRUE(e.empty() || e == not_waiting) << e;
  until_queue("w1*,w3");
  two_call->open();
  until_queue("w1*");
  ASSERT_TRUE(testing::eventually([&] { return bodies_with("waiting three") == 1; }));
  // Each of them ran alone: no body holds a prompt still waiting.
  EXPECT_EQ(bodies_with("waiting one"), 0u);

  // A new prompt once the session is idle takes the waiting one along,
  // first.
  h.provider.when_body_contains("fresh prompt", ScriptedReply().text("both done"));
  ASSERT_TRUE(testing::eventually([&] {
    const json::Value list = call_ok(s, "session/list", json::Object{});
    for (const json::Value& item : list.find("items")->as_array()) {
      if (str(item, "session_id") == "q") return !item.find("running")->as_bool();
    }
    return false;
  }));
  call_ok(s, "session/prompt", prompt_args("q", "p5", "fresh prompt"));
  until_queue("");
  ASSERT_TRUE(testing::eventually([&] { return bodies_with("fresh prompt") == 1; }));
  const std::string last = h.turn_bodies().back();
  ASSERT_NE(last.find("waiting one"), std::string::npos) << last;
  EXPECT_LT(last.find("waiting one"), last.find("fresh prompt"));
  EXPECT_EQ(s.stop().status, 0);
}

// What a session waits for from the user, as the state stream tells it
// and as a baseline holds it: an approval (a write asking for full
// access), then the question of the next step once it was allowed, then
// nothing once it was answered.
TEST(MuxState, AwaitingTellsTheApprovalThenTheAnswerThenNothing) {
  ScriptedHome h;
  answer_titles(h, 2);
  h.provider.enqueue(testing::escalated_write());
  h.provider.enqueue(ScriptedReply().tool_call(
      "q1", "ask_user_question",
      {R"({"questions":[{"id":"go","question":"Go on?","header":"Go","options":[{"label":"Yes"},{"label":"No"}]}]})"}));
  h.provider.enqueue(ScriptedReply().text("both settled"));
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  call_ok(s, "session/create", json::Object{{"session_id", "both"}});
  MuxClient c(s.base(), s.cookie());
  ASSERT_TRUE(c.ok()) << c.error();
  open_state(c);
  std::string told;
  auto until_told = [&](const std::string& want) {
    read_until(c, [&](const json::Value& f) {
      if (std::optional<std::string> v = awaiting_in(f, "both")) told = *v;
      return told == want;
    });
  };
  call_ok(s, "session/prompt", prompt_args("both", "p1", "ask me both"));
  until_told("approval");
  EXPECT_EQ(awaiting_baseline(s), R"({"both":"approval"})");
  const std::string approval = asked_id(s, "both", "approval_request", "approval_id");
  call_ok(s, "session/approve", json::Object{{"approval_id", approval}, {"decision", "allow"}});
  until_told("answer");
  EXPECT_EQ(awaiting_baseline(s), R"({"both":"answer"})");
  const std::string question = asked_id(s, "both", "user_question", "question_id");
  call_ok(s, "session/answer-question",
          json::Object{{"question_id", question},
                       {"answer", *json::Value::parse(R"({"answers":[{"id":"go","selected":["Yes"]}]})")}});
  until_told("");
  EXPECT_EQ(awaiting_baseline(s), "{}");
  EXPECT_EQ(s.stop().status, 0);
}

// An approval held when the server stopped or died is settled
// "cancelled" on the next start: nothing waits for the user there, in the
// baseline or later, once the session is live again.
TEST(MuxState, AnApprovalCutByARestartLeavesNothingAwaiting) {
  for (const int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGKILL ? "killed" : "stopped");
    ScriptedHome h;
    answer_titles(h, 2);
    h.provider.enqueue(testing::escalated_write());
    {
      ServeProcess s(h);
      ASSERT_TRUE(s.ready()) << s.ready_error();
      call_ok(s, "session/create", json::Object{{"session_id", "waits"}});
      call_ok(s, "session/prompt", prompt_args("waits", "p1", "write it"));
      ASSERT_TRUE(testing::eventually([&] { return !asked_id(s, "waits", "approval_request", "approval_id").empty(); }));
      EXPECT_EQ(awaiting_baseline(s), R"({"waits":"approval"})");
      s.send_signal(sig);
      s.wait();
    }
    ServeProcess t(h);
    ASSERT_TRUE(t.ready()) << t.ready_error();
    MuxClient c(t.base(), t.cookie());
    ASSERT_TRUE(c.ok()) << c.error();
    open_state(c);
    // Made live again by a turn of its own.
    h.provider.enqueue(ScriptedReply().text("again"));
    call_ok(t, "session/prompt", prompt_args("waits", "p2", "again"));
    ASSERT_TRUE(testing::eventually([&] {
      const json::Value page = call_ok(t, "session/page", json::Object{{"session_id", "waits"}});
      return json::to_string(page).find("\"again\"") != std::string::npos &&
             json::to_string(page).find("\"turn-end\"") != std::string::npos;
    }));
    EXPECT_EQ(awaiting_baseline(t), "{}");
    // Two renames: what the stream tells of the session's waits after the
    // first comes before the second's title.
    for (const char* title : {"first", "second"}) {
      call_ok(t, "session/rename", json::Object{{"session_id", "waits"}, {"title", title}});
    }
    read_until(c, [&](const json::Value& f) {
      if (std::optional<std::string> v = awaiting_in(f, "waits")) ADD_FAILURE() << "awaiting " << *v;
      return str(f, "type") == "projection" && str(f, "key") == "title" && str(f, "value") == "second";
    });
    EXPECT_EQ(t.stop().status, 0);
  }
}

}  // namespace
}  // namespace brelm::mux
