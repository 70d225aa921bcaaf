// The README as a newcomer follows it. Every ```sh block runs, in order,
// in one shell environment that carries what the blocks export: HOME is a
// scratch folder (so `~` and the default home lie in it), the working
// directory a scratch project, and the preset catalogue of that home points
// every route at the scripted provider on loopback (the only change made
// behind the reader's back; the README's own commands do the rest).
//
// How a block runs:
// - `make …` lines are the build this test already is: they are checked
//   against the Makefile, not run, and "$PWD/build/" stands for this
//   build's folder. So are the `make …` commands of the development
//   section, which would run this suite inside itself.
// - `brelm setup`, `brelm tui …` and `brelm serve`, which a person drives
//   or leaves running, stand alone in their block: setup and tui run in a
//   tmux pane, typed into as the README says; serve runs in the background
//   until the README's next heading, and the blocks after it reach it on
//   the port and with the token its ready line gives (`127.0.0.1:8080` and
//   `<token>` in the README).
// - Every other block runs as one `sh -e` script and must succeed; each
//   `brelm run` in it must print the scripted answer.
// Values the reader would fill in are substituted (kSubstitutions); each
// must appear in the README, so that the check follows it when it changes.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "brelm_test_paths.h"
#include "json/value.h"
#include "tests/support/brelm_process.h"
#include "tests/support/scripted_provider.h"
#include "tests/support/tmux_screen.h"
#include "term/test_support.h"

namespace brelm::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAnswer = "Hello from the scripted model.";

struct Block {
  std::string heading;  // the nearest heading above it
  std::string text;     // the lines between the fences
};

