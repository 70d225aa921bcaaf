// The orphans of what this process started: taken in (a child subreaper),
// reaped as they end on their own, and killed and reaped once the command
// that left them has ended.

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "process/internal/group_guard.h"
#include "process/internal/live.h"
#include "process/process.h"

namespace brelm::process {

namespace internal {

std::shared_mutex& spawning() noexcept {
  static auto* mu = new std::shared_mutex();  // never destroyed: used at exit
  return *mu;
}

}  // namespace internal

namespace {

// The sweep that reaps adopted orphans as they end, and what wakes it.
struct Sweep {
  std::atomic<bool> running{false};
  std::mutex mu;
  std::condition_variable wake;
  std::uint64_t changes = 0;  // guarded by mu: children tracked or collected
};

Sweep& sweep() {
  static auto* s = new Sweep();  // never destroyed: its thread runs to the end
  return *s;
}

}  // namespace

namespace internal {

void children_changed() noexcept {
  Sweep& s = sweep();
  if (!s.running.load(std::memory_order_acquire)) return;
  {
    std::lock_guard lock(s.mu);
    ++s.changes;
  }
  s.wake.notify_all();
}

}  // namespace internal

namespace {

// Reads all of a small /proc file; empty when it cannot.
std::string read_small(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string out;
  if (!fd) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > (1u << 20)) break;
  }
  return out;
}

std::vector<pid_t> parse_pids(const std::string& text) {
  std::vector<pid_t> out;
  const char* p = text.c_str();
  while (*p != '\0') {
    char* end = nullptr;
    const long v = std::strtol(p, &end, 10);
    if (end == p) {
      ++p;
      continue;
    }
    if (v > 0) out.push_back(static_cast<pid_t>(v));
    p = end;
  }
  return out;
}

}  // namespace

std::vector<pid_t> internal::own_children() {
  std::vector<pid_t> out;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return out;
  while (const dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    for (pid_t pid : parse_pids(read_small(std::string("/proc/self/task/") + e->d_name + "/children"))) {
      out.push_back(pid);
    }
  }
  ::closedir(tasks);
  return out;
}

namespace {

// The parent named by /proc/<pid>/status.
pid_t parent_of(pid_t pid) {
  const std::string status = read_small("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("\nPPid:");
  if (at == std::string::npos) return -1;
  return static_cast<pid_t>(std::strtol(status.c_str() + at + 6, nullptr, 10));
}

// Reaps `pid` if it is a child that has ended and that no one here owns:
// one of ours is tracked from before it can end (spawns hold `spawning`
// until then), and its owner collects its status.
bool reap_if_orphan(pid_t pid) {
  std::unique_lock hold(internal::spawning());
  if (internal::is_live(pid)) return false;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0) {
    if (errno != EINTR) return false;
  }
  return info.si_pid == pid;
}

// Runs for the rest of the process once orphans are taken in. It sleeps in
// a wait that collects nothing until some child has ended: an orphan is
// reaped at once; a tracked child is its owner's, and the others that may
// have ended behind it are looked for in the whole list of children.
void sweep_forever() {
  Sweep& s = sweep();
  using namespace std::chrono_literals;
  auto pause = 10ms;
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(s.mu);
      seen = s.changes;
    }
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      // No child at all, hence no descendant that could be handed to us,
      // until the next spawn.
      std::unique_lock lock(s.mu);
      s.wake.wait(lock, [&] { return s.changes != seen; });
      continue;
    }
    if (info.si_pid > 0 && !internal::is_live(info.si_pid) && reap_if_orphan(info.si_pid)) continue;
    if (reap_exited_orphans() > 0) continue;
    // Only ended children their owners are about to collect: until one of
    // them is (or a new child comes), then look again; longer pauses for an
    // owner that takes its time.
    std::unique_lock lock(s.mu);
    if (s.wake.wait_for(lock, pause, [&] { return s.changes != seen; })) {
      pause = 10ms;
    } else {
      pause = std::min<std::chrono::milliseconds>(pause * 2, 1s);
    }
  }
}

}  // namespace

void adopt_orphans() noexcept {
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  Sweep& s = sweep();
  if (s.running.exchange(true, std::memory_order_acq_rel)) return;
  try {
    std::thread(sweep_forever).detach();
  } catch (const std::exception&) {
    // Without the thread, orphans that end wait for end_adopted_orphans.
    s.running.store(false, std::memory_order_release);
  }
}

std::size_t reap_exited_orphans() noexcept {
  std::size_t reaped = 0;
  try {
    for (const pid_t pid : internal::own_children()) {
      if (!internal::is_live(pid) && reap_if_orphan(pid)) ++reaped;
    }
  } catch (const std::exception&) {
    // Out of memory: the next sweep.
  }
  return reaped;
}

std::size_t end_adopted_orphans() noexcept {
  std::size_t ended = 0;
  try {
    // Each round ends the orphans there are; what they had started is
    // ours once they are gone, for the next round. A bound against a
    // process that forks faster than it is killed.
    for (int round = 0; round < 10'000; ++round) {
      std::vector<base::UniqueFd> killed;
      {
        // No spawn is between its start and its tracking meanwhile: what
        // is not tracked is an orphan taken in (or a child given up,
        // killed already).
        std::unique_lock hold(internal::spawning());
        for (const pid_t pid : internal::own_children()) {
          if (internal::is_live(pid) || internal::is_group_watcher(pid)) continue;
          // Through a pidfd, checked to be ours still: the pid of one the
          // reaper thread took meanwhile may already name another process.
          base::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
          if (!fd || parent_of(pid) != ::getpid()) continue;
          (void)::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0);
          killed.push_back(std::move(fd));
        }
      }
      if (killed.empty()) break;
      for (const base::UniqueFd& fd : killed) {
        siginfo_t info{};
        while (::waitid(P_PIDFD, fd.get(), &info, WEXITED) != 0 && errno == EINTR) {
        }
        ++ended;
      }
    }
  } catch (const std::exception&) {
    // Out of memory: what is left stays.
  }
  return ended;
}

}  // namespace brelm::process
