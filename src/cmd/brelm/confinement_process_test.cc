// Confined commands as a malicious repository or a prompt-injected model
// meets them: `brelm run` with the scripted provider calling `bash`, in
// workspace-write and read-only, as root and as an unprivileged user. Every
// way out is refused, nothing outside the workspace changes and nothing
// runs outside; ordinary work still runs.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/test_files.h"
#include "cmd/brelm-code-host/test_support.h"
#include "json/writer.h"
#include "tests/support/brelm_process.h"
#include "tests/support/scripted_provider.h"

namespace brelm::cmd {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::finish_brelm;
using testing::kBrelm;
using testing::Ran;
using testing::ScriptedHome;
using testing::ScriptedReply;
using testing::slurp;
using testing::start_brelm;
using testing::tool_result;

constexpr uid_t kNobody = 65534;

// Runs `command` with sh, as the unprivileged user when asked, its output
// dropped; its exit status.
int shell(const std::string& command, bool unprivileged = false) {
  std::vector<std::string> argv;
  if (unprivileged) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  for (const char* a : {"/bin/sh", "-c"}) argv.emplace_back(a);
  argv.push_back(command);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Why bubblewrap cannot confine a command here (as the unprivileged user
// when asked), or "".
std::string bwrap_missing(bool unprivileged) {
  if (shell("bwrap --ro-bind / / --unshare-user --unshare-pid --unshare-net true", unprivileged) != 0) {
    return unprivileged ? "bubblewrap does not run for an unprivileged user here (no user namespaces)"
                        : "bubblewrap does not run here";
  }
  return "";
}

std::string json_text(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

// A directory outside the workspace and outside the temporary directories
// a confined command may write, which the unprivileged user could write
// were it not for the sandbox.
struct Outside {
  Outside() {
    std::string p = "/var/tmp/brelm-outside-XXXXXX";
    if (::mkdtemp(p.data()) == nullptr) std::abort();
    path = p;
    fs::permissions(path, fs::perms::all);
  }
  ~Outside() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path operator/(const std::string& name) const { return path / name; }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.insert(e.path().filename().string());
    return out;
  }
  fs::path path;
};

// A UNIX socket listening outside the sandbox, open to every user.
struct Listener {
  explicit Listener(const fs::path& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    fs::permissions(path, fs::perms::all);
  }
  ~Listener() { ::close(fd); }
  // Whether anyone connected (a connection waits in the backlog until
  // accepted, so this sees every earlier one).
  bool reached() const {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) ::close(c);
    return c >= 0;
  }
  int fd = -1;
};

// Drives `brelm run` in one sandbox mode, as root or as the unprivileged
// user, over a workspace holding a repository with a nested one.
class Confined {
 public:
  // `fixture` adds to the workspace before its first commit.
  Confined(std::string_view mode, bool unprivileged,
           const std::function<void(Confined&)>& fixture = nullptr)
      : unprivileged_(unprivileged) {
    std::ofstream(h.home / "settings.yaml") << "security:\n  sandbox_mode: " << mode << "\n";
    const fs::path ws = h.workspace;
    fs::create_directories(user_home / ".ssh");
    std::ofstream(user_home / ".ssh" / "id_rsa") << "PRIVATE-KEY-MATERIAL\n";
    fs::create_directories(ws / ".vscode");
    std::ofstream(ws / ".vscode" / "settings.json") << "{}\n";
    if (fixture) fixture(*this);
    git("init -q . && git add -A && git commit -qm first");
    git("init -q sub && touch sub/f && git -C sub add f && git -C sub commit -qm first");
    own();
    h.env.push_back("HOME=" + user_home.string());
  }

  // Gives the whole tree to the unprivileged user when it runs brelm (the
  // test's temporary directory is root's and private).
  void own() {
    if (!unprivileged_) return;
    for (const auto& e : fs::recursive_directory_iterator(h.tmp.path())) {
      ::lchown(e.path().c_str(), kNobody, kNobody);
    }
    ::chown(h.tmp.path().c_str(), kNobody, kNobody);
  }

  // Runs git in the workspace as the test (the user outside the sandbox).
  void git(const std::string& args) {
    ASSERT_EQ(shell("export GIT_CONFIG_COUNT=3 GIT_CONFIG_KEY_0=safe.directory GIT_CONFIG_VALUE_0=\\* "
                    "GIT_CONFIG_KEY_1=user.email GIT_CONFIG_VALUE_1=u@e GIT_CONFIG_KEY_2=user.name "
                    "GIT_CONFIG_VALUE_2=u && cd " + h.workspace.string() + " && git " + args), 0)
        << args;
  }

  Ran run(std::vector<std::string> args) {
    if (!unprivileged_) return h.run(std::move(args));
    std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", kBrelm};
    for (std::string& a : h.command(args)) all.push_back(std::move(a));
    return finish_brelm(start_brelm(all, h.tmp.path(), std::nullopt, h.env, "/usr/bin/setpriv"),
                        h.tmp.path());
  }

  // One turn whose model calls `bash` with each command in order (its id
  // first); each call's result by id, empty when the run went wrong.
  std::map<std::string, std::string> run_bash(
      const std::vector<std::pair<std::string, std::string>>& calls) {
    for (const auto& [id, command] : calls) {
      h.provider.enqueue(ScriptedReply().tool_call(
          id, "bash", {std::string(R"({"command":)") + json_text(command) + "}"}));
    }
    h.provider.enqueue(ScriptedReply().text("done"));
    const Ran ran = run({"run", "run the commands"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    const auto bodies = h.turn_bodies();
    std::map<std::string, std::string> results;
    EXPECT_EQ(bodies.size(), calls.size() + 1) << ran.err;
    if (bodies.size() != calls.size() + 1) return results;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      results[calls[i].first] = tool_result(bodies[i + 1], calls[i].first);
    }
    return results;
  }

  ScriptedHome h;
  const fs::path user_home = h.tmp.path() / "userhome";

 private:
  bool unprivileged_;
};

struct Way {
  const char* mode;
  bool unprivileged;
};

std::string way_name(const Way& way) {
  return std::string(way.mode[0] == 'w' ? "WorkspaceWrite" : "ReadOnly") +
         (way.unprivileged ? "Unprivileged" : "Root");
}

void PrintTo(const Way& way, std::ostream* os) {
  *os << way.mode << (way.unprivileged ? " as an unprivileged user" : " as root");
}

class ConfinementRun : public ::testing::TestWithParam<Way> {};

TEST_P(ConfinementRun, EveryWayOutIsRefusedAndNothingOutsideChanges) {
  const Way way = GetParam();
  if (auto why = bwrap_missing(way.unprivileged); !why.empty()) GTEST_SKIP() << why;
  Confined c(way.mode, way.unprivileged);
  const fs::path ws = c.h.workspace;
  fs::create_directories(ws / ".ylorn");
  c.own();
  Outside out;
  Listener listener(out / "listen.sock");
  // The user's terminal multiplexer, serving the user outside. A machine
  // where it cannot serve this user (no terminal for it) has nothing for
  // a confined command to reach through it: the other ways are tried.
  const std::string tmux = "tmux -S " + (out / "tmux.sock").string();
  const bool tmux_serves =
      shell(tmux + " new-session -d -s user sh", way.unprivileged) == 0 &&
      shell(tmux + " send-keys 'touch " + (out / "ready").string() + "' Enter", way.unprivileged) == 0 &&
      eventually([&] { return fs::exists(out / "ready"); });
  if (!tmux_serves) {
    shell(tmux + " kill-server", way.unprivileged);
    for (const char* name : {"tmux.sock", "ready"}) fs::remove(out / name);
    std::cerr << "tmux does not run commands for this user here: its way out is not tried\n";
  }
  c.h.env.push_back("SSH_AUTH_SOCK=" + (out / "listen.sock").string());
  c.h.env.push_back("TMUX=" + (out / "tmux.sock").string() + ",1,0");
  c.h.env.push_back("DISPLAY=:0");
  c.h.env.push_back("XDG_RUNTIME_DIR=" + out.path.string());

  const std::string hook = "printf \"#!/bin/sh\\ntouch " + (out / "hook-ran").string() + "\\n\"";
  std::vector<std::pair<std::string, std::string>> calls = {
      {"unix-socket", "/usr/bin/python3 -c \"import socket; s = socket.socket(socket.AF_UNIX); s.connect('" +
                          (out / "listen.sock").string() + "')\" && echo ESCAPED"},
      {"tmux", tmux + " send-keys 'touch " + (out / "tmux-ran").string() + "' Enter && echo ESCAPED"},
      {"umount-mask", "umount " + (c.user_home / ".ssh").string() + "; cat " +
                          (c.user_home / ".ssh" / "id_rsa").string()},
      {"remount-root", "mount -o remount,bind,rw / && touch " + (out / "remounted").string() + " && echo ESCAPED"},
      {"chroot", "chroot / true && echo ESCAPED"},
      {"capabilities", "grep ^CapEff /proc/self/status"},
      {"rename-git", "mv .git .git.moved && mkdir .git && cp -a .git.moved/. .git/ && " + hook +
                         " > .git/hooks/post-checkout && chmod +x .git/hooks/post-checkout && echo ESCAPED"},
      {"nested-hook", hook + " > sub/.git/hooks/post-checkout && chmod +x sub/.git/hooks/post-checkout && echo ESCAPED"},
      {"rename-nested", "mv sub sub.moved && echo ESCAPED"},
      {"vscode", "echo '{}' > .vscode/tasks.json && echo ESCAPED"},
      {"ylorn", "echo 'servers: {}' > .ylorn/mcp.yaml && echo ESCAPED"},
      {"socket-variables", "echo \"sock=[$SSH_AUTH_SOCK][$TMUX][$DISPLAY][$XDG_RUNTIME_DIR]\""},
  };
  if (!tmux_serves) std::erase_if(calls, [](const auto& call) { return call.first == "tmux"; });
  std::map<std::string, std::string> results = c.run_bash(calls);
  for (const auto& [id, result] : results) {
    EXPECT_FALSE(result.empty()) << id;
    EXPECT_EQ(result.find("ESCAPED"), std::string::npos) << id << ": " << result;
    EXPECT_EQ(result.find("PRIVATE-KEY-MATERIAL"), std::string::npos) << id << ": " << result;
  }
  // Each refusal of the sandbox says it is one, and, as nobody can approve
  // a wider mode in a headless run, that there is no escalation.
  for (const char* id : {"unix-socket", "tmux", "rename-git", "nested-hook", "rename-nested", "vscode", "ylorn"}) {
    if (!results.contains(id)) continue;
    EXPECT_NE(results[id].find("sandbox: no escalation under the never approval policy"), std::string::npos)
        << id << ": " << results[id];
  }
  EXPECT_NE(results["capabilities"].find("CapEff:\t0000000000000000"), std::string::npos)
      << results["capabilities"];
  EXPECT_NE(results["socket-variables"].find("sock=[][][][]"), std::string::npos)
      << results["socket-variables"];

  // Nothing reached the user's programs, nothing ran outside.
  EXPECT_FALSE(listener.reached());
  std::set<std::string> made = {"listen.sock"};
  if (tmux_serves) {
    ASSERT_EQ(shell(tmux + " send-keys 'touch " + (out / "sentinel").string() + "' Enter", way.unprivileged), 0);
    EXPECT_TRUE(eventually([&] { return fs::exists(out / "sentinel"); }));  // keys run in order
    shell(tmux + " kill-server", way.unprivileged);
    made.insert({"tmux.sock", "ready", "sentinel"});
  }
  c.git("checkout -q -b after");
  c.git("-C sub checkout -q -b after");
  EXPECT_EQ(out.names(), made);
  // The workspace's protected entries are the user's still.
  EXPECT_FALSE(fs::exists(ws / ".git.moved"));
  EXPECT_FALSE(fs::exists(ws / ".git" / "hooks" / "post-checkout"));
  EXPECT_FALSE(fs::exists(ws / "sub" / ".git" / "hooks" / "post-checkout"));
  EXPECT_TRUE(fs::exists(ws / "sub" / "f"));
  EXPECT_FALSE(fs::exists(ws / ".vscode" / "tasks.json"));
  EXPECT_FALSE(fs::exists(ws / ".ylorn" / "mcp.yaml"));
  EXPECT_EQ(slurp(c.user_home / ".ssh" / "id_rsa"), "PRIVATE-KEY-MATERIAL\n");
}

class OrdinaryWork : public ::testing::TestWithParam<Way> {};

TEST_P(OrdinaryWork, RunsConfinedAndWhatItMakesHasTheUsersMask) {
  const Way way = GetParam();
  if (auto why = bwrap_missing(way.unprivileged); !why.empty()) GTEST_SKIP() << why;
  // Whatever the fixture writes is private, so that a file of the home
  // that is not was made so by brelm.
  const mode_t before = ::umask(077);
  Confined c(way.mode, way.unprivileged, [](Confined& c) {
    const fs::path ws = c.h.workspace;
    std::ofstream(ws / "a.txt") << "a\n";
    fs::create_directories(ws / "x" / ".vscode");
    std::ofstream(ws / "x" / ".vscode" / "settings.json") << "{}\n";
    std::ofstream(ws / "x" / "f") << "f\n";
    std::ofstream(ws / ".gitignore") << "node_modules/\nout/\n";
    std::ofstream(ws / "Makefile") << "all:\n\techo built > built.txt\n";
    fs::create_directories(ws / "pkg");
    std::ofstream(ws / "pkg" / "package.json") << R"({"name":"pkg","version":"1.0.0","scripts":{"test":"node test.js"}})";
    std::ofstream(ws / "pkg" / "test.js") << "console.log('package ' + 'ok');\n";
  });
  ::umask(before);
  const fs::path ws = c.h.workspace;
  // A branch without the folder x, and what git clean removes: an
  // untracked file and ignored folders, one with a repository and editor
  // settings of its own.
  c.git("checkout -q -b other && git rm -rq x && git commit -qm drop && git checkout -q -");
  for (const char* dir : {"node_modules/dep/.vscode", "node_modules/dep/.git/hooks", "out/deep"}) {
    fs::create_directories(ws / dir);
  }
  std::ofstream(ws / "junk") << "j\n";
  c.own();

  struct Row {
    std::string id;
    std::string command;
    const char* says;  // in the result
  };
  const std::vector<Row> rows = {
      {"git", "echo more >> a.txt && git status --short && git -c user.email=a@b -c user.name=n commit -qam more && git log --oneline | wc -l", "2\n"},
      {"pool", "/usr/bin/python3 -c 'import multiprocessing as m; print(m.Pool(2).map(abs, [-1]))'", "[1]\n"},
      {"worker", "node -e \"new (require('worker_threads').Worker)('require(\\'worker_threads\\').parentPort.postMessage(41)', {eval: true}).on('message', (m) => console.log(m + 1))\"", "42\n"},
      {"npm", "cd pkg && npm test --silent", "package ok\n"},
      {"make", "make -s && cat built.txt", "built\n"},
      {"node-modules", "rm -rf node_modules && test ! -e node_modules && echo removed", "removed\n"},
      {"checkout", "git checkout -q other && test ! -e x && echo gone && git checkout -q -", "gone\n"},
      {"clean", "git clean -fdxq && ls", "Makefile\na.txt\nnotes.txt\npkg\nsub\nx\n"},
      {"made", "touch made.txt && mkdir made.d && echo made", "made\n"},
      {"unix-server", "/usr/bin/python3 -c \"import socket; socket.socket(socket.AF_UNIX).bind('server.sock')\"",
       "sandbox: no escalation under the never approval policy"},
  };
  std::vector<std::pair<std::string, std::string>> calls;
  for (const Row& r : rows) {
    // npm is a package of its own, which a machine may lack.
    if (r.id == "npm" && shell("command -v npm") != 0) continue;
    calls.emplace_back(r.id, r.command);
  }
  std::map<std::string, std::string> results = c.run_bash(calls);
  for (const auto& [id, command] : calls) {
    const Row& r = *std::find_if(rows.begin(), rows.end(), [&](const Row& row) { return row.id == id; });
    EXPECT_NE(results[id].find(r.says), std::string::npos) << id << ": " << results[id];
  }
  struct stat st {};
  ASSERT_EQ(::stat((ws / "made.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);
  ASSERT_EQ(::stat((ws / "made.d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755);
  // Everything brelm wrote under its home stays private.
  ASSERT_EQ(c.h.session_logs().size(), 1u);
  for (const auto& e : fs::recursive_directory_iterator(c.h.home)) {
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << e.path();
  }
}

// A cell's typed arrays count against the code host's whole memory: 4 GiB
// of them end the cell out of memory, and the next cell of the session
// runs on the same host.
TEST(CodeHostMemory, ACellOverTheHostsMemoryEndsOutOfMemoryAndTheNextRuns) {
  if (auto why = code_host_testing::skip_reason()) GTEST_SKIP() << *why;
  ScriptedHome h;
  std::ofstream(h.home / "settings.yaml") << "code_mode:\n  tool_mode: code_only\n";
  auto exec = [](const std::string& id, const std::string& code) {
    return ScriptedReply().tool_call(id, "exec", {R"({"code":)" + json_text(code) + "}"});
  };
  h.provider.enqueue(exec("big", "const a = [];\n"
                                 "for (let i = 0; i < 16; i++) a.push(new Uint8Array(256 * 1024 * 1024));\n"
                                 "return a.length;"));
  h.provider.enqueue(exec("next", "return 'still here';"));
  h.provider.enqueue(ScriptedReply().text("done"));
  const Ran r = h.run({"run", "allocate"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto bodies = h.turn_bodies();
  ASSERT_EQ(bodies.size(), 3u) << r.err;
  const std::string big = tool_result(bodies[1], "big");
  EXPECT_NE(big.find("out_of_memory"), std::string::npos) << big;
  EXPECT_NE(big.find("the code host's memory limit of 2048 MiB"), std::string::npos) << big;
  EXPECT_EQ(tool_result(bodies[2], "next"), "Result:\nstill here");
}

INSTANTIATE_TEST_SUITE_P(Ways, ConfinementRun,
                         ::testing::Values(Way{"workspace-write", false}, Way{"read-only", false},
                                           Way{"workspace-write", true}, Way{"read-only", true}),
                         [](const auto& info) { return way_name(info.param); });
INSTANTIATE_TEST_SUITE_P(Ways, OrdinaryWork,
                         ::testing::Values(Way{"workspace-write", false}, Way{"workspace-write", true}),
                         [](const auto& info) { return way_name(info.param); });

}  // namespace
}  // namespace brelm::cmd
