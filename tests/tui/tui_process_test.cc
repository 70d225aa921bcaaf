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

#include "base/test_files.h"
#include "brelm_test_paths.h"
#include "config/llm.h"
#include "routes/models_cache.h"
#include "tests/support/brelm_process.h"
#include "tests/support/http_call.h"
#include "tests/support/mux_client.h"
#include "tests/support/serve_process.h"
#include "term/test_support.h"
#include "tests/support/tmux_screen.h"
#include "json/value.h"
#include "json/writer.h"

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
  // The launch token of the footer's address.
  static const std::regex token(R"(\?token=[A-Za-z0-9_-]+)");
  // Whole, or cut short by the status line.
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f-]{1,27}");
  static const std::regex millis(R"(\b[0-9]+(\.[0-9]+)?(ms|s)\b)");
  static const std::regex spinner(kSpinner);
  // Reconnect attempts go on while the screen is taken.
  static const std::regex attempt(R"(reconnecting \(attempt [0-9]+)");
  // The age of a session in the picker.
  static const std::regex age("just now|[0-9]+ (min|h|d) ago");
  static const std::regex tmp("[^ ]*brelm-test-[A-Za-z0-9]+");
  // The start of a session id, cut short in a narrow status line.
  static const std::regex id_start("^ [0-9a-f]{1,11}…");
  screen = std::regex_replace(screen, port, "127.0.0.1:PORT");
  screen = std::regex_replace(screen, token, "?token=TOKEN");
  screen = std::regex_replace(screen, tmp, "<tmp>");
  screen = std::regex_replace(screen, uuid, "<session>");
  screen = std::regex_replace(screen, id_start, " <session>…");
  screen = std::regex_replace(screen, millis, "<t>");
  screen = std::regex_replace(screen, attempt, "reconnecting (attempt N");
  screen = std::regex_replace(screen, age, "<age>");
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

// The footer is on the last row: the brand or, where the brand gives way
// to it, the server's address.
bool footer_drawn(const std::string& screen) {
  const std::string footer = screen.substr(screen.rfind('\n') + 1);
  return footer.starts_with(" Y-Lorn") || footer.starts_with(" http://");
}

// The screen at each size, stored as "<name>_<W>x<H>". Until the view is
// drawn again at the new size, the pane shows the old frame cut to it,
// with a rule as wide as the window when it narrows: the screen is
// awaited until it is the stored one, and compared then. Rewriting the
// stored screens, it is taken once the rule fits the window and the
// screen has stayed so for a moment.
void expect_goldens_at(TmuxScreen& t, const std::string& name,
                       const std::vector<std::pair<int, int>>& sizes) {
  for (const auto& [width, height] : sizes) {
    t.resize(static_cast<uint16_t>(width), static_cast<uint16_t>(height));
    const std::string sized = name + "_" + std::to_string(width) + "x" + std::to_string(height);
    if (std::getenv("BRELM_REWRITE_GOLDEN") != nullptr) {
      // Drawn again at the new size: the footer on the last row, and the
      // screen the same for a moment.
      std::string last;
      EXPECT_TRUE(t.wait_until([&](const std::string& s) {
        const bool settled = golden_text(s) == golden_text(last) && footer_drawn(s);
        last = s;
        if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return settled;
      })) << t.capture();
    } else {
      const std::string stored = read_file(golden_path(sized));
      (void)t.wait_until([&](const std::string& s) { return golden_text(s) == stored; });
    }
    expect_golden(sized, t.capture());
  }
}

// The three sizes every stored screen of a behaviour is kept at.
const std::vector<std::pair<int, int>> kSizes = {{80, 24}, {40, 15}, {200, 60}};

// The text of the open dialog (between its side borders), its rows joined
// without the spaces, so that a wrapped argument reads as one piece.
std::string dialog_squeezed(const std::string& screen) {
  std::string out;
  std::istringstream rows(screen);
  for (std::string row; std::getline(rows, row);) {
    const std::size_t left = row.find("│");
    const std::size_t right = row.rfind("│");
    if (left == std::string::npos || right == left) continue;
    for (char c : row.substr(left + 3, right - left - 3)) {
      if (c != ' ') out += c;
    }
  }
  return out;
}

std::string without_spaces(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ') out += c;
  }
  return out;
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

  // Quits as a user does, Ctrl-C twice, and expects the status 0.
  void quit() {
    screen_->keys({"C-c"});
    screen_->keys({"C-c"});
    EXPECT_EQ(exit_status(), 0) << err();
  }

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
  EXPECT_EQ(t.display("#{alternate_on}"), "1");
  expect_golden("first_screen_80x24", first);

  const pid_t server = child_of(child_of(static_cast<pid_t>(std::stol(t.display("#{pane_pid}")))));
  ASSERT_GT(server, 0);

  t.keys({"C-c"});
  t.keys({"C-c"});
  EXPECT_EQ(run.exit_status(), 0) << t.capture() << run.err();
  EXPECT_EQ(run.err(), "");
  EXPECT_TRUE(base::test::process_gone(server));
  expect_terminal_given_back(run);
}

// The footer's address is the child server's launch URL: opened from a
// browser it trades its token for a session cookie and lets the user in,
// where the bare address is refused.
TEST_F(TuiProcess, TheFootersAddressLetsTheUserIn) {
  TuiRun run(h, 80, 24);
  TmuxScreen& t = run.screen();
  ASSERT_TRUE(t.wait_for("connected")) << t.capture() << run.err();
  const std::string screen = t.capture();
  const std::string footer = screen.substr(screen.rfind('\n') + 1);
  std::smatch m;
  // The whole token (43 characters) on an 80-column screen.
  ASSERT_TRUE(std::regex_search(
      footer, m, std::regex(R"((http://127\.0\.0\.1:[0-9]+)/\?token=[A-Za-z0-9_-]{43}( |$))")))
      << screen;
  const std::string base = m[1].str();
  const std::string url = m[0].str().substr(0, m[0].length() - m[2].length());

  const HttpReply bare = http_call("GET", base + "/");
  EXPECT_EQ(bare.status, 401) << bare.body;
  const HttpReply launch = http_call("GET", url);
  EXPECT_EQ(launch.status, 302) << launch.body;
  const std::string set = launch.header("set-cookie").value_or("");
  ASSERT_TRUE(set.starts_with("ylorn_session=")) << set;
  const HttpReply in = http_call("GET", base + launch.header("location").value_or("/"),
                                 {Header{"Cookie", set.substr(0, set.find(';'))}});
  EXPECT_EQ(in.status, 200) << in.body;
  run.quit();
  EXPECT_EQ(run.err(), "");
}

// The child is started through a wrapper that hands it a known launch
// token; the token works (the session answers) and shows only in the
// footer's address: not in the transcript, not on standard error, not in
// the child's log at trace level.
TEST_F(TuiProcess, TheLaunchTokenShowsOnlyInTheFootersAddress) {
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
  const std::string screen = t.capture();
  const std::size_t footer = screen.rfind('\n') + 1;
  EXPECT_EQ(screen.substr(0, footer).find("SECRET"), std::string::npos) << screen;
  EXPECT_NE(screen.substr(footer).find("/?token=" + token), std::string::npos) << screen;
  run.quit();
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

  run.quit();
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
    EXPECT_TRUE(eventually([&] { return base::test::process_gone(server); }));
  }
}

TEST_F(TuiProcess, AGivenSessionWinsOverContinueAndAModelIsSelected) {
  h.provider.enqueue(ScriptedReply().text("from m1"));
  {
    ServeProcess maker(h);
    ASSERT_TRUE(maker.ready()) << maker.ready_error();
    const HttpReply created = maker.call("POST", "/api/rpc",
                                         R"({"endpoint":"session/create","args":{"session_id":"given-one"}})",
                                         {{"Content-Type", "application/json"}});
    ASSERT_EQ(created.status, 200) << created.body;
  }
  TuiRun run(h, 80, 24, {"--session", "given-one", "--continue"});
  TmuxScreen& t = run.screen();
  ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << run.err();
  EXPECT_TRUE(t.wait_for(" given-one")) << t.capture();
  run.quit();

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

// The child server killed: the screen says what was lost and how to
// leave, a prompt typed then stays in the input line instead of showing
// as sent, and quitting says why the run ended.
TEST_F(TuiProcess, AChildKilledMidSessionIsExplainedAndAPromptTypedThenIsKept) {
  TuiRun run(h, 80, 24);
  TmuxScreen& t = run.screen();
  ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << run.err();
  const pid_t server = child_of(child_of(static_cast<pid_t>(std::stol(t.display("#{pane_pid}")))));
  ASSERT_GT(server, 0);
  ASSERT_EQ(::kill(server, SIGKILL), 0);
  ASSERT_TRUE(t.wait_for("the server process was killed by signal 9 (KILL)")) << t.capture();
  EXPECT_NE(t.capture().find("brelm tui -c"), std::string::npos) << t.capture();
  t.type("still there?");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("not connected: the prompt stays here")) << t.capture();
  // In the input line only, not echoed as sent.
  const std::string kept = t.capture();
  EXPECT_NE(kept.find("still there?"), std::string::npos) << kept;
  EXPECT_EQ(kept.find("still there?"), kept.rfind("still there?")) << kept;
  // A server known to have ended is not tried again.
  ASSERT_TRUE(t.wait_for("✗ server ended")) << t.capture();
  EXPECT_EQ(t.capture().find("reconnecting"), std::string::npos) << t.capture();
  expect_goldens_at(t, "run_server_killed", kSizes);
  t.keys({"C-c"});
  t.keys({"C-c"});
  EXPECT_EQ(run.exit_status(), 1);
  EXPECT_EQ(run.err(), "Y-Lorn: tui: the server process was killed by signal 9 (KILL) during the session; "
                       "`brelm tui -c` resumes it\n");
  expect_terminal_given_back(run);
}

