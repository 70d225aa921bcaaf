// One tool of one MCP server, as the model calls it: a Tool whose calls go
// to the server through its connection of the moment under the entry's
// per-call time-out (or the call's own deadline, when sooner), and whose
// results reach the model marked as untrusted content.
//
// Immutable; shared between the registry, the supervisor's registrations
// and the calls in flight. A turn keeps the proxies it started with, so a
// proxy asks for the transport at each call: after the supervisor replaced
// a dead server process, the same proxy reaches the new one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "async/timer.h"
#include "config/mcp.h"
#include "mcp_client/tools.h"
#include "mcp_client/transport.h"
#include "tools/tool.h"

namespace brelm::mcp {

// Where a proxy's calls go, asked anew at each call. Null: the server is
// not connected now (the call fails at once). Must not block.
using TransportLink = std::function<std::shared_ptr<mcp_client::McpTransport>()>;

// A link to one transport for good (a connection nobody replaces).
TransportLink fixed_transport(std::shared_ptr<mcp_client::McpTransport> transport);

class McpTool final : public tools::Tool {
 public:
  // The public name from public_name(); a missing description becomes
  // "MCP tool '<tool>' from server '<server>'", a missing schema the empty
  // object schema.
  McpTool(std::string_view server, const mcp_client::McpToolDef& def, TransportLink transport,
          std::uint64_t timeout_ms, std::shared_ptr<async::Timer> timer = async::real_timer());

  std::string_view name() const override { return name_; }
  tools::ToolSpec spec() const override;
  bool supports_parallel() const override { return false; }
  bool is_long_running() const override { return false; }
  // {"content": [...], "structuredContent": ... or null}, flagged with the
  // result's isError. Fails with "tool timed out after <limit>" or
  // "tool error (<name>): <McpError text>" ("not connected: MCP server
  // '<server>' is not connected" while the link has no transport).
  boost::asio::awaitable<tools::ToolResult> handle(const json::Value& arguments,
                                                   const tools::ToolContext& context) override;
  std::string render(const json::Value& arguments, const tools::ToolOutput& output) const override;

  const std::string& remote_name() const { return remote_name_; }

 private:
  std::string name_;
  std::string server_;
  std::string remote_name_;
  std::string description_;
  json::Value input_schema_;
  TransportLink transport_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<async::Timer> timer_;
};

// The proxies of one discovery: the listed tools the entry's gate lets
// through, less those whose public name models refuse (warned about, one
// event per tool naming server and tool: one such name would fail every
// model request of a session), in listing order.
std::vector<std::shared_ptr<tools::Tool>> build_proxies(
    std::string_view server, std::vector<mcp_client::McpToolDef> listed,
    const config::McpCommonConfig& entry, TransportLink transport,
    std::shared_ptr<async::Timer> timer = async::real_timer());

}  // namespace brelm::mcp