// The ```sh blocks of `markdown`, in order.
std::vector<Block> shell_blocks(const std::string& markdown, std::vector<std::string>* headings) {
  std::vector<Block> blocks;
  std::istringstream in(markdown);
  std::string line, heading;
  std::optional<Block> open;
  while (std::getline(in, line)) {
    if (open) {
      if (line == "```") {
        blocks.push_back(std::move(*open));
        open.reset();
      } else {
        open->text += line + "\n";
      }
    } else if (line == "```sh") {
      open = Block{heading, ""};
    } else if (line.starts_with("#")) {
      heading = line;
      headings->push_back(line);
    }
  }
  EXPECT_FALSE(open) << "a ```sh block is not closed";
  return blocks;
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string shell_quoted(std::string_view word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

using Environment = std::map<std::string, std::string>;

std::vector<std::string> env_strings(const Environment& env) {
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Starts `sh <script>` in `dir` with exactly `env`; its streams go to files
// of `scratch` ("out", "err").
pid_t start_script(const fs::path& script, const fs::path& dir, const Environment& env,
                   const fs::path& scratch) {
  const std::vector<std::string> strings = env_strings(env);
  std::vector<char*> envp;
  for (const std::string& s : strings) envp.push_back(const_cast<char*>(s.c_str()));
  envp.push_back(nullptr);
  const std::string out = (scratch / "out").string(), err = (scratch / "err").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int i = ::open("/dev/null", O_RDONLY);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-e"),
                    const_cast<char*>(script.c_str()), nullptr};
    ::execve("/bin/sh", argv, envp.data());
    ::_exit(127);
  }
  return pid;
}

int wait_status(pid_t pid) {
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

// The environment that `env -0` wrote.
Environment read_env0(const std::string& text) {
  Environment env;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    const std::string kv = text.substr(at, end - at);
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    at = end + 1;
  }
  return env;
}

class ReadmeWalkthrough : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!term::testing::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    fs::create_directories(project_);
    std::ofstream(project_ / "notes.txt") << "remember the milk\n";
    // Every built-in route on a closed loopback port, OpenAI's on the
    // scripted provider; a server on a port of the system's choice.
    ASSERT_TRUE(write_loopback_presets(home_));
    std::ofstream(home_ / "presets" / "llm" / "openai.json")
        << R"({"id":"openai","name":"OpenAI","api":"openai-completions","channels":[{"id":"api",)"
           R"("label":"API","base_url":")" + provider_.base_url() +
               R"(","supported_auth":["api_key_env"],"default_auth":"api_key_env"}]})";
    std::ofstream(home_ / "config.yaml") << "server:\n  port: 0\n";
    provider_.set_models({{"gpt-4o"}, {"llama3.2"}});
    for (int i = 0; i < 12; ++i) {
      provider_.when_body_contains(kTitleRequest, ScriptedReply().text("Greeting"));
      provider_.enqueue(ScriptedReply().text(kAnswer));
    }
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view kv(*e);
      const auto eq = kv.find('=');
      if (eq != std::string_view::npos) env_[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
    for (const char* gone : {"Y_LORN_HOME", "Y_LORN_BIN", "XDG_DATA_HOME", "NO_COLOR", "http_proxy",
                             "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      env_.erase(gone);
    }
    env_["HOME"] = (tmp_.path() / "user").string();
  }

  // Runs `command` in a tmux pane with the blocks' environment, in the
  // project; `drive` types into it. The command must then exit 0.
  void in_pane(const std::string& command, const std::function<void(TmuxScreen&)>& drive) {
    const fs::path exit_file = tmp_.path() / "pane-exit";
    fs::remove(exit_file);
    std::string script = "cd " + shell_quoted(project_.string()) + "\n";
    for (const auto& [name, value] : env_) {
      if (name == "TERM" || name == "TMUX" || name == "COLUMNS" || name == "LINES") continue;
      bool plain = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0]));
      for (char c : name) plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
      if (plain) script += "export " + name + "=" + shell_quoted(value) + "\n";
    }
    script += command + " 2> " + shell_quoted((tmp_.path() / "pane-err").string()) + "\n";
    script += "echo exit=$? > " + shell_quoted(exit_file.string()) + "\n";
    const fs::path file = tmp_.path() / "pane.sh";
    std::ofstream(file) << script;
    TmuxScreen t(100, 30, "exec sh " + shell_quoted(file.string()));
    drive(t);
    std::string status;
    EXPECT_TRUE(eventually([&] {
      status = slurp(exit_file);
      return status.ends_with("\n");
    })) << command << "\n" << t.capture();
    EXPECT_EQ(status, "exit=0\n") << command << "\n" << t.capture() << slurp(tmp_.path() / "pane-err");
  }

  void setup_wizard(TmuxScreen& t) {
    ASSERT_TRUE(t.wait_for("Route [1-")) << t.capture();
    std::smatch m;
    const std::string screen = t.capture();
    ASSERT_TRUE(std::regex_search(screen, m, std::regex("([0-9]+)\\. OpenAI — API"))) << screen;
    t.type(m[1].str());
    t.keys({"Enter"});
    ASSERT_TRUE(t.wait_for("The key is stored as OPENAI_API_API_KEY")) << t.capture();
    ASSERT_TRUE(t.wait_for("API key (input hidden")) << t.capture();
    t.type("sk-your-key");
    t.keys({"Enter"});
    ASSERT_TRUE(t.wait_for("Route openai-api is live: gpt-4o, llama3.2")) << t.capture();
  }

  // A prompt typed into the terminal UI and answered; `earlier` must show
  // first (a resumed session's conversation).
  void tui_turn(TmuxScreen& t, const std::string& prompt, const std::string& earlier) {
    ASSERT_TRUE(t.wait_for("connected")) << t.capture();
    if (!earlier.empty()) {
      ASSERT_TRUE(t.wait_for(earlier)) << t.capture();
    }
    const std::size_t answers = occurrences(t.capture(), kAnswer);
    t.type(prompt);
    t.keys({"Enter"});
    ASSERT_TRUE(t.wait_until([&](const std::string& s) {
      return occurrences(s, kAnswer) > answers;
    })) << t.capture();
    t.keys({"C-c"});
    t.keys({"C-c"});
  }

  std::string substituted(std::string text) {
    for (auto& [from, to, used] : substitutions_) {
      for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        if (to.empty()) {
          ADD_FAILURE() << from << " is used before the README's server runs";
          break;
        }
        text.replace(at, from.size(), to);
        used = true;
      }
    }
    return text;
  }

  // Runs a block's script; the environment it leaves is the next block's.
  void run_block(const Block& b) {
    std::string script;
    std::istringstream lines(b.text);
    for (std::string line; std::getline(lines, line);) {
      if (line == "make" || line.starts_with("make ")) {
        const std::string target = line == "make" ? "all" : line.substr(5);
        EXPECT_NE(slurp(fs::path(BRELM_SOURCE_DIR) / "Makefile").find("\n" + target + ":"),
                  std::string::npos)
            << "no Makefile target for: " << line;
        continue;
      }
      script += line + "\n";
    }
    script = substituted(script) + "env -0 > " + shell_quoted((tmp_.path() / "env").string()) + "\n";
    const fs::path file = tmp_.path() / "block.sh";
    std::ofstream(file) << script;
    const int status = wait_status(start_script(file, project_, env_, tmp_.path()));
    const std::string out = slurp(tmp_.path() / "out"), err = slurp(tmp_.path() / "err");
    ASSERT_EQ(status, 0) << b.heading << "\n" << b.text << "--- stdout\n" << out << "--- stderr\n" << err;
    env_ = read_env0(slurp(tmp_.path() / "env"));
    // Every prompt of the block is answered, once: a `brelm run`, and a
    // prompt over the API or the SDK whose answer the block shows.
    EXPECT_EQ(occurrences(out, kAnswer),
              occurrences(b.text, "brelm run") + occurrences(b.text, "session/prompt"))
        << b.text << "--- stdout\n" << out << "--- stderr\n" << err;
    outputs_.push_back(out);
  }

  void start_server(const Block& b) {
    const fs::path file = tmp_.path() / "serve.sh";
    std::ofstream(file) << "exec " << b.text;
    const fs::path scratch = tmp_.path() / "serve";
    fs::create_directories(scratch);
    server_ = start_script(file, project_, env_, scratch);
    std::string ready;
    ASSERT_TRUE(eventually([&] {
      ready = slurp(scratch / "out");
      return ready.ends_with("\n");
    })) << slurp(scratch / "err");
    auto line = json::Value::parse(ready);
    ASSERT_TRUE(line && line->if_object()) << ready;
    const json::Value* port = line->find("port");
    const json::Value* token = line->find("token");
    ASSERT_TRUE(port && token) << ready;
    substitutions_[2].to = "127.0.0.1:" + port->dump();
    substitutions_[3].to = token->as_string();
  }

  void stop_server() {
    if (server_ <= 0) return;
    ::kill(server_, SIGINT);
    EXPECT_EQ(wait_status(server_), 0) << slurp(tmp_.path() / "serve" / "err");
    server_ = 0;
  }

  base::test::TempDir tmp_;
  fs::path home_ = tmp_.path() / "user" / ".local" / "share" / "Y-Lorn" / "brelm";
  fs::path project_ = tmp_.path() / "project";
  ScriptedProvider provider_{WireApi::kChatCompletions};
  Environment env_;
  pid_t server_ = 0;
  std::vector<std::string> outputs_;  // of the plain blocks, in order
  struct Substitution {
    std::string from, to;
    bool used = false;
  };
  std::vector<Substitution> substitutions_{
      {"$PWD/build/", std::string(BRELM_BINARY_DIR) + "/"},
      {"http://gpu-box.lan:11434", provider_.base_url()},
      {"127.0.0.1:8080", ""},  // from the server's ready line
      {"<token>", ""},
      {"cd build\n", "cd " + shell_quoted(BRELM_BINARY_DIR) + "\n"},  // the development section
  };
};

