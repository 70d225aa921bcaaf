// The process groups that must end with this process however it ends: a
// watcher of its own holds the other end of a socket from here and, once
// the socket closes, kills the groups listed in the table it shares with
// us.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "process/internal/group_guard.h"
#include "process/internal/reaper.h"

extern char** environ;

namespace brelm::process::internal {
namespace {

// One place of the table: a group id right-aligned in blanks, and a new
// line; a blank place lists nothing. A place never straddles a page, so
// that writing it is one copy into one page.
constexpr std::size_t kPlace = 16;

// Waits for the end of its input (this process gone: nothing is ever
// written to it), then kills every group the table (its descriptor 3)
// lists.
constexpr const char* kWatcher = R"(while read -r _; do :; done
while read -r pg; do
  case "$pg" in ''|*[!0-9]*) ;; *) kill -9 "-$pg" 2>/dev/null ;; esac
done <&3)";

struct Guard {
  std::mutex mu;
  int input = -1;                  // guarded by mu: this end of the watcher's input
  std::map<pid_t, off_t> listed;   // guarded by mu: each group's place
  std::vector<off_t> free;         // guarded by mu: places given back
  off_t end = 0;                   // guarded by mu: where the table ends
};

Guard& guard() {
  static auto* g = new Guard();  // never destroyed: used until the end
  return *g;
}

// The table, made once and never closed: a child that forked with it
// writes its place through this number.
std::atomic<int> table{-1};
std::atomic<pid_t> watcher{0};

int the_table() {
  int fd = table.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  fd = ::memfd_create("brelm-groups", MFD_CLOEXEC);
  if (fd < 0) return -1;
  table.store(fd, std::memory_order_release);
  return fd;
}

bool write_place(int fd, off_t at, pid_t pgid) noexcept {
  char line[kPlace];
  for (char& c : line) c = ' ';
  line[kPlace - 1] = '\n';
  // Right-aligned digits, without a library call that may allocate.
  for (std::size_t i = kPlace - 2; pgid > 0 && i > 0; --i, pgid /= 10) line[i] = static_cast<char>('0' + pgid % 10);
  for (;;) {
    const ssize_t n = ::pwrite(fd, line, kPlace, at);
    if (n == static_cast<ssize_t>(kPlace)) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n >= 0) errno = EIO;
    return false;
  }
}

// Whether the watcher has ended: its end of the socket is closed.
bool watcher_gone(int input) {
  pollfd p{input, 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

// Starts the watcher in a session of its own (a signal to brelm's group
// or terminal does not reach it) with its input, the table read-only as
// descriptor 3 and its other streams on /dev/null: this end of its
// input, or -1. A socket rather than a pipe: no SIGPIPE for us should the
// watcher be gone.
int start_watcher(int table_fd) {
  // A description of the table of its own, read from its start.
  const std::string self = "/proc/self/fd/" + std::to_string(table_fd);
  int reading = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  // Without /proc, one shared with us: its offset stays at the start, as
  // the table is only written at given places.
  if (reading < 0) reading = ::fcntl(table_fd, F_DUPFD_CLOEXEC, 0);
  if (reading < 0) return -1;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    ::close(reading);
    return -1;
  }
  ::shutdown(ends[0], SHUT_WR);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, reading, 3);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 4);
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
  ::close(reading);
  if (rc != 0) {
    ::close(ends[1]);
    errno = rc;
    return -1;
  }
  watcher.store(pid, std::memory_order_release);
  // Reaped whenever it ends (with this process, as a rule).
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) reap_in_background(pidfd);
  return ends[1];
}

// Blanks the place `at` and gives it back; under mu.
void give_back(Guard& g, off_t at) {
  (void)write_place(table.load(std::memory_order_acquire), at, 0);
  try {
    g.free.push_back(at);
  } catch (const std::exception&) {
    // Out of memory: the place stays blank and unused.
  }
}

}  // namespace

GroupSlot& GroupSlot::operator=(GroupSlot&& other) noexcept {
  if (this != &other) {
    GroupSlot gone(std::move(*this));
    at_ = other.at_;
    other.at_ = -1;
  }
  return *this;
}

GroupSlot::~GroupSlot() {
  if (at_ < 0) return;
  Guard& g = guard();
  std::lock_guard lock(g.mu);
  give_back(g, at_);
}

bool GroupSlot::write(pid_t pgid) const noexcept {
  return write_place(table.load(std::memory_order_acquire), at_, pgid);
}

GroupSlot reserve_group_slot() noexcept {
  Guard& g = guard();
  std::lock_guard lock(g.mu);
  const int fd = the_table();
  if (fd < 0) return {};
  if (g.input >= 0 && watcher_gone(g.input)) {
    // Ended by someone else: a new one reads the same table.
    ::close(g.input);
    g.input = -1;
  }
  if (g.input < 0) g.input = start_watcher(fd);
  if (g.input < 0) return {};
  off_t at = g.end;
  if (!g.free.empty()) {
    at = g.free.back();
  }
  // Blank, and so allocated: the group's own write cannot fail for room.
  if (!write_place(fd, at, 0)) return {};
  if (at == g.end) {
    g.end += static_cast<off_t>(kPlace);
  } else {
    g.free.pop_back();
  }
  return GroupSlot(at);
}

void end_group_with_us(pid_t pgid, GroupSlot slot) noexcept {
  if (!slot.valid()) return;
  Guard& g = guard();
  std::lock_guard lock(g.mu);
  // Written here too: the child may have ended before it wrote.
  (void)write_place(table.load(std::memory_order_acquire), slot.at_, pgid);
  try {
    auto [it, added] = g.listed.try_emplace(pgid, slot.at_);
    if (!added) {
      // Listed already (a group id is not reused while any member lives):
      // one place is enough.
      give_back(g, it->second);
      it->second = slot.at_;
    }
    slot.at_ = -1;
  } catch (const std::exception&) {
    // Out of memory: the place stays written until this process ends, and
    // is not given back.
    slot.at_ = -1;
  }
}

bool is_group_watcher(pid_t pid) noexcept { return pid > 0 && watcher.load(std::memory_order_acquire) == pid; }

void release_group(pid_t pgid) noexcept {
  Guard& g = guard();
  std::lock_guard lock(g.mu);
  auto it = g.listed.find(pgid);
  if (it == g.listed.end()) return;
  give_back(g, it->second);
  g.listed.erase(it);
}

}  // namespace brelm::process::internal
