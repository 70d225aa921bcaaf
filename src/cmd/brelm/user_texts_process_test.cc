// What the executable tells the model and the user about itself, end to
// end: the system prompt of each surface on a chat-completions route, and
// the texts that help, errors and notices show (a table of command and
// expected text).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_files.h"
#include "json/value.h"
#include "json/writer.h"
#include "rpc/serve_client_test.h"
#include "term/test_support.h"
#include "tests/support/brelm_process.h"
#include "tests/support/scripted_provider.h"
#include "tests/support/serve_process.h"
#include "tests/support/tmux_screen.h"

namespace brelm::cmd {
namespace {

namespace fs = std::filesystem;
using rpc::serve_test::ok_value;
using rpc::serve_test::rpc;
using rpc::serve_test::text_prompt;
using testing::answer_titles;
using testing::eventually;
using testing::kBrelm;
using testing::Ran;
using testing::ScriptedHome;
using testing::ScriptedReply;
using testing::ServeProcess;
using testing::shell_word;
using testing::slurp;
using testing::TmuxScreen;

// A script that runs `brelm --home H <command>` (shell words) in the
// workspace with the home's environment, then keeps the pane open; its
// path.
std::string pane_script(const ScriptedHome& h, const std::string& command) {
  // The shell outlives a Ctrl+C that reaches the whole foreground group.
  std::string script = "trap : INT\ncd " + shell_word(h.workspace.string()) + "\n";
  for (const auto& [name, value] : h.child_environment()) {
    if (name == "TERM" || name == "TMUX" || name == "COLUMNS" || name == "LINES") continue;
    if (name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") !=
        std::string::npos) {
      continue;
    }
    script += "export " + name + "=" + shell_word(value) + "\n";
  }
  script += shell_word(kBrelm) + " --home " + shell_word(h.home.string()) + " " + command +
            "\necho \"exit=$?\" > " + shell_word((h.tmp.path() / "pane-exit").string()) +
            "\nexec cat\n";
  const fs::path file = h.tmp.path() / "pane.sh";
  std::ofstream(file) << script;
  return file.string();
}

// `brelm stdio` with its input a pipe the test writes and closes, its
// output in the home's stdout and stderr files.
class StdioHost {
 public:
  StdioHost(const ScriptedHome& h, const std::vector<std::string>& global = {}) {
    int in[2];
    if (::pipe(in) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      const int out = ::open((h.tmp.path() / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open((h.tmp.path() / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::close(in[0]);
      ::close(in[1]);
      std::vector<std::string> args = global;
      args.push_back("stdio");
      testing::exec_brelm(h.command(args), h.env);
    }
    ::close(in[0]);
    in_ = in[1];
  }
  ~StdioHost() {
    close();
    wait();
  }
  bool started() const { return pid_ > 0 && in_ >= 0; }
  pid_t pid() const { return pid_; }
  void send(const std::string& line) {
    const std::string framed = line + "\n";
    ASSERT_EQ(::write(in_, framed.data(), framed.size()), static_cast<ssize_t>(framed.size()));
  }
  void close() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void wait() {
    if (pid_ <= 0) return;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
};

std::string prompt_frame(const std::string& session, const std::string& text) {
  return R"({"jsonrpc":"2.0","id":2,"method":"session/prompt","params":{"session_id":")" + session +
         R"(","content_blocks":[{"type":"text","text":")" + text + R"("}]}})";
}

// The system prompt of a chat-completions request body ("" without one).
std::string system_prompt_of(const std::string& body) {
  auto parsed = json::Value::parse(body);
  if (!parsed) return "";
  const json::Value* messages = parsed->find("messages");
  if (messages == nullptr || !messages->is_array()) return "";
  for (const json::Value& m : messages->as_array()) {
    const json::Value* role = m.find("role");
    const json::Value* content = m.find("content");
    if (role == nullptr || !role->is_string() || role->as_string() != "system") continue;
    if (content != nullptr && content->is_string()) return content->as_string();
  }
  return "";
}

// The names of the function tools a chat-completions request offers.
std::set<std::string> tools_of(const std::string& body) {
  std::set<std::string> names;
  auto parsed = json::Value::parse(body);
  if (!parsed) return names;
  const json::Value* tools = parsed->find("tools");
  if (tools == nullptr || !tools->is_array()) return names;
  for (const json::Value& t : tools->as_array()) {
    const json::Value* f = t.find("function");
    const json::Value* name = f != nullptr ? f->find("name") : nullptr;
    if (name != nullptr && name->is_string()) names.insert(name->as_string());
  }
  return names;
}

// Every tool the prompt's guidance tells the model to use is one the
// request offers.
void expect_guided_tools_offered(const std::string& body) {
  const std::string prompt = system_prompt_of(body);
  const std::set<std::string> offered = tools_of(body);
  struct Guide {
    const char* says;
    const char* tool;
  };
  const Guide guides[] = {
      {"Use the read tool", "read"},       {"Use the write tool", "write"},
      {"Use the edit tool", "edit"},       {"Use the glob tool", "glob"},
      {"Use the grep tool", "grep"},       {"every bash result", "bash"},
      {"Use the web_fetch tool", "web_fetch"}, {"web_search", "web_search"},
      {"Use goal tools", "get_goal"},      {"Use the exit_plan_mode tool", "exit_plan_mode"},
      {"to subagent", "subagent"},         {"Use subagent", "subagent"},
      {"Use the ralph tool", "ralph"},     {"with job_output", "job_output"},
  };
  for (const Guide& g : guides) {
    if (prompt.find(g.says) == std::string::npos) continue;
    EXPECT_TRUE(offered.contains(g.tool)) << g.tool << " is guided but not offered";
  }
}

// The prompt of the first turn request that carries `marker`.
std::string prompt_with(const ScriptedHome& h, const std::string& marker) {
  for (const std::string& body : h.turn_bodies()) {
    if (body.find(marker) != std::string::npos) return system_prompt_of(body);
  }
  return "";
}

// Waits until a turn request carrying `marker` reached the provider.
bool request_came(const ScriptedHome& h, const std::string& marker) {
  return eventually([&] { return !prompt_with(h, marker).empty(); });
}

// What holds of every surface's prompt: no address where no GUI serves the
// session, no provider-side tool the chat-completions request lacks, each
// paragraph once, the private /tmp said, and the surface's own line.
void expect_true_prompt(const ScriptedHome& h, const std::string& prompt,
                        const std::string& surface_line) {
  ASSERT_FALSE(prompt.empty());
  EXPECT_EQ(prompt.find("Web GUI"), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("http://"), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("web_search"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("/tmp (also $TMPDIR) is a private temporary folder"), std::string::npos)
      << prompt;
  EXPECT_NE(prompt.find(surface_line), std::string::npos) << prompt;
  for (const std::string& body : h.turn_bodies()) {
    if (system_prompt_of(body) == prompt) {
      expect_guided_tools_offered(body);
      break;
    }
  }
  std::set<std::string> seen;
  size_t from = 0;
  while (from <= prompt.size()) {
    size_t end = prompt.find("\n\n", from);
    if (end == std::string::npos) end = prompt.size();
    const std::string paragraph = prompt.substr(from, end - from);
    if (!paragraph.empty()) {
      EXPECT_TRUE(seen.insert(paragraph).second) << "twice: " << paragraph;
    }
    from = end + 2;
  }
}

// A home whose settings ask for provider-side web search, which a
// chat-completions route cannot send.
void ask_for_provider_search(const ScriptedHome& h) {
  std::ofstream(h.home / "settings.yaml", std::ios::app) << "\nweb_search:\n  backend: server_tools\n";
}

TEST(UserTexts, EachSurfacesSystemPromptSaysOnlyWhatHolds) {
  ScriptedHome h;
  ask_for_provider_search(h);
  answer_titles(h, 8);
  fs::create_directories(h.workspace);
  for (const char* marker : {"from-run", "from-stdio", "from-serve", "from-tui"}) {
    h.provider.when_body_contains(marker, ScriptedReply().text(std::string("answer ") + marker));
  }

  {
    SCOPED_TRACE("run");
    const Ran r = h.run({"run", "from-run"});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_true_prompt(h, prompt_with(h, "from-run"), "one-shot command-line run");
  }
  {
    SCOPED_TRACE("a subagent of run");
    // Its reply reaches the parent's next request, which the first rule
    // answers; the child's own request is the first to carry its task.
    h.provider.when_body_contains("child done", ScriptedReply().text("parent done"));
    h.provider.when_body_contains(
        "from-subagent-parent",
        ScriptedReply().tool_call("c1", "subagent", {R"({"prompt":"from-subagent-child"})"}));
    h.provider.when_body_contains("from-subagent-child", ScriptedReply().text("child done"));
    const Ran r = h.run({"run", "from-subagent-parent"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("parent done"), std::string::npos) << r.out << r.err;
    const std::string child = prompt_with(h, "from-subagent-child");
    expect_true_prompt(h, child, "You are not talking to a user: the agent that started you");
    EXPECT_EQ(child.find("one-shot command-line run"), std::string::npos) << child;
  }
  {
    SCOPED_TRACE("stdio");
    // The host keeps its input open until the turn's request came.
    StdioHost host(h);
    ASSERT_TRUE(host.started());
    host.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"cwd":"","provider":"scripted-api","model":"m"}})");
    host.send(prompt_frame("s", "from-stdio"));
    ASSERT_TRUE(request_came(h, "from-stdio")) << h.out_so_far() << h.err_so_far();
    expect_true_prompt(h, prompt_with(h, "from-stdio"), "embeds Y-Lorn over its SDK");
  }
  {
    SCOPED_TRACE("serve");
    ServeProcess s(h);
    ASSERT_TRUE(s.ready()) << s.ready_error();
    ok_value(rpc(s, "session/create", json::Object{{"session_id", "api"}}));
    ok_value(rpc(s, "session/select-model", json::Object{{"session_id", "api"},
                                                         {"provider", "scripted-api"},
                                                         {"model", "m"},
                                                         {"persist_default", false}}));
    ok_value(rpc(s, "session/prompt", text_prompt("api", "p1", "from-serve")));
    ASSERT_TRUE(request_came(h, "from-serve")) << s.err_so_far();
    expect_true_prompt(h, prompt_with(h, "from-serve"), "connected to the Y-Lorn server's API");
  }
  if (term::testing::have_tmux()) {
    SCOPED_TRACE("tui");
    const std::string file = pane_script(h, "tui 2> " + shell_word((h.tmp.path() / "tui-err").string()));
    TmuxScreen t(100, 30, "exec sh " + shell_word(file));
    ASSERT_TRUE(t.wait_for("connected")) << t.capture();
    t.type("from-tui");
    t.keys({"Enter"});
    ASSERT_TRUE(request_came(h, "from-tui")) << t.capture();
    expect_true_prompt(h, prompt_with(h, "from-tui"), "through the Y-Lorn terminal UI");
    ASSERT_TRUE(t.wait_for("answer from-tui")) << t.capture();
    t.keys({"C-c"});
    t.keys({"C-c"});
  }
}

// Help texts, errors and notices, each a command and the text it must
// show (and, where the text said something untrue, what it must not).
TEST(UserTexts, HelpErrorsAndNoticesNameTheCauseAndTheRemedy) {
  ScriptedHome h;
  answer_titles(h, 4);
  h.provider.enqueue(ScriptedReply().text("hello"));
  fs::create_directories(h.workspace);
  const fs::path file_home = h.tmp.path() / "a-file";
  std::ofstream(file_home) << "";
  const std::string bom = "\xEF\xBB\xBF";

  struct Case {
    std::string name;
    std::vector<std::string> args;  // after the home's options unless `bare`
    std::optional<std::string> stdin_text;
    int status;
    std::string shows;      // in stdout + stderr
    std::string never = {};  // nowhere in them
    bool bare = false;
  };
  const std::vector<Case> cases = {
      {"serve --help: the cookie key is kept in memory", {"serve", "--help"}, std::nullopt, 0,
       "signed with a key made at each start and kept in memory only", "auth-secret", true},
      {"serve --help: no GUI", {"serve", "--help"}, std::nullopt, 0,
       "it serves no web GUI (see `brelm web`)", "the web GUI connect to", true},
      {"stdio --help: every way the process ends", {"stdio", "--help"}, std::nullopt, 0,
       "The process ends when stdin ends, when the host sends shutdown or when it closes its end "
       "of stdout",
       "the process ends when stdin does", true},
      {"--home naming a file", {"--home", file_home.string(), "run", "hi"}, std::nullopt, 1,
       "brelm's home " + file_home.string() + " is a file, not a folder: --home must name a folder",
       "no model", true},
      {"a workspace that is not there",
       {"--home", h.home.string(), "--workspace", (h.tmp.path() / "gone").string(), "run", "hi"},
       std::nullopt, 1,
       "--workspace " + (h.tmp.path() / "gone").string() + " does not exist: name an existing folder",
       "spawn", true},
      {"a first line with a byte-order mark", {"stdio"},
       bom + R"({"jsonrpc":"2.0","id":1,"method":"session/list"})" + "\n", 0,
       "the line starts with a byte-order mark (bytes EF BB BF): write the JSON without it",
       "not JSON"},
      {"a workspace holding brelm's home",
       {"--home", h.home.string(), "--workspace", h.tmp.path().string(), "run", "hi"},
       std::nullopt, 0,
       "holds brelm's home " + h.home.string() + ": the agent may change its other files",
       "shell start-up files", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.bare ? c.args : h.command(c.args);
    const Ran r = testing::run_brelm(args, h.tmp.path(), c.stdin_text, h.env);
    const std::string all = r.out + r.err;
    EXPECT_EQ(r.status, c.status) << all;
    EXPECT_NE(all.find(c.shows), std::string::npos) << all;
    if (!c.never.empty()) {
      EXPECT_EQ(all.find(c.never), std::string::npos) << all;
    }
  }
}

// Started in a folder deleted meanwhile, brelm says so before anything
// runs, rather than failing every command with the runner's words.
TEST(UserTexts, AFolderDeletedBeforeTheStartIsNamed) {
  ScriptedHome h;
  const fs::path gone = h.tmp.path() / "gone";
  const std::string script = "mkdir " + shell_word(gone.string()) + " && cd " +
                             shell_word(gone.string()) + " && rmdir " +
                             shell_word(gone.string()) + " && exec " + shell_word(kBrelm) +
                             " --home " + shell_word(h.home.string()) + " run hi";
  const Ran r = testing::run_brelm({"-c", script}, h.tmp.path(), std::nullopt, h.env, "/bin/sh");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("the folder brelm was started in cannot be read"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("change to an existing folder, or name one with --workspace"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("holds your home folder"), std::string::npos) << r.err;
}

// One version everywhere: the version line, the trace of a session, the
// SDK's handshake.
TEST(UserTexts, OneProductVersionEverywhere) {
  ScriptedHome h;
  answer_titles(h, 2);
  h.provider.enqueue(ScriptedReply().text("hello"));
  const Ran version = testing::run_brelm({"--version"}, h.tmp.path());
  ASSERT_EQ(version.status, 0);
  ASSERT_TRUE(version.out.starts_with("Y-Lorn ")) << version.out;
  const std::string number = version.out.substr(7, version.out.find('\n') - 7);
  ASSERT_EQ(h.run({"run", "hi"}).status, 0);
  ASSERT_EQ(h.session_logs().size(), 1u);
  const std::string id = h.session_logs().front().stem().string();
  const Ran trace = h.run({"trace", id});
  EXPECT_EQ(trace.status, 0) << trace.err;
  EXPECT_NE(trace.out.find(R"("product_version":")" + number + "\""), std::string::npos)
      << trace.out;
  const Ran sdk = h.run({"stdio"},
                        std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"cwd":"","provider":"","model":""}})") +
                            "\n");
  EXPECT_NE(sdk.out.find(R"("version":")" + number + "\""), std::string::npos) << sdk.out;
}

