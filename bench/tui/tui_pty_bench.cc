// `brelm tui` as a person runs it: the real executable on a pty (80×24)
// with its real child server, in a home whose route answers from the
// scripted provider; keys are written to the pty and every figure is read
// off the bytes it draws:
//   - StartToFirstFrame: spawn to the first frame (its status line's
//     "connected"), beside `brelm serve`'s spawn to its ready line in the
//     same run (`serve_ready_ms`; aim: `over_ready_ms` ≤ 100);
//   - IdleCpu: the terminal UI's own CPU over 30 s with nothing to do
//     (`cpu_pct` of one core, aim ≤ 0.5) and the bytes it drew meanwhile
//     (`bytes_drawn`, aim 0);
//   - KeystrokeToCell: a key written until its character arrives on the
//     pty, with a session of 20, 1,000 and 5,000 chat items all paged in
//     (`p50_ms`, `p99_ms`; aim p99 < 16; `p50_over_short`, the long
//     ones' p50 over the short one's, at most 1.5: above it the run is
//     reported as failed);
//   - RssPer1000Items: the terminal UI's resident set once a 10,000-record
//     session is paged in to its first prompt, over the items it holds
//     (`mb_per_1000_items` from the growth since the first frame, aim ≤ 3;
//     `total_mb_per_1000_items` from the whole resident set).
// The sessions are support/long_session_log.h's records (prose, tool
// calls with their results, usage), written as stored session logs.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "history/projection.h"
#include "protocol/mux_frames.h"
#include "protocol/records.h"
#include "run_harness.h"
#include "session_log/codec.h"
#include "support/long_session_log.h"
#include "tui/transcript.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace sl = brelm::session_log;
using brelm::bench::BenchHome;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One word: a run of drawn cells breaks where a cell kept its character,
// a space as likely as any.
constexpr const char* kTopMarker = "QZXQZXQZXQZX";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The generated records with a marker as the first prompt's text, so that
// the bytes drawn tell when paging reached the top.
std::vector<sl::LogEntry> marked_log(std::size_t records) {
  ::setenv("BRELM_BENCH_LOG_RECORDS", std::to_string(records).c_str(), 0);
  std::vector<sl::LogEntry> log = brelm::bench::long_session_log();
  for (sl::LogEntry& e : log) {
    auto* m = std::get_if<sl::Message>(&e.kind);
    if (m != nullptr && m->message.role == brelm::protocol::Role::kUser) {
      m->message.content = {brelm::protocol::message::ContentBlock::text(kTopMarker)};
      break;
    }
  }
  return log;
}

// The chat items a terminal UI holds once every record is paged in.
std::size_t items_of(const std::vector<sl::LogEntry>& log) {
  std::vector<brelm::json::Value> records;
  for (auto& event : brelm::history::log_entries_to_session_events(log)) {
    records.push_back(brelm::protocol::record_value(
        brelm::protocol::SessionEventRecord{std::move(event), std::nullopt}));
  }
  brelm::tui::Transcript transcript;
  transcript.prepend_page(records);
  return transcript.items.size();
}

