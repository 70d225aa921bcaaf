// Throughput of the async kit's hot paths: a session's command channel
// (bounded mpsc), its event fan-out (broadcast to followers) and an
// uncontended lock.
#include <benchmark/benchmark.h>

#include <vector>

#include "async/broadcast.h"
#include "async/channel.h"
#include "async/runtime.h"
#include "async/sync.h"

namespace brelm::async {
namespace {

namespace asio = boost::asio;

// One producer task and one consumer through a 512-slot channel.
void BM_BoundedChannel(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  Runtime rt({.worker_threads = 2});
  for (auto _ : state) {
    long sum = rt.block_on([](int items) -> asio::awaitable<long> {
      auto ex = co_await asio::this_coro::executor;
      auto [tx, rx] = channel<int>(512);
      spawn(ex, [](Sender<int> tx, int items) -> asio::awaitable<void> {
        for (int i = 0; i < items; ++i) (void)co_await tx.send(i);
      }(std::move(tx), items));
      long sum = 0;
      while (auto v = co_await rx.recv()) sum += *v;
      co_return sum;
    }(items));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * items);
}
BENCHMARK(BM_BoundedChannel)->Arg(100000)->UseRealTime();

// One sender, ten followers on a 1024-slot broadcast (events per second,
// counted once per event sent).
void BM_BroadcastFanOut(benchmark::State& state) {
  const int events = static_cast<int>(state.range(0));
  constexpr int kFollowers = 10;
  Runtime rt({.worker_threads = 2});
  for (auto _ : state) {
    rt.block_on([](int events) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [tx, first] = broadcast_channel<int>(1024);
      std::vector<JoinHandle<long>> followers;
      for (int f = 0; f < kFollowers; ++f) {
        followers.push_back(spawn(ex, [](BroadcastReceiver<int> rx) -> asio::awaitable<long> {
          long got = 0;
          for (;;) {
            auto r = co_await rx.recv();
            if (!r && r.error().is_closed()) co_return got;
            ++got;
          }
        }(tx.subscribe())));
      }
      { auto drop = std::move(first); }
      for (int i = 0; i < events; ++i) {
        (void)tx.send(i);
        // Let followers run now and then, as a producer awaiting its own
        // input would.
        if (i % 256 == 0) co_await asio::post(ex, asio::use_awaitable);
      }
      { auto drop = std::move(tx); }
      for (auto& f : followers) benchmark::DoNotOptimize(co_await f.join());
    }(events));
  }
  state.SetItemsProcessed(state.iterations() * events);
}
BENCHMARK(BM_BroadcastFanOut)->Arg(100000)->UseRealTime();

void BM_MutexUncontended(benchmark::State& state) {
  Runtime rt({.worker_threads = 1});
  const int rounds = 100000;
  for (auto _ : state) {
    rt.block_on([](int rounds) -> asio::awaitable<void> {
      Mutex mu;
      for (int i = 0; i < rounds; ++i) {
        MutexGuard g = co_await mu.lock();
        benchmark::DoNotOptimize(g.count());
      }
    }(rounds));
  }
  state.SetItemsProcessed(state.iterations() * rounds);
}
BENCHMARK(BM_MutexUncontended)->UseRealTime();

}  // namespace
}  // namespace brelm::async
