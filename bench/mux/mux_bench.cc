// The multiplexer behind /api/mux, in process, over the real HTTP server
// and Beast clients on loopback (server runtime threads = cores):
//   - FollowFanOut/R: 1,000 followers of one session while it emits R
//     events/s for a second: frames/s delivered and fresh snapshots (lags);
//     BareFanOut/R: the same clients on a bare Beast server that writes a
//     pre-rendered frame per event to every connection, the yardstick
//     (the aim: the highest R the multiplexer holds without a fresh
//     snapshot is at least half the highest R the bare server delivers);
//   - IdleConnections: resident memory per idle connection, multiplexer
//     and bare Beast (both counts include the client's end);
//   - WholeHistorySnapshot: the first frame of a follow with max_messages 0
//     of a 100,000-record log (support/long_session_log.h): its size in MB
//     and the time to receive it;
//   - StateStream: CPU time of session/state on the first 50,000 records
//     of that log while it gets 200 deltas/s, against deriving the jobs
//     once per event.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "actor/registry.h"
#include "async/runtime.h"
#include "derive/jobs.h"
#include "http_server/server.h"
#include "mux/mux.h"
#include "persistence/session_log.h"
#include "server/auth.h"
#include "server/state.h"
#include "server/test_support.h"
#include "session_log/entry.h"
#include "support/app_state.h"
#include "support/long_session_log.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace ev = brelm::protocol::event;

constexpr int kFollowers = 1000;

unsigned cores() { return std::max(2u, std::thread::hardware_concurrency()); }

brelm::async::Runtime& runtime() {
  static auto* rt = new brelm::async::Runtime(brelm::async::RuntimeOptions{.worker_threads = cores()});
  return *rt;
}

double rss_mb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The multiplexer on the real HTTP server over stores in memory, with one
// stub session whose events the benchmark emits.
struct MuxServer {
  brelm::server::AppState state;
  std::unique_ptr<brelm::server::test::StubSession> session;
  std::shared_ptr<brelm::http_server::Server> server;
  std::optional<brelm::async::JoinHandle<brelm::base::Result<void, brelm::http_server::ServerError>>> serving;
  uint16_t port = 0;

  MuxServer() {
    brelm::server::AppStateParts parts = brelm::bench::in_memory_parts();
    parts.auth = std::make_shared<brelm::server::AuthState>(brelm::server::AuthState::disabled());
    state = brelm::server::AppState::with_all(std::move(parts), runtime().blocking());
    session = brelm::server::test::stub_session(*state.registry, "s");
    brelm::http_server::Handlers handlers;
    handlers.mux = [](brelm::server::AppState s, brelm::http_server::WebSocket& ws) {
      return brelm::mux::serve_connection(std::move(s), ws);
    };
    brelm::config::ServerConfig settings;
    settings.host = "127.0.0.1";
    settings.port = 0;
    server = brelm::http_server::Server::create(state, settings, runtime().blocking(), std::move(handlers));
    if (!server->bind(runtime().executor())) std::abort();
    port = server->local_endpoint().port();
    serving.emplace(runtime().spawn(server->serve()));
  }
  ~MuxServer() {
    server->shutdown();
    runtime().block_on([](auto h) -> asio::awaitable<void> {
      auto done = co_await h.join();
      (void)done;
    }(std::move(*serving)));
  }
  void emit_delta() { session->emit(ev::Event{ev::EventValue(ev::TextDelta{"a few words of text"})}); }
};

// A bare Beast WebSocket server: every connection gets, in order, one
// pre-rendered frame per event produced.
struct BareServer {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::vector<std::thread> threads;
  std::atomic<uint64_t> produced{0};
  std::atomic<bool> stop{false};
  const std::string frame =
      R"({"event":{"data":{"delta":"a few words of text"},"seq":1,"time":1700000000000,"type":"text-delta"},"stream_id":1,"type":"event"})";

  BareServer() {
    asio::co_spawn(io, accept(), asio::detached);
    for (unsigned i = 0; i < cores(); ++i) threads.emplace_back([this] { io.run(); });
  }
  ~BareServer() {
    stop = true;
    io.stop();
    for (auto& t : threads) t.join();
  }
  uint16_t port() const { return acceptor.local_endpoint().port(); }

