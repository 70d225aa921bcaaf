// The whole client against the real server: `brelm serve` started as the
// terminal UI starts it (through Y_LORN_BIN, in a home whose model is the
// scripted provider), a session created, followed and prompted over the
// backend client, then an orderly end.
#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "async/test_support.h"
#include "log/capture.h"
#include "tests/support/brelm_process.h"
#include "tests/support/scripted_provider.h"
#include "tui_client/child_server.h"
#include "tui_client/http_ws_client.h"
#include "tui_client/session_requests.h"
#include "tui_client/test_support.h"

namespace brelm::tui_client {
namespace {

using namespace std::chrono_literals;
using brelm::testing::ScriptedHome;
using brelm::testing::ScriptedReply;

// A missing key and a value that is no string both give "", so a comparison with an expected text
// just fails instead of crashing the test.
std::string str(const json::Value& v, std::string_view key) {
  const json::Value* found = v.find(key);
  return found != nullptr && found->is_string() ? found->as_string() : "";
}

// The type of an event sits one level down, inside "event". Other frames give "", which matches no
// event name.
std::string event_type(const json::Value& frame) {
  if (str(frame, "type") != "event") return "";
  return str(*frame.find("event"), "type");
}

class ClientServeTest : public testing::ClientTest {
 protected:
  // Checks two layers: that the call got a reply, and that the reply is not an error from the
  // server. A failure is recorded and a null value returned, so the test itself goes on.
  json::Value call(BackendClient& c, std::string method, json::Value args) {
    auto reply = run(c.rpc(method, std::move(args)));
    EXPECT_TRUE(reply) << reply.error().chain();
    if (!reply) return json::Value();
    auto value = remote_value(std::move(*reply), method);
    EXPECT_TRUE(value) << value.error().chain();
    return value ? std::move(*value) : json::Value();
  }

  // A member of the fixture, so it outlives the child and the client, which are locals of the
  // test.
  ScriptedHome h;
};

TEST_F(ClientServeTest, FollowsAScriptedTurnAndStopsTheChild) {
  brelm::testing::answer_titles(h, 3);
  ChildOptions options;
  options.home = h.home;
  options.env = h.child_environment();
  auto child = run(spawn_child_server(rt.executor(), options));
  ASSERT_TRUE(child) << child.error().chain();
  const std::string token = child->ready().token;
  EXPECT_EQ(token.size(), 43u);
  ASSERT_TRUE(child->pid());
  // The server reports its own pid, which must be the one spawned here: no shell or wrapper stands
  // between them.
  EXPECT_EQ(child->ready().pid, static_cast<uint32_t>(*child->pid()));
  EXPECT_EQ(child->ready().host, "127.0.0.1");

  auto created = run(HttpWsClient::create(rt.executor(), child->ready().host, child->ready().port,
                                          token));
  ASSERT_TRUE(created) << created.error().chain();
  std::shared_ptr<BackendClient> client = *created;
  ASSERT_TRUE(run(client->connect()));
  // Subscribed before a stream is opened, so the first frames already have a receiver.
  auto rx = client->subscribe();
  ASSERT_TRUE(rx);

  json::Object create_args{{"cwd", h.workspace.string()}, {"client_kind", "tui"}};
  const std::string session = str(call(*client, "session/create", json::Value(create_args)), "session_id");
  ASSERT_FALSE(session.empty());

  auto follow = run(open_follow_stream(*client, session));
  ASSERT_TRUE(follow) << follow.error().chain();
  // The numbers 1 and 2 are used below to tell the two streams apart.
  EXPECT_EQ(*follow, 1u);
  auto state = run(client->open_stream("session/state", json::Value(json::Object())));
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, 2u);

  // The first frame of each stream: the snapshot and the baseline.
  std::map<uint64_t, std::vector<json::Value>> by_stream;
  // Reads until both streams have delivered something, without assuming which comes first.
  while (by_stream[1].empty() || by_stream[2].empty()) {
    auto f = next(*rx);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->frame.find("stream_id")->as_u64(), f->stream_id);
    by_stream[f->stream_id].push_back(std::move(f->frame));
  }
  ASSERT_EQ(str(by_stream[1][0], "type"), "snapshot");
  EXPECT_EQ(str(by_stream[2][0], "type"), "baseline");
  // Events that follow the snapshot are numbered on from this cursor.
  const uint64_t cursor = by_stream[1][0].find("cursor")->as_u64();

  // Queued ahead of the prompt, so the provider has its answer ready when the turn starts.
  h.provider.enqueue(ScriptedReply().text("Hel").text("lo"));
  json::Object prompt{{"session_id", session},
                      {"request_id", "p-1"},
                      {"mode", "queue"},
                      {"content", json::Array{json::Object{{"type", "text"}, {"text", "hi"}}}},
                      {"client_time_zone", json::Value()}};
  call(*client, "session/prompt", json::Value(prompt));
  uint64_t seq = cursor;
  bool ended = false;
  std::string reply_text;
  while (!ended) {
    auto f = next(*rx);
    ASSERT_TRUE(f);
    if (f->stream_id != 1 || str(f->frame, "type") != "event") continue;
    const json::Value& event = *f->frame.find("event");
    // With a cursor of 5 the events must be 6, 7, 8 and so on; a gap or a repeat fails here.
    // Frames of the other stream were skipped above and do not count.
    EXPECT_EQ(event.find("seq")->as_u64(), ++seq);
    ended = event_type(f->frame) == "turn-end";
  }
  // At least two events must have come, so a turn made of its end alone does not pass.
  EXPECT_GT(seq, cursor + 1);

  run(client->shutdown());
  EXPECT_FALSE(run(client->is_connected()));
  // Calls still work after the client's shutdown, while the server is running; this must therefore
  // come before stop().
  auto caps = run(client->rpc("system/capabilities", json::Value(json::Object())));
  ASSERT_TRUE(caps) << caps.error().chain();
  EXPECT_TRUE(caps->is_ok());

  auto stopped = run(child->stop(10s));
  EXPECT_TRUE(stopped) << stopped.error().chain();
  EXPECT_FALSE(child->pid());

  // stop() warns when it has to kill, so finding no warning also shows that the server left within
  // the grace period.
  for (const auto& e : capture.events()) {
    EXPECT_NE(e.level, log::Level::warn) << e.target << ": " << e.message;
    EXPECT_EQ(e.message.find(token), std::string::npos) << e.message;
    for (const auto& f : e.fields) {
      EXPECT_EQ(f.value.text().find(token), std::string::npos) << f.key;
    }
  }
}

}  // namespace
}  // namespace brelm::tui_client
