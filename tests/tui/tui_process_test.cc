// `brelm tui` end to end, as a person sees it: tmux runs it in a pane
// against a home whose model is the scripted provider, keys go in, the
// screen comes back and is compared with goldens (tests/tui/screens,
// rewritten with BRELM_REWRITE_GOLDEN=1) after the port, the session id
// and the turn's durations are normalised.
#include <signal.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brelm_test_paths.h"
#include "config/llm.h"
#include "routes/models_cache.h"
#include "tests/support/brelm_process.h"
#include "term/test_support.h"
#include "tests/support/tmux_screen.h"

namespace brelm::testing {
namespace {

namespace fs = std::filesystem;

const std::string kScreens = std::string(BRELM_SOURCE_DIR) + "/tests/tui/screens/";

std::string shell_quoted(std::string_view word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The spinner's frames (std::regex reads bytes: no character class).
const char* const kSpinner = "⠋|⠙|⠹|⠸|⠼|⠴|⠦|⠧|⠇|⠏";

// The screen with what changes from run to run written as placeholders.
std::string normalised(std::string screen) {
  static const std::regex port(R"(127\.0\.0\.1:[0-9]+)");
  // Whole, or cut short by the status line.
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f-]{1,27}");
  static const std::regex millis(R"(\b[0-9]+(\.[0-9]+)?(ms|s)\b)");
  static const std::regex spinner(kSpinner);
  static const std::regex tmp("[^ ]*brelm-test-[A-Za-z0-9]+");
  screen = std::regex_replace(screen, port, "127.0.0.1:PORT");
  screen = std::regex_replace(screen, tmp, "<tmp>");
  screen = std::regex_replace(screen, uuid, "<session>");
  screen = std::regex_replace(screen, millis, "<t>");
  return std::regex_replace(screen, spinner, "*");
}

std::string golden_path(const std::string& name) { return kScreens + name + ".txt"; }
// A screen as the stored screens hold it.
std::string golden_text(const std::string& screen) { return normalised(screen) + "\n"; }

void expect_golden(const std::string& name, const std::string& screen) {
  const std::string path = golden_path(name);
  const std::string text = golden_text(screen);
  if (std::getenv("BRELM_REWRITE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  EXPECT_EQ(read_file(path), text) << name << " (BRELM_REWRITE_GOLDEN=1 writes " << path << ")";
}

// `brelm tui` of a scripted home in a tmux pane, run by a script that
// records the terminal's settings before and after and the exit status.
class TuiRun {
 public:
  // `env` is laid over the home's child environment.
  TuiRun(ScriptedHome& h, uint16_t width, uint16_t height, const std::vector<std::string>& args = {},
         const std::map<std::string, std::string>& env = {})
      : h_(h) {
    fs::create_directories(h.workspace);
    for (const char* left : {"before", "after", "exit", "stderr"}) fs::remove(h.tmp.path() / left);
    std::string script = "cd " + shell_quoted(h.workspace.string()) + "\n";
    std::map<std::string, std::string> environment = h.child_environment();
    for (const auto& [name, value] : env) environment[name] = value;
    for (const auto& [name, value] : environment) {
      if (name == "TERM" || name == "TMUX" || name == "COLUMNS" || name == "LINES") continue;
      bool plain = !name.empty();
      for (char c : name) plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
      if (plain) script += "export " + name + "=" + shell_quoted(value) + "\n";
    }
    script += "stty -g > " + shell_quoted((h.tmp.path() / "before").string()) + "\n";
    script += shell_quoted(kBrelm) + " --home " + shell_quoted(h.home.string()) + " tui";
    for (const auto& a : args) script += " " + shell_quoted(a);
    script += " 2> " + shell_quoted((h.tmp.path() / "stderr").string()) + "\n";
    script += "status=$?\n";
    script += "stty -g > " + shell_quoted((h.tmp.path() / "after").string()) + "\n";
    script += "echo exit=$status > " + shell_quoted((h.tmp.path() / "exit").string()) + "\n";
    // The pane stays alive (a dead one reports no cursor), and what is
    // pasted into it afterwards shows as cat -v prints it.
    script += "exec cat -v\n";
    const fs::path file = h.tmp.path() / "tui.sh";
    std::ofstream(file) << script;
    screen_ = std::make_unique<TmuxScreen>(width, height, "exec sh " + shell_quoted(file.string()));
  }

  TmuxScreen& screen() { return *screen_; }
  std::string err() const { return read_file(h_.tmp.path() / "stderr"); }
  std::string before() const { return read_file(h_.tmp.path() / "before"); }
  std::string after() const { return read_file(h_.tmp.path() / "after"); }

  // Waits for the script to write the exit status ("exit=N"); the
  // status, or -1.
  int exit_status() {
    const fs::path file = h_.tmp.path() / "exit";
    int status = -1;
    eventually([&] {
      const std::string line = read_file(file);
      if (line.rfind("exit=", 0) != 0 || line.back() != '\n') return false;
      status = std::stoi(line.substr(5));
      return true;
    });
    if (status < 0) ADD_FAILURE() << "no exit status:\n" << screen_->capture() << "\n" << err();
    return status;
  }

 private:
  ScriptedHome& h_;
  std::unique_ptr<TmuxScreen> screen_;
};

// The pid of the only child of `parent` (0 when there is none).
pid_t child_of(pid_t parent) {
  pid_t found = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream stat(read_file(entry.path() / "stat"));
    std::string pid, comm, state;
    pid_t ppid = 0;
    stat >> pid >> comm >> state >> ppid;
    if (ppid == parent && state != "Z") found = static_cast<pid_t>(std::stol(pid));
  }
  return found;
}

bool gone(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  return stat.empty() || stat.find(") Z ") != std::string::npos;
}

// After the terminal UI ended: the normal screen, the cursor shown, the
// same settings as before, no bracketed paste left on.
void expect_terminal_given_back(TuiRun& run) {
  TmuxScreen& t = run.screen();
  EXPECT_EQ(t.display("#{alternate_on}"), "0");
  EXPECT_EQ(t.display("#{cursor_flag}"), "1");
  EXPECT_FALSE(run.before().empty());
  EXPECT_EQ(run.before(), run.after());
  t.tmux({"set-buffer", "pasted-after"});
  t.tmux({"paste-buffer", "-p"});
  EXPECT_TRUE(t.wait_for("pasted-after")) << t.capture();
  EXPECT_EQ(t.capture().find("[200~"), std::string::npos) << t.capture();
}

class TuiProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!term::testing::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    answer_titles(h, 4);
  }
  ScriptedHome h;
};

TEST_F(TuiProcess, FirstScreenThenTwoCtrlCGiveTheTerminalBack) {
  TuiRun run(h, 80, 24);
  TmuxScreen& t = run.screen();
  ASSERT_TRUE(t.wait_for("connected")) << t.capture() << run.err();
  const std::string first = t.capture();
  EXPECT_NE(first.find(" Y-Lorn "), std::string::npos) << first;
  EXPECT_NE(first.find("● connected"), std::string::npos) << first;
  EXPECT_NE(first.find("http://127.0.0.1:"), std::string::npos) << first;
  EXPECT_EQ(first.find("token"), std::string::npos) << first;
  EXPECT_EQ(t.display("#{alternate_on}"), "1");
  expect_golden("first_screen_80x24", first);

  const pid_t server = child_of(child_of(static_cast<pid_t>(std::stol(t.display("#{pane_pid}")))));
  ASSERT_GT(server, 0);

  t.keys({"C-c"});
  t.keys({"C-c"});
  EXPECT_EQ(run.exit_status(), 0) << t.capture() << run.err();
  EXPECT_EQ(run.err(), "");
  EXPECT_TRUE(gone(server));
  expect_terminal_given_back(run);
}

// The child is started through a wrapper that hands it a known launch
// token; the token works (the session answers) and shows nowhere: not on
// screen, not on standard error, not in the child's log at trace level.
TEST_F(TuiProcess, TheLaunchTokenShowsOnNoScreenAndInNoLog) {
  const std::string token = "launch-SECRET-5f3a9c";
  std::ofstream(h.home / "config.yaml") << "log:\n  file_filter: trace\n";
  const fs::path wrapper = h.tmp.path() / "brelm-with-token";
  std::ofstream(wrapper) << "#!/bin/sh\nexec " << shell_quoted(kBrelm) << " \"$@\" --launch-token "
                         << token << "\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  h.provider.enqueue(ScriptedReply().text("answered with the token"));
  TuiRun run(h, 80, 24, {}, {{"Y_LORN_BIN", wrapper.string()}});
  TmuxScreen& t = run.screen();
  ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << run.err();
  const pid_t server = child_of(child_of(static_cast<pid_t>(std::stol(t.display("#{pane_pid}")))));
  ASSERT_GT(server, 0);
  EXPECT_NE(read_file("/proc/" + std::to_string(server) + "/cmdline").find(token), std::string::npos);
  t.type("hello");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("answered with the token")) << t.capture();
  EXPECT_EQ(t.capture().find("SECRET"), std::string::npos) << t.capture();
  t.keys({"C-c"});
  t.keys({"C-c"});
  EXPECT_EQ(run.exit_status(), 0) << run.err();
  EXPECT_EQ(run.err(), "");