  asio::awaitable<void> accept() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::make_strand(io), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(socket.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    websocket::stream<tcp::socket> ws(std::move(socket));
    boost::system::error_code ec;
    co_await ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    uint64_t sent = produced.load();
    asio::steady_timer wait(ws.get_executor());
    while (!stop) {
      if (sent < produced.load()) {
        ws.text(true);
        co_await ws.async_write(asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        ++sent;
        continue;
      }
      wait.expires_after(std::chrono::microseconds(200));
      co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
};

// WebSocket clients on their own threads, counting what they read.
struct Clients {
  asio::io_context io;
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> sockets;
  std::vector<std::thread> threads;
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> snapshots{0};
  std::atomic<int64_t> last_frame_ns{0};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};

  // `n` connections to `port` (path `target`), each sending `open` when
  // not empty; reading starts at once.
  Clients(uint16_t port, int n, const std::string& open) {
    last_frame_ns = Clock::now().time_since_epoch().count();
    for (int i = 0; i < n; ++i) {
      auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
      ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      ws->handshake("127.0.0.1:" + std::to_string(port), "/api/mux");
      ws->read_message_max(512u << 20);
      if (!open.empty()) ws->write(asio::buffer(open));
      asio::co_spawn(io, read(*ws), asio::detached);
      sockets.push_back(std::move(ws));
    }
    for (unsigned i = 0; i < std::max(1u, cores() / 2); ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Clients() {
    for (auto& ws : sockets) {
      boost::system::error_code ignored;
      asio::post(io, [s = ws.get()] {
        boost::system::error_code e;
        s->next_layer().close(e);
      });
      (void)ignored;
    }
    work.reset();
    for (auto& t : threads) t.join();
  }
  asio::awaitable<void> read(websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (text.ends_with(R"("type":"snapshot"})")) snapshots.fetch_add(1, std::memory_order_relaxed);
      frames.fetch_add(1, std::memory_order_relaxed);
      last_frame_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      buffer.consume(buffer.size());
    }
  }
  // Waits until `frames` reaches `want` or nothing arrives for `quiet`.
  void drain(uint64_t want, std::chrono::milliseconds quiet) {
    for (;;) {
      if (frames.load() >= want) return;
      const auto last = Clock::time_point(Clock::duration(last_frame_ns.load()));
      if (Clock::now() - last > quiet) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

// Emits `rate` events per second for one second through `emit`.
template <class Emit>
void produce(int rate, Emit emit) {
  const auto start = Clock::now();
  for (int i = 0; i < rate; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * i / rate));
    emit();
  }
}

std::string follow_open(uint32_t max_messages = 50) {
  return R"({"endpoint":"session/follow","args":{"address":"s","max_messages":)" + std::to_string(max_messages) +
         R"(},"stream_id":1})";
}

// Produces `rate` events for a second through `emit` and records what the
// clients got: frames/s until the last one, the share delivered and the
// fresh snapshots.
template <class Emit>
void measure_fan_out(benchmark::State& st, Clients& clients, int rate, Emit emit) {
  const uint64_t before = clients.frames.load();
  const uint64_t snaps = clients.snapshots.load();
  const auto start = Clock::now();
  produce(rate, emit);
  const uint64_t want = before + static_cast<uint64_t>(rate) * kFollowers;
  clients.drain(want, std::chrono::milliseconds(500));
  const auto last = Clock::time_point(Clock::duration(clients.last_frame_ns.load()));
  const std::chrono::duration<double> took = std::max(last, start + std::chrono::seconds(1)) - start;
  st.SetIterationTime(took.count());
  st.counters["frames_per_s"] = static_cast<double>(clients.frames.load() - before) / took.count();
  st.counters["fresh_snapshots"] = static_cast<double>(clients.snapshots.load() - snaps);
  st.counters["delivered_pct"] =
      100.0 * static_cast<double>(clients.frames.load() - before) / static_cast<double>(want - before);
}

void FollowFanOut(benchmark::State& st) {
  raise_descriptor_limit();
  const int rate = static_cast<int>(st.range(0));
  MuxServer server;
  Clients clients(server.port, kFollowers, follow_open());
  clients.drain(kFollowers, std::chrono::seconds(5));  // the snapshots
  for (auto _ : st) measure_fan_out(st, clients, rate, [&] { server.emit_delta(); });
}
BENCHMARK(FollowFanOut)->Arg(100)->Arg(400)->Arg(1600)->Arg(3200)->Arg(6400)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BareFanOut(benchmark::State& st) {
  raise_descriptor_limit();
  const int rate = static_cast<int>(st.range(0));
  BareServer server;
  Clients clients(server.port(), kFollowers, "");
  for (auto _ : st) measure_fan_out(st, clients, rate, [&] { server.produced.fetch_add(1); });
}
BENCHMARK(BareFanOut)->Arg(100)->Arg(400)->Arg(1600)->Arg(3200)->Arg(6400)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void IdleConnections(benchmark::State& st) {
  raise_descriptor_limit();
  const bool bare = st.range(0) == 1;
  for (auto _ : st) {
    std::unique_ptr<MuxServer> mux;
    std::unique_ptr<BareServer> plain;
    if (bare) {
      plain = std::make_unique<BareServer>();
    } else {
      mux = std::make_unique<MuxServer>();
    }
    const double before = rss_mb();
    Clients clients(bare ? plain->port() : mux->port, kFollowers, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    st.counters["kB_per_connection"] = (rss_mb() - before) * 1e3 / kFollowers;
  }
  st.SetLabel(bare ? "bare Beast" : "multiplexer");
}
BENCHMARK(IdleConnections)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// The first `records` records of the benchmarks' long session log (turns
// with tool calls, jobs, compactions and rewinds), appended to `log`.
void fill_log(brelm::persistence::SessionLog& log, std::size_t records) {
  const std::vector<brelm::session_log::LogEntry>& all = brelm::bench::long_session_log();
  for (std::size_t i = 0; i < std::min(records, all.size()); ++i) (void)log.append_best_effort(all[i].kind);
}

void WholeHistorySnapshot(benchmark::State& st) {
  MuxServer server;
  fill_log(*server.session->log, 100'000);
  for (auto _ : st) {
    const auto start = Clock::now();
    websocket::stream<tcp::socket> ws(runtime().executor());
    asio::io_context io;
    websocket::stream<tcp::socket> c(io);
    c.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port));
    c.handshake("127.0.0.1", "/api/mux");
    c.read_message_max(1u << 30);
    c.write(asio::buffer(follow_open(0)));
    beast::flat_buffer buffer;
    c.read(buffer);
    const std::chrono::duration<double> took = Clock::now() - start;
    st.SetIterationTime(took.count());
    st.counters["snapshot_MB"] = static_cast<double>(buffer.size()) / 1e6;
  }
}
BENCHMARK(WholeHistorySnapshot)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void StateStream(benchmark::State& st) {
  MuxServer server;
  fill_log(*server.session->log, 50'000);
  constexpr int kDeltas = 400;  // two seconds at 200/s
  for (auto _ : st) {
    // The process's CPU while the deltas go out, without and with a
    // session/state stream open: the difference is the stream's.
    double without = cpu_seconds();
    produce(kDeltas / 2, [&] { server.emit_delta(); });
    produce(kDeltas / 2, [&] { server.emit_delta(); });
    without = cpu_seconds() - without;
    Clients clients(server.port, 1, R"({"endpoint":"session/state","stream_id":1})");
    clients.drain(1, std::chrono::seconds(5));
    double with = cpu_seconds();
    produce(kDeltas / 2, [&] { server.emit_delta(); });
    produce(kDeltas / 2, [&] { server.emit_delta(); });
    with = cpu_seconds() - with;
    st.counters["stream_cpu_ms"] = (with - without) * 1e3;
    // What deriving the jobs once per event would cost.
    const double derive_cpu = cpu_seconds();
    std::size_t jobs = 0;
    for (int i = 0; i < kDeltas; ++i) {
      server.session->log->read_entries([&](const std::vector<brelm::session_log::LogEntry>& entries) {
        jobs += brelm::derive::derive_jobs(brelm::derive::Records(entries)).size();
      });
    }
    benchmark::DoNotOptimize(jobs);
    st.counters["per_event_derivation_cpu_ms"] = (cpu_seconds() - derive_cpu) * 1e3;
  }
}
BENCHMARK(StateStream)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
