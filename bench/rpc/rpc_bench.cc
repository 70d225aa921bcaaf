// The unary RPC methods in process, through `rpc::dispatch` on the real
// stores (the HTTP path of the lightest method is http_server_bench's):
//   - session/prompt on an idle live session whose log holds 10,000
//     records: each call's latency (the aim: p99 under 10 ms); the turn it
//     starts (a quick stand-in engine) ends before the next call;
//   - session/list of 3,000 sessions stored on disk: warm (every cold
//     summary cached) and cold (a fresh cache and no checkpoint: every log
//     opened and read) (the aims: under 50 ms and under 5 s);
//   - skills/list of 50 workspace skills (the aim: under 20 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "actor/registry.h"
#include "actor/test_support.h"
#include "async/runtime.h"
#include "config/settings_reader.h"
#include "persistence/factory.h"
#include "persistence/session_log.h"
#include "routes/registry.h"
#include "routes/test_adapter.h"
#include "rpc/dispatch.h"
#include "server/cold_cache.h"
#include "server/file_store.h"
#include "server/job_store.h"
#include "server/state.h"
#include "session_log/entry.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using brelm::json::Value;
namespace sl = brelm::session_log;

// Allocated once and never deleted, so it outlives the static factory and states that were given
// its blocking pool, whatever order statics are destroyed in at exit.
brelm::async::Runtime& runtime() {
  static auto* rt = new brelm::async::Runtime(brelm::async::RuntimeOptions{.worker_threads = 2});
  return *rt;
}

// Blocks the benchmark's thread until the dispatched coroutine has finished. A refusal comes back
// in the reply, so callers test `is_ok()`.
brelm::protocol::RemoteResult call(const brelm::server::AppState& state, std::string method,
                                   Value args) {
  return runtime().block_on(brelm::rpc::dispatch(std::move(method), std::nullopt, std::move(args), state));
}

// Only the log factory comes from the caller; the registry and the file and job stores are new
// each time. Two states over one factory therefore share its stored logs but not their live
// sessions.
brelm::server::AppState state_over(std::shared_ptr<brelm::persistence::SessionLogFactory> factory) {
  brelm::server::AppStateParts parts;
  parts.registry = std::make_shared<brelm::actor::ActorRegistry>();
  parts.log_factory = std::move(factory);
  parts.turn_runner = std::make_shared<brelm::actor::test::QuickRunner>();
  parts.file_store = std::make_shared<brelm::server::InMemoryFileStore>();
  parts.job_store = std::make_shared<brelm::server::InMemoryJobStore>();
  return brelm::server::AppState::with_all(std::move(parts), runtime().blocking());
}

// One call, its time the iteration's and kept in `ms` (milliseconds).
brelm::protocol::RemoteResult timed_call(benchmark::State& st, std::vector<double>& ms,
                                         const brelm::server::AppState& state, std::string method,
                                         Value args) {
  // The arguments are built by the caller before the clock starts, so only the dispatch and two
  // moves are timed.
  const auto start = std::chrono::steady_clock::now();
  auto reply = call(state, std::move(method), std::move(args));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  // Takes seconds, while `ms` holds milliseconds. The library uses this value only for benchmarks
  // registered with `UseManualTime()`, which need it set once in each iteration.
  st.SetIterationTime(took.count());
  ms.push_back(took.count() * 1e3);
  return reply;
}

