// Spool listing, read windows and the single-uploader lock on real files.
#include <gtest/gtest.h>

#include "base/test_files.h"
#include "telemetry/spool.h"

namespace brelm::telemetry {
namespace {

namespace fs = std::filesystem;
using base::test::TempDir;

// Keeps the listing's order, so that comparing the result checks the sorting as well as the
// selection.
std::vector<std::string> keys_of(const SpoolListing& listing) {
  std::vector<std::string> out;
  for (const auto& f : listing.files) out.push_back(f.key);
  return out;
}

// The folder mixes files that qualify with one entry for each reason to skip: wrong suffix,
// directory, symbolic link and a name that is not UTF-8.
TEST(SpoolTest, ListsRegularFilesOfEachStreamInByteOrder) {
  TempDir tmp;
  tmp.write("behavior/b.behavior.jsonl", "{}\n");
  tmp.write("behavior/a.behavior.jsonl", "");
  tmp.write("behavior/A.behavior.jsonl", "12345");
  tmp.write("behavior/notes.txt", "");
  tmp.write("behavior/.behavior.jsonl", "");  // the suffix alone qualifies
  fs::create_directories(tmp / "behavior" / "x.behavior.jsonl");
  fs::create_symlink(tmp / "behavior" / "b.behavior.jsonl", tmp / "behavior" / "c.behavior.jsonl");
  tmp.write("behavior/bad\xff.behavior.jsonl", "");

  const SpoolSource sources[] = {
      {tmp / "behavior", ".behavior.jsonl", IntakeStream::kEvents},
      {tmp / "metrics", ".metrics.jsonl", IntakeStream::kTelemetry},  // missing
  };
  const SpoolListing listing = list_files(sources);
  // Byte order puts '.' (0x2E) before 'A' (0x41) and 'A' before 'a' (0x61), whatever the locale.
  EXPECT_EQ(keys_of(listing),
            (std::vector<std::string>{"events/.behavior.jsonl", "events/A.behavior.jsonl",
                                      "events/a.behavior.jsonl", "events/b.behavior.jsonl"}));
  // The missing metrics directory is no error, but its stream must not appear as listed.
  EXPECT_EQ(listing.listed, std::vector<IntakeStream>{IntakeStream::kEvents});
  EXPECT_EQ(listing.files[1].path, tmp / "behavior" / "A.behavior.jsonl");
  EXPECT_EQ(listing.files[1].size, 5u);

  // The same sources now find both directories; telemetry comes last because its source is given
  // second, not because of its name.
  tmp.write("metrics/r.metrics.jsonl", "");
  const SpoolListing both = list_files(sources);
  EXPECT_EQ(both.files.back().key, "telemetry/r.metrics.jsonl");
  EXPECT_EQ(both.files.back().stream, IntakeStream::kTelemetry);
  EXPECT_EQ(both.listed, (std::vector<IntakeStream>{IntakeStream::kEvents, IntakeStream::kTelemetry}));
}

TEST(SpoolTest, ReadsWindowsFromAnOffsetAndFromZeroWhenTheFileShrank) {
  TempDir tmp;
  std::string text;
  // Consecutive numbers make the text differ from place to place, so a read from a wrong offset
  // shows. The loop ends at exactly 10000 bytes: 3890 for 0 to 999, then 1222 lines of 5 bytes.
  for (int i = 0; text.size() < 10'000; ++i) text += std::to_string(i) + "\n";
  const fs::path path = tmp.write("f", text);
  struct Case {
    std::uint64_t offset;
    std::size_t window;
    std::uint64_t start;
    std::size_t bytes;
  };
  const Case cases[] = {
      {0, 4096, 0, 4096},                       // a full window
      {9000, 4096, 9000, text.size() - 9000},  // the rest
      {text.size(), 4096, text.size(), 0},      // at the end: empty
      {text.size() + 60, 4096, 0, 4096},        // shrunk below the offset
  };
  for (const Case& c : cases) {
    auto w = read_from(path, c.offset, c.window);
    ASSERT_TRUE(w) << c.offset;
    EXPECT_EQ(w->start, c.start) << c.offset;
    // Compares content as well as length; in the shrunk case this proves that the bytes really
    // come from the start of the file.
    EXPECT_EQ(w->bytes, text.substr(c.start, c.bytes)) << c.offset;
  }
  EXPECT_FALSE(read_from(tmp / "gone", 0));
  fs::create_symlink(path, tmp / "link");
  EXPECT_FALSE(read_from(tmp / "link", 0));  // never through a link
}

TEST(SpoolTest, TheLockIsHeldByOneOpenFileAtATime) {
  TempDir tmp;
  const fs::path lock_path = tmp / "telemetry" / "upload.lock";
  auto first = acquire_lock(lock_path);  // creates the folder
  ASSERT_TRUE(first);
  // The second attempt comes from the same process, so the lock must belong to the open file and
  // not to the process.
  EXPECT_FALSE(acquire_lock(lock_path));
  // Destroying the held value is what releases the lock; the file itself stays behind, as the size
  // check below needs it to exist.
  first.reset();
  auto again = acquire_lock(lock_path);
  EXPECT_TRUE(again);
  EXPECT_EQ(fs::file_size(lock_path), 0u);

  // With a regular file where the directory should be, creating the directory fails, and this must
  // come back as an empty result and not as an exception.
  base::test::write_file(tmp / "file", "");
  EXPECT_FALSE(acquire_lock(tmp / "file" / "upload.lock"));
}

}  // namespace
}  // namespace brelm::telemetry
