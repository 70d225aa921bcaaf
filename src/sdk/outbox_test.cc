// The outbox between the adapter's producers and standard output: whole
// lines in each producer's order, accounts back to nothing queued, and a
// producer that waits for room woken by the writer. Plain threads and a
// runtime: run under ThreadSanitizer too.
#include "sdk/internal/outbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "async/runtime.h"

namespace brelm::sdk::internal {
namespace {

constexpr int kWaitingLines = 4000;                  // 4 MB of lines
constexpr std::size_t kRoom = std::size_t{1} << 20;  // a quarter of them

// An outbox whose writer writes into a pipe that a host thread reads in
// reads of `chunk` bytes; `done` finishes the queue and waits for both.
struct PipedOutbox {
  explicit PipedOutbox(std::size_t chunk) {
    EXPECT_EQ(::pipe(fds), 0);
    writer = std::thread([this] {
      out->run_writer(fds[1]);
      ::close(fds[1]);
    });
    host = std::thread([this, chunk] {
      std::vector<char> buf(chunk);
      for (ssize_t n; (n = ::read(fds[0], buf.data(), buf.size())) > 0;) got.append(buf.data(), static_cast<size_t>(n));
    });
  }
  std::string done() {
    out->finish();
    writer.join();
    host.join();
    ::close(fds[0]);
    return got;
  }
  int fds[2] = {-1, -1};
  std::shared_ptr<Outbox> out = std::make_shared<Outbox>();
  std::thread writer, host;
  std::string got;
};

// Producers on several threads queue lines through accounts of their own
// while the writer writes them into a pipe that a reader drains: every
// line arrives once and whole, each producer's in its order, and each
// account is back to nothing queued.
TEST(Outbox, LinesOfConcurrentProducersArriveWholeAndInOrder) {
  PipedOutbox piped(1024);
  const std::shared_ptr<Outbox>& out = piped.out;
  constexpr int kProducers = 4;
  constexpr int kLines = 20000;
  std::vector<std::shared_ptr<OutboxAccount>> accounts;
  for (int p = 0; p < kProducers; ++p) accounts.push_back(out->account());
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kLines;) {
        std::string lines;
        for (int n = 1 + i % 3; n > 0 && i < kLines; --n, ++i) {
          lines += std::to_string(p) + " " + std::to_string(i) + " " + std::string(i % 97, 'x') + "\n";
        }
        ASSERT_TRUE(out->push(accounts[p], std::move(lines)));
      }
    });
  }
  for (std::thread& t : producers) t.join();
  const std::string got = piped.done();
  std::vector<int> next(kProducers, 0);
  std::istringstream lines(got);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    int p = -1, i = -1;
    fields >> p >> i;
    ASSERT_TRUE(p >= 0 && p < kProducers) << line;
    EXPECT_EQ(i, next[p]++) << line;
    EXPECT_EQ(line.size(), std::to_string(p).size() + std::to_string(i).size() + 2 + i % 97) << line;
  }
  for (int p = 0; p < kProducers; ++p) {
    EXPECT_EQ(next[p], kLines);
    EXPECT_EQ(accounts[p]->queued(), 0u);
  }
  EXPECT_FALSE(out->push(accounts[0], "late\n"));  // finished
}

// A producer that waits for room while the host reads slowly (the loop's
// replies) is woken as the writer writes, and every line arrives.
TEST(Outbox, AProducerWaitsForRoomAndIsWokenAsTheHostReads) {
  PipedOutbox piped(512);
  async::Runtime rt({.worker_threads = 2});
  const bool all = rt.block_on([](std::shared_ptr<Outbox> out) -> boost::asio::awaitable<bool> {
    std::shared_ptr<OutboxAccount> account = out->account();
    for (int i = 0; i < kWaitingLines; ++i) {
      std::string line(999, 'x');
      line.push_back('\n');
      const bool queued = co_await out->push_within(account, std::move(line), kRoom);
      if (!queued) co_return false;
      EXPECT_LE(account->queued(), kRoom);
    }
    co_return true;
  }(piped.out));
  EXPECT_TRUE(all);
  const std::string got = piped.done();
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), kWaitingLines);
  // The host read, slowly: the writer's stalls ended, one after another.
  EXPECT_GT(piped.out->stalls_ended(), 0u);
  EXPECT_EQ(piped.out->stalled_for().count(), 0);
}

