// Where the links and hard links around the sensitive places lead: the
// targets of a place's links, the way a path takes through links, and the
// other names of a place's files inside a folder commands write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "base/opened_file.h"
#include "base/test_files.h"
#include "security/linked_names.h"
#include "security/placeholders.h"
#include "security/paths.h"

namespace brelm::security {
namespace {

// A place's links lead to places of their own (a folder's targets walked
// in turn); a link to the home folder or into a place already known adds
// nothing.
TEST(LinkedPlaces, TheTargetsOfAPlacesLinksArePlacesToo) {
  base::test::TempDir tmp;
  const fs::path top = fs::canonical(tmp.path());
  const fs::path home = top / "home";
  tmp.write("home/dotfiles/aws/credentials", "c");
  tmp.write("home/usb/keys/id", "k");
  tmp.write("home/usb/more/id2", "k");
  fs::create_directories(home / ".aws");
  fs::create_directories(home / ".ssh");
  fs::create_symlink(home / "dotfiles" / "aws" / "credentials", home / ".aws" / "credentials");
  fs::create_directory_symlink(home / "usb" / "keys", home / ".ssh" / "keys");
  fs::create_directory_symlink(home / "usb" / "more", home / "usb" / "keys" / "more");  // walked in turn
  fs::create_directory_symlink(home, home / ".ssh" / "home");                            // the home: never
  fs::create_directory_symlink("/", home / ".ssh" / "root");
  fs::create_symlink(home / ".aws" / "credentials", home / ".ssh" / "again");  // leads to one found
  fs::create_symlink(home / "gone", home / ".aws" / "dangling");               // kept for when it is made
  const PlaceLinks links = place_link_targets({home / ".aws", home / ".ssh"}, {home});
  EXPECT_EQ(links.unseen, std::vector<fs::path>{});
  std::vector<fs::path> sorted = links.targets;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<fs::path>{home / "dotfiles" / "aws" / "credentials", home / "gone",
                                           home / "usb" / "keys", home / "usb" / "more"}));
}

// A walk that stops at a bound or cannot read a folder says which folders
// it did not see, and the home holding them is then kept whole; a walk
// that saw everything adds no home.
TEST(LinkedPlaces, AWalkThatDidNotSeeEveryLinkKeepsTheHomeWhole) {
  base::test::TempDir tmp;
  const fs::path top = fs::canonical(tmp.path());
  const fs::path home = top / "home";
  for (int i = 0; i < 5; ++i) tmp.write("home/.mozilla/cache/f" + std::to_string(i), "x");
  tmp.write("home/.mozilla/deep/a/b/c/file", "x");
  tmp.write("home/dotfiles/cookies", "c");
  fs::create_symlink(home / "dotfiles" / "cookies", home / ".mozilla" / "deep" / "a" / "b" / "c" / "cookies");
  const std::vector<fs::path> places = {home / ".mozilla"};
  struct Case {
    LinkWalkBounds bounds;
    bool whole;
  };
  const Case cases[] = {
      {{}, false},                               // everything seen: the link's target only
      {{.max_entries = 4, .max_depth = 64}, true},  // the entry bound
      {{.max_entries = 1000, .max_depth = 2}, true},  // the depth bound
  };
  for (const Case& c : cases) {
    std::vector<fs::path> unseen;
    const std::vector<fs::path> kept = places_with_link_targets(places, {home}, c.bounds, &unseen);
    const bool has_home = std::find(kept.begin(), kept.end(), home) != kept.end();
    const bool has_target = std::find(kept.begin(), kept.end(), home / "dotfiles" / "cookies") != kept.end();
    EXPECT_EQ(has_home, c.whole) << c.bounds.max_entries << "/" << c.bounds.max_depth;
    EXPECT_EQ(unseen.empty(), !c.whole);
    EXPECT_TRUE(has_home || has_target);
  }
  if (::geteuid() != 0) {
    // A folder the walk cannot open (root reads every folder).
    fs::permissions(home / ".mozilla" / "deep", fs::perms::owner_write | fs::perms::owner_exec);
    std::vector<fs::path> unseen;
    const std::vector<fs::path> kept = places_with_link_targets(places, {home}, {}, &unseen);
    fs::permissions(home / ".mozilla" / "deep", fs::perms::owner_all);
    EXPECT_EQ(unseen, std::vector<fs::path>{home / ".mozilla" / "deep"});
    EXPECT_NE(std::find(kept.begin(), kept.end(), home), kept.end());
  }
}

