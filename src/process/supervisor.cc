// A supervised command's supervisor after its exec: a small process of its
// own, outside the command's confinement, whose children are the command
// and every orphan of what the command started.

#include "process/internal/supervisor.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "process/internal/live.h"

namespace brelm::process::internal {
namespace {

constexpr int kLifeline = 3;

// Kills and reaps every child there is, until none is left: what a
// killed one had started comes to us as it dies, for the next round. A
// process with SIGKILL pending forks no more, so each round ends all that
// the last one left; the bound is for a tree that cannot be listed.
void end_all(pid_t command, int& status, bool& ended) {
  auto reaped = [&](pid_t pid, int st) {
    if (pid == command) {
      status = st;
      ended = true;
    }
  };
  for (int round = 0; round < 10'000; ++round) {
    std::vector<pid_t> kids;
    try {
      kids = own_children();
    } catch (const std::exception&) {
      // Out of memory: listed again in the next round.
    }
    // Our children, unreaped: their pids are theirs still.
    for (const pid_t pid : kids) ::kill(pid, SIGKILL);
    for (const pid_t pid : kids) {
      int st = 0;
      pid_t got;
      while ((got = ::waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
      }
      if (got == pid) reaped(pid, st);
    }
    // Those the listing missed, ended already.
    bool more = false;
    for (;;) {
      int st = 0;
      const pid_t pid = ::waitpid(-1, &st, WNOHANG);
      if (pid < 0 && errno == EINTR) continue;
      if (pid <= 0) break;
      reaped(pid, st);
      more = true;
    }
    if (!kids.empty() || more) continue;
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) return;
  }
}

// Ends this process as the command ended: its exit code, or its signal
// (with no core dump of ours).
[[noreturn]] void exit_as(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit none{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
  std::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
  ::kill(::getpid(), sig);
  ::_exit(128 + sig);
}

}  // namespace

void supervise(pid_t command) {
  // Kept across the exec; set again in case it was not.
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  sigset_t watched;
  sigemptyset(&watched);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&watched, sig);
  ::sigprocmask(SIG_BLOCK, &watched, nullptr);
  const int signals = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  int status = 0;
  bool ended = false;
  while (signals >= 0) {
    // What ended meanwhile: the command, or an orphan taken in.
    for (;;) {
      int st = 0;
      const pid_t pid = ::waitpid(-1, &st, WNOHANG);
      if (pid < 0 && errno == EINTR) continue;
      if (pid <= 0) break;
      if (pid == command) {
        status = st;
        ended = true;
      }
    }
    if (ended) break;
    pollfd fds[2] = {{kLifeline, POLLIN, 0}, {signals, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // Asked to end, or the parent is gone (or the lifeline was never there).
    if (n < 0 || fds[0].revents != 0) break;
    bool stop = false;
    signalfd_siginfo info{};
    while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo != SIGCHLD) stop = true;
    }
    if (stop) break;
  }
  end_all(command, status, ended);
  exit_as(ended ? status : SIGKILL);
}

}  // namespace brelm::process::internal