// A command the model runs while the user types: confined, it has no
// controlling terminal, so it can neither open the TUI's terminal, read
// what is typed nor paint the screen, and the keys reach the TUI alone.
// The control, the same command let run unconfined, does open it.
TEST_F(TuiProcess, AConfinedCommandNeitherReadsNorTakesTheTerminal) {
  const std::string command =
      "until [ -e typed ]; do sleep 0.05; done; "
      "if exec 3<>/dev/tty; then echo tty-opened; printf '\\033[2JTAKEN' >&3; read -r -t 1 line <&3; "
      "echo \"GOT:[$line]\"; else echo no-tty; fi";
  struct Way {
    const char* mode;
    const char* result;
  };
  for (const Way way : {Way{"workspace-write", "no-tty"}, Way{"danger-full-access", "tty-opened"}}) {
    SCOPED_TRACE(way.mode);
    ScriptedHome home;
    answer_titles(home, 2);
    std::ofstream(home.home / "settings.yaml") << "security:\n  sandbox_mode: " << way.mode << "\n";
    home.provider.enqueue(ScriptedReply().tool_call("c1", "bash", {"{\"command\":" + [&] {
      std::string q;
      json::append_quoted(q, command);
      return q;
    }() + "}"}));
    home.provider.enqueue(ScriptedReply().text("the command ended"));
    TuiRun run(home, 80, 24);
    TmuxScreen& t = run.screen();
    ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << run.err();
    t.type("run it");
    t.keys({"Enter"});
    // The command runs (it waits for the file); the user types meanwhile.
    ASSERT_TRUE(t.wait_for("bash")) << t.capture();
    t.type("typed while it ran");
    ASSERT_TRUE(t.wait_for("typed while it ran")) << t.capture();
    std::ofstream(home.workspace / "typed") << "";
    ASSERT_TRUE(t.wait_for("the command ended")) << t.capture();
    const std::string result = tool_result(home.turn_bodies().at(1), "c1");
    EXPECT_NE(result.find(way.result), std::string::npos) << result;
    if (std::string_view(way.result) == "no-tty") {
      // What was typed is the TUI's, in its input line, and the screen its own.
      const std::string screen = t.capture();
      EXPECT_NE(screen.find("typed while it ran"), std::string::npos) << screen;
      EXPECT_EQ(screen.find("TAKEN"), std::string::npos) << screen;
      EXPECT_EQ(result.find("GOT:"), std::string::npos) << result;
    }
    t.keys({"C-c"});
    t.keys({"C-c"});
    EXPECT_EQ(run.exit_status(), 0) << run.err();
  }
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
  run.quit();
  EXPECT_EQ(run.err(), "");
  EXPECT_TRUE(eventually([&] { return base::test::process_gone(proxy); }));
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
  run.quit();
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
  EXPECT_NE(t.capture().find("file_path: " + outside.string()), std::string::npos) << t.capture();
  // A dialog takes keys once it has been on screen for a moment.
  ASSERT_TRUE(t.wait_for("y allow")) << t.capture();
  expect_golden("approval_dialog_80x24", t.capture());
  t.type("y");
  ASSERT_TRUE(t.wait_for("written")) << t.capture();
  EXPECT_EQ(read_file(outside), "kept\n");

  fs::remove(outside);
  t.type("again");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("approval required")) << t.capture();
  ASSERT_TRUE(t.wait_for("y allow")) << t.capture();
  t.type("n");
  ASSERT_TRUE(t.wait_for("not written")) << t.capture();
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_NE(h.turn_bodies().back().find("denied in tui"), std::string::npos) << h.turn_bodies().back();

  t.type("ask me");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("Which colour?")) << t.capture();
  ASSERT_TRUE(t.wait_for("Enter choose")) << t.capture();
  t.keys({"Down"});
  t.keys({"Space"});
  // What will be sent is marked.
  ASSERT_TRUE(t.wait_for("(•) blue")) << t.capture();
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("asked")) << t.capture();
  EXPECT_NE(h.turn_bodies().back().find("blue"), std::string::npos) << h.turn_bodies().back();

  run.quit();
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
  run.quit();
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
  run.quit();
}

// A home with only the route's key variable: no model list cached, no
// default in settings.yaml. The server the terminal UI starts fetches the
// list, which makes the default usable at once: the first prompt is
// answered, so is the first of a session /new starts, and /model marks
// the model they use as the default.
TEST_F(TuiProcess, AColdHomeWithOnlyTheKeyAnswersTheFirstPrompt) {
  fs::remove_all(h.home / "cache");
  h.provider.set_models({{"m", 0}});
  h.provider.when_body_contains("first words", ScriptedReply().text("first answer"));
  h.provider.when_body_contains("second words", ScriptedReply().text("second answer"));
  TuiRun run(h, 80, 24);
  TmuxScreen& t = run.screen();
  ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << run.err();
  t.type("first words");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("first answer")) << t.capture() << run.err();
  t.type("/new");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_until([](const std::string& s) { return s.find("first answer") == std::string::npos; }))
      << t.capture();
  t.type("second words");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("second answer")) << t.capture() << run.err();
  std::size_t calls = 0;
  for (const std::string& body : h.turn_bodies()) {
    if (body.find("words") == std::string::npos) continue;
    ++calls;
    EXPECT_NE(body.find(R"("model":"m")"), std::string::npos) << body;
  }
  EXPECT_EQ(calls, 2u);
  t.type("/model");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("  · default")) << t.capture();
  EXPECT_TRUE(std::regex_search(t.capture(), std::regex(R"(\bm\b.*· default)"))) << t.capture();
  t.keys({"Escape"});
  ASSERT_TRUE(t.wait_until([](const std::string& s) { return s.find("· default") == std::string::npos; }))
      << t.capture();
  run.quit();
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
  ASSERT_TRUE(t.wait_for(" · Files · 1 turn · one ")) << t.capture();
  const std::string picker = t.capture();
  ASSERT_NE(picker.find(" · T · 1 turn · two "), std::string::npos) << picker;
  if (picker.find(" · T · ") < picker.find(" · Files · ")) t.keys({"Down"});
  t.keys({"Enter"});
  // The other session's transcript replaces this one's.
  ASSERT_TRUE(t.wait_for("answer in the first")) << t.capture();
  EXPECT_TRUE(t.wait_until([](const std::string& s) {
    return s.find("answer in the second") == std::string::npos;
  })) << t.capture();
  EXPECT_TRUE(t.wait_for(" Files ● connected")) << t.capture();
  run.quit();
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

// A provider that refuses (400) and one that fails and is retried (500):
// each failure in the transcript with its message, each retry as it is
// scheduled.
TEST_F(TuiProcess, FailedTurnsShowTheirErrorsAndTheirRetries) {
  std::ofstream(h.home / "settings.yaml")
      << "llm:\n  providers:\n    - id: scripted-api\n      provider: scripted\n      channel: api\n"
         "      retry_policy: {max_retries: 2}\n";
  h.provider.enqueue(ScriptedReply::http_error(400, R"({"error":{"message":"model m does not exist"}})"));
  for (int i = 0; i < 3; ++i) {
    h.provider.enqueue(ScriptedReply::http_error(500, R"({"error":{"message":"upstream overloaded"}})", "1"));
  }
  TuiRun run(h, 80, 24);
  TmuxScreen& t = run.screen();
  ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << run.err();
  t.type("first");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("model m does not exist")) << t.capture();
  EXPECT_NE(t.capture().find("⚠"), std::string::npos) << t.capture();
  t.type("second");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("http 500: retrying in 1 s (attempt 1 of 2)")) << t.capture();
  // Waiting for the retry, nothing streams.
  EXPECT_TRUE(t.wait_for(" retrying ")) << t.capture();
  EXPECT_EQ(t.capture().find(" streaming "), std::string::npos) << t.capture();
  ASSERT_TRUE(t.wait_for("http 500: retrying in 1 s (attempt 2 of 2)")) << t.capture();
  ASSERT_TRUE(t.wait_until([](const std::string& s) {
    return s.find("upstream overloaded") != std::string::npos && !std::regex_search(s, std::regex(kSpinner));
  })) << t.capture();
  expect_goldens_at(t, "run_failures", kSizes);
  run.quit();
}

// What is approved is on screen first: an escalated command whole, with
// its escalation and reason; a write's path before its 20 KB of content,
// which is read to its end before "y" allows it.
TEST_F(TuiProcess, AnApprovalShowsEveryArgumentBeforeItIsAllowed) {
  const std::string command =
      "printf '%s\\n' one two three > /dev/null && echo removed-old-logs-from-every-mounted-volume-and-then-some";
  json::Object bash_args{{"command", command},
                         {"sandbox_permissions", "danger-full-access"},
                         {"justification", "clean the logs outside the workspace"}};
  h.provider.enqueue(ScriptedReply().tool_call("c1", "bash", {json::to_string(json::Value(std::move(bash_args)))}));
  h.provider.enqueue(ScriptedReply().text("ran it"));
  const fs::path big = h.tmp.path() / "meeting-notes-of-the-whole-year.md";
  std::string content;
  for (int i = 1; content.size() < 20 * 1024; ++i) content += "line " + std::to_string(i) + " of the notes\n";
  json::Object write_args{{"file_path", big.string()},
                          {"content", content},
                          {"sandbox_permissions", "danger-full-access"},
                          {"justification", "keep the notes"}};
  h.provider.enqueue(ScriptedReply().tool_call("c2", "write", {json::to_string(json::Value(std::move(write_args)))}));
  h.provider.enqueue(ScriptedReply().text("written"));
  TuiRun run(h, 80, 24);
  TmuxScreen& t = run.screen();
  ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << run.err();

  t.type("clean up");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("approval required")) << t.capture();
  const std::string asked = t.capture();
  EXPECT_NE(dialog_squeezed(asked).find(without_spaces(command)), std::string::npos) << asked;
  EXPECT_NE(asked.find("sandbox_permissions: danger-full-access"), std::string::npos) << asked;
  EXPECT_NE(asked.find("justification: clean the logs outside the workspace"), std::string::npos) << asked;
  ASSERT_TRUE(t.wait_for("y allow")) << t.capture();
  expect_goldens_at(t, "run_approval_command", kSizes);
  t.resize(80, 24);
  ASSERT_TRUE(t.wait_for("y allow")) << t.capture();
  t.type("y");
  ASSERT_TRUE(t.wait_for("ran it")) << t.capture();

  t.type("write them");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("approval required")) << t.capture();
  EXPECT_NE(dialog_squeezed(t.capture()).find(without_spaces(big.string())), std::string::npos) << t.capture();
  // Not read to its end: "y" allows nothing yet; End jumps to the end,
  // over lines never drawn, so it is not read yet either.
  ASSERT_TRUE(t.wait_for("read line")) << t.capture();
  expect_golden("run_approval_write_80x24", t.capture());
  t.type("y");
  ASSERT_TRUE(t.wait_for("on before allowing")) << t.capture();
  EXPECT_FALSE(fs::exists(big));
  t.keys({"End"});
  const std::string last_line = content.substr(content.rfind('\n', content.size() - 2) + 1);
  ASSERT_TRUE(t.wait_for(last_line.substr(0, last_line.size() - 1))) << t.capture();
  t.type("y");
  ASSERT_TRUE(t.wait_for("on before allowing")) << t.capture();
  EXPECT_FALSE(fs::exists(big));
  // Back up through what End jumped over, a page at a time.
  for (int i = 0; i < 400 && t.capture().find("y allow") == std::string::npos; ++i) {
    const std::string before = t.capture();
    t.keys({"PageUp"});
    (void)t.wait_until([&](const std::string& s) { return s != before; }, std::chrono::seconds(5));
  }
  ASSERT_TRUE(t.wait_for("y allow")) << t.capture();
  t.type("y");
  ASSERT_TRUE(t.wait_for("written")) << t.capture();
  EXPECT_EQ(read_file(big), content);
  run.quit();
}

