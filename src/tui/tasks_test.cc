// The effect runner and the background tasks with the real client over
// HTTP against a loopback server that records every call, and the
// forwarder's watch on the connection on a manual timer.
#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/timer.h"
#include "base/time_format.h"
#include "tests/support/loopback_server.h"
#include "tui/effects.h"
#include "tui/tasks.h"
#include "tui/test_support.h"
#include "tui_client/http_ws_client.h"
#include "tui_client/test_support.h"

namespace brelm::tui {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using brelm::testing::LoopbackServer;
using brelm::testing::RecordedRequest;
using brelm::testing::Reply;
using test::js;

// The launch token's exchange, then `answer` for every call.
LoopbackServer::Handler server_answering(std::string answer) {
  // The lambda keeps its own copy of `answer`, since the server goes on calling it after this
  // function has returned.
  return [answer](const RecordedRequest& r) {
    if (r.target.rfind("/?token=", 0) == 0) {
      Reply cookie = Reply::text(302, "");
      cookie.header("Location", "/").header("Set-Cookie", "sid=c1; Path=/; HttpOnly");
      return cookie;
    }
    if (r.target == "/api/rpc") return Reply::text(200, answer, "application/json");
    return Reply::text(404, "");  // the multiplexer is never there
  };
}

// The fixture stands in for the event loop: tasks run on the runtime's executor with the real
// client, and the test reads their messages from `rx`. Until a test sets another handler, the
// server answers every call with a null success.
class TasksTest : public tui_client::testing::ClientTest {
 protected:
  void SetUp() override {
    // Set before the client is created, so that the exchange of the launch token finds its cookie.
    server.set_handler(server_answering(R"({"ok":true,"value":null})"));
    auto created = run(tui_client::HttpWsClient::create(rt.executor(), "127.0.0.1", server.port(),
                                                        "launch-token"));
    // A fatal failure in SetUp makes GoogleTest skip the test's body, so no test runs with a null
    // `client`.
    ASSERT_TRUE(created) << created.error().chain();
    client = *created;
  }

  // Each call makes a new environment: `reconnections` starts at zero and is shared only by copies
  // of this one, and `server_exit` stays empty, so a reconnect task never learns of an ended
  // process and goes on trying.
  TaskEnv env() { return TaskEnv{rt.executor(), client, tx, timer}; }

  // Only calls are kept: the token exchange and the attempts at the multiplexer are recorded by
  // the server as well, and would upset tests that count calls or take the last one.
  std::vector<std::string> rpc_bodies() const {
    std::vector<std::string> out;
    for (const RecordedRequest& r : server.requests()) {
      if (r.target == "/api/rpc") out.push_back(r.body);
    }
    return out;
  }

  // The next message, or nothing when none came in time or the channel has ended.
  std::optional<AppMsg> next_msg() {
    // Two levels: the outer optional stays empty when recv() did not finish, the inner one is
    // recv()'s own answer, empty once the channel has ended.
    std::optional<std::optional<AppMsg>> got;
    auto in_time =
        run(async::with_timeout(std::chrono::seconds(60), async::keep_result(rx.recv(), got)));
    if (!in_time || !got) return std::nullopt;
    return *got;
  }
  // Words the two other outcomes as text, so that a failed comparison shows whether no message
  // came or one of another kind.
  std::string next_notice() {
    auto msg = next_msg();
    if (!msg) return "<none>";
    auto* notice = std::get_if<AppMsg::Notice>(&msg->value);
    return notice != nullptr ? notice->text : "<another message>";
  }

