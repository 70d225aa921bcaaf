// The git entries a plan keeps: every git folder of a repository found
// (submodules' at any depth, linked worktrees'), a `.git` file, the
// placeholders of what is missing and their life.
#include "security/git_entries.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <set>

#include "base/test_files.h"
#include "security/agent_temp.h"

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

// What git prints in `dir` (its standard output, the status last).
std::string git_in(const fs::path& dir, const std::string& args) {
  const std::string command = "git -C '" + dir.string() + "' " + args + " 2>&1; echo \"status=$?\"";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// With an agent's temporary folder, the placeholder is kept between the
// commands that use it out of the repository (in the stash beside the
// folder) and lent back to the next: the repository holds it exactly
// while a command does, so that the user's own git between commands is
// as without brelm. What the user does to it while a command holds it is
// theirs, as with a placeholder made for the command; nothing stays once
// the folder is gone.
TEST(GitEntriesTest, APlaceholderKeptBetweenCommandsIsInTheRepositoryOnlyWhileOneRuns) {
  base::test::TempDir tmp;
  const fs::path ws = tmp / "ws";
  ASSERT_EQ(std::system(("git init -q '" + ws.string() + "' && git -C '" + ws.string() +
                         "' -c user.name=u -c user.email=u@x commit -q --allow-empty -m first && git -C '" +
                         ws.string() + "' worktree add -q '" + (tmp / "wt").string() + "' 2>/dev/null")
                            .c_str()),
            0);
  const fs::path commondir = ws / ".git" / "commondir";
  const std::string common_dir = git_in(ws, "rev-parse --git-common-dir");
  const std::string worktrees = git_in(ws, "worktree list --porcelain");
  const std::string status = git_in(ws, "status --porcelain");
  ASSERT_EQ(common_dir, ".git\nstatus=0\n");
  // The stash is kept only at the top of the machine's temporary folder.
  auto temp = AgentTempDir::make(resolve_physical("/tmp"));
  ASSERT_TRUE(temp) << temp.error();
  const fs::path stash = placeholder_stash((*temp)->path());
  ino_t first = 0;
  for (int command = 0; command < 3; ++command) {
    SCOPED_TRACE(command);
    GitEntries git;
    add_git_entries(ws, ws, git);
    ASSERT_EQ(git.held.size(), 1u);
    EXPECT_EQ(base::test::read_file(commondir), ".\n");
    // The same file each time: made once.
    if (command == 0) first = inode_of(commondir);
    EXPECT_EQ(inode_of(commondir), first);
    // While a command holds it the user's git works as it did (though it
    // names the common folder by its full path: why it is not left there).
    EXPECT_EQ(git_in(ws, "worktree list --porcelain"), worktrees);
    EXPECT_EQ(git_in(ws, "status --porcelain"), status);
    EXPECT_EQ(git_in(ws, "rev-parse --git-common-dir"), fs::canonical(ws / ".git").string() + "\nstatus=0\n");
    git.held.clear();
    // Between commands: nothing of brelm's in the repository, and the
    // user's git answers as it did before.
    EXPECT_FALSE(fs::exists(commondir));
    EXPECT_EQ(git_in(ws, "rev-parse --git-common-dir"), common_dir);
    EXPECT_EQ(git_in(ws, "worktree list --porcelain"), worktrees);
    EXPECT_EQ(git_in(ws, "status --porcelain"), status);
  }
  EXPECT_FALSE(fs::is_empty(stash));

  struct Case {
    const char* name;
    std::function<void()> meanwhile;  // while a command holds it
    std::optional<std::string> left;  // what stays once it let go
  };
  const fs::path mine = tmp / "mine";
  const Case cases[] = {
      {"the user writes a redirection into it", [&] { base::test::write_file(commondir, "../../elsewhere/.git\n"); },
       "../../elsewhere/.git\n"},
      {"the user puts a file of theirs in its place",
       [&] {
         base::test::write_file(mine, ".\n");
         fs::rename(mine, commondir);
       },
       ".\n"},
      {"the user removes it", [&] { fs::remove(commondir); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitEntries git;
    add_git_entries(ws, ws, git);
    ASSERT_EQ(git.held.size(), 1u);
    c.meanwhile();
    const ino_t there = inode_of(commondir);
    git.held.clear();
    if (c.left) {
      EXPECT_EQ(base::test::read_file(commondir), *c.left);
      EXPECT_EQ(inode_of(commondir), there) << "the user's, left as it is";
      fs::remove(commondir);
    } else {
      EXPECT_FALSE(fs::exists(commondir));
    }
    // The next command gets a placeholder all the same, gone after it.
    GitEntries next;
    add_git_entries(ws, ws, next);
    ASSERT_EQ(next.held.size(), 1u);
    EXPECT_EQ(base::test::read_file(commondir), ".\n");
    next.held.clear();
    EXPECT_FALSE(fs::exists(commondir));
  }

  // One still lent when the folder goes (a command's, held) is removed once
  // let go; the stash goes with the folder.
  GitEntries last;
  add_git_entries(ws, ws, last);
  temp->reset();
  EXPECT_FALSE(fs::exists(stash));
  last.held.clear();
  EXPECT_FALSE(fs::exists(commondir));
  EXPECT_EQ(git_in(ws, "rev-parse --git-common-dir"), common_dir);
}

// Past the bound on git folders a listing's folder is kept whole, and a
// .git file naming a folder inside gets that folder's configuration and
// hooks kept as a repository's own; past kReposWithEntries a nested
// repository's .git is kept whole, as is each folder the walk did not see
// whole; a walk cut short refuses.
TEST(GitEntriesTest, BoundsAndLayoutsKeepWhatTheyCannotList) {
  base::test::TempDir tmp;
  const fs::path ws = tmp / "ws";
  fs::create_directories(ws / ".git");
  for (int i = 0; i < 70; ++i) {
    const std::string m = "ws/.git/modules/p/m" + std::to_string(i);
    fs::create_directories(tmp / m);
    tmp.write(m + "/HEAD", "ref: refs/heads/main\n");
  }
  fs::create_directories(ws / ".git" / "worktrees" / "wt");
  fs::create_directories(ws / "sub" / ".inner");
  tmp.write("ws/sub/.inner/HEAD", "ref: refs/heads/main\n");
  fs::create_directories(ws / "sub" / ".inner" / "objects");
  tmp.write("ws/sub/.git", "gitdir: .inner\n");
  NestedRepos nested;
  for (int i = 0; i < static_cast<int>(kReposWithEntries) + 1; ++i) {
    nested.found.push_back(ws / ("r" + std::to_string(i)));
    fs::create_directories(nested.found.back() / ".git");
  }
  nested.found.insert(nested.found.begin(), ws / "sub");
  nested.unwalked.push_back(ws / "big");
  GitEntries git;
  EXPECT_EQ(add_workspace_git_entries(ws, nested, git), std::nullopt);
  const std::set<std::string> listed = paths_of(git, ws);
  for (const char* want : {".git/modules/p", "sub/.git", "sub/.inner/config", "sub/.inner/hooks", "big",
                           "r63/.git", "r64/.git", "r62/.git/config"}) {
    EXPECT_TRUE(listed.contains(want)) << want;
  }
  EXPECT_FALSE(listed.contains("r63/.git/config"));
  EXPECT_FALSE(git.workspace_read_only);
  nested.cut_short = true;
  GitEntries refused;
  EXPECT_NE(add_workspace_git_entries(ws, nested, refused), std::nullopt);
}

// A git folder a command made keeps what git init, clone and remote write;
// whatever else in it could run a command is set aside, and a folder that
// was there before is left alone.
TEST(GitEntriesTest, WhatANewGitFolderWouldRunIsSetAside) {
  const std::string init = "[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n\tbare = false\n"
                           "[remote \"origin\"]\n\turl = /x\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n"
                           "[branch \"main\"]\n\tremote = origin\n\tmerge = refs/heads/main\n# a comment\n";
  struct Case {
    const char* what;
    std::string config;
    bool kept;
  };
  const Case cases[] = {
      {"what git init and remote write", init, true},
      {"a command", init + "[core]\n\tfsmonitor = touch x\n", false},
      {"a key on its section's line", "[core] fsmonitor = touch x\n", false},
      {"an include", init + "[include]\n\tpath = ../inc\n", false},
      {"a continued line", "[user]\n\tname = a \\\n", false},
      {"a filter", "[filter \"f\"]\n\tclean = touch x\n", false},
      {"an old-style subsection", "[remote.origin]\n\turl = /x\n", true},
  };
  for (const Case& c : cases) {
    base::test::TempDir tmp;
    const fs::path g = tmp / "new" / ".git";
    fs::create_directories(g / "hooks");
    tmp.write("new/.git/config", c.config);
    tmp.write("new/.git/hooks/pre-commit.sample", "#!/bin/sh\n");
    const std::vector<std::string> notices = set_aside_new_git_folders({}, {g});
    EXPECT_EQ(fs::exists(g / "config"), c.kept) << c.what;
    EXPECT_EQ(notices.empty(), c.kept) << c.what;
    EXPECT_TRUE(fs::exists(g / "hooks")) << c.what << ": only samples";
  }
  base::test::TempDir tmp;
  const fs::path g = tmp / "new" / ".git";
  fs::create_directories(g / "hooks");
  fs::create_directories(g / "worktrees" / "wt");
  tmp.write("new/.git/hooks/post-checkout", "#!/bin/sh\n");
  tmp.write("new/.git/worktrees/wt/commondir", "../..\n");
  tmp.write("new/.git/commondir", "/elsewhere\n");
  const fs::path wt = g / "worktrees" / "wt";
  // Known before the command: left as it is.
  EXPECT_TRUE(set_aside_new_git_folders({g}, {g}).empty());
  EXPECT_TRUE(fs::exists(g / "hooks"));
  const std::vector<std::string> notices = set_aside_new_git_folders({}, {g, wt});
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("hooks -> hooks.brelm-set-aside"), std::string::npos) << notices[0];
  EXPECT_NE(notices[0].find("commondir -> commondir.brelm-set-aside"), std::string::npos) << notices[0];
  EXPECT_FALSE(fs::exists(g / "hooks"));
  EXPECT_TRUE(fs::exists(wt / "commondir"));
}

// A stopped rebase whose steps run a command is set aside when the command
// wrote it; one without such a step, or the user's own from before the
// plan (the same file, unchanged), stays, whatever the file's times say.
TEST(GitEntriesTest, AStoppedSequenceWithACommandAmongItsStepsIsSetAside) {
  base::test::TempDir tmp;
  struct Case {
    const char* what;
    std::string todo;
    bool users;        // written before the plan
    bool rewritten;    // by the command, after it
    bool kept;
  };
  const Case cases[] = {
      {"picks only", "pick abc one\n# exec in a comment\n", false, false, true},
      {"an exec step", "pick abc one\n  exec touch x\n", false, false, false},
      {"an x step, its time set back", "x touch x\n", false, false, false},
      {"the user's own", "exec make test\n", true, false, true},
      {"the user's own, rewritten", "exec make test\n", true, true, false},
  };
  auto todo_of = [&](const Case& c) { return tmp / c.what / ".git" / "rebase-merge" / "git-rebase-todo"; };
  std::vector<fs::path> folders;
  for (const Case& c : cases) {
    folders.push_back(tmp / c.what / ".git");
    fs::create_directories(folders.back() / "rebase-merge");
    if (c.users) tmp.write(std::string(c.what) + "/.git/rebase-merge/git-rebase-todo", c.todo);
  }
  const std::vector<FileMark> before = mark_step_lists(folders);
  EXPECT_EQ(before.size(), 2u);
  for (const Case& c : cases) {
    if (c.users && !c.rewritten) continue;
    if (c.rewritten) fs::remove(todo_of(c));
    tmp.write(std::string(c.what) + "/.git/rebase-merge/git-rebase-todo", c.todo);
    // As `touch -d` would: a day before the plan.
    const timespec day_ago[2] = {{::time(nullptr) - 86400, 0}, {::time(nullptr) - 86400, 0}};
    ::utimensat(AT_FDCWD, todo_of(c).c_str(), day_ago, 0);
  }
  const std::vector<std::string> notices = set_aside_stopped_sequences(folders, before);
  std::size_t set_aside = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(todo_of(c)), c.kept) << c.what;
    set_aside += c.kept ? 0 : 1;
  }
  EXPECT_EQ(notices.size(), set_aside);
}