// A route whose key variable is not set says which variable, wherever the
// user meets it: choosing it over RPC, a turn that finds no route, the
// terminal UI's first screen.
TEST(UserTexts, AMissingKeyIsNamedWhereTheUserMeetsIt) {
  ScriptedHome h;
  h.env.clear();  // SCRIPTED_API_API_KEY is not set
  std::ofstream(h.home / "settings.yaml")
      << "llm:\n  default:\n    provider: scripted-api\n    model: m\n";
  {
    SCOPED_TRACE("serve");
    ServeProcess s(h);
    ASSERT_TRUE(s.ready()) << s.ready_error();
    ok_value(rpc(s, "session/create", json::Object{{"session_id", "k"}}));
    const json::Value chosen = rpc(s, "session/select-model", json::Object{{"session_id", "k"},
                                                                         {"provider", "scripted-api"},
                                                                         {"model", "m"},
                                                                         {"persist_default", false}});
    EXPECT_EQ(rpc::serve_test::error_of(chosen),
              "session/model-unavailable: route scripted-api is not live: set "
              "SCRIPTED_API_API_KEY (or store a key with `brelm setup`)");
  }
  {
    SCOPED_TRACE("a turn over stdio");
    StdioHost host(h);
    ASSERT_TRUE(host.started());
    host.send(prompt_frame("s", "hi"));
    std::string turn_end;
    ASSERT_TRUE(eventually([&] {
      std::istringstream lines(h.out_so_far());
      for (std::string line; std::getline(lines, line);) {
        if (line.find(R"("type":"turn-end")") != std::string::npos) turn_end = line;
      }
      return !turn_end.empty();
    })) << h.out_so_far() << h.err_so_far();
    EXPECT_NE(turn_end.find("set SCRIPTED_API_API_KEY"), std::string::npos) << turn_end;
  }
  if (term::testing::have_tmux()) {
    SCOPED_TRACE("the terminal UI's first screen");
    fs::create_directories(h.workspace);
    TmuxScreen t(120, 20, "exec sh " + shell_word(pane_script(h, "tui 2>/dev/null")));
    EXPECT_TRUE(t.wait_for("no model provider: set SCRIPTED_API_API_KEY (route scripted-api)"))
        << t.capture();
    t.keys({"C-c"});
    t.keys({"C-c"});
  }
}