// The folders a walk read tell when a link may have been made since: an
// entry added to one of them, or a missing place made, moves them; a file
// changed inside does not.
TEST(LinkedPlaces, TheFoldersAWalkReadTellWhenALinkWasMadeSince) {
  base::test::TempDir tmp;
  const fs::path top = fs::canonical(tmp.path());
  const fs::path home = top / "home";
  tmp.write("home/.ssh/config", "c");
  tmp.write("home/.mozilla/p/cookies", "c");
  tmp.write("home/dotfiles/creds", "s");
  const std::vector<fs::path> places = {home / ".ssh", home / ".mozilla", home / ".aws"};
  auto walked_now = [&] {
    std::vector<FolderStamp> walked;
    (void)places_with_link_targets(places, {home}, {}, nullptr, &walked);
    return walked;
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    bool moved;
  };
  const Case cases[] = {
      {"nothing", [] {}, false},
      {"a file written", [&] { std::ofstream(home / ".mozilla" / "p" / "cookies") << "more"; }, false},
      {"a link deep in a place", [&] { fs::create_symlink(home / "dotfiles" / "creds", home / ".mozilla" / "p" / "l"); }, true},
      {"a missing place made", [&] { fs::create_directory_symlink(home / "dotfiles", home / ".aws"); }, true},
      {"a folder replaced", [&] {
         fs::rename(home / ".ssh", home / "old-ssh");
         fs::create_directories(home / ".ssh");
       }, true},
  };
  for (const Case& c : cases) {
    const std::vector<FolderStamp> walked = walked_now();
    c.change();
    EXPECT_EQ(folders_moved(walked), c.moved) << c.what;
  }
}

// A path is kept by its written name and by every link on its way, also
// a link made after the places were resolved; a path with no kept entry
// on its way is not.
TEST(LinkedPlaces, TheWayToAPathGoesThroughEveryLink) {
  base::test::TempDir tmp;
  const fs::path top = fs::canonical(tmp.path());
  tmp.write("elsewhere/secret", "s");
  tmp.write("ws/plain", "p");
  fs::create_directories(top / "place");
  fs::create_symlink(top / "elsewhere" / "secret", top / "place" / "late");
  fs::create_symlink("../place/late", top / "ws" / "AGENTS.md");
  fs::create_symlink("plain", top / "ws" / "alias");
  auto kept = [&](const fs::path& p) { return starts_with(p, top / "place"); };
  struct Case {
    fs::path path;
    bool kept;
  };
  const Case cases[] = {
      {top / "place" / "late", true},         // written name
      {top / "ws" / "AGENTS.md", true},       // a link on the way into the place
      {top / "ws" / "sub" / ".." / "AGENTS.md", true},
      {top / "elsewhere" / "secret", false},  // the target itself is the target list's to know
      {top / "ws" / "alias", false},
      {top / "ws" / "plain", false},
  };
  for (const Case& c : cases) EXPECT_EQ(way_reaches(c.path, kept), c.kept) << c.path;
  // A loop of links counts as kept: what it leads to cannot be told.
  fs::create_symlink("b", top / "ws" / "a");
  fs::create_symlink("a", top / "ws" / "b");
  EXPECT_TRUE(way_reaches(top / "ws" / "a", kept));
}

