// Managers, supervisors and the project hub against real MCP servers:
// server-everything over stdio and streamable HTTP, and the scripted stdio
// fixture. The liveness and backoff waits run on a manual clock.
#include <gtest/gtest.h>

#include <signal.h>

#include <dirent.h>

#include <barrier>
#include <fstream>
#include <thread>

#include "json/value.h"
#include "log/capture.h"
#include "mcp/manager.h"
#include "mcp/project_hub.h"
#include "mcp/redact.h"
#include "mcp/store_fixture.h"
#include "mcp/test_support.h"
#include "mcp_client/stdio_transport.h"
#include "mcp_client/test_peers.h"

namespace brelm::mcp {
namespace {

namespace t = mcp_client::testing;
using namespace std::chrono_literals;
using mcp_client::ConnectionStatus;

// Live processes whose command line holds `marker`.
int processes_with(const std::string& marker) {
  int n = 0;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return -1;
  while (dirent* e = readdir(dir)) {
    std::string pid = e->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = t::read_proc_file(std::stoi(pid), "cmdline");
    if (cmdline.find(marker) != std::string::npos && !t::process_gone(std::stoi(pid))) ++n;
  }
  closedir(dir);
  return n;
}

config::McpServerConfig stdio(std::string command, std::vector<std::string> args) {
  config::McpStdioConfig c;
  c.command = std::move(command);
  c.args = std::move(args);
  c.common.reconnect = config::ReconnectConfig{true, 100, 1000, 10};
  return config::McpServerConfig{c};
}

class ConnectionTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    if (auto why = t::peers_missing(); !why.empty()) GTEST_SKIP() << why;
  }
  SupervisorServices services() {
    return SupervisorServices{store_, registry_, nullptr, rt_.executor(), timer_};
  }
  std::string text_of(const std::string& tool, json::Value args) {
    auto proxy = registry_.get(tool);
    if (!proxy) return "<no tool " + tool + ">";
    tools::ToolContext ctx;
    auto out = run(proxy->handle(args, ctx));
    if (!out) return out.error().display();
    std::string rendered = proxy->render(args, *out);
    return rendered.substr(rendered.find("\n\n") + 2);
  }
  int count_events(const log::ScopedCapture& capture, std::string_view message,
                   std::string_view server) {
    int n = 0;
    for (const auto& e : capture.events()) n += e.message == message && e.field("server") == server;
    return n;
  }

  std::shared_ptr<async::ManualTimer> timer_ = std::make_shared<async::ManualTimer>();
  tools::ToolRegistry registry_;
};