  LoopbackServer server;
  std::shared_ptr<tui_client::HttpWsClient> client;
  // Waits on this timer end only when a test advances it; a test that never does leaves a backoff
  // or a watch asleep.
  std::shared_ptr<async::ManualTimer> timer = std::make_shared<async::ManualTimer>();
  // Declared before `tx` and `rx`, which are references to its two halves.
  std::pair<AppSender, async::Receiver<AppMsg>> channel = async::unbounded_channel<AppMsg>();
  AppSender& tx = channel.first;
  async::Receiver<AppMsg>& rx = channel.second;
};

// The body of a call with every UUID written as <uuid> (after checking
// its shape: version 4, lower case).
std::string without_uuids(const std::string& body) {
  // An id of any other shape is left as it is, so the comparison with a body that says <uuid>
  // fails. The expression is built once, on the first call.
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_replace(body, uuid, "<uuid>");
}

// Runs the effects one after another through a single runner and waits for each call to be
// recorded before the next effect, so that the last recorded body is the current row's.
TEST_F(TasksTest, EachEffectSendsItsCallByteForByte) {
  const std::optional<std::string> zone = base::local_time_zone_name();
  // The prompt carries the time zone of the machine the test runs on, so the expected body is
  // built from it: a quoted, escaped JSON string, or null when the zone is unknown.
  const std::string zone_json = zone ? json::Value(*zone).dump() : "null";
  struct Row {
    std::string name;
    bool has_session;
    Effect effect;
    std::string call;  // the request body; "" for no call
  };
  // Model names split at the first slash: "a/b/c" gives provider "a" and model "b/c", "p/" an
  // empty model, and "m" serves as both. Without a session a cancel still goes out, with a null
  // id, while the other session effects tried here send nothing. Keys within `args` are in
  // alphabetical order; the envelope keeps endpoint, args, request_id. A prompt holds two ids, its
  // own and the call's.
  const std::vector<Row> rows = {
      {"cancel", true, Effect{Effect::Cancel{}},
       R"({"endpoint":"session/cancel","args":{"session_id":"s1"},"request_id":"<uuid>"})"},
      {"cancel without a session", false, Effect{Effect::Cancel{}},
       R"({"endpoint":"session/cancel","args":{"session_id":null},"request_id":"<uuid>"})"},
      {"send without a session", false, Effect{Effect::Send{"dropped"}}, ""},
      {"send", true, Effect{Effect::Send{"hi \"you\""}},
       R"({"endpoint":"session/prompt","args":{"client_time_zone":)" + zone_json +
           R"(,"content":[{"text":"hi \"you\"","type":"text"}],"mode":"queue","request_id":"<uuid>","session_id":"s1"},"request_id":"<uuid>"})"},
      {"answer", true, Effect{Effect::Answer{"q1", js(R"({"picked":["a"]})")}},
       R"({"endpoint":"session/answer-question","args":{"answer":{"picked":["a"]},"question_id":"q1"},"request_id":"<uuid>"})"},
      {"allow", true, Effect{Effect::Approve{"a1", std::nullopt}},
       R"({"endpoint":"session/approve","args":{"approval_id":"a1","decision":"allow"},"request_id":"<uuid>"})"},
      {"deny", true, Effect{Effect::Approve{"a1", "not now"}},
       R"({"endpoint":"session/approve","args":{"approval_id":"a1","decision":{"deny":"not now"}},"request_id":"<uuid>"})"},
      {"model a/b/c", true, Effect{Effect::SelectModel{"a/b/c"}},
       R"({"endpoint":"session/select-model","args":{"model":"b/c","provider":"a","session_id":"s1"},"request_id":"<uuid>"})"},
      {"model without slash", true, Effect{Effect::SelectModel{"m"}},
       R"({"endpoint":"session/select-model","args":{"model":"m","provider":"m","session_id":"s1"},"request_id":"<uuid>"})"},
      {"model with trailing slash", true, Effect{Effect::SelectModel{"p/"}},
       R"({"endpoint":"session/select-model","args":{"model":"","provider":"p","session_id":"s1"},"request_id":"<uuid>"})"},
      {"model without a session", false, Effect{Effect::SelectModel{"a/b"}}, ""},
      {"rename", true, Effect{Effect::Rename{"New"}},
       R"({"endpoint":"session/rename","args":{"session_id":"s1","title":"New"},"request_id":"<uuid>"})"},
      {"rename without a session", false, Effect{Effect::Rename{"New"}}, ""},
      {"sessions", true, Effect{Effect::ListSessions{}},
       R"({"endpoint":"session/list","args":{},"request_id":"<uuid>"})"},
      {"models", true, Effect{Effect::ListModels{}},
       R"({"endpoint":"llm/models/list","args":{},"request_id":"<uuid>"})"},
      {"new session", true, Effect{Effect::NewSession{}},
       R"({"endpoint":"session/create","args":{"client_kind":"tui"},"request_id":"<uuid>"})"},
      {"older page without an anchor", true, Effect{Effect::LoadOlder{}}, ""},
      {"send a waiting prompt", true, Effect{Effect::SendWaiting{"i1"}},
       R"({"endpoint":"session/update-queue","args":{"action":{"kind":"send"},"item_id":"i1","session_id":"s1"},"request_id":"<uuid>"})"},
      {"send a waiting prompt without a session", false, Effect{Effect::SendWaiting{"i1"}}, ""},
  };
  EffectRunner runner(env());
  std::size_t expected_calls = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AppState state("http://127.0.0.1:1", row.has_session ? std::optional<std::string>("s1")
                                                         : std::nullopt);
    // run() returns true only for Quit among the effects tried here.
    EXPECT_FALSE(runner.run(row.effect, state));
    // There is nothing to wait for in such a row. A call sent by mistake shows up later, as a
    // wrong last body or in the count at the end.
    if (row.call.empty()) continue;
    ++expected_calls;
    ASSERT_TRUE(LoopbackServer::wait_until([&] { return rpc_bodies().size() >= expected_calls; }));
    EXPECT_EQ(without_uuids(rpc_bodies().back()), row.call);
  }

  // The page of the oldest loaded record.
  AppState paged("u", "s1");
  // The oldest loaded record becomes the anchor, hence "anchor_seq":7 below; the row without one
  // sent no call.
  paged.transcript.oldest_seq = 7;
  runner.run(Effect{Effect::LoadOlder{}}, paged);
  ++expected_calls;
  ASSERT_TRUE(LoopbackServer::wait_until([&] { return rpc_bodies().size() >= expected_calls; }));
  EXPECT_EQ(without_uuids(rpc_bodies().back()),
            R"({"endpoint":"session/page","args":{"anchor_seq":7,"direction":"backward","limit":50,"session_id":"s1"},"request_id":"<uuid>"})");

  AppState quitting("u", "s1");
  EXPECT_TRUE(runner.run(Effect{Effect::Quit{}}, quitting));
  // Quit itself makes no call, and no row made one beyond those expected.
  EXPECT_EQ(rpc_bodies().size(), expected_calls);
}