// An escalated write into a credential place or into brelm's own
// configuration: the dialog says which the place is before anything is
// allowed; refused, nothing changes. A write elsewhere says no place.
TEST_F(TuiProcess, AnEscalatedWriteIntoAKeptPlaceSaysWhatThePlaceIs) {
  const fs::path user = h.tmp.path() / "user";
  fs::create_directories(user / ".ssh");
  std::ofstream(user / ".ssh" / "config") << "Host x\n";
  auto escalated = [](const fs::path& p) {
    json::Object a{{"file_path", p.string()},
                   {"content", "planted\n"},
                   {"sandbox_permissions", "danger-full-access"},
                   {"justification", "tidy the configuration"}};
    return json::to_string(json::Value(std::move(a)));
  };
  h.provider.enqueue(ScriptedReply().tool_call("c1", "write", {escalated(user / ".ssh" / "config")}));
  h.provider.enqueue(ScriptedReply().text("first refused"));
  h.provider.enqueue(ScriptedReply().tool_call("c2", "write", {escalated(h.home / "AGENTS.md")}));
  h.provider.enqueue(ScriptedReply().text("second refused"));
  TuiRun run(h, 100, 30, {}, {{"HOME", user.string()}});
  TmuxScreen& t = run.screen();
  ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << run.err();

  t.type("tidy ssh");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("y allow")) << t.capture();
  EXPECT_NE(dialog_squeezed(t.capture())
                .find(without_spaces("place: " + (user / ".ssh" / "config").string() +
                                     " is in a credential place, which only the user changes")),
            std::string::npos)
      << t.capture();
  t.type("n");
  ASSERT_TRUE(t.wait_for("first refused")) << t.capture();
  EXPECT_EQ(read_file(user / ".ssh" / "config"), "Host x\n");

  t.type("tidy brelm");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("y allow")) << t.capture();
  EXPECT_NE(dialog_squeezed(t.capture())
                .find(without_spaces("place: " + (h.home / "AGENTS.md").string() + " is brelm's own configuration")),
            std::string::npos)
      << t.capture();
  t.type("n");
  ASSERT_TRUE(t.wait_for("second refused")) << t.capture();
  EXPECT_FALSE(fs::exists(h.home / "AGENTS.md"));
  run.quit();
}

// Emoji sequences, a flag, a letter with its mark and tab-indented code
// drawn where the terminal draws them, rows equal to their text before
// and after scrolling and resizing; a screen written over is repaired by
// Ctrl+L; a tab typed reaches the model as a tab.
TEST_F(TuiProcess, EmojiMarksAndTabsAreDrawnAsTheTerminalDrawsThem) {
  std::string reply =
      "\U0001F469\u200D\U0001F4BB technologist\n\U0001F468\u200D\U0001F469\u200D\U0001F467 family\n"
      "\U0001F1E9\U0001F1EA flag\ncafe\u0301 au lait\n\n```c\nint main() {\n\treturn 0;\n}\n```\n\n"
      "name\tsize\nnotes.txt\t7\n";
  for (int i = 1; i <= 30; ++i) reply += "filler line " + std::to_string(i) + "\n";
  h.provider.enqueue(ScriptedReply().text(reply));
  h.provider.enqueue(ScriptedReply().text("tabbed"));
  TuiRun run(h, 80, 24);
  TmuxScreen& t = run.screen();
  ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << run.err();
  t.type("show the team");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_until([](const std::string& s) {
    return s.find("filler line 30") != std::string::npos && !std::regex_search(s, std::regex(kSpinner));
  })) << t.capture();
  // Up to the top of the reply.
  for (int i = 0; i < 4 && t.capture().find("technologist") == std::string::npos; ++i) {
    t.keys({"PageUp"});
    (void)t.wait_until([](const std::string& s) { return s.find("scroll —") != std::string::npos; });
  }
  const auto rows_of = [](const std::string& screen) {
    std::vector<std::string> rows;
    std::istringstream in(screen);
    for (std::string row; std::getline(in, row);) rows.push_back(row);
    return rows;
  };
  const auto has_row = [&](const std::string& screen, const std::string& row) {
    const std::vector<std::string> rows = rows_of(screen);
    return std::find(rows.begin(), rows.end(), row) != rows.end();
  };
  ASSERT_TRUE(t.wait_for("technologist")) << t.capture();
  const std::string scrolled = t.capture();
  for (const std::string row : {" \U0001F469\u200D\U0001F4BB technologist",
                                " \U0001F468\u200D\U0001F469\u200D\U0001F467 family", " \U0001F1E9\U0001F1EA flag",
                                " cafe\u0301 au lait", "     return 0;", " name    size", " notes.txt       7"}) {
    EXPECT_TRUE(has_row(scrolled, row)) << row << "\n" << scrolled;
  }
  // Down to the newest line and up again: the same screen, no stale cell.
  t.keys({"End"});
  ASSERT_TRUE(t.wait_until([](const std::string& s) { return s.find("technologist") == std::string::npos; }))
      << t.capture();
  for (int i = 0; i < 4 && t.capture() != scrolled; ++i) {
    t.keys({"PageUp"});
    (void)t.wait_until([&](const std::string& s) { return s == scrolled; }, std::chrono::seconds(2));
  }
  EXPECT_EQ(t.capture(), scrolled);
  expect_goldens_at(t, "run_emoji_tabs", kSizes);
  t.resize(80, 24);
  ASSERT_TRUE(t.wait_for("technologist")) << t.capture();

  // Another program writes over the screen; Ctrl+L draws all of it again.
  {
    std::ofstream tty(t.display("#{pane_tty}"));
    tty << "\x1b[5;5HJUNKJUNKJUNK" << std::flush;
  }
  ASSERT_TRUE(t.wait_for("JUNKJUNKJUNK")) << t.capture();
  t.keys({"C-l"});
  EXPECT_TRUE(t.wait_until([](const std::string& s) { return s.find("JUNK") == std::string::npos; }))
      << t.capture();

  t.keys({"End"});
  t.type("a");
  t.keys({"Tab"});
  t.type("b");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("tabbed")) << t.capture();
  EXPECT_NE(h.turn_bodies().back().find(R"(a\tb)"), std::string::npos) << h.turn_bodies().back();
  run.quit();
}

// The child server of a run whose wrapper hands it a known launch token,
// reached by the test as a second client: its base URL (from the footer)
// and a session cookie.
struct SecondClient {
  std::string base;
  std::string cookie;

  static std::optional<SecondClient> of(TmuxScreen& t, const std::string& token) {
    std::smatch m;
    const std::string screen = t.capture();
    if (!std::regex_search(screen, m, std::regex(R"(http://127\.0\.0\.1:([0-9]+))"))) return std::nullopt;
    SecondClient c{"http://127.0.0.1:" + m[1].str(), ""};
    const HttpReply launch = http_call("GET", c.base + "/?token=" + token);
    const std::string set = launch.header("set-cookie").value_or("");
    c.cookie = set.substr(0, set.find(';'));
    if (c.cookie.empty()) return std::nullopt;
    return c;
  }
  json::Value rpc(const std::string& endpoint, json::Value args) const {
    json::Object envelope{{"endpoint", endpoint}, {"args", std::move(args)}};
    const HttpReply r = http_call("POST", base + "/api/rpc",
                                  {Header{"Cookie", cookie}, Header{"Content-Type", "application/json"}},
                                  json::to_string(json::Value(std::move(envelope))));
    auto parsed = json::Value::parse(r.body);
    const json::Value* value = parsed.ok() ? parsed->find("value") : nullptr;
    EXPECT_TRUE(value != nullptr) << endpoint << ": " << r.body;
    return value != nullptr ? *value : json::Value();
  }
};

// A wrapper around the real executable that hands the child server a
// known launch token (written beside the home).
std::string token_wrapper(ScriptedHome& h, const std::string& token) {
  const fs::path wrapper = h.tmp.path() / "brelm-with-token";
  std::ofstream(wrapper) << "#!/bin/sh\nexec " << shell_quoted(kBrelm) << " \"$@\" --launch-token " << token << "\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  return wrapper.string();
}

std::string frame_type(const json::Value& f) {
  const json::Value* t = f.find("type");
  return t != nullptr && t->is_string() ? t->as_string() : "";
}

// A rename reaches every client of the server: a second client following
// the session hears the terminal UI's /title as a session-rename event and
// a title projection on its state stream; the second client's rename
// shows in the terminal UI's status line.
TEST_F(TuiProcess, ARenameReachesEveryClient) {
  const std::string token = "rename-token-7d1e";
  TuiRun run(h, 80, 24, {}, {{"Y_LORN_BIN", token_wrapper(h, token)}});
  TmuxScreen& t = run.screen();
  ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << run.err();
  std::optional<SecondClient> other = SecondClient::of(t, token);
  ASSERT_TRUE(other) << t.capture();
  const json::Value listed = other->rpc("session/list", json::Object{});
  ASSERT_EQ(listed.find("items")->as_array().size(), 1u) << json::to_string(listed);
  const std::string session = listed.find("items")->as_array()[0].find("session_id")->as_string();

  MuxClient mux(other->base, other->cookie);
  ASSERT_TRUE(mux.ok()) << mux.error();
  mux.send(R"({"endpoint":"session/state","args":{},"stream_id":2})");
  mux.send(json::to_string(json::Value(json::Object{
      {"endpoint", "session/follow"},
      {"args", json::Object{{"address", json::Object{{"kind", "session"}, {"session_id", session}}}}},
      {"stream_id", 1}})));
  bool snapshot = false;
  while (!snapshot) {
    std::optional<std::string> text = mux.recv();
    ASSERT_TRUE(text);
    snapshot = frame_type(*json::Value::parse(*text)) == "snapshot";
  }

  t.type("/title Renamed here");
  t.keys({"Enter"});
  EXPECT_TRUE(t.wait_for(" Renamed here ● connected")) << t.capture();
  bool event = false, projection = false;
  while (!(event && projection)) {
    std::optional<std::string> text = mux.recv();
    ASSERT_TRUE(text) << "closed";
    const json::Value f = *json::Value::parse(*text);
    if (frame_type(f) == "event") {
      const json::Value& e = *f.find("event");
      if (e.find("type")->as_string() == "session-rename") {
        EXPECT_EQ(e.find("data")->find("title")->as_string(), "Renamed here");
        event = true;
      }
    } else if (frame_type(f) == "projection" && f.find("key")->as_string() == "title") {
      EXPECT_EQ(f.find("value")->as_string(), "Renamed here");
      EXPECT_EQ(f.find("session_id")->as_string(), session);
      projection = true;
    }
  }

  other->rpc("session/rename", json::Object{{"session_id", session}, {"title", "Named elsewhere"}});
  EXPECT_TRUE(t.wait_for(" Named elsewhere ● connected")) << t.capture();
  expect_goldens_at(t, "run_renamed", kSizes);
  run.quit();
}

// A session left while its reply streams, then chosen again, shows the
// reply so far and goes on with it, not "thinking…" alone.
TEST_F(TuiProcess, SwitchingBackToASessionMidReplyShowsTheReply) {
  h.provider.when_body_contains("slow question",
                                ScriptedReply().text("Half of a long answer").stall());
  TuiRun run(h, 80, 24);
  TmuxScreen& t = run.screen();
  ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << run.err();
  t.type("slow question");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("Half of a long answer")) << t.capture();
  t.type("/new");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_until([](const std::string& s) { return s.find("Half of a long answer") == std::string::npos; }))
      << t.capture();
  t.type("/sessions");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("slow question")) << t.capture();
  // The other session's row is the one that tells its first prompt.
  const std::string picker = t.capture();
  const std::size_t untitled = picker.find("│ just now · untitled");
  const std::size_t slow = picker.find("slow question");
  if (untitled != std::string::npos && untitled < slow) t.keys({"Down"});
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("Half of a long answer")) << t.capture();
  EXPECT_NE(t.capture().find(" streaming"), std::string::npos) << t.capture();
  expect_goldens_at(t, "run_back_mid_reply", kSizes);
  // Esc waits for what may follow it: each key goes once the last is read
  // (sent together, Esc and Ctrl+C read as Alt+Ctrl+C).
  t.keys({"Escape"});
  ASSERT_TRUE(t.wait_for("Esc again")) << t.capture();
  t.keys({"Escape"});
  ASSERT_TRUE(t.wait_for("Ctrl+C exit · Ctrl+O verbose")) << t.capture();
  run.quit();
}

