/*
 * Exercises the MCP tool proxy from two sides: calls made through a Node peer over stdio, and the
 * filtering of a list of tools with no peer at all. The fixture owns the runtime and blocks the
 * test thread on each coroutine, so a case reads from top to bottom. Cases on the fixture are
 * skipped when the peers are missing. The filter case still runs then, because it uses only plain
 * values and a log capture.
 */
#include "mcp/tool_proxy.h"

#include <gtest/gtest.h>

#include <csignal>

#include "async/runtime.h"
#include "async/test_support.h"
#include "json/writer.h"
#include "log/capture.h"
#include "mcp/tool_names.h"
#include "mcp_client/stdio_transport.h"
#include "mcp_client/test_peers.h"

namespace brelm::mcp {
namespace {

namespace t = mcp_client::testing;
using namespace std::chrono_literals;

class ToolProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A write to a pipe whose reading process has gone raises SIGPIPE, which would end the whole
    // test binary; ignored, it becomes an ordinary write error.
    std::signal(SIGPIPE, SIG_IGN);
    if (auto why = t::peers_missing(); !why.empty()) GTEST_SKIP() << why;
  }
  std::shared_ptr<mcp_client::StdioTransport> everything() {
    // The transport comes back unconnected: a test that wants replies has to run connect() on it
    // first.
    return mcp_client::StdioTransport::create(rt_.executor(), "node",
                                              {t::everything_script(), "stdio"}, std::nullopt,
                                              t::peer_env(), 30s, [](std::string_view) {});
  }
  tools::ToolResult call(McpTool& tool, json::Value args, tools::ToolContext ctx = {}) {
    // handle() takes both by reference, so they are parameters held by value here and outlive the
    // coroutine, which block_on finishes before returning.
    return async::testing::block_on(rt_, tool.handle(args, ctx));
  }

  async::Runtime rt_{async::RuntimeOptions{2, 1}};
};

TEST_F(ToolProxyTest, CallsRenderAndFailures) {
  auto transport = everything();
  ASSERT_TRUE(async::testing::block_on(rt_, transport->connect()));
  auto tools = async::testing::block_on(rt_, transport->list_tools());
  ASSERT_TRUE(tools);
  const auto& echo_def = *std::find_if(tools->begin(), tools->end(),
                                       [](const auto& d) { return d.name == "echo"; });
  McpTool echo("everything", echo_def, fixed_transport(transport), 120000);
  EXPECT_EQ(echo.name(), "mcp__everything__echo");
  EXPECT_EQ(echo.spec().parameters, *echo_def.input_schema);

  auto out = call(echo, json::Value(json::Object{{"message", json::Value("hi")}}));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_FALSE(out->is_error);
  EXPECT_TRUE(out->content.find("structuredContent")->is_null());
  const std::string rendered = echo.render(json::Value(), *out);
  // Only the text after the first blank line is compared (the 2 skips both line feeds), so the
  // wording of the heading above it stays free.
  EXPECT_EQ(rendered.substr(rendered.find("\n\n") + 2), "Echo: hi");

  // A deadline already passed: no request, the tool's own limit named.
  tools::ToolContext late;
  late.deadline = base::real_clock()->steady_now() - 1s;
  auto timed = call(echo, json::Value(json::Object{}), late);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().display(), "tool timed out after 120s");

  // Defaults for a bare definition; a transport error names the tool.
  auto idle = everything();
  McpTool bare("srv", mcp_client::McpToolDef{"x", std::nullopt, std::nullopt},
               fixed_transport(idle), 1000);
  EXPECT_EQ(bare.spec().description, "MCP tool 'x' from server 'srv'");
  EXPECT_EQ(json::to_string(bare.spec().parameters), R"({"properties":{},"type":"object"})");
  auto refused = call(bare, json::Value(json::Object{}));
  ASSERT_FALSE(refused);
  // rfind with position 0 can match only at the start, so this is a prefix test: whatever the
  // transport adds after "not connected" is left open.
  EXPECT_EQ(refused.error().display().rfind("tool error (mcp__srv__x): not connected", 0), 0u)
      << refused.error().display();
  // No connection at all (the server is between two processes).
  McpTool unlinked("srv", mcp_client::McpToolDef{"x", std::nullopt, std::nullopt},
                   [] { return std::shared_ptr<mcp_client::McpTransport>(); }, 1000);
  auto between = call(unlinked, json::Value(json::Object{}));
  ASSERT_FALSE(between);
  EXPECT_EQ(between.error().display(),
            "tool error (mcp__srv__x): not connected: MCP server 'srv' is not connected");
  (void)async::testing::block_on(rt_, transport->disconnect());
}

// Six tools go in and two come out: the deny pattern takes secret_dump without a warning, and
// three names are refused with one. The 60 x's fall among those, since the prefix mcp__srv__ would
// bring them to 70 characters.
TEST(BuildProxies, GateThenUsableNamesOnly) {
  log::ScopedCapture capture{"mcp=warn"};
  config::McpCommonConfig entry;
  entry.tools.deny = {"secret*"};
  entry.tool_call_timeout_ms = 5000;
  std::vector<mcp_client::McpToolDef> listed{
      {"read", std::nullopt, std::nullopt},     {"secret_dump", std::nullopt, std::nullopt},
      {"caf\u00e9", std::nullopt, std::nullopt}, {"with space", std::nullopt, std::nullopt},
      {"a__b", std::nullopt, std::nullopt},     {std::string(60, 'x'), std::nullopt, std::nullopt}};
  // A link to no transport is enough, because building proxies places no call.
  auto proxies = build_proxies("srv", listed, entry, fixed_transport(nullptr));
  std::vector<std::string> names;
  for (const auto& p : proxies) names.emplace_back(p->name());
  // The expected name for a__b is computed, as its double underscore is also the separator between
  // the parts of a public name.
  EXPECT_EQ(names, (std::vector<std::string>{"mcp__srv__read",
                                             public_name("srv", "a__b")}));
  std::vector<std::string> warned;
  // An event without a tool field would appear as "?" and fail the comparison, so this also checks
  // that nothing else was logged.
  for (const auto& e : capture.events()) warned.push_back(e.field("tool").value_or("?"));
  EXPECT_EQ(warned, (std::vector<std::string>{"caf\u00e9", "with space", std::string(60, 'x')}));
}

}  // namespace
}  // namespace brelm::mcp
