#include "base/memory.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "base/sanitizer.h"

#ifdef BRELM_SANITIZED
#define BRELM_OWN_ALLOCATOR 0
#else
#define BRELM_OWN_ALLOCATOR 1
#endif

namespace brelm::base {
namespace {

// The process's resident size in bytes; 0 when it cannot be read.
std::size_t resident_bytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[128];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  unsigned long long size = 0, resident = 0;
  if (std::sscanf(buf, "%llu %llu", &size, &resident) != 2) return 0;
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

FreeMemory release_free_memory(std::size_t threshold) {
  FreeMemory out;
#if BRELM_OWN_ALLOCATOR && defined(__GLIBC__)
  static std::mutex mu;
  static std::size_t free_low = 0;  // since the last release
  static std::size_t resident_after_release = 0;
  const std::lock_guard lock(mu);
  out.free_bytes = ::mallinfo2().fordblks;
  free_low = std::min(free_low, out.free_bytes);
  if (out.free_bytes <= threshold) return out;
  const bool freed_more = out.free_bytes > free_low + threshold;
  // An unreadable size (0) leaves the free level to decide.
  const std::size_t resident = resident_bytes();
  const bool grew = resident > resident_after_release + threshold;
  if (!freed_more && !grew) return out;
  ::malloc_trim(0);
  free_low = ::mallinfo2().fordblks;
  resident_after_release = resident_bytes();
  out.released = true;
#else
  (void)threshold;
#endif
  return out;
}

}  // namespace brelm::base
