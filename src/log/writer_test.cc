/*
 * Tests the background writer with an appender that records in memory: order on shutdown, the
 * count and byte limits, and the reuse of byte room. The recorded lines are read without a lock
 * because the guard's destruction has joined the writer thread by then, provided it finished
 * within the guard's one second. The limit test holds the writer inside an append, so that the
 * queue's content is known exactly.
 */
#include "log/writer.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace brelm::log {
namespace {

// Records entries; can hold the writer thread inside its first append.
class RecordingAppender final : public Appender {
 public:
  explicit RecordingAppender(bool block_first) : block_first_(block_first) {}
  void append(std::string_view text) override {
    // Touched by the writer thread alone. The flag also protects the promise, whose second
    // `set_value()` would throw.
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
  // Shared, so that a test can still read the lines after `start()` has taken the appender.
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
  // The queue is full by count (4 entries) or by bytes (10 bytes), whichever
  // comes first.
  struct Case {
    const char* name;
    std::vector<std::string> accepted;
    std::vector<std::string> dropped;
  };
  // In "count", four texts use 8 of 10 bytes, so "x" would fit by size and is refused by count. In
  // "bytes", 7 + 3 leaves no room even for "a".
  const Case cases[] = {
      {"count", {"q0", "q1", "q2", "q3"}, {"dropped 1", "x"}},
      {"bytes", {"0123456", "789"}, {"a", "big one"}},
      {"one text too big", {"ok"}, {std::string(11, 'x')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto appender = std::make_unique<RecordingAppender>(true);
    RecordingAppender* raw = appender.get();
    auto entered = raw->entered();
    auto lines = raw->lines_;
    auto started = BackgroundWriter::start(std::move(appender), 4, 10);
    ASSERT_TRUE(started);
    auto writer = started->writer;

    ASSERT_TRUE(writer->push("held"));
    entered.wait();  // the writer is stuck in the disk; the queue is empty
    for (const auto& text : c.accepted) EXPECT_TRUE(writer->push(text)) << text;
    for (const auto& text : c.dropped) EXPECT_FALSE(writer->push(text)) << text;
    EXPECT_EQ(writer->dropped(), c.dropped.size());

    // Must precede the guard's end, which would otherwise give up after a second and detach a
    // writer still at work.
    raw->release();
    { auto guard = std::move(started->guard); }
    std::vector<std::string> want{"held"};
    want.insert(want.end(), c.accepted.begin(), c.accepted.end());
    EXPECT_EQ(*lines, want);
    // `writer` keeps the state alive, and its stop flag stays set, so the push is refused and
    // counted.
    EXPECT_FALSE(writer->push("after the end"));  // the writer is gone
    EXPECT_EQ(writer->dropped(), c.dropped.size() + 1);
  }
}

TEST(BackgroundWriter, BytesWrittenOutFreeRoom) {
  auto appender = std::make_unique<RecordingAppender>(false);
  auto lines = appender->lines_;
  auto started = BackgroundWriter::start(std::move(appender), 1000, 10);
  ASSERT_TRUE(started);
  // Each text fills the byte bound alone; once written, the next fits.
  for (int i = 0; i < 50; ++i) {
    // Nine letters and one digit make exactly 10 bytes. Without the `% 10`, "10" would give 11
    // bytes, which no empty queue accepts, and the loop below would not end.
    std::string text = std::string(9, 'a') + std::to_string(i % 10);
    while (!started->writer->push(text)) std::this_thread::yield();
  }
  { auto guard = std::move(started->guard); }
  EXPECT_EQ(lines->size(), 50u);
}

}  // namespace
}  // namespace brelm::log
