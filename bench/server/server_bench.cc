// The server's stores: listing 3,000 cold sessions from the summary
// checkpoint, rewriting the checkpoint after one session changed, uploading
// 100 MiB against sha256sum of the same bytes, and job starts and ends from
// eight threads with a subscriber.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "async/runtime.h"
#include "log/capture.h"
#include "persistence/factory.h"
#include "server/cold_cache.h"
#include "server/file_store.h"
#include "server/job_store.h"
#include "server/summary_store.h"
#include "session_log/codec.h"
#include "session_log/entry.h"
#include "support/rss.h"
#include "support/temp_dir.h"

namespace {

using namespace brelm;
namespace fs = std::filesystem;
namespace sl = session_log;

using Dir = bench::TempDir;

using bench::rss_bytes;

// The process's peak resident size since the last reset_peak_rss(), bytes.
double peak_rss_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
  }
  return 0;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

constexpr size_t kSessions = 3000;

protocol::Message text_message(protocol::Role role, std::string text) {
  return protocol::Message::create(role, {protocol::message::ContentBlock::text(std::move(text))});
}

// 3,000 session logs on disk, and the checkpoint of their summaries.
struct ColdSessions {
  Dir dir;
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 4}};
  persistence::AsyncLocalFsFactory factory{rt.blocking(), {.sessions_dir = dir.path / "sessions"}};
  fs::path checkpoint = dir.path / "session-summaries.json";
  std::vector<base::Uuid> ids;
  std::set<base::Uuid> all;

  ColdSessions() {
    const fs::path project = dir.path / "sessions" / "--bench--";
    fs::create_directories(project);
    for (size_t i = 0; i < kSessions; ++i) {
      const base::Uuid id = base::Uuid::new_v4();
      ids.push_back(id);
      all.insert(id);
      std::ofstream out(project / (id.to_string() + ".jsonl"), std::ios::binary);
      sl::SessionInit init;
      init.cwd = "/home/user/project-" + std::to_string(i % 40);
      const sl::LogEntryType records[] = {
          init,
          sl::Message{1, 0, text_message(protocol::Role::kUser,
                                         "Please look at the build failure in module " +
                                             std::to_string(i) + std::string(160, 'x'))},
          sl::Message{1, 1, text_message(protocol::Role::kAssistant,
                                         "The failure comes from a missing include; fixed it. " +
                                             std::string(160, 'y'))},
          sl::TurnEnd{1, "completed"},
      };
      uint64_t seq = 0;
      for (const auto& r : records) {
        out << sl::write_log_entry(sl::LogEntry::create(++seq, r, std::chrono::system_clock::now()))
            << '\n';
      }
    }
    // Derive them all once and write the checkpoint.
    server::ColdSessionCache cache(
        std::make_shared<server::LocalFsSummaryStore>(checkpoint, rt.blocking()));
    list(cache);
    rt.block_on(cache.retain_persisted(all));
  }

  // The summaries of every session; their search text's total size.
  size_t list(server::ColdSessionCache& cache) {
    return rt.block_on([](ColdSessions& s, server::ColdSessionCache& cache)
                           -> boost::asio::awaitable<size_t> {
      size_t bytes = 0;
      for (const base::Uuid& id : s.ids) {
        auto summary = co_await server::cold_session_list(s.factory, cache, id, s.rt.blocking());
        if (summary) bytes += summary->search_blob.size();
      }
      co_return bytes;
    }(*this, cache));
  }
};

ColdSessions& cold_sessions() {
  static ColdSessions* s = new ColdSessions();
  return *s;
}

// A session list of 3,000 cold sessions by a process that just started:
// the checkpoint is loaded once, and every summary comes from it.
void BM_ColdListFromCheckpoint(benchmark::State& state) {
  log::ScopedCapture quiet("off");
  ColdSessions& s = cold_sessions();
  size_t blob = 0;
  double rss = 0;
  for (auto _ : state) {
    const double before = rss_bytes();
    server::ColdSessionCache cache(
        std::make_shared<server::LocalFsSummaryStore>(s.checkpoint, s.rt.blocking()));
    blob = s.list(cache);
    rss = rss_bytes() - before;
  }
  state.counters["sessions"] = kSessions;
  state.counters["search_blob_bytes"] = static_cast<double>(blob);
  state.counters["checkpoint_bytes"] = static_cast<double>(fs::file_size(s.checkpoint));
  state.counters["rss_delta_KB"] = rss / 1024.0;
}
BENCHMARK(BM_ColdListFromCheckpoint)->Unit(benchmark::kMillisecond)->UseRealTime();