TEST_F(TasksTest, SwitchingSessionsDropsTheOldFollowAndFollowsTheNewOne) {
  EffectRunner runner(env());
  AppState state("u", "s1");
  // Every field starts out different from what the switch must leave, so a reset that is missed
  // shows.
  state.follow_stream = 3;
  state.busy = true;
  state.dirty = false;
  state.transcript.oldest_seq = 4;
  runner.run(Effect{Effect::SwitchSession{"s2"}}, state);
  // The state is already changed when run() returns; only the outcome of the new follow arrives as
  // a message.
  EXPECT_EQ(state.session_id, "s2");
  EXPECT_EQ(state.follow_stream, std::nullopt);
  EXPECT_EQ(state.transcript.oldest_seq, std::nullopt);
  EXPECT_FALSE(state.busy);
  EXPECT_TRUE(state.dirty);
  // The multiplexer cannot be reached here: the follow task says so.
  auto msg = next_msg();
  ASSERT_TRUE(msg);
  auto* failed = std::get_if<AppMsg::FollowFailed>(&msg->value);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->session_id, "s2");
  EXPECT_EQ(failed->error, "tui: failed to open session/follow stream");
}

// Every endpoint gets the handler's current answer, so the differences between the texts come from
// the tasks alone.
TEST_F(TasksTest, FailuresComeBackAsNoticesInEachTasksForm) {
  server.set_handler(server_answering(
      R"({"ok":false,"error":{"code":"session/not-found","message":"no session x"}})"));
  spawn_rpc(env(), "session/rename", js(R"({"session_id":"x","title":"t"})"));
  // spawn_rpc writes "METHOD: ", while the list and create tasks write "METHOD failed: " before
  // the same message and code.
  EXPECT_EQ(next_notice(), "session/rename: no session x (session/not-found)");
  start_list_sessions(env());
  EXPECT_EQ(next_notice(), "session/list failed: no session x (session/not-found)");
  start_create_session(env());
  EXPECT_EQ(next_notice(), "session/create failed: no session x (session/not-found)");
  // A waiting prompt the server did not start comes back to wait again.
  start_send_waiting(env(), "x", "i1", js(R"({"session_id":"x","item_id":"i1","action":{"kind":"send"}})"));
  auto refused = next_msg();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value,
            (AppMsg{AppMsg::WaitingNotSent{"x", "i1", "session/update-queue: no session x (session/not-found)"}}).value);
  // One a turn or another client took meanwhile is no failure: the next
  // message is the later call's.
  server.set_handler(server_answering(
      R"({"ok":false,"error":{"code":"session/queue-item-not-found","message":"queued item is no longer pending"}})"));
  start_send_waiting(env(), "x", "i1", js(R"({"session_id":"x","item_id":"i1","action":{"kind":"send"}})"));
  // This call gets the same answer, but spawn_rpc makes no exception for the code and reports it.
  spawn_rpc(env(), "session/rename", js(R"({"session_id":"x","title":"t"})"));
  EXPECT_EQ(next_notice(), "session/rename: queued item is no longer pending (session/queue-item-not-found)");
  server.set_handler(server_answering(
      R"({"ok":false,"error":{"code":"session/not-found","message":"no session x"}})"));

  // Odd success values: a create without a string id sends nothing, a
  // page without records an empty page.
  server.set_handler(server_answering(R"({"ok":true,"value":{"session_id":7}})"));
  // Counts from the start of the test: the refused create above is the first, so the one started
  // next makes two.
  const auto creates = [&] {
    std::size_t n = 0;
    // The comparison adds 1 for a body that names the endpoint and 0 for another.
    for (const std::string& body : rpc_bodies()) n += body.find("session/create") != std::string::npos;
    return n;
  };
  start_create_session(env());
  // Answered before anything else changes: answered late, by another
  // handler or by a stopped server, it would leave a notice of its own.
  ASSERT_TRUE(LoopbackServer::wait_until([&] { return creates() == 2; }));
  // The same answer serves here, as it holds no "records" array.
  start_load_page(env(), "s1", 9);
  auto page = next_msg();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->value, (AppMsg{AppMsg::Page{"s1", {}, false}}).value);
  // A backward page as the server lists it: newest first, from the
  // anchor's own record down (bare or wrapped records alike).
  server.set_handler(server_answering(
      R"({"ok":true,"value":{"has_more":true,"records":[{"event":{"seq":9,"type":"turn-end"}},)"
      R"({"seq":8,"type":"tool-result"},{"event":{"seq":7,"type":"tool-call"}},{"seq":5,"type":"user-message"}]}})"));
  // With anchor 9, record 9 is dropped and 8, 7, 5 come back as 5, 7, 8. The number is read inside
  // "event" for a wrapped record, which stays wrapped in the page.
  start_load_page(env(), "s1", 9);
  page = next_msg();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->value, (AppMsg{AppMsg::Page{"s1", {js(R"({"seq":5,"type":"user-message"})"),
                                                     js(R"({"event":{"seq":7,"type":"tool-call"}})"),
                                                     js(R"({"seq":8,"type":"tool-result"})")}}})
                             .value);
  server.set_handler(server_answering(R"({"ok":true,"value":{"items":[]}})"));
  start_list_models(env());
  auto models = next_msg();
  ASSERT_TRUE(models);
  EXPECT_EQ(models->value,
            (AppMsg{AppMsg::RpcDone{AppMsg::Models{js(R"({"items":[]})")}}}).value);

  // No answer at all.
  server.stop();
  spawn_rpc(env(), "session/rename", js("{}"));
  EXPECT_EQ(next_notice(), "session/rename: rpc session/rename request failed");
  start_list_sessions(env());
  EXPECT_EQ(next_notice(), "rpc session/list request failed");
}

