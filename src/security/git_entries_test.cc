// The git entries a plan keeps: every git folder of a repository found
// (submodules' at any depth, linked worktrees'), a `.git` file, the
// placeholders of what is missing and their life.
#include "security/git_entries.h"

#include <sys/file.h>
#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/test_files.h"

namespace brelm::security {
namespace {

std::set<std::string> paths_of(const GitEntries& git, const fs::path& root) {
  std::set<std::string> out;
  for (const ProtectedEntry& e : git.entries) out.insert(e.path.lexically_relative(root).string());
  return out;
}

TEST(GitEntriesTest, EveryGitFolderOfTheRepositoryIsListed) {
  base::test::TempDir tmp;
  const fs::path ws = tmp / "ws";
  for (const char* dir : {".git/hooks", ".git/modules/lib/hooks", ".git/modules/a/b/hooks",
                          ".git/modules/lib/modules/inner", ".git/worktrees/wt", "lib"}) {
    fs::create_directories(ws / dir);
  }
  for (const char* head : {".git/HEAD", ".git/modules/lib/HEAD", ".git/modules/a/b/HEAD",
                           ".git/modules/lib/modules/inner/HEAD", ".git/worktrees/wt/HEAD"}) {
    tmp.write("ws/" + std::string(head), "ref: refs/heads/main\n");
  }
  tmp.write("ws/.git/config", "[extensions]\n\tworktreeConfig = true\n");
  tmp.write("ws/lib/.git", "gitdir: ../.git/modules/lib\n");
  GitEntries git;
  add_git_entries(ws, ws, git);
  add_git_entries(ws, ws / "lib", git);
  const std::set<std::string> listed = paths_of(git, ws);
  for (const char* want : {".git/config", ".git/hooks", ".git/commondir", ".git/config.worktree", ".git/info",
                           ".git/modules/lib/config", ".git/modules/lib/hooks", ".git/modules/a/b/config",
                           ".git/modules/lib/modules/inner/config", ".git/worktrees/wt/commondir",
                           ".git/worktrees/wt/gitdir", "lib/.git"}) {
    EXPECT_TRUE(listed.contains(want)) << want;
  }
  // A worktree's folder takes its hooks from the common one.
  EXPECT_FALSE(listed.contains(".git/worktrees/wt/hooks"));
  for (const ProtectedEntry& e : git.entries) {
    EXPECT_TRUE(e.folder_if_link) << e.path;
    EXPECT_EQ(e.placeholder_dir, e.path.filename() == "hooks") << e.path;
  }
  // The configuration enables config.worktree: an empty one stands in.
  EXPECT_EQ(base::test::read_file(ws / ".git" / "config.worktree"), "");
  // The missing commondir of the repository and of each submodule is a
  // placeholder naming the folder itself while the plan holds it.
  EXPECT_EQ(base::test::read_file(ws / ".git" / "commondir"), ".\n");
  EXPECT_EQ(base::test::read_file(ws / ".git" / "modules" / "lib" / "commondir"), ".\n");
  EXPECT_FALSE(fs::exists(ws / ".git" / "worktrees" / "wt" / "commondir"));
  git.held.clear();
  EXPECT_FALSE(fs::exists(ws / ".git" / "commondir"));
  EXPECT_FALSE(fs::exists(ws / ".git" / "modules" / "lib" / "commondir"));
}

TEST(GitEntriesTest, ThePlaceholderGoesWithTheLastCommandThatHoldsItAndARealOneStays) {
  base::test::TempDir tmp;
  fs::create_directories(tmp / "ws" / ".git");
  const fs::path commondir = tmp / "ws" / ".git" / "commondir";
  GitEntries first, second;
  add_git_entries(tmp / "ws", tmp / "ws", first);
  add_git_entries(tmp / "ws", tmp / "ws", second);
  ASSERT_EQ(first.held.size(), 1u);
  ASSERT_EQ(second.held.size(), 1u);
  first.held.clear();
  EXPECT_TRUE(fs::exists(commondir));  // the second command still runs
  // Another process's command holds it as well (a lock of its own).
  const int other = ::open(commondir.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_SH), 0);
  second.held.clear();
  EXPECT_TRUE(fs::exists(commondir));
  ::close(other);
  GitEntries third;
  add_git_entries(tmp / "ws", tmp / "ws", third);
  third.held.clear();
  EXPECT_FALSE(fs::exists(commondir));

  // The user's own redirection is kept as it is, and never removed.
  tmp.write("ws/.git/commondir", "../../elsewhere/.git\n");
  GitEntries fourth;
  add_git_entries(tmp / "ws", tmp / "ws", fourth);
  EXPECT_TRUE(fourth.held.empty());
  fourth.held.clear();
  EXPECT_EQ(base::test::read_file(commondir), "../../elsewhere/.git\n");
}

}  // namespace
}  // namespace brelm::security