// One session changed since the last list: it is derived again and the
// whole checkpoint is rewritten.
void BM_CheckpointRewriteAfterOneChange(benchmark::State& state) {
  log::ScopedCapture quiet("off");
  ColdSessions& s = cold_sessions();
  server::ColdSessionCache cache(
      std::make_shared<server::LocalFsSummaryStore>(s.checkpoint, s.rt.blocking()));
  s.list(cache);
  const fs::path changed = *s.factory.find_log_path(s.ids[0]);
  for (auto _ : state) {
    fs::last_write_time(changed, fs::last_write_time(changed) + std::chrono::milliseconds(1));
    auto summary = s.rt.block_on(server::cold_session_list(s.factory, cache, s.ids[0], s.rt.blocking()));
    benchmark::DoNotOptimize(summary);
    s.rt.block_on(cache.retain_persisted(s.all));
  }
}
BENCHMARK(BM_CheckpointRewriteAfterOneChange)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same document written from scratch, for comparison.
void BM_CheckpointFullWrite(benchmark::State& state) {
  log::ScopedCapture quiet("off");
  ColdSessions& s = cold_sessions();
  server::ColdSessionCache cache(
      std::make_shared<server::LocalFsSummaryStore>(s.checkpoint, s.rt.blocking()));
  s.list(cache);
  server::LocalFsSummaryStore store(s.checkpoint, s.rt.blocking());
  for (auto _ : state) {
    const server::SummaryCheckpoint snapshot = cache.snapshot_checkpoint();
    s.rt.block_on(store.save(snapshot));
  }
}
BENCHMARK(BM_CheckpointFullWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr size_t kUploadBytes = 100u << 20;

// 100 MiB uploaded (hashed, written, receipted) against sha256sum reading
// the same bytes from a file; peak memory against the body's size.
void BM_Upload100MiB(benchmark::State& state) {
  Dir dir;
  auto store = *server::LocalFileStore::open({dir.path / "uploads", {}});
  const fs::path reference = dir.path / "body.bin";
  {
    std::string body(kUploadBytes, 'u');
    std::ofstream(reference, std::ios::binary) << body;
  }
  double upload_s = 0, sha_s = 0, peak_over_body = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir.path / "uploads" / "objects");
    const double base_rss = rss_bytes();
    reset_peak_rss();
    std::string body(kUploadBytes, 'u');
    body[0] = static_cast<char>('a' + (round++ % 26));  // new content each round
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = store->upload("bench", "body.bin", std::move(body));
    const auto t1 = std::chrono::steady_clock::now();
    state.PauseTiming();
    if (!r) state.SkipWithError("upload failed");
    peak_over_body = (peak_rss_bytes() - base_rss) / static_cast<double>(kUploadBytes);
    upload_s += std::chrono::duration<double>(t1 - t0).count();
    const auto s0 = std::chrono::steady_clock::now();
    const std::string command = "sha256sum '" + reference.string() + "' >/dev/null";
    if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
    sha_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count();
    state.ResumeTiming();
  }
  state.counters["upload_ms"] = upload_s * 1e3 / static_cast<double>(state.iterations());
  state.counters["sha256sum_ms"] = sha_s * 1e3 / static_cast<double>(state.iterations());
  state.counters["upload_over_sha256sum"] = upload_s / sha_s;
  state.counters["peak_rss_over_body"] = peak_over_body;
}
BENCHMARK(BM_Upload100MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// 10,000 jobs started and ended from eight threads while a subscriber reads
// the change signals and lists a session's jobs.
void BM_JobStartsAndEnds(benchmark::State& state) {
  constexpr int kThreads = 8;
  constexpr int kJobs = 10'000 / kThreads;
  for (auto _ : state) {
    auto store = std::make_shared<server::InMemoryJobStore>();
    server::JobStoreSink sink(store, base::real_clock());
    auto rx = store->subscribe();
    std::atomic<bool> done{false};
    std::thread reader([&] {
      while (!done.load(std::memory_order_relaxed)) {
        auto r = rx.try_recv();
        if (!r && !r.error().is_lagged()) std::this_thread::yield();
        benchmark::DoNotOptimize(store->list("s1"));
      }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string session = "s" + std::to_string(t);
        for (int i = 0; i < kJobs; ++i) {
          const std::string id = session + "-" + std::to_string(i);
          sink.on_started(session, id, "bash", "cmd");
          sink.on_finished(session, id, tools::JobStatus::kDone, std::nullopt, false);
        }
      });
    }
    for (auto& t : threads) t.join();
    done.store(true);
    reader.join();
  }
  state.counters["jobs"] = kThreads * kJobs;
}
BENCHMARK(BM_JobStartsAndEnds)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
