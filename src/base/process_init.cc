#include "base/process_init.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>

namespace brelm::base {

namespace {

// 0: not raised.
std::atomic<uint64_t> started_soft_limit{0};

}  // namespace

void init_process() {
  ::umask(077);
  ::signal(SIGPIPE, SIG_IGN);
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t cap = static_cast<rlim_t>(kDescriptorLimitCap);
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > cap ? cap : limit.rlim_max;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return;
  const rlim_t started = limit.rlim_cur;
  limit.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  started_soft_limit.store(static_cast<uint64_t>(started), std::memory_order_release);
}

std::optional<uint64_t> children_descriptor_limit() {
  const uint64_t started = started_soft_limit.load(std::memory_order_acquire);
  if (started == 0) return std::nullopt;
  return started;
}

}  // namespace brelm::base
