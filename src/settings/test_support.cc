/*
 * Test helpers that collect the output of a shell command and turn YAML text into an MCP entry,
 * recording a test failure when the text is not valid.
 */
#include "settings/test_support.h"

#include <stdio.h>

#include <gtest/gtest.h>

#include "yaml/value.h"

namespace brelm::settings::testing {

std::string run_command(const std::string& command, int* status) {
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

config::McpServerConfig entry_from_yaml(std::string_view text) {
  auto v = yaml::load_value(text);
  EXPECT_TRUE(v) << (v ? "" : v.error().display());
  // EXPECT_TRUE does not stop the test, so this return keeps a failed result from being
  // dereferenced.
  if (!v) return {};
  auto e = config::read_mcp_server_config(*v);
  EXPECT_TRUE(e) << (e ? "" : e.error().display());
  return e ? std::move(*e) : config::McpServerConfig{};
}

}  // namespace brelm::settings::testing
