// The handle of a running child: waiting through its pidfd, signalling it
// and its group, and the kill-on-destruction guarantee.

#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <exception>
#include <mutex>
#include <map>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "process/internal/group_guard.h"
#include "process/internal/live.h"
#include "process/internal/reaper.h"
#include "process/process.h"

namespace brelm::process {

namespace {

struct LiveChildren {
  std::mutex mu;
  std::map<pid_t, int> pids;  // the lifeline of a supervised child, else -1
  // Set by kill_running_groups: a child tracked after it (its spawn was
  // under way meanwhile, its command perhaps already running) is ended at
  // once too.
  bool ending = false;
};

// Ends `pid` as kill_running_groups does. Called with the lock held.
void end_now(pid_t pid, int lifeline) noexcept {
  if (lifeline >= 0) {
    internal::ask_to_end(lifeline);
    return;
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// Never destroyed: a thread may still end a child during exit.
LiveChildren& live_children() {
  static LiveChildren* live = new LiveChildren();
  return *live;
}

}  // namespace

namespace internal {

void track_live(pid_t pid, int lifeline) noexcept {
  LiveChildren& live = live_children();
  {
    std::lock_guard lock(live.mu);
    try {
      live.pids.emplace(pid, lifeline);
    } catch (const std::exception&) {
      // Out of memory: the child is only not killed by kill_running_groups.
    }
    if (live.ending) end_now(pid, lifeline);
  }
  children_changed();
}

void untrack_live(pid_t pid) noexcept {
  LiveChildren& live = live_children();
  {
    std::lock_guard lock(live.mu);
    live.pids.erase(pid);
  }
  children_changed();
}

bool is_live(pid_t pid) noexcept {
  LiveChildren& live = live_children();
  std::lock_guard lock(live.mu);
  return live.pids.contains(pid);
}

void ask_to_end(int lifeline) noexcept {
  // Full already (asked before), or the supervisor gone, is as good.
  [[maybe_unused]] const ssize_t n = ::send(lifeline, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace internal

void kill_running_groups() noexcept {
  LiveChildren& live = live_children();
  std::lock_guard lock(live.mu);
  live.ending = true;
  for (const auto& [pid, lifeline] : live.pids) end_now(pid, lifeline);
}

void start_children_again_for_testing() noexcept {
  LiveChildren& live = live_children();
  std::lock_guard lock(live.mu);
  live.ending = false;
}

int ExitStatus::wait_status() const {
  if (signal == 0) return (exit_code & 0xff) << 8;
  return (signal & 0x7f) | (core_dumped ? 0x80 : 0);
}

std::string ExitStatus::describe() const {
  if (signal == 0) return "exit code " + std::to_string(exit_code);
  return "signal " + std::to_string(signal);
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      end_group_on_exit_(other.end_group_on_exit_),
      group_guarded_(std::exchange(other.group_guarded_, false)),
      lifeline_(std::move(other.lifeline_)),
      pidfd_(std::move(other.pidfd_)),
      status_(std::move(other.status_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {
  other.pidfd_.reset();
  other.status_.reset();
  other.stdin_.reset();
  other.stdout_.reset();
  other.stderr_.reset();
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    end_group_on_exit_ = other.end_group_on_exit_;
    group_guarded_ = std::exchange(other.group_guarded_, false);
    lifeline_ = std::move(other.lifeline_);
    pidfd_ = std::move(other.pidfd_);
    status_ = std::move(other.status_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    other.pidfd_.reset();
    other.status_.reset();
    other.stdin_.reset();
    other.stdout_.reset();
    other.stderr_.reset();
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() noexcept {
  if (pid_ >= 0 && !status_) {
    if (lifeline_) {
      // Its supervisor ends it all once the lifeline closes.
      internal::untrack_live(pid_);
      lifeline_.reset();
    } else {
      // The group first, so that nothing in it outlives the child by much;
      // then the child itself, in case it left its group.
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
    }
    detach();
  }
  if (group_guarded_) internal::release_group(pid_);
  group_guarded_ = false;
  lifeline_.reset();
  pid_ = -1;
  pidfd_.reset();
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
}

std::optional<pid_t> Child::pid() const {
  if (pid_ < 0 || status_) return std::nullopt;
  return pid_;
}

std::optional<boost::asio::posix::stream_descriptor> Child::take_stdin() {
  return std::exchange(stdin_, std::nullopt);
}
std::optional<boost::asio::posix::stream_descriptor> Child::take_stdout() {
  return std::exchange(stdout_, std::nullopt);
}
std::optional<boost::asio::posix::stream_descriptor> Child::take_stderr() {
  return std::exchange(stderr_, std::nullopt);
}

base::Expected<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  if (pid_ < 0 || !pidfd_) return base::Fail(base::Error("no child process to wait for"));
  const int pidfd = pidfd_->native_handle();
  siginfo_t info{};
  auto collect = [&](int flags) {
    info = siginfo_t{};
    while (::waitid(P_PIDFD, pidfd, &info, flags) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  };
  // Seen ended but left unreaped first, so that the group's id is still
  // the child's while what stayed in it is killed.
  const int seen = collect(WEXITED | WNOHANG | (end_group_on_exit_ ? WNOWAIT : 0));
  if (seen != 0) return base::Fail(base::errno_error("waiting for process " + std::to_string(pid_), seen));
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  if (end_group_on_exit_) {
    ::kill(-pid_, SIGKILL);
    if (const int reaped = collect(WEXITED | WNOHANG); reaped != 0) {
      return base::Fail(base::errno_error("waiting for process " + std::to_string(pid_), reaped));
    }
  }
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.exit_code = info.si_status;
  } else {
    status.signal = info.si_status;
    status.core_dumped = info.si_code == CLD_DUMPED;
  }
  // The pidfd stays open (a wait may still be registered on it), but the
  // pid is no longer ours: pid() and the signal calls see status_.
  status_ = status;
  internal::untrack_live(pid_);
  if (group_guarded_) internal::release_group(pid_);
  group_guarded_ = false;
  lifeline_.reset();
  return status_;
}

boost::asio::awaitable<base::Expected<ExitStatus>> Child::wait() {
  for (;;) {
    auto polled = try_wait();
    if (!polled) co_return base::Fail(std::move(polled).error());
    if (*polled) co_return **polled;
    auto [ec] = co_await pidfd_->async_wait(boost::asio::posix::descriptor_base::wait_read,
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
    if (status_) co_return *status_;
    if (ec) {
      co_return base::Fail(base::system_error("waiting for process " + std::to_string(pid_), ec));
    }
  }
}

base::Status Child::signal(int sig) {
  if (pid_ < 0 || status_) return {};
  if (lifeline_) {
    internal::ask_to_end(lifeline_.get());
    return {};
  }
  if (::kill(pid_, sig) != 0) {
    return base::Fail(base::errno_error(
        "signal " + std::to_string(sig) + " to process " + std::to_string(pid_), errno));
  }
  return {};
}

base::Status Child::signal_group(int sig) {
  if (pid_ < 0 || status_) return {};
  if (lifeline_) return signal(sig);
  return process::signal_group(pid_, sig);
}

void Child::detach() {
  if (pid_ >= 0 && !status_) internal::untrack_live(pid_);
  if (group_guarded_) internal::release_group(pid_);
  group_guarded_ = false;
  // Kept open: a supervised child given up runs on until this process ends.
  if (lifeline_ && pid_ >= 0 && !status_) (void)lifeline_.release();
  if (pid_ >= 0 && !status_ && pidfd_) {
    int fd = -1;
    try {
      fd = pidfd_->release();
    } catch (const std::exception&) {
    }
    if (fd >= 0) internal::reap_in_background(fd);
  }
  pid_ = -1;
  pidfd_.reset();
}

base::Status signal_group(pid_t pgid, int sig) {
  if (pgid <= 0) {
    return base::Fail(base::Error("signal to process group " + std::to_string(pgid) +
                                  ": not a process group"));
  }
  if (::kill(-pgid, sig) != 0) {
    return base::Fail(base::errno_error(
        "signal " + std::to_string(sig) + " to process group " + std::to_string(pgid), errno));
  }
  return {};
}

}  // namespace brelm::process
