// The executable as a user runs it: a child process with real streams, a
// real home directory and the scripted model provider on loopback.
#include <fcntl.h>
#include <pty.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/test_files.h"
#include "async/runtime.h"
#include "base/uuid.h"
#include "cmd/brelm/command_line.h"
#include "cmd/brelm/headless.h"
#include "cmd/brelm/prebuilt_outcomes.h"
#include "cmd/brelm-code-host/test_support.h"
#include "derive/messages.h"
#include "json/value.h"
#include "json/writer.h"
#include "mcp_client/test_peers.h"
#include "persistence/factory.h"
#include "routes/models_cache.h"
#include "session_log/codec.h"
#include "tests/support/brelm_process.h"
#include "tests/support/loopback_server.h"
#include "tests/support/scripted_provider.h"
#include "brelm_test_paths.h"

namespace brelm::cmd {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::finish_brelm;
using testing::kBrelm;
using testing::kTitleRequest;
using testing::Ran;
using testing::run_brelm;
using testing::ScriptedHome;
using testing::ScriptedProvider;
using testing::ScriptedReply;
using testing::slurp;
using testing::start_brelm;
using testing::tool_result;
using testing::WireApi;

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Whether a live process runs with `arg` among its arguments.
bool process_with_argument(const std::string& arg) {
  return !testing::processes_with_argument(arg).empty();
}

// The names of the tools a model request offers.
std::vector<std::string> offered_tools(const std::string& body) {
  std::vector<std::string> names;
  auto request = json::Value::parse(body);
  if (!request) return names;
  const json::Value* tools = request->find("tools");
  if (tools == nullptr || !tools->is_array()) return names;
  for (const json::Value& t : tools->as_array()) {
    if (const json::Value* f = t.find("function")) names.push_back(f->find("name")->as_string());
  }
  return names;
}

// The offered tool of that name, as the request carries it.
std::optional<json::Value> offered_tool(const std::string& body, std::string_view name) {
  auto request = json::Value::parse(body);
  if (!request || !request->find("tools")) return std::nullopt;
  for (const json::Value& t : request->find("tools")->as_array()) {
    const json::Value* f = t.find("function");
    if (f != nullptr && f->find("name")->as_string() == name) return *f;
  }
  return std::nullopt;
}

bool offers(const std::string& body, std::string_view prefix) {
  for (const auto& n : offered_tools(body)) {
    if (n.starts_with(prefix)) return true;
  }
  return false;
}

TEST(BrelmRun, AnswersOnStandardOutputToolCallsOnStandardErrorAndLeavesAPrivateLog) {
  ScriptedHome h;
  h.provider.enqueue(ScriptedReply().tool_call("c1", "glob", {R"({"pattern":"*.t)", R"(xt"})"}));
  h.provider.enqueue(ScriptedReply().tool_call("c2", "read", {R"({"file_path":"notes.txt"})"}));
  h.provider.enqueue(ScriptedReply().text("There is ").text("notes.txt."));
  const Ran r = h.run({"run", "list the files"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Only the answer: the steps that only called tools add no empty line.
  EXPECT_EQ(r.out, "There is notes.txt.\n") << r.err;
  EXPECT_NE(r.err.find("[tool call] glob({\"pattern\":\"*.txt\"})\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[tool call] read({\"file_path\":\"notes.txt\"})\n"), std::string::npos);
  EXPECT_NE(r.err.find("[tool result] ToolResultData { tool_call_id: \"c2\""), std::string::npos);
  // A run that has a model names no routes, live or dormant.
  EXPECT_EQ(occurrences(r.err, "LLM route"), 0u) << r.err;
  // The read result reached the model.
  const auto bodies = h.turn_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_NE(bodies[2].find("remember the milk"), std::string::npos);

  const auto logs = h.session_logs();
  ASSERT_EQ(logs.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(logs[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // The log replays: a fresh factory opens it with the whole conversation.
  {
    async::Runtime rt({.worker_threads = 1});
    persistence::AsyncLocalFsFactory factory(
        rt.blocking(), persistence::LocalFactoryOptions::from_config(h.home / "sessions", {}));
    auto id = base::parse_uuid(logs[0].stem().string());
    ASSERT_TRUE(id);
    auto opened = rt.block_on(factory.open_log(*id));
    ASSERT_TRUE(opened && *opened) << logs[0];
    std::optional<std::string> reason;
    for (const auto& e : (*opened)->entries()) {
      if (const auto* end = std::get_if<session_log::TurnEnd>(&e.kind)) reason = end->reason;
    }
    EXPECT_EQ(reason, "completed");
    const std::string text = slurp(logs[0]);
    EXPECT_NE(text.find("remember the milk"), std::string::npos);
    EXPECT_NE(text.find("There is notes.txt."), std::string::npos);
    EXPECT_NE(text.find("\"completed\""), std::string::npos);
  }
  // The file log is private too, and holds JSON lines.
  bool found_log = false;
  for (const auto& e : fs::directory_iterator(h.home / "logs")) {
    found_log = true;
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << e.path();
  }
  EXPECT_TRUE(found_log);
}

// Nobody can approve anything in a headless run: its session runs under
// the never policy. What would ask is refused by the policy at once (a
// credential file's read, a sandbox escalation) and the run goes on; the
// model is told so and not invited to escalate.
TEST(BrelmRun, WhatWouldAskForApprovalIsRefusedAndNoEscalationIsOffered) {
  ScriptedHome h;
  const std::string secret = (h.home / ".credentials.yaml").string();
  std::ofstream(h.home / ".credentials.yaml") << "";
  ::chmod(secret.c_str(), 0600);
  h.provider.enqueue(
      ScriptedReply()
          .tool_call("c1", "read", {R"({"file_path":")" + secret + R"("})"})
          .tool_call("c2", "bash",
                     {R"({"command":"true","sandbox_permissions":"danger-full-access",)"
                      R"("justification":"needs the network"})"}));
  h.provider.enqueue(ScriptedReply().text("not allowed"));
  const Ran r = h.run({"run", "read the key file"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "not allowed\n");
  EXPECT_EQ(r.err.find("[approval denied]"), std::string::npos) << r.err;
  const auto bodies = h.turn_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(tool_result(bodies[1], "c1").find("not allowed under the never approval policy"),
            std::string::npos)
      << bodies[1];
  EXPECT_NE(tool_result(bodies[1], "c2").find("escalation denied (never policy)"),
            std::string::npos)
      << bodies[1];
  EXPECT_NE(bodies[0].find("Approval policy: never."), std::string::npos) << bodies[0];
  EXPECT_EQ(bodies[0].find("retry the tool with sandbox_permissions"), std::string::npos)
      << bodies[0];
}

// Nobody can answer in a headless run: a question returns at once with a
// note that says so, and standard error tells it unless --quiet.
TEST(BrelmRun, QuestionsAreAnsweredWithANoteThatNobodyWillAnswer) {
  for (const bool quiet : {false, true}) {
    ScriptedHome h;
    h.provider.enqueue(ScriptedReply().tool_call(
        "c1", "ask_user_question", {R"({"questions":[{"id":"q","question":"Which?"}]})"}));
    h.provider.enqueue(ScriptedReply().text("going ahead"));
    std::vector<std::string> args{"run"};
    if (quiet) args.push_back("--quiet");
    args.push_back("ask me first");
    const Ran r = h.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string line =
        R"([user question] [{"id":"q","question":"Which?"}] (auto-answered in headless mode))"
        "\n";
    EXPECT_EQ(r.err.find(line) != std::string::npos, !quiet) << r.err;
    EXPECT_EQ(r.out.find("[user question]"), std::string::npos);
    const auto bodies = h.turn_bodies();
    ASSERT_EQ(bodies.size(), 2u);
    const std::string answer = tool_result(bodies[1], "c1");
    EXPECT_NE(answer.find(R"("answered":false)"), std::string::npos) << answer;
    EXPECT_NE(answer.find("No user is present to answer: this is a headless run"),
              std::string::npos)
        << answer;
  }
}

// What follows `prefix` in `text`, up to the next blank or the end: an id
// a tool's answer names.
std::string word_after(const std::string& text, const std::string& prefix) {
  const auto at = text.find(prefix);
  if (at == std::string::npos) return {};
  const auto from = at + prefix.size();
  return text.substr(from, text.find_first_of(" \n", from) - from);
}

// A headless run with default settings offers only tools that can act
// there: each offered tool is called once (ids an earlier answer named are
// taken from it), and none of the calls is refused for want of a person
// (an approval, an answer) or of a mode nobody can enter.
TEST(BrelmRun, EveryOfferedToolCanAct) {
  ScriptedHome h;
  answer_titles(h, 6);
  const std::string marker = "96." + std::to_string(::getpid());
  const std::string parent = "try every tool";
  auto of_parent = [parent](const testing::RecordedRequest& r) {
    return r.body.find(parent) != std::string::npos &&
           r.body.find(kTitleRequest) == std::string::npos;
  };
  // Each call with arguments under which the tool does its work.
  struct Call {
    const char* id;
    const char* tool;
    std::string arguments;
  };
  const std::string notes = (h.workspace / "notes.txt").string();
  const std::vector<Call> first = {
      {"read", "read", R"({"file_path":")" + notes + R"("})"},
      {"glob", "glob", R"({"pattern":"*.txt"})"},
      {"grep", "grep", R"({"pattern":"milk"})"},
      {"write", "write", R"({"file_path":"new.txt","content":"fresh"})"},
      {"bash", "bash", R"({"command":"echo hi"})"},
      {"bg", "bash", R"({"command":"sleep )" + marker + R"(","run_in_background":true})"},
      {"todo", "todo_write", R"({"todos":[{"content":"look","status":"in_progress"}]})"},
      {"skill", "skill", R"({"name":"customize-y-lorn"})"},
      {"present", "present", R"({"files":[{"path":"notes.txt"}]})"},
      {"ask", "ask_user_question", R"({"questions":[{"id":"q","question":"Which?"}]})"},
      {"fetch", "web_fetch", R"({"url":"https://example.invalid/"})"},
      {"child", "subagent", R"({"prompt":"say hi"})"},
      {"fork", "subagent_fork", R"({"prompt":"say bye"})"},
      {"stay", "subagent", R"({"prompt":"stay around","run_in_background":true})"},
      {"list", "list_agents", "{}"},
      {"jobs", "job_list", "{}"},
  };
  ScriptedReply step1;
  for (const Call& c : first) step1.tool_call(c.id, c.tool, {c.arguments});
  h.provider.enqueue(std::move(step1));
  // The second step names the background child and job the first started.
  std::vector<Call> second;
  h.provider.when_made(
      [&](const testing::RecordedRequest& r) {
        return of_parent(r) && r.body.find(R"("tool_call_id":"stay")") != std::string::npos &&
               r.body.find(R"("tool_call_id":"edit")") == std::string::npos;
      },
      [&second, notes](const testing::RecordedRequest& r) {
        const std::string agent = word_after(tool_result(r.body, "stay"), "Subagent spawned: ");
        const std::string job = word_after(tool_result(r.body, "bg"), "Background job started: ");
        second = {
            {"edit", "edit", R"({"file_path":")" + notes + R"(","old_string":"milk","new_string":"bread"})"},
            {"message", "send_message", R"({"agent_id":")" + agent + R"(","message":"keep going"})"},
            {"interrupt", "interrupt_agent", R"({"agent_id":")" + agent + R"("})"},
            {"output", "job_output", R"({"job_id":")" + job + R"("})"},
            {"kill", "job_kill", R"({"job_id":")" + job + R"("})"},
            {"ralph", "ralph", R"({"objective":"report that the work is done","maxRounds":1})"},
        };
        ScriptedReply reply;
        for (const Call& c : second) reply.tool_call(c.id, c.tool, {c.arguments});
        return reply;
      });
  // The parent's last step, and the turns its background child's
  // settlements start.
  for (int i = 0; i < 4; ++i) {
    h.provider.when(
        [of_parent](const testing::RecordedRequest& r) {
          return of_parent(r) && r.body.find(R"("tool_call_id":"edit")") != std::string::npos;
        },
        ScriptedReply().text("all done"));
  }
  // The children.
  auto child_of = [parent](std::string prompt) {
    return [parent, prompt](const testing::RecordedRequest& r) {
      return r.body.find(R"("content":")" + prompt) != std::string::npos &&
             r.body.find(parent) == std::string::npos;
    };
  };
  h.provider.when(child_of("say hi"), ScriptedReply().text("hi"));
  h.provider.when(
      [](const testing::RecordedRequest& r) {
        return r.body.find(R"("content":"say bye")") != std::string::npos;
      },
      ScriptedReply().text("bye"));
  for (int i = 0; i < 3; ++i) h.provider.when(child_of("stay around"), ScriptedReply().text("staying"));
  h.provider.when(child_of("You are one fresh worker in a foreground Ralph loop"),
                  ScriptedReply().text(
                      R"({"status":"complete","summary":"done","evidence":["looked"],"nextSteps":[],"blocker":""})"));

  const Ran r = h.run({"run", parent});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(process_with_argument(marker));
  std::optional<std::string> opening, last;
  for (const testing::RecordedRequest& req : h.provider.requests()) {
    if (!of_parent(req)) continue;
    if (!opening) opening = req.body;
    last = req.body;
  }
  ASSERT_TRUE(opening && last) << r.err;

  // The table of what a run offers: a tool added later must be judged here.
  const std::vector<std::string> offered = offered_tools(*opening);
  std::vector<std::string> called;
  for (const Call& c : first) called.push_back(c.tool);
  for (const Call& c : second) called.push_back(c.tool);
  for (const std::string& tool : offered) {
    EXPECT_NE(std::find(called.begin(), called.end(), tool), called.end()) << tool << " offered, never called";
  }
  for (const char* never : {"get_goal", "create_goal", "update_goal", "exit_plan_mode"}) {
    EXPECT_EQ(std::find(offered.begin(), offered.end(), never), offered.end()) << never;
  }

  // Each result, read where the model read it: no refusal of that kind.
  ASSERT_EQ(second.size(), 6u) << r.err;
  std::vector<Call> all = first;
  all.insert(all.end(), second.begin(), second.end());
  for (const Call& c : all) {
    const std::string result = tool_result(*last, c.id);
    SCOPED_TRACE(std::string(c.id) + ": " + result);
    EXPECT_FALSE(result.empty());
    // (A skill's own text may name anything.)
    if (std::string_view(c.tool) == "skill") {
      EXPECT_TRUE(result.starts_with("<skill_content name=\"customize-y-lorn\">"));
      continue;
    }
    for (const char* refusal : {"denied", "not allowed", "approv", "DELEGATED_CALLER", "UNAUTHORIZED",
                                "plan mode", "disabled", "not found", "is required"}) {
      EXPECT_EQ(result.find(refusal), std::string::npos) << refusal;
    }
  }
  EXPECT_NE(tool_result(*last, "child").find("hi"), std::string::npos);
  EXPECT_NE(tool_result(*last, "fork").find("bye"), std::string::npos);
  EXPECT_NE(tool_result(*last, "ralph").find("Ralph worker reported completion after 1 round."),
            std::string::npos);
}

// The small answers of a run say what happened: no jobs, an id that is no
// job id, an agent that does not exist, a child that would loop forever
// (stopped at the children's step cap, 200, as no cap is set), a Ralph
// round whose worker failed, and a background child whose turn failed
// (its settlement names the error).
TEST(BrelmRun, AnswersSayWhatHappened) {
  ScriptedHome h;
  answer_titles(h, 4);
  h.provider.enqueue(ScriptedReply()
                         .tool_call("jobs", "job_list", {"{}"})
                         .tool_call("bad-id", "job_output", {R"({"job_id":"J1"})"})
                         .tool_call("nobody", "interrupt_agent", {R"({"agent_id":"nobody"})"})
                         .tool_call("looping", "subagent", {R"({"prompt":"loop forever"})"})
                         .tool_call("failing", "subagent",
                                    {R"({"prompt":"fail at once","run_in_background":true})"})
                         .tool_call("ralph", "ralph", {R"({"objective":"fail a round","maxRounds":1})"}));
  for (int i = 0; i < 201; ++i) {
    h.provider.when_body_contains(R"("content":"loop forever")",
                                  ScriptedReply().tool_call("g" + std::to_string(i), "glob",
                                                            {R"({"pattern":"*.txt"})"}));
  }
  for (int i = 0; i < 4; ++i) {  // every attempt of the child's one step
    h.provider.when_body_contains(R"("content":"fail at once)",
                                  ScriptedReply::http_error(400, "no such model"));
  }
  for (int i = 0; i < 4; ++i) {
    h.provider.when(
        [](const testing::RecordedRequest& req) {
          return req.body.find("You are one fresh worker in a foreground Ralph loop") != std::string::npos &&
                 req.body.find("look around") == std::string::npos;
        },
        ScriptedReply::http_error(400, "no such model"));
  }
  h.provider.when_body_contains("Background subagent", ScriptedReply().text("noted"));
  h.provider.enqueue(ScriptedReply().text("looked"));
  const Ran r = h.run({"run", "look around"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string last;
  for (const std::string& b : h.turn_bodies()) {
    if (b.find("look around") != std::string::npos) last = b;
  }
  struct Case {
    const char* id;
    std::string says;
  };
  const Case kCases[] = {
      {"jobs", "(no background jobs)"},
      {"bad-id", "job_id \"J1\" is no job id: use an id that job_list shows or a call returned"},
      {"nobody", "agent nobody not found"},
      {"looping", "subagent turn failed: step cap reached"},
      {"ralph", "Ralph round 1 child ended error before producing a structured report: subagent "
                "turn failed: http 400: no such model"},
  };
  for (const Case& c : kCases) {
    EXPECT_NE(tool_result(last, c.id).find(c.says), std::string::npos) << c.id << ": " << tool_result(last, c.id);
  }
  std::size_t loop_steps = 0;
  for (const std::string& b : h.provider.bodies()) loop_steps += b.find(R"("content":"loop forever")") != std::string::npos;
  EXPECT_EQ(loop_steps, 200u);
  EXPECT_NE(last.find("failed before it finished.\\n\\nIts error: http 400: no such model"), std::string::npos)
      << last;
}

// A tool call the model wrote as markup brings a nudge; the warning on
// standard error says so in words, naming no internal reference.
TEST(BrelmRun, ALeakedToolCallIsNudgedInPlainWords) {
  ScriptedHome h;
  answer_titles(h, 2);
  h.provider.enqueue(ScriptedReply().text("<|DSML|invoke></|DSML|invoke>"));
  h.provider.enqueue(ScriptedReply().text("done"));
  const Ran r = h.run({"run", "--model", "scripted-api/deepseek-m", "read a"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("tool-call markup leaked without a tool call \u2014 nudge injected"),
            std::string::npos)
      << r.err;
  const std::regex internal(R"(\((ADR|YL)-[0-9]+)");
  EXPECT_FALSE(std::regex_search(r.err, internal)) << r.err;
}

// A failed turn says why once: the step's error line. Its end and the
// fatal line repeat it, and show under --verbose only.
TEST(BrelmRun, AFailedTurnExitsOneAfterReportingItOnce) {
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "verbose" : "quiet");
    ScriptedHome h;
    for (int i = 0; i < 4; ++i) h.provider.enqueue(ScriptedReply::http_error(400, "bad request"));
    const Ran r = h.run({"run", verbose ? "--verbose" : "--quiet", "hello"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(occurrences(r.err, "[error llm/"), 1u) << r.err;
    EXPECT_EQ(r.err.find("[turn ended: error]\n  ") != std::string::npos, verbose) << r.err;
    EXPECT_EQ(r.err.find("Y-Lorn: turn ended: error\n") != std::string::npos, verbose) << r.err;
    const auto logs = h.session_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(slurp(logs[0]).find("\"error\""), std::string::npos);
  }
}

// Ctrl-C, SIGTERM, a hang-up or a quit (Ctrl-\\) while the answer streams
// or a command runs: the turn is interrupted through the session, the log keeps what the user saw and
// the interrupted result, nothing is left running, and the status says
// which signal ended the run.
TEST(BrelmRun, ASignalInterruptsTheTurnAndTheRunEndsInOrder) {
  struct Case {
    int signal;
    bool in_command;
  };
  const Case kCases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGQUIT, false},
                         {SIGINT, true},  {SIGTERM, true},  {SIGHUP, true},  {SIGQUIT, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.signal) + (c.in_command ? " in a command" : " while streaming"));
    ScriptedHome h;
    // A sleep no other test runs, found again in the process table.
    const std::string marker = "61." + std::to_string(c.signal) + std::to_string(::getpid());
    if (c.in_command) {
      h.provider.enqueue(ScriptedReply().text("Waiting.").tool_call(
          "c1", "bash", {R"({"command":"sleep )" + marker + R"("})"}));
    } else {
      h.provider.enqueue(ScriptedReply().text("partial answer").stall());
    }
    const pid_t pid = h.start({"run", "go"});
    const std::string shown = c.in_command ? "Waiting." : "partial answer";
    ASSERT_TRUE(eventually([&] { return h.out_so_far().find(shown) != std::string::npos; }));
    if (c.in_command) {
      ASSERT_TRUE(eventually([&] { return process_with_argument(marker); }));
    }
    ::kill(pid, c.signal);
    const Ran r = finish_brelm(pid, h.tmp.path());
    EXPECT_EQ(r.status, 128 + c.signal) << r.err;
    EXPECT_TRUE(r.err.ends_with("[turn ended: interrupted]\nY-Lorn: interrupted\n")) << r.err;
    EXPECT_EQ(occurrences(r.err, "Y-Lorn: interrupted"), 1u);
    EXPECT_TRUE(eventually([&] { return !process_with_argument(marker); }));

    // The log replays to a conversation holding what the user saw and the
    // call's interrupted result, and says the turn was interrupted.
    auto opened = h.open_log();
    ASSERT_TRUE(opened.log);
    std::optional<std::string> reason;
    std::optional<std::string> logged_result;
    for (const auto& e : opened.log->entries()) {
      if (const auto* end = std::get_if<session_log::TurnEnd>(&e.kind)) reason = end->reason;
      if (const auto* res = std::get_if<session_log::ToolResult>(&e.kind)) logged_result = *res->result.rendered;
    }
    EXPECT_EQ(reason, "interrupted");
    std::string conversation;
    for (const protocol::Message& m : opened.log->derive_messages()) {
      conversation += m.text() + "\n";
      for (const auto& b : m.content) {
        if (const auto* res = std::get_if<protocol::ToolResultData>(&b.value)) conversation += *res->rendered + "\n";
      }
    }
    EXPECT_NE(conversation.find(shown), std::string::npos) << conversation;
    if (c.in_command) {
      EXPECT_EQ(logged_result, std::string(derive::kInterruptedToolCallText));
      EXPECT_NE(conversation.find(derive::kInterruptedToolCallText), std::string::npos) << conversation;
    }
  }
}

// A quick run keeps the title the model answered: it waits for the title
// call before it ends (the answer comes well after the turn's). The wait
// is bounded: a title call that never answers delays the end only to the
// bound, and the run still ends well.
TEST(BrelmRun, AQuickRunEndsOnlyOnceItsTitleIsKept) {
  ScriptedHome h;
  constexpr int kRuns = 20;
  for (int i = 0; i < kRuns; ++i) {
    h.provider.enqueue(ScriptedReply().text("answer " + std::to_string(i)));
    h.provider.when_body_contains(kTitleRequest, ScriptedReply()
                                                     .pause(std::chrono::milliseconds(150))
                                                     .text("Title " + std::to_string(i)));
    const Ran r = h.run({"run", "quick " + std::to_string(i)});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const std::vector<fs::path> logs = h.session_logs();
  ASSERT_EQ(logs.size(), static_cast<std::size_t>(kRuns));
  // (The home's own title answer comes first, without a pause.)
  std::size_t titled = 0;
  for (const fs::path& log : logs) {
    titled += slurp(log).find(R"(,"source":"provider")") != std::string::npos;
  }
  EXPECT_EQ(titled, static_cast<std::size_t>(kRuns));

  // Control: a title call that never answers leaves the run untitled, and
  // ended in order.
  ScriptedHome silent;
  silent.provider.enqueue(ScriptedReply().text("answer"));
  ASSERT_EQ(silent.run({"run", "the home's own title"}).status, 0);
  silent.provider.enqueue(ScriptedReply().text("answer"));
  silent.provider.when_body_contains(kTitleRequest, ScriptedReply().stall());
  const Ran r = silent.run({"run", "quick"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::size_t untitled = 0;
  for (const fs::path& log : silent.session_logs()) {
    const std::string text = slurp(log);
    EXPECT_NE(text.find(R"("type":"turn_end")"), std::string::npos) << text;
    untitled += text.find(R"("type":"session_rename")") == std::string::npos;
  }
  EXPECT_EQ(untitled, 1u);
}

// A second signal does not wait for the orderly end: the process ends at
// once, with the status of the signal that ended it, leaving no command
// behind.
TEST(BrelmRun, ASecondSignalEndsTheRunAtOnce) {
  ScriptedHome h;
  const std::string marker = "62." + std::to_string(::getpid());
  h.provider.enqueue(
      ScriptedReply().tool_call("c1", "bash", {R"({"command":"sleep )" + marker + R"("})"}));
  const pid_t pid = h.start({"run", "go"});
  ASSERT_TRUE(eventually([&] { return process_with_argument(marker); }));
  // Both are pending when the run looks (it is stopped while they are
  // sent, so a busy machine cannot let the orderly path of the first end
  // the run before the second arrives): SIGINT (the lower number) is taken
  // first, SIGTERM ends the process.
  ::kill(pid, SIGSTOP);
  int stopped = 0;
  ASSERT_EQ(::waitpid(pid, &stopped, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(stopped));
  ::kill(pid, SIGINT);
  ::kill(pid, SIGTERM);
  ::kill(pid, SIGCONT);
  const Ran r = finish_brelm(pid, h.tmp.path());
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  // (Lines of the interrupted turn may still come after it: nothing waits.)
  EXPECT_EQ(occurrences(r.err, "Y-Lorn: interrupted\n"), 1u) << r.err;
  EXPECT_TRUE(eventually([&] { return !process_with_argument(marker); }));
}

// `brelm run … | head -n 1`: once the reader has what it wanted and goes,
// the run stops as Ctrl-C stops it, whether the model is still streaming
// or a command runs with nothing to write: the turn is interrupted in its
// log, nothing is left running, and the status is 141 (128 + SIGPIPE).
TEST(BrelmRun, AClosedStandardOutputInterruptsTheTurn) {
  for (const bool in_command : {false, true}) {
    SCOPED_TRACE(in_command ? "in a command" : "while streaming");
    ScriptedHome h;
    const std::string marker = "63." + std::to_string(in_command) + std::to_string(::getpid());
    if (in_command) {
      h.provider.enqueue(ScriptedReply().text("first line\n").tool_call(
          "c1", "bash", {R"({"command":"sleep )" + marker + R"("})"}));
    } else {
      h.provider.enqueue(ScriptedReply().text("first line\n").text("and more").stall());
    }
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const std::string err_file = (h.tmp.path() / "err").string();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::dup2(::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
      ::dup2(::open("/dev/null", O_RDONLY), STDIN_FILENO);
      testing::exec_brelm(h.command({"run", "go"}), h.env);
    }
    ::close(out[1]);
    std::string seen;
    char buf[256];
    for (ssize_t n = 1; n > 0 && seen.find('\n') == std::string::npos;) {
      n = ::read(out[0], buf, sizeof buf);
      if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(seen.starts_with("first line\n")) << seen;
    if (in_command) {
      EXPECT_TRUE(eventually([&] { return process_with_argument(marker); }));
    }
    ::close(out[0]);  // as `head -n 1` does once it has its line
    const auto closed = std::chrono::steady_clock::now();
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << slurp(err_file);
    // A figure for the record, not a bound (a loaded machine may be slow).
    ::testing::Test::RecordProperty(
        in_command ? "ms_to_exit_in_command" : "ms_to_exit_while_streaming",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - closed)
                             .count()));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGPIPE) << status << "\n" << slurp(err_file);
    const std::string err = slurp(err_file);
    EXPECT_TRUE(err.ends_with("Y-Lorn: interrupted: standard output was closed\n")) << err;
    EXPECT_TRUE(eventually([&] { return !process_with_argument(marker); }));
    auto opened = h.open_log();
    ASSERT_TRUE(opened.log);
    EXPECT_EQ(opened.last_turn_end(), "interrupted");
  }
}

// `ans=$(brelm run --quiet …)`: the answer after a tool call is the whole
// of standard output, with no empty line before it.
TEST(BrelmRun, AQuietAnswerAfterAToolCallIsAllOfStandardOutput) {
  ScriptedHome h;
  h.provider.enqueue(ScriptedReply().tool_call("c1", "glob", {R"({"pattern":"*.txt"})"}));
  h.provider.enqueue(ScriptedReply().text("notes.txt"));
  const Ran r = h.run({"run", "--quiet", "which files?"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "notes.txt\n");
  EXPECT_EQ(r.err, "");
}

// How a turn the provider refused or cut ends a run: what standard error
// says (the route and what to do where the user can act), and the status.
TEST(BrelmRun, RefusedAndCutAnswersSayWhatHappenedAndWhatToDo) {
  struct Case {
    std::string name;
    std::function<void(ScriptedHome&)> script;
    std::string err_line;
    int status;
  };
  const Case kCases[] = {
      {"a key the provider refuses",
       [](ScriptedHome& h) { h.provider.enqueue(ScriptedReply::http_error(401, "bad key")); },
       "[error llm/stream-error] http 401: bad key -- route scripted-api refused its API key: set "
       "SCRIPTED_API_API_KEY to a valid key, or store one with `brelm setup`\n",
       1},
      {"a prompt too large for the model",
       [](ScriptedHome& h) {
         // The turn's call, then the compaction that tries to make room.
         for (int i = 0; i < 2; ++i) {
           h.provider.enqueue(ScriptedReply::http_error(
               400, R"({"error":{"message":"This model's maximum context length is 128000 tokens."}})"));
         }
       },
       "[error llm/stream-error] context window exceeded: more than 128000 tokens -- the "
       "conversation does not fit the model: shorten the prompt, compact the session or start a "
       "new one\n",
       1},
      {"an answer cut at the output limit",
       [](ScriptedHome& h) {
         h.provider.enqueue(ScriptedReply().text("half an ans").finish(ScriptedReply::End::kLength));
       },
       "[turn ended: max-tokens]\n  the model stopped at its output limit: the answer is cut "
       "short\n",
       kCutShortStatus},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const bool quiet : {false, true}) {
      ScriptedHome h;
      answer_titles(h, 1);
      c.script(h);
      std::vector<std::string> args{"run"};
      if (quiet) args.emplace_back("--quiet");
      args.emplace_back("hi");
      const Ran r = h.run(args);
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_NE(r.err.find(c.err_line), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("Y-Lorn:"), std::string::npos) << r.err;  // said once, by its own line
    }
  }
}

// The file tools and the shell see one temporary directory, both ways.
// The agent's /tmp is a folder of its own, which the file tools and the
// shell agree on (bash finds it at $TMPDIR, which is /tmp itself under
// bubblewrap); the machine's /tmp is left alone.
TEST(BrelmRun, FileToolsAndTheShellShareTheAgentsTemporaryFolder) {
  ScriptedHome h;
  const std::string unique = h.tmp.path().filename().string();
  const std::string written = "from-write-" + unique + ".txt";
  const std::string echoed = "from-bash-" + unique + ".txt";
  h.provider.enqueue(ScriptedReply().tool_call(
      "c1", "write", {R"({"file_path":"/tmp/)" + written + R"(","content":"written by write\n"})"}));
  h.provider.enqueue(ScriptedReply().tool_call(
      "c2", "bash", {R"({"command":"cat \"$TMPDIR/)" + written + R"(\" && echo written by bash > \"$TMPDIR/)" + echoed + R"(\""})"}));
  h.provider.enqueue(ScriptedReply().tool_call("c3", "read", {R"({"file_path":"/tmp/)" + echoed + R"("})"}));
  h.provider.enqueue(ScriptedReply().text("done"));
  const Ran r = h.run({"run", "pass a file around"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto bodies = h.turn_bodies();
  ASSERT_EQ(bodies.size(), 4u) << r.err;
  EXPECT_NE(bodies[2].find("written by write"), std::string::npos) << bodies[2];
  EXPECT_NE(bodies[3].find("written by bash"), std::string::npos) << bodies[3];
  EXPECT_FALSE(fs::exists(fs::path("/tmp") / written));
  EXPECT_FALSE(fs::exists(fs::path("/tmp") / echoed));
}

// A headless run ends with its turn, so a subagent is waited for by
// default there: the model is told so, and the child's answer reaches it.
TEST(BrelmRun, ASubagentIsWaitedForAndItsAnswerReachesTheModel) {
  ScriptedHome h;
  h.provider.enqueue(ScriptedReply().tool_call(
      "c1", "subagent", {R"({"prompt":"count the notes","description":"counter"})"}));
  h.provider.when_body_contains("count the notes", ScriptedReply().text("one note"));
  h.provider.enqueue(ScriptedReply().text("There is one note."));
  const Ran r = h.run({"run", "--model", "scripted-api/m", "delegate the count"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("There is one note."), std::string::npos) << r.out;
  const auto bodies = h.turn_bodies();
  ASSERT_EQ(bodies.size(), 3u) << r.err;
  // The tool's entry and the prompt's guidance both say so.
  EXPECT_NE(bodies[0].find("This call waits for the result by default; run_in_background: true"),
            std::string::npos);
  EXPECT_NE(bodies[0].find("This call waits for the result by default -- prefer that"),
            std::string::npos);
  EXPECT_NE(bodies[1].find("count the notes"), std::string::npos);
  EXPECT_NE(bodies[1].find(R"("model":"m")"), std::string::npos) << bodies[1];
  EXPECT_NE(bodies[2].find("one note"), std::string::npos);
  // The parent's log names its child; the child has a log of its own.
  const auto logs = h.session_logs();
  ASSERT_EQ(logs.size(), 2u);
  std::size_t catalogs = 0;
  for (const fs::path& log : logs) {
    const std::string text = slurp(log);
    if (text.find(R"("type":"subagent_catalog")") == std::string::npos) continue;
    ++catalogs;
    EXPECT_NE(text.find(R"("label":"counter")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("mode":"one-shot")"), std::string::npos) << text;
  }
  EXPECT_EQ(catalogs, 1u);
}

// The default web search is a provider-side tool, which the chat
// completions API cannot carry: left out without a word, so that a plain
// answer leaves standard error empty. A user whose settings chose that
// tool is warned, once for the whole process: not again for a later step
// nor for a subagent's conversation.
TEST(BrelmRun, TheLeftOutServerToolIsWarnedOnlyWhereTheUserChoseIt) {
  {
    ScriptedHome h;
    h.provider.enqueue(ScriptedReply().text("plain"));
    const Ran r = h.run({"run", "hi"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "plain\n");
    EXPECT_EQ(r.err, "");
  }
  ScriptedHome h;
  std::ofstream(h.home / "settings.yaml") << "web_search:\n  backend: server_tools\n";
  h.provider.enqueue(ScriptedReply().tool_call(
      "c1", "subagent", {R"({"prompt":"count the notes","description":"counter"})"}));
  h.provider.when_body_contains("count the notes", ScriptedReply().text("one note"));
  h.provider.enqueue(ScriptedReply().text("There is one note."));
  const Ran r = h.run({"run", "delegate the count"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(h.turn_bodies().size(), 3u) << r.err;  // two steps of the parent, one of the child
  EXPECT_EQ(occurrences(r.err, "server tools are not supported by this API and were omitted"), 1u)
      << r.err;
}

// A child sent to the background keeps the run alive after the parent's
// turn: standard error says so, the child can be listed meanwhile, and its
// result settles into a turn of the parent whose answer ends the run. A
// background command that never ends is named as it is stopped. Ctrl-C
// during the wait ends the run at once, the child's turn closed in its log.
TEST(BrelmRun, ABackgroundSubagentIsWaitedForAndItsResultSettlesIntoTheParent) {
  for (const bool interrupted : {false, true}) {
    SCOPED_TRACE(interrupted ? "Ctrl-C during the wait" : "the child answers");
    ScriptedHome h;
    answer_titles(h, 2);
    const std::string marker = "84." + std::to_string(interrupted) + std::to_string(::getpid());
    auto child_answer = std::make_shared<testing::ReplyGate>();
    h.provider.when_body_contains(R"("content":"count the notes)",
                                  ScriptedReply().text("one note").held_by(child_answer));
    h.provider.when_body_contains("Background subagent", ScriptedReply().text("There is one note."));
    h.provider.enqueue(
        ScriptedReply()
            .tool_call("s1", "subagent",
                       {R"({"prompt":"count the notes","description":"counter","run_in_background":true})"})
            .tool_call("j1", "bash", {R"({"command":"sleep )" + marker + R"(","run_in_background":true})"}));
    h.provider.enqueue(ScriptedReply().tool_call("l1", "list_agents", {"{}"}));
    h.provider.enqueue(ScriptedReply().text("Counting in the background."));
    const pid_t pid = h.start({"run", "please count in the background"});
    const std::string waiting =
        "[background] 1 subagent still at work \u2014 waiting for its result (at most 600 s; "
        "Ctrl-C stops it)\n";
    ASSERT_TRUE(eventually([&] { return h.err_so_far().find(waiting) != std::string::npos; }))
        << h.err_so_far();
    if (interrupted) {
      ::kill(pid, SIGINT);
    } else {
      child_answer->open();
    }
    const Ran r = finish_brelm(pid, h.tmp.path());
    EXPECT_NE(r.out.find("Counting in the background."), std::string::npos) << r.out;
    // (A stopped child's job may still be ending: it can be named too.)
    const std::size_t jobs = r.err.find("[background] the run ends: stopping ");
    EXPECT_NE(jobs, std::string::npos) << r.err;
    EXPECT_NE(r.err.find("sleep " + marker + " (Bash, job ", jobs), std::string::npos) << r.err;
    // The job's processes were sent SIGKILL before the run ended; they are
    // gone a moment later (the sleep itself would last 84 s).
    EXPECT_TRUE(eventually([&] { return !process_with_argument(marker); }));
    if (interrupted) {
      EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
      EXPECT_NE(r.err.find("[background] 1 subagent still at work \u2014 stopping it\n"),
                std::string::npos)
          << r.err;
      for (const fs::path& log : h.session_logs()) {
        const std::string text = slurp(log);
        EXPECT_EQ(occurrences(text, R"("type":"turn_start")"), occurrences(text, R"("type":"turn_end")"))
            << text;
      }
      child_answer->open();
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("stopping 1 job still running: sleep"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.ends_with("There is one note.\n")) << r.out;
    const auto bodies = h.turn_bodies();
    ASSERT_GE(bodies.size(), 4u);
    // list_agents saw the child at work; the last turn read its result.
    bool listed = false;
    for (const std::string& b : bodies) listed = listed || b.find("[running] [continuable]") != std::string::npos;
    EXPECT_TRUE(listed);
    EXPECT_NE(bodies.back().find("one note"), std::string::npos) << bodies.back();
  }
}

// A model that answers each background result by starting another child
// makes turns for as long as it goes on: the run follows at most
// agent_loop.max_background_turns_per_run of them after its first, then
// ends with an error that names the setting; a chain that stops by itself
// within the cap ends the run well.
TEST(BrelmRun, TheTurnsThatBackgroundResultsStartAreBounded) {
  struct Case {
    const char* name;
    int restarts;  // children the model starts again after the first
    bool capped;
  };
  const Case kCases[] = {{"a model that restarts for good", 20, true},
                         {"a model that gives up within the cap", 2, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedHome h;
    answer_titles(h, 2);
    std::ofstream(h.home / "settings.yaml") << "agent_loop:\n  max_background_turns_per_run: 3\n";
    const std::string spawn = R"({"prompt":"flaky task","description":"flaky","run_in_background":true})";
    // Every child fails its task; the children's requests are told apart
    // by their prompt.
    for (int i = 0; i <= c.restarts + 1; ++i) {
      h.provider.when_body_contains(R"("content":"flaky task)", ScriptedReply().text("it failed"));
    }
    for (int i = 0; i < c.restarts; ++i) {
      h.provider.when_body_contains("Background subagent",
                                    ScriptedReply().tool_call("r" + std::to_string(i), "subagent", {spawn}));
      h.provider.when_body_contains("Background subagent", ScriptedReply().text("restarted it"));
    }
    h.provider.when_body_contains("Background subagent", ScriptedReply().text("giving up"));
    h.provider.enqueue(ScriptedReply().tool_call("s0", "subagent", {spawn}));
    h.provider.enqueue(ScriptedReply().text("started it"));
    const Ran r = h.run({"run", "run the flaky task"});
    fs::path parent;
    for (const fs::path& log : h.session_logs()) {
      if (slurp(log).find(R"("type":"subagent_catalog")") != std::string::npos) parent = log;
    }
    ASSERT_FALSE(parent.empty());
    const std::string text = slurp(parent);
    if (c.capped) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("background turn cap reached (3 turns started by background results, "
                           "agent_loop.max_background_turns_per_run=3)"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(occurrences(text, R"("type":"turn_start")"), 4u) << text;
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(r.out.ends_with("giving up\n")) << r.out;
      EXPECT_EQ(occurrences(text, R"("type":"turn_start")"), 4u) << text;
    }
    EXPECT_EQ(occurrences(text, R"("type":"turn_start")"), occurrences(text, R"("type":"turn_end")")) << text;
  }
}

// Under `subagent.background_mode: one-shot` a run's background child is
// a job, as in every mode: the call returns its id at once, job_output
// collects the child's answer, and the texts the model reads say so (and
// promise no notice, which a run does not send).
TEST(BrelmRun, AOneShotBackgroundChildIsAJobWhoseResultJobOutputCollects) {
  ScriptedHome h;
  answer_titles(h, 2);
  std::ofstream(h.home / "settings.yaml") << "subagent:\n  background_mode: one-shot\n";
  h.provider.enqueue(ScriptedReply().tool_call(
      "s1", "subagent", {R"({"prompt":"count the notes","run_in_background":true})"}));
  h.provider.when_body_contains(R"("content":"count the notes)", ScriptedReply().text("one note"));
  h.provider.when_made(
      [](const testing::RecordedRequest& r) {
        return r.body.find(R"("tool_call_id":"s1")") != std::string::npos &&
               r.body.find(R"("tool_call_id":"o1")") == std::string::npos;
      },
      [](const testing::RecordedRequest& r) {
        const std::string job = word_after(tool_result(r.body, "s1"), "Background job started: ");
        return ScriptedReply().tool_call("o1", "job_output",
                                         {R"({"job_id":")" + job + R"(","wait":true})"});
      });
  h.provider.enqueue(ScriptedReply().text("There is one note."));
  const Ran r = h.run({"run", "count in the background"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto bodies = h.turn_bodies();
  std::string last;
  for (const std::string& b : bodies) {
    if (b.find("count in the background") != std::string::npos) last = b;
  }
  EXPECT_TRUE(tool_result(last, "s1").starts_with("Background job started: ")) << last;
  EXPECT_NE(tool_result(last, "o1").find("one note"), std::string::npos) << last;
  EXPECT_NE(tool_result(last, "o1").find("[status: Done]"), std::string::npos) << last;
  EXPECT_NE(last.find("The background child is one-shot"), std::string::npos);
  EXPECT_NE(last.find("a background child still running when your turn ends is stopped"),
            std::string::npos);
  EXPECT_EQ(last.find("you are notified when the job finishes"), std::string::npos);
}

// A fork made in the run's only turn starts from that turn as the parent
// had it.
TEST(BrelmRun, AForkStartsFromTheTurnSoFar) {
  ScriptedHome h;
  answer_titles(h, 2);
  h.provider.when_body_contains(R"("content":"say the word)", ScriptedReply().text("plum"));
  h.provider.enqueue(ScriptedReply().tool_call("f1", "subagent_fork", {R"({"prompt":"say the word"})"}));
  h.provider.enqueue(ScriptedReply().text("The word is plum."));
  const Ran r = h.run({"run", "the secret word is plum"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::optional<std::string> child;
  for (const std::string& b : h.turn_bodies()) {
    if (b.find(R"("content":"say the word)") != std::string::npos) child = b;
  }
  ASSERT_TRUE(child);
  EXPECT_NE(child->find("the secret word is plum"), std::string::npos) << *child;
}

// A home with a key but nothing else: the user is told what is missing,
// route by route, and what to run. A home with nothing at all gets that
// one line and nothing else; the internals behind it are for --verbose.
TEST(BrelmRun, AColdHomeSaysWhyNoModelCanBeChosen) {
  const std::string setup = " -- run `brelm setup` to store a key and fetch the route's model list";
  const std::string no_key =
      "[error llm/no-provider] no model can be chosen: no route has a credential ("
      "quassivar-subscription: sign in; openai-api: set OPENAI_API_API_KEY; anthropic-api: set "
      "ANTHROPIC_API_API_KEY; openrouter-api: set OPENROUTER_API_API_KEY; deepseek-api: set "
      "DEEPSEEK_API_API_KEY; ollama-local: set OLLAMA_LOCAL_API_KEY; lm-studio-local: set "
      "LM_STUDIO_LOCAL_API_KEY)" + setup + "\n";
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string settings;  // settings.yaml, when not empty
    std::vector<std::string> lines;
    std::optional<std::string> whole;  // all of standard error
  };
  const Case kCases[] = {
      {"no key", {}, "", {}, no_key},
      {"key without a model list",
       {"OPENAI_API_API_KEY=sk-test"},
       "",
       {},
       "[error llm/no-provider] no model can be chosen: route openai-api has no cached model "
       "list" + setup + "\n"},
      {"llm.default without a model list",
       {"OPENAI_API_API_KEY=sk-test"},
       "llm:\n  default:\n    provider: openai-api\n    model: gpt-4o\n",
       {"WARN brelm::app: llm.default no longer resolves: its route has no model list -- keeping "
        "settings.yaml llm.default (run `brelm setup` to fetch the list), provider: "
        "\"openai-api\", model: \"gpt-4o\"\n",
        "[error llm/no-provider] no model can be chosen: route openai-api has no cached model "
        "list" + setup + "\n"},
       std::nullopt},
      // The route's key is missing from this shell: the choice is kept,
      // and the one error block says what is missing.
      {"llm.default whose route has no key",
       {},
       "llm:\n  default:\n    provider: openai-api\n    model: gpt-4o\n",
       {"[error llm/no-provider] no model can be chosen: no route has a credential (" +
        std::string("quassivar-subscription: sign in; openai-api: set OPENAI_API_API_KEY; ")},
       std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::test::TempDir tmp;
    const fs::path home = tmp.path() / "home";
    fs::create_directories(home);
    // Beside the home: a workspace holding it would be said at the start.
    fs::create_directories(tmp.path() / "ws");
    if (!c.settings.empty()) std::ofstream(home / "settings.yaml") << c.settings;
    const Ran r = run_brelm({"--home", home.string(), "--workspace", (tmp.path() / "ws").string(), "run", "hi"},
                            tmp.path(), std::nullopt, c.env);
    EXPECT_EQ(r.status, 1);
    if (c.whole) {
      EXPECT_EQ(r.err, *c.whole);
    }
    for (const std::string& line : c.lines) EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    EXPECT_EQ(occurrences(r.err, "route is dormant"), 0u) << r.err;
    // The user's choice is kept for when the list or the key is there.
    if (!c.settings.empty()) {
      EXPECT_EQ(slurp(home / "settings.yaml"), c.settings);
    }
  }

  // --verbose shows what lies behind the line; no title is asked of a
  // route that is not there.
  base::test::TempDir tmp;
  const Ran r = run_brelm({"--home", (tmp.path() / "home").string(), "--workspace",
                           tmp.path().string(), "run", "--verbose", "hi"},
                          tmp.path());
  EXPECT_EQ(r.status, 1);
  for (const std::string& line :
       {std::string("no live LLM routes"), std::string("LLM routes dormant"), no_key,
        std::string("Y-Lorn: turn ended: error\n")}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  }
  EXPECT_EQ(r.err.find("session title LLM call failed"), std::string::npos) << r.err;
  // Nothing ran, so nothing is kept: no session log, lock or trace.
  for (const char* folder : {"sessions", "behavior"}) {
    std::size_t files = 0;
    if (fs::exists(tmp.path() / "home" / folder)) {
      for (const auto& e : fs::recursive_directory_iterator(tmp.path() / "home" / folder)) {
        files += e.is_regular_file() ? 1 : 0;
      }
    }
    EXPECT_EQ(files, 0u) << folder;
  }
}

// A provider's error body cannot drive the terminal; the log keeps it
// as it came.
TEST(BrelmRun, OutsideTextReachesTheTerminalEscapedAndTheLogUnchanged) {
  ScriptedHome h;
  const std::string body = "bad \x1b]0;pwned\x07 \x1b[31mred";
  for (int i = 0; i < 4; ++i) h.provider.enqueue(ScriptedReply::http_error(400, body));
  const Ran r = h.run({"run", "hello"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\x07'), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(R"(bad \u{1b}]0;pwned\u{7} \u{1b}[31mred)"), std::string::npos) << r.err;
  auto opened = h.open_log();
  ASSERT_TRUE(opened.log);
  bool kept = false;
  for (const auto& e : opened.log->entries()) {
    if (const auto* error = std::get_if<session_log::StepError>(&e.kind)) {
      kept = kept || error->message.find(body) != std::string::npos;
    }
  }
  EXPECT_TRUE(kept);
}

// Big tool traffic: the model is told how much a command printed; the
// console echoes a little of each call and result; the log keeps all.
TEST(BrelmRun, BigOutputIsReportedWithItsSizeAndEchoedInPart) {
  ScriptedHome h;
  const std::string big(2'000'000, 'x');
  std::vector<std::string> pieces{R"({"file_path":"big.txt","content":")"};
  for (std::size_t at = 0; at < big.size(); at += 65'536) pieces.push_back(big.substr(at, 65'536));
  pieces.push_back(R"("})");
  h.provider.enqueue(ScriptedReply().tool_call("c1", "write", pieces));
  h.provider.enqueue(ScriptedReply().tool_call(
      "c2", "bash", {R"({"command":"head -c 5000010 /dev/zero | tr '\\0' o"})"}));
  h.provider.enqueue(ScriptedReply().text("ok"));
  const Ran r = h.run({"run", "--quiet", "make noise"});
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
  const auto bodies = h.turn_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_NE(bodies[2].find("stdout cut: 99744 of 5000010 bytes shown"), std::string::npos);
  EXPECT_EQ(fs::file_size(h.workspace / "big.txt"), big.size());

  const Ran loud = [&] {
    ScriptedHome again;
    again.provider.enqueue(ScriptedReply().tool_call("c1", "write", pieces));
    again.provider.enqueue(ScriptedReply().tool_call(
        "c2", "bash", {R"({"command":"head -c 5000010 /dev/zero | tr '\\0' o"})"}));
    again.provider.enqueue(ScriptedReply().text("ok"));
    Ran ran = again.run({"run", "make noise"});
    EXPECT_GT(slurp(again.session_logs().at(0)).size(), big.size());  // the log keeps it all
    return ran;
  }();
  EXPECT_EQ(loud.status, 0);
  EXPECT_LT(loud.err.size(), 20'000u);
  EXPECT_NE(loud.err.find("[tool call] write({\"content\":\"xxx"), std::string::npos);
  // Cut: the write's call (as its call line and as the answer's block) and
  // the command's result.
  EXPECT_EQ(occurrences(loud.err, " more bytes"), 3u) << loud.err.substr(0, 20'000);
}

// A command's output stands in its result's structured form and in the
// text the model reads, and is held in memory once for both: nothing of
// that shows in what is written. The log's records and the request that
// carries the result are byte for byte what they always were, and the log
// read back (as a resumed session reads it) writes the same lines again.
TEST(BrelmRun, ACommandsOutputIsWrittenAsItAlwaysWas) {
  ScriptedHome h;
  h.provider.enqueue(ScriptedReply().tool_call(
      "c1", "bash", {R"j({"command":"printf 'a \"quoted\"\tline %s é\n' $(seq 1 40)"})j"}));
  h.provider.enqueue(ScriptedReply().text("ok"));
  const Ran r = h.run({"run", "--quiet", "print"});
  ASSERT_EQ(r.status, 0) << r.err;

  std::string out;  // the output as JSON writes it
  for (int i = 1; i <= 40; ++i) out += R"(a \"quoted\"\tline )" + std::to_string(i) + " é\\n";
  const std::string result = R"({"tool_call_id":"c1","canonical":{"exit_code":0,"stderr":"","stdout":")" +
                             out + R"(","truncated":false},"rendered":")" + out +
                             R"(\n[exit code: 0]","is_error":false})";
  const auto logs = h.session_logs();
  ASSERT_EQ(logs.size(), 1u);
  std::vector<std::string> lines;
  std::istringstream file(slurp(logs[0]));
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  const auto line_with = [&](const std::string& needle) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  };
  EXPECT_EQ(line_with(R"("type":"tool_result","turn":1,"step":1,"call_id":"c1","result":)" + result + ","), 1);
  EXPECT_EQ(line_with(R"("role":"user","content":[{"type":"tool_result","content":)" + result + "}]}"), 1);

  const auto bodies = h.turn_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[1].find(R"({"content":")" + out + R"(\n[exit code: 0]","role":"tool","tool_call_id":"c1"})"),
            std::string::npos)
      << bodies[1];

  auto opened = h.open_log();
  ASSERT_TRUE(opened.log);
  std::vector<std::string> rewritten;
  bool shared = false;
  for (const auto& e : opened.log->entries()) {
    rewritten.push_back(session_log::write_log_entry(e));
    if (const auto* t = std::get_if<session_log::ToolResult>(&e.kind)) {
      shared = t->result.canonical->find("stdout")->is_shared_text();
    }
  }
  EXPECT_EQ(rewritten, lines);
  EXPECT_TRUE(shared);
}

// Arguments that are not JSON: the model learns that, and why; the log
// keeps what it sent.
TEST(BrelmRun, MalformedArgumentsAreReportedToTheModel) {
  ScriptedHome h;
  const std::string sent = R"({"file_path": "notes)";
  h.provider.enqueue(ScriptedReply().tool_call("c1", "read", {sent}));
  h.provider.enqueue(ScriptedReply().text("sorry"));
  const Ran r = h.run({"run", "read it"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto bodies = h.turn_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[1].find("INVALID_ARGUMENTS: the arguments of this call are not valid JSON (EOF "
                           "while parsing a string at line 1 column 20)"),
            std::string::npos)
      << bodies[1];
  EXPECT_EQ(bodies[1].find("must be a non-empty string"), std::string::npos);
  auto opened = h.open_log();
  ASSERT_TRUE(opened.log);
  std::optional<std::string> kept;
  for (const auto& e : opened.log->entries()) {
    if (const auto* call = std::get_if<session_log::ToolCall>(&e.kind)) kept = call->arguments_text;
  }
  EXPECT_EQ(kept, sent);
}

// A reply whose calls share an id, or have none: each call gets an id of
// its own before anything is logged, and each result pairs with its call.
TEST(BrelmRun, RepeatedAndEmptyCallIdsGetFreshOnes) {
  ScriptedHome h;
  h.provider.enqueue(ScriptedReply()
                         .tool_call("dup", "glob", {R"({"pattern":"*.txt"})"})
                         .tool_call("dup", "read", {R"({"file_path":"notes.txt"})"})
                         .tool_call("", "glob", {R"({"pattern":"*.md"})"}));
  h.provider.enqueue(ScriptedReply().text("done"));
  const Ran r = h.run({"run", "look"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto bodies = h.turn_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  auto next = json::Value::parse(bodies[1]);
  ASSERT_TRUE(next);
  std::vector<std::string> call_ids, result_ids;
  for (const json::Value& m : next->find("messages")->as_array()) {
    if (const json::Value* calls = m.find("tool_calls")) {
      for (const json::Value& c : calls->as_array()) call_ids.push_back(c.find("id")->as_string());
    }
    if (const json::Value* id = m.find("tool_call_id")) result_ids.push_back(id->as_string());
  }
  ASSERT_EQ(call_ids.size(), 3u) << bodies[1];
  EXPECT_EQ(call_ids[0], "dup");
  EXPECT_NE(call_ids[1], "dup");
  EXPECT_NE(call_ids[2], "");
  EXPECT_NE(call_ids[1], call_ids[2]);
  EXPECT_EQ(result_ids, call_ids);
  EXPECT_NE(bodies[1].find("remember the milk"), std::string::npos);  // the read's result came back
}

// A stand-in `bwrap` first on the run's PATH, running `script`; returns
// the named pipe the script finds in $gate and may wait on (a line
// written into it lets it go on).
fs::path gated_bwrap(ScriptedHome& h, const std::string& script) {
  const fs::path bin = h.tmp.path() / "bin";
  const fs::path gate = h.tmp.path() / "gate";
  fs::create_directories(bin);
  EXPECT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  std::ofstream(bin / "bwrap") << "#!/bin/sh\ngate='" << gate.string() << "'\n" << script;
  fs::permissions(bin / "bwrap", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  h.env.push_back("PATH=" + bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  return gate;
}

// The sandbox probe runs beside the session's start: the session's turn
// starts while the probe is still out, no model request goes before its
// answer, and the first request's system prompt tells of the network
// sandbox it found. The stand-in `bwrap` first on PATH answers only when
// the test writes a line into its pipe.
TEST(BrelmRun, TheFirstRequestWaitsForTheSandboxProbe) {
  ScriptedHome h;
  const fs::path gate = gated_bwrap(h, "read line < \"$gate\"\nexit 0\n");
  answer_titles(h, 1);
  h.provider.enqueue(ScriptedReply().text("answer"));
  const pid_t pid = h.start({"run", "hi"});

  // The turn has started (its first record is written) while the probe
  // is out.
  ASSERT_TRUE(eventually([&] {
    const auto logs = h.session_logs();
    return logs.size() == 1 && slurp(logs[0]).find("\"turn_start\"") != std::string::npos;
  }));
  int fd = -1;  // the write end opens once the stand-in waits on the pipe
  ASSERT_TRUE(eventually([&] { return (fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
  EXPECT_TRUE(h.provider.requests().empty());
  ASSERT_EQ(::write(fd, "go\n", 3), 3);
  ::close(fd);

  const Ran r = finish_brelm(pid, h.tmp.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "answer\n");
  const std::vector<std::string> bodies = h.turn_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies[0].find("Shell commands run with no network access"), std::string::npos) << bodies[0];
}

// A later start in the same home takes the answer an earlier probe gave
// while what decides it holds (the same programs, boot and user): its
// first request goes out before its own probe answers and tells of the
// sandbox found then, and a command still waits for this start's probe.
// The stand-in `bwrap` holds only the probe (bash -c true) at its gate and
// runs every other command as it is.
TEST(BrelmRun, ALaterStartTellsOfTheSandboxBeforeItsProbeAnswers) {
  ScriptedHome h;
  const fs::path gate = gated_bwrap(h, "while [ \"$1\" != -- ]; do shift; done; shift\n"
                                       "if [ \"$3\" = true ]; then read line < \"$gate\"; exit 0; fi\n"
                                       "exec \"$@\"\n");
  auto open_gate = [&] {
    int fd = -1;  // the write end opens once the stand-in waits on the pipe
    EXPECT_TRUE(eventually([&] { return (fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
    EXPECT_EQ(::write(fd, "go\n", 3), 3);
    ::close(fd);
  };

  // The first start waits for its probe and keeps the answer.
  answer_titles(h, 2);
  h.provider.enqueue(ScriptedReply().text("first"));
  pid_t pid = h.start({"run", "hi"});
  open_gate();
  Ran r = finish_brelm(pid, h.tmp.path());
  ASSERT_EQ(r.status, 0) << r.err;

  const fs::path marker = h.tmp.path() / "marker";
  h.provider.enqueue(ScriptedReply().tool_call(
      "c1", "bash", {R"({"command":"echo ran > )" + marker.string() + R"("})"}));
  h.provider.enqueue(ScriptedReply().text("second"));
  pid = h.start({"run", "again"});
  ASSERT_TRUE(eventually([&] { return h.turn_bodies().size() == 2; }));  // the first run's and this one's
  const std::vector<std::string> bodies = h.turn_bodies();
  EXPECT_NE(bodies[1].find("Shell commands run with no network access"), std::string::npos) << bodies[1];
  EXPECT_FALSE(fs::exists(marker));  // the command waits for the probe
  open_gate();
  r = finish_brelm(pid, h.tmp.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("second\n")) << r.out;
  EXPECT_EQ(slurp(marker), "ran\n");
}

// What that probe finds is what the commands run under, not the earlier
// answer: here a `bwrap` that worked for the first start fails for the
// later one (the same file, so the earlier answer still holds for it).
TEST(BrelmRun, ALaterStartsCommandsRunUnderItsOwnProbesAnswer) {
  if (std::system("bwrap --ro-bind / / --unshare-user --unshare-pid --unshare-net true 2>/dev/null") != 0) {
    GTEST_SKIP() << "bubblewrap does not run here";
  }
  ScriptedHome h;
  const fs::path broken = h.tmp.path() / "broken";
  const char* path = std::getenv("PATH");
  (void)gated_bwrap(h, "[ -e '" + broken.string() + "' ] && exit 1\nPATH='" +
                           (path != nullptr ? path : "/usr/bin:/bin") + "' exec bwrap \"$@\"\n");
  answer_titles(h, 3);
  // The command's result in a run whose first reply calls it.
  auto first_command = [&](const std::string& command) {
    const std::size_t before = h.turn_bodies().size();
    h.provider.enqueue(ScriptedReply().tool_call("c1", "bash", {R"({"command":")" + command + "\"}"}));
    h.provider.enqueue(ScriptedReply().text("done"));
    const Ran ran = h.run({"run", "go"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    const std::vector<std::string> bodies = h.turn_bodies();
    return bodies.size() == before + 2 ? tool_result(bodies[before + 1], "c1") : "(no result)\n" + ran.err;
  };
  h.provider.enqueue(ScriptedReply().text("first"));
  ASSERT_EQ(h.run({"run", "hi"}).status, 0);  // keeps the answer: bubblewrap

  // Under bubblewrap, in a pid namespace of its own.
  EXPECT_NE(first_command("echo pid $$").find("pid 2\n"), std::string::npos);
  std::ofstream(broken) << "";
  // Not through the failing `bwrap` the earlier answer names (which would
  // exit 1 without a word): under another runner, or refused.
  const std::string later = first_command("echo ran");
  EXPECT_TRUE(later.find("ran\n") != std::string::npos ||
              later.find("refusing to run unconfined") != std::string::npos)
      << later;
}

TEST(BrelmRun, PromptIsSettledBeforeAnythingIsRead) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> stdin_text;
    std::string err;
  };
  const Case kCases[] = {
      {{"run", "  "}, std::nullopt, "Y-Lorn: headless mode: prompt is empty\n"},
      {{"run"}, "\n", "Y-Lorn: headless mode: prompt is empty\n"},
      {{"run", "-"}, "\xff\xfe",
       "Y-Lorn: failed to read prompt from stdin: stream did not contain valid UTF-8\n"},
  };
  for (const Case& c : kCases) {
    ScriptedHome h;
    // A broken config.yaml would fail a load; the prompt check comes first.
    fs::create_directories(h.home);
    std::ofstream(h.home / "config.yaml") << "log: [\n";
    const Ran r = h.run(c.args, c.stdin_text);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(h.home / "logs"));
    EXPECT_FALSE(fs::exists(h.home / "sessions"));
  }
}

TEST(BrelmRun, PromptFromStandardInputKeepsItsLineEnd) {
  ScriptedHome h;
  h.provider.enqueue(ScriptedReply().text("ok"));
  const Ran r = h.run({"run"}, "hi\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  ASSERT_EQ(h.turn_bodies().size(), 1u);
  EXPECT_NE(h.turn_bodies()[0].find("hi\\n"), std::string::npos);
}

// ---- MCP servers in `run` ----------------------------------------------------

namespace peers = mcp_client::testing;

std::string fs_server_script() {
  return peers::peers_dir() +
         "/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js";
}

// A YAML entry that runs npm's filesystem server over `dir`.
std::string fs_server_entry(const fs::path& dir) {
  return R"({transport: stdio, command: node, args: [")" + fs_server_script() + R"(", ")" +
         dir.string() + R"("]})";
}

// The live processes (zombies aside) whose command line holds `marker`.
std::vector<pid_t> processes_with(const std::string& marker) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    std::string cmdline = peers::read_proc_file(pid, "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(marker) != std::string::npos && !peers::process_gone(pid)) {
      out.push_back(pid);
    }
  }
  return out;
}

class BrelmRunMcp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = peers::peers_missing(); !why.empty()) GTEST_SKIP() << why;
    if (!fs::exists(fs_server_script())) GTEST_SKIP() << "npm peers not installed";
  }
  // settings.yaml: MCP tools allowed to run unattended, and `servers`.
  void user_servers(const std::string& servers) {
    fs::create_directories(h.home);
    std::ofstream(h.home / "settings.yaml")
        << "security:\n  mcp_tools_approval: allow\nmcp:\n  servers:\n" << servers;
  }
  // The pids of the filesystem servers over the workspace, once there.
  std::vector<pid_t> servers_now() {
    return processes_with(fs_server_script() + " " + h.workspace.string());
  }
  // Another run of the same home asks for another session title.
  void next_title() { h.provider.when_body_contains(kTitleRequest, ScriptedReply().text("T")); }
  // How often the debug log file says `message` so far.
  int logged(const std::string& message) {
    int n = 0;
    if (!fs::exists(h.home / "logs")) return 0;
    for (const auto& e : fs::directory_iterator(h.home / "logs")) {
      const std::string text = slurp(e.path());
      for (auto at = text.find(message); at != std::string::npos; at = text.find(message, at + 1)) {
        ++n;
      }
    }
    return n;
  }

  ScriptedHome h;
};

// A user-scope stdio server: its tools are offered with the server's own
// description and schema, a call's result reaches the model, an
// access-denied answer comes back as a tool error and the turn goes on,
// and the server is gone when `run` returns.
TEST_F(BrelmRunMcp, UserServerToolsAreOfferedCalledAndStopped) {
  user_servers("    fs: " + fs_server_entry(h.workspace) + "\n");
  std::vector<pid_t> seen;
  const std::string outside = (h.home / "settings.yaml").string();
  h.provider.when(
      [&](const testing::RecordedRequest& r) {
        if (r.body.find(kTitleRequest) != std::string::npos) return false;
        seen = servers_now();
        return true;
      },
      ScriptedReply().tool_call("c1", "mcp__fs__list_directory",
                                {R"({"path":")" + h.workspace.string() + R"("})"}));
  h.provider.enqueue(ScriptedReply().tool_call("c2", "mcp__fs__read_text_file",
                                               {R"({"path":")" + outside + R"("})"}));
  h.provider.enqueue(ScriptedReply().text("done"));
  const Ran r = h.run({"run", "look around"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "done\n") << r.err;

  const auto bodies = h.turn_bodies();
  ASSERT_EQ(bodies.size(), 3u) << r.err;
  const auto tool = offered_tool(bodies[0], "mcp__fs__list_directory");
  ASSERT_TRUE(tool) << bodies[0];
  EXPECT_EQ(tool->find("description")->as_string().rfind("Get a detailed listing of all files", 0),
            0u);
  auto schema = json::Value::parse(
      R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"],)"
      R"("additionalProperties":false,"$schema":"http://json-schema.org/draft-07/schema#"})");
  EXPECT_EQ(*tool->find("parameters"), *schema);
  EXPECT_TRUE(offered_tool(bodies[0], "mcp__fs__read_text_file"));
  EXPECT_NE(tool_result(bodies[1], "c1").find("[FILE] notes.txt"), std::string::npos)
      << bodies[1];
  EXPECT_NE(tool_result(bodies[2], "c2").find("Access denied - path outside allowed directories"),
            std::string::npos)
      << bodies[2];

  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(peers::process_gone(seen[0]));
}

// A server marked fail_on_startup_error that cannot start ends the run
// before its turn, with a line that names it; the other servers start all
// the same (their tools registered). Control: unmarked, the same failure
// is a warning and the run goes on with the servers that did start.
TEST_F(BrelmRunMcp, ARequiredServerThatFailsEndsTheRunNamingItAndTheOthersStillStart) {
  for (const bool required : {true, false}) {
    SCOPED_TRACE(required ? "fail_on_startup_error: true" : "unmarked");
    h.provider.enqueue(ScriptedReply().text("done"));
    user_servers("    fs: " + fs_server_entry(h.workspace) +
                 "\n    broken: {transport: stdio, command: /nonexistent/brelm-test-server-" +
                 std::to_string(::getpid()) + (required ? ", fail_on_startup_error: true" : "") + "}\n");
    const int registered_before = logged("MCP tools registered");
    const Ran r = h.run({"run", "look around"});
    EXPECT_TRUE(eventually([&] { return logged("MCP tools registered") == registered_before + 1; }));
    if (required) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find(R"(MCP server "broken" failed to start: )"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("(fail_on_startup_error: true)"), std::string::npos) << r.err;
      EXPECT_TRUE(h.turn_bodies().empty());
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "done\n") << r.err;
      ASSERT_FALSE(h.turn_bodies().empty());
      EXPECT_TRUE(offered_tool(h.turn_bodies().back(), "mcp__fs__list_directory"));
    }
    next_title();
  }
}

// The server dies between two calls of one turn: the supervisor starts a
// new one and the turn's second call reaches it.
TEST_F(BrelmRunMcp, AServerKilledMidTurnIsReachedAgainAfterItsRestart) {
  user_servers("    fs: " + fs_server_entry(h.workspace) + "\n");
  std::vector<pid_t> killed, replacement;
  const std::string list = R"({"path":")" + h.workspace.string() + R"("})";
  h.provider.enqueue(ScriptedReply().tool_call("c1", "mcp__fs__list_directory", {list}));
  h.provider.when(
      [&](const testing::RecordedRequest& r) {
        if (r.body.find("\"tool_call_id\":\"c1\"") == std::string::npos) return false;
        killed = servers_now();
        for (pid_t pid : killed) ::kill(pid, SIGKILL);
        EXPECT_TRUE(testing::LoopbackServer::wait_until(
            [&] { return logged("MCP server reconnected") == 1; }, std::chrono::seconds(60)));
        replacement = servers_now();
        return true;
      },
      ScriptedReply().tool_call("c2", "mcp__fs__list_directory", {list}));
  h.provider.enqueue(ScriptedReply().text("still there"));
  const Ran r = h.run({"run", "list twice"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto bodies = h.turn_bodies();
  ASSERT_EQ(bodies.size(), 3u) << r.err;
  EXPECT_NE(tool_result(bodies[2], "c2").find("[FILE] notes.txt"), std::string::npos)
      << bodies[2];
  ASSERT_EQ(killed.size(), 1u);
  ASSERT_EQ(replacement.size(), 1u);
  EXPECT_NE(replacement[0], killed[0]);
  EXPECT_TRUE(peers::process_gone(replacement[0]));
}

// Servers that cannot start, and a section that cannot be read, cost only
// their warnings; the run answers. A strict server stops the load.
TEST_F(BrelmRunMcp, StartFailuresAreWarnedAndTheRunAnswers) {
  struct Case {
    const char* name;
    std::string settings;  // settings.yaml
    std::vector<std::string> warned;
    const char* absent_tools;  // a tool prefix the model must not be offered
  };
  const Case kCases[] = {
      {"missing command",
       "mcp:\n  servers:\n    gone: {transport: stdio, command: /nonexistent/mcp-server}\n",
       {"MCP server failed to start (non-fatal)", "server: \"gone\"",
        "/nonexistent/mcp-server\\\" is not an executable file"},
       "mcp__gone__"},
      {"exits at start",
       "mcp:\n  servers:\n    quits: {transport: stdio, command: node, args: [-e, 'process.exit(3)']}\n",
       {"MCP server failed to start (non-fatal)", "server: \"quits\""}, "mcp__quits__"},
      {"broken section", "mcp: [a]\n",
       {"settings.yaml: 'mcp' is not a mapping -- ignoring MCP section"}, "mcp__"},
  };
  for (const Case& c : kCases) {
    fs::create_directories(h.home);
    std::ofstream(h.home / "settings.yaml") << c.settings;
    next_title();
    h.provider.enqueue(ScriptedReply().text("ok"));
    const size_t before = h.turn_bodies().size();
    const Ran r = h.run({"run", "hi"});
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, "ok\n") << c.name;
    for (const auto& w : c.warned) EXPECT_NE(r.err.find(w), std::string::npos) << c.name << ": " << w << "\n" << r.err;
    const auto bodies = h.turn_bodies();
    ASSERT_EQ(bodies.size(), before + 1) << c.name;
    EXPECT_FALSE(offers(bodies.back(), c.absent_tools)) << c.name;
  }
  EXPECT_TRUE(servers_now().empty());
}

// The workspace's project file: an unapproved server waits with its hash;
// once that hash is approved, the next run offers its tools. A project file
// that is no regular file fails only the project step.
TEST_F(BrelmRunMcp, ProjectServersStartOnlyOnceApproved) {
  fs::create_directories(h.workspace / ".ylorn");
  const fs::path project_file = h.workspace / ".ylorn" / "mcp.yaml";
  std::ofstream(project_file) << "servers:\n  proj: " << fs_server_entry(h.workspace) << "\n";
  user_servers("");

  h.provider.enqueue(ScriptedReply().text("first"));
  const Ran first = h.run({"run", "hi"});
  EXPECT_EQ(first.status, 0) << first.err;
  const std::string warned = "project MCP server is not approved -- not started, server: \"proj\", hash: \"";
  const auto at = first.err.find(warned);
  ASSERT_NE(at, std::string::npos) << first.err;
  const std::string hash =
      first.err.substr(at + warned.size(), first.err.find('"', at + warned.size()) - at - warned.size());
  ASSERT_FALSE(hash.empty());
  EXPECT_FALSE(offers(h.turn_bodies().back(), "mcp__proj__"));
  // The warning says how to approve it, and doing so works.
  const fs::path approvals = h.home / "mcp-project-approvals.yaml";
  EXPECT_NE(first.err.find("approve: \"add `\\\"proj\\\": \\\"" + hash + "\\\"` under `\\\"" +
                           h.workspace.string() + "\\\":` in " + approvals.string() +
                           ", or call mcp/approve-project from a client of `brelm serve`\""),
            std::string::npos)
      << first.err;

  std::ofstream(approvals) << "\"" << h.workspace.string() << "\":\n  \"proj\": \"" << hash << "\"\n";
  std::vector<pid_t> seen;
  next_title();
  h.provider.when(
      [&](const testing::RecordedRequest& r) {
        if (r.body.find(kTitleRequest) != std::string::npos) return false;
        seen = servers_now();
        return true;
      },
      ScriptedReply().text("second"));
  const Ran second = h.run({"run", "hi"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err.find("not approved"), std::string::npos) << second.err;
  EXPECT_TRUE(offered_tool(h.turn_bodies().back(), "mcp__proj__list_directory"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(peers::process_gone(seen[0]));

  // A FIFO (which would block a reader) or a link to a device.
  const std::vector<std::function<void()>> kNotRegular = {
      [&] { ASSERT_EQ(::mkfifo(project_file.c_str(), 0600), 0); },
      [&] { fs::create_symlink("/dev/zero", project_file); },
  };
  for (const auto& make : kNotRegular) {
    fs::remove(project_file);
    make();
    next_title();
    h.provider.enqueue(ScriptedReply().text("ok"));
    const Ran r = h.run({"run", "hi"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_NE(r.err.find("headless: project MCP hub ensure failed, error: \"config error: load "
                         "project mcp: "),
              std::string::npos)
        << r.err;
  }
}

// MCP tools need an approval nobody can give in a headless run: under the
// default setting they are not offered, and standard error says so once,
// with the setting that lets them run. A run whose turn fails leaves no
// server behind either.
TEST_F(BrelmRunMcp, ToolsThatWouldAskAreLeftOutAndAFailedTurnStopsTheServers) {
  fs::create_directories(h.home);
  std::ofstream(h.home / "settings.yaml")
      << "mcp:\n  servers:\n    fs: " << fs_server_entry(h.workspace) << "\n";
  std::vector<pid_t> seen;
  h.provider.when(
      [&](const testing::RecordedRequest& r) {
        if (r.body.find(kTitleRequest) != std::string::npos) return false;
        seen = servers_now();
        return true;
      },
      ScriptedReply::http_error(400, "bad request"));
  for (int i = 0; i < 3; ++i) h.provider.enqueue(ScriptedReply::http_error(400, "bad request"));
  const Ran r = h.run({"run", "list"});
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string line =
      "[mcp] 14 MCP tools are not offered: nobody can approve their calls in a headless run "
      "(security.mcp_tools_approval: allow in settings.yaml lets them run unattended)\n";
  EXPECT_EQ(occurrences(r.err, line), 1u) << r.err;
  const auto bodies = h.turn_bodies();
  ASSERT_GE(bodies.size(), 1u);
  EXPECT_FALSE(offers(bodies[0], "mcp__")) << bodies[0];
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(peers::process_gone(seen[0]));
}

// Streamable-HTTP MCP servers on one loopback port, one per path: each
// answers initialize with JSON and its tool listing and calls as
// server-sent events whose JSON is pretty-printed over several "data:"
// lines (legal: the lines of one event join with line feeds); "/silent"
// never answers at all. When the silent server was first asked is kept.
class PrettyMcpServers {
 public:
  PrettyMcpServers() {
    server_.set_handler([this](const testing::RecordedRequest& r) { return answer(r); });
  }
  std::string url(std::string_view path) const { return server_.url(path); }
  std::optional<std::chrono::steady_clock::time_point> silent_asked() const {
    std::lock_guard lock(mu_);
    return silent_asked_;
  }

 private:
  // `json` as event-stream data, one "data:" line per line of its pretty
  // form.
  static std::string pretty_event(const json::Value& message) {
    std::string out = "event: message\n";
    std::istringstream lines(json::to_string(message, json::Layout::kPretty));
    for (std::string line; std::getline(lines, line);) out += "data: " + line + "\n";
    return out + "\n";
  }
  testing::Reply answer(const testing::RecordedRequest& r) {
    if (r.target == "/silent") {
      {
        std::lock_guard lock(mu_);
        if (!silent_asked_) silent_asked_ = std::chrono::steady_clock::now();
      }
      testing::Reply never = testing::Reply::text(200, "");
      never.stall_before_head = true;
      return never;
    }
    if (r.method == "DELETE") return testing::Reply::text(200, "");
    auto v = json::Value::parse(r.body);
    if (!v || !v->find("id")) return testing::Reply::text(202, "");
    const json::Value id = *v->find("id");
    const std::string method = v->find("method")->as_string();
    json::Value result;
    if (method == "initialize") {
      result = *json::Value::parse(
          R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"pretty","version":"1"}})");
      json::Value reply(json::Object{{"jsonrpc", json::Value("2.0")}, {"id", id}, {"result", result}});
      return testing::Reply::text(200, reply.dump(), "application/json");
    }
    if (method == "tools/list") {
      result = *json::Value::parse(
          R"({"tools":[{"name":"echo","description":"Says the text back.","inputSchema":{"type":"object","properties":{"text":{"type":"string"}}}}]})");
    } else if (method == "tools/call") {
      const json::Value* text = v->find("params")->find("arguments")->find("text");
      result = json::Value(json::Object{
          {"content", json::Value(json::Array{json::Value(json::Object{
                          {"type", json::Value("text")},
                          {"text", json::Value(r.target + " says " + (text ? text->as_string() : ""))}})})}});
    } else {
      result = json::Value(json::Object{});
    }
    json::Value reply(json::Object{{"jsonrpc", json::Value("2.0")}, {"id", id}, {"result", result}});
    return testing::Reply::sse({pretty_event(reply)});
  }

  mutable std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> silent_asked_;  // guarded by mu_
  testing::LoopbackServer server_;  // last: its threads stop first
};

// Five servers, one of which never answers its handshake: they start side
// by side, so the run's first model request does not wait past that
// handshake's limit (the silent server's own call time-out, 2 s, here
// shorter than the 30 s of the handshake's default limit) and offers the
// other four servers' tools, whose replies come as events spread over
// several data lines; a call reaches its server and its answer the model.
// The warning says it was the handshake that timed out.
TEST(BrelmRun, ASilentMcpServerDelaysTheRunOnlyToItsHandshakeLimit) {
  ScriptedHome h;
  PrettyMcpServers servers;
  std::ostringstream settings;
  settings << "security:\n  mcp_tools_approval: allow\nmcp:\n  servers:\n"
           << "    asilent: {transport: streamable-http, url: " << servers.url("/silent")
           << ", tool_call_timeout_ms: 2000}\n";
  for (const char* name : {"b", "c", "d", "e"}) {
    settings << "    " << name << ": {transport: streamable-http, url: " << servers.url(std::string("/") + name)
             << "}\n";
  }
  fs::create_directories(h.home);
  std::ofstream(h.home / "settings.yaml") << settings.str();
  answer_titles(h, 2);
  std::optional<std::chrono::steady_clock::time_point> first_request;
  h.provider.when(
      [&](const testing::RecordedRequest& r) {
        if (r.body.find(kTitleRequest) != std::string::npos) return false;
        first_request = std::chrono::steady_clock::now();
        return true;
      },
      ScriptedReply().tool_call("c1", "mcp__c__echo", {R"({"text":"hello"})"}));
  h.provider.enqueue(ScriptedReply().text("done"));
  const Ran r = h.run({"run", "echo through c"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("MCP server failed to start (non-fatal), server: \"asilent\", error: \"MCP "
                       "handshake (initialize) timed out after 2s\""),
            std::string::npos)
      << r.err;
  const auto asked = servers.silent_asked();
  ASSERT_TRUE(asked && first_request);
  EXPECT_LT(*first_request - *asked, std::chrono::seconds(3));
  const auto bodies = h.turn_bodies();
  ASSERT_EQ(bodies.size(), 2u) << r.err;
  for (const char* name : {"b", "c", "d", "e"}) {
    EXPECT_TRUE(offered_tool(bodies[0], "mcp__" + std::string(name) + "__echo")) << name;
  }
  EXPECT_FALSE(offers(bodies[0], "mcp__asilent__"));
  EXPECT_NE(tool_result(bodies[1], "c1").find("/c says hello"), std::string::npos) << bodies[1];
}

// ---- code mode in `run` -----------------------------------------------------------

// The model writes one cell that reads through the SDK; the code host found
// beside the executable runs it under its isolated runner.
// Code mode asked for but its host cannot start: the turn runs with the
// native tools, and says why once on standard error and in its log.
TEST(BrelmRun, CodeOnlyWithoutItsHostWarnsOnceAndLogsWhy) {
  ScriptedHome h;
  const std::string missing = (h.tmp.path() / "no-such-code-host").string();
  std::ofstream(h.home / "settings.yaml")
      << "code_mode:\n  tool_mode: code_only\n  host_path: " << missing << "\n";
  h.provider.enqueue(ScriptedReply().tool_call("r1", "read", {R"({"file_path":"notes.txt"})"}));
  h.provider.enqueue(ScriptedReply().text("Your notes mention milk."));
  const Ran r = h.run({"run", "what do my notes say?"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(occurrences(r.err, "code mode unavailable"), 1u) << r.err;
  EXPECT_NE(r.err.find(missing), std::string::npos) << r.err;
  const auto bodies = h.turn_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const auto offered = offered_tools(bodies[0]);
  EXPECT_NE(std::find(offered.begin(), offered.end(), "read"), offered.end());
  EXPECT_NE(bodies[1].find("remember the milk"), std::string::npos);
  auto opened = h.open_log();
  ASSERT_TRUE(opened.log);
  std::optional<session_log::StepError> logged;
  for (const auto& e : opened.log->entries()) {
    if (const auto* error = std::get_if<session_log::StepError>(&e.kind)) logged = *error;
  }
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->code, "code_mode/unavailable");
  EXPECT_NE(logged->message.find(missing), std::string::npos) << logged->message;
}

TEST(BrelmRun, CodeModeRunsACellThatReadsThroughTheSdk) {
  if (auto why = code_host_testing::skip_reason()) GTEST_SKIP() << *why;
  ScriptedHome h;
  std::ofstream(h.home / "settings.yaml") << "code_mode:\n  tool_mode: code_only\n";
  std::string code =
      "const found = await tools.glob({pattern: '*.txt'});\n"
      "const text = await tools.read({file_path: 'notes.txt'});\n"
      "return JSON.stringify(found).includes('notes.txt') && JSON.stringify(text).includes('milk')"
      " ? 'notes.txt mentions milk' : 'nothing';";
  std::string args = R"({"code":)";
  json::append_quoted(args, code);
  args += "}";
  h.provider.enqueue(ScriptedReply().tool_call("e1", "exec", {args}));
  h.provider.enqueue(ScriptedReply().tool_call("r1", "read", {R"({"file_path":"notes.txt"})"}));
  h.provider.enqueue(ScriptedReply().text("Your notes mention milk."));
  const Ran r = h.run({"run", "what do my notes say?"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Your notes mention milk."), std::string::npos) << r.out << r.err;

  const auto bodies = h.turn_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  const auto offered = offered_tools(bodies[0]);
  EXPECT_NE(std::find(offered.begin(), offered.end(), "exec"), offered.end());
  EXPECT_EQ(std::find(offered.begin(), offered.end(), "read"), offered.end());
  EXPECT_EQ(tool_result(bodies[1], "e1"), "Result:\nnotes.txt mentions milk");
  EXPECT_EQ(tool_result(bodies[2], "r1"),
            "read is only available inside exec in this session: call tools.read(...) from a script");

  auto opened = h.open_log();
  ASSERT_TRUE(opened.log);
  std::vector<std::string> dispatched;
  for (const auto& e : opened.log->entries()) {
    if (const auto* d = std::get_if<session_log::CodeCellDispatch>(&e.kind)) {
      dispatched.push_back(d->cell_id + " " + std::to_string(d->index) + " " + d->call_id + " " +
                           d->tool_name);
    }
  }
  EXPECT_EQ(dispatched, (std::vector<std::string>{"e1 0 e1:0 glob", "e1 1 e1:1 read"}));
  // No code host of this run outlives it (hosts of other runs on the
  // machine work under their own home).
  std::vector<pid_t> left;
  for (pid_t pid : processes_with("brelm-code-host")) {
    std::error_code ec;
    const fs::path cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
    if (!ec && cwd == h.home / "code-host") left.push_back(pid);
  }
  EXPECT_TRUE(left.empty());
}

TEST(BrelmModes, UsageErrorsStdioVersionAndEmptyLine) {
  base::test::TempDir tmp;
  EXPECT_EQ(run_brelm({"serve", "--port", "x"}, tmp.path()).status, 2);
  // `stdio` serves its host: input that ends at once ends it, and stdout
  // carries no byte that is not a frame.
  ScriptedHome h;
  const Ran sdk = h.run({"stdio"});
  EXPECT_EQ(sdk.status, 0) << sdk.err;
  EXPECT_EQ(sdk.out, "");
  const Ran version = run_brelm({"-V"}, tmp.path());
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "Y-Lorn 0.3.0\n");
  const Ran empty = run_brelm({}, tmp.path());
  EXPECT_EQ(empty.status, 2);
  EXPECT_NE(empty.err.find("Usage:"), std::string::npos);
}

TEST(BrelmHelp, RunOptionsShowNeedsAndExcludesOnLinesOfTheirOwn) {
  base::test::TempDir tmp;
  const Ran r = run_brelm({"run", "--help"}, tmp.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("  --reasoning-effort LEVEL    Reasoning effort"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n                              Needs: --model\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n                              Excludes: --verbose\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n  --quiet                     Show only the answer"), std::string::npos) << r.out;
}

// The bare help and version lines print texts rendered at build time; they
// must be what the parser answers, under the executable's own name and under
// another (whose usage line differs, so the parser runs).
TEST(BrelmHelp, PrebuiltLinesPrintWhatTheParserPrints) {
  base::test::TempDir tmp;
  const fs::path renamed = tmp.path() / "renamed-agent";
  fs::create_symlink(kBrelm, renamed);
  for (const std::string& program : {std::string(kBrelm), renamed.string()}) {
    for (const char* argument : kPrebuiltArguments) {
      std::vector<std::string> args;
      if (argument != nullptr) args.emplace_back(argument);
      std::vector<std::string> line{program};
      line.insert(line.end(), args.begin(), args.end());
      const ParseOutcome expected = parse_command_line(line);
      const Ran ran = run_brelm(args, tmp.path(), std::nullopt, {}, program);
      const std::string shown = program + " " + (argument != nullptr ? argument : "");
      EXPECT_EQ(ran.status, expected.exit_code) << shown;
      EXPECT_EQ(ran.out, expected.out) << shown;
      EXPECT_EQ(ran.err, expected.err) << shown;
    }
  }
}

// ---- setup through a pseudo-terminal -------------------------------------------

class Terminal {
 public:
  // `env` ("NAME=value") is laid over this process's environment, which
  // the child gets without Y_LORN_HOME and NO_COLOR.
  explicit Terminal(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::unsetenv("Y_LORN_HOME");
      ::unsetenv("NO_COLOR");
      for (const std::string& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
      std::vector<char*> argv{const_cast<char*>(kBrelm)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(kBrelm, argv.data());
      ::_exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
  }

  // Reads until `text` has appeared after the last expectation; false on
  // time-out or end of output.
  bool expect(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      const auto at = seen_.find(text, mark_);
      if (at != std::string::npos) {
        mark_ = at + text.size();
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      seen_.append(buf, static_cast<std::size_t>(n));
    }
  }
  void send(std::string_view text) { ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  int wait() {
    char buf[4096];
    for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;) {
      seen_.append(buf, static_cast<std::size_t>(n));
    }
    int wstatus = 0;
    ::waitpid(pid_, &wstatus, 0);
    status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128;
    return status_;
  }
  const std::string& seen() const { return seen_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string seen_;
  std::size_t mark_ = 0;
};

TEST(BrelmSetup, StoresTheKeyAndReportsTheRouteLiveThenRunUsesIt) {
  ScriptedHome h;
  fs::remove_all(h.home / "cache");  // the wizard fetches the list itself
  std::string models = R"({"object":"list","data":[)";
  for (int i = 1; i <= 8; ++i) models += std::string(i > 1 ? "," : "") + R"({"id":"m)" + std::to_string(i) + R"("})";
  models += "]}";
  // The model-list fetch is the first request the server sees.
  h.provider.server().enqueue(testing::Reply::text(200, models, "application/json"));

  Terminal t({"--home", h.home.string(), "setup"});
  ASSERT_TRUE(t.expect("Y-Lorn setup — connect a model provider")) << t.seen();
  ASSERT_TRUE(t.expect("  1. OpenAI — API  (")) << t.seen();
  ASSERT_TRUE(t.expect(". Scripted — API  (" + h.provider.base_url() + ")")) << t.seen();
  // The scripted route is the last option.
  const auto line_start = t.seen().rfind("\n  ", t.seen().find(". Scripted — API")) + 3;
  const std::string number =
      t.seen().substr(line_start, t.seen().find('.', line_start) - line_start);
  // A route that takes a sign-in is named, with who can sign in for it.
  ASSERT_TRUE(t.expect(") take a sign-in, not a key: an app connected to `brelm serve` signs in "
                       "for them; this wizard cannot.")) << t.seen();
  ASSERT_TRUE(t.expect("Route [1-" + number + "]: ")) << t.seen();
  t.send("abc\n");
  ASSERT_TRUE(t.expect("enter a number between 1 and " + number)) << t.seen();
  t.send("   \n");
  ASSERT_TRUE(t.expect("(required — Ctrl-C to quit)")) << t.seen();
  t.send(" +" + number + " \n");
  ASSERT_TRUE(t.expect("Route: scripted-api (Scripted — API)")) << t.seen();
  ASSERT_TRUE(t.expect("The key is stored as SCRIPTED_API_API_KEY; the environment variable "
                       "SCRIPTED_API_API_KEY, when set, is used instead.")) << t.seen();
  ASSERT_TRUE(t.expect("API key (input hidden — type or paste, then Enter): ")) << t.seen();
  t.send("  sk-typed-key  \n");
  ASSERT_TRUE(t.expect("Saved to the credential store.")) << t.seen();
  ASSERT_TRUE(t.expect("Route scripted-api is live: m1, m2, m3, m4, m5, … (8 models)"))
      << t.seen();
  EXPECT_EQ(t.wait(), 0) << t.seen();
  EXPECT_EQ(t.seen().find("sk-typed-key"), std::string::npos);  // never echoed

  const std::string creds = slurp(h.home / ".credentials.yaml");
  EXPECT_NE(creds.find("SCRIPTED_API_API_KEY"), std::string::npos) << creds;
  EXPECT_NE(creds.find("sk-typed-key"), std::string::npos) << creds;
  const auto requests = h.provider.server().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].target.find("/models"), std::string::npos);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-typed-key");

  // `run` then reaches the route with the stored key (none in the
  // environment this time).
  h.provider.enqueue(ScriptedReply().text("stored key works"));
  const Ran r = run_brelm({"--home", h.home.string(), "--workspace", h.workspace.string(), "run",
                           "--model", "scripted-api/m1", "hi"},
                          h.tmp.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "stored key works\n");
}

TEST(BrelmSetup, RefusesAStandardInputThatIsNotATerminal) {
  base::test::TempDir tmp;
  const Ran r = run_brelm({"--home", (tmp.path() / "h").string(), "setup"}, tmp.path(), "1\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Y-Lorn: `brelm setup` is interactive — run it in a terminal. For scripts: set the "
            "route's key variable (e.g. OPENAI_API_API_KEY) and pass `run --model` (README "
            "§1.3).\n");
}

// Log lines are coloured on a terminal unless NO_COLOR is set; standard
// error into a file gets no escape byte. --color overrides both ways.
TEST(BrelmRun, LogLinesAreColouredOnlyOnATerminal) {
  struct Case {
    std::string name;
    bool terminal;
    std::vector<std::string> env;
    std::vector<std::string> options;
    bool escapes;
  };
  const Case kCases[] = {
      {"file", false, {"NO_COLOR="}, {}, false},
      {"file, --color always", false, {"NO_COLOR=1"}, {"--color", "always"}, true},
      {"terminal", true, {}, {}, true},
      {"terminal, NO_COLOR", true, {"NO_COLOR=1"}, {}, false},
      {"terminal, --color never", true, {}, {"--color", "never"}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::test::TempDir tmp;
    // A cold home under --verbose: log lines on standard error, then the
    // turn's error.
    std::vector<std::string> args{"--home", (tmp.path() / "home").string(), "--workspace",
                                  tmp.path().string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    for (const char* a : {"run", "--verbose", "hi"}) args.emplace_back(a);
    std::string err;
    if (c.terminal) {
      Terminal t(args, c.env);
      EXPECT_EQ(t.wait(), 1) << t.seen();
      err = t.seen();
    } else {
      const Ran r = run_brelm(args, tmp.path(), std::nullopt, c.env);
      EXPECT_EQ(r.status, 1) << r.err;
      err = r.err;
    }
    EXPECT_NE(err.find("DEBUG"), std::string::npos) << err;
    EXPECT_EQ(err.find('\x1b') != std::string::npos, c.escapes) << err;
  }
}

// Help and refusals say what this build does, in words a user can act on:
// no document, product or build switch that this project does not have.
TEST(BrelmHelp, HelpTextsNameNothingThisProjectDoesNotHave) {
  const std::regex foreign(
      R"(ZUQ|zuq|ADR-[0-9]|web-gui|--features|rebuild|GUI GUI|YL-[0-9]|\bcargo\b|\bcrates?\b|)"
      R"(\*\*|[Tt]racing|product surface|embedded assets|\(A[0-9]+\)|sidecar|MCP-style|anymore|)"
      R"(DESKTOP|API key ref)");
  base::test::TempDir tmp;
  const std::vector<std::vector<std::string>> kLines = {
      {"--help"}, {"-h"}, {"help"}, {"serve", "--help"}, {"web", "--help"},
      {"stdio", "--help"}, {"run", "--help"}, {"run", "-h"}, {"setup", "--help"},
      {"tui", "--help"}, {"trace", "--help"}, {"help", "web"},
  };
  for (const auto& line : kLines) {
    const Ran r = run_brelm(line, tmp.path());
    const std::string shown = line.front() + " " + line.back();
    EXPECT_EQ(r.status, 0) << shown;
    std::smatch m;
    EXPECT_FALSE(std::regex_search(r.out, m, foreign)) << shown << ": " << m.str() << "\n" << r.out;
  }
  // `web` without a GUI build says what to pass.
  const Ran web = run_brelm(
      {"--home", (tmp.path() / "home").string(), "--workspace", tmp.path().string(), "web"},
      tmp.path());
  EXPECT_EQ(web.status, 1);
  // That line alone: nothing started before it, so nothing else was said.
  EXPECT_EQ(web.err,
            "Y-Lorn: this build carries no web GUI — pass --dist-dir with the folder of a web GUI "
            "build (the one holding its index.html); for a session in the terminal, run `brelm "
            "tui`\n");
  std::smatch m;
  EXPECT_FALSE(std::regex_search(web.err, m, foreign)) << m.str() << "\n" << web.err;
}

// A workspace named through a link is worked in where the link leads:
// commands write there, as they do in the folder brelm was started in.
TEST(BrelmRun, AWorkspaceNamedThroughALinkIsWritableWhereItLeads) {
  ScriptedHome h;
  const fs::path real = h.tmp.path() / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, h.tmp.path() / "link");
  h.workspace = h.tmp.path() / "link";
  h.provider.enqueue(ScriptedReply().tool_call("c1", "bash", {R"j({"command":"echo hi > made && pwd"})j"}));
  h.provider.enqueue(ScriptedReply().text("ok"));
  const Ran r = h.run({"run", "print"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(real / "made"), "hi\n") << r.err;
  EXPECT_NE(r.err.find("[exit code: 0]"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace brelm::cmd
