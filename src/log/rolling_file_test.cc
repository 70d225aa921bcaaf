/*
 * Checks the appender against real files in temporary directories: which names count as dated
 * logs, which files pruning deletes, how the date change moves writing to a new file and how a
 * failed open is reported. A manual clock supplies the date, so midnight is crossed by advancing
 * it.
 */
#include "log/rolling_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/test_files.h"

namespace brelm::log {
namespace {

using namespace std::chrono;
using base::test::read_file;
using base::test::TempDir;
using base::test::write_file;

base::WallTime wall_at(sys_days day, nanoseconds since_midnight = {}) {
  return base::WallTime(duration_cast<base::WallTime::duration>(day.time_since_epoch() +
                                                                 since_midnight));
}

// Includes directories as well as files; a set makes comparisons independent of the listing order.
std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

TEST(DatedLogName, OnlyPrefixDotAndARealDate) {
  struct Case {
    std::string_view name;
    bool dated;
  };
  // 2024 is a leap year and 2025 is not, so only the first of the two 29ths is real. "+025" has
  // the right length and dashes, so the digit check must refuse it.
  const Case cases[] = {
      {"y-lorn.log.2025-03-14", true},   {"y-lorn.log.2024-02-29", true},
      {"y-lorn.log.2025-02-29", false},  {"y-lorn.log.2025-13-01", false},
      {"y-lorn.log.latest", false},      {"y-lorn.log.2025-03-14.gz", false},
      {"y-lorn.log2025-03-14", false},   {"x-lorn.log.2025-03-14", false},
      {"y-lorn.log.2025-3-14", false},   {"y-lorn.log.+025-03-14", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_dated_log_name(c.name, kLogFilePrefix), c.dated) << c.name;
  }
}

// Five dated files of earlier days, made in an order unlike their dates:
// the two made last stay beside the new file; other names are untouched.
TEST(RollingFile, RetentionDeletesOldestByCreationTime) {
  TempDir dir;
  // By creation, the first three go and 03-04 and 03-02 stay. Sorting by date would keep 03-04 and
  // 03-05 instead, so the result tells the two orders apart.
  const char* order[] = {"2025-03-03", "2025-03-05", "2025-03-01", "2025-03-04", "2025-03-02"};
  int i = 0;
  for (const char* date : order) {
    const auto path = dir.path() / (std::string("y-lorn.log.") + date);
    write_file(path, "old\n");
    // Where the file system keeps no creation time, the modification time
    // stands in: give it the same order.
    const timespec times[2] = {{1000 + i, 0}, {1000 + i, 0}};
    // The pair holds access and modification time. This call cannot set the creation time, which
    // is why the files are also made some time apart.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    ++i;
    // Distinct creation times even on file systems with coarse clocks.
    std::this_thread::sleep_for(milliseconds(25));
  }
  // None of these counts as a dated log: the last has the right form, but February has no 30th.
  const std::set<std::string> others = {"notes.txt", "y-lorn.log.latest", "y-lorn.log.2025-02-30"};
  for (const auto& name : others) write_file(dir.path() / name, "keep\n");
  std::filesystem::create_directory(dir.path() / "y-lorn.log.2025-01-01");  // not a regular file

  auto clock = std::make_shared<base::ManualClock>(wall_at(2025y / March / 10, hours(8)));
  // The limit of 3 includes the new file, so of the five regular dated files 5 - (3 - 1) = 3 are
  // deleted.
  auto appender = RollingFileAppender::open({dir.path(), "y-lorn.log", 3, clock});
  ASSERT_TRUE(appender) << appender.error().message;
  std::set<std::string> expected = others;
  // The directory with a dated name is neither deleted nor counted; counting it would have cost
  // one more file.
  expected.insert({"y-lorn.log.2025-01-01", "y-lorn.log.2025-03-04", "y-lorn.log.2025-03-02",
                   "y-lorn.log.2025-03-10"});
  EXPECT_EQ(names_in(dir.path()), expected);
}

TEST(RollingFile, ZeroKeepsEveryFile) {
  TempDir dir;
  for (int d = 1; d <= 5; ++d) {
    write_file(dir.path() / fmt::format("y-lorn.log.2025-03-0{}", d), "");
  }
  auto clock = std::make_shared<base::ManualClock>(wall_at(2025y / March / 10));
  // Opening alone creates the day's file, so five old files and one new make six, though nothing
  // is appended.
  ASSERT_TRUE(RollingFileAppender::open({dir.path(), "y-lorn.log", 0, clock}));
  EXPECT_EQ(names_in(dir.path()).size(), 6u);
}

TEST(RollingFile, RollsOverAtUtcMidnightAndAppendsToExistingFiles) {
  TempDir dir;
  // Already present, to show that opening appends instead of truncating.
  write_file(dir.path() / "y-lorn.log.2025-12-31", "earlier\n");
  // One millisecond before midnight, so advancing by one millisecond changes day, month and year
  // at once.
  auto clock = std::make_shared<base::ManualClock>(
      wall_at(2025y / December / 31, hours(24) - milliseconds(1)));
  auto appender = RollingFileAppender::open({dir.path(), "y-lorn.log", 0, clock});
  ASSERT_TRUE(appender);
  (*appender)->append("before midnight\n");
  clock->advance(milliseconds(1));
  (*appender)->append("new year\n");
  EXPECT_EQ((*appender)->path(), dir.path() / "y-lorn.log.2026-01-01");
  EXPECT_EQ(read_file(dir.path() / "y-lorn.log.2025-12-31"), "earlier\nbefore midnight\n");
  EXPECT_EQ(read_file(dir.path() / "y-lorn.log.2026-01-01"), "new year\n");
  // The directory was removed meanwhile: the next day's file recreates it.
  std::filesystem::remove_all(dir.path());
  // From 2026-01-01 00:00 to 2026-01-02 00:00: the date change makes the append open a file again,
  // and that step recreates the directory.
  clock->advance(hours(24));
  (*appender)->append("second day\n");

  EXPECT_EQ(read_file(dir.path() / "y-lorn.log.2026-01-02"), "second day\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "y-lorn.log.2026-01-02").c_str(), &st), 0);
  // The mask removes the file type bits, leaving the permissions: read and write for the owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RollingFile, OpenFailureIsAnError) {
  TempDir dir;
  // Pruning skips this directory because it is not a regular file, so it is still in the way when
  // the day's file is opened for writing.
  std::filesystem::create_directory(dir.path() / "y-lorn.log.2025-03-14");
  auto clock = std::make_shared<base::ManualClock>(wall_at(2025y / March / 14));
  auto appender = RollingFileAppender::open({dir.path(), "y-lorn.log", 14, clock});
  ASSERT_FALSE(appender);
  EXPECT_EQ(appender.error().message,
            "open " + (dir.path() / "y-lorn.log.2025-03-14").string() + ": Is a directory");
}

}  // namespace
}  // namespace brelm::log