// Follows one task through seven failed cycles on the manual clock, then checks when a second task
// may start.
TEST_F(TasksTest, OneReconnectTaskBacksOffWhileTheServerCannotBeReached) {
  EffectRunner runner(env());
  AppState state("u", "s1");
  const AppMsg lost{AppMsg::Disconnected{}};
  runner.before_reduce(lost, state);
  // A second loss while the first is being handled must not start another task: two would leave
  // two sleepers on the timer.
  runner.before_reduce(lost, state);
  EXPECT_TRUE(runner.reconnecting());
  // The task starts on the runtime, so it may not have reached its first wait when before_reduce()
  // returns.
  ASSERT_TRUE(LoopbackServer::wait_until([&] { return timer->sleepers() >= 1; }));
  EXPECT_EQ(timer->sleepers(), 1u);

  // The attempt numbers of the failed cycles so far, in order, taken from the captured log, since
  // a failed connect is told there.
  auto failures = [&] {
    std::vector<std::string> attempts;
    for (const auto& e : capture.events()) {
      if (e.message == "tui: reconnect failed" && e.level == log::Level::warn &&
          e.target == "tui::app") {
        attempts.push_back(e.field("attempt").value_or("?"));
      }
    }
    return attempts;
  };
  // Each wait is the delay plus the jitter of the wall clock's reading
  // when the task went to sleep.
  const std::vector<std::chrono::milliseconds> delays = {500ms,  1000ms,  2000ms, 4000ms,
                                                         8000ms, 10000ms, 10000ms};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    SCOPED_TRACE(i);
    // The clock may move only once the task is asleep: a wait begun after the advance would count
    // from the later time and not end when expected.
    ASSERT_TRUE(LoopbackServer::wait_until([&] { return timer->sleepers() == 1; }));
    // The manual clock stands still between advances, so this reading is the one the task took for
    // its jitter.
    const auto wall = timer->clock().now().time_since_epoch();
    const auto wait =
        delays[i] + reconnect_jitter(delays[i], std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                    wall).count() % 1'000'000'000);
    // One millisecond short of the whole wait, no further attempt may have failed; the last
    // millisecond below wakes the task.
    timer->advance(wait - 1ms);
    EXPECT_EQ(failures().size(), i);
    timer->advance(1ms);
    ASSERT_TRUE(LoopbackServer::wait_until([&] { return failures().size() == i + 1; }));
    EXPECT_EQ(failures().back(), std::to_string(i + 1));
  }
  // Asleep again after the seventh failure: the number of attempts has no limit.
  ASSERT_TRUE(LoopbackServer::wait_until([&] { return timer->sleepers() == 1; }));

  // Only Reconnected lets a later loss start another task.
  runner.before_reduce(lost, state);
  EXPECT_EQ(timer->sleepers(), 1u);
  // Clears the runner's mark only. The first task knows nothing of this message and sleeps on,
  // which is why the next loss brings the sleepers to two.
  runner.before_reduce(AppMsg{AppMsg::Reconnected{5}}, state);
  EXPECT_FALSE(runner.reconnecting());
  runner.before_reduce(lost, state);
  ASSERT_TRUE(LoopbackServer::wait_until([&] { return timer->sleepers() == 2; }));
}

