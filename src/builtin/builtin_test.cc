#include "builtin/builtin.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "async/runtime.h"
#include "base/test_files.h"
#include "file_tools/local_fs.h"
#include "shell/local_shell.h"
#include "tools/in_memory_job_registry.h"
#include "web_tools/tavily.h"

namespace brelm::builtin {
namespace {

using Names = std::vector<std::string>;

// A tool exists only when its service does, and the model is offered the
// tools in one fixed order whatever the composition.
TEST(RegisterAll, RegistersWhatItsServicesAllowInTheFixedOrder) {
  ToolRegistry reg;
  EXPECT_TRUE(register_all(reg, {}).empty());
  EXPECT_EQ(reg.size(), 0u);

  base::test::TempDir tmp;
  BuiltinServices services;
  services.jobs = tools::InMemoryJobRegistry::arc();
  std::vector<Disposer> jobs_only = register_all(reg, services);
  EXPECT_EQ(reg.names(), (Names{"job_list", "job_output", "job_kill"}));
  jobs_only.clear();
  EXPECT_EQ(reg.size(), 0u);

  boost::asio::io_context io;
  async::BlockingPool pool(async::BlockingPoolOptions{.threads = 1});
  services.fs = std::make_shared<file_tools::LocalFs>(tmp.path().string(), pool);
  services.shell = std::make_shared<shell::LocalShell>(shell::ShellDialect::bash(), tmp.path(),
                                                       protocol::SandboxMode::kDangerFullAccess,
                                                       std::nullopt);
  services.web_search =
      web_tools::TavilySearch::create(io.get_executor(), web_tools::TavilySearch::Options{}).value();
  std::vector<Disposer> all = register_all(reg, services);
  EXPECT_EQ(reg.names(), (Names{"read", "write", "edit", "glob", "grep", "bash", "web_search",
                                "job_list", "job_output", "job_kill"}));
}

}  // namespace
}  // namespace brelm::builtin
