// The watch on the folders the walk for repositories skips: what names a
// repository to judge, what does not, and what it cannot watch.
#include "security/skipped_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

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


// A folder of more files than a listing holds is watched whole: only its
// subfolders are kept. One of more subfolders than that could not be
// listed when the watch came: its subfolders were never watched, so it is
// told at every take, not only at the first, and is blind until it can be
// listed whole.
TEST(SkippedGitWatchTest, AFolderItCouldNotListIsToldAtEveryTakeAndBlindUntilListed) {
  for (const bool folders : {false, true}) {
    SCOPED_TRACE(folders ? "many folders" : "many files");
    base::test::TempDir tmp;
    const fs::path nm = tmp / "node_modules";
    const fs::path big = nm / "big";
    fs::create_directories(big / "b");
    // A bound smaller than brelm's, for the test's sake.
    constexpr std::size_t kBound = 1000;
    for (std::size_t i = 0; i < (folders ? kBound : SkippedGitWatch::kMaxEntriesListed); ++i) {
      const std::string name = (big / ("f" + std::to_string(i))).string();
      const int fd = folders ? ::mkdir(name.c_str(), 0755) : ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << name;
      if (!folders) ::close(fd);
    }
    SkippedGitWatch watch(kBound);
    watch.watch({nm}, /*made=*/false);
    const SkippedGitWatch::Seen first = watch.take();
    fs::create_directories(big / "b" / ".git");
    const SkippedGitWatch::Seen next = watch.take();
    if (!folders) {
      EXPECT_TRUE(first.unseen.empty());
      EXPECT_EQ(next.repos, std::vector<fs::path>{big / "b"});
      EXPECT_TRUE(watch.blind().empty());
      continue;
    }
    EXPECT_EQ(first.unseen, std::vector<fs::path>{big});
    EXPECT_EQ(next.unseen, std::vector<fs::path>{big});
    EXPECT_EQ(watch.blind(), std::vector<fs::path>{big});
    // Listed whole again: no longer blind.
    for (std::size_t i = 0; i < 10; ++i) fs::remove(big / ("f" + std::to_string(i)));
    (void)watch.take();
    EXPECT_TRUE(watch.blind().empty());
  }
}

// Repositories made below a watched folder (deep, and in folders moved in
// whole) while other threads watch and take from several threads at once:
// every one is named by some take, nothing is unseen, nothing races
// (meant to run under ThreadSanitizer too).
TEST(SkippedGitWatchTest, EveryRepositoryMadeWhileOthersWatchAndTakeIsNamed) {
  base::test::TempDir tmp;
  const fs::path nm = tmp / "node_modules";
  const fs::path dist = tmp / "dist";
  fs::create_directories(nm);
  fs::create_directories(dist);
  SkippedGitWatch watch;
  watch.watch({nm}, /*made=*/false);
  std::mutex mu;
  std::set<std::string> named;
  std::set<std::string> unseen;
  auto take = [&] {
    const SkippedGitWatch::Seen seen = watch.take();
    std::lock_guard lock(mu);
    for (const fs::path& r : seen.repos) named.insert(r.string());
    for (const fs::path& u : seen.unseen) unseen.insert(u.string());
  };
  constexpr int kWriters = 3;
  constexpr int kRepos = 40;
  std::atomic<int> writing{kWriters};
  std::vector<std::thread> threads;
  std::vector<std::string> made;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kRepos; ++i) {
      const std::string at = "w" + std::to_string(w) + "/p" + std::to_string(i);
      made.push_back((nm / at / (i % 2 == 0 ? "deep" : "moved")).string());
    }
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRepos; ++i) {
        const fs::path at = nm / ("w" + std::to_string(w)) / ("p" + std::to_string(i));
        if (i % 2 == 0) {
          fs::create_directories(at / "deep" / ".git" / "hooks");
        } else {
          // Made elsewhere whole, then moved in.
          const fs::path aside = tmp / ("aside" + std::to_string(w) + "-" + std::to_string(i));
          fs::create_directories(aside / "moved" / ".git");
          fs::create_directories(at);
          fs::rename(aside / "moved", at / "moved");
        }
      }
      --writing;
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (writing.load() > 0) take();
    });
  }
  threads.emplace_back([&] {
    while (writing.load() > 0) watch.watch({nm, dist}, /*made=*/false);
  });
  for (std::thread& t : threads) t.join();
  take();
  for (const std::string& m : made) EXPECT_TRUE(named.contains(m)) << m;
  EXPECT_TRUE(unseen.empty()) << *unseen.begin();
}
}  // namespace
}  // namespace brelm::security
