// The server's stores: listing 3,000 cold sessions from the summary
// checkpoint, and without one (from the logs' files, beside reading their
// bytes, and by opening every log), rewriting the checkpoint after one
// session changed, uploading
// 100 MiB against sha256sum of the same bytes, and job starts and ends from
// eight threads with a subscriber.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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
#include "server/generated_store.h"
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

// ---- the first list with no checkpoint ------------------------------------------

// 3,000 generated session logs of some 49 MB in all (a user who upgrades,
// or whose checkpoint is lost, meets them all at the first list).
struct StoredLogs {
  Dir dir;
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 4}};
  persistence::AsyncLocalFsFactory factory{rt.blocking(), {.sessions_dir = dir.path / "sessions"}};
  server::test::GeneratedStore store;
  std::vector<persistence::PersistedLog> listed;

  StoredLogs() {
    store = server::test::write_generated_store(dir.path / "sessions", {.output_bytes = 150});
    listed = *rt.block_on(factory.list_persisted_with_mtimes());
  }
};

StoredLogs& stored_logs() {
  static StoredLogs* s = new StoredLogs();
  return *s;
}

// The processors this process may run on: the threads the list reads
// with (one job per usable core), and so the reference's.
size_t usable_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  ::sched_getaffinity(0, sizeof set, &set);
  return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
}

// Reads every log's bytes (open, read, close) on as many threads as the
// list reads them with, each taking the next log as it ends one.
size_t read_every_byte(const std::vector<persistence::PersistedLog>& logs) {
  const size_t threads = usable_threads();
  std::atomic<size_t> next{0}, bytes{0};
  std::vector<std::thread> readers;
  for (size_t t = 0; t < threads; ++t) {
    readers.emplace_back([&] {
      std::vector<char> buf(1 << 20);
      for (size_t k; (k = next.fetch_add(1)) < logs.size();) {
        const int fd = ::open(logs[k].path->c_str(), O_RDONLY | O_CLOEXEC);
        for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) bytes += static_cast<size_t>(n);
        ::close(fd);
      }
    });
  }
  for (auto& r : readers) r.join();
  return bytes.load();
}

// The first session list of a process over 3,000 stored logs when there is
// no checkpoint: every summary read from its file, beside the time it takes
// to read the same bytes. Run it under `taskset -c 0,1` for two cores.
void BM_ColdListWithoutCheckpoint(benchmark::State& state) {
  log::ScopedCapture quiet("off");
  StoredLogs& s = stored_logs();
  std::vector<double> list_ms, read_ms;
  for (auto _ : state) {
    server::ColdSessionCache cache;
    const auto t0 = std::chrono::steady_clock::now();
    auto summaries =
        s.rt.block_on(server::cold_session_list_many(s.factory, cache, s.listed, &s.rt.blocking()));
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(summaries);
    state.PauseTiming();
    const auto r0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(read_every_byte(s.listed));
    const auto r1 = std::chrono::steady_clock::now();
    state.ResumeTiming();
    list_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    read_ms.push_back(std::chrono::duration<double, std::milli>(r1 - r0).count());
  }
  std::sort(list_ms.begin(), list_ms.end());
  std::sort(read_ms.begin(), read_ms.end());
  const double list = list_ms[list_ms.size() / 2], read = read_ms[read_ms.size() / 2];
  state.counters["sessions"] = static_cast<double>(s.listed.size());
  state.counters["log_MB"] = static_cast<double>(s.store.bytes) / 1e6;
  state.counters["threads"] = static_cast<double>(usable_threads());
  state.counters["list_ms"] = list;
  state.counters["read_bytes_ms"] = read;
  state.counters["over_read_bytes"] = list / read;
}
BENCHMARK(BM_ColdListWithoutCheckpoint)->Unit(benchmark::kMillisecond)->Iterations(9)->UseRealTime();

// The same list the way it was derived before: every log opened as a
// session (lock, replay, writer) and derived from all its records.
void BM_ColdListByOpeningEveryLog(benchmark::State& state) {
  log::ScopedCapture quiet("off");
  StoredLogs& s = stored_logs();
  for (auto _ : state) {
    server::ColdSessionCache cache;
    auto summaries = s.rt.block_on(server::cold_session_list_many(s.factory, cache, s.listed, nullptr));
    benchmark::DoNotOptimize(summaries);
  }
}
BENCHMARK(BM_ColdListByOpeningEveryLog)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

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
