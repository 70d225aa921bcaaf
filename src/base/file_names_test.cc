#include "base/file_names.h"

#include <gtest/gtest.h>

namespace brelm::base {
namespace {

// Names compare byte for byte unless the file system folds case, and then
// only ASCII letters fold (a name's other bytes stay themselves).
TEST(FileNames, CaseFoldsOnlyWhereAskedAndOnlyForAsciiLetters) {
  struct Case {
    const char* a;
    const char* b;
    bool fold;
    bool same;
  };
  const Case cases[] = {
      {".bashrc", ".bashrc", false, true},   {".BASHRC", ".bashrc", false, false},
      {".BASHRC", ".bashrc", true, true},    {"Library", "library", true, true},
      {"bin", "bin2", true, false},          {"\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9", true, false},
      {"a[", "A{", true, false},             {"", "", true, true},
  };
  for (const Case& c : cases) EXPECT_EQ(same_entry_name(c.a, c.b, c.fold), c.same) << c.a << " " << c.b;
  EXPECT_TRUE(path_starts_with("/Users/U/.Config/x", "/users/u/.config", true));
  EXPECT_FALSE(path_starts_with("/Users/U/.Config/x", "/users/u/.config", false));
  EXPECT_FALSE(path_starts_with("/users/u/.configx", "/users/u/.config", true));
  EXPECT_FALSE(path_starts_with("/users", "/users/u", true));
  EXPECT_TRUE(path_starts_with("/users/u", "/users/u", false));
}

}  // namespace
}  // namespace brelm::base
