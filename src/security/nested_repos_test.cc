// The walk for nested repositories, whole and kept between commands: what
// it finds (deep and hidden folders included, the heavy ones skipped), and
// what a later call sees of a tree changed meanwhile.
#include "security/nested_repos.h"

#include <gtest/gtest.h>

#include "base/test_files.h"

namespace brelm::security {
namespace {

std::vector<std::string> relative(const NestedRepos& repos, const fs::path& root) {
  std::vector<std::string> out;
  for (const fs::path& p : repos.found) out.push_back(p.lexically_relative(root).string());
  return out;
}

TEST(NestedReposTest, FindsDeepAndHiddenRepositoriesShallowestFirst) {
  base::test::TempDir tmp;
  const fs::path root = tmp.path();
  for (const char* dir : {".git", "a/b/c/d/e/f/deep/.git", ".vendor/lib/.git", "top/.git", "node_modules/dep/.git",
                          "build/x/.git", "top/.git/modules/m"}) {
    fs::create_directories(root / dir);
  }
  tmp.write("wt/.git", "gitdir: ../.git/worktrees/wt\n");
  fs::create_directory_symlink(root / "top", root / "link");
  const NestedRepos found = find_nested_repos(root);
  EXPECT_EQ(relative(found, root), (std::vector<std::string>{"top", "wt", ".vendor/lib", "a/b/c/d/e/f/deep"}));
  EXPECT_FALSE(found.cut_short);
  NestedWalkLimits two;
  two.max_found = 2;
  EXPECT_TRUE(find_nested_repos(root, two).cut_short);
}

TEST(NestedReposTest, ALaterCallSeesWhatChangedInTheTree) {
  base::test::TempDir tmp;
  const fs::path root = tmp.path();
  fs::create_directories(root / "a" / "b");
  fs::create_directories(root / "old" / ".git");
  NestedRepoCache cache;
  EXPECT_EQ(relative(cache.find(root), root), (std::vector<std::string>{"old"}));
  // A repository made deep in a new folder, one removed, one moved away:
  // each is seen on the next call (the tree is small enough to be checked
  // whole at once).
  fs::create_directories(root / "a" / "b" / "new" / "sub" / ".git");
  fs::remove_all(root / "old");
  fs::create_directories(root / "moved" / ".git");
  EXPECT_EQ(relative(cache.find(root), root), (std::vector<std::string>{"moved", "a/b/new/sub"}));
  fs::rename(root / "moved", root / "a" / "moved");
  EXPECT_EQ(relative(cache.find(root), root), (std::vector<std::string>{"a/moved", "a/b/new/sub"}));
  // Another workspace has its own.
  base::test::TempDir other;
  fs::create_directories(other / "x" / ".git");
  EXPECT_EQ(relative(cache.find(other.path()), other.path()), (std::vector<std::string>{"x"}));
}

// What a command does right after a call, within the same tick of the
// file system's clock (a change time that then does not move), is seen by
// the next call all the same.
TEST(NestedReposTest, AChangeRightAfterACallIsSeenByTheNext) {
  struct Case {
    const char* name;
    void (*change)(const fs::path& root);
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {"a repository made in a folder listed",
       [](const fs::path& r) { fs::create_directories(r / "a" / "plain" / ".git"); }, {"a/lib", "a/plain"}},
      {"a repository renamed", [](const fs::path& r) { fs::rename(r / "a" / "lib", r / "a" / "moved"); },
       {"a/moved"}},
      {"a repository replaced by a plain folder",
       [](const fs::path& r) {
         fs::remove_all(r / "a" / "lib");
         fs::create_directories(r / "a" / "lib" / "src");
       },
       {}},
      {"a plain folder replaced by a repository",
       [](const fs::path& r) {
         fs::remove_all(r / "a" / "plain");
         fs::create_directories(r / "a" / "plain" / ".git");
       },
       {"a/lib", "a/plain"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::test::TempDir tmp;
    const fs::path root = tmp.path();
    fs::create_directories(root / "a" / "lib" / ".git");
    fs::create_directories(root / "a" / "plain");
    NestedRepoCache cache;
    EXPECT_EQ(relative(cache.find(root), root), (std::vector<std::string>{"a/lib"}));
    c.change(root);
    EXPECT_EQ(relative(cache.find(root), root), c.found);
    // And the call after, its times settled or not.
    EXPECT_EQ(relative(cache.find(root), root), c.found);
  }
}

std::vector<std::string> unwalked(const NestedRepos& repos, const fs::path& root) {
  std::vector<std::string> out;
  for (const fs::path& p : repos.unwalked) out.push_back(p.lexically_relative(root).string());
  return out;
}

// A bound never makes a repository unknown: a folder whose listing is cut
// or whose subfolders lie too deep is reported unwalked (the plan keeps it
// whole), what was known below it stays, and past the bounds on
// repositories or unwalked folders the answer is cut short.
TEST(NestedReposTest, WhatTheWalkCannotSeeWholeIsUnwalkedAndWhatItKnewStays) {
  base::test::TempDir tmp;
  const fs::path root = tmp.path();
  fs::create_directories(root / "vendor" / "lib" / ".git");
  fs::create_directories(root / "a" / "b" / "c" / "d" / ".git");
  NestedWalkLimits limits;
  limits.max_entries = 8;
  limits.max_depth = 3;
  NestedRepoCache cache(limits);
  NestedRepos first = cache.find(root);
  EXPECT_EQ(relative(first, root), (std::vector<std::string>{"vendor/lib"}));
  EXPECT_EQ(unwalked(first, root), (std::vector<std::string>{"a/b/c"}));
  EXPECT_FALSE(first.cut_short);
  // Files enough to cut vendor's listing: lib is kept, vendor unwalked.
  for (int i = 0; i < 20; ++i) tmp.write("vendor/f" + std::to_string(i), "");
  NestedRepos later = cache.find(root);
  EXPECT_EQ(relative(later, root), (std::vector<std::string>{"vendor/lib"}));
  EXPECT_EQ(unwalked(later, root), (std::vector<std::string>{"vendor", "a/b/c"}));
  // Gone for real, it is forgotten (vendor's listing whole again).
  fs::remove_all(root / "vendor");
  EXPECT_TRUE(cache.find(root).found.empty());
  NestedWalkLimits few;
  few.max_unwalked = 0;
  few.max_depth = 3;
  EXPECT_TRUE(find_nested_repos(root, few).cut_short);
  // The root itself not seen whole cannot be kept apart.
  for (int i = 0; i < 20; ++i) tmp.write("f" + std::to_string(i), "");
  NestedWalkLimits small;
  small.max_entries = 8;
  EXPECT_TRUE(find_nested_repos(root, small).cut_short);
}

}  // namespace
}  // namespace brelm::security
