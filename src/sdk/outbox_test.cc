// The outbox between the adapter's producers and standard output: whole
// lines in each producer's order, accounts back to nothing queued, and a
// producer that waits for room woken by the writer. Plain threads and a
// runtime: run under ThreadSanitizer too.
#include "sdk/internal/outbox.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "async/runtime.h"

namespace brelm::sdk::internal {
namespace {

constexpr int kWaitingLines = 4000;            // 4 MB of lines
constexpr std::size_t kRoom = std::size_t{1} << 20;  // a quarter of them

// Producers on several threads queue lines through accounts of their own
// while the writer writes them into a pipe that a reader drains: every
// line arrives once and whole, each producer's in its order, and each
// account is back to nothing queued.
TEST(Outbox, LinesOfConcurrentProducersArriveWholeAndInOrder) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto out = std::make_shared<Outbox>();
  std::thread writer([&] {
    out->run_writer(fds[1]);
    ::close(fds[1]);
  });
  std::string got;
  std::thread reader([&] {
    char buf[1024];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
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
  out->finish();
  writer.join();
  reader.join();
  ::close(fds[0]);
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
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto out = std::make_shared<Outbox>();
  std::thread writer([&] {
    out->run_writer(fds[1]);
    ::close(fds[1]);
  });
  std::size_t lines = 0;
  std::thread reader([&] {
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
      for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n' ? 1 : 0;
    }
  });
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
  }(out));
  EXPECT_TRUE(all);
  out->finish();
  writer.join();
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(lines, static_cast<std::size_t>(kWaitingLines));
}

}  // namespace
}  // namespace brelm::sdk::internal