// An opened and quit terminal UI, and one whose model choice failed,
// leave no session behind, so that `-c` goes on with the real
// conversation.
TEST_F(TuiProcess, AnEmptySessionIsNotLeftBehindAndContinueResumesTheRealOne) {
  h.provider.enqueue(ScriptedReply().text("the real answer"));
  {
    TuiRun real(h, 80, 24);
    TmuxScreen& t = real.screen();
    ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << real.err();
    t.type("the real question");
    t.keys({"Enter"});
    ASSERT_TRUE(t.wait_for("the real answer")) << t.capture();
    t.keys({"C-c"});
    t.keys({"C-c"});
    ASSERT_EQ(real.exit_status(), 0) << real.err();
  }
  ASSERT_EQ(h.session_logs().size(), 1u);
  {
    TuiRun empty(h, 80, 24);
    TmuxScreen& t = empty.screen();
    ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << empty.err();
    t.keys({"C-d"});
    ASSERT_EQ(empty.exit_status(), 0) << empty.err();
  }
  {
    TuiRun refused(h, 80, 24, {"--model", "m1"});
    ASSERT_EQ(refused.exit_status(), 1);
  }
  EXPECT_EQ(h.session_logs().size(), 1u);
  TuiRun resumed(h, 80, 24, {"-c"});
  TmuxScreen& t = resumed.screen();
  ASSERT_TRUE(t.wait_for("the real answer")) << t.capture() << resumed.err();
  expect_goldens_at(t, "run_continued", kSizes);
  // The input history is this session's own prompts.
  t.keys({"Up"});
  EXPECT_TRUE(t.wait_for("\n the real question\n")) << t.capture();
  t.keys({"C-c"});
  t.keys({"C-c"});
  EXPECT_EQ(resumed.exit_status(), 0) << resumed.err();
}

// The input line after the rule above it.
std::string input_line(const std::string& screen) {
  const std::size_t rule = screen.rfind("───\n");
  if (rule == std::string::npos) return "";
  const std::size_t start = rule + std::string_view("───\n").size();
  return screen.substr(start, screen.find('\n', start) - start);
}

// The session picker tells sessions apart (age, title, turns, first
// prompt); each session's input history is its own.
TEST_F(TuiProcess, PickerRowsTellSessionsApartAndHistoryIsPerSession) {
  h.provider.enqueue(ScriptedReply().text("about apples"));
  h.provider.enqueue(ScriptedReply().text("more apples"));
  h.provider.enqueue(ScriptedReply().text("about pears"));
  TuiRun run(h, 80, 24);
  TmuxScreen& t = run.screen();
  ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << run.err();
  // Each reply is waited for as a line of its own: the prompt holds its
  // words too, and a prompt sent before the reply came would take the
  // next session's reply from the provider.
  t.type("tell me about apples");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("\n about apples\n")) << t.capture();
  t.type("and more apples");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("\n more apples\n")) << t.capture();
  ASSERT_TRUE(t.wait_until([](const std::string& s) { return !std::regex_search(s, std::regex(kSpinner)); }))
      << t.capture();
  t.type("/new");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_until([](const std::string& s) { return s.find("about apples") == std::string::npos; }))
      << t.capture();
  t.type("tell me about pears");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("\n about pears\n")) << t.capture();
  ASSERT_TRUE(t.wait_until([](const std::string& s) { return !std::regex_search(s, std::regex(kSpinner)); }))
      << t.capture();
  // The title is asked for beside the turn and may come after its end, and
  // the session list the picker shows is read once, from the server's
  // index of sessions, which may lag the events the status line shows: the
  // picker is opened again until its rows hold both sessions' titles and
  // turns.
  ASSERT_TRUE(t.wait_for(" Y-Lorn  T ")) << t.capture();
  const std::string pears_row = "T · 1 turn · tell me about pears  (this session)";
  const std::string apples_row = "Files · 2 turns · tell me about apples";
  const bool listed = eventually([&] {
    t.type("/sessions");
    t.keys({"Enter"});
    if (!t.wait_for("Esc cancel")) return false;
    const std::string rows = t.capture();
    if (rows.find(pears_row) != std::string::npos && rows.find(apples_row) != std::string::npos) return true;
    t.keys({"Escape"});
    (void)t.wait_until([](const std::string& s) { return s.find("Esc cancel") == std::string::npos; });
    return false;
  });
  ASSERT_TRUE(listed) << t.capture();
  // This session is marked, and where the highlight stands told.
  EXPECT_NE(t.capture().find(pears_row), std::string::npos) << t.capture();
  EXPECT_NE(t.capture().find("Esc cancel · 1/2"), std::string::npos) << t.capture();
  expect_goldens_at(t, "run_session_picker", {{80, 24}});
  // To the apples session: its prompts, newest first, are its history.
  const std::string picker = t.capture();
  if (picker.find("tell me about pears") < picker.find("tell me about apples")) t.keys({"Down"});
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("\n more apples\n")) << t.capture();
  t.keys({"Up"});
  ASSERT_TRUE(t.wait_until([](const std::string& s) { return input_line(s) == "and more apples"; })) << t.capture();
  t.keys({"Up"});
  ASSERT_TRUE(t.wait_until([](const std::string& s) { return input_line(s) == "tell me about apples"; }))
      << t.capture();
  // The oldest: a further Up stays there (the "!" typed after it shows
  // that it was read), nothing of the other session's.
  t.keys({"Up"});
  t.type("!");
  ASSERT_TRUE(t.wait_until([](const std::string& s) { return input_line(s) == "tell me about apples!"; }))
      << t.capture();
  EXPECT_EQ(t.capture().find("pears"), std::string::npos) << t.capture();
  t.keys({"C-u"});
  run.quit();
}

// A session that does not exist, or that another process holds, is
// refused before the terminal is taken.
TEST_F(TuiProcess, AnUnknownOrHeldSessionIsRefusedBeforeTheFullScreen) {
  {
    TuiRun unknown(h, 80, 24, {"--session", "no-such-session"});
    EXPECT_EQ(unknown.exit_status(), 1);
    EXPECT_EQ(unknown.err(),
              "Y-Lorn: tui: cannot open session no-such-session: session not found (session/not-found)\n");
    EXPECT_EQ(unknown.screen().capture().find("connected"), std::string::npos);
    EXPECT_EQ(unknown.before(), unknown.after());
  }
  ServeProcess holder(h);
  ASSERT_TRUE(holder.ready()) << holder.ready_error();
  const HttpReply created = holder.call("POST", "/api/rpc",
                                        R"({"endpoint":"session/create","args":{"session_id":"held-one"}})",
                                        {{"Content-Type", "application/json"}});
  ASSERT_EQ(created.status, 200) << created.body;
  TuiRun held(h, 80, 24, {"--session", "held-one"});
  EXPECT_EQ(held.exit_status(), 1);
  // The refusal names the process that holds it.
  EXPECT_EQ(held.err(), "Y-Lorn: tui: cannot open session held-one: session is held by another brelm process "
                        "(pid " + std::to_string(holder.pid()) + ") (session/busy)\n");
}

// The keys a person expects of a line editor and of a full-screen
// program, each through the executable: readline editing, Esc, Shift+Enter
// (tmux tells it apart once the program asks), the mouse wheel, a
// page-sized Page Up, help that wraps, Ctrl+Z.
TEST_F(TuiProcess, TheKeysPeopleExpect) {
  std::string reply;
  for (int i = 1; i <= 40; ++i) reply += "filler line " + std::to_string(i) + "\n";
  h.provider.enqueue(ScriptedReply().text(reply));
  h.provider.enqueue(ScriptedReply().text("two lines taken"));
  TuiRun run(h, 80, 24);
  TmuxScreen& t = run.screen();
  t.tmux({"set", "-g", "extended-keys", "on"});
  ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << run.err();
  const auto input_is = [&](const std::string& text) {
    return t.wait_until([&](const std::string& s) { return input_line(s) == text; });
  };

  t.type("one two three");
  t.keys({"C-a"});
  t.type("X");
  EXPECT_TRUE(input_is("Xone two three")) << t.capture();
  t.keys({"C-e"});
  t.type("Y");
  EXPECT_TRUE(input_is("Xone two threeY")) << t.capture();
  t.keys({"M-b", "M-b"});
  t.keys({"C-k"});
  EXPECT_TRUE(input_is("Xone")) << t.capture();
  // The space before "two" stays (the row's trailing spaces are not
  // captured): "Xone |".
  t.keys({"M-b", "M-f"});
  t.type(" four");
  EXPECT_TRUE(input_is("Xone four")) << t.capture();
  t.keys({"C-w"});
  EXPECT_TRUE(input_is("Xone")) << t.capture();
  t.keys({"C-e", "C-u"});
  EXPECT_TRUE(t.wait_for(" type a message")) << t.capture();
  // Esc clears the input, and closes the command list with it; Up brings
  // the draft back.
  t.type("a draft");
  t.keys({"Escape"});
  EXPECT_TRUE(t.wait_for("input cleared · ↑ brings it back")) << t.capture();
  t.keys({"Up"});
  EXPECT_TRUE(input_is("a draft")) << t.capture();
  t.keys({"C-u"});
  EXPECT_TRUE(t.wait_for(" type a message")) << t.capture();
  t.type("/mo");
  ASSERT_TRUE(t.wait_for("/model —")) << t.capture();
  t.keys({"Escape"});
  EXPECT_TRUE(t.wait_until([](const std::string& s) { return s.find("/model —") == std::string::npos; }))
      << t.capture();

  t.type("first");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("filler line 40")) << t.capture();
  ASSERT_TRUE(t.wait_until([](const std::string& s) { return !std::regex_search(s, std::regex(kSpinner)); }))
      << t.capture();
  // The newest filler line on screen.
  const auto last_filler = [](const std::string& s) {
    static const std::regex filler("filler line ([0-9]+)");
    int last = 0;
    for (std::sregex_iterator m(s.begin(), s.end(), filler), end; m != end; ++m) {
      last = std::max(last, std::stoi((*m)[1].str()));
    }
    return last;
  };
  // Page Up: the window's height less one line (15 rows here), the blank
  // line under the reply among them.
  t.keys({"PageUp"});
  ASSERT_TRUE(t.wait_for("scroll —")) << t.capture();
  EXPECT_EQ(last_filler(t.capture()), 40 - 13) << t.capture();
  t.keys({"End"});
  ASSERT_TRUE(t.wait_until([&](const std::string& s) { return last_filler(s) == 40; })) << t.capture();
  // The wheel: three lines a notch.
  t.tmux({"send-keys", "-l", "\x1b[<64;10;5M"});
  ASSERT_TRUE(t.wait_until([&](const std::string& s) { return last_filler(s) == 38; })) << t.capture();
  t.tmux({"send-keys", "-l", "\x1b[<65;10;5M"});
  ASSERT_TRUE(t.wait_until([&](const std::string& s) { return last_filler(s) == 40; })) << t.capture();

  // Shift+Enter starts a new line, drawn as a row of its own; Enter sends
  // both.
  t.type("line one");
  t.keys({"S-Enter"});
  t.type("line two");
  EXPECT_TRUE(t.wait_for("\nline one\nline two")) << t.capture();
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("two lines taken")) << t.capture();
  EXPECT_NE(h.turn_bodies().back().find(R"(line one\nline two)"), std::string::npos) << h.turn_bodies().back();

  // Help wraps at 80 columns: no description is cut.
  t.type("/help");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("(↑ brings it back)")) << t.capture();
  expect_golden("run_help_80x24", t.capture());
  t.keys({"q"});

  // Ctrl+Z gives the terminal back and stops the job; continued, the
  // screen is drawn whole again.
  ASSERT_TRUE(t.wait_until([](const std::string& s) { return s.find("(↑ brings it back)") == std::string::npos; }));
  t.keys({"C-z"});
  ASSERT_TRUE(eventually([&] { return t.display("#{alternate_on}") == "0"; })) << t.capture();
  const pid_t shell = static_cast<pid_t>(std::stol(t.display("#{pane_pid}")));
  ASSERT_EQ(::kill(-::getpgid(shell), SIGCONT), 0);
  ASSERT_TRUE(eventually([&] { return t.display("#{alternate_on}") == "1"; }));
  EXPECT_TRUE(t.wait_for("● connected")) << t.capture();
  EXPECT_TRUE(t.wait_for("two lines taken")) << t.capture();
  run.quit();
  expect_terminal_given_back(run);
}

