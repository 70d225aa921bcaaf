// Shared fixture of the file tools' tests: a temporary workspace, a runtime
// with a blocking pool, a LocalFs over the workspace and a session context
// with its own ledger.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "async/runtime.h"
#include "base/test_files.h"
#include "file_tools/file_tools.h"
#include "file_tools/local_fs.h"
#include "tools/read_ledger.h"

namespace brelm::file_tools::testing {

// Points HOME and XDG_CONFIG_HOME at `home`, so that the user's own git
// configuration and global excludes stay out of the walks (each test runs
// in its own process).
inline void use_test_home(const std::filesystem::path& home) {
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
}

class FileToolsTest : public ::testing::Test {
 protected:
  FileToolsTest() {
    fs = std::make_shared<LocalFs>(root(), rt.blocking());
    ctx.cwd = root();
    ctx.fs = fs;
    ctx.read_ledger = ledger;
  }

  std::string root() const { return tmp.path().string(); }
  std::string at(std::string_view rel) const { return root() + "/" + std::string(rel); }

  template <class T>
  T run(boost::asio::awaitable<T> body) {
    return rt.block_on(std::move(body));
  }

  // Runs `tool` with arguments given as JSON text under `context`.
  tools::ToolResult call(tools::Tool& tool, std::string_view args_json, const tools::ToolContext& context) {
    auto args = json::Value::parse(args_json);
    EXPECT_TRUE(args.ok()) << args_json;
    return rt.block_on(tool.handle(*args, context));
  }
  tools::ToolResult call(tools::Tool& tool, std::string_view args_json) { return call(tool, args_json, ctx); }

  // The error text of a failed call ("" when it succeeded).
  static std::string error_of(const tools::ToolResult& r) { return r.ok() ? "" : r.error().display(); }

  static void set_mtime(const std::string& path, time_t seconds) {
    struct timeval tv[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimes(path.c_str(), tv), 0) << path;
  }

  base::test::TempDir tmp;
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 4}};
  std::shared_ptr<LocalFs> fs;
  std::shared_ptr<tools::ReadLedger> ledger = std::make_shared<tools::ReadLedger>();
  tools::ToolContext ctx;
};

}  // namespace brelm::file_tools::testing
