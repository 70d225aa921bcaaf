// The allocator's free memory handed back to the system.
//
// glibc keeps the pages of freed blocks that lie below the top of its heap
// (only the top is returned on its own): a server back at idle after a
// peak (many sessions, followers, connections), or holding many sessions
// whose turns have ended, would keep the pages its turns freed.
// release_free_memory() gives those pages back when the allocator holds
// more than `threshold` bytes free and, since the last release, either its
// free memory grew by more than `threshold` (from the lowest seen since) or
// the process's resident memory did; it does nothing otherwise. Pages once
// given back still count as free memory, so the free level alone would
// walk the heap again on every call for nothing, and memory used again and
// freed again between two calls (a peak) shows in the resident size only.
//
// Thread-safe. It walks the allocator's heap under its lock (a few
// milliseconds for a large heap): call it where a pause is harmless, a
// periodic sweep, not per request. A no-op under the sanitizers, whose
// allocators are their own.
#pragma once

#include <cstddef>

namespace brelm::base {

struct FreeMemory {
  std::size_t free_bytes = 0;  // held free by the allocator before the call
  bool released = false;       // the free pages were handed back
};

FreeMemory release_free_memory(std::size_t threshold = std::size_t{256} << 10);

}  // namespace brelm::base
