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

// What the allocator holds free, and what was released before, depend on
// everything that ran earlier in the process (freed holes take the small
// blocks meant to pin the large ones, and the last release's levels are the
// process's own): each scenario runs in a fresh process, the test binary
// started again by the "threadsafe" death-test style, and reports through
// its exit code which of its checks failed (one bit each).
void expect_in_fresh_process(int (*scenario)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(scenario()), ::testing::ExitedWithCode(0), "");
}

int freed_since_the_last_release() {
  int failed = 0;
  (void)release_free_memory(kThreshold);

  Blocks turns = Blocks::used();
  turns.free_large();
  const FreeMemory first = release_free_memory(kThreshold);
  if (!first.released) failed |= 1;
  if (first.free_bytes < (std::size_t{4} << 20)) failed |= 2;
  // The same free pages, already given back: no second walk of the heap.
  if (release_free_memory(kThreshold).released) failed |= 4;

  // The same blocks used again and freed again: the free level is as it
  // was, the resident memory grew.
  Blocks more = Blocks::used();
  more.free_large();
  if (!release_free_memory(kThreshold).released) failed |= 8;
  return failed;
}

int freed_after_a_release_that_found_it_in_use() {
  int failed = 0;
  Blocks sessions = Blocks::used();
  (void)release_free_memory(kThreshold);
  // Evicted: the free level grows, the resident size does not.
  sessions.free_large();
  if (!release_free_memory(kThreshold).released) failed |= 1;
  if (release_free_memory(kThreshold).released) failed |= 2;
  return failed;
}

TEST(ReleaseFreeMemory, GivesBackOnlyWhatWasFreedSinceTheLastRelease) {
  if (kSanitizerBuild) GTEST_SKIP() << "the sanitizers' allocators are their own";
  expect_in_fresh_process(freed_since_the_last_release);
}

TEST(ReleaseFreeMemory, GivesBackWhatIsFreedAfterAReleaseThatFoundItInUse) {
  if (kSanitizerBuild) GTEST_SKIP() << "the sanitizers' allocators are their own";
  expect_in_fresh_process(freed_after_a_release_that_found_it_in_use);
}

}  // namespace
}  // namespace brelm::base