// The first `records` records whose items reach `items`.
std::size_t records_for_items(const std::vector<sl::LogEntry>& log, std::size_t items) {
  std::size_t lo = 1, hi = log.size();
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    std::vector<sl::LogEntry> prefix(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(mid));
    if (items_of(prefix) >= items) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

// Stores `log` as session `id` of the home.
void store(const BenchHome& h, const std::string& id, const std::vector<sl::LogEntry>& log) {
  fs::create_directories(h.home / "sessions" / "bench");
  std::ofstream out(h.home / "sessions" / "bench" / (id + ".jsonl"), std::ios::binary);
  for (const sl::LogEntry& e : log) out << sl::write_log_entry(e) << '\n';
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// `brelm tui` on the pty: what it drew so far, keys written to it.
class TuiOnPty {
 public:
  TuiOnPty(const BenchHome& h, const std::vector<std::string>& args) {
    std::vector<std::string> argv{BRELM_EXE, "--home", h.home.string(), "--log-file", "false", "tui"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (entry.rfind("TERM=", 0) != 0) env.emplace_back(entry);
    }
    env.emplace_back("TERM=xterm-256color");
    for (const auto& e : BenchHome::run_env()) env.push_back(e);
    std::vector<char*> args_c, env_c;
    for (auto& a : argv) args_c.push_back(a.data());
    args_c.push_back(nullptr);
    for (auto& e : env) env_c.push_back(e.data());
    env_c.push_back(nullptr);
    const std::string dir = h.workspace.string();
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    started_ = Clock::now();
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::execve(args_c[0], args_c.data(), env_c.data());
      ::_exit(127);
    }
    if (pid_ < 0) std::abort();
  }

  ~TuiOnPty() {
    key("\x03");
    drain(200ms);
    key("\x03");
    for (int i = 0; i < 100 && !reaped_; ++i) {
      drain(50ms);
      reaped_ = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
    }
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
  }

  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }
  std::size_t drawn() const { return seen_.size(); }
  const std::string& seen() const { return seen_; }

  void key(std::string_view bytes) {
    if (::write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  }

  // Reads until `text` is drawn at or after `from`, at most `limit`; where
  // it starts, or npos.
  std::size_t wait_for(std::string_view text, std::size_t from, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const std::size_t at = seen_.find(text, from > text.size() ? from - text.size() : 0);
      if (at != std::string::npos && at + text.size() > from) return at;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return std::string::npos;
    }
  }

  // Reads until more than `from` bytes were drawn, at most `limit`.
  bool wait_more(std::size_t from, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (seen_.size() <= from) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
    }
    return true;
  }

  // Reads until nothing came for `quiet`.
  void drain(std::chrono::milliseconds quiet) {
    while (read_some(static_cast<int>(quiet.count()))) {
    }
  }

 private:
  // One read, waiting at most `ms`; false when nothing came.
  bool read_some(int ms) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    seen_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  Clock::time_point started_;
  std::string seen_;
};

// Page Up until the first prompt is drawn; false when it never was.
bool page_to_the_top(TuiOnPty& tui) {
  const auto deadline = Clock::now() + 300s;
  while (Clock::now() < deadline) {
    const std::size_t from = tui.drawn();
    tui.key("\x1b[5~");
    // Nothing is drawn for a key at the top while the older page is on
    // its way.
    tui.wait_more(from, 100ms);
    if (tui.wait_for(kTopMarker, from, 1ms) != std::string::npos) return true;
  }
  if (const char* dump = std::getenv("TUI_BENCH_DUMP")) std::ofstream(dump) << tui.seen();
  return false;
}

// The last 12 digits of a session id that tells the item count.
std::string fmt_id(std::size_t n) {
  std::string digits = std::to_string(n);
  return std::string(12 - std::min<std::size_t>(digits.size(), 12), '0') + digits;
}

// Spawn to the ready line of `brelm serve` in the same home.
double serve_ready_ms(const BenchHome& h) {
  const auto start = Clock::now();
  brelm::bench::Child child = brelm::bench::spawn(
      {BRELM_EXE, "--home", h.home.string(), "--log-file", "false", "serve", "--port", "0"}, true,
      BenchHome::run_env());
  char c = 0;
  while (::read(child.out, &c, 1) == 1 && c != '\n') {
  }
  const double ms = ms_since(start);
  ::kill(child.pid, SIGINT);
  brelm::bench::reap(child);
  return ms;
}

