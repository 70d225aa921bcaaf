// The SDK mode's own cost per request: the round trip of an empty
// `initialize` line through `brelm stdio` beside the same line through a
// bare `cat`, both children on pipes, one line in flight at a time. The
// counters give each one's median and 99th percentile in microseconds and
// what brelm adds to cat's (`added_p50_us`, `added_p99_us`).
//
// TurnEvents: one turn of 20,000 deltas streamed by the scripted provider
// at full speed, followed by a host reading `brelm stdio` (Arg 0) and by
// a client of `brelm serve`'s /api/mux following the session (Arg 1):
// the session events delivered (`events`, `deltas`) and the rate from the
// prompt to the turn's end (`events_per_s`). The aim: stdio's rate not
// below the multiplexer's.
//
// IdleMemory: twelve sessions of 120 tool steps each through one `brelm
// stdio`, its resident set before them (`start_kib`), after them
// (`after_turns_kib`), and the least within 60 s of idling after them
// (`after_idle_kib`: the idle sweep evicts the sessions); `given_back_kib`
// is the difference of the last two.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "run_harness.h"
#include "tests/support/brelm_process.h"
#include "tests/support/mux_client.h"
#include "tests/support/serve_process.h"

namespace {

using brelm::bench::BenchHome;
using brelm::bench::Child;
using brelm::bench::on_path;
using brelm::bench::reap;
using brelm::bench::spawn;
using Clock = std::chrono::steady_clock;

constexpr const char* kLine =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"cwd":"","provider":"","model":""}})"
    "\n";

