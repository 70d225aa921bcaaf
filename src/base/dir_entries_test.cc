// A bounded listing tells whether it is the whole folder.
#include "base/dir_entries.h"

#include <fcntl.h>
#include <unistd.h>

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

}  // namespace
}  // namespace brelm::base