void BM_StartToFirstFrame(benchmark::State& state) {
  BenchHome h;
  std::vector<double> first, ready;
  for (auto _ : state) {
    {
      TuiOnPty tui(h, {});
      if (tui.wait_for("connected", 0, 30s) == std::string::npos) state.SkipWithError("no first frame");
      first.push_back(ms_since(tui.started()));
    }
    ready.push_back(serve_ready_ms(h));
  }
  const auto f = brelm::bench::spread(first);
  const auto r = brelm::bench::spread(ready);
  state.counters["first_frame_ms"] = f.median;
  state.counters["serve_ready_ms"] = r.median;
  state.counters["over_ready_ms"] = f.median - r.median;
}
BENCHMARK(BM_StartToFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_IdleCpu(benchmark::State& state) {
  BenchHome h;
  for (auto _ : state) {
    TuiOnPty tui(h, {});
    if (tui.wait_for("connected", 0, 30s) == std::string::npos) state.SkipWithError("no first frame");
    tui.drain(1s);  // the first frame and whatever follows it
    const std::size_t before = tui.drawn();
    const double cpu = cpu_seconds(tui.pid());
    const auto start = Clock::now();
    tui.drain(30s);  // ends early only when something is drawn
    std::this_thread::sleep_until(start + 30s);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["cpu_pct"] = 100.0 * (cpu_seconds(tui.pid()) - cpu) / seconds;
    tui.drain(0ms);
    state.counters["bytes_drawn"] = static_cast<double>(tui.drawn() - before);
  }
}
BENCHMARK(BM_IdleCpu)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The p50 of the short transcript's run, for the long one to compare.
double g_short_p50_ms = 0;

void BM_KeystrokeToCell(benchmark::State& state) {
  const auto wanted = static_cast<std::size_t>(state.range(0));
  BenchHome h;
  const std::vector<sl::LogEntry> all = marked_log(wanted > 1000 ? 20'000 : 10'000);
  const std::size_t count = records_for_items(all, wanted);
  const std::vector<sl::LogEntry> log(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count));
  const std::string id = "00000000-0000-4000-8000-" + fmt_id(wanted);
  store(h, id, log);
  if (const char* keep = std::getenv("TUI_BENCH_KEEP")) fs::copy(h.home, keep, fs::copy_options::recursive);
  TuiOnPty tui(h, {"--session", id});
  if (tui.wait_for("connected", 0, 30s) == std::string::npos) state.SkipWithError("no first frame");
  if (!page_to_the_top(tui)) state.SkipWithError("the first prompt was never drawn");
  tui.drain(200ms);
  tui.key("a");  // the input line's hint gives way
  tui.drain(100ms);
  std::vector<double> samples;
  for (auto _ : state) {
    const std::size_t from = tui.drawn();
    const auto start = Clock::now();
    tui.key("x");
    if (tui.wait_for("x", from, 5s) == std::string::npos) state.SkipWithError("the key was never drawn");
    samples.push_back(ms_since(start));
    state.PauseTiming();
    const std::size_t typed = tui.drawn();
    tui.key("\x7f");
    tui.wait_more(typed, 5s);
    tui.drain(2ms);
    state.ResumeTiming();
  }
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  const double p50 = samples[samples.size() / 2];
  state.counters["items"] = static_cast<double>(items_of(log));
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = samples[samples.size() * 99 / 100];
  state.counters["max_ms"] = samples.back();
  // The long transcript against the short one: a key costs what it costs
  // in a short one, whatever the transcript holds (at most 1.5 times; a
  // run above it is reported as failed).
  constexpr double kMostOverShort = 1.5;
  if (wanted <= 100) {
    g_short_p50_ms = p50;
  } else if (g_short_p50_ms > 0) {
    const double over = p50 / g_short_p50_ms;
    state.counters["p50_over_short"] = over;
    if (over > kMostOverShort) state.SkipWithError("a key took over 1.5 times its time in a short transcript");
  }
}
// A short transcript first, then 1,000 and 5,000 items.
BENCHMARK(BM_KeystrokeToCell)
    ->Arg(20)
    ->Arg(1000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(300)
    ->UseRealTime();

void BM_RssPer1000Items(benchmark::State& state) {
  BenchHome h;
  const std::vector<sl::LogEntry> log = marked_log(10'000);
  const std::string id = "00000000-0000-4000-8000-000000010000";
  store(h, id, log);
  const double items = static_cast<double>(items_of(log));
  for (auto _ : state) {
    TuiOnPty tui(h, {"--session", id});
    if (tui.wait_for("connected", 0, 30s) == std::string::npos) state.SkipWithError("no first frame");
    tui.drain(200ms);
    const long first = rss_kib(tui.pid());
    if (!page_to_the_top(tui)) state.SkipWithError("the first prompt was never drawn");
    tui.drain(200ms);
    const long paged = rss_kib(tui.pid());
    state.counters["records"] = static_cast<double>(log.size());
    state.counters["items"] = items;
    state.counters["first_frame_mb"] = static_cast<double>(first) / 1024;
    state.counters["paged_in_mb"] = static_cast<double>(paged) / 1024;
    state.counters["mb_per_1000_items"] = static_cast<double>(paged - first) / 1024 / items * 1000;
    state.counters["total_mb_per_1000_items"] = static_cast<double>(paged) / 1024 / items * 1000;
  }
}
BENCHMARK(BM_RssPer1000Items)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
