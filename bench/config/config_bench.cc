// Loading settings.yaml: a typical 10 KB file (target: under 1 ms) and a
// generated 1 MB one with 500 providers and 200 MCP servers (target: under
// 100 ms), from the file through the documents to the resolved record.
//
// The generated files are also written to $TMPDIR/brelm-config-bench/ so
// that the reference can read the same bytes:
//   python3 bench/config/pyyaml_reference.py /tmp/brelm-config-bench/*.yaml
// times python3-yaml's CLoader (libyaml in C, building plain dicts) on them.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/documents.h"
#include "config/loader.h"
#include "config/mcp.h"
#include "config/resolve.h"

namespace brelm::config {
namespace {

namespace fs = std::filesystem;

// Builds settings documents by string concatenation, writes them to disk and times the config
// loader reading them back. The provider and server builders return indented YAML fragments that
// settings() joins under its own headers, so their indentation has to agree with those headers.
// The texts are built once per process and shared, and each file is written before the timed loop,
// which keeps generation and writing out of the figures. The load benchmarks go from file to
// Config; the reload benchmark reads only the servers, from the same large text.
std::string provider(int i) {
  std::string id = "route-" + std::to_string(i);
  std::string out;
  out += "    - id: " + id + "\n";
  out += "      display_name: \"Route number " + std::to_string(i) + "\"\n";
  out += "      api: openai-completions\n";
  out += "      base_url: https://llm-" + std::to_string(i) + ".example/v1\n";
  out += "      api_key_env: ROUTE_" + std::to_string(i) + "_API_KEY\n";
  // The quotes keep the route number a YAML string; a bare 12 would be read as an integer.
  out += "      headers: {X-Team: platform, X-Route: '" + std::to_string(i) + "'}\n";
  out += "      timeout_ms: 120000\n";
  out += "      prompt_cache_ttl: 5m\n";
  out += "      retry_policy: {mode: always, max_retries: 4}\n";
  out += "      models:\n";
  for (int m = 0; m < 8; ++m) {
    out += "        - id: model-" + std::to_string(m) + "\n";
    out += "          name: Model " + std::to_string(m) + "\n";
    out += "          context_window: 131072\n";
    out += "          max_tokens: 8192\n";
    out += "          input: [text, image]\n";
    // The tilde is YAML's null, so this map mixes a null with strings.
    out += "          reasoning_efforts: {off: ~, low: low, high: high}\n";
  }
  // Overrides model-0, which the loop above has emitted for this provider, so the override has an
  // entry to match.
  out += "      model_overrides:\n        model-0: {max_tokens: 4096, name: Override}\n";
  return out;
}

std::string mcp_server(int i) {
  std::string out = "    server-" + std::to_string(i) + ":\n";
  // Even indexes give stdio servers and odd ones http, so 200 servers are 100 of each and 6 are 3
  // of each.
  if (i % 2 == 0) {
    out += "      transport: stdio\n      command: mcp-tool-" + std::to_string(i) + "\n";
    out += "      args: [--root, /srv/data, --verbose]\n      env: {LOG: info, MODE: fast}\n";
  } else {
    out += "      transport: http\n      url: https://mcp-" + std::to_string(i) + ".example/mcp\n";
    out += "      headers: {X-Client: brelm}\n";
    out += "      auth: {type: api_key, in: header, format: raw}\n";
  }
  out += "      tool_call_timeout_ms: 60000\n";
  out += "      reconnect: {max_attempts: 5}\n";
  out += "      tools: {deny: [dangerous_*]}\n";
  return out;
}

std::string common_sections() {
  return "security:\n  sandbox_mode: workspace-write\n  approval_policy: ask\n"
         "  extra_deny_read: [~/.ssh, ~/.aws]\n"
         "tool_system: {parallel_pool_size: 8, timeout_secs: 300}\n"
         "context: {compaction: {auto: true}}\n"
         "web_search: {backend: tavily, max_results: 5}\n"
         "code_mode:\n  tool_mode: native\n  yield_time_ms: 10000\n"
         "  limits: {heap_mb: 512, cpu_secs: 60, wall_secs: 900}\n"
         "  tools: {allow: ['fs.*'], deny: ['shell.*']}\n"
         "session_title: {cadence: first-prompt}\n"
         "telemetry: {backend: local}\n"
         "subagent: {max_depth: 2, background_mode: continuable}\n"
         "agent_loop: {max_steps_per_turn: 100}\n"
         "bash_env: {env_forward: [PATH, HOME, LANG]}\n"
         "todo: {allow_parallel_in_progress: false}\n";
}

std::string settings(int providers, int servers) {
  // The default names route-0 and model-0, so it points at an existing entry only when providers
  // is at least 1.
  std::string out = "# generated settings.yaml\nllm:\n  default: {provider: route-0, model: model-0}\n"
                    "  providers:\n";
  for (int i = 0; i < providers; ++i) out += provider(i);
  // These sections start at column 0, which closes the llm block; the mcp header must then come
  // directly before the server fragments indented under it.
  out += common_sections();
  out += "mcp:\n  servers:\n";
  for (int i = 0; i < servers; ++i) out += mcp_server(i);
  return out;
}

// About 10 KB and about 1 MB.
const std::string& small_text() {
  static const std::string text = settings(4, 6);
  return text;
}
const std::string& large_text() {
  static const std::string text = settings(500, 200);
  return text;
}

fs::path write_file(const std::string& name, const std::string& text) {
  fs::path dir = fs::temp_directory_path() / "brelm-config-bench";
  fs::create_directories(dir);
  fs::path p = dir / name;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is returned to a reader. Binary mode keeps the file's size equal to
  // text.size(), which the byte counts rely on.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  return p;
}

void load_file(benchmark::State& state, const std::string& name, const std::string& text) {
  fs::path p = write_file(name, text);
  for (auto _ : state) {
    auto doc = read_yaml_file_or_default(p);
    // Both layers have to hold a value before **doc below may be dereferenced.
    if (!doc || !*doc) {
      state.SkipWithError("settings did not load");
      return;
    }
    // Made anew in each iteration, so settings are applied to a default record and not on top of
    // the previous result; building and destroying it is part of the time.
    Config config;
    if (!apply_settings(**doc, config)) {
      state.SkipWithError("settings did not resolve");
      return;
    }
    benchmark::DoNotOptimize(config);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  state.counters["file_bytes"] = static_cast<double>(text.size());
}

void BM_LoadSettings10K(benchmark::State& state) { load_file(state, "small.yaml", small_text()); }
void BM_LoadSettings1M(benchmark::State& state) { load_file(state, "large.yaml", large_text()); }
BENCHMARK(BM_LoadSettings10K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadSettings1M)->Unit(benchmark::kMillisecond);

// The MCP servers alone, entry by entry, as the reload step reads them.
void BM_ReloadMcp1M(benchmark::State& state) {
  // Writes the file again, so this benchmark also works when a filter leaves out
  // BM_LoadSettings1M.
  fs::path p = write_file("large.yaml", large_text());
  for (auto _ : state) {
    auto servers = reload_mcp_settings(p);
    // The 200 has to match the server count passed in large_text(); changing one alone makes this
    // benchmark report an error.
    if (!servers || servers->size() != 200) {
      state.SkipWithError("servers did not load");
      return;
    }
    benchmark::DoNotOptimize(servers);
  }
}
BENCHMARK(BM_ReloadMcp1M)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brelm::config