// Generous: only keeps a broken build from hanging the suite.
constexpr std::chrono::seconds kBound{60};

// A host that closes its end while nothing is queued is noticed by the
// waiting writer itself, not at the next line: the writer ends, the queue
// is finished and broken, and nothing more is taken.
TEST(Outbox, AWriterWaitingForLinesEndsWhenTheHostClosesItsEnd) {
  int fds[2] = {-1, -1};
  ASSERT_EQ(::pipe(fds), 0);
  auto out = std::make_shared<Outbox>();
  std::shared_ptr<OutboxAccount> account = out->account();
  ASSERT_TRUE(out->push(account, "first\n"));
  std::promise<void> ended;
  std::future<void> writer_ended = ended.get_future();
  std::thread writer([&] {
    out->run_writer(fds[1]);
    ended.set_value();
  });
  char got[6];
  ASSERT_EQ(::read(fds[0], got, sizeof got), 6);  // the writer is waiting again
  ::close(fds[0]);
  const bool noticed = writer_ended.wait_for(kBound) == std::future_status::ready;
  EXPECT_TRUE(noticed);
  if (!noticed) out->finish();  // let the thread go
  writer.join();
  EXPECT_TRUE(out->broken());
  EXPECT_TRUE(out->finished());
  EXPECT_FALSE(out->push(account, "late\n"));
  ::close(fds[1]);
}

// An outbox holding `lines` copies of `line` for one account, its writer
// started on a pipe of 4096 bytes that nobody reads yet.
struct SmallPipe {
  SmallPipe(bool nowait, int lines, const std::string& line) : out(std::make_shared<Outbox>(nowait)) {
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_GT(::fcntl(fds[0], F_SETPIPE_SZ, 4096), 0);
    account = out->account();
    for (int i = 0; i < lines; ++i) EXPECT_TRUE(out->push(account, line));
  }
  int fds[2] = {-1, -1};
  std::shared_ptr<Outbox> out;
  std::shared_ptr<OutboxAccount> account;
};

