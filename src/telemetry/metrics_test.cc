// Metrics records as lines, the per-run files with their bounds, and the
// sampling loop.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>

#include "async/runtime.h"
#include "base/test_files.h"
#include "json/value.h"
#include "log/capture.h"
#include "telemetry/metrics.h"
#include "tests/support/loopback_server.h"

namespace brelm::telemetry {
namespace {

namespace fs = std::filesystem;
using base::test::read_file;
using base::test::TempDir;
using namespace std::chrono_literals;

// This id starts the name of each file the sink writes here and each record id built by record().
constexpr std::string_view kRun = "0b5c8a1e-2f3d-4c5b-8a9e-1f2d3c4b5a69";

MetricsDevice device(std::optional<std::string> label = "production") {
  MetricsDevice d;
  d.identity = {"7d1c2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f", "linux", "x86_64", "Y-Lorn", "0.9.9",
                std::move(label)};
  d.cpu_logical_cores = 8;
  return d;
}

// Equal arguments give equal records, since the clock is fixed at 2025-01-31T08:05:09.123Z and the
// run id is constant. The tests rely on this: they build record(n) a second time and compare its
// line with what the sink wrote.
MetricsRecord record(std::uint64_t number, ProcessSample sample = {},
                     MetricsDevice d = device()) {
  base::ManualClock clock(base::from_unix_millis(1'738'310'709'123));
  return MetricsRecord::make(kRun, number, d, std::move(sample), clock);
}

TEST(MetricsLineTest, LinesAreByteExact) {
  // The odd values each pin one rule of the writer: 12.0 and 0.0 keep their decimal, 1e21 becomes
  // 1e+21, 1.5e-7 stays in exponent form, and the quote and tab in a name are escaped.
  ProcessSample busy;
  busy.interval_ms = 10'000;
  busy.main = {4242, 1500, 12.0, 1u << 20};
  busy.children = {{4300, 4242, "sh", "2025-01-31T08:05:09Z", 20, 0.0, 4096},
                   {4301, 4300, "a\"b\tc", "2025-01-31T08:05:10Z", 7, 1e21, 0}};
  // The totals are handed in, not summed from the two children, so the writer has to print them as
  // given: 1.5e-7 stands beside a child at 1e21.
  busy.children_total = {2, 1.5e-7, 4096};
  EXPECT_EQ(metrics_line(record(3, busy)),
            R"({"log_schema":"process-metrics/v1","type":"metric","record_type":"process_sample",)"
            R"("record_id":"0b5c8a1e-2f3d-4c5b-8a9e-1f2d3c4b5a69/sample/3",)"
            R"("occurred_at":"2025-01-31T08:05:09.123Z","run_id":"0b5c8a1e-2f3d-4c5b-8a9e-1f2d3c4b5a69",)"
            R"("device":{"installation_id":"7d1c2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f","os":"linux",)"
            R"("cpu_arch":"x86_64","product":"Y-Lorn","product_version":"0.9.9",)"
            R"("deployment_label":"production","cpu_logical_cores":8},"interval_ms":10000,)"
            R"("main":{"pid":4242,"cpu_time_ms":1500,"cpu_percent":12.0,"memory_bytes":1048576},)"
            R"("children":[{"pid":4300,"parent_pid":4242,"program":"sh",)"
            R"("started_at":"2025-01-31T08:05:09Z","cpu_time_ms":20,"cpu_percent":0.0,"memory_bytes":4096},)"
            R"({"pid":4301,"parent_pid":4300,"program":"a\"b\tc","started_at":"2025-01-31T08:05:10Z",)"
            R"("cpu_time_ms":7,"cpu_percent":1e+21,"memory_bytes":0}],)"
            R"("children_total":{"process_count":2,"cpu_percent":1.5e-7,"memory_bytes":4096}})");

