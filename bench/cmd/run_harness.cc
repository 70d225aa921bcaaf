#include "run_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>


extern char** environ;

namespace brelm::bench {

namespace fs = std::filesystem;

namespace {

// `spawn`, the child leading a process group of its own when `own_group`
// (so that a run past its deadline is ended with everything it started).
Child spawn_child(const std::vector<std::string>& argv, bool pipe_out,
                  const std::vector<std::string>& extra_env, bool pipe_in, bool own_group) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int in_fds[2] = {-1, -1};
  // The parent's ends are close-on-exec: a later child must not hold them
  // (a server whose stdin stays open elsewhere never sees its end).
  if (pipe_in) {
    if (::pipe2(in_fds, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_adddup2(&actions, in_fds[0], 0);
    posix_spawn_file_actions_addclose(&actions, in_fds[1]);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int fds[2] = {-1, -1};
  if (pipe_out) {
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  std::vector<std::string> env_store;
  // An extra entry replaces the inherited one of its name.
  auto named = [](std::string_view entry) { return entry.substr(0, entry.find('=') + 1); };
  for (char** e = environ; *e != nullptr; ++e) {
    const bool replaced = std::any_of(extra_env.begin(), extra_env.end(), [&](const std::string& x) {
      return named(x) == named(*e);
    });
    if (!replaced) env_store.emplace_back(*e);
  }
  for (const auto& e : extra_env) env_store.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  Child child;
  if (posix_spawn(&child.pid, args[0], &actions, &attr, args.data(), envp.data()) != 0) {
    std::abort();
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (pipe_out) {
    ::close(fds[1]);
    child.out = fds[0];
  }
  if (pipe_in) {
    ::close(in_fds[0]);
    child.in = in_fds[1];
  }
  return child;
}

// How long a run of `run_to_end` or `peak_rss_kib` may take:
// BRELM_BENCH_RUN_SECONDS, else two minutes (a 120-step turn takes a few
// seconds; a profiler's wrap may need the variable).
std::chrono::seconds run_deadline() {
  const char* v = std::getenv("BRELM_BENCH_RUN_SECONDS");
  return std::chrono::seconds(v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 120);
}

// Reads the child's standard output to its end into `out` and reaps it.
// A child (or one it started, holding the pipe) still running at the
// deadline has its process group killed, and the run is said on stderr:
// a command that hangs fails its benchmark instead of holding the bench
// run, and the measuring cores, for good.
rusage drain_and_reap(const Child& child, std::string& out, int* status, const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + run_deadline();
  const auto left_ms = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(left.count(), 0));
  };
  bool late = false;
  char buf[4096];
  while (!late) {
    pollfd p{child.out, POLLIN, 0};
    const int ready = ::poll(&p, 1, left_ms());
    if (ready == 0) {
      late = true;
      break;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const ssize_t n = ::read(child.out, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  int st = 0;
  rusage usage{};
  // The output ended; the exit follows, within what is left of the time.
  while (!late && ::wait4(child.pid, &st, WNOHANG, &usage) == 0) {
    if (left_ms() == 0) {
      late = true;
      break;
    }
    ::usleep(1000);
  }
  if (late) {
    std::fprintf(stderr, "bench: %s still running after %llds: killed\n", what.c_str(),
                 static_cast<long long>(run_deadline().count()));
    ::kill(-child.pid, SIGKILL);
    ::wait4(child.pid, &st, 0, &usage);
    st = W_EXITCODE(0, SIGKILL);
  }
  ::close(child.out);
  if (status != nullptr) *status = st;
  return usage;
}

}  // namespace

Child spawn(const std::vector<std::string>& argv, bool pipe_out,
            const std::vector<std::string>& extra_env, bool pipe_in) {
  return spawn_child(argv, pipe_out, extra_env, pipe_in, false);
}

rusage reap(const Child& child, int* status) {
  int st = 0;
  rusage usage{};
  if (child.in >= 0) ::close(child.in);
  ::wait4(child.pid, &st, 0, &usage);
  if (child.out >= 0) ::close(child.out);
  if (status != nullptr) *status = st;
  return usage;
}

namespace {

// `argv` behind the BRELM_BENCH_WRAP command, if any.
std::vector<std::string> wrapped(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  if (const char* wrap = std::getenv("BRELM_BENCH_WRAP"); wrap != nullptr && *wrap != '\0') {
    std::istringstream words(wrap);
    for (std::string w; words >> w;) out.push_back(w);
    if (!out.empty() && out.front().find('/') == std::string::npos) out.front() = on_path(out.front());
  }
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace

long peak_rss_kib(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                  bool* exited_0) {
  std::vector<std::string> probed{RSS_PROBE};
  for (std::string& a : wrapped(argv)) probed.push_back(std::move(a));
  Child child = spawn_child(probed, true, extra_env, false, true);
  std::string text;
  int status = 0;
  drain_and_reap(child, text, &status, argv.front());
  if (exited_0 != nullptr) *exited_0 = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return text.empty() ? -1 : std::atol(text.c_str());
}

RunResult run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  RunResult r;
  const auto start = std::chrono::steady_clock::now();
  Child child = spawn_child(wrapped(argv), true, extra_env, false, true);
  int status = 0;
  const rusage usage = drain_and_reap(child, r.out, &status, argv.front());
  r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  r.cpu_s = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

Spread spread(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.front(), values.back()};
}

BenchHome::BenchHome(testing::WireApi api) : provider(api) {
  char pattern[] = "/tmp/brelm-bench-XXXXXX";
  root = ::mkdtemp(pattern);
  home = root / "home";
  workspace = root / "ws";
  if (!testing::write_scripted_home(home, workspace, provider.base_url(), api)) std::abort();
}

BenchHome::~BenchHome() { fs::remove_all(root); }

std::vector<std::string> BenchHome::run_argv(std::string prompt, const std::string& exe) const {
  return {exe, "--home", home.string(), "--workspace", workspace.string(), "--log-file", "false",
          "run", std::move(prompt)};
}

std::vector<std::string> BenchHome::run_env() { return {"SCRIPTED_API_API_KEY=sk-bench"}; }

void BenchHome::title_reply() {
  provider.when_body_contains("Generate the session title", testing::ScriptedReply().text("Bench"));
}

testing::ScriptedReply tool_call_reply(std::string id, std::string tool, std::string arguments) {
  return testing::ScriptedReply().tool_call(std::move(id), std::move(tool), {std::move(arguments)});
}

std::string on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(at, end - at)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    at = end + 1;
  }
  return program;
}

}  // namespace brelm::bench
