// The outbox between the adapter's producers and standard output: whole
// lines in each producer's order, accounts back to nothing queued, and a
// producer that waits for room woken by the writer. Plain threads and a
// runtime: run under ThreadSanitizer too.
#include "sdk/internal/outbox.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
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
}

}  // namespace
}  // namespace brelm::sdk::internal