// A place of more files than the old bound still knows its linked files;
// only files with names outside the places are reported, and the names
// found inside a workspace are exactly the other names there (a package
// store's linked files are not among them).
TEST(LinkedPlaces, OtherNamesOfAPlacesFilesAreFoundInTheWorkspace) {
  base::test::TempDir tmp;
  const fs::path top = fs::canonical(tmp.path());
  const fs::path profile = top / "home" / ".mozilla";
  for (int d = 0; d < 30; ++d) {
    fs::create_directories(profile / "cache" / std::to_string(d));
    for (int f = 0; f < 400; ++f) std::ofstream(profile / "cache" / std::to_string(d) / std::to_string(f));
  }
  tmp.write("home/.mozilla/zz/cookies.sqlite", "c");
  tmp.write("home/.ssh/id_rsa", "k");
  tmp.write("home/.ssh/twin_a", "t");
  ASSERT_EQ(::link((profile / "zz" / "cookies.sqlite").c_str(), (top / "ws-cookies").c_str()), 0);
  // Two names, both inside the place: no other name to look for.
  ASSERT_EQ(::link((top / "home" / ".ssh" / "twin_a").c_str(), (top / "home" / ".ssh" / "twin_b").c_str()), 0);
  tmp.write("ws/store/lib.js", "x");
  fs::create_directories(top / "ws" / "node_modules");
  ASSERT_EQ(::link((top / "ws" / "store" / "lib.js").c_str(), (top / "ws" / "node_modules" / "lib.js").c_str()), 0);
  fs::create_directories(top / "ws" / "snap");
  ASSERT_EQ(::link((top / "home" / ".ssh" / "id_rsa").c_str(), (top / "ws" / "snap" / "id_rsa").c_str()), 0);

  const base::PlaceSet places({profile, top / "home" / ".ssh"});
  struct stat st {};
  ASSERT_EQ(::stat((top / "ws-cookies").c_str(), &st), 0);
  EXPECT_TRUE(places.holds_identity(st));  // beyond 10,000 files
  ASSERT_EQ(::stat((top / "ws" / "store" / "lib.js").c_str(), &st), 0);
  EXPECT_FALSE(places.holds_identity(st));
  bool cut = true;
  std::vector<fs::path> out;
  for (const base::LinkedOut& f : places.linked_out(&cut)) out.push_back(f.path);
  std::sort(out.begin(), out.end());
  EXPECT_FALSE(cut);
  EXPECT_EQ(out, (std::vector<fs::path>{profile / "zz" / "cookies.sqlite", top / "home" / ".ssh" / "id_rsa"}));

  LinkedNames names;
  auto found = names.find(top / "ws", places);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, (std::vector<fs::path>{top / "ws" / "snap" / "id_rsa"}));
  // A new name made since is found at the next question (the link count
  // moved); one removed is gone from the answer.
  ASSERT_EQ(::link((top / "home" / ".ssh" / "id_rsa").c_str(), (top / "ws" / "store" / "key").c_str()), 0);
  found = names.find(top / "ws", places);
  ASSERT_TRUE(found);
  std::vector<fs::path> now = *found;
  std::sort(now.begin(), now.end());
  EXPECT_EQ(now, (std::vector<fs::path>{top / "ws" / "snap" / "id_rsa", top / "ws" / "store" / "key"}));
  fs::remove(top / "ws" / "snap" / "id_rsa");
  found = names.find(top / "ws", places);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::vector<fs::path>{top / "ws" / "store" / "key"}));
}

// The homes kept: $HOME first, then the account's own from the user
// database when it differs.
TEST(LinkedPlaces, TheAccountsHomeCountsBesideHome) {
  const std::vector<fs::path> homes = machine_homes();
  ASSERT_FALSE(homes.empty());
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    EXPECT_EQ(homes[0], fs::path(home));
  }
  if (::geteuid() == 0) {
    EXPECT_NE(std::find(homes.begin(), homes.end(), fs::path("/root")), homes.end());
  }
  EXPECT_EQ(std::find(homes.begin(), homes.end(), fs::path("/")), homes.end());
}

