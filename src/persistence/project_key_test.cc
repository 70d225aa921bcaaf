#include "persistence/project_key.h"

#include <gtest/gtest.h>

namespace brelm::persistence {
namespace {

TEST(ProjectKeyTest, PathsBecomeOneSafeComponent) {
  struct Case {
    std::string cwd, key;
  };
  const Case cases[] = {
      {"/home/user/src/proj", "--home-user-src-proj--"},
      {"/", "--root--"},
      {"//", "--root--"},
      {":\\", "--root--"},
      {"C:\\work", "--C-work--"},
      {"", "_no-cwd"},
      {"   ", "_no-cwd"},
      {"\xE3\x80\x80", "_no-cwd"},  // Unicode white space only
      {" /tmp ", "--~0020-tmp~0020--"},  // blanks are trimmed only for the emptiness test
      {"/home/\xC3\xBC", "--home-~00FC--"},
      {"/a/~b", "--a-~007Eb--"},
      {"/x/\xF0\x9F\x98\x80", "--x-~1F600--"},
      {"/tmp/", "--tmp---"},
      {"/a/-/b", "--a---b--"},  // a copied "-" ends a run of separators
      {"/" + std::string(300, 'a'), "--" + std::string(251, 'a') + "--"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cwd);
    EXPECT_EQ(project_key(c.cwd), c.key);
    EXPECT_LE(project_key(c.cwd).size(), 255u);
  }
}

}  // namespace
}  // namespace brelm::persistence