// Reads the child's lines until one holds `needle`; false when it went away.
bool read_until(const Child& child, std::string& pending, const std::string& needle) {
  char buf[1 << 16];
  for (;;) {
    const auto at = pending.find(needle);
    if (at != std::string::npos) {
      const auto end = pending.find('\n', at);
      if (end != std::string::npos) {
        pending.erase(0, end + 1);
        return true;
      }
    }
    const ssize_t n = ::read(child.out, buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

// Writes the line, reads one line back; false when the child went away.
bool round_trip(const Child& child, std::string& pending) {
  const std::string line = kLine;
  if (::write(child.in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
  return read_until(child, pending, "");
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Sampled {
  std::vector<double> us;
  std::string pending;
};

bool sample(const Child& child, Sampled& s) {
  const auto start = Clock::now();
  if (!round_trip(child, s.pending)) return false;
  s.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  return true;
}

void BM_InitializeRoundTrip(benchmark::State& state) {
  BenchHome home;
  std::vector<std::string> argv{BRELM_EXE, "--home", home.home.string(), "--workspace",
                                home.workspace.string(), "stdio"};
  const Child brelm = spawn(argv, true, BenchHome::run_env(), true);
  const Child cat = spawn({on_path("cat")}, true, {}, true);
  Sampled b, c;
  // Warm both: the first replies pay the start-up.
  for (int i = 0; i < 50; ++i) {
    if (!sample(brelm, b) || !sample(cat, c)) {
      state.SkipWithError("a child went away");
      break;
    }
  }
  b.us.clear();
  c.us.clear();
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool ok = sample(brelm, b);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!ok || !sample(cat, c)) {
      state.SkipWithError("a child went away");
      break;
    }
  }
  ::close(brelm.in);
  ::close(cat.in);
  reap(brelm);
  reap(cat);
  const double bp50 = percentile(b.us, 0.50), bp99 = percentile(b.us, 0.99);
  const double cp50 = percentile(c.us, 0.50), cp99 = percentile(c.us, 0.99);
  state.counters["brelm_p50_us"] = bp50;
  state.counters["brelm_p99_us"] = bp99;
  state.counters["cat_p50_us"] = cp50;
  state.counters["cat_p99_us"] = cp99;
  state.counters["added_p50_us"] = bp50 - cp50;
  state.counters["added_p99_us"] = bp99 - cp99;
}
BENCHMARK(BM_InitializeRoundTrip)->UseManualTime()->Iterations(5000)->Unit(benchmark::kMicrosecond);

constexpr int kDeltas = 20000;

void enqueue_turn(brelm::testing::ScriptedHome& h) {
  brelm::testing::answer_titles(h, 1);
  brelm::testing::ScriptedReply reply;
  for (int i = 0; i < kDeltas; ++i) reply.text(std::to_string(i) + " ");
  h.provider.enqueue(std::move(reply));
}

struct Delivered {
  int events = 0;
  int deltas = 0;
  bool ended = false;
};

// Counts one line (or frame) of session events; true at the turn's end.
bool count(const std::string& line, Delivered& d) {
  if (line.find(R"("seq":)") == std::string::npos) return false;
  ++d.events;
  if (line.find(R"("delta":)") != std::string::npos) ++d.deltas;
  d.ended = line.find(R"("type":"turn-end")") != std::string::npos;
  return d.ended;
}

// Through `brelm stdio`: the host reads stdout as it comes.
Delivered stdio_turn(double& seconds) {
  brelm::testing::ScriptedHome h;
  enqueue_turn(h);
  std::vector<std::string> argv{brelm::testing::kBrelm};
  for (std::string& a : h.command({"stdio"})) argv.push_back(std::move(a));
  const Child child = spawn(argv, true, h.env, true);
  const std::string prompt =
      R"({"jsonrpc":"2.0","id":1,"method":"session/prompt","params":{"session_id":"b","content_blocks":[{"type":"text","text":"go"}]}})"
      "\n";
  Delivered d;
  const auto start = Clock::now();
  if (::write(child.in, prompt.data(), prompt.size()) == static_cast<ssize_t>(prompt.size())) {
    std::string pending;
    char buf[1 << 16];
    while (!d.ended) {
      const ssize_t n = ::read(child.out, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t from = 0;
      for (std::size_t end; !d.ended && (end = pending.find('\n', from)) != std::string::npos; from = end + 1) {
        count(pending.substr(from, end - from), d);
      }
      pending.erase(0, from);
    }
  }
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(child.in);
  reap(child);
  return d;
}

// Through `brelm serve`: a mux client follows the session.
Delivered mux_turn(double& seconds) {
  brelm::testing::ScriptedHome h;
  enqueue_turn(h);
  brelm::testing::ServeProcess s(h);
  Delivered d;
  if (!s.ready()) return d;
  auto rpc = [&](const std::string& endpoint, const std::string& args) {
    return s.call("POST", "/api/rpc", R"({"endpoint":")" + endpoint + R"(","args":)" + args + "}",
                  {{"Content-Type", "application/json"}});
  };
  (void)rpc("session/create", R"({"session_id":"b"})");
  brelm::testing::MuxClient c(s.base(), s.cookie());
  c.send(R"({"endpoint":"session/follow","args":{"address":"b"},"stream_id":1})");
  (void)c.recv();  // the snapshot
  const auto start = Clock::now();
  (void)rpc("session/prompt",
            R"({"session_id":"b","request_id":"p1","mode":"queue","content":[{"type":"text","text":"go"}]})");
  while (!d.ended) {
    std::optional<std::string> frame = c.recv();
    if (!frame) break;
    count(*frame, d);
  }
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return d;
}

// The child's resident set in KiB (0 when unknown).
long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void BM_IdleMemory(benchmark::State& state) {
  constexpr int kSessions = 12, kSteps = 120;
  for (auto _ : state) {
    brelm::testing::ScriptedHome h;
    brelm::testing::answer_titles(h, kSessions);
    for (int s = 0; s < kSessions; ++s) {
      for (int i = 0; i < kSteps; ++i) {
        h.provider.enqueue(brelm::testing::ScriptedReply().tool_call(
            "c" + std::to_string(i), "glob", {R"({"pattern":"*.none)" + std::to_string(s * kSteps + i) + R"("})"}));
      }
      h.provider.enqueue(brelm::testing::ScriptedReply().text("done"));
    }
    std::vector<std::string> argv{brelm::testing::kBrelm};
    for (std::string& a : h.command({"stdio"})) argv.push_back(std::move(a));
    const Child child = spawn(argv, true, h.env, true);
    std::string pending;
    const std::string init =
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"cwd":"","provider":"","model":""}})" "\n";
    bool ok = ::write(child.in, init.data(), init.size()) == static_cast<ssize_t>(init.size()) &&
              read_until(child, pending, R"("id":0)");
    const long start = rss_kib(child.pid);
    for (int s = 0; ok && s < kSessions; ++s) {
      const std::string id = "mem-" + std::to_string(s);
      const std::string prompt = R"({"jsonrpc":"2.0","id":1,"method":"session/prompt","params":{"session_id":")" +
                                 id + R"(","content_blocks":[{"type":"text","text":"go"}]}})" "\n";
      ok = ::write(child.in, prompt.data(), prompt.size()) == static_cast<ssize_t>(prompt.size()) &&
           read_until(child, pending, R"("type":"turn-end"},"session_id":")" + id + "\"");
    }
    const long after_turns = rss_kib(child.pid);
    long after_idle = after_turns;
    for (int i = 0; ok && i < 60; ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      after_idle = std::min(after_idle, rss_kib(child.pid));
    }
    ::close(child.in);
    reap(child);
    if (!ok) {
      state.SkipWithError("the adapter went away");
      break;
    }
    state.counters["start_kib"] = static_cast<double>(start);
    state.counters["after_turns_kib"] = static_cast<double>(after_turns);
    state.counters["after_idle_kib"] = static_cast<double>(after_idle);
    state.counters["given_back_kib"] = static_cast<double>(after_turns - after_idle);
  }
}
BENCHMARK(BM_IdleMemory)->Iterations(1)->Unit(benchmark::kSecond);

void BM_TurnEvents(benchmark::State& state) {
  Delivered d;
  double seconds = 0;
  for (auto _ : state) {
    d = state.range(0) == 0 ? stdio_turn(seconds) : mux_turn(seconds);
    state.SetIterationTime(seconds);
    if (!d.ended) {
      state.SkipWithError("the turn's end never came");
      break;
    }
  }
  state.SetLabel(state.range(0) == 0 ? "stdio" : "mux");
  state.counters["events"] = d.events;
  state.counters["deltas"] = d.deltas;
  state.counters["events_per_s"] = seconds > 0 ? d.events / seconds : 0;
}
BENCHMARK(BM_TurnEvents)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