// The p50 and p99 of the calls' times, as counters.
void put_percentiles(benchmark::State& st, std::vector<double>& ms) {
  // With no samples, as when the first check fails early, there is no element to index, so no
  // counter is set.
  if (ms.empty()) return;
  // Sorts the caller's vector in place, so call order is lost. With 400 samples the p50 is element
  // 200 and the p99 element 396.
  std::sort(ms.begin(), ms.end());
  st.counters["p50_ms"] = ms[ms.size() / 2];
  st.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

sl::LogEntryType user_text(std::string text) {
  std::vector<brelm::protocol::message::ContentBlock> content;
  content.push_back(brelm::protocol::message::ContentBlock::text(std::move(text)));
  return sl::LogEntryType(sl::Message{1, 1, brelm::protocol::Message::create(brelm::protocol::Role::kUser,
                                                                             std::move(content))});
}

// Measures a prompt's reply, not the turn it starts. The waits for an idle status and an empty
// queue at the end of the loop body lie outside `timed_call`, so they add nothing to the reported
// time; they keep one prompt from queueing behind the turn of the last.
void BM_PromptIdleSessionLongLog(benchmark::State& st) {
  const auto state = state_over(std::make_shared<brelm::persistence::InMemoryFactory>());
  if (!call(state, "session/create", Value(brelm::json::Object{{"session_id", "bench"}})).is_ok()) {
    st.SkipWithError("create failed");
    return;
  }
  auto log = state.registry->get_log("bench");
  // Appended straight to the live session's log rather than through `dispatch`, which fills it
  // without running any turns.
  for (int i = 0; i < 10'000; ++i) (void)log->append_best_effort(user_text("record " + std::to_string(i)));
  std::vector<double> ms;
  int n = 0;
  for (auto _ : st) {
    // A new request id for each call ("r0", "r1", ...), so no prompt repeats an earlier one's id.
    const std::string id = "r" + std::to_string(n++);
    brelm::json::Array content{brelm::json::Object{{"type", "text"}, {"text", "hello"}}};
    Value args(brelm::json::Object{{"session_id", "bench"}, {"request_id", id}, {"mode", "queue"},
                                   {"content", std::move(content)}});
    const auto reply = timed_call(st, ms, state, "session/prompt", std::move(args));
    if (!reply.is_ok()) {
      st.SkipWithError("prompt refused");
      return;
    }
    // Idle again before the next one.
    auto status = state.registry->get_status("bench");
    while (status && status->get() != brelm::actor::Status::kIdle) ::usleep(100);
    while (!state.registry->get_queue("bench")->empty()) ::usleep(100);
  }
  put_percentiles(st, ms);
}
BENCHMARK(BM_PromptIdleSessionLongLog)->Iterations(400)->UseManualTime()->Unit(benchmark::kMillisecond);

// 3,000 stored sessions of a handful of records each, written once.
std::shared_ptr<brelm::persistence::SessionLogFactory> stored_sessions() {
  // Made before the factory, so it goes after it: the sessions are removed at exit.
  static const struct Folder {
    // The process id in the name keeps two runs at the same time from sharing a folder, which
    // would upset the exact session count that `list_sessions` checks.
    fs::path path = fs::temp_directory_path() / ("brelm-rpc-bench-" + std::to_string(::getpid()));
    ~Folder() {
      // With an error code `remove_all` reports a failure there instead of throwing, which matters
      // because an exception leaving a destructor ends the program.
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } folder;
  // The lambda runs on the first call only. Later benchmarks, and repeated runs of the same one,
  // get the same factory and the same sessions.
  static std::shared_ptr<brelm::persistence::SessionLogFactory> factory = [] {
    const fs::path& dir = folder.path;
    fs::create_directories(dir);
    auto f = std::make_shared<brelm::persistence::AsyncLocalFsFactory>(
        runtime().blocking(), brelm::persistence::LocalFactoryOptions::from_config(dir, {}));
    // The factory is passed as a parameter, not captured, so the coroutine's own frame holds a
    // reference to it.
    runtime().block_on([](std::shared_ptr<brelm::persistence::AsyncLocalFsFactory> f)
                           -> boost::asio::awaitable<void> {
      for (int i = 0; i < 3'000; ++i) {
        auto created = co_await f->create_log(brelm::base::Uuid::new_v4(), std::nullopt);
        // A session that could not be created is passed over here, but it does not go unnoticed:
        // `list_sessions` then finds fewer than 3,000 items and reports an error.
        if (!created) continue;
        auto log = std::move(*created);
        for (int k = 0; k < 4; ++k) {
          // One append is awaited before the next, so the four notes of a session keep their
          // order. Over all sessions this makes 12,000 records.
          auto appended = co_await log->append(user_text("session " + std::to_string(i) + " note " + std::to_string(k)));
          (void)appended;
        }
      }
      // Awaited before the factory is handed out, so that no listing is timed while these appends
      // are still being written.
      co_await f->flush_all();
    }(f));
    return f;
  }();
  return factory;
}

// The warm case makes one untimed call first, to fill the cache of its new state. The cold case
// swaps in an empty cache before each call, with the timer paused so that the swap is not counted.
void list_sessions(benchmark::State& st, bool warm) {
  auto state = state_over(stored_sessions());
  if (warm) (void)call(state, "session/list", Value(brelm::json::Object{}));
  for (auto _ : st) {
    if (!warm) {
      st.PauseTiming();
      state.cold_session_cache = std::make_shared<brelm::server::ColdSessionCache>();
      st.ResumeTiming();
    }
    const auto reply = call(state, "session/list", Value(brelm::json::Object{}));
    // The count must be exact: a listing that lost sessions would be quicker and would pass for a
    // good time.
    if (!reply.is_ok() || reply.ok_value().find("items")->as_array().size() != 3'000) {
      st.SkipWithError("list incomplete");
      return;
    }
  }
}
void BM_ListStoredSessionsWarm(benchmark::State& st) { list_sessions(st, true); }
void BM_ListStoredSessionsNoCheckpoint(benchmark::State& st) { list_sessions(st, false); }
// Wall time is used because the listing can run on the runtime's threads while this one waits in
// `block_on`; this thread's CPU time would leave that work out.
BENCHMARK(BM_ListStoredSessionsWarm)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListStoredSessionsNoCheckpoint)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// skills/list of a session whose workspace holds 50 skills, every one read
// afresh on each call (the aim: under 20 ms).
void BM_SkillsList50(benchmark::State& st) {
  // Static, so the folder stays until exit. If the function runs again, the loop below overwrites
  // the same 50 files.
  static const brelm::bench::TempDir ws;
  for (int i = 0; i < 50; ++i) {
    const fs::path dir = ws.path / ".ylorn" / "skills" / ("skill-" + std::to_string(i));
    fs::create_directories(dir);
    // The stream is a temporary that closes at the end of the statement, so each file is complete
    // before the session is created. The name and description stand between the "---" lines,
    // followed by a body of 2,000 bytes.
    std::ofstream(dir / "SKILL.md") << "---\nname: skill-" << i << "\ndescription: does thing " << i
                                    << "\n---\n" << std::string(2'000, 'x') << "\n";
  }
  const auto state = state_over(std::make_shared<brelm::persistence::InMemoryFactory>());
  // `cwd` ties the session to the folder filled above.
  if (!call(state, "session/create",
            Value(brelm::json::Object{{"session_id", "skills"}, {"cwd", ws.path.string()}})).is_ok()) {
    st.SkipWithError("create failed");
    return;
  }
  std::vector<double> ms;
  for (auto _ : st) {
    const auto reply = timed_call(st, ms, state, "skills/list", Value(brelm::json::Object{{"session_id", "skills"}}));
    // Tests for fewer than 50, not for an exact count, so a listing that also holds skills from
    // elsewhere still passes.
    if (!reply.is_ok() || reply.ok_value().find("skills")->as_array().size() < 50) {
      st.SkipWithError("list incomplete");
      return;
    }
  }
  put_percentiles(st, ms);
}
BENCHMARK(BM_SkillsList50)->Iterations(300)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The route and model listings, each against system/capabilities (a reply
// built from memory) on the same state: llm/models/list over 40 live
// routes of 20 models each (the aim: p99 under 5 ms), and
// llm/connections/list, which reads settings.yaml and the preset folder on
// every call (the aim: p99 under 10 ms).
namespace routes_bench {

// The state's settings and preset paths point into `home`, so the two are kept together.
struct RoutesState {
  fs::path home;
  brelm::server::AppState state;
};

// Built on the first call and never deleted. The three benchmarks below share it, so their figures
// differ by method and not by setup.
RoutesState& routes_state() {
  static RoutesState* s = [] {
    auto* out = new RoutesState{fs::temp_directory_path() / ("brelm-routes-bench-" + std::to_string(::getpid())),
                                state_over(std::make_shared<brelm::persistence::InMemoryFactory>())};
    fs::create_directories(out->home / "presets" / "llm");
    std::string yaml = "llm:\n  providers:\n";
    // These ten providers, "custom-0" to "custom-9", exist only in the settings file. The 40
    // routes registered further down are separate from them.
    for (int i = 0; i < 10; ++i) {
      yaml += "    - id: custom-" + std::to_string(i) +
              "\n      api: openai-completions\n      base_url: http://127.0.0.1:1\n"
              "      headers: {Authorization: Bearer x}\n      models: [{id: m}]\n";
    }
    std::FILE* f = std::fopen((out->home / "settings.yaml").c_str(), "w");
    std::fputs(yaml.c_str(), f);
    // Closing flushes the text, so the file is complete before the reader below is given its path.
    std::fclose(f);
    out->state.settings_path = out->home / "settings.yaml";
    // Built from the path assigned just above, so that assignment has to come first.
    out->state.settings_reader = std::make_shared<brelm::config::SettingsFileReader>(out->state.settings_path);
    out->state.config.paths.preset_dir = out->home / "presets";
    out->state.llm = brelm::routes::LlmRegistry::create();
    // 40 routes of 20 models give 800 entries. The model ids repeat from route to route ("model-0"
    // to "model-19"); only the route id tells them apart.
    for (int r = 0; r < 40; ++r) {
      brelm::llm::ModelList models;
      for (int m = 0; m < 20; ++m) {
        brelm::config::ModelInfo info;
        info.id = "model-" + std::to_string(m);
        info.name = info.id;
        info.context_window = 128'000;
        info.max_tokens = 8'192;
        info.reasoning_efforts = {{"low", "Low", "low"}, {"high", "High", "high"}};
        models.push_back(std::move(info));
      }
      const std::string id = "route-" + std::to_string(r);
      // Even-numbered routes pass true and odd ones false, which splits the 40 into two halves of
      // 20.
      auto handle = out->state.llm->register_adapter(
          std::make_shared<brelm::routes::testing::FakeAdapter>(id, std::move(models)), r % 2 == 0);
      // A route is made configurable only if its adapter was registered, and with the same even or
      // odd flag.
      if (handle) out->state.llm->register_configurable({id, id, std::nullopt, r % 2 == 0, std::nullopt});
    }
    return out;
  }();
  return *s;
}

void percentiles(benchmark::State& st, const char* method) {
  // Fetching the state before the loop keeps its setup out of the samples.
  const brelm::server::AppState& state = routes_state().state;
  std::vector<double> ms;
  for (auto _ : st) {
    const auto reply = timed_call(st, ms, state, method, Value(brelm::json::Object{}));
    if (!reply.is_ok()) {
      st.SkipWithError("refused");
      return;
    }
  }
  put_percentiles(st, ms);
}

void BM_ModelsList40Routes(benchmark::State& st) { percentiles(st, "llm/models/list"); }
void BM_ConnectionsList(benchmark::State& st) { percentiles(st, "llm/connections/list"); }
// Gives the cost of a call that does little work of its own; what the two listings take beyond it
// is theirs.
void BM_CapabilitiesBeside(benchmark::State& st) { percentiles(st, "system/capabilities"); }
BENCHMARK(BM_ModelsList40Routes)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectionsList)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CapabilitiesBeside)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace routes_bench