// Two servers at once (stdio with an API key, HTTP without auth): tools
// registered and called, the child's environment scrubbed, one
// re-discovery after the stdio connect, reconnects after a kill, a give-up
// when the child keeps dying, and no retry after a strict start failed.
TEST_F(ConnectionTest, ManagerRunsEverythingOverStdioAndHttp) {
  log::ScopedCapture capture{"mcp_client=debug"};
  boost::asio::io_context io;
  auto web = t::start_everything_http(io);
  ASSERT_FALSE(web.url.empty()) << web.error;
  ::setenv("LEAK_TOKEN", "x", 1);
  ::setenv("BRELM_LEAK", "x", 1);
  ::setenv("Y_LORN_LEAK", "x", 1);
  ASSERT_TRUE(run(store_->set(cred::CredentialRef{"EVERYTHING_TEST_KEY"}, "k-123")));

  auto everything = stdio("node", {t::everything_script(), "stdio"});
  std::get<config::McpStdioConfig>(everything.value).env = {{"CONFIGURED_VAR", "from-settings"}};
  config::McpApiKeyAuth key;
  key.key_ref = "EVERYTHING_TEST_KEY";
  key.placement.value = config::ApiKeyInEnv{"EVERYTHING_KEY"};
  everything.common().auth = config::McpAuth{key};
  config::McpHttpConfig http;
  http.url = web.url;
  http.common.auth = config::McpAuth{};
  const std::string marker = (dir_ / "dead").string();
  auto flaky = stdio("sh", {"-c", "test -e " + marker + " && exit 1; exec node " +
                                      t::everything_script() + " stdio"});
  flaky.common().reconnect = config::ReconnectConfig{true, 100, 1000, 2};
  config::McpConfig cfg;
  cfg.servers = {{"everything", everything}, {"flaky", flaky},
                 {"web", config::McpServerConfig{http}}};

  auto m = std::make_shared<McpManager>(services());
  ASSERT_TRUE(run(m->load_config(cfg)));
  for (const auto& row : m->list()) {
    EXPECT_EQ(row.status.status, ConnectionStatus::kConnected) << row.name;
    EXPECT_GT(row.status.tool_count, 5u) << row.name;
  }
  json::Value hi(json::Object{{"message", json::Value("hi")}});
  EXPECT_EQ(text_of("mcp__everything__echo", hi), "Echo: hi");
  EXPECT_EQ(text_of("mcp__web__echo", hi), "Echo: hi");

  auto env = json::Value::parse(text_of("mcp__everything__get-env", json::Value(json::Object{})));
  ASSERT_TRUE(env && env->is_object());
  EXPECT_EQ(env->find("CONFIGURED_VAR")->as_string(), "from-settings");
  EXPECT_EQ(env->find("EVERYTHING_KEY")->as_string(), "k-123");
  EXPECT_TRUE(env->find("PATH"));
  for (const char* gone : {"LEAK_TOKEN", "BRELM_LEAK", "Y_LORN_LEAK"}) {
    EXPECT_FALSE(env->find(gone)) << gone;
  }

  // server-everything adds tools once initialized: one re-discovery.
  EXPECT_TRUE(testing::advance_until(*timer_, [&] {
    return count_events(capture, "tools/list_changed -- re-discovering", "everything") >= 1;
  }));
  for (int i = 0; i < 3; ++i) {
    timer_->advance(kLivenessInterval);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(count_events(capture, "tools/list_changed -- re-discovering", "everything"), 1);

  // An unchanged configuration restarts nothing.
  auto before = m->get("everything");
  ASSERT_TRUE(run(m->load_config(cfg)));
  EXPECT_EQ(m->get("everything"), before);
  EXPECT_EQ(count_events(capture, "MCP server config changed \u2014 restarting", "everything"), 0);

  // A killed child is replaced.
  auto pid_of = [&](const std::string& name) -> pid_t {
    auto tr = std::dynamic_pointer_cast<mcp_client::StdioTransport>(m->get(name)->transport());
    return tr ? tr->child_pid().value_or(0) : 0;
  };
  // A running turn holds the proxies it started with: the same proxy fails
  // at once while the server is down and reaches the replacement after.
  const std::shared_ptr<tools::Tool> held = registry_.get("mcp__everything__echo");
  ASSERT_TRUE(held);
  auto held_call = [&] {
    auto out = run(held->handle(hi, tools::ToolContext{}));
    if (!out) return out.error().display();
    const std::string rendered = held->render(hi, *out);
    return rendered.substr(rendered.find("\n\n") + 2);
  };
  const pid_t first = pid_of("everything");
  ASSERT_GT(first, 0);
  auto first_transport = m->get("everything")->transport();
  ::kill(first, SIGKILL);
  ASSERT_TRUE(testing::wait_until([&] { return !first_transport->is_alive(); }));
  EXPECT_EQ(held_call(),
            "tool error (mcp__everything__echo): not connected: stdio transport not connected");
  // The clock moves only while no attempt runs: an attempt's own deadlines
  // (its handshake, its listing) are then never passed by the test's clock
  // while the new child starts.
  auto reconnected = [&] { return count_events(capture, "MCP server reconnected", "everything") == 1; };
  auto attempting = [&] {
    return m->get("everything")->status().status == ConnectionStatus::kConnecting;
  };
  for (int i = 0; i < 20 && !reconnected(); ++i) {
    (void)testing::advance_until(*timer_, [&] { return reconnected() || attempting(); });
    (void)testing::wait_until([&] { return reconnected() || !attempting(); });
  }
  EXPECT_TRUE(reconnected());
  EXPECT_NE(pid_of("everything"), first);
  EXPECT_EQ(m->get("everything")->status().status, ConnectionStatus::kConnected);
  EXPECT_EQ(text_of("mcp__everything__echo", hi), "Echo: hi");
  EXPECT_EQ(held_call(), "Echo: hi");

  // A child that keeps dying: two attempts, then its tools are gone.
  ASSERT_TRUE(registry_.get("mcp__flaky__echo"));
  std::ofstream(marker) << "x";
  ::kill(pid_of("flaky"), SIGKILL);
  EXPECT_TRUE(testing::advance_until(*timer_, [&] {
    return m->get("flaky")->status().status == ConnectionStatus::kFailed;
  }));
  auto failed = m->get("flaky")->status();
  EXPECT_EQ(failed.tool_count, 0u);
  EXPECT_EQ(failed.reconnect_attempts, 3u);
  EXPECT_FALSE(registry_.get("mcp__flaky__echo"));
  EXPECT_TRUE(registry_.get("mcp__everything__echo"));

  // reconnect_server starts it afresh, counter at zero.
  std::filesystem::remove(marker);
  ASSERT_TRUE(run(m->reconnect_server("flaky")));
  EXPECT_EQ(m->get("flaky")->status().reconnect_attempts, 0u);
  EXPECT_TRUE(registry_.get("mcp__flaky__echo"));

  // A strict server that fails to start is stopped: no retries later.
  const std::string starts = (dir_ / "starts").string();
  auto strict = stdio("sh", {"-c", "echo x >> " + starts + "; exit 1"});
  strict.common().fail_on_startup_error = true;
  cfg.servers.emplace("strict", strict);
  ASSERT_FALSE(run(m->load_config(cfg)));
  EXPECT_FALSE(m->get("strict"));
  for (int i = 0; i < 6; ++i) {
    timer_->advance(kLivenessInterval);
    std::this_thread::sleep_for(30ms);
  }
  std::ifstream lines(starts);
  std::string all((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "x\n");

  run(m->shutdown());
  EXPECT_TRUE(registry_.tools().empty());
  EXPECT_TRUE(m->list().empty());
}

// Servers start side by side: one that never answers its handshake holds
// up only itself, and fails at the handshake's limit (not at the 2-minute
// tool-call time-out), with an error that names the handshake.
TEST_F(ConnectionTest, ServersStartSideBySideAndASilentHandshakeEndsAtItsLimit) {
  log::ScopedCapture capture{"mcp_client::manager=warn"};
  auto silent = stdio("node", {t::fixture("stdio_server.js"), "silent"});
  silent.common().reconnect.enabled = false;
  auto echo = stdio("node", {t::fixture("stdio_server.js"), "echo"});
  config::McpConfig cfg;
  // The silent ones first in name order: a start one after another would
  // reach the echo servers only after both had failed.
  cfg.servers = {{"asilent", silent}, {"bsilent", silent}, {"cecho", echo}, {"decho", echo}};
  auto m = std::make_shared<McpManager>(services());
  async::JoinHandle<mcp_client::McpStatus> load = async::spawn(rt_.executor(), m->load_config(cfg));
  // The echo servers' tools arrive while the silent handshakes still wait
  // (the manual clock has not moved).
  ASSERT_TRUE(testing::wait_until(
      [&] { return registry_.get("mcp__cecho__echo") && registry_.get("mcp__decho__echo"); }));
  EXPECT_FALSE(load.is_finished());
  ASSERT_TRUE(testing::advance_until(*timer_, [&] { return load.is_finished(); }));
  EXPECT_TRUE(run(load.join()).value());
  for (const char* name : {"asilent", "bsilent"}) {
    const SupervisorStatus st = m->get(name)->status();
    EXPECT_EQ(st.status, ConnectionStatus::kFailed) << name;
    EXPECT_EQ(st.last_error, "MCP handshake (initialize) timed out after 30s") << name;
    EXPECT_EQ(count_events(capture, "MCP server failed to start (non-fatal)", name), 1) << name;
  }
  EXPECT_EQ(m->get("cecho")->status().status, ConnectionStatus::kConnected);
  run(m->shutdown());
}

// Discovery failures: a listing that fails is a failed attempt (tools and
// transport gone, retried under the backoff); an unusable server name ends
// supervision.
TEST_F(ConnectionTest, DiscoveryFailuresInsideAConnect) {
  auto endless = stdio("node", {t::fixture("stdio_server.js"), "endless"});
  auto sup = *ConnectionSupervisor::create("endless", endless, services());
  auto r = run(sup->start());
  ASSERT_FALSE(r);
  auto st = sup->status();
  EXPECT_EQ(st.status, ConnectionStatus::kReconnecting);
  EXPECT_FALSE(sup->transport());
  EXPECT_EQ(st.last_error, sanitize_error(r.error()));
  EXPECT_TRUE(run(sup->stop()));

  auto echo = stdio("node", {t::fixture("stdio_server.js"), "echo"});
  auto bad = *ConnectionSupervisor::create("bad.name", echo, services());
  auto refused = run(bad->start());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "invalid server name: bad.name");
  EXPECT_EQ(bad->status().status, ConnectionStatus::kFailed);
  EXPECT_TRUE(registry_.tools().empty());
  // The task ends at its next cycle without any attempt.
  timer_->advance(kLivenessInterval);
  EXPECT_TRUE(testing::wait_until([&] { return timer_->sleepers() == 0; }));
  EXPECT_EQ(bad->status().reconnect_attempts, 0u);
  EXPECT_TRUE(run(bad->stop()));
}

class HubTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    if (IsSkipped()) return;
    std::filesystem::create_directories(ws_ / ".ylorn");
    std::ofstream(ws_ / ".ylorn" / "mcp.yaml")
        << "servers:\n  echo:\n    transport: stdio\n    command: node\n    args: ['"
        << t::fixture("stdio_server.js") << "', echo, '" << marker_ << "']\n";
    hub_ = WorkspaceProjectMcp::create({store_, rt_.executor(), &rt_.blocking(), timer_});
    hub_->with_approvals(
        std::make_shared<settings::ProjectApprovals>(dir_ / "mcp-project-approvals.yaml"));
  }
  void TearDown() override {
    if (hub_) run(hub_->shutdown_all());
  }
  std::vector<std::string> layer() {
    std::vector<std::string> names;
    for (const auto& tool : hub_->session_layer(ws_).tools) names.emplace_back(tool->name());
    return names;
  }

  std::filesystem::path ws_ = dir_ / "ws";
  std::string marker_ = "hub-marker-" + std::to_string(::getpid());
  std::shared_ptr<WorkspaceProjectMcp> hub_;
};

