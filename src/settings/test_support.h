// Helpers shared by the settings tests (and the read-back test under
// tests/settings). Test-only; defined in test_support.cc (library
// brelm_settings_test_support).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/test_files.h"
#include "config/mcp.h"

namespace brelm::settings::testing {

using base::test::read_file;
using base::test::TempDir;
using base::test::write_file;

// The standard output of a shell command, and its exit status.
std::string run_command(const std::string& command, int* status = nullptr);

// An MCP entry read from YAML text the way settings.yaml entries are read.
config::McpServerConfig entry_from_yaml(std::string_view text);

}  // namespace brelm::settings::testing