  std::size_t lines = 0;
  for (const auto& entry : fs::directory_iterator(h.home / "logs")) {
    std::istringstream log(read_file(entry.path()));
    for (std::string line; std::getline(log, line); ++lines) {
      EXPECT_EQ(line.find("SECRET"), std::string::npos) << entry.path() << ": " << line;
    }
  }
  // The child logged the connection and the turn: the check above saw them.
  EXPECT_GT(lines, 0u);
}

TEST_F(TuiProcess, APromptIsAnsweredWithAToolCallAndAMarkdownReply) {
  fs::create_directories(h.workspace);
  std::ofstream(h.workspace / "notes.txt") << "a note\n";
  h.provider.enqueue(ScriptedReply().tool_call("c1", "glob", {R"({"pattern":"*.txt"})"}));
  h.provider.enqueue(ScriptedReply().text(
      "# Found\n\n- one file\n- `notes.txt`\n\n```sh\nls *.txt\n```\n\n| name | size |\n|---|---|\n"
      "| notes.txt | 7 |\n"));
  TuiRun run(h, 80, 24);
  TmuxScreen& t = run.screen();
  ASSERT_TRUE(t.wait_for("connected")) << t.capture() << run.err();
  t.type("find the notes");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("ls *.txt")) << t.capture() << run.err();
  ASSERT_TRUE(t.wait_until([](const std::string& s) {
    return s.find("✓") != std::string::npos && s.find("notes.txt") != std::string::npos;
  })) << t.capture();
  // The turn's end (no spinner left) and the session's title.
  ASSERT_TRUE(t.wait_until([](const std::string& s) {
    return !std::regex_search(s, std::regex(kSpinner)) && s.find(" Files ") != std::string::npos;
  })) << t.capture();
  expect_golden("prompt_answer_80x24", t.capture());

  // The same session at other sizes. Until the view is drawn again at the
  // new size, the pane shows the old frame cut to it, with a rule as wide
  // as the window when it narrows: the screen is awaited until it is the
  // stored one, and compared then. Rewriting the stored screens, it is
  // taken once the rule fits the window and the screen has stayed so for
  // a moment.
  for (const auto& [width, height] : {std::pair{60, 24}, std::pair{40, 24}, std::pair{200, 50}}) {
    t.resize(width, height);
    const std::string name = "prompt_answer_" + std::to_string(width) + "x" + std::to_string(height);
    if (std::getenv("BRELM_REWRITE_GOLDEN") != nullptr) {
      std::string rule;
      for (int i = 0; i < width; ++i) rule += "─";
      ASSERT_TRUE(t.wait_until([&](const std::string& s) {
        return s.find(rule) != std::string::npos && s.find(rule + "─") == std::string::npos;
      })) << t.capture();
      std::this_thread::sleep_for(std::chrono::seconds(1));
    } else {
      const std::string stored = read_file(golden_path(name));
      (void)t.wait_until([&](const std::string& s) { return golden_text(s) == stored; });
    }
    expect_golden(name, t.capture());
  }

  t.keys({"C-c"});
  t.keys({"C-c"});
  EXPECT_EQ(run.exit_status(), 0) << run.err();
  expect_terminal_given_back(run);
}