// NO_COLOR drops the colours (the attributes stay); a locale that is not
// UTF-8 gets ASCII only, the reply's own characters included.
TEST_F(TuiProcess, NoColourAndAnAsciiLocale) {
  const std::regex colour(R"(\x1b\[[0-9;]*(3[0-8]|9[0-7])[;m])");
  h.provider.enqueue(ScriptedReply().text("# Heading\n\n\U0001F469\u200D\U0001F4BB caf\u00e9 done"));
  h.provider.enqueue(ScriptedReply().text("# Heading\n\n\U0001F469\u200D\U0001F4BB caf\u00e9 done"));
  {
    TuiRun coloured(h, 80, 24, {}, {{"NO_COLOR", ""}});
    TmuxScreen& t = coloured.screen();
    ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << coloured.err();
    EXPECT_TRUE(std::regex_search(t.capture(true), colour)) << t.capture(true);
    t.keys({"C-d"});
    ASSERT_EQ(coloured.exit_status(), 0);
  }
  {
    TuiRun plain(h, 80, 24, {}, {{"NO_COLOR", "1"}});
    TmuxScreen& t = plain.screen();
    ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << plain.err();
    t.type("hello");
    t.keys({"Enter"});
    ASSERT_TRUE(t.wait_for("done")) << t.capture();
    const std::string escapes = t.capture(true);
    EXPECT_FALSE(std::regex_search(escapes, colour)) << escapes;
    t.keys({"C-d"});
    ASSERT_EQ(plain.exit_status(), 0);
  }
  TuiRun ascii(h, 80, 24, {}, {{"LANG", "C"}, {"LC_ALL", "C"}});
  TmuxScreen& t = ascii.screen();
  ASSERT_TRUE(t.wait_for("* connected")) << t.capture() << ascii.err();
  t.type("hello");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("done")) << t.capture();
  ASSERT_TRUE(t.wait_until([](const std::string& s) { return s.find("Ctrl+C exit") != std::string::npos; }))
      << t.capture();
  const std::string screen = t.capture();
  EXPECT_TRUE(std::all_of(screen.begin(), screen.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
      << screen;
  EXPECT_NE(screen.find("?? caf? done"), std::string::npos) << screen;
  expect_goldens_at(t, "run_ascii", kSizes);
  t.keys({"C-d"});
  EXPECT_EQ(ascii.exit_status(), 0);
}

// A question the model gave no id is asked all the same and answered by
// its text; Esc dismisses a question.
TEST_F(TuiProcess, AQuestionWithoutAnIdOpensItsDialogAndEscDismissesOne) {
  h.provider.enqueue(ScriptedReply().tool_call(
      "c1", "ask_user_question",
      {R"({"questions":[{"question":"Which colour?","options":[{"label":"red"},{"label":"blue"}]}]})"}));
  h.provider.enqueue(ScriptedReply().text("asked"));
  h.provider.enqueue(ScriptedReply().tool_call(
      "c2", "ask_user_question", {R"({"questions":[{"id":"q","question":"Which size?"}]})"}));
  h.provider.enqueue(ScriptedReply().text("dismissed"));
  TuiRun run(h, 80, 24);
  TmuxScreen& t = run.screen();
  ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << run.err();
  t.type("ask me");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("Which colour?")) << t.capture();
  ASSERT_TRUE(t.wait_for("Enter choose")) << t.capture();
  t.keys({"Down"});
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("asked")) << t.capture();
  EXPECT_NE(h.turn_bodies().back().find("blue"), std::string::npos) << h.turn_bodies().back();
  t.type("ask again");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("Which size?")) << t.capture();
  ASSERT_TRUE(t.wait_for("Enter choose")) << t.capture();
  t.keys({"Escape"});
  ASSERT_TRUE(t.wait_for("dismissed")) << t.capture();
  run.quit();
}

// Paging older history up to the first record: then "load more" is gone
// and Page Up asks for no more pages; the messages the server injected
// show nowhere as prompts.
TEST_F(TuiProcess, LoadMoreEndsAtTheFirstRecord) {
  std::ofstream(h.home / "config.yaml") << "log:\n  file_filter: debug\n";
  const int turns = 40;
  for (int i = 1; i <= turns; ++i) h.provider.enqueue(ScriptedReply().text("answer " + std::to_string(i)));
  {
    ServeProcess maker(h);
    ASSERT_TRUE(maker.ready()) << maker.ready_error();
    const auto call = [&](const std::string& body) {
      return maker.call("POST", "/api/rpc", body, {{"Content-Type", "application/json"}});
    };
    ASSERT_EQ(call(R"({"endpoint":"session/create","args":{"session_id":"long-one"}})").status, 200);
    // One turn after another (prompts queued together would share one).
    for (int i = 1; i <= turns; ++i) {
      const HttpReply sent = call(R"({"endpoint":"session/prompt","args":{"session_id":"long-one","request_id":"r)" +
                                  std::to_string(i) + R"(","mode":"queue","content":[{"type":"text","text":"question )" +
                                  std::to_string(i) + R"("}]}})");
      ASSERT_EQ(sent.status, 200) << sent.body;
      ASSERT_TRUE(eventually([&] {
        const auto logs = h.session_logs();
        return !logs.empty() && read_file(logs.front()).find("\"answer " + std::to_string(i) + "\"") != std::string::npos;
      })) << i;
    }
  }
  TuiRun run(h, 80, 24, {"--session", "long-one"});
  TmuxScreen& t = run.screen();
  ASSERT_TRUE(t.wait_for("answer 40")) << t.capture() << run.err();
  ASSERT_TRUE(t.wait_until([](const std::string& s) { return !std::regex_search(s, std::regex(kSpinner)); }));
  for (int i = 0; i < 60 && t.capture().find("\n question 1\n") == std::string::npos; ++i) {
    const std::string before = t.capture();
    t.keys({"PageUp"});
    (void)t.wait_until([&](const std::string& s) { return s != before; }, std::chrono::seconds(5));
  }
  ASSERT_NE(t.capture().find("\n question 1\n"), std::string::npos) << t.capture();
  const auto pages = [&] {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(h.home / "logs")) {
      std::istringstream log(read_file(entry.path()));
      for (std::string line; std::getline(log, line);) {
        n += line.find("rpc_unary dispatch") != std::string::npos && line.find("session/page") != std::string::npos;
      }
    }
    return n;
  };
  const std::size_t asked = pages();
  EXPECT_GT(asked, 0u);
  for (int i = 0; i < 3; ++i) t.keys({"PageUp"});
  t.keys({"End"});
  t.keys({"PageUp"});
  ASSERT_TRUE(t.wait_for("scroll —")) << t.capture();
  // Forty turns of five rows are fourteen pages of fifteen; more Page Ups
  // than that stay at the top.
  for (int i = 0; i < 20; ++i) t.keys({"PageUp"});
  ASSERT_TRUE(t.wait_for("\n question 1\n")) << t.capture();
  const std::string top = t.capture();
  EXPECT_EQ(top.find("load more"), std::string::npos) << top;
  EXPECT_EQ(pages(), asked);
  run.quit();
}

// A terminal UI killed outright (SIGKILL, as an OOM kill or a crash ends
// it) takes its server with it: the server sees its input end and stops
// at once, though it still counted the dead UI's connection, so that the
// session is free for `tui -c`.
TEST_F(TuiProcess, AKilledTuiTakesItsServerAlongAndContinueResumes) {
  h.provider.enqueue(ScriptedReply().text("answer before the kill"));
  h.provider.enqueue(ScriptedReply().text("answer after the resume"));
  {
    TuiRun run(h, 80, 24);
    TmuxScreen& t = run.screen();
    ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << run.err();
    t.type("question before the kill");
    t.keys({"Enter"});
    ASSERT_TRUE(t.wait_for("answer before the kill")) << t.capture();
    const pid_t tui = child_of(static_cast<pid_t>(std::stol(t.display("#{pane_pid}"))));
    ASSERT_GT(tui, 0);
    const pid_t server = child_of(tui);
    ASSERT_GT(server, 0);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(tui, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return base::test::process_gone(server); }));
    RecordProperty("server_gone_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          std::chrono::steady_clock::now() - killed)
                                                          .count()));
    EXPECT_EQ(run.exit_status(), 128 + SIGKILL);
  }
  TuiRun resumed(h, 80, 24, {"-c"});
  TmuxScreen& t = resumed.screen();
  ASSERT_TRUE(t.wait_for("answer before the kill")) << t.capture() << resumed.err();
  t.type("question after the resume");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("answer after the resume")) << t.capture();
  EXPECT_NE(h.turn_bodies().back().find("question before the kill"), std::string::npos);
  t.keys({"C-c"});
  t.keys({"C-c"});
  EXPECT_EQ(resumed.exit_status(), 0) << resumed.err();
}

