#include "base/memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/sanitizer.h"

namespace brelm::base {
namespace {

constexpr std::size_t kThreshold = std::size_t{1} << 20;

// 4 MiB in use in blocks that stay below the heap's top once freed (a
// small block kept after each one), as a server's sessions leave theirs.
struct Blocks {
  std::vector<void*> large;
  std::vector<void*> pins;

  static Blocks used() {
    Blocks b;
    for (int i = 0; i < 64; ++i) {
      b.large.push_back(std::malloc(64 << 10));
      std::memset(b.large.back(), 1, 64 << 10);
      b.pins.push_back(std::malloc(64));
    }
    return b;
  }
  void free_large() {
    for (void* p : large) std::free(p);
    large.clear();
  }
  ~Blocks() {
    free_large();
    for (void* p : pins) std::free(p);
  }
};

TEST(ReleaseFreeMemory, GivesBackOnlyWhatWasFreedSinceTheLastRelease) {
  if (kSanitizerBuild) GTEST_SKIP() << "the sanitizers' allocators are their own";
  (void)release_free_memory(kThreshold);

  Blocks turns = Blocks::used();
  turns.free_large();
  const FreeMemory first = release_free_memory(kThreshold);
  EXPECT_TRUE(first.released);
  EXPECT_GE(first.free_bytes, std::size_t{4} << 20);
  // The same free pages, already given back: no second walk of the heap.
  EXPECT_FALSE(release_free_memory(kThreshold).released);

  // The same blocks used again and freed again: the free level is as it
  // was, the resident memory grew.
  Blocks more = Blocks::used();
  more.free_large();
  EXPECT_TRUE(release_free_memory(kThreshold).released);
}

TEST(ReleaseFreeMemory, GivesBackWhatIsFreedAfterAReleaseThatFoundItInUse) {
  if (kSanitizerBuild) GTEST_SKIP() << "the sanitizers' allocators are their own";
  Blocks sessions = Blocks::used();
  (void)release_free_memory(kThreshold);
  // Evicted: the free level grows, the resident size does not.
  sessions.free_large();
  EXPECT_TRUE(release_free_memory(kThreshold).released);
  EXPECT_FALSE(release_free_memory(kThreshold).released);
}

}  // namespace
}  // namespace brelm::base
