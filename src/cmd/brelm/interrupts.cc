#include "cmd/brelm/interrupts.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <utility>

#include "cmd/brelm/command_line.h"
#include "process/process.h"
#include "security/agent_temp.h"
#include "shell/local_shell.h"

namespace brelm::cmd {
namespace {

sigset_t run_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGQUIT);  // ends the run in order too, not with a core dump
  return set;
}

// The next of the run's signals, waiting at most until `deadline` when
// given (one already pending is taken even when the deadline is past); 0
// when none came by then.
int next_signal(const sigset_t& set, const std::chrono::steady_clock::time_point* deadline) {
  for (;;) {
    if (deadline == nullptr) {
      const int sig = ::sigwaitinfo(&set, nullptr);
      if (sig > 0) return sig;
      continue;  // EINTR
    }
    const auto left = std::max(*deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs);
    const timespec wait{static_cast<time_t>(secs.count()), static_cast<long>(nanos.count())};
    const int sig = ::sigtimedwait(&set, nullptr, &wait);
    if (sig > 0) return sig;
    if (errno == EAGAIN) return 0;
  }
}

// The second signal until `deadline`: a second hang-up forces nothing.
int forcing_signal(const sigset_t& set, std::chrono::steady_clock::time_point deadline) {
  int sig = 0;
  do {
    sig = next_signal(set, &deadline);
  } while (sig == SIGHUP);
  return sig;
}

}  // namespace

RunInterrupts::RunInterrupts() {
  auto [tx, rx] = async::watch_channel<int>(0);
  first_tx_ = std::move(tx);
  first_rx_ = std::move(rx);
}

std::shared_ptr<RunInterrupts> RunInterrupts::install() {
  const sigset_t set = run_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::shared_ptr<RunInterrupts> interrupts(new RunInterrupts());
  // Detached: it lives as long as the process, which it may end itself.
  std::thread([interrupts] { interrupts->take_signals(); }).detach();
  return interrupts;
}

std::optional<int> RunInterrupts::signal() const {
  const int sig = first_.load();
  if (sig == 0) return std::nullopt;
  return sig;
}

int RunInterrupts::exit_status() const {
  const int sig = first_.load();
  return sig == 0 ? 0 : 128 + sig;
}

void RunInterrupts::announce() {
  if (announced_.exchange(true)) return;
  std::string line(kDisplayName);
  line.append(first_.load() == SIGPIPE ? ": interrupted: standard output was closed\n"
                                       : ": interrupted\n");
  std::fflush(stdout);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

bool RunInterrupts::begin(int signal) {
  int none = 0;
  if (!first_.compare_exchange_strong(none, signal)) return false;
  (void)first_tx_.send(signal);
  return true;
}

void RunInterrupts::take_signals() {
  const sigset_t set = run_signals();
  int first = next_signal(set, nullptr);
  // A second signal that came with the first ends the run before its
  // orderly end begins: told of the first, a run on a busy machine could
  // finish that end before this thread looked again.
  if (const int pending = forcing_signal(set, std::chrono::steady_clock::now()); pending != 0) force_exit(pending);
  if (!begin(first)) {
    // The output's close began the stop: a signal now forces it, as a
    // second one would (a hang-up excepted, as below).
    while (first == SIGHUP) first = next_signal(set, nullptr);
    force_exit(first);
  }
  const int second = forcing_signal(set, std::chrono::steady_clock::now() + kOrderlyLimit);
  force_exit(second != 0 ? second : first);
}

void RunInterrupts::output_closed() {
  if (!begin(SIGPIPE)) return;
  // The orderly path's limit; a signal meanwhile forces the exit sooner.
  // The object lives as long as the process (the signal thread holds it).
  std::thread([this] {
    std::this_thread::sleep_for(kOrderlyLimit);
    force_exit(SIGPIPE);
  }).detach();
}

void RunInterrupts::watch_output(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return;
  // Detached: it lives as long as the process. With no event asked for,
  // poll wakes only for the descriptor's error or hang-up: a pipe whose
  // reader has closed it, a socket whose peer has gone.
  std::thread([this, fd] {
    pollfd p{fd, 0, 0};
    for (;;) {
      const int n = ::poll(&p, 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (p.revents & POLLNVAL) != 0) return;  // nothing to watch
      if ((p.revents & (POLLERR | POLLHUP)) != 0) break;
    }
    output_closed();
  }).detach();
}

void RunInterrupts::force_exit(int signal) {
  process::kill_running_groups();
  shell::judge_cut_commands();
  security::remove_agent_temp_dir();
  announce();
  ::_exit(128 + signal);
}

}  // namespace brelm::cmd
