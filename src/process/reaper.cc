#include "process/internal/reaper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace brelm::process::internal {
namespace {

// Reaps a child whose pidfd is readable; true once the pidfd is done with
// (child reaped, or not ours to reap any more).
bool reap_if_ended(int pidfd) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PIDFD, pidfd, &info, WEXITED | WNOHANG) == 0) {
      return info.si_pid != 0;
    }
    if (errno != EINTR) return true;  // ECHILD: someone else reaped it
  }
}

class Reaper {
 public:
  Reaper() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_fd_ < 0) return;
    try {
      std::thread([this] { run(); }).detach();
      running_ = true;
    } catch (...) {
      // Without a thread the children given to us stay zombies until brelm
      // exits; that is all that is lost.
    }
  }

  void add(int pidfd) {
    if (!running_) {
      // Reap what has already ended; a child still running stays a zombie.
      reap_if_ended(pidfd);
      ::close(pidfd);
      return;
    }
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(pidfd);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }

 private:
  void run() {
    std::vector<int> fds;
    std::vector<pollfd> polled;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        fds.insert(fds.end(), incoming_.begin(), incoming_.end());
        incoming_.clear();
      }
      polled.clear();
      polled.push_back({wake_fd_, POLLIN, 0});
      for (int fd : fds) polled.push_back({fd, POLLIN, 0});
      if (::poll(polled.data(), polled.size(), -1) < 0) continue;  // EINTR
      if (polled[0].revents != 0) {
        std::uint64_t count;
        [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof count);
      }
      std::vector<int> still;
      still.reserve(fds.size());
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (polled[i + 1].revents != 0 && reap_if_ended(fds[i])) {
          ::close(fds[i]);
        } else {
          still.push_back(fds[i]);
        }
      }
      fds.swap(still);
    }
  }

  int wake_fd_;
  bool running_ = false;
  std::mutex mu_;
  std::vector<int> incoming_;
};

}  // namespace

void reap_in_background(int pidfd) noexcept {
  // Leaked on purpose: the thread polls until the process ends, so the
  // object must survive static destruction.
  try {
    static Reaper* reaper = new Reaper();
    reaper->add(pidfd);
  } catch (...) {
    reap_if_ended(pidfd);
    ::close(pidfd);
  }
}

}  // namespace brelm::process::internal
