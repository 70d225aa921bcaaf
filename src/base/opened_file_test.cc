#include "base/opened_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/test_files.h"

namespace brelm::base {
namespace {

namespace fs = std::filesystem;

// Each case runs twice: through openat2 and /proc/self/fd, and walked one
// component at a time as on a system without them.
class OpenFile : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    detail::set_component_walk(GetParam());
    top = fs::canonical(tmp.path());
    tmp.write("ws/a.txt", "a");
    tmp.write("ws/sub/b.txt", "b");
    tmp.write("other/c.txt", "c");
    fs::create_symlink("a.txt", top / "ws" / "rel");
    fs::create_symlink(top / "other" / "c.txt", top / "ws" / "abs");
    fs::create_directory_symlink(top / "other", top / "ws" / "dirlink");
    fs::create_symlink("rel", top / "ws" / "chain");
    fs::create_symlink("missing", top / "ws" / "dangling");
    fs::create_symlink("loop", top / "ws" / "loop");
    fs::create_symlink("/proc/self/environ", top / "ws" / "env");
    fs::create_symlink("/proc/self/root" + (top / "other" / "c.txt").string(), top / "ws" / "magic");
    fs::create_symlink("/proc/self/fd/0", top / "ws" / "fd");
    fs::create_directory_symlink("..", top / "ws" / "sub" / "up");
    ASSERT_EQ(::mkfifo((top / "ws" / "fifo").c_str(), 0600), 0);
  }
  void TearDown() override { detail::set_component_walk(false); }

  test::TempDir tmp;
  fs::path top;
};

TEST_P(OpenFile, ReportsWhereTheFileReallyIsOrWhyItCannotBeOpened) {
  struct Case {
    std::string path;  // below <top>/ws
    OpenKind kind;
    std::optional<std::string> real;  // below <top>; nullopt: fails with `err`
    int err;
  };
  const Case cases[] = {
      {"a.txt", OpenKind::kRead, "ws/a.txt", 0},
      {"rel", OpenKind::kRead, "ws/a.txt", 0},
      {"chain", OpenKind::kRead, "ws/a.txt", 0},
      {"abs", OpenKind::kRead, "other/c.txt", 0},
      {"dirlink/c.txt", OpenKind::kRead, "other/c.txt", 0},
      // ".." after a link climbs from where the link led.
      {"dirlink/../ws/a.txt", OpenKind::kRead, "ws/a.txt", 0},
      {"sub/up/a.txt", OpenKind::kRead, "ws/a.txt", 0},
      {"dirlink", OpenKind::kDirectory, "other", 0},
      {"sub/./b.txt", OpenKind::kRead, "ws/sub/b.txt", 0},
      {"a.txt", OpenKind::kDirectory, std::nullopt, ENOTDIR},
      {"dangling", OpenKind::kRead, std::nullopt, ENOENT},
      {"loop", OpenKind::kRead, std::nullopt, ELOOP},
      // A process's root and descriptors lead anywhere: never followed.
      {"magic", OpenKind::kRead, std::nullopt, ELOOP},
      {"fd", OpenKind::kRead, std::nullopt, ELOOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto opened = open_file((top / "ws" / c.path).string(), c.kind);
    if (c.real) {
      ASSERT_TRUE(opened) << opened.error().message;
      EXPECT_EQ(opened->real_path, (top / *c.real).string());
      EXPECT_FALSE(opened->on_proc);
      struct stat st {};
      ASSERT_EQ(::stat((top / *c.real).c_str(), &st), 0);
      EXPECT_EQ(opened->st.st_ino, st.st_ino);
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().code, c.err);
    }
  }
  // Relative to a folder, by its descriptor.
  auto dir = open_file((top / "ws").string(), OpenKind::kDirectory);
  ASSERT_TRUE(dir);
  for (const auto& [name, real] : {std::pair{"dirlink/c.txt", "other/c.txt"}, std::pair{"sub/../a.txt", "ws/a.txt"}}) {
    auto rel = open_file_at(dir->fd.get(), dir->real_path, name);
    ASSERT_TRUE(rel) << rel.error().message;
    EXPECT_EQ(rel->real_path, (top / real).string()) << name;
  }
}