// A conversation `brelm run` held in this folder is the one `tui -c` goes
// on with.
TEST_F(TuiProcess, ContinueResumesTheConversationOfARun) {
  h.provider.enqueue(ScriptedReply().text("the run's answer"));
  h.provider.enqueue(ScriptedReply().text("the follow-up's answer"));
  const Ran ran = h.run({"run", "the run's question"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  TuiRun resumed(h, 80, 24, {"-c"});
  TmuxScreen& t = resumed.screen();
  ASSERT_TRUE(t.wait_for("the run's answer")) << t.capture() << resumed.err();
  EXPECT_NE(t.capture().find("the run's question"), std::string::npos) << t.capture();
  // The run chose no model of its own: the status line names the default
  // it answers with, not "no model".
  ASSERT_TRUE(t.wait_for("● connected  m")) << t.capture();
  EXPECT_EQ(t.capture().find("no model"), std::string::npos) << t.capture();
  t.type("a follow-up");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("the follow-up's answer")) << t.capture();
  EXPECT_NE(h.turn_bodies().back().find("the run's question"), std::string::npos) << h.turn_bodies().back();
  t.keys({"C-c"});
  t.keys({"C-c"});
  EXPECT_EQ(resumed.exit_status(), 0) << resumed.err();
}

// Waits until the screen was drawn again at `width` columns: the input
// box's rule as wide as the window, the footer on the last row (the old
// frame cut to a smaller window shows neither).
bool redrawn_at(TmuxScreen& t, int width) {
  std::string rule;
  for (int i = 0; i < width; ++i) rule += "─";
  return t.wait_until([&](const std::string& s) {
    return s.find("\n" + rule + "\n") != std::string::npos && footer_drawn(s);
  });
}

// The arguments of a bash call that needs the user's approval (it leaves
// the sandbox) and touches `marker`: the marker tells whether it ran.
std::string escalated_touch(const fs::path& marker, std::string_view more = {}) {
  return json::to_string(json::Value(json::Object{{"command", "touch " + marker.string() + std::string(more)},
                                                  {"sandbox_permissions", "danger-full-access"},
                                                  {"justification", "mark it"}}));
}

// A sentence typed on while an escalated approval opens decides nothing:
// its keys, the "y" of "okay yes" among them, stay in the input line, and
// the dialog says so until the typing stops.
TEST_F(TuiProcess, KeysTypedAheadNeverDecideADialog) {
  const fs::path marker = h.tmp.path() / "allowed-by-a-typed-y";
  auto gate = std::make_shared<ReplyGate>();
  h.provider.enqueue(ScriptedReply().tool_call("c1", "bash", {escalated_touch(marker)}).held_by(gate));
  h.provider.enqueue(ScriptedReply().text("not run"));
  h.provider.enqueue(ScriptedReply().text("the sentence came whole"));
  TuiRun run(h, 80, 24);
  TmuxScreen& t = run.screen();
  ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << run.err();
  t.type("go");
  t.keys({"Enter"});
  ASSERT_TRUE(gate->wait_arrived(1));
  std::string typed = "please also check the logs, ";
  t.type(typed);
  ASSERT_TRUE(t.wait_for("please also check the logs,")) << t.capture();
  gate->open();
  // Typing goes on while the approval opens: a word at a time until it
  // is on screen, then the rest of the sentence.
  for (int i = 0; i < 3000 && t.capture().find("approval required") == std::string::npos; ++i) {
    t.type("and ");
    typed += "and ";
  }
  ASSERT_NE(t.capture().find("approval required"), std::string::npos) << t.capture();
  t.type("okay yes thanks");
  typed += "okay yes thanks";
  ASSERT_TRUE(t.wait_for("okay yes thanks")) << t.capture();
  EXPECT_TRUE(t.wait_for("typing goes to the input line · Tab to answer")) << t.capture();
  EXPECT_FALSE(fs::exists(marker));
  // A pause inside the sentence does not hand the keys over: the draft
  // holds the dialog, and the "y" of "yes" goes on into it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  t.type(" yes, go on");
  typed += " yes, go on";
  ASSERT_TRUE(t.wait_for("thanks yes, go on")) << t.capture();
  EXPECT_TRUE(t.wait_for("Tab to answer")) << t.capture();
  EXPECT_FALSE(fs::exists(marker));
  // Tab turns to the dialog; it is denied.
  t.keys({"Tab"});
  ASSERT_TRUE(t.wait_for("y allow")) << t.capture();
  EXPECT_FALSE(fs::exists(marker));
  t.type("n");
  ASSERT_TRUE(t.wait_for("not run")) << t.capture();
  EXPECT_FALSE(fs::exists(marker));
  // The sentence was kept whole in the input line: Enter sends it.
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("the sentence came whole")) << t.capture();
  EXPECT_NE(h.turn_bodies().back().find(typed), std::string::npos) << h.turn_bodies().back();
  run.quit();
}

// Two approvals in one step, "y" pressed twice: the first is allowed, the
// second dialog, opened under the second "y", allows nothing until it was
// on screen for its own moment. A bidirectional override in a command is
// shown, not obeyed.
TEST_F(TuiProcess, TwoApprovalsInARowTakeTheirOwnKeys) {
  const fs::path first = h.tmp.path() / "first-marker";
  const fs::path second = h.tmp.path() / "second-marker";
  h.provider.enqueue(ScriptedReply()
                         .tool_call("c1", "bash", {escalated_touch(first, " # \u202e reversed")})
                         .tool_call("c2", "bash", {escalated_touch(second, " # \u202e reversed")}));
  h.provider.enqueue(ScriptedReply().text("both were asked"));
  TuiRun run(h, 80, 24);
  TmuxScreen& t = run.screen();
  ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << run.err();
  t.type("mark both");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("y allow")) << t.capture();
  EXPECT_NE(t.capture().find("# <U+202E>"), std::string::npos) << t.capture();
  t.type("yy");
  ASSERT_TRUE(eventually([&] { return fs::exists(first) || fs::exists(second); }));
  const fs::path& allowed = fs::exists(first) ? first : second;
  const fs::path& other = fs::exists(first) ? second : first;
  ASSERT_TRUE(t.wait_for("touch " + other.string())) << t.capture();
  EXPECT_TRUE(t.wait_for("approval required · call 2 of this step")) << t.capture();
  // The second "y" went to the input line, which now holds the dialog.
  ASSERT_TRUE(t.wait_for("Tab to answer")) << t.capture();
  EXPECT_EQ(input_line(t.capture()), "y") << t.capture();
  EXPECT_FALSE(fs::exists(other));
  t.keys({"Tab"});
  ASSERT_TRUE(t.wait_for("y allow")) << t.capture();
  t.type("n");
  ASSERT_TRUE(t.wait_for("both were asked")) << t.capture();
  EXPECT_TRUE(fs::exists(allowed));
  EXPECT_FALSE(fs::exists(other));
  run.quit();
}

// "Read to the end" means every line was drawn: End jumps over the lines
// of a 79-line command, so "y" allows nothing until they were paged
// through; a dialog too small to show the tool with its command allows
// nothing until it is drawn larger.
TEST_F(TuiProcess, EndDoesNotReadWhatItJumpsOverAndACutDialogAllowsNothing) {
  const fs::path long_marker = h.tmp.path() / "long-marker";
  const fs::path cut_marker = h.tmp.path() / "cut-marker";
  std::string command;
  for (int i = 1; i <= 78; ++i) command += "echo step-" + std::to_string(i) + "\n";
  command += "touch " + long_marker.string();
  h.provider.enqueue(ScriptedReply().tool_call(
      "c1", "bash",
      {json::to_string(json::Value(json::Object{{"command", command},
                                                {"sandbox_permissions", "danger-full-access"},
                                                {"justification", "a long script"}}))}));
  h.provider.enqueue(ScriptedReply().text("ran the long one"));
  h.provider.enqueue(ScriptedReply().tool_call("c2", "bash", {escalated_touch(cut_marker)}));
  h.provider.enqueue(ScriptedReply().text("ran the cut one"));
  TuiRun run(h, 80, 24);
  TmuxScreen& t = run.screen();
  ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << run.err();
  t.type("run the script");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("read line")) << t.capture();
  t.keys({"End"});
  ASSERT_TRUE(t.wait_for("touch " + long_marker.string())) << t.capture();
  expect_goldens_at(t, "run_approval_after_end", {{80, 24}, {40, 15}});
  t.resize(80, 24);
  ASSERT_TRUE(t.wait_for("touch " + long_marker.string())) << t.capture();
  t.type("y");
  ASSERT_TRUE(t.wait_for("on before allowing")) << t.capture();
  EXPECT_FALSE(fs::exists(long_marker));
  for (int i = 0; i < 40 && t.capture().find("y allow") == std::string::npos; ++i) {
    const std::string before = t.capture();
    t.keys({"PageUp"});
    (void)t.wait_until([&](const std::string& s) { return s != before; }, std::chrono::seconds(5));
  }
  ASSERT_TRUE(t.wait_for("y allow")) << t.capture();
  t.type("y");
  ASSERT_TRUE(t.wait_for("ran the long one")) << t.capture();
  EXPECT_TRUE(fs::exists(long_marker));

  t.type("now the short one");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("y allow")) << t.capture();
  t.resize(20, 6);
  ASSERT_TRUE(t.wait_for("enlarge · n deny")) << t.capture();
  expect_goldens_at(t, "run_approval_cut", {{20, 6}});
  t.type("y");
  ASSERT_TRUE(t.wait_for("enlarge · n deny")) << t.capture();
  EXPECT_FALSE(fs::exists(cut_marker));
  t.resize(80, 24);
  ASSERT_TRUE(t.wait_for("y allow")) << t.capture();
  t.type("y");
  ASSERT_TRUE(t.wait_for("ran the cut one")) << t.capture();
  EXPECT_TRUE(fs::exists(cut_marker));
  run.quit();
}

// Two questions of one choice each send the option the user chose for
// it, marked on screen as chosen.
TEST_F(TuiProcess, TwoQuestionsSendTheChosenOptions) {
  h.provider.enqueue(ScriptedReply().tool_call(
      "c1", "ask_user_question",
      {R"({"questions":[{"id":"colour","question":"Which colour?","options":[{"label":"red"},{"label":"blue"},{"label":"green"}]},)"
       R"({"id":"size","question":"Which size?","options":[{"label":"small"},{"label":"large"}]}]})"}));
  h.provider.enqueue(ScriptedReply().text("answered both"));
  TuiRun run(h, 80, 24);
  TmuxScreen& t = run.screen();
  ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << run.err();
  t.type("ask me twice");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("Enter choose")) << t.capture();
  t.keys({"Down"});
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("(•) blue")) << t.capture();
  t.keys({"Down"});
  expect_goldens_at(t, "run_questions_chosen", {{80, 24}, {40, 15}});
  t.resize(80, 24);
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("answered both")) << t.capture();
  const std::string answer = tool_result(h.turn_bodies().back(), "c1");
  EXPECT_NE(answer.find(R"("id":"colour","selected":["blue"])"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("id":"size","selected":["large"])"), std::string::npos) << answer;
  run.quit();
}

// A prompt sent during a turn waits in the queue, after the reply; Esc
// twice interrupts the turn with a draft in the input line and keeps it;
// the queued prompt then waits for the user, and a new prompt waits with
// it until the user sends it.
TEST_F(TuiProcess, EscTwiceKeepsTheDraftAndQueuedPromptsWaitAfterTheInterrupt) {
  h.provider.enqueue(ScriptedReply().text("thinking about it").stall());
  h.provider.enqueue(ScriptedReply().text("the queued one ran"));
  TuiRun run(h, 80, 24);
  TmuxScreen& t = run.screen();
  ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << run.err();
  t.type("slow one");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("thinking about it")) << t.capture();
  t.type("queued one");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("⧗ queued: queued one")) << t.capture();
  EXPECT_EQ(t.capture().find("queued one"), t.capture().rfind("queued one")) << t.capture();
  t.type("a draft");
  t.keys({"Escape"});
  ASSERT_TRUE(t.wait_for("Esc again")) << t.capture();
  t.keys({"Escape"});
  ASSERT_TRUE(t.wait_for("⏹ interrupted")) << t.capture();
  ASSERT_TRUE(t.wait_for("⧗ waiting: queued one")) << t.capture();
  EXPECT_EQ(input_line(t.capture()), "a draft") << t.capture();
  expect_goldens_at(t, "run_interrupted_waiting", {{80, 24}, {40, 15}, {20, 6}});
  t.resize(80, 24);
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("waiting since the interrupt: Enter on an empty line sends")) << t.capture();
  EXPECT_EQ(input_line(t.capture()), "a draft") << t.capture();
  t.keys({"C-u"});
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("the queued one ran")) << t.capture();
  EXPECT_NE(h.turn_bodies().back().find("queued one"), std::string::npos);
  EXPECT_EQ(h.turn_bodies().back().find("a draft"), std::string::npos);
  run.quit();
}