// Stops said in the words of who asked for them: Ctrl+C of `run` in a
// terminal with stderr in a file still writes the turn's end there; an SDK
// host's SIGINT is told no Ctrl-C to press, and an orderly stop of
// `serve` is no warning.
TEST(UserTexts, StopsAreToldAsTheyHappened) {
  if (term::testing::have_tmux()) {
    SCOPED_TRACE("Ctrl+C of run");
    ScriptedHome h;
    answer_titles(h, 2);
    h.provider.enqueue(ScriptedReply().text("partial answer").stall());
    fs::create_directories(h.workspace);
    const fs::path err = h.tmp.path() / "run-err";
    TmuxScreen t(100, 20, "exec sh " + shell_word(pane_script(
                                           h, "--workspace " + shell_word(h.workspace.string()) +
                                                  " run go 2> " + shell_word(err.string()))));
    ASSERT_TRUE(t.wait_for("partial answer")) << t.capture();
    t.keys({"C-c"});
    ASSERT_TRUE(eventually([&] { return slurp(h.tmp.path() / "pane-exit") == "exit=130\n"; }))
        << t.capture() << slurp(err);
    EXPECT_NE(slurp(err).find("[turn ended: interrupted]\n"), std::string::npos) << slurp(err);
  }
  {
    SCOPED_TRACE("SIGINT of stdio");
    ScriptedHome h;
    answer_titles(h, 2);
    h.provider.enqueue(ScriptedReply().text("partial").stall());
    StdioHost host(h, {"--log-filter", "info"});
    ASSERT_TRUE(host.started());
    host.send(prompt_frame("s", "go"));
    ASSERT_TRUE(eventually([&] { return h.out_so_far().find("partial") != std::string::npos; }))
        << h.err_so_far();
    ::kill(host.pid(), SIGINT);
    host.wait();
    // Told to the host's log, which asked for INFO: the stop is no warning.
    EXPECT_NE(h.err_so_far().find("a second SIGTERM or SIGINT forces the exit"), std::string::npos)
        << h.err_so_far();
    const std::string err = h.err_so_far();
    EXPECT_EQ(err.find("Ctrl-C"), std::string::npos) << err;
    EXPECT_EQ(err.find("WARN"), std::string::npos) << err;
  }
  {
    SCOPED_TRACE("SIGINT and SIGTERM of serve");
    for (const int sig : {SIGINT, SIGTERM}) {
      ScriptedHome h;
      ServeProcess s(h);
      ASSERT_TRUE(s.ready()) << s.ready_error();
      s.send_signal(sig);
      const Ran end = s.wait();
      EXPECT_EQ(end.status, 0) << end.err;
      EXPECT_EQ(end.err.find("WARN"), std::string::npos) << end.err;
    }
  }
}

