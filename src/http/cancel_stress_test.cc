// Body reads cancelled by short timeouts and task aborts while chunks are
// arriving, and responses given up mid-body whose connections are drained
// in the background while the next requests wait for them, on a runtime
// with many threads: the client's strand and the callers' strands race on
// every read. Run under ThreadSanitizer and AddressSanitizer too
// (-DTSAN=ON / -DASAN=ON).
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


// Reads a stream up to its end marker and gives it up (drained, or
// dropped every fifth round), then asks for the next answer at once.
asio::awaitable<void> drain_then_next(Client& client, std::string base, int id, std::atomic<int>& faults,
                                      std::atomic<int>& nexts) {
  for (int round = 0; round < 12; ++round) {
    Request r;
    r.url = base + "/stream";
    auto resp = co_await client.send(std::move(r));
    if (!resp) {
      ++faults;
      continue;
    }
    {
      Response given = std::move(*resp);
      std::string seen;
      while (seen.find("[DONE]") == std::string::npos) {
        auto chunk = co_await given.next_chunk();
        if (!chunk || !*chunk) break;
        seen += **chunk;
      }
      if (seen.find("[DONE]") == std::string::npos) ++faults;
      if ((id + round) % 5 != 0) std::move(given).drain(1000, std::chrono::seconds(10));
    }
    Request next;
    next.url = base + "/next";
    auto got = co_await client.send(std::move(next));
    if (!got) {
      ++faults;
      continue;
    }
    auto body = co_await got->read_all();
    if (body && *body == "next") {
      ++nexts;
    } else {
      ++faults;
    }
  }
}

// A whole (slow) stream read, unless aborted first: how it ended.
enum class VictimEnd { kWhole, kCancelled, kFault };
asio::awaitable<VictimEnd> read_whole(Client& client, std::string url) {
  Request r;
  r.url = std::move(url);
  auto resp = co_await client.send(std::move(r));
  if (!resp) co_return resp.error().kind == ErrorKind::kCancelled ? VictimEnd::kCancelled : VictimEnd::kFault;
  auto body = co_await resp->read_all();
  if (!body) co_return body.error().kind == ErrorKind::kCancelled ? VictimEnd::kCancelled : VictimEnd::kFault;
  co_return *body == "data: a\n\ndata: b\n\n" ? VictimEnd::kWhole : VictimEnd::kFault;
}

// A stream given up after its end marker, its last bytes still on their
// way, is drained on the client's strand while the same caller's next
// request waits for the connection and another caller's request is
// aborted at a random moment (held back behind the drain, or streaming);
// now and then a response is dropped mid-body instead. Every next request
// gets its whole answer, and every aborted one ends cancelled or whole.
TEST(HttpCancelStress, DrainsRaceTheRequestsWaitingForThemAndAborts) {
  LoopbackServer server;
  std::atomic<unsigned> served{0};
  server.set_handler([&](const testing::RecordedRequest& r) {
    if (r.target == "/next") return Reply::text(200, "next");
    if (r.target == "/slow") return Reply::sse({"data: a\n\n"}).delay(std::chrono::milliseconds(20)).chunk("data: b\n\n");
    // The body's end comes 0-3 ms after the end marker.
    const unsigned n = served++;
    return Reply::sse({"data: a\n\n", "data: [DONE]\n\n"})
        .delay(std::chrono::milliseconds(n % 4))
        .chunk(std::string(n % 7 * 50, 'z'));
  });
  async::Runtime rt({.worker_threads = 8, .blocking_threads = 1});
  ClientOptions options;
  options.use_proxies = false;
  auto client = Client::create(rt.executor(), options);
  ASSERT_TRUE(client);
  std::atomic<int> faults{0}, nexts{0}, aborted{0};
  constexpr int kCallers = 6;

  rt.block_on([](async::Runtime& rt, Client& client, std::string base, std::atomic<int>& faults,
                 std::atomic<int>& nexts, std::atomic<int>& aborted) -> asio::awaitable<void> {
    std::vector<async::JoinHandle<void>> callers;
    for (int i = 0; i < kCallers; ++i) callers.push_back(rt.spawn(drain_then_next(client, base, i, faults, nexts)));
    std::mt19937 rng(11);
    for (int i = 0; i < 40; ++i) {
      auto victim = rt.spawn(read_whole(client, base + "/slow"));
      co_await async::testing::sleep_for(std::chrono::microseconds(rng() % 4000));
      victim.abort();
      auto ended = co_await victim.join();
      if (ended ? *ended == VictimEnd::kCancelled : ended.error().is_cancelled()) {
        ++aborted;
      } else if (ended && *ended == VictimEnd::kFault) {
        ++faults;
      }
    }
    for (auto& c : callers) EXPECT_TRUE(co_await c.join());
  }(rt, **client, server.url(""), faults, nexts, aborted));

  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(nexts.load(), kCallers * 12);
  EXPECT_GT(aborted.load(), 0);
  // Drained connections served the requests after them.
  EXPECT_LT(static_cast<std::size_t>(server.connections_accepted()), server.requests().size());
}

}  // namespace
}  // namespace brelm::http