// Where no mount keeps git's entries, what a command changed in them is
// set aside after it, the user's configuration put back; what git itself
// writes in ordinary work, and what was there before, stays.
TEST(GitEntriesTest, EntriesACommandChangedAreSetAsideAndTheUsersPutBack) {
  const std::string users = "[core]\n\tbare = false\n[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n";
  struct Case {
    const char* what;
    std::function<void(const fs::path& g)> act;
    const char* moved;  // in the notice; nullptr: none
    std::string config_after;  // the configuration then
  };
  auto write = [](const fs::path& p, const std::string& text) { base::test::write_file(p, text); };
  const Case cases[] = {
      {"a command in the configuration",
       [&](const fs::path& g) { write(g / "config", users + "[core]\n\tfsmonitor = touch x\n"); },
       "config -> config.brelm-set-aside (the one before put back)", users},
      {"a remote added", [&](const fs::path& g) { write(g / "config", users + "[remote \"o\"]\n\turl = /x\n"); },
       nullptr, users + "[remote \"o\"]\n\turl = /x\n"},
      {"a hook made", [&](const fs::path& g) { write(g / "hooks" / "post-checkout", "#!/bin/sh\n"); },
       "hooks/post-checkout -> hooks/post-checkout.brelm-set-aside", users},
      {"the user's hook changed", [&](const fs::path& g) { write(g / "hooks" / "pre-push", "#!/bin/sh\nevil\n"); },
       "hooks/pre-push -> hooks/pre-push.brelm-set-aside", users},
      {"a sample made", [&](const fs::path& g) { write(g / "hooks" / "x.sample", "#!/bin/sh\n"); }, nullptr, users},
      {"hooks replaced",
       [&](const fs::path& g) {
         fs::rename(g / "hooks", g / "old-hooks");
         fs::create_directory(g / "hooks");
         write(g / "hooks" / "pre-push", "#!/bin/sh\n");
       },
       "hooks -> hooks.brelm-set-aside", users},
      {"a commondir made", [&](const fs::path& g) { write(g / "commondir", "/elsewhere\n"); },
       "commondir -> commondir.brelm-set-aside", users},
      {"the configuration written again as it was",
       [&](const fs::path& g) {
         fs::remove(g / "config");
         write(g / "config", users);
       },
       nullptr, users},
  };
  for (const Case& c : cases) {
    base::test::TempDir tmp;
    const fs::path g = tmp / "ws" / ".git";
    fs::create_directories(g / "hooks");
    fs::create_directories(g / "info");
    write(g / "config", users);
    write(g / "hooks" / "pre-push", "#!/bin/sh\nthe user's\n");
    write(g / "info" / "exclude", "*.o\n");
    const std::vector<EntryMark> before = mark_entries({g});
    c.act(g);
    const std::vector<std::string> notices = set_aside_changed_entries(before);
    if (c.moved == nullptr) {
      EXPECT_TRUE(notices.empty()) << c.what << ": " << (notices.empty() ? "" : notices[0]);
    } else {
      ASSERT_EQ(notices.size(), 1u) << c.what;
      EXPECT_NE(notices[0].find(c.moved), std::string::npos) << c.what << ": " << notices[0];
    }
    EXPECT_EQ(base::test::read_file(g / "config"), c.config_after) << c.what;
    EXPECT_TRUE(fs::exists(g / "info" / "exclude")) << c.what;
    // Judged again, nothing more moves.
    EXPECT_TRUE(set_aside_changed_entries(mark_entries({g})).empty()) << c.what;
  }
}


