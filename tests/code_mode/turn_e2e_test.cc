// Code-mode turns end to end: the turn machine over the scripted provider,
// the built-in file and job tools over a temporary workspace, and the real
// brelm-code-host under its isolated runner.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/test_support.h"
#include "async/timer.h"
#include "base/test_files.h"
#include "builtin/builtin.h"
#include "code_protocol/runtime.h"
#include "code_runtime/host.h"
#include "code_runtime/test_support.h"
#include "file_tools/local_fs.h"
#include "json/writer.h"
#include "tools/in_memory_job_registry.h"
#include "tools/test_support.h"

namespace brelm {
namespace {

namespace fs = std::filesystem;
namespace ev = protocol::event;
namespace sl = session_log;
using namespace std::chrono_literals;
using agent::test::ScriptedReply;

// A scripted exec call with `code` (and further arguments as JSON members).
ScriptedReply exec_call(std::string id, std::string code, std::string extra = "") {
  std::string args = R"({"code":)";
  json::append_quoted(args, code);
  if (!extra.empty()) args += "," + extra;
  args += "}";
  return ScriptedReply().tool_call(std::move(id), "exec", {args});
}

class CodeModeTurns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = code_runtime::test::real_host_skip_reason()) GTEST_SKIP() << *why;
    fs::create_directories(workspace_);
    std::ofstream(workspace_ / "notes.txt") << "remember the milk\n";
    h_.config.session.cwd = workspace_.string();
    h_.config.code_mode.tool_mode = config::ToolMode::kCodeOnly;
  }
  void TearDown() override {
    if (runtime_) async::testing::block_on(h_.rt, runtime_->shutdown(2s));
  }

  // The built-in file tools (and the job tools with `jobs`), and a code
  // runtime: `runtime` when given, else the real host's supervisor.
  void start(bool jobs = false, std::shared_ptr<code_protocol::CodeRuntime> runtime = nullptr) {
    builtin::BuiltinServices services;
    services.fs = std::make_shared<file_tools::LocalFs>(workspace_.string(), h_.rt.blocking());
    if (jobs) services.jobs = jobs_ = tools::InMemoryJobRegistry::arc();
    disposers_ = builtin::register_all(h_.tools, services);
    h_.services.fs = services.fs;
    h_.services.jobs = jobs_;
    runtime_ = runtime ? std::move(runtime)
                       : code_runtime::ProcessHost::new_with(code_runtime::test::real_host(),
                                                            tmp_.path() / "home", false, {});
    h_.machine().with_code_runtime(runtime_);
  }

  // The tool results of the log, by call id: the rendered text.
  std::map<std::string, std::string> results() const {
    std::map<std::string, std::string> out;
    for (const auto& e : h_.log->entries()) {
      if (const auto* r = std::get_if<sl::ToolResult>(&e.kind)) out[r->call_id] = *r->result.rendered;
    }
    return out;
  }

  std::vector<sl::CodeCellDispatch> dispatches() const {
    std::vector<sl::CodeCellDispatch> out;
    for (const auto& e : h_.log->entries()) {
      if (const auto* d = std::get_if<sl::CodeCellDispatch>(&e.kind)) out.push_back(*d);
    }
    return out;
  }

  static std::vector<std::string> notices(const std::vector<ev::Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (const auto* n = std::get_if<ev::CodeModeNotice>(&e.value)) out.push_back(n->message);
    }
    return out;
  }

  static std::string turn_end(const std::vector<ev::Event>& events) {
    for (const auto& e : events) {
      if (const auto* t = std::get_if<ev::TurnEnded>(&e.value)) return std::string(t->reason.text());
    }
    return "none";
  }

  base::test::TempDir tmp_;
  fs::path workspace_ = tmp_.path() / "ws";
  agent::test::TurnHarness h_;
  std::shared_ptr<tools::JobRegistry> jobs_;
  std::vector<tools::Disposer> disposers_;
  std::shared_ptr<code_protocol::CodeRuntime> runtime_;
};

