// A bounded listing tells whether it is the whole folder.
#include "base/dir_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/test_files.h"
#include "base/unique_fd.h"

namespace brelm::base {
namespace {

TEST(DirEntriesTest, ABoundReachedWithEntriesLeftIsACutListing) {
  struct Case {
    int entries;
    std::size_t bound;
    std::size_t listed;
    bool cut;
  };
  const Case cases[] = {{0, 3, 0, false}, {3, 3, 3, false}, {4, 3, 3, true}, {3, 10, 3, false}, {5, 0, 0, true}};
  for (const Case& c : cases) {
    test::TempDir tmp;
    for (int i = 0; i < c.entries; ++i) test::write_file(tmp / ("f" + std::to_string(i)), "");
    UniqueFd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    std::vector<DirEntry> out;
    bool cut = false;
    ASSERT_TRUE(read_dir_entries(dir.get(), out, c.bound, &cut));
    EXPECT_EQ(out.size(), c.listed) << c.entries << " entries, bound " << c.bound;
    EXPECT_EQ(cut, c.cut) << c.entries << " entries, bound " << c.bound;
  }
}

// A listing that keeps only folders holds none of the files, reads a
// folder of files whole within its bound on entries read, and is cut past
// either bound.
TEST(DirEntriesTest, AFilteredListingKeepsWhatItIsAskedAndIsCutPastEitherBound) {
  struct Case {
    int files;
    int folders;
    std::size_t max_kept;
    std::size_t max_read;
    std::size_t kept;
    bool cut;
  };
  const Case cases[] = {{50, 2, 2, 100, 2, false},  // many files, few folders: whole
                        {50, 3, 2, 100, 2, true},   // more folders than kept
                        {50, 2, 10, 40, 2, true},   // more entries than read (at most 2 kept)
                        {0, 0, 1, 1, 0, false}};
  for (const Case& c : cases) {
    test::TempDir tmp;
    for (int i = 0; i < c.files; ++i) test::write_file(tmp / ("f" + std::to_string(i)), "");
    for (int i = 0; i < c.folders; ++i) std::filesystem::create_directory(tmp / ("d" + std::to_string(i)));
    UniqueFd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    std::vector<DirEntry> out;
    bool cut = false;
    ASSERT_TRUE(read_dir_entries_if(dir.get(), out, [](const DirEntry& e) { return e.type == DT_DIR; }, c.max_kept,
                                    c.max_read, &cut));
    const std::string what = std::to_string(c.files) + " files, " + std::to_string(c.folders) + " folders";
    if (c.cut) {
      EXPECT_LE(out.size(), c.kept) << what;
    } else {
      EXPECT_EQ(out.size(), c.kept) << what;
    }
    for (const DirEntry& e : out) EXPECT_EQ(e.type, DT_DIR) << e.name;
    EXPECT_EQ(cut, c.cut) << what;
  }
}

}  // namespace
}  // namespace brelm::base
