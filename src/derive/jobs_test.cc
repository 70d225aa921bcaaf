#include "derive/jobs.h"

#include <gtest/gtest.h>

#include <string>

#include "derive/test_log.h"

namespace brelm::derive {
namespace {

using namespace test;  // NOLINT
using Status = sl::SessionJobStatus;

constexpr int64_t T = 1'765'843'200'000;

TEST(DeriveJobs, StartsAndFinishes) {
  LogBuilder b;
  b.add(sl::JobFinished{"ghost", Status::kFailed}, T);  // never started: nothing
  b.add(sl::JobStarted{"a", "bash", "npm test"}, T + 1);
  b.add(sl::JobStarted{"b", "subagent", "explore"}, T + 2);
  b.add(sl::JobStarted{"c", "code_cell", "cell"}, T + 3);
  b.add(sl::JobFinished{"a", Status::kCompleted}, T + 4);
  b.add(sl::JobFinished{"a", Status::kFailed}, T + 5);  // the later finish wins
  b.add(sl::JobFinished{"c", Status::kCancelled}, T + 6);
  b.add(sl::JobStarted{"c", "bash", "again"}, T + 7);  // restart: only this one, at the end
  EXPECT_EQ(derive_jobs(b.records()),
            (std::vector<JobRecord>{
                {"a", "bash", "npm test", Status::kFailed, T + 1, T + 5},
                {"b", "subagent", "explore", Status::kRunning, T + 2, std::nullopt},
                {"c", "bash", "again", Status::kRunning, T + 7, std::nullopt},
            }));
  EXPECT_TRUE(derive_jobs({}).empty());
}

// The list keeps the last 20, trimmed after the walk: a finish finds its
// job however many started after it.
TEST(DeriveJobs, KeepsTheLastTwenty) {
  LogBuilder b;
  for (int i = 0; i < 25; ++i) b.add(sl::JobStarted{"job-" + std::to_string(i), "bash", ""});
  b.add(sl::JobFinished{"job-0", Status::kCompleted});
  b.add(sl::JobFinished{"job-5", Status::kCompleted});
  b.add(sl::JobStarted{"job-6", "bash", "restarted"});
  const auto jobs = derive_jobs(b.records());
  ASSERT_EQ(jobs.size(), kMaxReportedJobs);
  EXPECT_EQ(jobs.front().job_id, "job-5");
  EXPECT_EQ(jobs.front().status, Status::kCompleted);
  EXPECT_EQ(jobs[1].job_id, "job-7");
  EXPECT_EQ(jobs.back().job_id, "job-6");
  EXPECT_EQ(jobs.back().label, "restarted");
}

}  // namespace
}  // namespace brelm::derive
