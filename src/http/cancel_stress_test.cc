// Body reads cancelled by short timeouts and task aborts while chunks are
// arriving, on a runtime with many threads: the client's strand and the
// callers' strands race on every read. Run under ThreadSanitizer and
// AddressSanitizer too (-DTSAN=ON / -DASAN=ON).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "async/runtime.h"
#include "async/task.h"
#include "async/test_support.h"
#include "http/client.h"
#include "tests/support/loopback_server.h"

namespace brelm::http {
namespace {

namespace asio = boost::asio;
using brelm::testing::LoopbackServer;
using brelm::testing::Reply;
using namespace std::chrono_literals;

constexpr std::uint64_t kBody = 512 * 1024;

struct Tally {
  std::atomic<int> whole_bodies{0};
  std::atomic<int> timeouts{0};
  std::atomic<int> faults{0};  // wrong bytes, or data after a cancelled read
};

// Reads `rounds` bodies. With `timed` set, each read waits at most a random
// 0-300 µs on odd draws (so many of those time out) and without limit on
// even ones. A reader that is aborted sees its call fail as cancelled.
asio::awaitable<void> reader(Client& client, std::string url, unsigned seed, int rounds,
                             bool timed, bool aborted, Tally& tally) {
  std::mt19937 rng(seed);
  auto fault = [&](const HttpError& e) {
    if (!aborted || e.kind != ErrorKind::kCancelled) ++tally.faults;
  };
  for (int round = 0; round < rounds; ++round) {
    Request r;
    r.url = url;
    auto resp = co_await client.send(std::move(r));
    if (!resp) {
      fault(resp.error());
      continue;
    }
    std::uint64_t offset = 0;
    for (;;) {
      base::Result<std::optional<std::string>, HttpError> chunk = std::optional<std::string>();
      if (timed && rng() % 2) {
        auto limit = std::chrono::microseconds(rng() % 301);
        auto waited = co_await async::with_timeout(limit, resp->next_chunk());
        if (!waited) {
          ++tally.timeouts;
          // The cancelled read ended the response: nothing more comes out
          // of it, neither bytes nor a clean end.
          auto after = co_await resp->next_chunk();
          if (after || after.error().kind != ErrorKind::kCancelled) ++tally.faults;
          break;
        }
        chunk = std::move(*waited);
      } else {
        chunk = co_await resp->next_chunk();
      }
      if (!chunk) {
        fault(chunk.error());
        break;
      }
      if (!*chunk) {
        if (offset == kBody) {
          ++tally.whole_bodies;
        } else {
          ++tally.faults;
        }
        break;
      }
      const std::string& bytes = **chunk;
      for (std::size_t i = 0; i < bytes.size(); i += 997) {
        if (bytes[i] != Reply::pattern(offset + i)) {
          ++tally.faults;
          break;
        }
      }
      offset += bytes.size();
    }
  }
}

TEST(HttpCancelStress, TimedOutAndAbortedReadsOnManyThreads) {
  LoopbackServer server;
  server.set_handler([](const auto&) { return Reply().generate(kBody); });
  async::Runtime rt({.worker_threads = 8, .blocking_threads = 1});
  ClientOptions options;
  options.use_proxies = false;
  options.receive_window = 64 * 1024;  // many pauses and resumptions
  auto client = Client::create(rt.executor(), options);
  ASSERT_TRUE(client);
  Tally tally;

  rt.block_on([](async::Runtime& rt, Client& client, std::string url,
                 Tally& tally) -> asio::awaitable<void> {
    constexpr int kReaders = 12;
    constexpr int kRounds = 16;
    std::vector<async::JoinHandle<void>> readers;
    for (int i = 0; i < kReaders; ++i) {
      readers.push_back(rt.spawn(reader(client, url, 1000 + i, kRounds, i % 3 != 0, false, tally)));
    }
    // Readers aborted after a random short while, mostly in the middle of a
    // body.
    std::mt19937 rng(7);
    for (int i = 0; i < 40; ++i) {
      auto victim = rt.spawn(reader(client, url, 2000 + i, 1000, i % 2 == 0, true, tally));
      co_await async::testing::sleep_for(std::chrono::microseconds(rng() % 3000));
      victim.abort();
      auto ended = co_await victim.join();
      EXPECT_TRUE(!ended && ended.error().is_cancelled());
    }
    for (auto& r : readers) EXPECT_TRUE(co_await r.join());
  }(rt, **client, server.url("/"), tally));

  EXPECT_EQ(tally.faults.load(), 0);
  EXPECT_GT(tally.timeouts.load(), 0);
  EXPECT_GT(tally.whole_bodies.load(), 0);
}

}  // namespace
}  // namespace brelm::http