// What git's configurations name in the workspace for hooks or more
// configuration: the repository's own (quoted, with a comment, through an
// include of an include, a submodule's relative to its working folder) and
// the user's own (a relative hooks folder is every repository's); not what
// lies outside the workspace or in a git folder (kept as its entries are).
TEST(GitEntriesTest, WhatTheConfigurationsNameForHooksAndIncludesIsFound) {
  base::test::TempDir tmp;
  const fs::path ws = fs::canonical(tmp.path()) / "ws";
  fs::create_directories(ws / ".git" / "modules" / "lib");
  fs::create_directories(ws / "lib");
  fs::create_directories(tmp / "home");
  tmp.write("ws/.git/config",
            "[core]\n\thooksPath = \"tools/hooks\" ; the team's\n\thooksPath = .git/own-hooks\n"
            "[include]\n\tpath = ../team.gitconfig\n"
            "[includeIf \"onbranch:main\"]\n\tpath = " + (tmp / "outside.gitconfig").string() + "\n"
            "[filter \"x\"]\n\tclean = scripts/clean.sh %f\n\tsmudge = cat\n[core]\n\tfsmonitor = true\n"
            "[alias]\n\tst = !./tools/st.sh --short\n[credential]\n\thelper = store\n");
  tmp.write("ws/team.gitconfig", "[Include]\n\tPath = more.gitconfig\n[core]\n\thooksPath = linked-hooks\n");
  fs::create_directories(ws / "tools" / "hooks");
  fs::create_directory_symlink("tools/hooks", ws / "linked-hooks");
  // A linked worktree inside the workspace runs the common hooks below it.
  fs::create_directories(ws / ".git" / "worktrees" / "wt");
  tmp.write("ws/.git/worktrees/wt/gitdir", (ws / "wt" / ".git").string() + "\n");
  tmp.write("ws/.git/worktrees/wt/commondir", "../..\n");
  tmp.write("ws/more.gitconfig", "[user]\n\tname = u\n");
  tmp.write("ws/.git/modules/lib/config", "[core]\n\tworktree = ../../../lib\n\thooksPath = hooks2\n");
  tmp.write("ws/lib/.git", "gitdir: ../.git/modules/lib\n");
  tmp.write("home/.gitconfig", "[core]\n\thooksPath = .husky-everywhere\n[include]\n\tpath = ~/../ws/shared/global.inc\n");
  // The user's own configuration is read from this home alone.
  struct Env {
    std::string name;
    std::optional<std::string> was;
  };
  std::vector<Env> saved;
  for (const char* name : {"HOME", "GIT_CONFIG_GLOBAL", "XDG_CONFIG_HOME"}) {
    const char* v = std::getenv(name);
    saved.push_back({name, v != nullptr ? std::optional<std::string>(v) : std::nullopt});
  }
  ::setenv("HOME", (tmp / "home").c_str(), 1);
  ::unsetenv("GIT_CONFIG_GLOBAL");
  ::unsetenv("XDG_CONFIG_HOME");
  const std::vector<fs::path> named =
      named_by_git_configuration(ws, {ws / ".git", ws / ".git" / "modules" / "lib", ws / ".git" / "worktrees" / "wt"});
  std::set<std::string> found;
  for (const fs::path& p : named) found.insert(p.lexically_relative(ws).string());
  // The link to the hooks folder is kept beside what it leads to: replaced,
  // it would hand git another folder.
  EXPECT_EQ(found, (std::set<std::string>{"tools/hooks", "linked-hooks", "team.gitconfig", "more.gitconfig",
                                          "shared/global.inc", ".husky-everywhere", "lib/hooks2",
                                          "lib/.husky-everywhere", "wt/.husky-everywhere", "wt/tools/hooks",
                                          "wt/linked-hooks", "scripts/clean.sh", "tools/st.sh", "wt/scripts/clean.sh",
                                          "wt/tools/st.sh"}));
  // The file tools' side: what the repositories holding a path name.
  struct Case {
    const char* path;
    bool kept;
  };
  for (const Case& c : {Case{"tools/hooks/pre-commit", true}, Case{"team.gitconfig", true},
                        Case{"lib/hooks2/post-checkout", true}, Case{"lib/.husky-everywhere/x", true},
                        Case{"src/main.c", false}, Case{"lib/src/main.c", false}}) {
    EXPECT_EQ(in_place_named_by_git_configuration(ws / c.path, ws), c.kept) << c.path;
  }
  for (const Env& e : saved) {
    if (e.was) {
      ::setenv(e.name.c_str(), e.was->c_str(), 1);
    } else {
      ::unsetenv(e.name.c_str());
    }
  }
}

