// The conformance runner's client scenarios against our HTTP transport.
// The runner's servers listen on every interface, so it runs without a
// network of its own (bwrap --unshare-net: loopback only).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/text_file.h"
#include "json/value.h"
#include "mcp_client/test_peers.h"
#include "brelm_test_paths.h"

namespace brelm::mcp_client {
namespace {

namespace fs = std::filesystem;
namespace t = testing;

bool bwrap_runs() {
  return std::system("bwrap --unshare-net --dev-bind / / true >/dev/null 2>&1") == 0;
}

// The status of check `id` in the scenario's checks.json, or "" when absent.
std::string check_status(const fs::path& out, std::string_view id) {
  for (const auto& run : fs::directory_iterator(out)) {
    auto text = base::read_text_file(run.path() / "checks.json", 64 << 20);
    if (!text) continue;
    auto checks = json::Value::parse(*text);
    if (!checks || !checks->is_array()) continue;
    for (const auto& c : checks->as_array()) {
      const json::Value* cid = c.find("id");
      if (cid && cid->is_string() && cid->as_string() == id) return c.find("status")->as_string();
    }
  }
  return {};
}

TEST(Conformance, ClientScenariosPass) {
  if (auto why = t::peers_missing(); !why.empty()) GTEST_SKIP() << why;
  if (!bwrap_runs()) GTEST_SKIP() << "bwrap cannot make a network namespace here";
  struct Case {
    std::string scenario, probe_arg, check;
  };
  const Case cases[] = {
      {"initialize", "", "mcp-client-initialization"},
      {"tools_call", "tools_call", "tool-add-numbers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    fs::path out = fs::path(::testing::TempDir()) / ("brelm-conformance-" + c.scenario);
    fs::remove_all(out);
    std::string probe = std::string(BRELM_BINARY_DIR) + "/src/mcp_client/mcp_conformance_probe";
    std::string command = "bwrap --unshare-net --dev-bind / / node '" + t::conformance_script() +
                          "' client --command '" + probe + " " + c.probe_arg + "' --scenario " +
                          c.scenario + " -o '" + out.string() + "' >'" + out.string() +
                          ".log' 2>&1";
    std::system(command.c_str());
    EXPECT_EQ(check_status(out, c.check), "SUCCESS") << "runner log: " << out.string() << ".log";
  }
}

}  // namespace
}  // namespace brelm::mcp_client
