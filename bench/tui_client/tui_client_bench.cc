// The terminal UI's client, measured:
//   - spawn_child_server to the ready line, against reading the ready line
//     of `brelm serve` started directly (the aim: at most 10 ms more);
//   - one unary system/capabilities call to the child (the aim: p50 under
//     1 ms);
//   - 100,000 routed 1 KB frames from the scripted peer through the reader
//     onto the frame channel (the aim: 50,000 frames/s or more, the
//     resident set flat from round to round).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async/runtime.h"
#include "async/task.h"
#include "process/process.h"
#include "support/iteration_times.h"
#include "support/temp_dir.h"
#include "tests/support/ws_peer.h"
#include "tui_client/child_server.h"
#include "tui_client/http_ws_client.h"

namespace {

namespace tc = brelm::tui_client;
namespace asio = boost::asio;
using brelm::bench::Clock;
using brelm::bench::ms_since;

// The one runtime all the benchmarks here share, built on the first call. Its pointer is never
// deleted, so no destructor stops the two workers at exit.
brelm::async::Runtime& runtime() {
  static auto* rt = new brelm::async::Runtime(brelm::async::RuntimeOptions{.worker_threads = 2});
  return *rt;
}

// Bridges the plain benchmark thread to the coroutine calls: it returns only once `op` has
// finished, so a clock read after it covers the whole operation.
template <class T>
T block_on(asio::awaitable<T> op) {
  return runtime().block_on(std::move(op));
}

// One directory for the whole process: each server started here gets the same home, so later
// starts find what earlier ones left in it.
const std::filesystem::path& home() {
  static auto* dir = new brelm::bench::TempDir();
  return dir->path;
}

tc::ChildOptions child_options() {
  tc::ChildOptions options;
  options.home = home();
  options.program = BRELM_BIN;
  return options;
}

// The first two fields of statm are the total and the resident size, counted in pages: 25,600
// resident pages of 4,096 bytes give 100. If the file can't be read, the result is 0.
double rss_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

void BM_SpawnChildServerToReady(benchmark::State& st) {
  brelm::bench::Times times;
  for (auto _ : st) {
    const auto t0 = Clock::now();
    auto child = block_on(tc::spawn_child_server(runtime().executor(), child_options()));
    // Taken before the result is checked and before the child is stopped, so neither counts
    // towards the start.
    times.add(st, ms_since(t0));
    if (!child) {
      st.SkipWithError(child.error().chain().c_str());
      return;
    }
    auto stopped = block_on(child->stop(std::chrono::seconds(10)));
    if (!stopped) st.SkipWithError("stop failed");
  }
  times.report(st);
}
BENCHMARK(BM_SpawnChildServerToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The same start by hand: spawn, read the first ready line, kill.
void BM_ServeReadyLineDirect(benchmark::State& st) {
  brelm::bench::Times times;
  for (auto _ : st) {
    const auto t0 = Clock::now();
    brelm::process::Command command;
    command.program = BRELM_BIN;
    // The same options and argument builder as the client's own start, to keep the two figures
    // comparable.
    command.args = tc::child_args(child_options());
    command.env = brelm::process::current_environment();
    command.stdin_mode = brelm::process::Stdio::kPipe;
    command.stdout_mode = brelm::process::Stdio::kPipe;
    command.stderr_mode = brelm::process::Stdio::kNull;
    auto child = brelm::process::spawn(runtime().executor(), command);
    if (!child) {
      st.SkipWithError("spawn failed");
      return;
    }
    auto out = child->take_stdout();
    // Held but never written to: while the write end is open, the child's stdin doesn't reach end
    // of file.
    auto in = child->take_stdin();
    // The loop below uses plain read(), which on a non-blocking descriptor would fail at once when
    // no output is there yet and end the loop early.
    out->non_blocking(false);
    std::string line;
    char c = 0;
    while (::read(out->native_handle(), &c, 1) == 1) {
      if (c == '\n') {
        // The line is passed without its newline. One that isn't the ready line is dropped and
        // collecting starts over.
        if (tc::read_ready_line(line)) break;
        line.clear();
      } else {
        line.push_back(c);
      }
    }
    times.add(st, ms_since(t0));
    (void)child->kill_group();
    // Reaps the killed child before the next round starts another; its exit status is of no
    // interest.
    auto reaped = block_on(child->wait());
    (void)reaped;
  }
  times.report(st);
}
BENCHMARK(BM_ServeReadyLineDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// One child and one client serve all the iterations, so starting and connecting stay out of the
// samples.
void BM_UnaryCapabilities(benchmark::State& st) {
  auto child = block_on(tc::spawn_child_server(runtime().executor(), child_options()));
  if (!child) {
    st.SkipWithError(child.error().chain().c_str());
    return;
  }
  auto client = block_on(tc::HttpWsClient::create(runtime().executor(), child->ready().host,
                                                  child->ready().port, child->ready().token));
  if (!client) {
    st.SkipWithError(client.error().chain().c_str());
    return;
  }
  brelm::bench::Times times;
  for (auto _ : st) {
    const auto t0 = Clock::now();
    auto reply = block_on((*client)->rpc("system/capabilities", brelm::json::Value(brelm::json::Object())));
    times.add(st, ms_since(t0));
    if (!reply || !reply->is_ok()) {
      // Leaves the loop but not the function, so that the child is still stopped below.
      st.SkipWithError("call failed");
      break;
    }
  }
  times.report(st);
  (void)block_on(child->stop(std::chrono::seconds(10)));
}
BENCHMARK(BM_UnaryCapabilities)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_RoutedFrames(benchmark::State& st) {
  constexpr int kFrames = 100'000;
  brelm::testing::WsPeer peer;
  // Unbounded, so the channel itself never holds the reader back; the pacing in the send loop
  // limits what piles up.
  auto [tx, rx] = brelm::async::unbounded_channel<tc::ClientFrame>();
  auto mux = block_on(tc::connect_ws_mux(runtime().executor(),
                                         tc::HttpWsClient::mux_url(peer.base()), "", peer.base(), tx));
  if (!mux) {
    st.SkipWithError(mux.error().chain().c_str());
    return;
  }
  peer.wait_connections(1);
  std::string frame = R"({"stream_id":1,"type":"event","pad":")";
  // Pads to exactly 1,024 bytes: the opening is 37, the filler 985, and the closing quote and
  // brace 2.
  frame += std::string(1024 - frame.size() - 2, 'x');
  frame += "\"}";
  // The peer is paced to keep at most a few thousand frames in flight, so
  // that the resident set shows the client's own memory: measured after
  // each round, its growth from the second round on is what counts.
  std::vector<double> rss;
  for (auto _ : st) {
    auto received = std::make_shared<std::atomic<int>>(0);
    // Captures nothing: the coroutine outlives the call that starts it, so its state comes in as
    // parameters. `rx` is a reference and must stay alive until the join below.
    auto receive = [](brelm::async::Receiver<tc::ClientFrame>& rx,
                      std::shared_ptr<std::atomic<int>> received) -> asio::awaitable<void> {
      while (received->load() < kFrames) {
        auto f = co_await rx.recv();
        if (!f) break;
        received->fetch_add(1);
      }
    };
    const auto t0 = Clock::now();
    auto receiver = runtime().spawn(receive(rx, received));
    // After each batch of 1,000 the sender waits until at most 2,000 frames are uncounted. At
    // 3,000 sent it waits for 1,000 received, so no more than 3,000 are ever outstanding.
    for (int sent = 0; sent < kFrames;) {
      for (int i = 0; i < 1000; ++i, ++sent) peer.send_text(frame);
      while (received->load() < sent - 2000) std::this_thread::yield();
    }
    // The round ends when the last frame is counted, not when it is sent, so the join belongs to
    // the measured time.
    auto joined = block_on(receiver.join());
    (void)joined;
    const double secs = ms_since(t0) / 1000.0;
    st.SetIterationTime(secs);
    // Overwritten each round, so the last round's rate is reported: 100,000 frames in 2 s give
    // 50,000.
    st.counters["frames_per_s"] = received->load() / secs;
    rss.push_back(rss_mb());
  }
  // Index 1 is the second round; the first is left out as the baseline.
  if (rss.size() >= 2) {
    st.counters["rss_mb_round2"] = rss[1];
    st.counters["rss_mb_last"] = rss.back();
  }
  block_on((*mux)->close());
}
BENCHMARK(BM_RoutedFrames)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
