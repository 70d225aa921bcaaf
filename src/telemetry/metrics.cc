/*
 * Samples the process once per period and appends each sample as a JSON line to a bounded set of
 * files. metrics_loop is a coroutine that hands the blocking work (creating the sampler, sampling,
 * appending) to the pool and awaits each job before going on, so jobs of one loop do not overlap.
 * Each sample becomes a MetricsRecord, which LocalJsonlMetricsSink::append formats with
 * metrics_line and writes to the file that file_for picks. file_for also calls prune when a run
 * starts or moves to a new file. The sink's current run and part number are shared state under its
 * mutex.
 */
#include "telemetry/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <system_error>
#include <vector>

#include "async/interval.h"
#include "async/runtime.h"
#include "base/private_file.h"
#include "base/time_format.h"
#include "base/uuid.h"
#include "json/writer.h"
#include "log/log.h"
#include "telemetry/internal/files.h"
#include "telemetry/wiring.h"

namespace brelm::telemetry {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kMetricsTarget = "metrics";

// The put_ helpers write a key and its value together; the order of the calls is the order of the
// keys in the line.
void put_u64(json::Writer& w, std::string_view key, std::uint64_t v) {
  w.key(key);
  w.write_u64(v);
}
void put_f64(json::Writer& w, std::string_view key, double v) {
  w.key(key);
  w.write_f64(v);
}
void put_str(json::Writer& w, std::string_view key, std::string_view v) {
  w.key(key);
  w.write_string(v);
}

void write_usage(json::Writer& w, const ProcessUsage& u) {
  w.begin_object();
  put_u64(w, "pid", u.pid);
  put_u64(w, "cpu_time_ms", u.cpu_time_ms);
  put_f64(w, "cpu_percent", u.cpu_percent);
  put_u64(w, "memory_bytes", u.memory_bytes);
  w.end_object();
}

void write_child(json::Writer& w, const ChildUsage& c) {
  w.begin_object();
  put_u64(w, "pid", c.pid);
  put_u64(w, "parent_pid", c.parent_pid);
  put_str(w, "program", c.program);
  put_str(w, "started_at", c.started_at);
  put_u64(w, "cpu_time_ms", c.cpu_time_ms);
  put_f64(w, "cpu_percent", c.cpu_percent);
  put_u64(w, "memory_bytes", c.memory_bytes);
  w.end_object();
}

void write_device(json::Writer& w, const MetricsDevice& d) {
  const protocol::ClientIdentity& id = d.identity;
  w.begin_object();
  put_str(w, "installation_id", id.installation_id);
  put_str(w, "os", id.os);
  put_str(w, "cpu_arch", id.cpu_arch);
  put_str(w, "product", id.product);
  put_str(w, "product_version", id.product_version);
  // Without a label the key is left out, not written as null.
  if (id.deployment_label) put_str(w, "deployment_label", *id.deployment_label);
  put_u64(w, "cpu_logical_cores", d.cpu_logical_cores);
  w.end_object();
}

// A candidate for removal in prune; `name` is relative to the metrics folder.
struct MetricsFile {
  std::string name;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};

// True for an ended abort of the awaiting task: the loop must end then.
bool is_abort(const boost::system::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

// The parameters are taken by value because the coroutine outlives the call that starts it.
// `blocking` is a bare pointer, so the pool must outlive the task.
asio::awaitable<void> metrics_loop(async::BlockingPool* blocking,
                                   std::shared_ptr<MetricsSink> sink, MetricsDevice device,
                                   ProgramLabel label, std::chrono::milliseconds period,
                                   std::shared_ptr<const base::Clock> clock) {
  const std::string run_id = base::Uuid::new_v4().to_string();
  auto make = [label = std::move(label), clock] {
    return std::make_shared<Sampler>(static_cast<std::uint32_t>(::getpid()), label, clock);
  };
  std::shared_ptr<Sampler> sampler;
  try {
    sampler = co_await blocking->spawn_blocking(std::move(make));
  } catch (const boost::system::system_error& e) {
    // An abort is passed on so that the task ends as cancelled. This handler must precede the one
    // for std::exception, which is a base of system_error and would catch it first.
    if (is_abort(e)) throw;
    co_return;  // no sampler: no metrics for this run
  } catch (const std::exception&) {
    co_return;
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  async::Interval every(executor, period, async::MissedTicks::kBurst);
  co_await every.tick();  // the first tick is at once; the first record one period later
  std::uint64_t number = 0;
  for (;;) {
    co_await every.tick();
    // The job holds its own reference, so the sampler stays alive while the job runs even if the
    // loop has ended.
    auto take = [sampler] { return sampler->sample(); };
    ProcessSample sample;
    try {
      sample = co_await blocking->spawn_blocking(std::move(take));
    } catch (const boost::system::system_error& e) {
      if (is_abort(e)) throw;
      co_return;  // a sampler that failed once is not trusted again
    } catch (const std::exception&) {
      co_return;
    }
    // Counted after a successful sample, so numbering starts at 1. A failed append still uses up
    // its number: if record 3 is lost, "/sample/4" follows "/sample/2".
    ++number;
    // The record is stamped here, after sampling, and shared so that the write job can keep it
    // alive.
    auto record = std::make_shared<const MetricsRecord>(
        MetricsRecord::make(run_id, number, device, std::move(sample), *clock));
    auto write = [sink, record] { return sink->append(*record); };
    try {
      auto appended = co_await blocking->spawn_blocking(std::move(write));
      // An append that reports an error costs one record; unlike a failed sampler, it does not end
      // the loop.
      if (!appended) {
        BRELM_WARN(kMetricsTarget, "metrics: append failed", {{"error", appended.error().message}});
      }
    } catch (const boost::system::system_error& e) {
      if (is_abort(e)) throw;
    } catch (const std::exception&) {
      // The record is lost; the next one is tried.
    }
  }
}

}  // namespace

// The record id joins run and number: run "r" and number 3 give "r/sample/3".
MetricsRecord MetricsRecord::make(std::string_view run_id, std::uint64_t number,
                                  const MetricsDevice& device, ProcessSample sample,
                                  const base::Clock& clock) {
  MetricsRecord r;
  r.record_id = std::string(run_id) + "/sample/" + std::to_string(number);
  r.occurred_at = base::format_rfc3339(clock.now(), base::FractionDigits::kMillis);
  r.run_id = std::string(run_id);
  r.device = device;
  r.sample = std::move(sample);
  return r;
}

std::string metrics_line(const MetricsRecord& r) {
  std::string out;
  // A guess to save reallocations, not a limit: three children reserve 992 bytes, and a longer
  // line still grows the string.
  out.reserve(512 + r.sample.children.size() * 160);
  json::Writer w(out);
  w.begin_object();
  put_str(w, "log_schema", "process-metrics/v1");
  put_str(w, "type", "metric");
  put_str(w, "record_type", "process_sample");
  put_str(w, "record_id", r.record_id);
  put_str(w, "occurred_at", r.occurred_at);
  put_str(w, "run_id", r.run_id);
  w.key("device");
  write_device(w, r.device);
  put_u64(w, "interval_ms", r.sample.interval_ms);
  w.key("main");
  write_usage(w, r.sample.main);
  w.key("children");
  w.begin_array();
  for (const ChildUsage& c : r.sample.children) write_child(w, c);
  w.end_array();
  w.key("children_total");
  w.begin_object();
  // The totals come from the sampler as they are; they are not summed from the array above.
  put_u64(w, "process_count", r.sample.children_total.process_count);
  put_f64(w, "cpu_percent", r.sample.children_total.cpu_percent);
  put_u64(w, "memory_bytes", r.sample.children_total.memory_bytes);
  w.end_object();
  w.end_object();
  return out;
}

LocalJsonlMetricsSink::LocalJsonlMetricsSink(std::filesystem::path dir, MetricsSpoolLimits limits,
                                             std::shared_ptr<const base::Clock> clock)
    : dir_(std::move(dir)), limits_(limits), clock_(std::move(clock)) {}

// Removes metrics files from the oldest on, until the rest are young enough and leave room for one
// full file. The caller holds mu_. Earlier parts of the current run can go as well, since `keep`
// protects a single name.
void LocalJsonlMetricsSink::prune(const std::string& keep) {
  std::vector<MetricsFile> files;
  std::uint64_t total = 0;
  std::error_code ec;
  // An error while listing ends the loop without failing the append; pruning goes on with the
  // files found so far.
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kMetricsSuffix) || name == keep) continue;
    struct stat st {};
    // lstat does not follow symbolic links, so a link with the right suffix is passed over like
    // any other entry that is not a regular file.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::int64_t mtime_ns =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    files.push_back({name, static_cast<std::uint64_t>(st.st_size), mtime_ns});
    total += static_cast<std::uint64_t>(st.st_size);
  }
  std::sort(files.begin(), files.end(), [](const MetricsFile& a, const MetricsFile& b) {
    // Files with equal times are ordered by name, which keeps the order of removal fixed.
    return a.mtime_ns != b.mtime_ns ? a.mtime_ns < b.mtime_ns : a.name < b.name;
  });
  const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  clock_->now().time_since_epoch())
                                  .count();
  const std::int64_t max_age_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(limits_.max_age).count();
  // Room is kept for the file being written, so that the folder stays
  // within its bound until the next continuation.
  for (const MetricsFile& f : files) {
    // With the default limits the other files may keep 28 MiB. Eight files of 4 MiB give 32 + 4 =
    // 36, which is over; after one removal 28 + 4 = 32 is not, and the loop stops unless the next
    // file is too old.
    const bool over = total + limits_.file_bytes > limits_.folder_bytes;
    const bool old = now_ns - f.mtime_ns > max_age_ns;
    if (!over && !old) break;  // the rest are younger
    // A file that cannot be removed still counts in `total`, so a younger one may go in its place.
    if (::unlink((dir_ / f.name).c_str()) == 0) total -= f.size;
  }
}

