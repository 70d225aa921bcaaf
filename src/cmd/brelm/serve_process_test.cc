// `brelm serve` and `brelm web` as a spawner runs them: the ready line, the
// authenticated client, and the ways the server stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "json/value.h"
#include "persistence/session_log.h"
#include "session_log/entry.h"
#include "tests/support/brelm_process.h"
#include "tests/support/serve_process.h"

namespace brelm::cmd {
namespace {

using testing::eventually;
using testing::Ran;
using testing::ScriptedHome;
using testing::ServeProcess;
using testing::ScriptedReply;
using testing::ServeStart;

TEST(ServeProcess, ReadyLineThenAuthenticatedCallsThenCleanInterrupt) {
  ScriptedHome h;
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  const auto& ready = s.ready_signal();
  EXPECT_EQ(ready.event, "ready");
  EXPECT_EQ(ready.host, "127.0.0.1");
  EXPECT_NE(ready.port, 0);
  EXPECT_EQ(ready.pid, static_cast<uint32_t>(s.pid()));
  EXPECT_FALSE(ready.token.empty());
  EXPECT_EQ(ready.url, s.base() + "/?token=" + ready.token);
  EXPECT_FALSE(s.cookie().empty());

  EXPECT_EQ(s.call("GET", "/health").status, 200);
  const std::string files = "/api/files?path=" + h.workspace.string() + "/notes.txt";
  EXPECT_EQ(s.call("GET", files).status, 200) << s.call("GET", files).body;
  EXPECT_EQ(s.call_anonymous("GET", files).status, 401);

  const Ran end = s.stop();
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_EQ(end.out, "");
  EXPECT_NE(end.err.find("server shut down cleanly"), std::string::npos) << end.err;
}

// The lines of a text, without their line feeds.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// One RPC call; its reply body, which must be a success.
std::string rpc_ok(const ServeProcess& s, const std::string& endpoint, const std::string& args) {
  const testing::HttpReply r = s.call("POST", "/api/rpc", R"({"endpoint":")" + endpoint + R"(","args":)" + args + "}",
                                      {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 200) << endpoint;
  EXPECT_TRUE(r.body.starts_with(R"({"ok":true)")) << endpoint << ": " << r.body;
  return r.body;
}

// A turn still streaming when the interrupt comes outlives the graceful
// deadline (its own grace is longer): the exit is forced, and what the
// turn had recorded reaches the log whole, so the session opens again.
TEST(ServeProcess, InterruptDuringARunningTurnForcesTheExitAndKeepsItsRecords) {
  ScriptedHome h;
  for (int i = 0; i < 4; ++i) h.provider.when_body_contains(testing::kTitleRequest, ScriptedReply().text("T"));
  // One tool round, then a reply that never ends.
  h.provider.when_body_contains("start work", ScriptedReply().tool_call(
      "c1", "todo_write", {R"({"todos":[{"content":"step one","status":"in_progress"}]})"}));
  h.provider.when_body_contains("step one", ScriptedReply().text("working").stall());
  std::string session_log;
  {
    ServeProcess s(h);
    ASSERT_TRUE(s.ready()) << s.ready_error();
    rpc_ok(s, "session/create", R"({"session_id":"work"})");
    rpc_ok(s, "session/prompt",
           R"({"session_id":"work","request_id":"p0","mode":"queue","content":[{"type":"text","text":"start work"}]})");
    // The second model call streams: the tool round is behind the turn.
    ASSERT_TRUE(eventually([&] { return h.turn_bodies().size() >= 2; })) << s.err_so_far();

    s.send_signal(SIGINT);
    const Ran end = s.wait();
    EXPECT_EQ(end.status, 1) << end.err;
    const std::vector<std::string> err = lines_of(end.err);
    auto logged = [&](const std::string& level, const std::string& message) {
      return std::any_of(err.begin(), err.end(), [&](const std::string& line) {
        return line.find(level) != std::string::npos && line.find(message) != std::string::npos;
      });
    };
    EXPECT_TRUE(logged("WARN", "shutdown in progress \u2014 press Ctrl-C again to force quit")) << end.err;
    EXPECT_TRUE(logged("ERROR", "graceful shutdown deadline exceeded \u2014 forcing exit")) << end.err;
    EXPECT_FALSE(logged("INFO", "server shut down cleanly")) << end.err;
    EXPECT_FALSE(logged("ERROR", "second interrupt")) << end.err;
  }

  // The file ends on a whole record and every line is one.
  ASSERT_EQ(h.session_logs().size(), 1u);
  const std::string raw = testing::slurp(h.session_logs()[0]);
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(raw.back(), '\n');
  for (const std::string& line : lines_of(raw)) EXPECT_TRUE(json::Value::parse(line)) << line;

  // Reopened as a resumed session opens it: the prompt, the tool round
  // and the turn that was cut, without an end.
  {
    auto opened = h.open_log();
    ASSERT_TRUE(opened.log);
    bool prompt = false, call = false, result = false, started = false, ended = false;
    for (const auto& e : opened.log->entries()) {
      if (const auto* m = std::get_if<session_log::Message>(&e.kind)) {
        prompt = prompt || m->message.text().find("start work") != std::string::npos;
      }
      if (const auto* c = std::get_if<session_log::ToolCall>(&e.kind)) call = call || c->call_id == "c1";
      if (const auto* r = std::get_if<session_log::ToolResult>(&e.kind)) result = result || r->call_id == "c1";
      started = started || std::holds_alternative<session_log::TurnStart>(e.kind);
      ended = ended || std::holds_alternative<session_log::TurnEnd>(e.kind);
    }
    EXPECT_TRUE(prompt && call && result && started) << raw;
    EXPECT_FALSE(ended) << raw;
  }

  // A new server resumes the session: its next turn carries the cut one.
  h.provider.when_body_contains("carry on", ScriptedReply().text("resumed"));
  ServeProcess t(h);
  ASSERT_TRUE(t.ready()) << t.ready_error();
  rpc_ok(t, "session/prompt",
         R"({"session_id":"work","request_id":"p1","mode":"queue","content":[{"type":"text","text":"carry on"}]})");
  ASSERT_TRUE(eventually([&] {
    return rpc_ok(t, "session/list", "{}").find(R"("last_turn_end":"completed")") != std::string::npos;
  })) << rpc_ok(t, "session/list", "{}") << "\n" << t.err_so_far();
  const std::string resumed = h.turn_bodies().back();
  EXPECT_NE(resumed.find("start work"), std::string::npos) << resumed;
  EXPECT_NE(resumed.find("step one"), std::string::npos) << resumed;
  EXPECT_EQ(t.stop().status, 0);
}

}  // namespace
}  // namespace brelm::cmd
