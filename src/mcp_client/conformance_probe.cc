// A minimal MCP client for the conformance runner: connects to the URL
// given as the last argument over streamable HTTP, lists the tools and, when
// the first argument is "tools_call", calls add_numbers with a=2, b=3.
// Exits 0 when every step succeeded.
#include <cstdio>
#include <string>

#include "async/runtime.h"
#include "base/process_init.h"
#include "mcp_client/http_transport.h"

using namespace brelm;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: conformance_probe [tools_call] <url>\n");
    return 2;
  }
  base::init_process();
  std::string mode = argc > 2 ? argv[1] : "";
  std::string url = argv[argc - 1];
  async::Runtime rt({.worker_threads = 1, .blocking_threads = 1});
  auto made = mcp_client::StreamableHttpTransport::create(rt.executor(), url, {}, 20s);
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().message.c_str());
    return 1;
  }
  auto tr = *made;
  auto fail = [](const mcp_client::McpError& e) {
    std::fprintf(stderr, "%s\n", e.message.c_str());
    return 1;
  };
  if (auto st = rt.block_on(tr->connect()); !st) return fail(st.error());
  auto tools = rt.block_on(tr->list_tools());
  if (!tools) return fail(tools.error());
  if (mode == "tools_call") {
    json::Value args = json::Object{{"a", 2}, {"b", 3}};
    auto r = rt.block_on(tr->call_tool(std::string("add_numbers"), std::move(args)));
    if (!r) return fail(r.error());
    std::printf("%s\n", r->content.empty() ? "" : r->content[0].dump().c_str());
  }
  (void)rt.block_on(tr->disconnect());
  return 0;
}
