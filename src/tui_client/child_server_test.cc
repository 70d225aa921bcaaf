// The child server against fake children: shell scripts started in place
// of `brelm serve` (through Y_LORN_BIN), each printing what a child may
// print before its ready line, dying early, or hanging.
#include "tui_client/child_server.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>


#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/test_support.h"
#include "base/test_files.h"
#include "log/capture.h"
#include "tui_client/http_client.h"
#include "tui_client/test_support.h"

namespace brelm::tui_client {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The token contains a marker word that the first test looks for in the captured events. The pid
// is made up and differs from that of the script.
constexpr std::string_view kReady =
    R"({"event":"ready","host":"127.0.0.1","pid":77,"port":4242,"token":"tok-SECRET-43",)"
    R"("url":"http://127.0.0.1:4242/?token=tok-SECRET-43","version":"0.3.0"})";

// Once seen gone, a process stays gone: asking again could meet another
// process that took its pid in the meantime.
bool eventually_gone(pid_t pid) {
  // Up to 6000 polls 10 ms apart, about a minute. This bounds a failing test; a passing one
  // returns at the first poll that finds the process gone.
  for (int i = 0; i < 6000; ++i) {
    if (base::test::process_gone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Turns coroutines into blocking calls and runs them against scripts in a temporary folder. `run`,
// `rt` and `capture` come from the base fixture.
class ChildServerTest : public testing::ClientTest {
 protected:
  // A fake child: `body` runs under sh with $DIR set to the test's folder.
  ChildOptions fake(std::string_view body) {
    // The file name is the same for each call, so a test that needs two children writes the second
    // script only when the first child is done.
    const fs::path script =
        dir.write("fake-brelm", "#!/bin/sh\nDIR='" + dir.path().string() + "'\n" + std::string(body));
    // Without the execute permission the script could not be started as a program.
    fs::permissions(script, fs::perms::owner_all);
    ChildOptions options;
    options.home = dir / "home";
    // Starts from the full environment because the scripts need PATH to find commands such as
    // sleep.
    options.env = process::current_environment();
    (*options.env)["Y_LORN_BIN"] = script.string();
    // An upper bound for slow machines; a child that prints its ready line at once is returned at
    // once.
    options.ready_timeout = 20s;
    return options;
  }

  base::Result<ChildServer, ClientError> spawn(ChildOptions options) {
    return run(spawn_child_server(rt.executor(), std::move(options)));
  }

  std::vector<log::CapturedEvent> child_lines() const {
    std::vector<log::CapturedEvent> out;
    for (auto& e : capture.events()) {
      // Leaves out the spawn's own events, such as "child server ready", which carry a different
      // target.
      if (e.target == "tui::child") out.push_back(e);
    }
    return out;
  }

  base::test::TempDir dir;
};

TEST_F(ChildServerTest, ReadyLineAfterOtherOutputIsReadAndNeverLogged) {
  // The arguments are written to a file before the ready line is printed, so the file is complete
  // once spawn() returns. The final exec lets sleep take over the shell's pid, which keeps the
  // child alive under the pid checked below.
  auto child = spawn(fake("echo \"$@\" > \"$DIR/args\"\necho hello\necho '{\"not\":\"ready\"}'\n"
                          "echo '" + std::string(kReady) + "'\necho after >&2\nexec sleep 1000\n"));
  ASSERT_TRUE(child) << child.error().chain();
  EXPECT_EQ(child->ready().host, "127.0.0.1");
  EXPECT_EQ(child->ready().port, 4242);
  EXPECT_EQ(child->ready().pid, 77u);
  EXPECT_EQ(child->ready().token, "tok-SECRET-43");
  EXPECT_EQ(base::test::read_file(dir / "args"),
            "serve --port 0 --host 127.0.0.1 --lifetime-stdin --for-tui --home " +
                (dir / "home").string() + "\n");
  // Taken now because `child` is moved from before the last check.
  const pid_t pid = *child->pid();
  // The stderr line arrives on its own relay: wait for it.
  for (int i = 0; i < 6000 && child_lines().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  auto lines = child_lines();
  // Four lines went to standard output and standard error together; the ready line is the one
  // missing from the log.
  ASSERT_EQ(lines.size(), 3u);
  std::vector<std::pair<std::string, std::string>> seen;
  for (auto& e : lines) {
    EXPECT_EQ(e.level, log::Level::debug);
    seen.emplace_back(*e.field("pipe"), *e.field("line"));
  }
  // Two relays log independently, so the order between the pipes is not fixed; sorting makes the
  // comparison stable.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"stderr", "after"}, {"stdout", "hello"}, {"stdout", R"({"not":"ready"})"}}));
  // Goes over all captured events, not just the relayed lines, so the spawn's own "ready" event is
  // covered as well.
  for (auto& e : capture.events()) {
    for (auto& f : e.fields) EXPECT_EQ(f.value.text().find("SECRET"), std::string::npos);
  }
  { ChildServer released = std::move(*child); }  // release: the group is killed
  EXPECT_TRUE(eventually_gone(pid));
}

// Lines that are not the ready line are skipped; the wait goes on.
TEST_F(ChildServerTest, OnlyAStrictReadyLineCounts) {
  // Each entry misses in one way: a required key absent, a port of 65536 (one above the 16-bit
  // range), text after the object, a repeated key, a wrong type, a pid of 4294967296 (one above
  // the 32-bit range), or no object at all.
  const char* skipped[] = {
      R"({"host":"h"})",
      R"({"port":1})",
      R"({"host":"h","port":65536})",
      R"({"host":"h","port":1} x)",
      R"({"host":"h","port":1,"host":"h"})",
      R"({"host":"h","port":1.0})",
      R"({"host":"h","port":"1"})",
      R"({"host":"h","port":-1})",
      R"({"host":null,"port":1})",
      R"({"host":"h","port":1,"pid":4294967296})",
      R"({"host":"h","port":1,"token":7})",
      R"(["h",1])",
      R"(null)",
  };
  std::string body;
  // All of them go ahead of the good line in one script. If one were accepted, spawn() would
  // return early with other values and the comparison below would fail.
  for (const char* line : skipped) body += "echo '" + std::string(line) + "'\n";
  // Spaces around the object and an unknown key are accepted, and host and port alone are enough.
  body += "echo '  {\"host\":\"::1\",\"port\":9,\"extra\":[1]}  '\nexec sleep 1000\n";
  auto child = spawn(fake(body));
  ASSERT_TRUE(child) << child.error().chain();
  protocol::ReadyLine expected;
  expected.host = "::1";
  expected.port = 9;
  EXPECT_EQ(child->ready(), expected);  // pid 0, token and url empty
  // An IPv6 host has to be put in brackets in a URL, or its colons would run into the port.
  EXPECT_EQ(http_base_url(child->ready().host, child->ready().port), "http://[::1]:9");
}

TEST_F(ChildServerTest, ChildThatEndsOrHangsBeforeReady) {
  struct Case {
    std::string name;
    std::string body;
    std::chrono::milliseconds deadline;
    std::string text;
    std::string cause;
  };
  // In "exit 3" the word on standard output must not appear in the cause, and the blanks after
  // "indent" are trimmed. The signal case prints nothing, so its cause is empty. The 300 ms
  // deadline keeps the hanging cases short.
  const Case cases[] = {
      {"exit 3", "echo starting\necho 'config.yaml: line 2: bad indent  ' >&2\nexit 3\n", 20s,
       "child brelm serve exited before ready (code 3)", "config.yaml: line 2: bad indent"},
      {"signal", "kill -9 $$\n", 20s, "child brelm serve exited before ready (code -1)", ""},
      {"silent", "sleep 1000 & echo $! > \"$DIR/grandchild\"\nsleep 1000\n", 300ms,
       "child server did not become ready within 300ms", ""},
      {"stdout closed", "sleep 1000 & echo $! > \"$DIR/grandchild\"\nexec >&-\nsleep 1000\n",
       300ms, "child server did not become ready within 300ms", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file of the previous case; otherwise the check at the end would read an old pid.
    fs::remove(dir / "grandchild");
    ChildOptions options = fake(c.body);
    options.ready_timeout = c.deadline;
    auto child = spawn(options);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().text, c.text);
    EXPECT_EQ(child.error().cause, c.cause);
    if (fs::exists(dir / "grandchild")) {
      // The background sleep shares the script's process group, so it goes away only if the whole
      // group is killed, not just the child. stoi() stops at the line feed after the number.
      const pid_t grandchild = std::stoi(base::test::read_file(dir / "grandchild"));
      EXPECT_TRUE(eventually_gone(grandchild)) << "the group outlived the deadline";
    }
  }
}

TEST_F(ChildServerTest, ConfigAndSettingsOnlyWhenGiven) {
  ChildOptions options;
  options.home = "/h";
  EXPECT_EQ(child_args(options), (std::vector<std::string>{"serve", "--port", "0", "--host",
                                                           "127.0.0.1", "--lifetime-stdin",
                                                           "--for-tui", "--home", "/h"}));
  options.config = "/c.yaml";
  options.settings = "/s.yaml";
  EXPECT_EQ(child_args(options),
            (std::vector<std::string>{"serve", "--port", "0", "--host", "127.0.0.1",
                                      "--lifetime-stdin", "--for-tui", "--home", "/h", "--config",
                                      "/c.yaml",
                                      "--settings", "/s.yaml"}));
  options.config.reset();
  auto args = child_args(options);
  // With the config gone again, the settings pair must still come last and intact: the two options
  // do not depend on each other.
  EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()),
            (std::vector<std::string>{"--settings", "/s.yaml"}));
}

TEST_F(ChildServerTest, BinaryIsTheVariableThenBesideThenAboveThenPath) {
  // With this path "beside" means app/bin and "above" means app.
  const fs::path self = dir / "app/bin/tui";
  dir.write("app/bin/tui", "");
  dir.write("named", "");
  fs::create_directories(dir / "a-directory");
  struct Case {
    std::string var;  // "" = unset
    bool beside;      // app/bin/brelm exists
    bool above;       // app/brelm exists
    std::string expected;
  };
  const std::string named = (dir / "named").string();
  const std::string beside = (dir / "app/bin/brelm").string();
  const std::string above = (dir / "app/brelm").string();
  // One row for each step of the search. The directory and the missing path show that a variable
  // that names no regular file is passed over rather than reported.
  const Case cases[] = {
      {named, true, true, named},
      {(dir / "a-directory").string(), true, true, beside},
      {(dir / "missing").string(), false, true, above},
      {"", false, false, "brelm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.var);
    // Both candidates are removed first, so a file from an earlier row cannot answer for this one.
    fs::remove(beside);
    fs::remove(above);
    if (c.beside) dir.write("app/bin/brelm", "");
    if (c.above) dir.write("app/brelm", "");
    process::Environment env;
    if (!c.var.empty()) env["Y_LORN_BIN"] = c.var;
    EXPECT_EQ(brelm_binary(env, self), c.expected);
  }
  ChildOptions options;
  options.home = dir / "home";
  // A program given outright skips the search, so a missing file ends in a spawn error instead of
  // falling back to another binary.
  options.program = (dir / "missing").string();
  auto child = spawn(options);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().text, "failed to spawn child brelm serve");
  EXPECT_NE(child.error().cause, "");
}

TEST_F(ChildServerTest, StopEndsAnObedientChildAndKillsADeafOne) {
  {
    // The script blocks in `read` until stop() writes its line, then stores what it got and exits
    // by itself. `read` strips the line feed and `echo` adds it back, so the file equals the bytes
    // sent.
    auto child = spawn(fake("echo '{\"host\":\"h\",\"port\":1}'\nread line\n"
                            "echo \"$line\" > \"$DIR/control\"\nexit 0\n"));
    ASSERT_TRUE(child) << child.error().chain();
    auto stopped = run(child->stop(20s));
    EXPECT_TRUE(stopped) << stopped.error().chain();
    EXPECT_EQ(base::test::read_file(dir / "control"), "{\"type\":\"shutdown\"}\n");
    EXPECT_FALSE(child->pid());
  }
  // Checked between the two halves because events pile up in one capture: the single warning
  // expected at the end must then come from the second child.
  for (auto& e : capture.events()) EXPECT_NE(e.level, log::Level::warn) << e.message;
  {
    // sleep does not read its input, so the shutdown line has no effect and the 200 ms run out.
    // The background process shows that the kill reaches the group.
    auto child = spawn(fake("sleep 1000 & echo $! > \"$DIR/grandchild\"\n"
                            "echo '{\"host\":\"h\",\"port\":1}'\nexec sleep 1000\n"));
    ASSERT_TRUE(child) << child.error().chain();
    auto stopped = run(child->stop(200ms));
    EXPECT_TRUE(stopped) << stopped.error().chain();
    EXPECT_FALSE(child->pid());
    EXPECT_TRUE(eventually_gone(std::stoi(base::test::read_file(dir / "grandchild"))));
  }
  std::vector<log::CapturedEvent> warns;
  for (auto& e : capture.events()) {
    if (e.level == log::Level::warn) warns.push_back(e);
  }
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].target, "tui::client::spawn");
  EXPECT_EQ(warns[0].message, "child server did not exit in grace period; killing");
  EXPECT_EQ(warns[0].field("grace_ms"), "200");
}

TEST_F(ChildServerTest, LinesThatAreNotUtf8AreLoggedAndTheRelayGoesOn) {
  // Octal 377 is the byte 0xFF, which cannot occur in UTF-8. "later" is printed after the ready
  // line, so it is logged only if the relay outlives the closed channel.
  auto child = spawn(fake("printf 'a\\377b\\n'\necho next\necho '{\"host\":\"h\",\"port\":1}'\n"
                          "echo later\nexec sleep 1000\n"));
  ASSERT_TRUE(child) << child.error().chain();
  for (int i = 0; i < 6000 && child_lines().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  std::vector<std::string> lines;
  for (auto& e : child_lines()) lines.push_back(*e.field("line"));
  // No sorting is needed, as one relay logs one pipe in order. The literal is split because "b" is
  // a hex digit and would otherwise be read as part of the escape before it.
  EXPECT_EQ(lines, (std::vector<std::string>{"a\xEF\xBF\xBD" "b", "next", "later"}));
}

}  // namespace
}  // namespace brelm::tui_client
