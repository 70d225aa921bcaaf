// The executable as a user runs it: a child process with real streams, a
// real home directory and the scripted model provider on loopback.
#include <fcntl.h>
#include <pty.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_files.h"
#include "async/runtime.h"
#include "base/uuid.h"
#include "cmd/brelm/command_line.h"
#include "cmd/brelm/prebuilt_outcomes.h"
#include "persistence/factory.h"
#include "routes/models_cache.h"
#include "tests/support/scripted_provider.h"
#include "brelm_test_paths.h"

namespace brelm::cmd {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedProvider;
using testing::ScriptedReply;
using testing::WireApi;

const char* const kBrelm = BRELM_BINARY_DIR "/src/cmd/brelm/brelm";
constexpr const char* kTitleRequest = "Generate the session title";

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs brelm with `args`, standard input from `stdin_text` (or /dev/null),
// extra environment variables, and the streams captured; `program` is the
// path executed and its argv[0].
Ran run_brelm(const std::vector<std::string>& args, const fs::path& scratch,
              std::optional<std::string> stdin_text = std::nullopt,
              const std::vector<std::string>& env = {}, const std::string& program = kBrelm) {
  const fs::path in = scratch / "stdin", out = scratch / "stdout", err = scratch / "stderr";
  std::ofstream(in, std::ios::binary) << stdin_text.value_or("");
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int i = ::open(stdin_text ? in.c_str() : "/dev/null", O_RDONLY);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::unsetenv("Y_LORN_HOME");
    ::setenv("NO_COLOR", "1", 1);
    for (const std::string& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
    ::umask(022);  // brelm must tighten it itself
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  return {WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, slurp(out), slurp(err)};
}

// A home whose preset catalogue holds the route "scripted-api" on the
// scripted provider, with its model list cached and its key in the
// environment.
struct ScriptedHome {
  base::test::TempDir tmp;
  ScriptedProvider provider{WireApi::kChatCompletions};
  fs::path home = tmp.path() / "home";
  fs::path workspace = tmp.path() / "ws";

  ScriptedHome() {
    fs::create_directories(home / "presets" / "llm");
    fs::create_directories(workspace);
    std::ofstream(home / "presets" / "llm" / "scripted.json")
        << R"({"id":"scripted","name":"Scripted","api":"openai-completions","channels":[{"id":"api",)"
           R"("label":"API","base_url":")" + provider.base_url() +
               R"(","supported_auth":["api_key_env"],"default_auth":"api_key_env"}]})";
    config::ModelInfo m;
    m.id = "m";
    m.name = "m";
    auto path = routes::model_fetcher::cache_file_path(home / "cache", "scripted", "api");
    EXPECT_TRUE(routes::model_fetcher::write_cache(*path, {m}));
    std::ofstream(workspace / "notes.txt") << "remember the milk\n";
    // The session's title is asked for beside the turn; it gets its own
    // answer so that the turn's replies stay in order.
    provider.when_body_contains(kTitleRequest, ScriptedReply().text("Files"));
  }

  // The bodies of the turn's model calls (title requests left out).
  std::vector<std::string> turn_bodies() const {
    std::vector<std::string> out;
    for (auto& b : provider.bodies()) {
      if (b.find(kTitleRequest) == std::string::npos) out.push_back(b);
    }
    return out;
  }

  Ran run(std::vector<std::string> args, std::optional<std::string> stdin_text = std::nullopt) {
    std::vector<std::string> all{"--home", home.string(), "--workspace", workspace.string()};
    all.insert(all.end(), args.begin(), args.end());
    return run_brelm(all, tmp.path(), std::move(stdin_text), {"SCRIPTED_API_API_KEY=sk-test"});
  }

  std::vector<fs::path> session_logs() const {
    std::vector<fs::path> out;
    if (!fs::exists(home / "sessions")) return out;
    for (const auto& e : fs::recursive_directory_iterator(home / "sessions")) {
      if (e.path().extension() == ".jsonl") out.push_back(e.path());
    }
    return out;
  }
};

