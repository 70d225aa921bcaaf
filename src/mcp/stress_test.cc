// Managers and the project hub used from many threads at once while the
// supervisors' clock runs: every operation, listings, status reads and
// tool calls through held proxies, then a shutdown racing the last
// operations. Meant for ThreadSanitizer
// (-DTSAN=ON); the checks at the end are what must hold whatever the
// interleaving.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <random>
#include <thread>

#include "mcp/manager.h"
#include "mcp/project_hub.h"
#include "mcp/store_fixture.h"
#include "mcp_client/test_peers.h"

namespace brelm::mcp {
namespace {

namespace t = mcp_client::testing;
using namespace std::chrono_literals;

config::McpServerConfig stdio(std::string command, std::vector<std::string> args, bool enabled) {
  config::McpStdioConfig c;
  c.command = std::move(command);
  c.args = std::move(args);
  c.common.enabled = enabled;
  c.common.reconnect = config::ReconnectConfig{true, 10, 40, 3};
  return config::McpServerConfig{c};
}

class StressTest : public testing::StoreFixture {
 protected:
  // A server stopped while a thread writes to it closes the pipe under
  // that write: ignored, as the executable ignores it.
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
  std::shared_ptr<async::ManualTimer> timer_ = std::make_shared<async::ManualTimer>();
  tools::ToolRegistry registry_;
  async::Runtime rt4_{async::RuntimeOptions{4, 2}};  // more threads than the fixture's
};

TEST_F(StressTest, ManagerAndHubFromManyThreads) {
  const bool node = static_cast<bool>(process::resolve_program("node", {}, std::nullopt));
  std::vector<config::McpServerConfig> entries = {
      stdio("/nonexistent/a", {}, true),
      stdio("/nonexistent/b", {}, false),
  };
  if (node) entries.push_back(stdio("node", {t::fixture("stdio_server.js"), "echo"}, true));
  const std::vector<std::string> names = {"alpha", "beta", "gamma"};

  auto m = std::make_shared<McpManager>(
      SupervisorServices{store_, registry_, nullptr, rt4_.executor(), timer_});
  auto hub = WorkspaceProjectMcp::create({store_, rt4_.executor(), &rt4_.blocking(), timer_});
  const auto ws = dir_ / "ws";
  std::filesystem::create_directories(ws / ".ylorn");
  std::ofstream(ws / ".ylorn" / "mcp.yaml")
      << "servers:\n  p:\n    transport: stdio\n    command: /nonexistent/p\n";

  std::atomic<bool> stop{false};
  // A tenth of a second every 2 ms: liveness checks and backoffs come
  // often, and a handshake's 30 s still leave a starting child time to
  // answer.
  std::thread clock([&] {
    while (!stop.load()) {
      timer_->advance(100ms);
      std::this_thread::sleep_for(2ms);
    }
  });
  auto worker = [&](unsigned seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < 40; ++i) {
      const std::string& name = names[rng() % names.size()];
      const auto& entry = entries[rng() % entries.size()];
      switch (rng() % 10) {
        case 0: {
          config::McpConfig cfg;
          for (const auto& n : names) {
            if (rng() % 2) cfg.servers.emplace(n, entries[rng() % entries.size()]);
          }
          (void)async::testing::block_on(rt4_, m->load_config(cfg));
          break;
        }
        case 1: (void)async::testing::block_on(rt4_, m->upsert(name, entry)); break;
        case 2: (void)async::testing::block_on(rt4_, m->remove(name)); break;
        case 3: (void)async::testing::block_on(rt4_, m->set_enabled(name, rng() % 2)); break;
        case 4: (void)async::testing::block_on(rt4_, m->reconnect_server(name)); break;
        case 5: (void)async::testing::block_on(rt4_, m->oauth_flow(name)); break;
        case 6:
          hub->ensure_detached(ws);
          (void)hub->session_layer(ws);
          (void)hub->pending(ws);
          async::testing::block_on(rt4_, hub->release(ws));
          break;
        case 7:
          // Proxies held across the operations above, as a running turn
          // holds them: each call finds whatever connection is current.
          for (const auto& tool : registry_.tools()) {
            (void)async::testing::block_on(
                rt4_, tool->handle(json::Value(json::Object{}), tools::ToolContext{}));
          }
          break;
        default:
          for (const auto& row : m->list()) EXPECT_EQ(row.status.tool_count, row.status.tools.size());
          if (auto sup = m->get(name)) (void)sup->status();
          (void)registry_.tools();
      }
    }
  };
  std::vector<std::thread> threads;
  for (unsigned s = 1; s <= 4; ++s) threads.emplace_back(worker, s);
  for (auto& th : threads) th.join();

  // A shutdown racing the last upserts.
  std::thread late([&] {
    for (int i = 0; i < 10; ++i) (void)async::testing::block_on(rt4_, m->upsert(names[i % 3], entries[0]));
  });
  async::testing::block_on(rt4_, m->shutdown());
  late.join();
  async::testing::block_on(rt4_, hub->shutdown_all());
  stop.store(true);
  clock.join();

  EXPECT_TRUE(m->list().empty());
  // A stopped supervisor's abandoned discovery undoes itself as it unwinds.
  EXPECT_TRUE(t::wait_until([&] { return registry_.tools().empty(); }));
  auto after = async::testing::block_on(rt4_, m->load_config({}));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "config error: MCP manager is shut down");
  EXPECT_FALSE(hub->manager(ws));
}

}  // namespace
}  // namespace brelm::mcp
