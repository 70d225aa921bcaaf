#include "security/tool_path.h"

#include <gtest/gtest.h>

namespace brelm::security {
namespace {

// Every spelling a model may send, and the one path each names.
TEST(ToolPath, TrimsJoinsAndRefusesNul) {
  struct Case {
    std::string_view argument;
    std::optional<std::string_view> base;
    std::string_view text;
    std::string_view path;
  };
  const Case cases[] = {
      {"a.txt", "/w", "a.txt", "/w/a.txt"},
      {" /etc/x", "/w", "/etc/x", "/etc/x"},  // padded absolute: still absolute
      {"\t.git/hooks/pre-commit", "/w/", ".git/hooks/pre-commit", "/w/.git/hooks/pre-commit"},
      {"\u3000/etc/x\u3000", "/w", "/etc/x", "/etc/x"},
      {"a.txt \n", "/w", "a.txt", "/w/a.txt"},
      {"./a/./b", "/w", "./a/./b", "/w/a/b"},
      {"sub/../a.txt", "/w", "sub/../a.txt", "/w/sub/../a.txt"},  // ".." is the file system's
      {"/abs//x/", "/w", "/abs//x/", "/abs/x"},
      {"", "/w/d", "", "/w/d"},
      {"  ", "/w/d", "", "/w/d"},
      {"rel/x", std::nullopt, "rel/x", "rel/x"},
      {"a\u00a0b", "/w", "a\u00a0b", "/w/a\u00a0b"},  // inner white space is part of the name
  };
  for (const Case& c : cases) {
    auto p = tool_path(c.argument, c.base);
    ASSERT_TRUE(p) << c.argument;
    EXPECT_EQ(p->text, c.text) << c.argument;
    EXPECT_EQ(p->path, c.path) << c.argument;
  }
  for (std::string_view nul : {std::string_view("a.txt\0junk", 10), std::string_view(" \0", 2),
                               std::string_view("/etc\0/x", 7)}) {
    auto p = tool_path(nul, "/w");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), "contains a NUL byte");
  }
}

}  // namespace
}  // namespace brelm::security