TEST(BrelmRun, AnswersOnStandardOutputToolCallsOnStandardErrorAndLeavesAPrivateLog) {
  ScriptedHome h;
  h.provider.enqueue(ScriptedReply().tool_call("c1", "glob", {R"({"pattern":"*.t)", R"(xt"})"}));
  h.provider.enqueue(ScriptedReply().tool_call("c2", "read", {R"({"file_path":"notes.txt"})"}));
  h.provider.enqueue(ScriptedReply().text("There is ").text("notes.txt."));
  const Ran r = h.run({"run", "list the files"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\n\nThere is notes.txt.\n") << r.err;
  EXPECT_NE(r.err.find("[tool call] glob({\"pattern\":\"*.txt\"})\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[tool call] read({\"file_path\":\"notes.txt\"})\n"), std::string::npos);
  EXPECT_NE(r.err.find("[tool result] ToolResultData { tool_call_id: \"c2\""), std::string::npos);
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

TEST(BrelmRun, ApprovalsAreDeniedAndTheRunGoesOn) {
  ScriptedHome h;
  const std::string secret = (h.home / ".credentials.yaml").string();
  std::ofstream(h.home / ".credentials.yaml") << "";
  ::chmod(secret.c_str(), 0600);
  h.provider.enqueue(
      ScriptedReply().tool_call("c1", "read", {R"({"file_path":")" + secret + R"("})"}));
  h.provider.enqueue(ScriptedReply().text("not allowed"));
  const Ran r = h.run({"run", "read the key file"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\nnot allowed\n");
  EXPECT_NE(r.err.find("[approval denied] read Object {\"file_path\": String(\"" + secret +
                       "\")} (headless mode)\n"),
            std::string::npos)
      << r.err;
  const auto bodies = h.turn_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[1].find("headless mode: no interactive approver"), std::string::npos);
}

// Nobody can answer in a headless run: a question returns null at once,
// and says so on standard error unless --quiet.
TEST(BrelmRun, QuestionsAreAnsweredWithNull) {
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
    // The tool result the model reads is the JSON null.
    EXPECT_NE(bodies[1].find(R"("content":"null")"), std::string::npos) << bodies[1];
  }
}

TEST(BrelmRun, AFailedTurnExitsOneAfterReportingIt) {
  ScriptedHome h;
  for (int i = 0; i < 4; ++i) h.provider.enqueue(ScriptedReply::http_error(400, "bad request"));
  const Ran r = h.run({"run", "--quiet", "hello"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("[turn ended: error]\n  "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Y-Lorn: turn ended: error\n"), std::string::npos) << r.err;
  const auto logs = h.session_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(slurp(logs[0]).find("\"error\""), std::string::npos);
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

TEST(BrelmModes, NotYetBuiltModesParseThenExitOne) {
  base::test::TempDir tmp;
  const std::vector<std::string> kModes[] = {
      {"serve", "--port", "0"}, {"web"}, {"stdio"}, {"tui", "-c"}, {"trace", "x"}};
  for (const auto& args : kModes) {
    const Ran r = run_brelm(args, tmp.path());
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, "Y-Lorn: the `" + args[0] + "` mode is not built yet in this version\n");
  }
  EXPECT_EQ(run_brelm({"serve", "--port", "x"}, tmp.path()).status, 2);
  const Ran version = run_brelm({"-V"}, tmp.path());
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "Y-Lorn 0.3.0\n");
  const Ran empty = run_brelm({}, tmp.path());
  EXPECT_EQ(empty.status, 2);
  EXPECT_NE(empty.err.find("Usage:"), std::string::npos);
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
  explicit Terminal(const std::vector<std::string>& args) {
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::unsetenv("Y_LORN_HOME");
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
    while (::read(master_, buf, sizeof buf) > 0) seen_.append(buf);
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
  ASSERT_TRUE(t.expect("Route [1-" + number + "]: ")) << t.seen();
  t.send("abc\n");
  ASSERT_TRUE(t.expect("enter a number between 1 and " + number)) << t.seen();
  t.send("   \n");
  ASSERT_TRUE(t.expect("(required — Ctrl-C to quit)")) << t.seen();
  t.send(" +" + number + " \n");
  ASSERT_TRUE(t.expect("Route: scripted-api (Scripted — API)")) << t.seen();
  ASSERT_TRUE(t.expect("API key ref: SCRIPTED_API_API_KEY")) << t.seen();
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
  const auto requests = h.provider.requests();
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
            "Y-Lorn: `brelm setup` is interactive — run it in a terminal. For scripts: write "
            "settings.yaml directly (README §1.3).\n");
}

}  // namespace
}  // namespace brelm::cmd