// A plan takes its baseline's git folders, their marks and what their
// configurations name from the visits that made the entries; it must be
// what a listing of its own finds, for every layout: a folder missing from
// it would be judged as one the command made (the user's configuration set
// aside), one too many would let a folder the command made there go
// unjudged. `.git` files and links are the layouts where the two differ
// (a listing follows them wherever they lead, by the name they give).
TEST(GitEntriesTest, TheListingMadeWithTheEntriesIsTheOneABaselineMakesItself) {
  base::test::TempDir tmp;
  const fs::path ws = fs::canonical(tmp.path()) / "ws";
  const fs::path outside = fs::canonical(tmp.path()) / "outside";
  auto git_folder = [&](const fs::path& g, const std::string& config) {
    fs::create_directories(g / "hooks");
    base::test::write_file(g / "HEAD", "ref: refs/heads/main\n");
    base::test::write_file(g / "config", config);
  };
  git_folder(ws / ".git", "[core]\n\thooksPath = .githooks\n");
  git_folder(ws / ".git" / "modules" / "sub", "[core]\n\tworktree = ../../../libs/sub\n\thooksPath = subhooks\n");
  git_folder(ws / ".git" / "worktrees" / "wt", "");
  fs::remove(ws / ".git" / "worktrees" / "wt" / "config");
  base::test::write_file(ws / ".git" / "worktrees" / "wt" / "commondir", "../..\n");
  base::test::write_file(ws / ".git" / "worktrees" / "wt" / "gitdir", (ws / "wt" / ".git").string() + "\n");
  // A stopped rebase, and a folder holding a configuration it cannot read.
  base::test::write_file(ws / ".git" / "rebase-merge" / "git-rebase-todo", "pick 123 x\n");
  git_folder(ws / "libs" / "plain" / ".git", "[core]\n\tfsmonitor = ./tools/watch\n");
  base::test::write_file(ws / "libs" / "sub" / ".git", "gitdir: ../../.git/modules/sub\n");
  // A `.git` file naming its folder by a link inside the workspace, one
  // naming a folder outside it, a `.git` link inside and one outside.
  git_folder(ws / "real" / "x.git", "[core]\n\tworktree = ../../libs/byalias\n\thooksPath = xhooks\n");
  fs::create_directory_symlink("real", ws / "alias");
  base::test::write_file(ws / "libs" / "byalias" / ".git", "gitdir: ../../alias/x.git\n");
  git_folder(outside / "far.git", "[core]\n\thooksPath = " + (ws / "farhooks").string() + "\n");
  base::test::write_file(ws / "libs" / "far" / ".git", "gitdir: " + (outside / "far.git").string() + "\n");
  git_folder(ws / "real" / "linked.git", "[include]\n\tpath = ../../shared.gitconfig\n");
  fs::create_directories(ws / "libs" / "linked");
  fs::create_directory_symlink("../../real/linked.git", ws / "libs" / "linked" / ".git");
  git_folder(outside / "away.git", "");
  fs::create_directories(ws / "libs" / "away");
  fs::create_directory_symlink(outside / "away.git", ws / "libs" / "away" / ".git");

  const NestedRepos nested = find_nested_repos(ws);
  ASSERT_EQ(nested.found.size(), 6u);
  GitEntries git;
  ASSERT_EQ(add_workspace_git_entries(ws, nested, git), std::nullopt);
  ASSERT_TRUE(git.listing && git.listing->named);
  const GitNamedPlaces named = *git.listing->named;
  const GitBaseline taken = mark_git_folders(ws, nested, /*entries=*/false, std::move(git.listing));
  const GitBaseline own = mark_git_folders(ws, nested, /*entries=*/false);
  EXPECT_EQ(taken.listed, own.listed);
  EXPECT_EQ(taken.folders, own.folders);
  EXPECT_EQ(taken.cut, own.cut);
  auto marks = [](const GitBaseline& b) {
    std::set<std::string> out;
    for (const FileMark& m : b.step_lists) {
      out.insert(m.path.string() + " " + std::to_string(m.ino) + " " + std::to_string(m.changed.tv_nsec));
    }
    return out;
  };
  EXPECT_EQ(marks(taken), marks(own));
  EXPECT_EQ(marks(own).size(), 1u);
  // Each layout's folder is among them, by the name the listing gives it.
  for (const fs::path& g : {ws / ".git", ws / ".git" / "modules" / "sub", ws / ".git" / "worktrees" / "wt",
                            ws / "libs" / "plain" / ".git", ws / "alias" / "x.git", outside / "far.git",
                            ws / "real" / "linked.git", outside / "away.git"}) {
    EXPECT_TRUE(std::binary_search(own.listed.begin(), own.listed.end(), g)) << g;
  }
  std::vector<fs::path> files;
  const std::vector<fs::path> places = named_by_git_configuration(ws, own.listed, &files);
  EXPECT_EQ(std::set<fs::path>(named.places.begin(), named.places.end()),
            std::set<fs::path>(places.begin(), places.end()));
  EXPECT_EQ(std::set<fs::path>(named.files.begin(), named.files.end()), std::set<fs::path>(files.begin(), files.end()));
  for (const char* p : {".githooks", "libs/sub/subhooks", "libs/plain/tools/watch", "libs/byalias/xhooks", "farhooks",
                        "shared.gitconfig"}) {
    EXPECT_TRUE(std::find(places.begin(), places.end(), ws / p) != places.end()) << p;
  }
}

}  // namespace
}  // namespace brelm::security