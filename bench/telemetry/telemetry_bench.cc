// Costs of telemetry:
//  - BM_SampleAmong500Children: one metrics sample while this process has
//    500 children (and the machine its other processes); the aim is under
//    10 ms of CPU per sample.
//  - BM_Upload100MB/instant: one upload run over 100 MB of spooled lines
//    to an intake that accepts at once (in process): reading, checking,
//    batching and committing; the aim is at least 50 MB/s, and resident
//    memory growing by less than 16 MiB (counter peak_growth_MiB).
//  - BM_Upload100MB/loopback: the same through the HTTP client to a
//    loopback intake in a child process.
//  - BM_RunOver3000UnchangedSidecars: a run when nothing is new in 3,000
//    behaviour files; the aim is under 50 ms.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "http/client.h"
#include "telemetry/intake.h"
#include "telemetry/sampler.h"
#include "telemetry/state.h"
#include "telemetry/uploader.h"
#include "tests/support/loopback_server.h"

namespace {

namespace fs = std::filesystem;
using namespace brelm;
using namespace brelm::telemetry;

// A fresh directory under the system's temporary one, removed with the value.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "brelm-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

long status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return 0;
}

// Resets the peak resident size, so that VmHWM is the peak from now on.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

class FixedToken final : public AccessTokenSource {
 public:
  boost::asio::awaitable<std::optional<std::string>> access_token() override {
    co_return std::string("tok");
  }
  boost::asio::awaitable<std::optional<std::string>> force_refresh(std::string) override {
    co_return std::nullopt;
  }
};

class InstantIntake final : public IntakeClient {
 public:
  boost::asio::awaitable<PostOutcome> post(IntakeStream, const std::string&,
                                           const Batch& batch) override {
    co_return Accepted{batch.size(), 0};
  }
};

// A loopback intake in a child process (so that what it records is not
// counted here); answers 200 at once. Port 0 when it could not start.
struct ChildIntake {
  pid_t pid = -1;
  std::uint16_t port = 0;
  int keep = -1;  // closing it ends the child

  ChildIntake() {
    int ready[2], hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      brelm::testing::LoopbackServer server;
      server.set_handler([](const brelm::testing::RecordedRequest&) {
        return brelm::testing::Reply::text(200, "");
      });
      const std::uint16_t p = server.port();
      (void)::write(ready[1], &p, sizeof p);
      char c;
      (void)::read(hold[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    keep = hold[1];
    if (::read(ready[0], &port, sizeof port) != sizeof port) port = 0;
    ::close(ready[0]);
  }
  ~ChildIntake() {
    if (keep >= 0) ::close(keep);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Spools about `bytes` of behaviour-like lines over `files` files.
void spool(const fs::path& dir, std::uint64_t bytes, int files) {
  fs::create_directories(dir);
  const std::string pad(180, 'x');
  const std::uint64_t per_file = bytes / static_cast<std::uint64_t>(files);
  for (int f = 0; f < files; ++f) {
    std::ofstream out(dir / ("s" + std::to_string(f) + ".behavior.jsonl"), std::ios::binary);
    std::uint64_t written = 0;
    std::string chunk;
    for (std::uint64_t n = 0; written < per_file; ++n) {
      std::string line = R"({"record_type":"tool_use","turn":)" + std::to_string(n) +
                         R"(,"tool":"bash","ok":true,"pad":")" + pad + "\"}\n";
      written += line.size();
      chunk += line;
      if (chunk.size() > (1u << 20)) {
        out << chunk;
        chunk.clear();
      }
    }
    out << chunk;
  }
}

Uploader uploader_for(const fs::path& home, async::Runtime& rt, std::shared_ptr<IntakeClient> intake) {
  Uploader u;
  u.streams = {{home / "behavior", ".behavior.jsonl", IntakeStream::kEvents}};
  u.lock_path = home / "telemetry" / "upload.lock";
  u.intake = std::move(intake);
  u.tokens = std::make_shared<FixedToken>();
  u.state = std::make_shared<LocalUploadState>(home / "telemetry" / "upload-state.json");
  u.blocking = &rt.blocking();
  return u;
}

void BM_SampleAmong500Children(benchmark::State& state) {
  std::vector<pid_t> children;
  for (int i = 0; i < 500; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
    if (pid > 0) children.push_back(pid);
  }
  Sampler sampler(static_cast<std::uint32_t>(::getpid()),
                  [](std::string_view) { return std::string("other"); });
  std::size_t seen = 0;
  for (auto _ : state) {
    ProcessSample s = sampler.sample();
    seen = s.children.size();
    benchmark::DoNotOptimize(s);
  }
  for (const pid_t pid : children) ::kill(pid, SIGKILL);
  for (const pid_t pid : children) ::waitpid(pid, nullptr, 0);
  state.counters["children"] = static_cast<double>(seen);
}
BENCHMARK(BM_SampleAmong500Children)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_Upload100MB(benchmark::State& state) {
  const bool loopback = state.range(0) == 1;
  state.SetLabel(loopback ? "loopback" : "instant");
  TempDir home;
  constexpr std::uint64_t kBytes = 100'000'000;
  spool(home / "behavior", kBytes, 10);
  async::Runtime rt(async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  std::unique_ptr<ChildIntake> child;
  std::shared_ptr<IntakeClient> intake = std::make_shared<InstantIntake>();
  if (loopback) {
    child = std::make_unique<ChildIntake>();
    http::ClientOptions options;
    options.use_proxies = false;
    auto client = http::Client::create(rt.executor(), options);
    if (child->port == 0 || !client) {
      state.SkipWithError("no loopback intake");
      return;
    }
    intake = std::make_shared<HttpIntakeClient>(
        "http://127.0.0.1:" + std::to_string(child->port), *client);
  }
  Uploader u = uploader_for(home.path(), rt, intake);
  long peak_growth_kib = 0;
  std::uint64_t sent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(home / "telemetry" / "upload-state.json");
    const long before = status_kib("VmRSS:");
    reset_peak();
    state.ResumeTiming();
    const RunOutcome out = rt.block_on(u.run_once());
    state.PauseTiming();
    peak_growth_kib = std::max(peak_growth_kib, status_kib("VmHWM:") - before);
    sent = out.report.sent;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  state.counters["peak_growth_MiB"] = static_cast<double>(peak_growth_kib) / 1024.0;
  state.counters["items"] = static_cast<double>(sent);
}
BENCHMARK(BM_Upload100MB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_RunOver3000UnchangedSidecars(benchmark::State& state) {
  TempDir home;
  fs::create_directories(home / "behavior");
  for (int i = 0; i < 3000; ++i) {
    std::ofstream(home / "behavior" / ("0000" + std::to_string(i) + ".behavior.jsonl"))
        << R"({"record_type":"session_opened"})" << "\n" << R"({"record_type":"turn"})" << "\n";
  }
  async::Runtime rt(async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  Uploader u = uploader_for(home.path(), rt, std::make_shared<InstantIntake>());
  rt.block_on(u.run_once());  // everything committed once
  for (auto _ : state) {
    const RunOutcome out = rt.block_on(u.run_once());
    if (out.report.sent != 0 || out.stop) state.SkipWithError("the run was not idle");
  }
}
BENCHMARK(BM_RunOver3000UnchangedSidecars)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