// The jitter is only ever added and runs from 0 to twice a fifth of the delay: for 500 ms the
// modulus is 2 × 100 + 1 = 201, so 200 gives 200 ms and 201 wraps to 0. For 1 ms the fifth rounds
// down to 0 and is raised to 1, so the modulus is 3 and 5 gives 2 ms.
TEST(ReconnectJitter, StaysWithinAFifthOfTheDelayEachWay) {
  struct Case {
    std::chrono::milliseconds delay;
    int64_t nanos;
    std::chrono::milliseconds jitter;
  };
  const Case cases[] = {
      {500ms, 0, 0ms},          {500ms, 200, 200ms},  {500ms, 201, 0ms},
      {500ms, 999'999'999, std::chrono::milliseconds(999'999'999 % 201)},
      {10'000ms, 4000, 4000ms}, {10'000ms, 4001, 0ms}, {1ms, 5, 2ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reconnect_jitter(c.delay, c.nanos), c.jitter) << c.delay.count() << " " << c.nanos;
  }
}

// A client whose connection the test switches on and off.
class SwitchedClient final : public tui_client::BackendClient {
 public:
  using ClientError = tui_client::ClientError;
  asio::awaitable<base::Result<protocol::RemoteResult, ClientError>> rpc(std::string,
                                                                         json::Value) override {
    co_return protocol::RemoteResult::ok(json::Value());
  }
  asio::awaitable<base::Result<uint64_t, ClientError>> open_stream(std::string,
                                                                   json::Value) override {
    co_return base::Fail(ClientError("no streams here"));
  }
  asio::awaitable<base::Result<void, ClientError>> cancel_stream(uint64_t) override {
    co_return base::Result<void, ClientError>();
  }
  base::Result<async::Receiver<tui_client::ClientFrame>, ClientError> subscribe() override {
    return base::Fail(ClientError("not here"));
  }
  asio::awaitable<base::Result<void, ClientError>> connect() override {
    co_return base::Fail(ClientError("not here"));
  }
  asio::awaitable<bool> is_connected() override {
    // Tells the test that the forwarder has looked at the connection, which a look that finds
    // nothing new shows in no other way.
    checks.fetch_add(1);
    co_return up.load();
  }
  asio::awaitable<void> shutdown() override { co_return; }