  // No label: no key at all; no children: an empty list and zeros.
  const std::string idle = metrics_line(record(1, {}, device(std::nullopt)));
  EXPECT_EQ(idle.find("deployment_label"), std::string::npos);
  EXPECT_NE(idle.find(R"("product_version":"0.9.9","cpu_logical_cores":8})"), std::string::npos);
  EXPECT_NE(idle.find(R"("children":[],"children_total":{"process_count":0,"cpu_percent":0.0,"memory_bytes":0}})"),
            std::string::npos);
}

// Returns the lines without their '\n', which makes them comparable with metrics_line(), whose
// result carries none.
std::vector<std::string> file_lines(const fs::path& p) {
  std::vector<std::string> out;
  std::string text = read_file(p);
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(MetricsSinkTest, AppendsPrivateLinesToTheRunsFile) {
  TempDir tmp;
  LocalJsonlMetricsSink sink(tmp / "metrics");
  ASSERT_TRUE(sink.append(record(1)));
  const fs::path file = tmp / "metrics" / (std::string(kRun) + ".metrics.jsonl");
  EXPECT_EQ(mode_of(tmp / "metrics"), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  ::chmod((tmp / "metrics").c_str(), 0755);
  // The folder was just opened up to 0755; an append to an existing folder has to bring it back to
  // 0700, not only the append that creates it.
  ASSERT_TRUE(sink.append(record(2)));
  EXPECT_EQ(mode_of(tmp / "metrics"), 0700u);
  EXPECT_EQ(file_lines(file), (std::vector<std::string>{metrics_line(record(1)), metrics_line(record(2))}));

  // A file where the folder should be: an error, nothing written.
  tmp.write("blocked", "");
  // The parent of the wanted folder is a regular file, so the folder can't be made and append has
  // to report an error.
  LocalJsonlMetricsSink nowhere(tmp / "blocked" / "metrics");
  EXPECT_FALSE(nowhere.append(record(1)));
}

TEST(MetricsSinkTest, AFailedAppendLeavesNoFragment) {
  TempDir tmp;
  LocalJsonlMetricsSink sink(tmp / "metrics");
  ASSERT_TRUE(sink.append(record(1)));
  const fs::path file = tmp / "metrics" / (std::string(kRun) + ".metrics.jsonl");
  const std::string before = read_file(file);
  // In a child whose files may not grow past 100 more bytes: the write of
  // the next line stops half-way.
  const pid_t pid = ::fork();
  // With SIGXFSZ ignored, a write past the limit returns an error instead of killing the child, so
  // append can still clean up. The child leaves through _exit, which runs no destructors, so its
  // copies of tmp and sink are not torn down while the parent still uses the folder.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit counts from the start of the file, so the present size is added: a file of 700
    // bytes could grow to 800, which is less than one more line.
    const rlimit limit{before.size() + 100, before.size() + 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(sink.append(record(2)) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit status means something only if the child was not ended by a signal. Exit 0 stands for
  // an append that failed as wanted.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the append should have failed";
  EXPECT_EQ(read_file(file), before);
  // The parent's own sink took no part in the failure, yet it writes to the same file: record 3
  // must start on a fresh line right after record 1.
  ASSERT_TRUE(sink.append(record(3)));
  EXPECT_EQ(file_lines(file), (std::vector<std::string>{metrics_line(record(1)), metrics_line(record(3))}));
}

void set_mtime(const fs::path& p, std::chrono::seconds ago) {
  const auto t = std::chrono::system_clock::now() - ago;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  const timeval times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimes(p.c_str(), times), 0) << p;
}

// The bytes of the metrics files in `dir`.
std::uint64_t metrics_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().string().ends_with(".metrics.jsonl")) total += fs::file_size(e.path());
  }
  return total;
}

TEST(MetricsSinkTest, ARunContinuesInNewFilesAndTheOldestGoFirst) {
  TempDir tmp;
  const fs::path dir = tmp / "metrics";
  // Other runs' files: one past the age bound, one young, and an upload
  // state name that is no metrics file.
  tmp.write("metrics/old.metrics.jsonl", std::string(100, 'o') + "\n");
  tmp.write("metrics/young.metrics.jsonl", std::string(3000, 'y') + "\n");
  tmp.write("metrics/notes.txt", "keep");
  // The limits below set only sizes, so the default age bound applies: 15 days is past it, 13 days
  // is not.
  set_mtime(dir / "old.metrics.jsonl", std::chrono::hours(24 * 15));
  set_mtime(dir / "young.metrics.jsonl", std::chrono::hours(24 * 13));

  MetricsSpoolLimits limits{.file_bytes = 4096, .folder_bytes = 16384};
  LocalJsonlMetricsSink sink(dir, limits);
  ASSERT_TRUE(sink.append(record(1)));
  EXPECT_FALSE(fs::exists(dir / "old.metrics.jsonl"));  // too old, at start
  EXPECT_TRUE(fs::exists(dir / "young.metrics.jsonl"));

  const std::size_t line = metrics_line(record(10)).size() + 1;
  std::uint64_t peak = 0;
  // Writes about 24576 bytes, six files' worth, into a folder bounded at 16384, so old files must
  // go. If a line took 600 bytes, 24576 / 600 gives 40 appends, with n from 2 to 41.
  for (std::uint64_t n = 2; n < 2 + (6 * 4096) / line; ++n) {
    ASSERT_TRUE(sink.append(record(n)));
    // Measured after each append, since the folder has to stay within its bound all along and not
    // just at the end.
    peak = std::max(peak, metrics_bytes(dir));
  }
  EXPECT_LE(peak, 16384u);
  // The young file of the other run was the oldest: it went first; the
  // run's own first files followed it; the file being written stays.
  EXPECT_FALSE(fs::exists(dir / "young.metrics.jsonl"));
  EXPECT_FALSE(fs::exists(dir / (std::string(kRun) + ".metrics.jsonl")));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  // The last record is in the run's newest file, which is still there.
  std::uint32_t newest = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    EXPECT_LE(fs::file_size(e.path()), 4096u) << name;
    // The run's first file has no number, and std::stoul would throw on its "metrics.jsonl". For
    // the others it stops at the next dot, so "5.metrics.jsonl" gives 5.
    if (name.starts_with(std::string(kRun) + ".") && name != std::string(kRun) + ".metrics.jsonl") {
      newest = std::max<std::uint32_t>(newest, std::stoul(name.substr(kRun.size() + 1)));
    }
  }
  EXPECT_GE(newest, 4u);
  const fs::path last = dir / (std::string(kRun) + "." + std::to_string(newest) + ".metrics.jsonl");
  // The number is the last n of the loop above: 41 in the example of 600-byte lines.
  EXPECT_TRUE(read_file(last).ends_with(metrics_line(record(1 + (6 * 4096) / line)) + "\n"));
}