// Commands of many sessions plan at once: every thread gets the one
// other name, whether it walked or took what another kept.
TEST(LinkedPlacesStress, ThreadsAskForTheOtherNamesAtOnce) {
  base::test::TempDir tmp;
  const fs::path top = fs::canonical(tmp.path());
  tmp.write("home/.ssh/id_rsa", "k");
  for (int i = 0; i < 20; ++i) tmp.write("ws/d" + std::to_string(i) + "/f", "x");
  ASSERT_EQ(::link((top / "home" / ".ssh" / "id_rsa").c_str(), (top / "ws" / "d7" / "key").c_str()), 0);
  const base::PlaceSet places({top / "home" / ".ssh"});
  LinkedNames names;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int n = 0; n < 50; ++n) {
        auto found = names.find(top / "ws", places);
        if (!found || *found != std::vector<fs::path>{top / "ws" / "d7" / "key"}) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The placeholder of a missing place: what already stands there and is not
// one is left alone; one filled since is the user's and stays; one nobody
// holds any more is gone.
TEST(PlacePlaceholders, OnlyAnEmptyOneOfTheirsIsTakenAndRemoved) {
  base::test::TempDir tmp;
  const fs::path top = fs::canonical(tmp.path());
  base::UniqueFd dir(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  tmp.write("mine/notes", "x");
  tmp.write("netrc", "");
  EXPECT_EQ(PlacePlaceholder::hold(dir.get(), top, "mine", false), nullptr);
  EXPECT_EQ(PlacePlaceholder::hold(dir.get(), top, "netrc", true), nullptr);  // the user's mode
  EXPECT_EQ(base::test::read_file(top / "mine" / "notes"), "x");
  {
    auto folder = PlacePlaceholder::hold(dir.get(), top, ".aws", false);
    auto file = PlacePlaceholder::hold(dir.get(), top, ".npmrc", true);
    ASSERT_TRUE(folder && file);
    EXPECT_TRUE(fs::is_directory(top / ".aws"));
    EXPECT_TRUE(fs::is_regular_file(top / ".npmrc"));
    // Another command takes the same one.
    auto again = PlacePlaceholder::hold(dir.get(), top, ".aws", false);
    ASSERT_TRUE(again);
    folder.reset();
    EXPECT_TRUE(fs::is_directory(top / ".aws")) << "still held";
  }
  EXPECT_FALSE(fs::exists(top / ".aws"));
  EXPECT_FALSE(fs::exists(top / ".npmrc"));
  // A recorded one: removed unless filled since.
  const timespec recorded{};  // the record was made before them all
  {
    auto a = PlacePlaceholder::hold(dir.get(), top, "a", false);
    auto b = PlacePlaceholder::hold(dir.get(), top, "b", false);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(remove_recorded_place_placeholder(place_placeholder_line(top / "a"), recorded), std::optional<bool>(false));
    fs::permissions(top / "b", fs::perms::owner_all);
    tmp.write("b/config", "mine");
  }
  EXPECT_FALSE(fs::exists(top / "a"));
  EXPECT_EQ(remove_recorded_place_placeholder(place_placeholder_line(top / "b"), recorded), std::optional<bool>(true));
  EXPECT_EQ(base::test::read_file(top / "b" / "config"), "mine");
  EXPECT_EQ(remove_recorded_place_placeholder((top / "repo" / ".git").string(), recorded), std::nullopt);
}

// Commands of many sessions stand on one placeholder at once: it is there
// for each while it holds it, and gone once the last lets go.
TEST(PlacePlaceholdersStress, ThreadsHoldAndLetGoAtOnce) {
  base::test::TempDir tmp;
  const fs::path top = fs::canonical(tmp.path());
  base::UniqueFd dir(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 100; ++n) {
        const bool file = t % 2 == 1;
        auto held = PlacePlaceholder::hold(dir.get(), top, file ? "f" : "d", file);
        struct stat st {};
        if (!held || ::fstatat(dir.get(), file ? "f" : "d", &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            (file ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode))) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_FALSE(fs::exists(top / "d"));
  EXPECT_FALSE(fs::exists(top / "f"));
}

}  // namespace
}  // namespace brelm::security
