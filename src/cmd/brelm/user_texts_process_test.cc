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
using testing::slurp;
using testing::TmuxScreen;

std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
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
void expect_true_prompt(const std::string& prompt, const std::string& surface_line) {
  ASSERT_FALSE(prompt.empty());
  EXPECT_EQ(prompt.find("Web GUI"), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("http://"), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("web_search"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("/tmp (also $TMPDIR) is a private temporary folder"), std::string::npos)
      << prompt;
  EXPECT_NE(prompt.find(surface_line), std::string::npos) << prompt;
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
    expect_true_prompt(prompt_with(h, "from-run"), "one-shot command-line run");
  }
  {
    SCOPED_TRACE("stdio");
    // The host keeps its input open until the turn's request came.
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    const fs::path scratch = h.tmp.path() / "stdio";
    fs::create_directories(scratch);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(in[0], 0);
      const int out = ::open((scratch / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open((scratch / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::close(in[0]);
      ::close(in[1]);
      std::vector<std::string> args = h.command({"stdio"});
      testing::exec_brelm(args, h.env);
    }
    ::close(in[0]);
    const std::string lines =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"cwd":"","provider":"scripted-api","model":"m"}})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"session/prompt","params":{"session_id":"s","content_blocks":[{"type":"text","text":"from-stdio"}]}})"
        "\n";
    ASSERT_EQ(::write(in[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    const bool came = request_came(h, "from-stdio");
    ::close(in[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(came) << slurp(scratch / "out") << slurp(scratch / "err");
    expect_true_prompt(prompt_with(h, "from-stdio"), "embeds Y-Lorn over its SDK");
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
    expect_true_prompt(prompt_with(h, "from-serve"), "connected to the Y-Lorn server's API");
  }
  if (term::testing::have_tmux()) {
    SCOPED_TRACE("tui");
    std::string script = "cd " + shell_quoted(h.workspace.string()) + "\n";
    for (const auto& [name, value] : h.child_environment()) {
      if (name == "TERM" || name == "TMUX" || name == "COLUMNS" || name == "LINES") continue;
      if (name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") !=
          std::string::npos) {
        continue;
      }
      script += "export " + name + "=" + shell_quoted(value) + "\n";
    }
    script += shell_quoted(kBrelm) + " --home " + shell_quoted(h.home.string()) + " tui 2> " +
              shell_quoted((h.tmp.path() / "tui-err").string()) + "\nexec cat\n";
    const fs::path file = h.tmp.path() / "tui.sh";
    std::ofstream(file) << script;
    TmuxScreen t(100, 30, "exec sh " + shell_quoted(file.string()));
    ASSERT_TRUE(t.wait_for("connected")) << t.capture();
    t.type("from-tui");
    t.keys({"Enter"});
    ASSERT_TRUE(request_came(h, "from-tui")) << t.capture();
    expect_true_prompt(prompt_with(h, "from-tui"), "through the Y-Lorn terminal UI");
    ASSERT_TRUE(t.wait_for("answer from-tui")) << t.capture();
    t.keys({"C-c"});
    t.keys({"C-c"});
  }
}

}  // namespace
}  // namespace brelm::cmd