// A home where no provider can answer says so from the first screen, and
// the prompt that then fails does not name the session.
TEST_F(TuiProcess, AColdStartSaysThatNoProviderIsSetUpAndItsFailedPromptNamesNothing) {
  h.env.clear();  // the route's key is not set
  TuiRun run(h, 80, 24);
  TmuxScreen& t = run.screen();
  ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << run.err();
  ASSERT_TRUE(t.wait_for("no model provider is set up")) << t.capture();
  expect_goldens_at(t, "run_cold_start", {{80, 24}, {40, 15}});
  // A prompt that fails for want of a provider does not become the title.
  t.resize(80, 24);
  ASSERT_TRUE(redrawn_at(t, 80)) << t.capture();
  t.type("hello from a cold start");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("⚠")) << t.capture();
  t.type("/title");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("this session has no title yet")) << t.capture();
  const std::string screen = t.capture();
  EXPECT_EQ(screen.substr(0, screen.find('\n')).find("hello"), std::string::npos) << screen;
  t.keys({"C-d"});
  EXPECT_EQ(run.exit_status(), 0) << run.err();
}

// The smaller things of a working day, each on screen: a long tool output
// says what it leaves out, an edit shows its change, verbose reasoning
// keeps every word at 40 columns, /title alone tells the title, and a
// long title leaves the connection state in view.
TEST_F(TuiProcess, TheDetailsOfATurnOnScreen) {
  fs::create_directories(h.workspace);
  std::ofstream(h.workspace / "five.txt") << "one\ntwo\nthree\nfour\nfive\n";
  h.provider.enqueue(ScriptedReply().tool_call("c1", "read", {R"({"file_path":"five.txt"})"}));
  h.provider.enqueue(ScriptedReply().tool_call("c2", "read", {R"({"file_path":"notes.txt"})"}));
  h.provider.enqueue(ScriptedReply().tool_call(
      "c3", "edit", {R"({"file_path":"notes.txt","old_string":"remember the milk","new_string":"remember the bread"})"}));
  const std::string reasoning =
      "first I looked at every line of the notes and then at the five numbers before deciding the-last-word";
  h.provider.enqueue(ScriptedReply().reasoning(reasoning).text("all done"));
  TuiRun run(h, 40, 15);
  TmuxScreen& t = run.screen();
  ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << run.err();
  t.type("look and edit");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("all done")) << t.capture();
  ASSERT_TRUE(t.wait_until([](const std::string& s) { return !std::regex_search(s, std::regex(kSpinner)); }));
  t.resize(80, 40);
  ASSERT_TRUE(redrawn_at(t, 80)) << t.capture();
  ASSERT_TRUE(t.wait_for("+ remember the bread")) << t.capture();
  EXPECT_NE(t.capture().find("- remember the milk"), std::string::npos) << t.capture();
  EXPECT_TRUE(std::regex_search(t.capture(), std::regex("… [0-9]+ more lines? \\(Ctrl\\+O\\)"))) << t.capture();
  t.resize(40, 15);
  ASSERT_TRUE(redrawn_at(t, 40)) << t.capture();
  t.keys({"C-o"});
  // Every word of it on screen, none cut at the edge (the "|" of each
  // line set aside).
  EXPECT_TRUE(t.wait_until([&](const std::string& s) {
    std::string words = without_spaces(s);
    std::erase(words, '|');
    std::erase(words, '\n');
    return words.find(without_spaces(reasoning)) != std::string::npos;
  })) << t.capture();
  t.keys({"C-o"});
  t.type("/title");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("title: Files")) << t.capture();
  t.type("/title A title far longer than forty columns can ever show");
  t.keys({"Enter"});
  EXPECT_TRUE(t.wait_until([](const std::string& s) {
    const std::string status = s.substr(0, s.find('\n'));
    return status.find("A title far") != std::string::npos && status.find("● connected") != std::string::npos;
  })) << t.capture();
  run.quit();
}

// Started in the user's home folder, the first screen says what the agent
// may change there and how to choose a folder, and a key does not clear it.
TEST_F(TuiProcess, AWorkspaceThatIsTheHomeFolderIsSaidOnTheFirstScreen) {
  TuiRun run(h, 80, 24, {}, {{"HOME", h.workspace.string()}});
  TmuxScreen& t = run.screen();
  ASSERT_TRUE(t.wait_for("is your home")) << t.capture() << run.err();
  // Whole, remedy and all, wrapped at 80 columns.
  const std::string whole = "the workspace " + h.workspace.string() +
                            " is your home folder: the agent may change the home's folders and files";
  const auto said = [&](const std::string& screen) {
    std::string joined;
    for (char c : screen) {
      if (c != ' ' && c != '\n') joined += c;
    }
    return joined.find(without_spaces(whole)) != std::string::npos &&
           joined.find(without_spaces("start brelm tui in its folder")) != std::string::npos;
  };
  EXPECT_TRUE(t.wait_until(said)) << t.capture();
  // A key does not take it away.
  t.type("x");
  ASSERT_TRUE(t.wait_until([](const std::string& screen) { return input_line(screen) == "x"; })) << t.capture();
  EXPECT_TRUE(said(t.capture())) << t.capture();
  run.quit();
}

// Text from the model is drawn with a bidirectional override shown, not
// obeyed: the terminal never receives U+202E.
TEST_F(TuiProcess, ABidirectionalOverrideInAReplyIsDrawnEscaped) {
  h.provider.enqueue(ScriptedReply().text("safe \u202e txet desrever"));
  TuiRun run(h, 80, 24);
  TmuxScreen& t = run.screen();
  ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << run.err();
  t.type("say it");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("safe <U+202E> txet desrever")) << t.capture();
  EXPECT_EQ(t.capture().find("\u202e"), std::string::npos) << t.capture();
  run.quit();
}

// Typing that starts the moment an escalated approval opens decides
// nothing: its keys, the "y" of "everything" among them, all reach the
// input line, and the dialog says how to answer it. Tab then "y" allows.
// Waits until the status line names the session by its title (the title
// is asked for beside the first turn), not by the start of its id.
bool titled(TmuxScreen& t) {
  static const std::regex by_title(R"(^ Y-Lorn  [A-Z])");
  return t.wait_until([](const std::string& s) { return std::regex_search(s, by_title); });
}

TEST_F(TuiProcess, TypingFromTheOpeningOfADialogDecidesNothingAndTabThenYAllows) {
  const fs::path marker = h.tmp.path() / "allowed-after-tab";
  h.provider.enqueue(ScriptedReply().tool_call("c1", "bash", {escalated_touch(marker)}));
  h.provider.enqueue(ScriptedReply().text("ran after the tab"));
  TuiRun run(h, 80, 24);
  TmuxScreen& t = run.screen();
  ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << run.err();
  t.type("go");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("approval required")) << t.capture();
  const std::string sentence = "please check everything, then stop";
  t.type(sentence);
  ASSERT_TRUE(t.wait_for(sentence)) << t.capture();
  ASSERT_TRUE(t.wait_for("Tab to answer")) << t.capture();
  EXPECT_EQ(input_line(t.capture()), sentence) << t.capture();
  EXPECT_FALSE(fs::exists(marker));
  t.keys({"Tab"});
  ASSERT_TRUE(t.wait_for("y allow")) << t.capture();
  t.type("y");
  ASSERT_TRUE(t.wait_for("ran after the tab")) << t.capture();
  EXPECT_TRUE(fs::exists(marker));
  // The sentence stayed in the input line, whole.
  EXPECT_EQ(input_line(t.capture()), sentence) << t.capture();
  run.quit();
}

// A question that opens while a prompt is typed: the prompt's Enter, after
// a pause, sends the prompt (it waits queued), never an answer. Tab then
// Enter answers with the option the user chose.
TEST_F(TuiProcess, AQuestionOpenedDuringATypedPromptIsNotAnsweredByItsEnter) {
  auto gate = std::make_shared<ReplyGate>();
  h.provider.enqueue(ScriptedReply()
                         .tool_call("c1", "ask_user_question",
                                    {R"({"questions":[{"id":"q","question":"Which colour?","options":[{"label":"red"},{"label":"blue"}]}]})"})
                         .held_by(gate));
  h.provider.enqueue(ScriptedReply().text("the question was answered"));
  h.provider.enqueue(ScriptedReply().text("the prompt ran after it"));
  TuiRun run(h, 80, 24);
  TmuxScreen& t = run.screen();
  ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << run.err();
  t.type("ask me");
  t.keys({"Enter"});
  ASSERT_TRUE(gate->wait_arrived(1));
  t.type("and then look at the tests");
  ASSERT_TRUE(t.wait_for("and then look at the tests")) << t.capture();
  gate->open();
  ASSERT_TRUE(t.wait_for("Which colour?")) << t.capture();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("⧗ queued: and then look at the tests")) << t.capture();
  EXPECT_NE(t.capture().find("Which colour?"), std::string::npos) << t.capture();
  EXPECT_EQ(h.turn_bodies().size(), 1u);  // nothing answered: no next step
  t.keys({"Tab"});
  ASSERT_TRUE(t.wait_for("Enter choose")) << t.capture();
  t.keys({"Down"});
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("the prompt ran after it")) << t.capture();
  const std::vector<std::string> bodies = h.turn_bodies();
  ASSERT_GE(bodies.size(), 3u);
  EXPECT_NE(tool_result(bodies[bodies.size() - 2], "c1").find(R"("selected":["blue"])"), std::string::npos)
      << bodies[bodies.size() - 2];
  EXPECT_NE(bodies.back().find("and then look at the tests"), std::string::npos);
  run.quit();
}

// A turn that stalls on "working on it" (the reply a test enqueues first),
// `prompts` queued during it, then Esc twice: they wait for the user.
bool leave_waiting(TmuxScreen& t, const std::vector<std::string>& prompts) {
  t.type("slow one");
  t.keys({"Enter"});
  if (!t.wait_for("working on it")) return false;
  for (const std::string& p : prompts) {
    t.type(p);
    t.keys({"Enter"});
    if (!t.wait_for("⧗ queued: " + p)) return false;
  }
  t.keys({"Escape"});
  t.keys({"Escape"});
  return t.wait_for("⧗ waiting: " + prompts.back());
}

// The session picker opened and closed again: the server answered a call
// (the session list) made after what came before.
bool picker_opened_and_closed(TmuxScreen& t) {
  t.type("/sessions");
  t.keys({"Enter"});
  if (!t.wait_for("Esc cancel")) return false;
  t.keys({"Escape"});
  return t.wait_until([](const std::string& s) { return s.find("Esc cancel") == std::string::npos; });
}

// A terminal UI at 80x24 where "prompt-one", "prompt-two" and
// "prompt-three" were left waiting behind a stalled turn and then sent by
// Enter on an empty line; the provider answers them with `replies`. None
// when they did not come to wait.
std::unique_ptr<TuiRun> send_three_waiting(ScriptedHome& h, const std::vector<ScriptedReply>& replies) {
  h.provider.enqueue(ScriptedReply().text("working on it").stall());
  for (const ScriptedReply& r : replies) h.provider.enqueue(r);
  auto run = std::make_unique<TuiRun>(h, 80, 24);
  TmuxScreen& t = run->screen();
  if (!t.wait_for("● connected") || !leave_waiting(t, {"prompt-one", "prompt-two", "prompt-three"})) {
    ADD_FAILURE() << t.capture() << run->err();
    return nullptr;
  }
  t.keys({"Enter"});
  return run;
}