// Part 0 of run "r" is "r.metrics.jsonl", part 1 is "r.1.metrics.jsonl". The caller holds mu_, as
// run_id_ and part_ change here.
std::string LocalJsonlMetricsSink::file_for(const std::string& run_id, std::uint64_t line_bytes) {
  auto name_of = [&run_id](std::uint32_t part) {
    return part == 0 ? run_id + std::string(kMetricsSuffix)
                     : run_id + "." + std::to_string(part) + std::string(kMetricsSuffix);
  };
  // A new run id starts again at part 0 and prunes before its first file is opened.
  if (run_id != run_id_) {
    run_id_ = run_id;
    part_ = 0;
    prune(name_of(part_));
  }
  struct stat st {};
  const std::string current = name_of(part_);
  // A missing or empty file takes the line whatever its length, so a line longer than the bound
  // still finds a place. Otherwise the sum must not exceed the bound: at 4,194,000 bytes a line of
  // 400 makes 4,194,400, more than 4,194,304, and goes to the next part. An exact fit stays.
  if (::stat((dir_ / current).c_str(), &st) == 0 && st.st_size > 0 &&
      static_cast<std::uint64_t>(st.st_size) + line_bytes > limits_.file_bytes) {
    ++part_;
    prune(name_of(part_));
  }
  return name_of(part_);
}

