// Loading a settings-like file of about 10 KB (target: under 1 ms), and
// failing on an alias bomb (target: under 50 ms). Reported, not asserted.
#include <benchmark/benchmark.h>

#include <string>

#include "yaml/cursor.h"
#include "yaml/document.h"
#include "yaml/emitter.h"
#include "yaml/value.h"

namespace {

// Providers fill the first six tenths of the target, mcp servers the rest. Both loops test the
// size before adding a whole block, so the text ends a little above the target: for 10 * 1024
// bytes the provider loop stops at the first block that reaches 6,144.
std::string settings_text(size_t target_bytes) {
  std::string s =
      "llm:\n  default:\n    provider: local\n    model: m1\n  providers:\n";
  for (int p = 0; s.size() < target_bytes * 6 / 10; ++p) {
    s += "  - id: provider-" + std::to_string(p) + "\n";
    s += "    api: openai-completions\n    base_url: https://example.com/v1\n";
    s += "    headers: {X-Team: \"platform\", X-Trace: 'on'}\n";
    s += "    timeout_ms: 120000\n    models:\n";
    for (int m = 0; m < 3; ++m) {
      s += "    - id: model-" + std::to_string(m) + "\n      context_window: 0x20000\n";
      s += "      input: [text, image]\n";
    }
  }
  s += "mcp:\n  servers:\n";
  for (int i = 0; s.size() < target_bytes; ++i) {
    s += "    server-" + std::to_string(i) + ":\n      transport: stdio\n";
    s += "      command: npx\n      args: [\"-y\", \"@scope/server\", \"/srv/data\"]\n";
    s += "      env: {TOKEN_REF: secret, DEBUG: \"true\"}\n";
    s += "      reconnect: {enabled: true, max_attempts: 10}\n";
  }
  return s;
}

// Each line lists the one before it ten times, so line i stands for 10^(i+1) scalars once
// expanded: a1 for 100, a8 for 1,000,000,000, all from nine short lines of text.
std::string billion_laughs() {
  std::string s = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    s += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) s += (j ? ", " : "") + prev;
    s += "]\n";
  }
  return s;
}

// Runs on the same text as BM_LoadValue10K, so that the time of parse() can be set against that of
// load_value().
void BM_ParseEvents10K(benchmark::State& state) {
  std::string text = settings_text(10 * 1024);
  for (auto _ : state) {
    auto doc = brelm::yaml::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseEvents10K)->Unit(benchmark::kMicrosecond);

void BM_LoadValue10K(benchmark::State& state) {
  std::string text = settings_text(10 * 1024);
  for (auto _ : state) {
    auto v = brelm::yaml::load_value(text);
    // A load that fails early would otherwise pass for a fast one.
    if (!v) state.SkipWithError(v.error().display().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LoadValue10K)->Unit(benchmark::kMicrosecond);

// About 102 times the text of BM_LoadValue10K. Both report bytes per second, so a cost that grows
// faster than the input shows here as a lower rate.
void BM_LoadValue1M(benchmark::State& state) {
  std::string text = settings_text(1024 * 1024);
  for (auto _ : state) {
    auto v = brelm::yaml::load_value(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LoadValue1M)->Unit(benchmark::kMillisecond);

void BM_Emit10K(benchmark::State& state) {
  // Loaded once, ahead of the loop, so that only emit() is timed.
  auto v = brelm::yaml::load_value(settings_text(10 * 1024));
  for (auto _ : state) {
    auto s = brelm::yaml::emit(*v);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Emit10K)->Unit(benchmark::kMicrosecond);

void BM_AliasBombFails(benchmark::State& state) {
  std::string text = billion_laughs();
  for (auto _ : state) {
    auto v = brelm::yaml::load_value(text);
    // Success is the error here: the time has a meaning only while the text is refused.
    if (v) state.SkipWithError("alias bomb loaded");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_AliasBombFails)->Unit(benchmark::kMillisecond);

}  // namespace