TEST_F(TuiProcess, SignalsRestoreTheTerminalAndStopTheChild) {
  struct Case {
    int signal;
    int status;
  };
  for (const Case c : {Case{SIGTERM, 143}, Case{SIGHUP, 129}, Case{SIGSEGV, 139}}) {
    SCOPED_TRACE(c.signal);
    TuiRun run(h, 80, 24);
    TmuxScreen& t = run.screen();
    ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << run.err();
    const pid_t shell = static_cast<pid_t>(std::stol(t.display("#{pane_pid}")));
    const pid_t tui = child_of(shell);
    ASSERT_GT(tui, 0);
    const pid_t server = child_of(tui);
    ASSERT_GT(server, 0);
    ASSERT_EQ(::kill(tui, c.signal), 0);
    EXPECT_EQ(run.exit_status(), c.status);
    expect_terminal_given_back(run);
    // The child read the shutdown line the dying process wrote.
    EXPECT_TRUE(eventually([&] { return gone(server); }));
  }
}

TEST_F(TuiProcess, AGivenSessionWinsOverContinueAndAModelIsSelected) {
  h.provider.enqueue(ScriptedReply().text("from m1"));
  TuiRun run(h, 80, 24, {"--session", "given-one", "--continue"});
  TmuxScreen& t = run.screen();
  ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << run.err();
  EXPECT_TRUE(t.wait_for(" given-one")) << t.capture();
  t.keys({"C-c"});
  t.keys({"C-c"});
  EXPECT_EQ(run.exit_status(), 0) << run.err();

  // A second model in the route's cached list.
  config::ModelInfo m;
  m.id = m.name = "m";
  config::ModelInfo m1;
  m1.id = m1.name = "m1";
  auto cache = routes::model_fetcher::cache_file_path(h.home / "cache", "scripted", "api");
  ASSERT_TRUE(cache && routes::model_fetcher::write_cache(*cache, {m, m1}).ok());
  TuiRun chosen(h, 80, 24, {"--model", "scripted-api/m1"});
  TmuxScreen& c = chosen.screen();
  ASSERT_TRUE(c.wait_for("● connected")) << c.capture() << chosen.err();
  c.type("hello");
  c.keys({"Enter"});
  ASSERT_TRUE(c.wait_for("from m1")) << c.capture();
  EXPECT_NE(c.capture().find("  m1"), std::string::npos) << c.capture();
  ASSERT_FALSE(h.turn_bodies().empty());
  EXPECT_NE(h.turn_bodies().back().find(R"("model":"m1")"), std::string::npos);
  c.keys({"C-c"});
  c.keys({"C-c"});
  EXPECT_EQ(chosen.exit_status(), 0) << chosen.err();
}

