#include "base/memory.h"

#include <malloc.h>

#include "base/sanitizer.h"

#ifdef BRELM_SANITIZED
#define BRELM_OWN_ALLOCATOR 0
#else
#define BRELM_OWN_ALLOCATOR 1
#endif

namespace brelm::base {

FreeMemory release_free_memory(std::size_t threshold) {
  FreeMemory out;
#if BRELM_OWN_ALLOCATOR && defined(__GLIBC__)
  const struct mallinfo2 info = ::mallinfo2();
  out.free_bytes = info.fordblks;
  if (out.free_bytes > threshold) {
    ::malloc_trim(0);
    out.released = true;
  }
#else
  (void)threshold;
#endif
  return out;
}

}  // namespace brelm::base
