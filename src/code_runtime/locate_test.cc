// Where the code host is looked for, and what a usable host path is.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/test_files.h"
#include "code_runtime/locate.h"

namespace brelm::code_runtime {
namespace {

namespace fs = std::filesystem;

class LocateTest : public ::testing::Test {
 protected:
  fs::path file(const std::string& name, mode_t mode) {
    fs::path p = dir_.write(name, "#!/bin/sh\n");
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::string outcome(const base::Result<fs::path, LocateError>& r) {
    return r ? "ok " + r->string() : r.error().text();
  }
  base::test::TempDir dir_;
};

TEST_F(LocateTest, TheFirstPresentPlaceDecides) {
  const fs::path exe_dir = dir_ / "bin";
  fs::create_directories(exe_dir);
  const fs::path beside = file("bin/brelm-code-host", 0755);
  const fs::path configured = file("configured", 0755);
  const fs::path from_env = file("from-env", 0775);  // group write is fine
  fs::create_directories(dir_ / "a-dir");
  fs::create_symlink(configured, dir_ / "link");
  fs::create_symlink(dir_ / "missing", dir_ / "dangling");
  const fs::path open_to_all = file("open", 0777);
  const fs::path empty_exe_dir = dir_ / "empty";
  fs::create_directories(empty_exe_dir);

  struct Case {
    std::optional<fs::path> configured;
    std::optional<std::string> env;
    std::optional<fs::path> exe_dir;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {configured, from_env.string(), exe_dir, "ok " + configured.string()},
      {std::nullopt, from_env.string(), exe_dir, "ok " + from_env.string()},
      {std::nullopt, "", exe_dir, "ok " + beside.string()},  // empty counts as unset
      {std::nullopt, std::nullopt, exe_dir, "ok " + beside.string()},
      // A wrong setting is reported, not replaced by the binary beside.
      {fs::path("relative/host"), std::nullopt, exe_dir, "host path `relative/host` is not absolute"},
      {fs::path(""), std::nullopt, exe_dir, "host path `` is not absolute"},
      {std::nullopt, "relative", exe_dir, "host path `relative` is not absolute"},
      {dir_ / "a-dir", std::nullopt, exe_dir,
       "host path `" + (dir_ / "a-dir").string() + "` is not an existing regular file"},
      {dir_ / "link", std::nullopt, std::nullopt, "ok " + (dir_ / "link").string()},
      {dir_ / "dangling", std::nullopt, std::nullopt,
       "host path `" + (dir_ / "dangling").string() + "` is not an existing regular file"},
      {open_to_all, std::nullopt, std::nullopt, "host path `" + open_to_all.string() + "` is world-writable"},
      {std::nullopt, std::nullopt, empty_exe_dir,
       "host binary `brelm-code-host` not found (host_path, env var, beside executable)"},
      {std::nullopt, std::nullopt, std::nullopt,
       "host binary `brelm-code-host` not found (host_path, env var, beside executable)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(locate_host_with(c.configured, c.env, c.exe_dir)), c.expected)
        << (c.configured ? c.configured->string() : "-") << " " << c.env.value_or("-");
  }

  // Beside the executable but open to everyone: that file's fault, not
  // "not found".
  ::chmod(beside.c_str(), 0777);
  EXPECT_EQ(outcome(locate_host_with(std::nullopt, std::nullopt, exe_dir)),
            "host path `" + beside.string() + "` is world-writable");
}

TEST_F(LocateTest, TheVariableIsReadAtEveryLookup) {
  EXPECT_EQ(host_env_var(), "Y_LORN_CODE_HOST");
  const fs::path first = file("first", 0755);
  const fs::path second = file("second", 0755);
  ::setenv("Y_LORN_CODE_HOST", first.c_str(), 1);
  EXPECT_EQ(outcome(locate_host(std::nullopt)), "ok " + first.string());
  ::setenv("Y_LORN_CODE_HOST", second.c_str(), 1);
  EXPECT_EQ(outcome(locate_host(std::nullopt)), "ok " + second.string());
  ::unsetenv("Y_LORN_CODE_HOST");
}

}  // namespace
}  // namespace brelm::code_runtime
