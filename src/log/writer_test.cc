#include "log/writer.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

namespace brelm::log {
namespace {

// Records entries; can hold the writer thread inside its first append.
class RecordingAppender final : public Appender {
 public:
  explicit RecordingAppender(bool block_first) : block_first_(block_first) {}
  void append(std::string_view text) override {
    if (block_first_ && !blocked_once_) {
      blocked_once_ = true;
      entered_.set_value();
      release_.get_future().wait();
    }
    std::lock_guard lock(*mu_);
    lines_->emplace_back(text);
  }
  std::future<void> entered() { return entered_.get_future(); }
  void release() { release_.set_value(); }
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();

 private:
  bool block_first_;
  bool blocked_once_ = false;
  std::promise<void> entered_;
  std::promise<void> release_;
};

TEST(BackgroundWriter, GuardFlushesEverythingInOrder) {
  auto appender = std::make_unique<RecordingAppender>(false);
  auto lines = appender->lines_;
  {
    auto started = BackgroundWriter::start(std::move(appender));
    ASSERT_TRUE(started);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(started->writer->push(std::to_string(i)));
  }
  ASSERT_EQ(lines->size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ((*lines)[i], std::to_string(i));
}

TEST(BackgroundWriter, FullQueueDropsAndCountsWithoutWaiting) {
  auto appender = std::make_unique<RecordingAppender>(true);
  RecordingAppender* raw = appender.get();
  auto entered = raw->entered();
  auto lines = raw->lines_;
  auto started = BackgroundWriter::start(std::move(appender), 4);
  ASSERT_TRUE(started);
  auto writer = started->writer;

  ASSERT_TRUE(writer->push("held"));
  entered.wait();  // the writer is stuck in the disk; the queue is empty
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(writer->push("q" + std::to_string(i)));
  EXPECT_FALSE(writer->push("dropped 1"));
  EXPECT_FALSE(writer->push("dropped 2"));
  EXPECT_EQ(writer->dropped(), 2u);

  raw->release();
  { auto guard = std::move(started->guard); }
  EXPECT_EQ(*lines, (std::vector<std::string>{"held", "q0", "q1", "q2", "q3"}));
  EXPECT_FALSE(writer->push("after the end"));  // the writer is gone
  EXPECT_EQ(writer->dropped(), 3u);
}

}  // namespace
}  // namespace brelm::log