TEST_F(TuiProcess, AChildKilledMidSessionIsReportedAtQuit) {
  TuiRun run(h, 80, 24);
  TmuxScreen& t = run.screen();
  ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << run.err();
  const pid_t server = child_of(child_of(static_cast<pid_t>(std::stol(t.display("#{pane_pid}")))));
  ASSERT_GT(server, 0);
  ASSERT_EQ(::kill(server, SIGKILL), 0);
  ASSERT_TRUE(t.wait_for("reconnecting (attempt ")) << t.capture();
  t.keys({"C-c"});
  t.keys({"C-c"});
  EXPECT_EQ(run.exit_status(), 1);
  EXPECT_EQ(run.err().rfind("Y-Lorn: tui: failed to stop child server: failed to write shutdown "
                            "to child stdin",
                            0),
            0u)
      << run.err();
  expect_terminal_given_back(run);
}

// Every connection of the client passes through a proxy in front of the
// real server (tests/tui/proxy_child.py as the server program): SIGUSR1
// drops them all and turns new ones away, SIGUSR2 lets them in again.
TEST_F(TuiProcess, AfterItsConnectionsDropTheTuiReconnectsAndFollowsAgain) {
  h.provider.enqueue(ScriptedReply().text("before the drop"));
  h.provider.enqueue(ScriptedReply().text("after the drop"));
  TuiRun run(h, 80, 24, {},
             {{"Y_LORN_BIN", std::string(BRELM_SOURCE_DIR) + "/tests/tui/proxy_child.py"},
              {"BRELM_REAL_BIN", kBrelm}});
  TmuxScreen& t = run.screen();
  ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << run.err();
  const pid_t proxy = child_of(child_of(static_cast<pid_t>(std::stol(t.display("#{pane_pid}")))));
  ASSERT_GT(proxy, 0);
  ASSERT_NE(read_file("/proc/" + std::to_string(proxy) + "/cmdline").find("proxy_child.py"),
            std::string::npos);
  t.type("first");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("before the drop")) << t.capture();
  ASSERT_TRUE(t.wait_until([](const std::string& s) {
    return !std::regex_search(s, std::regex(kSpinner));
  })) << t.capture();

  ASSERT_EQ(::kill(proxy, SIGUSR1), 0);
  ASSERT_TRUE(t.wait_for("reconnecting (attempt 1)")) << t.capture();
  EXPECT_EQ(t.capture().find("● connected"), std::string::npos) << t.capture();
  ASSERT_EQ(::kill(proxy, SIGUSR2), 0);
  ASSERT_TRUE(t.wait_for("● connected")) << t.capture();
  // The transcript came again from the server's snapshot: the echo of a
  // prompt and its reply, once each.
  const std::string after = t.capture();
  EXPECT_NE(after.find("before the drop"), std::string::npos) << after;
  EXPECT_EQ(after.find("before the drop"), after.rfind("before the drop")) << after;
  EXPECT_EQ(after.find("> first"), after.rfind("> first")) << after;

  t.type("second");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("after the drop")) << t.capture();
  t.keys({"C-c"});
  t.keys({"C-c"});
  EXPECT_EQ(run.exit_status(), 0) << run.err();
  EXPECT_EQ(run.err(), "");
  EXPECT_TRUE(eventually([&] { return gone(proxy); }));
}

