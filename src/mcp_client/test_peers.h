// Where the MCP client tests find their peers: node, the npm servers
// installed under tests/mcp-peers, and the scripted fixtures beside them.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "process/process.h"
#include "tests/support/loopback_server.h"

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

// True once `pid` is gone or a zombie (a reparented grandchild may wait for
// a reaper that is slow or absent in a container).
inline bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

inline bool wait_until(const std::function<bool()>& pred) {
  return brelm::testing::LoopbackServer::wait_until(pred);
}

}  // namespace brelm::mcp_client::testing