TEST_F(HubTest, ApprovalStartsServersForTheWorkspaceOnly) {
  auto m = hub_->ensure_detached(ws_);
  ASSERT_TRUE(testing::wait_until([&] { return hub_->pending(ws_).contains("echo"); }));
  const std::string hash = hub_->pending(ws_).at("echo").hash;
  EXPECT_FALSE(hash.empty());
  EXPECT_EQ(processes_with(marker_), 0);
  EXPECT_TRUE(layer().empty());

  struct Case {
    std::string name, hash, error;
  };
  const Case refused[] = {
      {"nope", hash, "config error: no pending project MCP server named 'nope'"},
      {"echo", hash + "x",
       "config error: project MCP server 'echo' changed since it was shown -- review it again"},
  };
  for (const auto& c : refused) {
    auto r = run(hub_->approve_pending(ws_, c.name, c.hash));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
  ASSERT_TRUE(run(hub_->approve_pending(ws_, "echo", hash)));
  EXPECT_TRUE(hub_->pending(ws_).empty());
  EXPECT_EQ(layer(), std::vector<std::string>{"mcp__echo__echo"});
  EXPECT_EQ(processes_with(marker_), 1);
  EXPECT_TRUE(hub_->session_layer(dir_ / "elsewhere").tools.empty());
  EXPECT_TRUE(registry_.tools().empty());  // never the application's registry
  EXPECT_EQ(hub_->owning_workspace("echo"), settings::normalize_workspace(ws_));
  // Another spelling of the same workspace shares the entry.
  EXPECT_EQ(hub_->ensure_detached(ws_.parent_path().string() + "//./ws"), m);

  run(hub_->release(ws_));
  EXPECT_TRUE(hub_->manager(ws_));
  run(hub_->release(ws_));
  EXPECT_FALSE(hub_->manager(ws_));
  EXPECT_TRUE(testing::wait_until([&] { return processes_with(marker_) == 0; }));
  EXPECT_TRUE(layer().empty());
}

TEST_F(HubTest, RacingAttachmentsLeaveOneSetOfServers) {
  // Approve first, then detach, so that each racing converge starts a child.
  auto first = run(hub_->ensure(ws_));
  ASSERT_TRUE(first);
  ASSERT_TRUE(run(hub_->approve_pending(ws_, "echo", hub_->pending(ws_).at("echo").hash)));
  run(hub_->release(ws_));
  ASSERT_TRUE(testing::wait_until([&] { return processes_with(marker_) == 0; }));

  constexpr int kThreads = 4;
  std::barrier go(kThreads);
  std::vector<std::shared_ptr<McpManager>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      got[i] = hub_->ensure_detached(ws_);
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& m : got) EXPECT_EQ(m, got[0]);
  ASSERT_TRUE(testing::wait_until([&] { return layer().size() == 1; }));
  ASSERT_TRUE(testing::wait_until([&] { return processes_with(marker_) == 1; }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(processes_with(marker_), 1);

  for (int i = 0; i < kThreads; ++i) run(hub_->release(ws_));
  EXPECT_FALSE(hub_->manager(ws_));
  EXPECT_TRUE(testing::wait_until([&] { return processes_with(marker_) == 0; }));
}

TEST_F(HubTest, UnreadableProjectFileKeepsTheHubEmptyUntilReload) {
  log::ScopedCapture capture{"mcp_client::workspace_hub=warn"};
  std::ofstream(ws_ / ".ylorn" / "mcp.yaml") << "servers: [unclosed\n";
  auto failed = run(hub_->ensure(ws_));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message.rfind("config error: load project mcp: ", 0), 0u);
  EXPECT_FALSE(hub_->manager(ws_));

  hub_->ensure_detached(ws_);
  ASSERT_TRUE(testing::wait_until([&] {
    for (const auto& e : capture.events()) {
      if (e.message == "project hub converge failed -- keeping the hub empty") return true;
    }
    return false;
  }));
  EXPECT_TRUE(hub_->manager(ws_));
  EXPECT_TRUE(hub_->pending(ws_).empty());
  std::ofstream(ws_ / ".ylorn" / "mcp.yaml") << "servers: {}\n";
  EXPECT_TRUE(run(hub_->reload(ws_)));
  EXPECT_TRUE(run(hub_->reload(dir_ / "unknown")));  // warned, not an error
}

}  // namespace
}  // namespace brelm::mcp