// Wide, zero-width and combining text at 40 columns: every cell where the
// terminal puts it (a width disagreement shifts the rest of the row).
TEST_F(TuiProcess, WideAndCombiningTextAt40Columns) {
  h.provider.enqueue(ScriptedReply().text(
      "# 表示テスト\n\n- 漢字と仮名が混ざった長い行は四十桁で折り返される\n- emoji 🙂 and 👍 beside "
      "text 🚀\n- cafe\u0301 na\u0308ive A\u030a combined\n\n| 名前 | 値 |\n|---|---|\n"
      "| 🙂 | e\u0301 |\n"));
  TuiRun run(h, 40, 24);
  TmuxScreen& t = run.screen();
  ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << run.err();
  t.type("日本語で 🙂 cafe\u0301");
  ASSERT_TRUE(t.wait_for("日本語で 🙂 cafe\u0301")) << t.capture();
  // The next character is drawn alone, at the column this program counted
  // for the text before it: where the terminal counts otherwise, it shows
  // apart from the text or over it.
  t.type("!");
  EXPECT_TRUE(t.wait_for("\n日本語で 🙂 cafe\u0301!\n")) << t.capture();
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("combined")) << t.capture();
  // The turn's end and the session's title.
  ASSERT_TRUE(t.wait_until([](const std::string& s) {
    return !std::regex_search(s, std::regex(kSpinner)) && s.find(" Files ") != std::string::npos;
  })) << t.capture();
  expect_golden("wide_and_combining_40x24", t.capture());
  t.keys({"C-c"});
  t.keys({"C-c"});
  EXPECT_EQ(run.exit_status(), 0) << run.err();
}

