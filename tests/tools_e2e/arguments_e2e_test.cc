// A tool call whose arguments hold a name the tool does not take, through
// `brelm run`: refused with that name before the tool runs, where it would
// otherwise run with the argument's default.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/brelm_process.h"
#include "tests/support/scripted_provider.h"
#include "tests/support/serve_process.h"

namespace brelm::testing {
namespace {

namespace fs = std::filesystem;

TEST(ToolArguments, AnUnknownArgumentIsRefusedByName) {
  ScriptedHome h;
  fs::create_directories(h.workspace / "sub");
  std::ofstream(h.workspace / "sub" / "a.txt") << "needle\n";
  std::ofstream(h.workspace / "top.txt") << "needle\n";
  answer_titles(h, 1);
  // "paths" for "path": run, it would search the whole workspace.
  h.provider.enqueue(ScriptedReply().tool_call("bad", "grep", {R"({"pattern":"needle","paths":"sub"})"}));
  h.provider.enqueue(ScriptedReply().tool_call("good", "grep", {R"({"pattern":"needle","path":"sub"})"}));
  h.provider.enqueue(ScriptedReply().tool_call("none", "read", {R"({"file_path":"top.txt","offset":1,"limit":5,"lines":2})"}));
  h.provider.enqueue(ScriptedReply().text("done"));
  const Ran r = h.run({"run", "search"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string bad, good, none;
  for (const std::string& b : h.turn_bodies()) {
    if (std::string t = tool_result(b, "bad"); !t.empty()) bad = t;
    if (std::string t = tool_result(b, "good"); !t.empty()) good = t;
    if (std::string t = tool_result(b, "none"); !t.empty()) none = t;
  }
  EXPECT_EQ(bad, "tool error (grep): unknown argument `paths`; the tool takes: include, path, pattern");
  EXPECT_NE(good.find("/sub/a.txt:\n  1: needle"), std::string::npos) << good;
  EXPECT_EQ(good.find("top.txt"), std::string::npos) << good;
  EXPECT_NE(none.find("unknown argument `lines`"), std::string::npos) << none;
}

// The goal tools run in a server's sessions: "max_rounds" for
// "max_goal_rounds" is refused and arms nothing (run, it would arm the
// default cap of 256 rounds); the control, spelt right, arms its own cap.
TEST(ToolArguments, AMisspeltGoalCapIsRefusedInAServedSession) {
  ScriptedHome h;
  answer_titles(h, 1);
  h.provider.enqueue(ScriptedReply().tool_call("wrong", "create_goal", {R"({"objective":"ship","max_rounds":3})"}));
  h.provider.enqueue(ScriptedReply().tool_call("right", "create_goal", {R"({"objective":"ship","max_goal_rounds":3})"}));
  h.provider.enqueue(ScriptedReply().text("done"));
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  auto rpc = [&](const std::string& body) {
    return s.call("POST", "/api/rpc", body, {{"Content-Type", "application/json"}});
  };
  ASSERT_EQ(rpc(R"({"endpoint":"session/create","args":{"session_id":"g"}})").status, 200);
  const HttpReply prompted = rpc(
      R"({"endpoint":"session/prompt","args":{"session_id":"g","request_id":"p1","mode":"queue",)"
      R"("content":[{"type":"text","text":"set a goal"}]}})");
  ASSERT_EQ(prompted.status, 200) << prompted.body;
  std::string wrong, right;
  ASSERT_TRUE(eventually([&] {
    for (const std::string& b : h.turn_bodies()) {
      if (std::string t = tool_result(b, "wrong"); !t.empty()) wrong = t;
      if (std::string t = tool_result(b, "right"); !t.empty()) right = t;
    }
    return !wrong.empty() && !right.empty();
  }));
  EXPECT_EQ(wrong.rfind("tool error (create_goal): unknown argument `max_rounds`; the tool takes: ", 0), 0u)
      << wrong;
  EXPECT_NE(wrong.find("max_goal_rounds"), std::string::npos) << wrong;
  EXPECT_EQ(right.find("tool error"), std::string::npos) << right;
  EXPECT_NE(right.find(R"("max_rounds":3,)"), std::string::npos) << right;
}

}  // namespace
}  // namespace brelm::testing
