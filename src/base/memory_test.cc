#include "base/memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/sanitizer.h"

namespace brelm::base {
namespace {

// Uses and frees 4 MiB in blocks that stay below the heap's top (a small
// block kept after each one), as a server's ended turns leave their memory;
// the small blocks are returned for the caller to free later.
std::vector<void*> free_below_the_top() {
  std::vector<void*> blocks;
  std::vector<void*> pins;
  for (int i = 0; i < 64; ++i) {
    blocks.push_back(std::malloc(64 << 10));
    std::memset(blocks.back(), 1, 64 << 10);
    pins.push_back(std::malloc(64));
  }
  for (void* b : blocks) std::free(b);
  return pins;
}

TEST(ReleaseFreeMemory, GivesBackOnlyWhatWasFreedSinceTheLastRelease) {
  if (kSanitizerBuild) GTEST_SKIP() << "the sanitizers' allocators are their own";
  constexpr std::size_t kThreshold = std::size_t{1} << 20;
  (void)release_free_memory(kThreshold);

  std::vector<void*> pins = free_below_the_top();
  const FreeMemory first = release_free_memory(kThreshold);
  EXPECT_TRUE(first.released);
  EXPECT_GE(first.free_bytes, std::size_t{4} << 20);
  // The same free pages, already given back: no second walk of the heap.
  EXPECT_FALSE(release_free_memory(kThreshold).released);

  // The same blocks used again and freed again: the free level is as it
  // was, the resident memory grew.
  std::vector<void*> more = free_below_the_top();
  EXPECT_TRUE(release_free_memory(kThreshold).released);
  for (void* p : pins) std::free(p);
  for (void* p : more) std::free(p);
}

}  // namespace
}  // namespace brelm::base