TEST_F(TuiProcess, ApprovalsAndQuestionsAreAnsweredFromTheDialogs) {
  const fs::path outside = h.tmp.path() / "outside.txt";
  const std::string write_args = R"({"file_path":")" + outside.string() +
                                 R"(","content":"kept\n","sandbox_permissions":"danger-full-access",)"
                                 R"("justification":"keep the note outside"})";
  h.provider.enqueue(ScriptedReply().tool_call("c1", "write", {write_args}));
  h.provider.enqueue(ScriptedReply().text("written"));
  h.provider.enqueue(ScriptedReply().tool_call("c2", "write", {write_args}));
  h.provider.enqueue(ScriptedReply().text("not written"));
  h.provider.enqueue(ScriptedReply().tool_call(
      "c3", "ask_user_question",
      {R"({"questions":[{"id":"q","question":"Which colour?","options":[{"label":"red"},{"label":"blue"}]}]})"}));
  h.provider.enqueue(ScriptedReply().text("asked"));
  TuiRun run(h, 80, 24);
  TmuxScreen& t = run.screen();
  ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << run.err();

  t.type("write it");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("approval required")) << t.capture();
  expect_golden("approval_dialog_80x24", t.capture());
  t.type("y");
  ASSERT_TRUE(t.wait_for("written")) << t.capture();
  EXPECT_EQ(read_file(outside), "kept\n");

  fs::remove(outside);
  t.type("again");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("approval required")) << t.capture();
  t.type("n");
  ASSERT_TRUE(t.wait_for("not written")) << t.capture();
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_NE(h.turn_bodies().back().find("denied in tui"), std::string::npos) << h.turn_bodies().back();

  t.type("ask me");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("Which colour?")) << t.capture();
  t.keys({"Down"});
  t.keys({"Space"});
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("asked")) << t.capture();
  EXPECT_NE(h.turn_bodies().back().find("blue"), std::string::npos) << h.turn_bodies().back();

  t.keys({"C-c"});
  t.keys({"C-c"});
  EXPECT_EQ(run.exit_status(), 0) << run.err();
}

TEST_F(TuiProcess, EscTwiceCancelsAPausedTurn) {
  h.provider.enqueue(ScriptedReply().text("thinking about it").stall());
  TuiRun run(h, 80, 24);
  TmuxScreen& t = run.screen();
  ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << run.err();
  t.type("slow one");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("Esc×2 interrupt")) << t.capture();
  t.keys({"Escape"});
  ASSERT_TRUE(t.wait_for("Esc again")) << t.capture();
  t.keys({"Escape"});
  // The turn ends interrupted.
  EXPECT_TRUE(t.wait_for("Ctrl+C exit · Ctrl+O verbose")) << t.capture();
  EXPECT_TRUE(eventually([&] {
    const auto logs = h.session_logs();
    return !logs.empty() && read_file(logs.front()).find("interrupted") != std::string::npos;
  }));
  t.keys({"C-c"});
  t.keys({"C-c"});
  EXPECT_EQ(run.exit_status(), 0) << run.err();
}

