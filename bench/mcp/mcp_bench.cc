// What an MCP tool result and a connect cost on their hot paths: rendering
// a large result for the model, and preparing an OAuth server's headers
// while its stored token is fresh.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "async/runtime.h"
#include "auth/file_store.h"
#include "mcp/auth_strategy.h"
#include "mcp/tool_names.h"

namespace brelm::mcp {
namespace {

void BM_RenderOneMiB(benchmark::State& state) {
  json::Array items;
  for (int i = 0; i < 16; ++i) {
    items.push_back(json::Value(json::Object{{"type", json::Value("text")},
                                             {"text", json::Value(std::string(64 * 1024, 'x'))}}));
  }
  json::Value output(json::Object{{"content", json::Value(std::move(items))}});
  for (auto _ : state) benchmark::DoNotOptimize(render_mcp_output(output));
}
BENCHMARK(BM_RenderOneMiB);

void BM_PrepareFreshToken(benchmark::State& state) {
  async::Runtime rt{async::RuntimeOptions{1, 1}};
  auto dir = std::filesystem::temp_directory_path() / "brelm_mcp_bench";
  std::filesystem::create_directories(dir);
  auto store = *auth::FileCredentialStore::open(dir / ".credentials.yaml", rt.blocking());
  const std::string url = "https://mcp.example/mcp";
  (void)rt.block_on(token_store_save(*store, "bench", url, TokenSet{"token", "r", std::nullopt}));
  auto clients = std::make_shared<OAuthClients>();
  config::McpHttpConfig entry;
  entry.url = url;
  auto strategy = *build_auth_strategy("bench", config::McpServerConfig{entry}, clients);
  // The loop runs inside one task: the figure is the prepare, not a hop
  // onto the runtime's thread and back.
  auto loop = [&]() -> boost::asio::awaitable<void> {
    for (auto _ : state) {
      auto r = co_await strategy->prepare(*store);
      benchmark::DoNotOptimize(r);
    }
  };
  rt.block_on(loop());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PrepareFreshToken);

}  // namespace
}  // namespace brelm::mcp