// A prompt the model's window cannot hold ends in its one error, with no
// warning before it: the compaction that could not help is the error's
// story, not a warning of its own.
// Also when the session's size made a compaction fail a step earlier: that
// failure is told by the error's end, not as a warning of its own.
TEST(UserTexts, AnOverflowingPromptEndsInItsOneError) {
  const auto expect_one_error = [](const Ran& r) {
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("context window exceeded"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("WARN"), std::string::npos) << r.err;
  };
  {
    SCOPED_TRACE("the first request overflows");
    ScriptedHome h;
    // The title request of so long a prompt overflows too.
    for (int i = 0; i < 6; ++i) h.provider.enqueue(ScriptedReply::context_overflow());
    expect_one_error(h.run({"run", "hi"}));
  }
  {
    SCOPED_TRACE("a compaction for the session's size failed before");
    ScriptedHome h;
    // A 25,000-token window: the second read's reported prompt passes its
    // threshold, the summary asked for then is no checkpoint, and the
    // step's request overflows.
    ASSERT_TRUE(testing::write_model_window(h.home, 25'000));
    answer_titles(h, 1);
    fs::create_directories(h.workspace);
    for (int i = 1; i <= 2; ++i) {
      base::test::write_file(h.workspace / ("n" + std::to_string(i) + ".txt"), "note\n");
      h.provider.enqueue(ScriptedReply()
                             .tool_call("r" + std::to_string(i), "read",
                                        {R"({"file_path":"n)" + std::to_string(i) + R"(.txt"})"})
                             .usage(i < 2 ? 3'000 : 21'000, 20));
    }
    h.provider.when_body_contains(testing::kCheckpointRequest,
                                  ScriptedReply().text("Let me look at the notes first."));
    for (int i = 0; i < 4; ++i) h.provider.enqueue(ScriptedReply::context_overflow());
    const Ran r = h.run({"run", "read the notes"});
    expect_one_error(r);
    // The failed compaction did happen: a summary was asked for.
    bool asked = false;
    for (const std::string& b : h.turn_bodies()) {
      asked = asked || b.find(testing::kCheckpointRequest) != std::string::npos;
    }
    EXPECT_TRUE(asked) << r.err;
  }
}

// The session list tells a session that waits for the user's approval,
// and stops telling it once the wait is over: what the terminal UI's
// /sessions marks.
TEST(UserTexts, TheSessionListTellsASessionWaitingForApproval) {
  ScriptedHome h;
  answer_titles(h, 2);
  h.provider.enqueue(testing::escalated_write());
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  ok_value(rpc(s, "session/create", json::Object{{"session_id", "waits"}}));
  ok_value(rpc(s, "session/create", json::Object{{"session_id", "idle"}}));
  ok_value(rpc(s, "session/prompt", text_prompt("waits", "p1", "go")));
  const auto awaiting = [](const json::Value& item) {
    const json::Value* a = item.find("awaiting_approval");
    return a != nullptr && a->is_bool() && a->as_bool();
  };
  ASSERT_TRUE(rpc::serve_test::wait_for(s, "waits", awaiting)) << s.err_so_far();
  EXPECT_FALSE(awaiting(rpc::serve_test::listed(s, "idle")));
  ok_value(rpc(s, "session/cancel", json::Object{{"session_id", "waits"}}));
  ASSERT_TRUE(rpc::serve_test::wait_for(s, "waits", rpc::serve_test::turn_ended));
  EXPECT_FALSE(awaiting(rpc::serve_test::listed(s, "waits")));
}

}  // namespace
}  // namespace brelm::cmd