TEST_F(TuiProcess, SlashCommands) {
  h.provider.enqueue(ScriptedReply().text("first answer"));
  TuiRun run(h, 80, 24);
  TmuxScreen& t = run.screen();
  ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << run.err();
  t.type("first");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("first answer")) << t.capture();
  ASSERT_TRUE(t.wait_for(" Files ")) << t.capture();
  t.type("/");
  ASSERT_TRUE(t.wait_for("/title")) << t.capture();
  expect_golden("slash_popup_80x24", t.capture());
  t.type("title Renamed here");
  t.keys({"Enter"});
  // The rename reaches the session's log.
  EXPECT_TRUE(eventually([&] {
    const auto logs = h.session_logs();
    return !logs.empty() && read_file(logs.front()).find("Renamed here") != std::string::npos;
  }));
  t.type("/zz");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("unknown command: /zz (try /help)")) << t.capture();
  t.type("/mo");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("  · default")) << t.capture();
  // Esc waits for what may follow it: the next key comes once it is read.
  t.keys({"Escape"});
  ASSERT_TRUE(t.wait_until([](const std::string& s) { return s.find("· default") == std::string::npos; }))
      << t.capture();
  t.keys({"C-c"});
  t.keys({"C-c"});
  EXPECT_EQ(run.exit_status(), 0) << run.err();
}

TEST_F(TuiProcess, CompactGivesANoticeAndSessionsSwitchesToAnotherSession) {
  h.provider.enqueue(ScriptedReply().text("answer in the first"));
  h.provider.enqueue(ScriptedReply().text("answer in the second"));
  {
    TuiRun first(h, 80, 24);
    TmuxScreen& t = first.screen();
    ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << first.err();
    t.type("one");
    t.keys({"Enter"});
    ASSERT_TRUE(t.wait_for("answer in the first")) << t.capture();
    ASSERT_TRUE(t.wait_for(" Files ● connected")) << t.capture();
    t.keys({"C-c"});
    t.keys({"C-c"});
    ASSERT_EQ(first.exit_status(), 0) << first.err();
  }
  TuiRun run(h, 80, 24);
  TmuxScreen& t = run.screen();
  ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << run.err();
  t.type("two");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("answer in the second")) << t.capture();
  ASSERT_TRUE(t.wait_for(" T ● connected")) << t.capture();
  EXPECT_EQ(t.capture().find("answer in the first"), std::string::npos) << t.capture();

  t.type("/compact");
  t.keys({"Enter"});
  EXPECT_TRUE(t.wait_until([](const std::string& s) {
    return s.find("context pressure: ") != std::string::npos &&
           s.find("(compaction runs automatically when needed)") != std::string::npos;
  })) << t.capture();

  t.type("/sessions");
  t.keys({"Enter"});
  // Both sessions by title ("Files" for the first, "T" for this one), the
  // first item chosen to begin with.
  ASSERT_TRUE(t.wait_for("│ Files ")) << t.capture();
  const std::string picker = t.capture();
  ASSERT_NE(picker.find("│ T "), std::string::npos) << picker;
  if (picker.find("│ T ") < picker.find("│ Files ")) t.keys({"Down"});
  t.keys({"Enter"});
  // The other session's transcript replaces this one's.
  ASSERT_TRUE(t.wait_for("answer in the first")) << t.capture();
  EXPECT_TRUE(t.wait_until([](const std::string& s) {
    return s.find("answer in the second") == std::string::npos;
  })) << t.capture();
  EXPECT_TRUE(t.wait_for(" Files ● connected")) << t.capture();
  t.keys({"C-c"});
  t.keys({"C-c"});
  EXPECT_EQ(run.exit_status(), 0) << run.err();
}

TEST_F(TuiProcess, ContinueWithoutASessionFailsAndLeavesNoChild) {
  TuiRun run(h, 80, 24, {"--continue"});
  EXPECT_EQ(run.exit_status(), 1) << run.screen().capture();
  EXPECT_EQ(run.err(), "Y-Lorn: --continue: no sessions found for this cwd\n");
  EXPECT_EQ(run.before(), run.after());
}

TEST_F(TuiProcess, AModelWithoutASlashIsRefusedAfterTheSessionIsCreated) {
  TuiRun run(h, 80, 24, {"--model", "m1"});
  EXPECT_EQ(run.exit_status(), 1);
  EXPECT_EQ(run.err(), "Y-Lorn: --model expects \"provider/model\" (got m1)\n");
}

}  // namespace
}  // namespace brelm::testing
