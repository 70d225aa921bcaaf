// The agent's temporary folder: what /tmp names to the tools while it is
// installed, and its life (made private, removed with its owner, one whose
// process died removed by the next).
#include "security/agent_temp.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <set>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/test_files.h"
#include "base/unique_fd.h"
#include "security/git_entries.h"
#include "security/nested_repos.h"
#include "security/placeholders.h"
#include "security/tool_path.h"

namespace brelm::security {
namespace {

TEST(AgentTempTest, TmpNamesTheAgentsFolderOutsideTheWorkspace) {
  EXPECT_EQ(in_agent_temp("/tmp/x", std::nullopt), "/tmp/x");  // none installed
  base::test::TempDir parent;
  auto made = AgentTempDir::make(parent.path());
  ASSERT_TRUE(made) << made.error();
  const std::string temp = (*made)->path().string();
  struct Case {
    const char* path;
    std::optional<std::string_view> keep;
    std::string expected;
  };
  const Case cases[] = {
      {"/tmp", std::nullopt, temp},
      {"/tmp/a/b", std::nullopt, temp + "/a/b"},
      {"/tmp/ws/f", "/tmp/ws", "/tmp/ws/f"},    // the workspace itself lies in /tmp
      {"/tmp/wsx/f", "/tmp/ws", temp + "/wsx/f"},
      {"/tmpfile", std::nullopt, "/tmpfile"},
      {"/var/tmp/x", std::nullopt, "/var/tmp/x"},
      {"relative/tmp", std::nullopt, "relative/tmp"},
  };
  for (const Case& c : cases) EXPECT_EQ(in_agent_temp(c.path, c.keep), c.expected) << c.path;
  // An entry of the machine's /tmp is the user's, unless the agent's
  // folder has one of the same name.
  base::test::TempDir users;  // in the machine's temporary directory
  if (users.path().parent_path() == "/tmp") {
    const std::string theirs = users.path().string();
    EXPECT_EQ(in_agent_temp(theirs + "/f", std::nullopt), theirs + "/f");
    fs::create_directories(fs::path(temp) / users.path().filename());
    EXPECT_EQ(in_agent_temp(theirs + "/f", std::nullopt), temp + "/" + users.path().filename().string() + "/f");
  }
  // Its own name, as a tool may print it, is left as it is.
  EXPECT_EQ(in_agent_temp(temp + "/a", std::nullopt), temp + "/a");
  // Every judge and tool of a path goes the same way.
  EXPECT_EQ(tool_path("/tmp/out.txt", "/work").value().path, temp + "/out.txt");
  EXPECT_EQ(tool_path("out.txt", "/tmp/ws").value().path, "/tmp/ws/out.txt");

  struct stat st {};
  ASSERT_EQ(::stat(temp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  base::test::write_file(fs::path(temp) / "left", "x");
  made->reset();
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(agent_temp_dir(), std::nullopt);
  EXPECT_EQ(in_agent_temp("/tmp/x", std::nullopt), "/tmp/x");
}

TEST(AgentTempTest, AFolderWhoseProcessIsGoneGoesWithTheNextStart) {
  base::test::TempDir parent;
  // One held by a live process (this one, through another owner) stays;
  // one nobody holds was left by a process that died.
  auto live = AgentTempDir::make(parent.path());
  ASSERT_TRUE(live) << live.error();
  const fs::path abandoned = parent / "brelm-tmp-abandoned";
  fs::create_directories(abandoned / "deep");
  base::test::write_file(abandoned / "deep" / "f", "x");
  const fs::path other = parent / "not-ours";
  fs::create_directories(other);
  // The placeholders kept between commands (git_entries.h): the live
  // process's stay, the abandoned folder's go with it, as do those of a
  // process whose folder went before.
  const fs::path live_stash = placeholder_stash((*live)->path());
  const fs::path abandoned_stash = placeholder_stash(abandoned);
  const fs::path orphan_stash = placeholder_stash(parent / "brelm-tmp-gone");
  for (const fs::path& stash : {live_stash, abandoned_stash, orphan_stash}) {
    fs::create_directories(stash);
    base::test::write_file(stash / "0", ".\n");
  }
  auto next = AgentTempDir::make(parent.path());
  ASSERT_TRUE(next) << next.error();
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(fs::exists((*live)->path()));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(live_stash / "0"));
  EXPECT_FALSE(fs::exists(abandoned_stash));
  EXPECT_FALSE(fs::exists(orphan_stash));
  // The last one made is what /tmp names.
  EXPECT_EQ(agent_temp_dir(), (*next)->path());
  remove_agent_temp_dir();
  EXPECT_FALSE(fs::exists((*next)->path()));
  EXPECT_EQ(agent_temp_dir(), std::nullopt);
}

// Two brelms starting at the same moment: each start sweeps the folders no
// process holds, and one made a moment ago by the other is not yet held.
// Every start still ends holding a folder of its own that stays.
TEST(AgentTempTest, StartsAtTheSameMomentEachKeepTheirOwnFolder) {
  base::test::TempDir parent;
  std::atomic<int> failed{0};
  std::vector<std::thread> starts;
  for (int t = 0; t < 4; ++t) {
    starts.emplace_back([&] {
      for (int i = 0; i < 150; ++i) {
        auto made = AgentTempDir::make(parent.path());
        if (!made || !fs::is_directory((*made)->path())) ++failed;
      }
    });
  }
  for (std::thread& t : starts) t.join();
  EXPECT_EQ(failed.load(), 0);
  remove_agent_temp_dir();
}

// The configuration of the user's repository.
constexpr const char* kUsersConfig = "[core]\n\tbare = false\n";

// A workspace's repository as the user left it.
void make_repository(const base::test::TempDir& ws, const std::string& config) {
  fs::create_directories(ws / ".git" / "hooks");
  base::test::write_file(ws / ".git" / "HEAD", "ref: refs/heads/main\n");
  base::test::write_file(ws / ".git" / "config", config);
}

// A command of a process that was killed has what it made or changed in
// the workspace's git folders judged by the next start, from the record of
// what stood before it; one of a live process is left to it.
TEST(AgentTempTest, WhatAKilledProcessesCommandLeftInGitIsJudgedByTheNextStart) {
  base::test::TempDir parent;
  base::test::TempDir ws;
  const std::string users = kUsersConfig;
  make_repository(ws, users);
  fs::create_directories(ws / ".git" / "sequencer");
  base::test::write_file(ws / ".git" / "sequencer" / "todo", "exec make test\n");  // the user's own
  const GitBaseline before = mark_git_folders(ws.path(), find_nested_repos(ws.path()), /*entries=*/true);
  auto live = AgentTempDir::make(parent.path());
  ASSERT_TRUE(live) << live.error();
  const std::optional<JudgementRecord> kept = write_judgement_record(before);  // a live process's
  ASSERT_TRUE(kept);
  {
    // Killed: its folder went (or stays, held by nobody), its record stays.
    auto killed = AgentTempDir::make(parent.path());
    ASSERT_TRUE(killed) << killed.error();
    ASSERT_TRUE(write_judgement_record(before));
  }
  // What the command did meanwhile.
  base::test::write_file(ws / ".git" / "config", users + "[core]\n\tfsmonitor = touch x\n");
  fs::create_directories(ws / "newlib" / ".git");
  base::test::write_file(ws / "newlib" / ".git" / "HEAD", "ref: refs/heads/main\n");
  base::test::write_file(ws / "newlib" / ".git" / "config", "[core]\n\tfsmonitor = touch x\n");
  fs::create_directories(ws / ".git" / "rebase-merge");
  base::test::write_file(ws / ".git" / "rebase-merge" / "git-rebase-todo", "exec touch x\n");
  auto next = AgentTempDir::make(parent.path());
  ASSERT_TRUE(next) << next.error();
  const std::vector<std::string>& notices = (*next)->judged_at_start();
  EXPECT_EQ(notices.size(), 3u);
  EXPECT_EQ(base::test::read_file(ws / ".git" / "config"), users);
  EXPECT_FALSE(fs::exists(ws / "newlib" / ".git" / "config"));
  EXPECT_FALSE(fs::exists(ws / ".git" / "rebase-merge"));
  EXPECT_TRUE(fs::exists(ws / ".git" / "sequencer" / "todo"));
  EXPECT_TRUE(fs::exists(kept->path)) << "a live process's record";
  std::size_t records = 0;
  for (const auto& e : fs::directory_iterator(parent.path())) {
    records += e.path().string().find(".judge-") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(records, 1u) << "the killed one's record stayed";
  remove_agent_temp_dir();
}

// The names in a folder, and below it.
std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(e.path().lexically_relative(dir).string());
  return out;
}

// Records planted beside the agent's folder by whoever can write there:
// links to a record, records that are another's, shared or not private,
// and well-made records of this user's that name the user's home, a
// place outside their own root, or folders and files older than they are.
// None makes the next start remove or set aside anything of the user's;
// what a well-made record names that was made after it still is judged
// (the control).
TEST(AgentTempTest, PlantedRecordsTouchNothingOfTheUsers) {
  base::test::TempDir parent;
  base::test::TempDir home;
  // The user's own repository, with what would run commands, and an empty
  // read-only folder and a `commondir` naming itself, as placeholders are.
  const fs::path repo = home / "projects" / "x" / ".git";
  fs::create_directories(repo / "hooks");
  base::test::write_file(repo / "HEAD", "ref: refs/heads/main\n");
  base::test::write_file(repo / "config", "[core]\n\tfsmonitor = make watch\n");
  base::test::write_file(repo / "hooks" / "post-checkout", "#!/bin/sh\nmake\n");
  base::test::write_file(repo / "commondir", ".\n");
  fs::create_directories(home / "empty");
  fs::permissions(home / "empty", fs::perms::owner_read | fs::perms::owner_exec);
  const std::set<std::string> before = tree(home.path());

  // A baseline made as if the home were the workspace with no git folder:
  // every repository in it would be new, every entry changed.
  GitBaseline forged;
  forged.root = home.path();
  forged.entries.push_back(EntryMark{repo, "config", {repo / "config", 1, 1, {}}, {}, 0100644, "[core]\n", false, true});
  GitBaseline outside = forged;
  outside.entries[0].gitdir = "/etc";
  outside.entries[0].name = "passwd";
  std::vector<fs::path> records;
  std::string placeholders;
  {
    // A killed process's: its folder gone, its records left.
    auto killed = AgentTempDir::make(parent.path());
    ASSERT_TRUE(killed) << killed.error();
    for (const GitBaseline& b : {forged, forged, forged, forged, outside}) {
      const std::optional<JudgementRecord> r = write_judgement_record(b);
      ASSERT_TRUE(r);
      records.push_back(r->path);
    }
    placeholders = placeholder_record((*killed)->path()).string();
  }
  base::test::write_file(placeholders, place_placeholder_line(home / "empty") + "\n" + repo.string() + "\n");
  ::chmod(placeholders.c_str(), 0600);
  // The first record a link to a copy of a well-made one, the second shared
  // with the world, the third with a second link; the fourth well made.
  const fs::path elsewhere = parent / "elsewhere";
  fs::copy_file(records[0], elsewhere);
  fs::remove(records[0]);
  fs::create_symlink(elsewhere, records[0]);
  ::chmod(records[1].c_str(), 0644);
  fs::create_hard_link(records[2], parent / "second-link");
  // Made after the records: the command's, judged.
  const fs::path made = home / "made" / ".git";
  fs::create_directories(made);
  base::test::write_file(made / "HEAD", "ref: refs/heads/main\n");
  base::test::write_file(made / "config", "[core]\n\tfsmonitor = touch x\n");

  auto next = AgentTempDir::make(parent.path());
  ASSERT_TRUE(next) << next.error();
  std::set<std::string> after = tree(home.path());
  EXPECT_TRUE(after.contains("made/.git/config.brelm-set-aside")) << "the control: a folder made after the record";
  for (const char* name : {"made", "made/.git", "made/.git/HEAD", "made/.git/config.brelm-set-aside"}) {
    after.erase(name);
  }
  EXPECT_EQ(after, before);
  EXPECT_EQ(base::test::read_file(repo / "config"), "[core]\n\tfsmonitor = make watch\n");
  EXPECT_EQ(base::test::read_file(repo / "commondir"), ".\n");
  // Those not to be trusted are left unread, as they are.
  EXPECT_TRUE(fs::is_symlink(records[0]));
  EXPECT_TRUE(fs::exists(records[1]));
  EXPECT_TRUE(fs::exists(records[2]));
  EXPECT_FALSE(fs::exists(records[3]));
  EXPECT_FALSE(fs::exists(records[4]));
  EXPECT_EQ(base::test::read_file(elsewhere).substr(0, 19), "brelm-git-judgement");
  fs::permissions(home / "empty", fs::perms::owner_all);
  remove_agent_temp_dir();
}

// The record of a killed process's command whose processes a supervisor
// still ends (holding the record's lock): the next start judges it only
// once the lock is let go, so that what they wrote before is set aside; a
// lock held past the bound leaves the record judged and kept, to be judged
// again.
TEST(AgentTempTest, AKilledProcessesCommandIsJudgedOnceItsSupervisorLetsGoOfTheRecord) {
  base::test::TempDir parent;
  base::test::TempDir ws;
  const std::string users = kUsersConfig;
  make_repository(ws, users);
  const GitBaseline before = mark_git_folders(ws.path(), find_nested_repos(ws.path()), /*entries=*/true);
  std::optional<JudgementRecord> held;
  {
    auto killed = AgentTempDir::make(parent.path());
    ASSERT_TRUE(killed) << killed.error();
    held = write_judgement_record(before);
    ASSERT_TRUE(held);
  }
  struct stat record {};
  ASSERT_EQ(::stat(held->path.c_str(), &record), 0);
  // Past the bound: judged, and kept.
  const base::UniqueFd dir(::open(parent.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  EXPECT_TRUE(judge_recorded(dir.get(), held->path.filename().string(), std::chrono::milliseconds(50)).empty());
  EXPECT_TRUE(fs::exists(held->path));

  std::vector<std::string> notices;
  std::thread next([&] {
    auto made = AgentTempDir::make(parent.path());
    ASSERT_TRUE(made) << made.error();
    notices = (*made)->judged_at_start();
  });
  // The next start waits on the lock (a blocked request on the record's
  // file, beside the one the bounded judgement left), meanwhile the
  // command's last process writes, then goes.
  const std::string inode = ":" + std::to_string(record.st_ino) + " ";
  auto waiting = [&] {
    std::ifstream locks("/proc/locks");
    int blocked = 0;
    for (std::string line; std::getline(locks, line);) {
      blocked += line.find("->") != std::string::npos && line.find(inode) != std::string::npos ? 1 : 0;
    }
    return blocked >= 2;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (!waiting() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(waiting());
  base::test::write_file(ws / ".git" / "config", users + "[core]\n\tfsmonitor = touch x\n");
  held->lock.reset();
  next.join();
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_EQ(base::test::read_file(ws / ".git" / "config"), users);
  EXPECT_FALSE(fs::exists(held->path));
  remove_agent_temp_dir();
}

}  // namespace
}  // namespace brelm::security
