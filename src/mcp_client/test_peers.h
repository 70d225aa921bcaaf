// Where the MCP client tests find their peers: node, the npm servers
// installed under tests/mcp-peers, and the scripted fixtures beside them.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/test_files.h"
#include "process/process.h"
#include "tests/support/loopback_server.h"
#include "brelm_test_paths.h"

namespace brelm::mcp_client::testing {

inline std::string peers_dir() { return std::string(BRELM_SOURCE_DIR) + "/tests/mcp-peers"; }
inline std::string everything_script() {
  return peers_dir() + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}
inline std::string conformance_script() {
  return peers_dir() + "/node_modules/@modelcontextprotocol/conformance/dist/index.js";
}
inline std::string fixture(std::string_view name) {
  return peers_dir() + "/fixtures/" + std::string(name);
}

// Why the npm peers cannot run here, or empty when they can.
inline std::string peers_missing() {
  auto node = process::resolve_program("node", {}, std::nullopt);
  if (!node) return "node is not installed";
  if (!std::filesystem::exists(everything_script())) {
    return "npm peers not installed (scripts/install-deps runs npm ci in tests/mcp-peers)";
  }
  return {};
}

// The environment the test servers get: a PATH and nothing else.
inline process::Environment peer_env() { return {{"PATH", "/usr/local/bin:/usr/bin:/bin"}}; }

using base::test::process_gone;
using base::test::read_proc_file;

// server-everything serving streamable HTTP on a loopback port (a preload
// binds 127.0.0.1 and prints the port). The child ends with the value.
struct EverythingHttpPeer {
  process::Child child;
  std::optional<boost::asio::posix::stream_descriptor> stdout_pipe;
  std::string url;    // "http://127.0.0.1:<port>/mcp", empty when it did not start
  std::string error;  // why it did not start
};

inline EverythingHttpPeer start_everything_http(boost::asio::io_context& io) {
  EverythingHttpPeer peer;
  process::Command cmd;
  cmd.program = "node";
  cmd.args = {everything_script(), "streamableHttp"};
  cmd.env = peer_env();
  cmd.env["PORT"] = "0";
  cmd.env["NODE_OPTIONS"] = "--require " + peers_dir() + "/loopback-only.cjs";
  cmd.stdout_mode = process::Stdio::kPipe;
  cmd.stderr_mode = process::Stdio::kNull;
  auto child = process::spawn(io.get_executor(), cmd);
  if (!child) {
    peer.error = child.error().message;
    return peer;
  }
  peer.child = std::move(*child);
  auto out = peer.child.take_stdout();
  out->non_blocking(false);
  std::string text;
  char buf[512];
  while (text.find("LOOPBACK_PORT=") == std::string::npos || text.back() != '\n') {
    ssize_t n = ::read(out->native_handle(), buf, sizeof buf);
    if (n <= 0) {
      peer.error = "server ended: " + text;
      return peer;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  auto at = text.find("LOOPBACK_PORT=") + 14;
  peer.url = "http://127.0.0.1:" + text.substr(at, text.find('\n', at) - at) + "/mcp";
  peer.stdout_pipe = std::move(*out);
  return peer;
}

inline bool wait_until(const std::function<bool()>& pred) {
  return brelm::testing::LoopbackServer::wait_until(pred);
}

}  // namespace brelm::mcp_client::testing