// A sink that keeps what it is given, failing the first append.
class KeptRecords final : public MetricsSink {
 public:
  // The metrics loop calls this on the runtime's threads while the test polls records(), so both
  // take the lock.
  base::Result<void, base::IoError> append(const MetricsRecord& r) override {
    std::lock_guard lock(mu_);
    if (!failed_) {
      failed_ = true;
      return base::Fail(base::IoError("disk full", 28));
    }
    records_.push_back(r);
    return {};
  }
  // Returns a copy, so the caller can go through it after the lock is released, even while more
  // records come in.
  std::vector<MetricsRecord> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  bool failed_ = false;
  std::vector<MetricsRecord> records_;
};

TEST(MetricsLoopTest, SamplesEveryPeriodAndGoesOnAfterAFailedAppend) {
  log::ScopedCapture capture("metrics=warn");
  async::Runtime rt(async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  auto sink = std::make_shared<KeptRecords>();
  const pid_t child = ::fork();
  if (child == 0) {
    ::execlp("sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  auto label = [](std::string_view name) { return name == "sleep" ? "sleep" : "other"; };
  auto loop = spawn_process_metrics(rt.executor(), rt.blocking(), sink, device(), label, 200ms);
  // Two kept records mean at least three appends, as the first one is refused.
  const bool sampled = testing::LoopbackServer::wait_until([&] { return sink->records().size() >= 2; });
  // The loop is stopped and the child killed and reaped before the first assertion, so a failed
  // wait leaves no process behind.
  loop.abort();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(sampled);

  const auto records = sink->records();
  // The run id is not known beforehand, so it is read from one record and the other is checked
  // against it.
  const std::string run_id = records[0].run_id;
  EXPECT_EQ(records[0].record_id, run_id + "/sample/2");  // sample 1 was the failed append
  EXPECT_EQ(records[1].record_id, run_id + "/sample/3");
  EXPECT_EQ(records[1].run_id, run_id);
  EXPECT_EQ(records[0].device.identity, device().identity);
  EXPECT_EQ(records[0].sample.main.pid, static_cast<std::uint32_t>(::getpid()));
  bool saw_child = false;
  // Looked for in the later of the two samples: between fork and exec the child still bears this
  // program's name, which label turns into "other".
  for (const ChildUsage& c : records[1].sample.children) {
    if (c.pid == static_cast<std::uint32_t>(child)) saw_child = c.program == "sleep";
  }
  EXPECT_TRUE(saw_child);
  const auto events = capture.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].message, "metrics: append failed");
  EXPECT_EQ(events[0].field("error"), "disk full");
}

}  // namespace
}  // namespace brelm::telemetry
