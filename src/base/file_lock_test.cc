// The advisory lock and the bounded text-file reader: the two file helpers
// every reader and writer of shared or untrusted files goes through.
#include "base/file_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/test_files.h"
#include "base/text_file.h"

namespace brelm::base {
namespace {

namespace fs = std::filesystem;

TEST(FileLockTest, TryAcquireFailsWhileHeldAndSucceedsAfterRelease) {
  test::TempDir tmp;
  const fs::path lock = tmp / "x.lock";
  auto held = FileLock::acquire(lock);
  ASSERT_TRUE(held && *held);
  // flock locks belong to the open file description: a second open in the
  // same process contends like another process would.
  auto second = FileLock::try_acquire(lock);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  held->reset();
  auto third = FileLock::try_acquire(lock);
  ASSERT_TRUE(third);
  EXPECT_TRUE(*third);
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The holder's note: readable while it holds the lock, gone with it.
TEST(FileLockTest, AHolderNotesItsPidUntilItLetsGo) {
  test::TempDir tmp;
  const fs::path lock = tmp / "x.lock";
  auto held = FileLock::try_acquire(lock);
  ASSERT_TRUE(held && *held);
  EXPECT_FALSE(FileLock::holder(lock));
  ASSERT_TRUE((*held)->note_holder());
  EXPECT_EQ(FileLock::holder(lock), static_cast<uint32_t>(::getpid()));
  // Moved, the note goes with the lock, not with the moved-from value.
  std::optional<FileLock> moved = std::move(*held);
  held->reset();
  EXPECT_EQ(FileLock::holder(lock), static_cast<uint32_t>(::getpid()));
  moved.reset();
  EXPECT_FALSE(FileLock::holder(lock));
  EXPECT_EQ(fs::file_size(lock), 0u);
  EXPECT_FALSE(FileLock::holder(tmp / "missing.lock"));
}

TEST(FileLockTest, MissingDirectory) {
  test::TempDir tmp;
  auto blocking = FileLock::acquire(tmp / "no" / "x.lock");
  ASSERT_TRUE(blocking);
  EXPECT_FALSE(*blocking);  // nothing on disk to guard yet
  auto quick = FileLock::try_acquire(tmp / "no" / "x.lock");
  ASSERT_FALSE(quick);
  EXPECT_EQ(quick.error().code, ENOENT);
}

TEST(TextFileTest, RefusesWhatIsNotARegularFileWithoutBlocking) {
  test::TempDir tmp;
  const fs::path fifo = tmp / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, tmp / "link-to-fifo");
  const fs::path regular = tmp.write("regular.yaml", "a: 1\n");
  fs::create_symlink(regular, tmp / "link-to-regular");

  struct Case {
    fs::path path;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {fifo, "not a regular file"},
      {tmp / "link-to-fifo", "not a regular file"},
      {tmp.path(), "not a regular file"},
      {"/dev/null", "not a regular file"},
      {tmp / "link-to-regular", std::nullopt},
      {regular, std::nullopt},
  };
  for (const auto& c : cases) {
    auto text = read_text_file(c.path, 1024);
    if (c.error) {
      ASSERT_FALSE(text) << c.path;
      EXPECT_EQ(text.error().message, *c.error) << c.path;
    } else {
      ASSERT_TRUE(text) << c.path << ": " << text.error().message;
      EXPECT_EQ(*text, "a: 1\n");
    }
  }
}

TEST(TextFileTest, SizeAndEncodingLimits) {
  test::TempDir tmp;
  auto big = read_text_file(tmp.write("big", std::string(11, 'x')), 10);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "file larger than 10 bytes");
  EXPECT_EQ(big.error().code, EFBIG);
  EXPECT_TRUE(read_text_file(tmp / "big"));  // no limit given
  auto bad = read_text_file(tmp.write("bad", "\xff\xfe"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, EILSEQ);
  auto missing = read_text_file(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
}

}  // namespace
}  // namespace brelm::base
