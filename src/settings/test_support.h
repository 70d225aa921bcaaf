// Helpers shared by the settings tests (and the read-back test under
// tests/settings). Test-only.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "config/mcp.h"
#include "yaml/value.h"

namespace brelm::settings::testing {

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "brelm-settings-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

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