TEST_F(CodeModeTurns, ACellReadsThroughTheSdkAndTheModelSeesOnlyItsSummary) {
  start();
  h_.provider.enqueue(exec_call("e1", R"(
    const found = await tools.glob({pattern: '*.txt'});
    const text = await tools.read({file_path: 'notes.txt'});
    return JSON.stringify(found).includes('notes.txt') && JSON.stringify(text).includes('milk')
        ? 'notes.txt mentions milk' : 'nothing';)"));
  h_.provider.enqueue(ScriptedReply().tool_call("r1", "read", {R"({"file_path":"notes.txt"})"}));
  h_.provider.enqueue(ScriptedReply().text("Milk."));
  const auto events = h_.run("what do my notes say?");
  EXPECT_EQ(turn_end(events), "completed");
  EXPECT_TRUE(notices(events).empty());

  const auto r = results();
  EXPECT_EQ(r.at("e1"), "Result:\nnotes.txt mentions milk");
  EXPECT_EQ(r.at("r1"),
            "read is only available inside exec in this session: call tools.read(...) from a script");
  // The model was offered exec, not the script tools.
  const auto bodies = h_.step_bodies();
  ASSERT_FALSE(bodies.empty());
  EXPECT_NE(bodies[0].find("\"exec\""), std::string::npos);
  EXPECT_EQ(bodies[0].find("\"name\":\"read\""), std::string::npos);
  EXPECT_NE(bodies[0].find("declare const tools"), std::string::npos);

  const auto d = dispatches();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].cell_id, "e1");
  EXPECT_EQ(d[0].index, 0u);
  EXPECT_EQ(d[0].call_id, "e1:0");
  EXPECT_EQ(d[0].tool_name, "glob");
  EXPECT_EQ(d[0].outcome, sl::ToolOutcome::kOk);
  EXPECT_EQ(d[0].turn, 1u);
  EXPECT_EQ(d[0].step, 1u);
  EXPECT_EQ(d[1].index, 1u);
  EXPECT_EQ(d[1].call_id, "e1:1");
  EXPECT_EQ(d[1].tool_name, "read");
  ASSERT_TRUE(d[1].arguments);
  EXPECT_EQ(json::to_string(*d[1].arguments), R"({"file_path":"notes.txt"})");

  std::vector<std::string> cell_events;
  for (const auto& e : events) {
    if (const auto* c = std::get_if<ev::CodeCellCallUpdated>(&e.value)) {
      cell_events.push_back(c->cell_id + " " + std::to_string(c->index) + " " + c->tool_name + " " +
                            (c->phase == ev::CellCallPhase::kStarted ? "started" : "finished"));
    }
  }
  EXPECT_EQ(cell_events, (std::vector<std::string>{"e1 0 glob started", "e1 0 glob finished",
                                                   "e1 1 read started", "e1 1 read finished"}));
}

