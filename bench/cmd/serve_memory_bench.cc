// What `brelm serve` keeps resident, measured on the real process against
// the scripted provider: its idle figure, what a live session costs after
// one tool turn (beyond its log's size), and whether the memory comes back
// after the sessions are evicted and after peaks of load (1,000 followers
// of one session; 10,000 HTTP connections), each beside the idle figure.
// One run takes a minute or two: eviction waits for the sessions to idle.
//
// Two baselines: the idle server as it starts (`idle`), and the same server
// once one session has run a tool turn (`warm`): that first turn touches
// pages of the executable and its libraries no later turn adds (file-backed,
// shared with the page cache) and starts the pools every later session
// shares, so what a session itself costs is measured from `warm`. Each
// figure also comes as its anonymous part (the heap, stacks: what the
// allocator has to give back).
//
//   BM_ServeMemory   idle_kib, warm_kib, per_session_kb (from idle) and
//                    per_session_warm_kb (from warm), log_bytes_per_session,
//                    after_eviction_over_idle, after_followers_over_idle,
//                    after_connections_over_idle (and the peaks), the same
//                    three over warm (…_over_warm), and *_anon_kib
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "json/value.h"
#include "json/writer.h"
#include "tests/support/brelm_process.h"
#include "tests/support/mux_client.h"
#include "tests/support/serve_process.h"

namespace {

namespace fs = std::filesystem;
using brelm::testing::MuxClient;
using brelm::testing::ScriptedHome;
using brelm::testing::ScriptedReply;
using brelm::testing::ServeProcess;
using brelm::testing::ServeStart;
namespace json = brelm::json;

constexpr int kSessions = 100;
constexpr int kFollowers = 1000;
constexpr int kConnections = 10000;

long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}
long rss_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }
long anon_kib(pid_t pid) { return status_kib(pid, "RssAnon:"); }

// The resident size once it has stopped moving (the server's background
// work after a change, the idle sweep's pass): the lowest of a few reads
// over `settle`, which is longer than the sweep's period (5 s) so that an
// idle figure includes what the sweep gives back.
long settled_rss_kib(pid_t pid, std::chrono::milliseconds settle = std::chrono::milliseconds(6000)) {
  long low = rss_kib(pid);
  const auto until = std::chrono::steady_clock::now() + settle;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    low = std::min(low, rss_kib(pid));
  }
  return low;
}

json::Value rpc(const ServeProcess& s, const std::string& endpoint, json::Value args) {
  json::Object envelope{{"endpoint", endpoint}, {"args", std::move(args)}};
  const auto r = s.call("POST", "/api/rpc", json::to_string(json::Value(std::move(envelope))),
                        {{"Content-Type", "application/json"}});
  auto parsed = json::Value::parse(r.body);
  return parsed ? std::move(*parsed) : json::Value();
}

// A new session that runs one turn with `text` as its prompt; its id.
std::string prompt_new_session(const ServeProcess& s, const std::string& text, const std::string& request_id) {
  const json::Value created = rpc(s, "session/create", json::Object{});
  const json::Value* value = created.find("value");
  const std::string id = value != nullptr ? value->find("session_id")->as_string() : "";
  rpc(s, "session/prompt",
      json::Object{{"session_id", id},
                   {"request_id", request_id},
                   {"mode", "queue"},
                   {"content", json::Array{json::Object{{"type", "text"}, {"text", text}}}}});
  return id;
}

// The sessions whose turn has ended, from session/list.
int ended_turns(const ServeProcess& s) {
  const json::Value reply = rpc(s, "session/list", json::Object{});
  const json::Value* value = reply.find("value");
  const json::Value* items = value != nullptr ? value->find("items") : nullptr;
  if (items == nullptr) return 0;
  int n = 0;
  for (const json::Value& item : items->as_array()) {
    const json::Value* running = item.find("running");
    if (item.find("last_turn_end") != nullptr && (running == nullptr || !running->as_bool())) ++n;
  }
  return n;
}

// Opens `n` TCP connections to the server, each asking for /health and
// reading the answer while the connection stays open; then closes them all.
void connection_peak(const ServeProcess& s, int n, long& peak_kib) {
  const std::string base = s.base();  // http://127.0.0.1:PORT
  const int port = std::stoi(base.substr(base.rfind(':') + 1));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<int> fds;
  char buf[4096];
  for (int i = 0; i < n; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd >= 0) ::close(fd);
      break;
    }
    (void)::write(fd, request.data(), request.size());
    (void)::read(fd, buf, sizeof buf);
    fds.push_back(fd);
  }
  peak_kib = rss_kib(s.pid());
  for (int fd : fds) ::close(fd);
}

