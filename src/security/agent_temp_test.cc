// The agent's temporary folder: what /tmp names to the tools while it is
// installed, and its life (made private, removed with its owner, one whose
// process died removed by the next).
#include "security/agent_temp.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/test_files.h"
#include "security/git_entries.h"
#include "security/nested_repos.h"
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
  auto next = AgentTempDir::make(parent.path());
  ASSERT_TRUE(next) << next.error();
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(fs::exists((*live)->path()));
  EXPECT_TRUE(fs::exists(other));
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
  EXPECT_TRUE(judge_recorded(held->path, std::chrono::milliseconds(50)).empty());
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