  // Both are atomic: the test's thread and the forwarder on the runtime use them at once.
  std::atomic<bool> up{true};
  std::atomic<int> checks{0};
};

TEST_F(TasksTest, TheForwarderReportsALossOnceUntilTheConnectionIsSeenAgain) {
  auto switched = std::make_shared<SwitchedClient>();
  auto frames = async::unbounded_channel<tui_client::ClientFrame>();
  // The forwarder owns the receiving half from here on; the test keeps the sending half and so
  // decides when the frames end.
  start_frame_forwarder(TaskEnv{rt.executor(), switched, tx, timer}, std::move(frames.second));
  // `kind` is passed for its type alone; its contents are not compared. A missing message counts
  // as no match.
  auto is = [](const std::optional<AppMsg>& m, auto kind) {
    return m && std::holds_alternative<decltype(kind)>(m->value);
  };

  ASSERT_TRUE(frames.first.send(tui_client::ClientFrame{1, js(R"({"type":"x"})")}));
  EXPECT_TRUE(is(next_msg(), AppMsg::Frame{}));

  // Moves the clock until the forwarder has looked at the connection.
  auto watch = [&] {
    const int seen = switched->checks.load();
    // A failure here leaves only this lambda, not the test.
    ASSERT_TRUE(LoopbackServer::wait_until([&] {
      if (switched->checks.load() > seen) return true;
      // Repeated at each poll, because an advance made before the forwarder is asleep does not end
      // its next wait.
      timer->advance(kConnectionWatch);
      return false;
    }));
  };
  switched->up = false;
  watch();
  EXPECT_TRUE(is(next_msg(), AppMsg::Disconnected{}));
  // Still down a watch later: nothing new, the next message is the frame.
  watch();
  watch();
  // The channel keeps its order, so a second report of the same loss would arrive ahead of this
  // frame and fail the check below.
  ASSERT_TRUE(frames.first.send(tui_client::ClientFrame{1, js(R"({"type":"y"})")}));
  EXPECT_TRUE(is(next_msg(), AppMsg::Frame{}));
  // Seen up, then down again: a second report.
  switched->up = true;
  // The forwarder must see the connection up once: without this look the next drop would pass for
  // the loss already reported.
  watch();
  switched->up = false;
  watch();
  EXPECT_TRUE(is(next_msg(), AppMsg::Disconnected{}));

  // The frame channel's end is a loss too, and the forwarder's end.
  { auto dropped = std::move(frames.first); }
  // The sender is destroyed at the end of the block above. The connection is still down and
  // already reported, yet the end of the channel brings a report of its own.
  EXPECT_TRUE(is(next_msg(), AppMsg::Disconnected{}));
}

}  // namespace
}  // namespace brelm::tui