TEST_F(CodeModeTurns, LimitsEndCellsAndTheTurnGoesOn) {
  h_.config.code_mode.limits.cpu_secs = 1;
  start();
  h_.provider.enqueue(exec_call("spin", "for (;;) {}"));
  h_.provider.enqueue(exec_call("write", R"(
    try { await tools.write({file_path: '/usr/brelm-code-mode-outside.txt', content: 'x'}); return 'written'; }
    catch (e) { return e.kind + ' ' + (e instanceof ToolError); })"));
  h_.provider.enqueue(ScriptedReply().text("done"));
  EXPECT_EQ(turn_end(h_.run("try things")), "completed");
  auto r = results();
  EXPECT_EQ(r.at("spin").rfind("Error (cpu_limit): ", 0), 0u) << r.at("spin");
  EXPECT_EQ(r.at("write"), "Result:\ndenied true");
  EXPECT_FALSE(fs::exists("/usr/brelm-code-mode-outside.txt"));

  // Inline (no job registry), the yield deadline is cut to the wall-clock
  // limit, which is what ends the cell.
  h_.config.code_mode.limits.wall_secs = 1;
  h_.provider.enqueue(exec_call("wait", "await new Promise(() => {});"));
  h_.provider.enqueue(ScriptedReply().text("done"));
  EXPECT_EQ(turn_end(h_.run("wait forever")), "completed");
  r = results();
  EXPECT_EQ(r.at("wait").rfind("Error (timeout): the script exceeded the wall-clock limit of 1 s and "
                               "was terminated", 0),
            0u)
      << r.at("wait");
}

TEST_F(CodeModeTurns, APromotedCellEndsAsAFailedJob) {
  h_.config.code_mode.limits.wall_secs = 1;
  start(/*jobs=*/true);
  h_.provider.enqueue(exec_call("wait", "text('waiting'); await new Promise(() => {});",
                                R"("yield_time_ms":300)"));
  h_.provider.enqueue(ScriptedReply().text("it runs on"));
  EXPECT_EQ(turn_end(h_.run("start it")), "completed");
  const std::string promoted = results().at("wait");
  const std::string marker = "continuing as background job ";
  const auto at = promoted.find(marker);
  ASSERT_NE(at, std::string::npos) << promoted;
  const std::string job = promoted.substr(at + marker.size(), 36);

  h_.provider.enqueue(ScriptedReply().tool_call(
      "out", "job_output", {R"({"job_id":")" + job + R"(","wait":true,"timeout_ms":60000})"}));
  h_.provider.enqueue(ScriptedReply().text("it failed"));
  EXPECT_EQ(turn_end(h_.run("how did it end?")), "completed");
  const std::string output = results().at("out");
  EXPECT_NE(output.find("the script exceeded the wall-clock limit of 1 s and was terminated"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("[status: Failed"), std::string::npos) << output;
}

TEST_F(CodeModeTurns, AKilledHostFailsTheCellAndANewHostRunsTheNextOne) {
  code_runtime::LauncherOptions options;
  options.root = tmp_.path() / "home";
  options.host_path = code_runtime::test::real_host();
  auto launcher = std::make_shared<code_runtime::test::CountingLauncher>(
      std::make_shared<code_runtime::ProcessLauncher>(options));
  auto timer = std::make_shared<async::ManualTimer>();
  auto killer = std::make_shared<tools::testing::FakeTool>("killer");
  killer->handler = [launcher](const json::Value&, const tools::ToolContext&)
      -> boost::asio::awaitable<tools::ToolResult> {
    launcher->last_control()->kill();
    co_await launcher->last_control()->wait_exit();
    co_return tools::ToolOutput{json::Value("gone"), false};
  };
  auto keep = h_.tools.register_tool(killer);
  start(false, code_runtime::ProcessHost::with_launcher(launcher, code_runtime::SupervisorSettings{},
                                                       timer));
  h_.provider.enqueue(exec_call("e1", "await tools.glob({pattern: '*'}); await tools.killer({}); return 1;"));
  h_.provider.enqueue(ScriptedReply().text("the host went away"));
  EXPECT_EQ(turn_end(h_.run("first")), "completed");
  EXPECT_EQ(results().at("e1").rfind("Error (host_crash): ", 0), 0u) << results().at("e1");

  timer->advance(1s);  // the supervisor's back-off
  h_.provider.enqueue(exec_call("e2", "return 2;"));
  h_.provider.enqueue(ScriptedReply().text("again"));
  const auto events = h_.run("second");
  EXPECT_EQ(turn_end(events), "completed");
  EXPECT_TRUE(notices(events).empty());
  EXPECT_EQ(results().at("e2"), "Result:\n2");
  EXPECT_EQ(launcher->launches(), 2);
}

TEST_F(CodeModeTurns, WithoutAHostTheTurnsRunNativeAndSayItOnce) {
  const fs::path host = tmp_.path() / "bin" / "brelm-code-host";
  fs::create_directories(host.parent_path());
  start(false, code_runtime::ProcessHost::new_with(host, tmp_.path() / "home", false, {}));
  std::vector<std::string> said;
  for (int turn = 0; turn < 3; ++turn) {
    h_.provider.enqueue(ScriptedReply().text("native"));
    const auto events = h_.run("hello");
    EXPECT_EQ(turn_end(events), "completed");
    for (std::string& n : notices(events)) said.push_back(std::move(n));
  }
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].rfind("code mode unavailable, using native tools: ", 0), 0u) << said[0];
  // Native turns were offered the tools themselves.
  EXPECT_NE(h_.step_bodies().back().find("\"name\":\"read\""), std::string::npos);

  fs::copy_file(code_runtime::test::real_host(), host);
  fs::permissions(host, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  h_.provider.enqueue(exec_call("e1", "return 'back';"));
  h_.provider.enqueue(ScriptedReply().text("code mode"));
  const auto events = h_.run("again");
  EXPECT_EQ(notices(events), (std::vector<std::string>{"code mode is available again"}));
  EXPECT_EQ(results().at("e1"), "Result:\nback");
}

}  // namespace
}  // namespace brelm
