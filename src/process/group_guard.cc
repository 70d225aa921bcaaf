// The process groups that must end with this process however it ends: a
// watcher of its own holds the other end of a socket from here and kills
// the groups still listed once the socket closes.

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <string>

#include "process/internal/group_guard.h"
#include "process/internal/reaper.h"

extern char** environ;

namespace brelm::process::internal {
namespace {

// "+ PGID" lists a group, "- PGID" takes it off; at the end of its input
// (this process gone) it kills those listed.
constexpr const char* kWatcher = R"(g=" "
while read -r op pg; do
  case "$op" in
    +) g="$g$pg " ;;
    -) case "$g" in *" $pg "*) g="${g%%" $pg "*} ${g#*" $pg "}" ;; esac ;;
  esac
done
for pg in $g; do kill -9 "-$pg" 2>/dev/null; done)";

struct Guard {
  std::mutex mu;
  int fd = -1;            // guarded by mu: the watcher's input
  std::set<pid_t> groups;  // guarded by mu: those listed
};

Guard& guard() {
  static auto* g = new Guard();  // never destroyed: used until the end
  return *g;
}

std::atomic<pid_t> watcher{0};

// Starts the watcher in a session of its own (a signal to brelm's group
// or terminal does not reach it) with every stream but its input on
// /dev/null: this end of its input, or -1. A socket rather than a pipe:
// written without SIGPIPE should the watcher be gone.
int start_watcher() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
  ::shutdown(ends[0], SHUT_WR);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t empty;
  sigemptyset(&empty);
  ::posix_spawnattr_setsigmask(&attr, &empty);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(kWatcher), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  ::close(ends[0]);
  if (rc != 0) {
    ::close(ends[1]);
    return -1;
  }
  watcher.store(pid, std::memory_order_release);
  // Reaped whenever it ends (with this process, as a rule).
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) reap_in_background(pidfd);
  return ends[1];
}

bool send(int fd, char op, pid_t pgid) {
  const std::string line = std::string(1, op) + " " + std::to_string(pgid) + "\n";
  for (;;) {
    const ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(line.size())) return true;
    if (n < 0 && errno == EINTR) continue;
    // A full socket: the watcher is behind, not gone.
    return n < 0 && errno == EAGAIN;
  }
}

}  // namespace

int group_watcher_input() noexcept {
  Guard& g = guard();
  std::lock_guard lock(g.mu);
  if (g.fd < 0) g.fd = start_watcher();
  return g.fd >= 0 ? ::fcntl(g.fd, F_DUPFD_CLOEXEC, 3) : -1;
}

void end_group_with_us(pid_t pgid, bool listed_by_child) noexcept {
  Guard& g = guard();
  std::lock_guard lock(g.mu);
  try {
    g.groups.insert(pgid);
    if (g.fd >= 0 && (listed_by_child || send(g.fd, '+', pgid))) return;
    // None yet, or it was ended (a kill of what brelm did not spawn): a new
    // one, told every group.
    if (g.fd >= 0) ::close(g.fd);
    g.fd = start_watcher();
    for (const pid_t listed : g.groups) {
      if (g.fd < 0 || !send(g.fd, '+', listed)) break;
    }
  } catch (const std::exception&) {
    // Out of memory: this group ends with its runner only.
  }
}

bool is_group_watcher(pid_t pid) noexcept { return pid > 0 && watcher.load(std::memory_order_acquire) == pid; }

void release_group(pid_t pgid) noexcept {
  Guard& g = guard();
  std::lock_guard lock(g.mu);
  if (g.groups.erase(pgid) != 0 && g.fd >= 0) (void)send(g.fd, '-', pgid);
}

}  // namespace brelm::process::internal