base::Result<void, base::IoError> LocalJsonlMetricsSink::append(const MetricsRecord& record) {
  std::string line = metrics_line(record);
  // Added before file_for is called, so that the line end counts towards the file bound.
  line += '\n';
  std::lock_guard lock(mu_);
  std::error_code ec;
  // Repeated on every append, so a folder removed during the run is made again. An existing folder
  // is no error.
  std::filesystem::create_directories(dir_, ec);
  if (ec) return base::Fail(base::io_error("create " + base::display_path(dir_), ec.value()));
  ::chmod(dir_.c_str(), 0700);  // narrowing is best effort
  const std::filesystem::path path = dir_ / file_for(record.run_id, line.size());
  auto file = base::open_append_private(path);
  if (!file) {
    return base::Fail(base::io_error("open " + base::display_path(path), file.error().code));
  }
  struct stat st {};
  // The size before the write is the length to cut back to if the write fails partway; it must be
  // taken before write_fully.
  if (::fstat(file->fd.get(), &st) != 0) {
    return base::Fail(base::io_error("stat " + base::display_path(path), errno));
  }
  auto written = internal::write_fully(file->fd.get(), line);
  if (!written) {
    // No fragment stays for the next record to be glued to.
    (void)::ftruncate(file->fd.get(), st.st_size);
    return base::Fail(base::IoError(base::display_path(path) + ": " + written.error().message,
                                    written.error().code));
  }
  // Closed by hand because some file systems report a write error only at close, and a destructor
  // could not return it.
  if (file->fd.close() != 0) {
    return base::Fail(base::io_error("close " + base::display_path(path), errno));
  }
  return {};
}

// The pool is passed as a pointer and the rest is moved into the coroutine, so apart from the pool
// the caller need not keep its arguments alive.
async::JoinHandle<void> spawn_process_metrics(const asio::any_io_executor& executor,
                                              async::BlockingPool& blocking,
                                              std::shared_ptr<MetricsSink> sink,
                                              MetricsDevice device, ProgramLabel label,
                                              std::chrono::milliseconds period,
                                              std::shared_ptr<const base::Clock> clock) {
  return async::spawn(executor, metrics_loop(&blocking, std::move(sink), std::move(device),
                                             std::move(label), period, std::move(clock)));
}

}  // namespace brelm::telemetry