// A host that stops reading, its pipe full: abandoning the queue drops
// what was not written, the rest of the write in progress included, and
// counts it; the writer, waiting for room in poll rather than in a write,
// ends at once. Both ways of writing without blocking: the system's, and
// the one of systems without it (a page at a time after poll).
TEST(Outbox, AbandoningAHostThatDoesNotReadCountsWhatIsDropped) {
  for (const bool nowait : {true, false}) {
    SCOPED_TRACE(nowait ? "writes that never block" : "a page after poll");
    constexpr int kLines = 100;
    const std::string line = std::string(999, 'x') + "\n";
    SmallPipe pipe(nowait, kLines, line);
    int* fds = pipe.fds;
    const std::shared_ptr<Outbox>& out = pipe.out;
    const std::shared_ptr<OutboxAccount>& account = pipe.account;
    std::promise<void> ended;
    std::future<void> writer_ended = ended.get_future();
    std::thread writer([&] {
      out->run_writer(fds[1]);
      ended.set_value();
    });
    // The pipe is full: what the writer could write is written, and it
    // waits, stalled, for a host that never takes it.
    const auto until = std::chrono::steady_clock::now() + kBound;
    while ((out->written() < 4096 || out->stalled_for().count() == 0) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    ASSERT_EQ(out->written(), 4096u);
    EXPECT_EQ(out->stalls_ended(), 0u);
    const Outbox::Dropped dropped = out->abandon();
    const bool gone = writer_ended.wait_for(kBound) == std::future_status::ready;
    EXPECT_TRUE(gone);
    ::close(fds[0]);  // lets a writer stuck in a write go
    writer.join();
    EXPECT_EQ(out->written(), 4096u);
    EXPECT_EQ(dropped.bytes, uint64_t{kLines} * line.size() - 4096);
    EXPECT_EQ(dropped.lines, uint64_t{kLines} - 4);  // the fifth was cut
    EXPECT_TRUE(out->finished());
    EXPECT_FALSE(out->push(account, "late\n"));
    ::close(fds[1]);
  }
}

// A last call while the writer is in the middle of a line: the host that
// reads on gets that line whole, and nothing after it; what was dropped
// is counted as whole lines. Both ways of writing without blocking.
TEST(Outbox, ALastCallEndsOnALineBoundary) {
  for (const bool nowait : {true, false}) {
    SCOPED_TRACE(nowait ? "writes that never block" : "a page after poll");
    constexpr int kLines = 20;
    const std::string line = std::string(9999, 'x') + "\n";  // each longer than the pipe
    SmallPipe pipe(nowait, kLines, line);
    int* fds = pipe.fds;
    const std::shared_ptr<Outbox>& out = pipe.out;
    const std::shared_ptr<OutboxAccount>& account = pipe.account;
    std::thread writer([&] { out->run_writer(fds[1]); });
    // The pipe is full, the first line half written.
    const auto until = std::chrono::steady_clock::now() + kBound;
    while ((out->written() < 4096 || out->stalled_for().count() == 0) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    ASSERT_EQ(out->written(), 4096u);
    out->last_call();
    // The host reads again, to the end.
    std::string got;
    std::thread host([&] {
      char buf[1024];
      for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    });
    writer.join();
    ::close(fds[1]);
    host.join();
    EXPECT_EQ(got, line);
    const Outbox::Dropped dropped = out->abandon();
    EXPECT_EQ(dropped.lines, uint64_t{kLines} - 1);
    EXPECT_EQ(dropped.bytes, uint64_t{kLines - 1} * line.size());
    EXPECT_EQ(account->queued(), 0u);
    ::close(fds[0]);
  }
}

// Once room is waived (the host's input ended), a producer waiting for
// room queues at once, and later ones do not wait either.
TEST(Outbox, WaivedRoomLetsAWaitingProducerQueueAtOnce) {
  int fds[2] = {-1, -1};
  ASSERT_EQ(::pipe(fds), 0);
  auto out = std::make_shared<Outbox>();
  std::shared_ptr<OutboxAccount> account = out->account();
  std::thread writer([&] { out->run_writer(fds[1]); });  // nobody reads: it fills the pipe and stays
  // Waived once the producer can queue no more without room (it waits,
  // or is about to).
  std::thread waiver([&] {
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (account->queued() + 1000 <= kRoom && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    out->waive_room();
  });
  async::Runtime rt({.worker_threads = 2});
  const int queued = rt.block_on(
      [](std::shared_ptr<Outbox> out, std::shared_ptr<OutboxAccount> account) -> boost::asio::awaitable<int> {
        // 4 MB against 1 MiB of room and a host that reads nothing.
        auto all = [](std::shared_ptr<Outbox> out, std::shared_ptr<OutboxAccount> account)
            -> boost::asio::awaitable<int> {
          int lines = 0;
          for (int i = 0; i < kWaitingLines; ++i) {
            std::string line(999, 'x');
            line.push_back('\n');
            const bool ok = co_await out->push_within(account, std::move(line), kRoom);
            if (!ok) break;
            ++lines;
          }
          co_return lines;
        };
        boost::asio::awaitable<int> pushing = all(out, account);
        auto bounded = co_await async::with_timeout(kBound, std::move(pushing));
        co_return bounded ? *bounded : -1;
      }(out, account));
  EXPECT_EQ(queued, kWaitingLines);
  waiver.join();
  (void)out->abandon();
  writer.join();
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace brelm::sdk::internal
