#include "base/process_init.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace brelm::base {

namespace {

// -1 until init_process() has kept the user's mask.
std::atomic<int> g_user_umask{-1};

// The running mask from /proc/self/status: reading it with umask(2) would
// change it for every thread for a moment. 022 where it cannot be read.
mode_t running_umask() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (f == nullptr) return 022;
  unsigned mask = 022;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "Umask:", 6) == 0) {
      (void)std::sscanf(line + 6, "%o", &mask);
      break;
    }
  }
  std::fclose(f);
  return static_cast<mode_t>(mask & 0777);
}

}  // namespace

void init_process() {
  const mode_t user = ::umask(077);
  int expected = -1;
  g_user_umask.compare_exchange_strong(expected, static_cast<int>(user));
  ::signal(SIGPIPE, SIG_IGN);
}

mode_t user_umask() {
  const int kept = g_user_umask.load(std::memory_order_relaxed);
  if (kept >= 0) return static_cast<mode_t>(kept);
  return running_umask();
}

}  // namespace brelm::base
