/*
 * Runs the sweep on a real runtime against an in-memory store whose clock is set by hand, and
 * reads its result from captured log events. Upload age thus comes from the manual clock, while
 * the wait for the sweep uses real time.
 */
#include "app/file_store_sweep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "async/runtime.h"
#include "async/task.h"
#include "base/clock.h"
#include "log/capture.h"
#include "server/file_store.h"

namespace brelm::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The first sweep runs at start-up, not a period later: three unbound
// uploads past the age go in it, the bound one stays.
TEST(FileStoreSweep, TheFirstSweepRunsAtOnceAndKeepsBoundUploads) {
  log::ScopedCapture capture{"brelm::app=info"};
  auto clock = std::make_shared<base::ManualClock>();
  auto store = std::make_shared<server::InMemoryFileStore>(clock);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->upload("s", std::nullopt, "old"));
  auto kept = store->upload("s", std::nullopt, "bound");
  ASSERT_TRUE(kept);
  store->bind("s", {kept->receipt_id}, "prompt-1");
  // 48 hours are 172800 s, past the 86400 s limit given below, so only the binding can keep an
  // upload.
  clock->advance(std::chrono::hours(48));

  async::Runtime rt({.worker_threads = 1, .blocking_threads = 1});
  // The one-hour period far exceeds the 20 s wait, so a log event seen in time can only come from
  // the first sweep.
  auto sweep = rt.spawn(file_store_sweep(store, std::chrono::hours(1), 86400, rt.blocking()));
  std::string cleaned;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       cleaned.empty() && std::chrono::steady_clock::now() < until;) {
    for (const auto& e : capture.events()) {
      // A missing field yields "?", which ends the loop and fails the comparison with "3".
      if (e.message == "file store sweep removed orphaned uploads") cleaned = e.field("cleaned").value_or("?");
    }
    std::this_thread::sleep_for(1ms);
  }
  sweep.abort();
  EXPECT_EQ(cleaned, "3");
  EXPECT_TRUE(store->resolve("s", kept->receipt_id));
}

TEST(FileStoreSweep, PeriodsAreAtLeastASecondAndAtMostTenYears) {
  EXPECT_EQ(period_of_secs(0), 1s);
  EXPECT_EQ(period_of_secs(3600), 3600s);
  // Ten years of 365 days are 315360000 s.
  EXPECT_EQ(period_of_secs(UINT64_MAX), std::chrono::seconds(10ll * 365 * 24 * 3600));
}

}  // namespace
}  // namespace brelm::app