// Three prompts left waiting by an interrupt, sent by Enter on an empty
// line, run in the order typed, each as a turn of its own, and nothing
// is reported wrong.
TEST_F(TuiProcess, ThreeWaitingPromptsSentByEnterRunInOrderAsThreeTurns) {
  std::unique_ptr<TuiRun> sent = send_three_waiting(
      h, {ScriptedReply().text("one is done"), ScriptedReply().text("two is done"), ScriptedReply().text("three is done")});
  ASSERT_TRUE(sent);
  TuiRun& run = *sent;
  TmuxScreen& t = run.screen();
  ASSERT_TRUE(t.wait_for("three is done")) << t.capture();
  const std::vector<std::string> bodies = h.turn_bodies();
  ASSERT_GE(bodies.size(), 4u);
  const std::vector<std::string> last(bodies.end() - 3, bodies.end());
  const char* prompts[] = {"prompt-one", "prompt-two", "prompt-three"};
  for (std::size_t turn = 0; turn < 3; ++turn) {
    for (std::size_t p = 0; p < 3; ++p) {
      EXPECT_EQ(last[turn].find(prompts[p]) != std::string::npos, p <= turn) << turn << " " << prompts[p];
    }
  }
  EXPECT_EQ(t.capture().find("no longer pending"), std::string::npos) << t.capture();
  run.quit();
}

// Waiting prompts are sent one at a time and those not sent stay waiting
// on the server: a new prompt meanwhile waits in the input line, and a
// quit while the first one's turn runs leaves the other two waiting, in order, for `tui -c`, where nothing sends them until
// Enter, which sends them in order as turns of their own.
TEST_F(TuiProcess, WaitingPromptsNotSentYetOutliveAQuitInTheMiddle) {
  {
    std::unique_ptr<TuiRun> sent = send_three_waiting(
        h, {ScriptedReply().text("one is running").stall(), ScriptedReply().text("two is done"),
            ScriptedReply().text("three is done")});
    ASSERT_TRUE(sent);
    TmuxScreen& t = sent->screen();
    ASSERT_TRUE(t.wait_for("one is running")) << t.capture();
    // A new prompt in the middle stays in the input line, and the notice
    // tells that the sending is under way, not how to start it.
    t.type("a new one");
    t.keys({"Enter"});
    ASSERT_TRUE(t.wait_for("sending the waiting prompts, one turn each")) << t.capture();
    EXPECT_EQ(t.capture().find("Enter on an empty line sends"), std::string::npos) << t.capture();
    EXPECT_EQ(input_line(t.capture()), "a new one") << t.capture();
    sent->quit();
  }
  const std::size_t asked = h.turn_bodies().size();
  TuiRun resumed(h, 80, 24, {"-c"});
  TmuxScreen& t = resumed.screen();
  ASSERT_TRUE(t.wait_for("⧗ waiting: prompt-three")) << t.capture() << resumed.err();
  const std::string screen = t.capture();
  ASSERT_NE(screen.find("⧗ waiting: prompt-two"), std::string::npos) << screen;
  EXPECT_LT(screen.find("⧗ waiting: prompt-two"), screen.find("⧗ waiting: prompt-three")) << screen;
  EXPECT_EQ(screen.find("waiting: prompt-one"), std::string::npos) << screen;
  // Still unsent once the server answered a call made after the resume.
  ASSERT_TRUE(picker_opened_and_closed(t)) << t.capture();
  EXPECT_EQ(h.turn_bodies().size(), asked);
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("three is done")) << t.capture();
  const std::vector<std::string> bodies = h.turn_bodies();
  ASSERT_EQ(bodies.size(), asked + 2);
  EXPECT_NE(bodies[asked].find("prompt-two"), std::string::npos) << bodies[asked];
  EXPECT_EQ(bodies[asked].find("prompt-three"), std::string::npos) << bodies[asked];
  EXPECT_NE(bodies[asked + 1].find("prompt-three"), std::string::npos) << bodies[asked + 1];
  EXPECT_EQ(t.capture().find("no longer pending"), std::string::npos) << t.capture();
  t.keys({"C-c"});
  t.keys({"C-c"});
  EXPECT_EQ(resumed.exit_status(), 0) << resumed.err();
}

// A prompt left waiting stays waiting: across a switch to a new session
// and back, and across a quit and `tui -c`, it is neither sent nor
// merged into the next prompt; Enter sends it alone.
TEST_F(TuiProcess, AWaitingPromptSurvivesASwitchAndAResumeUnsent) {
  h.provider.enqueue(ScriptedReply().text("working on it").stall());
  h.provider.enqueue(ScriptedReply().text("the waiting one ran"));
  {
    TuiRun run(h, 80, 24);
    TmuxScreen& t = run.screen();
    ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << run.err();
    ASSERT_TRUE(leave_waiting(t, {"the waiting prompt"})) << t.capture();
    ASSERT_TRUE(titled(t)) << t.capture();  // the picker tells it apart
    t.type("/new");
    t.keys({"Enter"});
    ASSERT_TRUE(t.wait_until([](const std::string& s) { return s.find("working on it") == std::string::npos; }))
        << t.capture();
    EXPECT_EQ(t.capture().find("the waiting prompt"), std::string::npos) << t.capture();
    t.type("/sessions");
    t.keys({"Enter"});
    ASSERT_TRUE(t.wait_for("slow one")) << t.capture();
    const std::string picker = t.capture();
    if (picker.find("(this session)") < picker.find("slow one")) t.keys({"Down"});
    t.keys({"Enter"});
    ASSERT_TRUE(t.wait_for("working on it")) << t.capture();
    ASSERT_TRUE(t.wait_for("⧗ waiting: the waiting prompt")) << t.capture();
    // A new prompt waits in the input line; it is not merged.
    t.type("a new prompt");
    t.keys({"Enter"});
    ASSERT_TRUE(t.wait_for("waiting since the interrupt")) << t.capture();
    EXPECT_EQ(input_line(t.capture()), "a new prompt") << t.capture();
    t.keys({"C-u"});
    run.quit();
  }
  const std::size_t asked = h.turn_bodies().size();
  TuiRun resumed(h, 80, 24, {"-c"});
  TmuxScreen& t = resumed.screen();
  ASSERT_TRUE(t.wait_for("⧗ waiting: the waiting prompt")) << t.capture() << resumed.err();
  // Still waiting once the server answered a call made after the resume.
  ASSERT_TRUE(picker_opened_and_closed(t)) << t.capture();
  EXPECT_NE(t.capture().find("⧗ waiting: the waiting prompt"), std::string::npos) << t.capture();
  EXPECT_EQ(h.turn_bodies().size(), asked);
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("the waiting one ran")) << t.capture();
  EXPECT_NE(h.turn_bodies().back().find("the waiting prompt"), std::string::npos);
  EXPECT_EQ(h.turn_bodies().back().find("a new prompt"), std::string::npos);
  t.keys({"C-c"});
  t.keys({"C-c"});
  EXPECT_EQ(resumed.exit_status(), 0) << resumed.err();
}

// An approval held while the user types is never lost: /help typed then
// closes back onto it; /new keeps it with its session (the status line
// says a session waits) and back through /sessions it is shown, named,
// and answerable; a paste meanwhile lands in the input line; Ctrl+L
// redraws the dialog.
TEST_F(TuiProcess, AHeldApprovalComesBackAfterHelpAndASwitch) {
  const fs::path marker = h.tmp.path() / "allowed-after-coming-back";
  auto gate = std::make_shared<ReplyGate>();
  h.provider.enqueue(ScriptedReply().tool_call("c1", "bash", {escalated_touch(marker)}).held_by(gate));
  h.provider.enqueue(ScriptedReply().text("allowed at last"));
  TuiRun run(h, 80, 24);
  TmuxScreen& t = run.screen();
  ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << run.err();
  t.type("mark it");
  t.keys({"Enter"});
  ASSERT_TRUE(gate->wait_arrived(1));
  t.type("/help");
  gate->open();
  ASSERT_TRUE(t.wait_for("approval required")) << t.capture();
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("Ctrl+C ×2")) << t.capture();
  t.keys({"Escape"});
  ASSERT_TRUE(t.wait_for("approval required")) << t.capture();
  // A paste goes to the input line, whatever the dialog.
  t.tmux({"set-buffer", "pasted yes"});
  t.tmux({"paste-buffer", "-p"});
  ASSERT_TRUE(t.wait_for("pasted yes")) << t.capture();
  EXPECT_EQ(input_line(t.capture()), "pasted yes") << t.capture();
  t.keys({"C-u"});
  ASSERT_TRUE(titled(t)) << t.capture();
  t.type("/new");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("a session waits for an approval")) << t.capture();
  EXPECT_EQ(t.capture().find("approval required"), std::string::npos) << t.capture();
  t.type("/sessions");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("mark it")) << t.capture();
  const std::string picker = t.capture();
  if (picker.find("(this session)") < picker.find("mark it")) t.keys({"Down"});
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("approval required")) << t.capture();
  EXPECT_FALSE(fs::exists(marker));
  t.keys({"C-l"});
  ASSERT_TRUE(t.wait_for("approval required")) << t.capture();
  ASSERT_TRUE(t.wait_for("y allow")) << t.capture();
  t.type("y");
  ASSERT_TRUE(t.wait_for("allowed at last")) << t.capture();
  EXPECT_TRUE(fs::exists(marker));
  run.quit();
}

// The status line's note that a session switched away from waits for an
// approval is the server's word: once another client interrupts that
// session's turn, which settles the approval, the note goes.
TEST_F(TuiProcess, TheNoteOfAnApprovalWaitingElsewhereGoesWhenItIsSettledThere) {
  const std::string token = "awaiting-token-3c9a";
  const fs::path marker = h.tmp.path() / "never-allowed";
  auto gate = std::make_shared<ReplyGate>();
  h.provider.enqueue(ScriptedReply().tool_call("c1", "bash", {escalated_touch(marker)}).held_by(gate));
  TuiRun run(h, 80, 24, {}, {{"Y_LORN_BIN", token_wrapper(h, token)}});
  TmuxScreen& t = run.screen();
  ASSERT_TRUE(t.wait_for("● connected")) << t.capture() << run.err();
  std::optional<SecondClient> other = SecondClient::of(t, token);
  ASSERT_TRUE(other) << t.capture();
  t.type("mark it");
  t.keys({"Enter"});
  ASSERT_TRUE(gate->wait_arrived(1));
  const json::Value listed = other->rpc("session/list", json::Object{});
  ASSERT_EQ(listed.find("items")->as_array().size(), 1u) << json::to_string(listed);
  const std::string session = listed.find("items")->as_array()[0].find("session_id")->as_string();
  // Typed before the dialog opens: the draft keeps its Enter from it.
  t.type("/new");
  gate->open();
  ASSERT_TRUE(t.wait_for("approval required")) << t.capture();
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("a session waits for an approval")) << t.capture();
  (void)other->rpc("session/cancel", json::Object{{"session_id", json::Value(session)}});
  ASSERT_TRUE(t.wait_until([](const std::string& s) { return s.find("a session waits") == std::string::npos; }))
      << t.capture();
  EXPECT_FALSE(fs::exists(marker));
  run.quit();
}

}  // namespace
}  // namespace brelm::testing
