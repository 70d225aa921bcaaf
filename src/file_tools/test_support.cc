/*
 * Builds one LocalFs over the temporary workspace and puts it, with the ledger, into the context,
 * so the tool calls of one test share their state. A tool's coroutine is driven to its end on the
 * runtime before its result is handed back.
 */
#include "file_tools/test_support.h"

#include <stdlib.h>
#include <sys/time.h>

namespace brelm::file_tools::testing {

void use_test_home(const std::filesystem::path& home) {
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
}

FileToolsTest::FileToolsTest() : ledger(std::make_shared<tools::ReadLedger>()) {
  fs = std::make_shared<LocalFs>(root(), rt.blocking());
  ctx.cwd = root();
  ctx.fs = fs;
  ctx.read_ledger = ledger;
}

FileToolsTest::~FileToolsTest() = default;

tools::ToolResult FileToolsTest::call(tools::Tool& tool, std::string_view args_json,
                                      const tools::ToolContext& context) {
  auto args = json::Value::parse(args_json);
  EXPECT_TRUE(args.ok()) << args_json;
  return rt.block_on(tool.handle(*args, context));
}

std::string FileToolsTest::error_of(const tools::ToolResult& r) {
  return r.ok() ? "" : r.error().display();
}

void FileToolsTest::set_mtime(const std::string& path, time_t seconds) {
  // Access and modification time are both set, in whole seconds.
  struct timeval tv[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0) << path;
}

}  // namespace brelm::file_tools::testing
