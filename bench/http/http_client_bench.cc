// Streaming costs of the HTTP client against the in-process loopback server:
//  - BM_StreamOneGiB: memory stays flat while a 1 GiB body streams through
//    (counter rss_growth_MiB: resident set growth over the transfer).
//  - BM_Download100MB_Client vs BM_Download100MB_CurlCli: one 100 MB body
//    through our client and through the curl command line, same URL.
//  - BM_ChunkLatency: time from the server writing a small chunk to the
//    caller's coroutine holding it (loopback, curl and our hand-off).
//  - BM_Download1GiB_Runtime/threads:N vs BM_Download1GiB_CurlCli: one
//    1 GiB body on the real async runtime with 1, 4 and 8 worker threads
//    (the reader a task on its own strand, as in the program) against the
//    curl command line in the same run; the aim is within 1.2x of curl.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>
#include <unistd.h>

#include "async/runtime.h"
#include "http/client.h"
#include "tests/support/loopback_server.h"

namespace {

namespace asio = boost::asio;
using brelm::http::Client;
using brelm::http::ClientOptions;
using brelm::http::Request;
using brelm::testing::LoopbackServer;
using brelm::testing::Reply;

long rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

struct Runtime {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
  std::thread thread{[this] { ioc.run(); }};
  std::shared_ptr<Client> client;
  Runtime() {
    ClientOptions o;
    o.use_proxies = false;
    client = *Client::create(ioc.get_executor(), o);
  }
  ~Runtime() {
    client.reset();
    guard.reset();
    ioc.stop();
    thread.join();
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(ioc, std::move(a), asio::use_future).get();
  }
};

// Streams one body and returns its size; calls `each` on every chunk.
template <class F>
asio::awaitable<std::uint64_t> stream(Client& c, std::string url, F each) {
  Request r;
  r.url = std::move(url);
  auto resp = co_await c.send(std::move(r));
  if (!resp) co_return 0;
  std::uint64_t total = 0;
  for (;;) {
    auto chunk = co_await resp->next_chunk();
    if (!chunk || !*chunk) break;
    total += (*chunk)->size();
    each(**chunk);
  }
  co_return total;
}

void BM_StreamOneGiB(benchmark::State& state) {
  constexpr std::uint64_t kSize = 1ull << 30;
  LoopbackServer server;
  server.set_handler([](const auto&) { return Reply().generate(kSize); });
  Runtime rt;
  long peak_growth = 0;
  for (auto _ : state) {
    long base = rss_bytes();
    long peak = base;
    std::uint64_t n = 0;
    auto got = rt.run(stream(*rt.client, server.url("/"), [&](const std::string&) {
      if (++n % 256 == 0) peak = std::max(peak, rss_bytes());
    }));
    if (got != kSize) state.SkipWithError("short body");
    peak_growth = std::max(peak_growth, peak - base);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["rss_growth_MiB"] = static_cast<double>(peak_growth) / (1 << 20);
}
BENCHMARK(BM_StreamOneGiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

constexpr std::uint64_t k100MB = 100'000'000;

void BM_Download100MB_Client(benchmark::State& state) {
  LoopbackServer server;
  server.set_handler([](const auto&) { return Reply().generate(k100MB); });
  Runtime rt;
  for (auto _ : state) {
    auto got = rt.run(stream(*rt.client, server.url("/"), [](const std::string&) {}));
    if (got != k100MB) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k100MB));
}
BENCHMARK(BM_Download100MB_Client)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Download100MB_CurlCli(benchmark::State& state) {
  LoopbackServer server;
  server.set_handler([](const auto&) { return Reply().generate(k100MB); });
  std::string cmd = "curl -s --noproxy '*' -o /dev/null " + server.url("/");
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k100MB));
}
BENCHMARK(BM_Download100MB_CurlCli)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChunkLatency(benchmark::State& state) {
  constexpr int kChunks = 200;
  LoopbackServer server;
  server.set_handler([](const auto&) {
    Reply r;
    r.framing = Reply::Framing::kChunked;
    for (int i = 0; i < kChunks; ++i) r.timestamp().delay(std::chrono::milliseconds(1));
    return r;
  });
  Runtime rt;
  std::vector<double> micros;
  for (auto _ : state) {
    rt.run(stream(*rt.client, server.url("/"), [&](const std::string& chunk) {
      auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now().time_since_epoch())
                     .count();
      // A chunk may hold several stamps if the reader fell behind; the
      // last one is the freshest.
      auto end = chunk.find_last_of('\n');
      auto begin = chunk.find_last_of('\n', end - 1);
      begin = begin == std::string::npos ? 0 : begin + 1;
      long long sent = std::atoll(chunk.substr(begin, end - begin).c_str());
      micros.push_back(static_cast<double>(now - sent) / 1000.0);
    }));
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
}
BENCHMARK(BM_ChunkLatency)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

constexpr std::uint64_t k1GiB = 1ull << 30;

void BM_Download1GiB_Runtime(benchmark::State& state) {
  LoopbackServer server;
  server.set_handler([](const auto&) { return Reply().generate(k1GiB); });
  brelm::async::Runtime rt({.worker_threads = static_cast<unsigned>(state.range(0)),
                            .blocking_threads = 1});
  ClientOptions o;
  o.use_proxies = false;
  auto client = *Client::create(rt.executor(), o);
  for (auto _ : state) {
    auto got = rt.block_on(stream(*client, server.url("/"), [](const std::string&) {}));
    if (got != k1GiB) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k1GiB));
  client.reset();
}
BENCHMARK(BM_Download1GiB_Runtime)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Download1GiB_CurlCli(benchmark::State& state) {
  LoopbackServer server;
  server.set_handler([](const auto&) { return Reply().generate(k1GiB); });
  std::string cmd = "curl -s --noproxy '*' -o /dev/null " + server.url("/");
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k1GiB));
}
BENCHMARK(BM_Download1GiB_CurlCli)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
