// Helpers shared by the settings tests (and the read-back test under
// tests/settings). Test-only.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/test_files.h"
#include "config/mcp.h"
#include "yaml/value.h"

namespace brelm::settings::testing {

using base::test::read_file;
using base::test::TempDir;
using base::test::write_file;

// The standard output of a shell command, and its exit status.
inline std::string run_command(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = ::pclose(f);
  if (status) *status = st;
  return out;
}

// An MCP entry read from YAML text the way settings.yaml entries are read.
inline config::McpServerConfig entry_from_yaml(std::string_view text) {
  auto v = yaml::load_value(text);
  EXPECT_TRUE(v) << (v ? "" : v.error().display());
  if (!v) return {};
  auto e = config::read_mcp_server_config(*v);
  EXPECT_TRUE(e) << (e ? "" : e.error().display());
  return e ? std::move(*e) : config::McpServerConfig{};
}

}  // namespace brelm::settings::testing