TEST_P(OpenFile, ProcFilesAndFifosAreOpenedForWhatTheyAre) {
  auto env = open_file((top / "ws" / "env").string());
  ASSERT_TRUE(env) << env.error().message;
  EXPECT_TRUE(env->on_proc);
  EXPECT_EQ(env->real_path, "/proc/" + std::to_string(::getpid()) + "/environ");
  for (std::string spelling : {"/proc/thread-self/environ", "/proc/self/./environ"}) {
    auto other = open_file(spelling);
    ASSERT_TRUE(other) << spelling;
    EXPECT_TRUE(other->on_proc) << spelling;
    EXPECT_TRUE(other->real_path.starts_with("/proc/")) << other->real_path;
  }
  // No writer: an open that waited for one would hang here.
  auto fifo = open_file((top / "ws" / "fifo").string());
  ASSERT_TRUE(fifo) << fifo.error().message;
  EXPECT_TRUE(S_ISFIFO(fifo->st.st_mode));
}

INSTANTIATE_TEST_SUITE_P(Ways, OpenFile, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walked" : "Openat2"; });

TEST(PlaceSet, HoldsWhatLiesUnderARootAndARootUnderAnotherName) {
  test::TempDir tmp;
  const fs::path top = fs::canonical(tmp.path());
  tmp.write("home/.ssh/id", "k");
  tmp.write("home/secret", "s");
  tmp.write("home/.sshx", "x");
  tmp.write("ws/plain", "p");
  ASSERT_EQ(::link((top / "home" / "secret").c_str(), (top / "ws" / "hard").c_str()), 0);
  const PlaceSet places({top / "home" / ".ssh", top / "home" / "secret", top / "absent"});
  auto held = [&](const std::string& rel) {
    auto f = open_file((top / rel).string());
    EXPECT_TRUE(f) << rel;
    return f && places.holds(*f);
  };
  EXPECT_TRUE(held("home/.ssh/id"));
  EXPECT_TRUE(held("home/secret"));
  EXPECT_TRUE(held("ws/hard"));  // the secret file under another name
  EXPECT_FALSE(held("home/.sshx"));
  EXPECT_FALSE(held("ws/plain"));
  EXPECT_TRUE(places.holds_path((top / "absent" / "x").string()));
  EXPECT_TRUE(PlaceSet({"/"}).holds_path("/anything"));
}

// A hard link is the file it names under another name: one to a file deep
// in a place's folder is held wherever it lies; twins elsewhere are not.
TEST(PlaceSet, HoldsAHardLinkToAnyFileBelowAFolder) {
  test::TempDir tmp;
  const fs::path top = fs::canonical(tmp.path());
  tmp.write("home/.ssh/id_rsa", "k");
  tmp.write("home/.aws/deep/er/credentials", "c");
  tmp.write("home/.aws/deep/er/config", "c");
  tmp.write("home/.ssh/known_hosts", "h");
  tmp.write("ws/one.txt", "1");
  auto link = [&](const std::string& from, const std::string& to) {
    ASSERT_EQ(::link((top / from).c_str(), (top / to).c_str()), 0) << to;
  };
  link("home/.ssh/id_rsa", "ws/key.txt");
  link("home/.aws/deep/er/credentials", "ws/creds.txt");
  link("ws/one.txt", "ws/twin.txt");
  const PlaceSet places({top / "home" / ".ssh", top / "home" / ".aws"});
  auto held = [&](const std::string& rel, std::string_view except = {}) {
    auto f = open_file((top / rel).string());
    EXPECT_TRUE(f) << rel;
    return f && (except.empty() ? places.holds(*f) : places.holds(*f, except));
  };
  EXPECT_TRUE(held("ws/key.txt"));
  EXPECT_TRUE(held("ws/creds.txt"));
  EXPECT_FALSE(held("ws/twin.txt"));
  EXPECT_FALSE(held("ws/one.txt"));
  // A place that holds the workspace is left out by identity too.
  EXPECT_FALSE(held("ws/key.txt", (top / "home" / ".ssh" / "project").string()));
  EXPECT_TRUE(held("ws/creds.txt", (top / "home" / ".ssh" / "project").string()));
  struct stat st {};
  ASSERT_EQ(::stat((top / "ws" / "key.txt").c_str(), &st), 0);
  EXPECT_TRUE(places.holds_identity(st));
  // A PlaceSet made later over the same folder shares what was indexed.
  EXPECT_TRUE(PlaceSet({top / "home" / ".ssh"}).holds_identity(st));
  // Names made after the folder was read: a link to a place's file that
  // had one name then is held; a new twin elsewhere is not.
  tmp.write("ws/two.txt", "2");
  link("home/.ssh/known_hosts", "ws/hosts.txt");
  link("home/.aws/deep/er/config", "ws/config.txt");
  link("ws/two.txt", "ws/twin2.txt");
  EXPECT_TRUE(held("ws/hosts.txt"));
  EXPECT_TRUE(held("ws/config.txt"));
  EXPECT_FALSE(held("ws/twin2.txt"));
}

// The process keeps the indexes of a bounded number of folders and starts
// over past the bound: the place set whose folder comes at that moment
// knows the folder's linked files as every other does (its index was
// taken from the map being cleared: a use after free).
TEST(PlaceSet, KnowsTheLinkedFilesOfTheFolderThatStartsTheKeptIndexesOver) {
  test::TempDir tmp;
  const fs::path top = fs::canonical(tmp.path());
  tmp.write("secret", "s");
  const fs::path secret = top / "secret";
  int wrong = 0;
  // More new folders than the process keeps indexes of.
  for (int i = 0; i < 1100; ++i) {
    const fs::path folder = top / ("f" + std::to_string(i));
    fs::create_directory(folder);
    ASSERT_EQ(::link(secret.c_str(), (folder / "key").c_str()), 0) << i;
    struct stat st {};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    if (!PlaceSet({folder}).holds_identity(st)) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
}

// Sessions and requests build their place sets and ask about linked files
// from many threads at once: the one index of a folder is built once and
// every answer is right.
TEST(PlaceSetStress, ThreadsBuildAndAskOneFolderIndexAtOnce) {
  test::TempDir tmp;
  const fs::path top = fs::canonical(tmp.path());
  for (int i = 0; i < 50; ++i) tmp.write("home/.ssh/k" + std::to_string(i), "k");
  tmp.write("ws/a.txt", "a");
  ASSERT_EQ(::link((top / "home" / ".ssh" / "k7").c_str(), (top / "ws" / "key").c_str()), 0);
  ASSERT_EQ(::link((top / "ws" / "a.txt").c_str(), (top / "ws" / "twin").c_str()), 0);
  struct stat key {}, twin {};
  ASSERT_EQ(::stat((top / "ws" / "key").c_str(), &key), 0);
  ASSERT_EQ(::stat((top / "ws" / "twin").c_str(), &twin), 0);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Names made while they ask: each is held as soon as it is there.
  threads.emplace_back([&] {
    for (int k = 10; k < 30; ++k) {
      const fs::path late = top / "ws" / ("late" + std::to_string(k));
      struct stat st {};
      if (::link((top / "home" / ".ssh" / ("k" + std::to_string(k))).c_str(), late.c_str()) != 0 ||
          ::stat(late.c_str(), &st) != 0 || !PlaceSet({top / "home" / ".ssh"}).holds_identity(st)) {
        ++wrong;
      }
    }
  });
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int n = 0; n < 50; ++n) {
        const PlaceSet places({top / "home" / ".ssh", top / "home" / "other"});
        if (!places.holds_identity(key) || places.holds_identity(twin)) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace brelm::base
