/*
 * Wraps each tool listed by an MCP server as a local tool that forwards calls over a transport.
 * build_proxies filters the list, creates one McpTool per definition and drops those whose public
 * name fails the check. A call asks the link for the current transport, runs under the shorter of
 * the tool's timeout and the caller's deadline, and packs the reply into one JSON object, which
 * render later turns into text.
 */
#include "mcp/tool_proxy.h"

#include <fmt/format.h>

#include "log/log.h"
#include "mcp/tool_names.h"

namespace brelm::mcp {

// The link shares ownership, so the transport lives at least as long as any copy of the link.
TransportLink fixed_transport(std::shared_ptr<mcp_client::McpTransport> transport) {
  return [transport = std::move(transport)] { return transport; };
}

// Two names are kept: the public one for the registry and error texts, and the server's own, which
// call_tool needs. A definition without a schema gets an object schema with no properties.
McpTool::McpTool(std::string_view server, const mcp_client::McpToolDef& def,
                 TransportLink transport, std::uint64_t timeout_ms,
                 std::shared_ptr<async::Timer> timer)
    : name_(public_name(server, def.name)),
      server_(server),
      remote_name_(def.name),
      description_(def.description
                       ? *def.description
                       : fmt::format("MCP tool '{}' from server '{}'", def.name, server)),
      input_schema_(def.input_schema
                        ? *def.input_schema
                        : json::Value(json::Object{{"type", json::Value("object")},
                                                   {"properties", json::Value(json::Object{})}})),
      transport_(std::move(transport)),
      timeout_(static_cast<std::int64_t>(
          std::min<std::uint64_t>(timeout_ms, std::chrono::milliseconds::max().count()))),
      timer_(std::move(timer)) {}

tools::ToolSpec McpTool::spec() const {
  return tools::ToolSpec{name_, description_, input_schema_};
}

// `arguments` and `context` are held by reference, so they and this tool must outlive the awaited
// call.
boost::asio::awaitable<tools::ToolResult> McpTool::handle(const json::Value& arguments,
                                                          const tools::ToolContext& context) {
  // Read once, so that now + limit below lands exactly on the context's deadline when that is the
  // nearer one.
  const base::SteadyTime now = timer_->clock().steady_now();
  std::chrono::nanoseconds limit = timeout_;
  if (context.deadline) {
    // A deadline equal to now counts as passed; the error then names the configured timeout and
    // the server is not contacted.
    if (now >= *context.deadline) co_return base::Fail(tools::ToolError::timed_out(limit));
    // With a 30 s timeout and a deadline 10 s away, the limit becomes 10 s.
    limit = std::min(limit, std::chrono::nanoseconds(*context.deadline - now));
  }
  // Looked up anew for each call. The local pointer keeps this transport alive across the
  // suspension even if the link starts to return another one.
  std::shared_ptr<mcp_client::McpTransport> transport = transport_ ? transport_() : nullptr;
  if (!transport) {
    const auto gone = mcp_client::McpError::not_connected(
        fmt::format("MCP server '{}' is not connected", server_));
    co_return base::Fail(tools::ToolError::failed(name_, gone.message));
  }
  auto call = transport->call_tool(remote_name_, arguments);
  auto outcome = co_await async::with_deadline(*timer_, now + limit, std::move(call));
  // An empty outcome means time ran out; a failure inside the outcome is the call's own error,
  // handled two lines down.
  if (!outcome) co_return base::Fail(tools::ToolError::timed_out(limit));
  auto& result = *outcome;
  if (!result) co_return base::Fail(tools::ToolError::failed(name_, result.error().message));
  json::Array content(result->content.begin(), result->content.end());
  // A missing structured result becomes null, so the member is present in every output.
  json::Value structured =
      result->structured_content ? *result->structured_content : json::Value();
  json::Value out(json::Object{{"content", json::Value(std::move(content))},
                               {"structuredContent", std::move(structured)}});
  // An error reported by the tool itself is still an output with its flag set, not a ToolError, so
  // its content stays readable.
  co_return tools::ToolOutput{std::move(out), result->is_error};
}

std::string McpTool::render(const json::Value&, const tools::ToolOutput& output) const {
  // output.content is the whole object built in handle, not its "content" member.
  return render_mcp_output(output.content);
}

std::vector<std::shared_ptr<tools::Tool>> build_proxies(
    std::string_view server, std::vector<mcp_client::McpToolDef> listed,
    const config::McpCommonConfig& entry, TransportLink transport,
    std::shared_ptr<async::Timer> timer) {
  std::vector<std::shared_ptr<tools::Tool>> out;
  for (const auto& def : mcp_client::tool_gate_filter(std::move(listed), entry.tools)) {
    auto tool =
        std::make_shared<McpTool>(server, def, transport, entry.tool_call_timeout_ms, timer);
    // The limit applies to the full public name: with a 10 byte server name, 5 + 10 + 2 bytes are
    // taken and 47 remain for the tool. A bad name costs that one tool, not the others. Repeated
    // names are not looked for here.
    if (!is_valid_public_name(tool->name())) {
      BRELM_WARN("mcp::tools", "MCP tool name is not usable by models -- tool skipped",
                 {{"server", std::string(server)}, {"tool", def.name}});
      continue;
    }
    out.push_back(std::move(tool));
  }
  return out;
}

}  // namespace brelm::mcp
