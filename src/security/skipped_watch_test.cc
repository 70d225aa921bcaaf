// The watch on the folders the walk for repositories skips: what names a
// repository to judge, what does not, and what it cannot watch.
#include "security/skipped_watch.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/test_files.h"

namespace brelm::security {
namespace {

TEST(SkippedGitWatchTest, WhatIsMadeOrWrittenInAGitFolderBelowNamesItsRepository) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& nm)> act;
    std::vector<std::string> repos;  // below node_modules
  };
  const Case cases[] = {
      {"nothing of git", [](const fs::path& nm) { base::test::write_file(nm / "a" / "new.js", "\n"); }, {}},
      {"a .git made deep", [](const fs::path& nm) { fs::create_directories(nm / "a" / "b" / ".git"); }, {"a/b"}},
      {"a folder holding one moved in",
       [](const fs::path& nm) {
         fs::create_directories(nm / ".." / "elsewhere" / "c" / ".git");
         fs::rename(nm / ".." / "elsewhere", nm / "moved");
       },
       {"moved/c"}},
      {"a configuration written in one there before",
       [](const fs::path& nm) { base::test::write_file(nm / "old" / ".git" / "config", "[core]\n"); }, {"old"}},
      {"a hook made in one there before",
       [](const fs::path& nm) { base::test::write_file(nm / "old" / ".git" / "hooks" / "post-checkout", "x"); },
       {"old"}},
  };
  for (const Case& c : cases) {
    base::test::TempDir tmp;
    const fs::path nm = tmp / "node_modules";
    fs::create_directories(nm / "a");
    fs::create_directories(nm / "old" / ".git" / "hooks");
    SkippedGitWatch watch;
    watch.watch({nm}, /*made=*/false);
    EXPECT_TRUE(watch.take().repos.empty()) << c.what << ": what was there before";
    c.act(nm);
    const SkippedGitWatch::Seen seen = watch.take();
    std::vector<std::string> repos;
    for (const fs::path& r : seen.repos) repos.push_back(r.lexically_relative(nm).string());
    EXPECT_EQ(repos, c.repos) << c.what;
    EXPECT_TRUE(seen.unseen.empty()) << c.what;
  }
  // A skipped folder that came with the command: what it holds is its.
  base::test::TempDir tmp;
  fs::create_directories(tmp / "dist" / "x" / ".git");
  SkippedGitWatch watch;
  watch.watch({tmp / "dist"}, /*made=*/true);
  ASSERT_EQ(watch.take().repos.size(), 1u);
}

}  // namespace
}  // namespace brelm::security
