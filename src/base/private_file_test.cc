/*
 * Runs the private-file functions against real files in a temporary directory, then judges them by
 * what is left on disk: the content, the permission bits and the names in the directory. The
 * fixture gives each of its tests an empty directory, so a stray temporary shows up as an extra
 * name in the listing. The temporary's name is tested as plain text, without touching the disk.
 * The umask and the SIGPIPE action belong to the whole process, so tests that change them put them
 * back before judging the outcome.
 */
#include "base/private_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "base/process_init.h"
#include "base/test_files.h"

namespace brelm::base {
namespace {

namespace fs = std::filesystem;

class PrivateFileTest : public testing::Test {
 protected:
  static std::string read(const fs::path& p) { return test::read_file(p); }
  // The chmod makes the mode exact whatever the umask was when the file was made. A failed ASSERT
  // here returns from this helper only; the calling test goes on.
  static void write(const fs::path& p, std::string_view content, mode_t mode) {
    test::write_file(p, content);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Lists one level only, hidden names included, so a leftover such as ".s.jsonl.<digits>.tmp"
  // would break an exact comparison.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename());
    return names;
  }

  // Must stay declared before dir_, whose initialiser reads it: members are initialised in
  // declaration order.
  test::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

TEST_F(PrivateFileTest, WritePrivateReplacesWholeFileWithMode0600) {
  const fs::path target = dir_ / "s.jsonl";
  ASSERT_TRUE(write_private(target, "first\n"));
  EXPECT_EQ(read(target), "first\n");
  EXPECT_EQ(mode_of(target), 0600u);

  write(target, "old content that is longer\n", 0644);
  ASSERT_TRUE(write_private(target, std::string(100000, 'x')));
  EXPECT_EQ(read(target), std::string(100000, 'x'));
  EXPECT_EQ(mode_of(target), 0600u);  // the new file is the private temporary
  EXPECT_EQ(entries(), std::set<std::string>{"s.jsonl"});

  // With no bytes the write loop never runs, but the empty temporary is still renamed over the
  // target.
  ASSERT_TRUE(write_private(target, ""));
  EXPECT_EQ(read(target), "");
}

TEST_F(PrivateFileTest, WritePrivateFailuresLeaveNoTemporaryAndTargetUntouched) {
  // The target is a non-empty directory: the temporary is written, the
  // rename fails, the temporary goes away.
  const fs::path target = dir_ / "busy";
  fs::create_directory(target);
  write(target / "keep", "kept", 0600);
  auto r = write_private(target, "data");
  ASSERT_FALSE(r);
  // Only a non-zero code is required, since the point is the cleanup and not which error the
  // rename gives.
  EXPECT_NE(r.error().code, 0);
  EXPECT_EQ(entries(), std::set<std::string>{"busy"});
  EXPECT_EQ(read(target / "keep"), "kept");

  // The directory does not exist: nothing can be created.
  auto missing = write_private(dir_ / "nope" / "s.jsonl", "data");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_EQ(missing.error().message, "No such file or directory");

  // The explicit length 3 keeps the NUL; built from the bare literal, the string would end at "a".
  // Passed on as a C string the path would also be cut there and name another file, hence EINVAL
  // before any system call.
  auto nul = write_private(fs::path(std::string("a\0b", 3)), "data");
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().code, EINVAL);
}

TEST(PrivateTempPath, SiblingHiddenNameWithUuidDigits) {
  const Uuid id = *parse_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8");
  const std::string hex = "67e5504410b1426f9247bb680e5fe0c8";
  struct Case {
    std::string path;
    std::string temp;
  };
  // "/d/sub/." loses "/." and becomes "/d/sub", so its base name is "sub". "/d/.." and "/" have no
  // usable last component, so ".log." is appended to the whole path. The lone byte 0xFF is invalid
  // UTF-8 and turns into the three bytes of U+FFFD.
  const Case cases[] = {
      {"/d/s.jsonl", "/d/.s.jsonl." + hex + ".tmp"},
      {"s.jsonl", ".s.jsonl." + hex + ".tmp"},
      {"/d/sub/", "/d/.sub." + hex + ".tmp"},
      {"/d/sub/.", "/d/.sub." + hex + ".tmp"},
      {"/d/..", "/d/../.log." + hex + ".tmp"},
      {"/", "/.log." + hex + ".tmp"},
      {"/d/a\xFF", "/d/.a\xEF\xBF\xBD." + hex + ".tmp"},
  };
  for (const Case& c : cases) EXPECT_EQ(private_temp_path(c.path, id).native(), c.temp) << c.path;

  // A fresh name: ".x." + 32 lower-case hex digits of a v4 UUID + ".tmp".
  const std::string random = private_temp_path("/d/x", Uuid::new_v4()).filename();
  ASSERT_EQ(random.size(), 3 + 32 + 4) << random;
  EXPECT_TRUE(random.starts_with(".x.") && random.ends_with(".tmp")) << random;
  const std::string digits = random.substr(3, 32);
  EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos) << random;
  // Without hyphens the groups start at 0, 8, 12, 16 and 20: digit 12 is the version, and digit 16
  // holds the variant bits 10xx, so it is 8, 9, a or b.
  EXPECT_EQ(digits[12], '4') << random;
  EXPECT_NE(std::string_view("89ab").find(digits[16]), std::string_view::npos) << random;
}

TEST_F(PrivateFileTest, OpenAppendPrivateCreatesAndHealsModes) {
  struct Case {
    const char* name;
    std::optional<mode_t> existing;  // nullopt: no file yet
    mode_t after;
  };
  // The mode is narrowed when mode & 077 is non-zero: 0620 leaves 020 and is healed, 0700 leaves 0
  // and is kept.
  const Case cases[] = {
      {"new", std::nullopt, 0600},
      {"open", 0644, 0600},
      {"group-only", 0620, 0600},
      {"private", 0600, 0600},
      {"owner-exec", 0700, 0700},  // no group/other bits: left alone
  };
  for (const Case& c : cases) {
    const fs::path p = dir_ / c.name;
    if (c.existing) write(p, "abc", *c.existing);
    auto r = open_append_private(p);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_FALSE(r->heal_failure) << c.name;
    EXPECT_EQ(mode_of(p), c.after) << c.name;
    EXPECT_NE(::fcntl(r->fd.get(), F_GETFD) & FD_CLOEXEC, 0) << c.name;
    ASSERT_EQ(::write(r->fd.get(), "de", 2), 2) << c.name;
    // "abcde" shows that opening neither truncates the file nor starts writing at its beginning.
    EXPECT_EQ(read(p), c.existing ? "abcde" : "de") << c.name;
  }
}

TEST_F(PrivateFileTest, OpenAppendPrivateAppendsAfterOtherWriters) {
  const fs::path p = dir_ / "log";
  auto r = open_append_private(p);
  ASSERT_TRUE(r);
  // The unnamed stream is closed at the end of this statement, so "one\n" is in the file before
  // the next write. Without O_APPEND the descriptor would still be at offset 0, and "two\n" would
  // overwrite those four bytes.
  std::ofstream(p, std::ios::binary | std::ios::app) << "one\n";
  ASSERT_EQ(::write(r->fd.get(), "two\n", 4), 4);
  EXPECT_EQ(read(p), "one\ntwo\n");
}

TEST_F(PrivateFileTest, OpenAppendPrivateErrors) {
  auto missing = open_append_private(dir_ / "no" / "such");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  auto nul = open_append_private(fs::path(std::string("x\0y", 3)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().code, EINVAL);
}

TEST_F(PrivateFileTest, ReplaceFileWithFixedTemporaryName) {
  const fs::path target = dir_ / "settings.yaml";
  const fs::path temp = dir_ / "settings.yaml.tmp";
  write(target, "old: 1\n", 0600);
  write(temp, "stale leftover from a crash, longer than the new text\n", 0600);

  // The default options are not exclusive, so the stale temporary is unlinked and a new one
  // created in its place.
  ASSERT_TRUE(replace_file(target, temp, "new: 2\n"));
  EXPECT_EQ(read(target), "new: 2\n");
  EXPECT_EQ(entries(), std::set<std::string>{"settings.yaml"});

  // Exclusive: an existing temporary is someone else's; it is neither used
  // nor removed.
  write(temp, "other writer", 0600);
  auto r = replace_file(target, temp, "x", ReplaceOptions{.exclusive = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, ReplaceStep::kCreate);
  EXPECT_EQ(r.error().code, EEXIST);
  EXPECT_EQ(read(temp), "other writer");
  EXPECT_EQ(read(target), "new: 2\n");
}

TEST_F(PrivateFileTest, ReplaceFileRenameFailureRemovesTemporary) {
  const fs::path target = dir_ / "d";
  fs::create_directory(target);
  write(target / "f", "", 0600);
  auto r = replace_file(target, dir_ / "d.tmp", "x", ReplaceOptions{.mode = 0644, .sync = false});
  ASSERT_FALSE(r);
  // The step tells that the create, write and close had succeeded, so a temporary did exist and
  // had to be removed.
  EXPECT_EQ(r.error().step, ReplaceStep::kRename);
  EXPECT_EQ(entries(), std::set<std::string>{"d"});
}

TEST_F(PrivateFileTest, ReplaceFileNeverTrustsAnExistingTemporary) {
  // What a crash or another user left under the temporary's name must lend
  // the result neither its mode nor its link.
  enum class Left { kNothing, kStaleFile, kLinkToFile, kDanglingLink };
  struct Case {
    const char* name;
    Left left;
    mode_t mode;
  };
  const Case cases[] = {
      {"fresh", Left::kNothing, 0600},
      {"stale 0644 file", Left::kStaleFile, 0600},
      {"link to a file", Left::kLinkToFile, 0600},
      {"dangling link", Left::kDanglingLink, 0600},
      // Exactly the mode asked for: the umask does not narrow it.
      {"wider mode under a strict umask", Left::kNothing, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory per case, so that nothing left under the temporary's name reaches the next one.
    test::TempDir tmp;
    const fs::path target = tmp.path() / "secret.yaml";
    const fs::path temp = tmp.path() / "secret.yaml.tmp";
    const fs::path elsewhere = tmp.path() / "elsewhere";
    write(target, "old\n", 0600);
    write(elsewhere, "untouched\n", 0644);
    switch (c.left) {
      case Left::kNothing: break;
      case Left::kStaleFile: write(temp, "stale leftover, longer than the new text\n", 0644); break;
      case Left::kLinkToFile: fs::create_symlink(elsewhere, temp); break;
      case Left::kDanglingLink: fs::create_symlink(tmp.path() / "nowhere", temp); break;
    }
    // Under 077 a create with 0644 yields 0600; the later fchmod brings back 0644. The old mask
    // returns before the ASSERT below, which would otherwise leave the test with the strict mask
    // still set.
    const mode_t old_mask = ::umask(077);
    auto r = replace_file(target, temp, "token: s3cr3t\n", ReplaceOptions{.mode = c.mode});
    ::umask(old_mask);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(read(target), "token: s3cr3t\n");
    // A rename moves a link itself, so writing through a planted link would have turned the target
    // into that link.
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(mode_of(target), c.mode);
    // symlink_status does not follow links, so even a dangling link left here would count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
    EXPECT_EQ(read(elsewhere), "untouched\n");
    EXPECT_EQ(mode_of(elsewhere), 0644u);
    // Creating through the dangling link would have made this file.
    EXPECT_FALSE(fs::exists(tmp.path() / "nowhere"));
  }
}

TEST_F(PrivateFileTest, ReplaceFileModeIgnoresTheMask) {
  // The umask would strip every bit the replaced file had beyond 0700.
  const mode_t old_mask = ::umask(077);
  const fs::path target = dir_ / "run.sh";
  write(target, "old", 0755);
  auto r = replace_file(target, dir_ / ".run.sh.tmp", "new",
                        ReplaceOptions{.mode = 0755, .exclusive = true});
  ::umask(old_mask);
  ASSERT_TRUE(r);
  EXPECT_EQ(read(target), "new");
  EXPECT_EQ(mode_of(target), 0755u);
  EXPECT_EQ(entries(), std::set<std::string>{"run.sh"});
}

TEST(ProcessInit, SetsMaskAndIgnoresSigpipe) {
  struct sigaction old_action;
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &old_action), 0);
  // Starts from a mask other than 077, so the check below cannot pass on an inherited value.
  const mode_t old_mask = ::umask(022);

  init_process();
  // The umask can only be read by setting it: this call returns the mask init_process() left and
  // restores the old one. The sigaction call below does the same for SIGPIPE.
  const mode_t mask = ::umask(old_mask);
  struct sigaction now;
  ASSERT_EQ(::sigaction(SIGPIPE, &old_action, &now), 0);

  EXPECT_EQ(mask, 077u);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
}

}  // namespace
}  // namespace brelm::base
