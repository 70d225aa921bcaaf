// One settings edit on a large file (parse, edit, emit, synced replace),
// and the MCP entry hash that every project load computes per entry.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "settings/emitters.h"
#include "settings/writer.h"

namespace {

namespace fs = std::filesystem;

// A settings file of about `servers` MCP entries and as many providers.
std::string large_settings(int servers) {
  // Entries are named by index: 2 gives providers p0 and p1 and servers s0 and s1.
  // BM_UpsertMcpServer relies on s0 being there, so its edit replaces an entry.
  std::string s = "llm:\n  providers:\n";
  for (int i = 0; i < servers; ++i) {
    s += "  - id: p" + std::to_string(i) + "\n    base_url: https://example.test/v1\n"
         "    models:\n    - {id: m, context_window: 128000}\n";
  }
  s += "mcp:\n  servers:\n";
  for (int i = 0; i < servers; ++i) {
    s += "    s" + std::to_string(i) +
         ":\n      transport: stdio\n      command: npx\n      args: [-y, server]\n"
         "      env: {TOKEN_NAME: x}\n";
  }
  return s;
}

void BM_UpsertMcpServer(benchmark::State& state) {
  std::string dir_pattern = (fs::temp_directory_path() / "brelm-settings-bench-XXXXXX").string();
  // mkdtemp writes the real name over the six X's, so from here on dir_pattern is the folder's
  // path.
  if (!::mkdtemp(dir_pattern.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  fs::path file = fs::path(dir_pattern) / "settings.yaml";
  std::string text = large_settings(static_cast<int>(state.range(0)));
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the first edit.
  std::ofstream(file, std::ios::binary) << text;
  brelm::settings::SettingsFile w(file);
  brelm::config::McpStdioConfig stdio;
  stdio.command = "node";
  brelm::config::McpServerConfig entry{stdio};
  int i = 0;
  for (auto _ : state) {
    // A new argument on each pass ("0", "1", "2") makes every edit a real change. entry holds its
    // own copy of stdio, hence the assignment below.
    stdio.args = {std::to_string(i++)};
    entry.value = stdio;
    if (!w.upsert_mcp_server("s0", entry)) state.SkipWithError("edit failed");
  }
  // Counts the starting size for each pass; the edits touch only s0.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  std::error_code ec;
  // With an error code given, a failed removal does not throw.
  fs::remove_all(dir_pattern, ec);
}
BENCHMARK(BM_UpsertMcpServer)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_EntryHash(benchmark::State& state) {
  brelm::config::McpStdioConfig stdio;
  stdio.command = "npx";
  stdio.args = {"-y", "@scope/server", "--root", "/workspace/project"};
  stdio.env = {{"A", "1"}, {"B", "two"}};
  brelm::config::McpServerConfig entry{stdio};
  // The entry is built once outside the loop, so only the hash is timed.
  for (auto _ : state) benchmark::DoNotOptimize(brelm::settings::entry_hash(entry));
}
BENCHMARK(BM_EntryHash);

}  // namespace