void BM_ServeMemory(benchmark::State& state) {
  for (auto _ : state) {
    ScriptedHome h;
    // Titles first (their requests quote the prompt), then each session's
    // first step by its prompt; every second step takes the queue.
    brelm::testing::answer_titles(h, kSessions + 2);
    for (int i = 0; i <= kSessions; ++i) {  // the last one warms the server up
      h.provider.when_body_contains(
          "session " + std::to_string(i) + " ",
          ScriptedReply().tool_call("c" + std::to_string(i), "bash",
                                    {R"({"command":"head -c 3000 /dev/zero | tr '\\0' x # )" +
                                     std::to_string(i) + R"("})"}));
      h.provider.enqueue(ScriptedReply().text("done"));
    }
    ServeStart start;
    start.log_filter = "warn";
    ServeProcess s(h, start);
    if (!s.ready()) return state.SkipWithError(s.ready_error().c_str());
    const long idle = settled_rss_kib(s.pid());
    const long idle_anon = anon_kib(s.pid());
    const auto wait_for_turns = [&s](int n) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (ended_turns(s) < n && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return ended_turns(s) >= n;
    };

    // One session's tool turn warms the server up.
    prompt_new_session(s, "session " + std::to_string(kSessions) + " look", "warm");
    if (!wait_for_turns(1)) return state.SkipWithError("the first turn did not end");
    const long warm = settled_rss_kib(s.pid());
    const long warm_anon = anon_kib(s.pid());

    // One tool turn in each of 100 more sessions.
    for (int i = 0; i < kSessions; ++i) {
      prompt_new_session(s, "session " + std::to_string(i) + " look", "r" + std::to_string(i));
    }
    if (!wait_for_turns(kSessions + 1)) return state.SkipWithError("the turns did not end");
    const long live = settled_rss_kib(s.pid());
    const long live_anon = anon_kib(s.pid());
    uintmax_t log_bytes = 0;  // of the 100 sessions' logs (each warm-up's size)
    for (const fs::path& p : h.session_logs()) {
      if (p.filename().string().find(".behavior.") == std::string::npos) log_bytes += fs::file_size(p);
    }
    log_bytes = log_bytes * kSessions / (kSessions + 1);

    // Evicted once idle (30 s, swept every 5 s).
    std::this_thread::sleep_for(std::chrono::seconds(40));
    const long evicted = settled_rss_kib(s.pid());
    const long evicted_anon = anon_kib(s.pid());

    // 1,000 followers of one session, then gone.
    const json::Value created = rpc(s, "session/create", json::Object{});
    const std::string followed = created.find("value")->find("session_id")->as_string();
    long followers_peak = 0;
    {
      std::vector<std::unique_ptr<MuxClient>> clients;
      for (int i = 0; i < kFollowers; ++i) {
        auto c = std::make_unique<MuxClient>(s.base(), s.cookie());
        if (!c->ok()) break;
        c->send(R"({"endpoint":"session/follow","args":{"address":")" + followed +
                R"("},"stream_id":1})");
        (void)c->recv();
        clients.push_back(std::move(c));
      }
      followers_peak = rss_kib(s.pid());
    }
    std::this_thread::sleep_for(std::chrono::seconds(40));  // the followed session idles out too
    const long after_followers = settled_rss_kib(s.pid());
    const long after_followers_anon = anon_kib(s.pid());

    long connections_peak = 0;
    connection_peak(s, kConnections, connections_peak);
    const long after_connections = settled_rss_kib(s.pid(), std::chrono::milliseconds(8000));
    const long after_connections_anon = anon_kib(s.pid());
    s.stop();

    state.counters["idle_kib"] = static_cast<double>(idle);
    state.counters["live_kib"] = static_cast<double>(live);
    state.counters["log_bytes_per_session"] = static_cast<double>(log_bytes) / kSessions;
    // Over idle the warm-up session counts as one of the 100.
    state.counters["per_session_kb"] =
        (static_cast<double>(live - idle) * 1.024 * 1000 - static_cast<double>(log_bytes)) / kSessions / 1000;
    state.counters["warm_kib"] = static_cast<double>(warm);
    state.counters["per_session_warm_kb"] =
        (static_cast<double>(live - warm) * 1.024 * 1000 - static_cast<double>(log_bytes)) / kSessions / 1000;
    state.counters["idle_anon_kib"] = static_cast<double>(idle_anon);
    state.counters["warm_anon_kib"] = static_cast<double>(warm_anon);
    state.counters["live_anon_kib"] = static_cast<double>(live_anon);
    state.counters["after_eviction_anon_kib"] = static_cast<double>(evicted_anon);
    state.counters["after_followers_anon_kib"] = static_cast<double>(after_followers_anon);
    state.counters["after_connections_anon_kib"] = static_cast<double>(after_connections_anon);
    state.counters["after_eviction_over_warm"] = static_cast<double>(evicted) / warm;
    state.counters["after_followers_over_warm"] = static_cast<double>(after_followers) / warm;
    state.counters["after_connections_over_warm"] = static_cast<double>(after_connections) / warm;
    state.counters["after_eviction_kib"] = static_cast<double>(evicted);
    state.counters["after_eviction_over_idle"] = static_cast<double>(evicted) / idle;
    state.counters["followers_peak_kib"] = static_cast<double>(followers_peak);
    state.counters["after_followers_over_idle"] = static_cast<double>(after_followers) / idle;
    state.counters["connections_peak_kib"] = static_cast<double>(connections_peak);
    state.counters["after_connections_over_idle"] = static_cast<double>(after_connections) / idle;
  }
}
BENCHMARK(BM_ServeMemory)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