TEST_F(ReadmeWalkthrough, EveryShellBlockRunsAsTheReadmeSays) {
  const std::string readme = slurp(fs::path(BRELM_SOURCE_DIR) / "README.md");
  std::vector<std::string> headings;
  const std::vector<Block> blocks = shell_blocks(readme, &headings);
  ASSERT_FALSE(blocks.empty());

  // The cold home names each route's key variable as the table does.
  {
    const Ran cold = run_brelm({"--workspace", project_.string(), "run", "hi"}, tmp_.path(),
                               std::nullopt, {"HOME=" + env_["HOME"], "XDG_DATA_HOME="});
    EXPECT_EQ(cold.status, 1);
    const std::regex row(R"(\| `([a-z-]+)` \| [^|]+ \| `([A-Z_]+)` \|)");
    std::size_t rows = 0;
    for (std::sregex_iterator it(readme.begin(), readme.end(), row), end; it != end; ++it, ++rows) {
      EXPECT_NE(cold.err.find((*it)[1].str() + ": set " + (*it)[2].str()), std::string::npos)
          << (*it)[0] << "\n" << cold.err;
    }
    EXPECT_GT(rows, 0u);
  }
  // Setup's pointer for scripts names a section the README has.
  {
    const Ran setup = run_brelm({"setup"}, tmp_.path(), "1\n", {"HOME=" + env_["HOME"]});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(setup.err, m, std::regex("README §([0-9.]+)"))) << setup.err;
    EXPECT_NE(std::find_if(headings.begin(), headings.end(),
                           [&](const std::string& h) { return h.starts_with("### " + m[1].str() + " "); }),
              headings.end())
        << "no section " << m[1];
  }

  std::vector<std::string> interactive;
  std::string server_heading;
  for (const Block& b : blocks) {
    SCOPED_TRACE(b.heading);
    if (server_ > 0 && b.heading != server_heading) stop_server();
    std::string command = b.text;
    while (!command.empty() && command.back() == '\n') command.pop_back();
    const bool alone = command.find('\n') == std::string::npos;
    if (command.starts_with("brelm setup") || command.starts_with("brelm tui") ||
        command.starts_with("brelm serve")) {
      ASSERT_TRUE(alone) << "a command a person drives stands alone in its block:\n" << b.text;
      interactive.push_back(command);
      if (command == "brelm setup") {
        in_pane(command, [&](TmuxScreen& t) { setup_wizard(t); });
      } else if (command == "brelm tui") {
        in_pane(command, [&](TmuxScreen& t) { tui_turn(t, "Hello there", ""); });
      } else if (command == "brelm tui -c") {
        in_pane(command, [&](TmuxScreen& t) { tui_turn(t, "And again", "Hello there"); });
      } else if (command == "brelm serve") {
        start_server(b);
        server_heading = b.heading;
      } else {
        ADD_FAILURE() << "no driver for: " << command;
      }
      if (HasFatalFailure()) break;
      continue;
    }
    run_block(b);
    if (HasFatalFailure()) break;
  }
  stop_server();

  // The walkthrough covers what a newcomer needs, and the README's stand-in
  // values were all met.
  EXPECT_EQ(interactive, (std::vector<std::string>{"brelm setup", "brelm tui", "brelm tui -c",
                                                   "brelm serve"}));
  for (const auto& s : substitutions_) EXPECT_TRUE(s.used) << s.from;
  const std::string all = [&] {
    std::string joined;
    for (const auto& o : outputs_) joined += o;
    return joined;
  }();
  for (const char* shown : {"Y-Lorn ", R"({"status":"ok"})", R"("ok":true)", R"("server_info")",
                            R"("id":2)"}) {
    EXPECT_NE(all.find(shown), std::string::npos) << shown << "\n" << all;
  }
  // The development section's listing names the test programs, one path
  // a line, and no object file.
  EXPECT_NE(all.find("\nsrc/yaml/yaml_test\n"), std::string::npos) << all;
  EXPECT_EQ(all.find(".cc.o"), std::string::npos) << all;
  // The development commands, which the suite cannot run inside itself,
  // name targets the Makefile has.
  const std::string makefile = slurp(fs::path(BRELM_SOURCE_DIR) / "Makefile");
  const std::regex make_line(R"((?:\n    |`)make ([a-z][a-z-]*))");
  std::size_t targets = 0;
  for (std::sregex_iterator it(readme.begin(), readme.end(), make_line), end; it != end;
       ++it, ++targets) {
    EXPECT_NE(makefile.find("\n" + (*it)[1].str() + ":"), std::string::npos)
        << "no Makefile target for: " << (*it)[0];
  }
  EXPECT_GT(targets, 0u);
  // The self-hosted route answered, on the URL the README gave it.
  EXPECT_NE(readme.find("brelm run --model ollama-local/"), std::string::npos);
  // The traces printed the SDK host's session (the newest, then by the
  // UUID of its name): its one turn.
  EXPECT_NE(all.find(R"("record_type":"turn_ended")"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("turn_count":1)"), std::string::npos) << all;
}

// `make` ends by naming the executable it built; the dry run's last
// command is that line, and the file it names is this build's executable.
TEST(Makefile, TheBuildEndsByNamingTheExecutable) {
  base::test::TempDir tmp;
  const std::string command = "env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -n --no-print-directory -C " +
                              shell_quoted(BRELM_SOURCE_DIR) +
                              " BUILD=" + shell_quoted(BRELM_BINARY_DIR) + " > " +
                              shell_quoted((tmp.path() / "out").string()) + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << slurp(tmp.path() / "out");
  std::string out = slurp(tmp.path() / "out");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  const std::string last = out.substr(out.rfind('\n') + 1);
  const std::string executable = std::string(BRELM_BINARY_DIR) + "/src/cmd/brelm/brelm";
  EXPECT_EQ(last, "echo \"make: built " + executable + "\"") << out;
  EXPECT_EQ(::access(executable.c_str(), X_OK), 0) << executable;
}

}  // namespace
}  // namespace brelm::testing
