/*
 * Runs LogWriter and WriterThread on files in a temporary directory, with write, sync and truncate
 * faults injected and log events captured. Lines are sent from the test thread, and results are
 * checked only after a flush answer, a callback or the join of the writer thread. That wait keeps
 * the checks deterministic, since send() may return before its line is written.
 */
#include "persistence/log_writer.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/test_files.h"
#include "log/capture.h"
#include "persistence/faulty_file_ops.h"

namespace brelm::persistence {
namespace {

using base::test::read_file;
using base::test::TempDir;

std::string line(int n) { return "{\"seq\":" + std::to_string(n) + "}\n"; }

FlushAnswer flush(LogWriter& w) { return w.flush().get(); }

// Members are destroyed in reverse order, so the writer thread is joined while the ops, capture
// and directory it uses still exist; keep `thread` declared after them.
struct WriterFixture : ::testing::Test {
  TempDir dir;
  test::FaultyFileOps ops;
  log::ScopedCapture capture{"persistence=debug"};
  std::unique_ptr<WriterThread> thread = std::make_unique<WriterThread>(ops);
  std::filesystem::path path = dir / "s.jsonl";

  std::shared_ptr<LogWriter> open() {
    auto w = LogWriter::open(*thread, path);
    EXPECT_TRUE(w.ok());
    return *w;
  }
  size_t count(std::string_view message) {
    size_t n = 0;
    for (const auto& e : capture.events()) n += e.message == message;
    return n;
  }
};

TEST_F(WriterFixture, LinesArriveInOrderAndAFlushCoversEverythingSentBeforeIt) {
  auto w = open();
  std::string expected;
  for (int i = 1; i <= 200; ++i) {
    ASSERT_TRUE(w->send(line(i)));
    expected += line(i);
  }
  ASSERT_TRUE(flush(*w).ok());
  EXPECT_EQ(read_file(path), expected);
  // Nothing queued: a flush still syncs and answers success.
  const int syncs = ops.syncs();
  ASSERT_TRUE(flush(*w).ok());
  // Exactly one more: the first flush cleared dirty_, so a tick landing in between does not sync.
  EXPECT_EQ(ops.syncs(), syncs + 1);
}

// A failed write costs that record only: the file keeps whole lines, the
// failure is logged once per run of failures, the first error answers the
// next flush and the one after it is clean.
TEST_F(WriterFixture, FailedWritesLeaveWholeLinesAndReachTheNextFlush) {
  struct Case {
    const char* name;
    test::FaultyFileOps::WriteFault fault;
    bool truncate_fails;
    std::string_view expected_error;
  };
  const Case cases[] = {
      {"EIO", {0, EIO}, false, "write: Input/output error"},
      {"ENOSPC", {0, ENOSPC}, false, "write: No space left on device"},
      {"short then ENOSPC", {5, ENOSPC}, false, "write: No space left on device"},
      {"short, cut fails", {5, EIO}, true, "write: Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    capture.clear();
    auto w = open();
    ASSERT_TRUE(w->send(line(1)));
    ASSERT_TRUE(flush(*w).ok());
    ops.fail_next_write(c.fault);
    // After ENOSPC, this different error also shows that the first one is kept.
    ops.fail_next_write({0, EIO});  // a second failure in the same run
    if (c.truncate_fails) ops.fail_truncates(1);
    ASSERT_TRUE(w->send(line(2)));
    ASSERT_TRUE(w->send(line(3)));
    ASSERT_TRUE(w->send(line(4)));
    FlushAnswer first = flush(*w);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().message, "io error: " + std::string(c.expected_error));
    EXPECT_TRUE(flush(*w).ok());
    const std::string text = read_file(path);
    if (c.truncate_fails) {
      // The fragment stays, but on a line of its own.
      EXPECT_EQ(text, line(1) + line(2).substr(0, 5) + "\n" + line(4));
    } else {
      EXPECT_EQ(text, line(1) + line(4));
    }
    EXPECT_EQ(count("writer: failed to write"), 1u);
    // Not waited for: the queue is empty, so the old writer only syncs and cannot use up a write
    // fault meant for the next case.
    w->close();
  }
}

TEST_F(WriterFixture, AFailedSyncIsAnErrorAtTheFlush) {
  auto w = open();
  ASSERT_TRUE(w->send(line(1)));
  // A tick may meet this fault before the flush does; the error is then kept, and the flush
  // answers it although its own sync succeeds.
  ops.fail_syncs(1);
  FlushAnswer r = flush(*w);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "io error: fdatasync: Input/output error");
  EXPECT_TRUE(flush(*w).ok());
}

TEST_F(WriterFixture, ATornLastLineGetsItsNewlineBeforeTheNextRecord) {
  base::test::write_file(path, line(1) + "{\"seq\":2,\"ty");
  auto w = open();
  ASSERT_TRUE(w->send(line(3)));
  ASSERT_TRUE(flush(*w).ok());
  EXPECT_EQ(read_file(path), line(1) + "{\"seq\":2,\"ty\n" + line(3));
}

TEST_F(WriterFixture, CloseWritesQueuedLinesThenCallsBackAndRefusesMore) {
  auto w = open();
  std::string expected;
  for (int i = 1; i <= 50; ++i) {
    ASSERT_TRUE(w->send(line(i)));
    expected += line(i);
  }
  std::promise<void> closed;
  const int syncs = ops.syncs();
  w->close([&] { closed.set_value(); });
  closed.get_future().wait();
  // Not an exact count, because a tick may sync some of the lines before the close does.
  EXPECT_GT(ops.syncs(), syncs);
  EXPECT_EQ(read_file(path), expected);
  EXPECT_FALSE(w->send(line(51)));
  FlushAnswer r = flush(*w);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "corrupted log: log writer task is gone — queued entries may be lost");
}

// when_written answers once the lines sent before it are in the file,
// without waiting for a sync; on a closed writer it answers at once.
TEST_F(WriterFixture, WhenWrittenFollowsTheLinesNotTheSync) {
  // An hour's tick keeps periodic syncs out of the count compared below.
  thread = std::make_unique<WriterThread>(ops, std::chrono::hours(1));
  auto w = open();
  std::string expected;
  for (int i = 1; i <= 100; ++i) {
    ASSERT_TRUE(w->send(line(i)));
    expected += line(i);
  }
  const int syncs = ops.syncs();
  std::promise<std::string> seen;
  w->when_written([&] { seen.set_value(read_file(path)); });
  EXPECT_EQ(seen.get_future().get(), expected);
  EXPECT_EQ(ops.syncs(), syncs);

  std::promise<void> closed;
  w->close([&] { closed.set_value(); });
  closed.get_future().wait();
  std::promise<void> after;
  w->when_written([&] { after.set_value(); });
  // The limit is far below the tick, so only the wake from when_written can meet it.
  EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST_F(WriterFixture, DestroyingTheThreadClosesOpenWriters) {
  auto w = open();
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(w->send(line(i)));
  // No flush is needed: the destructor returns after the queued lines are written and the thread
  // has joined.
  thread.reset();
  EXPECT_EQ(read_file(path), line(1) + line(2) + line(3));
  EXPECT_TRUE(w->closing());
}

}  // namespace
}  // namespace brelm::persistence
