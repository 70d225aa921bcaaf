/*
 * Runs the present tool on a temporary directory of small files and checks the returned JSON, the
 * rendered text and the error texts. The fixture points the context's working directory at `out`,
 * so the bare file names in the tests resolve there. One test covers accepted lists, the other
 * covers refusals and which refusal wins when a list breaks more than one rule.
 */
#include "agent_tools/present.h"

#include <gtest/gtest.h>

#include "agent_tools/test_support.h"
#include "async/runtime.h"
#include "base/test_files.h"
#include "file_tools/local_fs.h"

namespace brelm::agent_tools {
namespace {

using testing::call;
using testing::js;

// Members are initialised in declaration order, and `tool` is built from `tmp` and `pool`, so both
// must stay above it.
struct PresentFixture : ::testing::Test {
  base::test::TempDir tmp;
  async::BlockingPool pool{async::BlockingPoolOptions{.threads = 1}};
  PresentTool tool{std::make_shared<file_tools::LocalFs>(tmp.path().string(), pool)};
  tools::ToolContext ctx;

  PresentFixture() {
    for (int i = 0; i < 9; ++i) tmp.write("out/f" + std::to_string(i) + ".txt", "x");
    // POSIX systems resolve `./sub/../f2.txt` only if `sub` exists.
    std::filesystem::create_directories(tmp / "out/sub");
    ctx.cwd = (tmp / "out").string();
  }
  // {"files":[...]} of the given paths.
  static json::Value files(const std::vector<std::string>& paths) {
    json::Array list;
    for (const std::string& p : paths) list.push_back(json::Value(json::Object{{"path", json::Value(p)}}));
    return json::Value(json::Object{{"files", json::Value(std::move(list))}});
  }
};

TEST_F(PresentFixture, PathsStayAsWrittenWithTheirDescriptions) {
  const std::string absolute = (tmp / "out" / "f1.txt").string();
  // The second description is a number and the third is absent. Both come back as "", which keeps
  // the two lists the same length, and their rendered lines get no ": text" part.
  testing::Called r = call(
      tool,
      js(R"({"files":[{"path":"f0.txt","description":"the report"},{"path":")" + absolute +
         R"(","description":7},{"path":"./sub/../f2.txt"}]})"),
      ctx);
  ASSERT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.content, json::Value(json::Object{
                           {"presented", json::Value(json::Array{json::Value("f0.txt"), json::Value(absolute),
                                                                 json::Value("./sub/../f2.txt")})},
                           {"descriptions", json::Value(json::Array{json::Value("the report"),
                                                                    json::Value(""), json::Value("")})}}));
  EXPECT_EQ(r.rendered, "Presented f0.txt: the report\nPresented " + absolute +
                            "\nPresented ./sub/../f2.txt");
  EXPECT_EQ(call(tool, js(R"({"files":[]})"), ctx).rendered, "");
  // When `presented` is not an array, render falls back to the content's JSON.
  EXPECT_EQ(tool.render({}, tools::ToolOutput{js(R"({"presented":"x"})")}), R"({"presented":"x"})");
}

TEST_F(PresentFixture, RefusalsAndTheirOrder) {
  std::vector<std::string> eight;
  for (int i = 0; i < 8; ++i) eight.push_back("f" + std::to_string(i) + ".txt");
  // Eight is the largest list accepted, so this pins the limit from below and `nine` pins it from
  // above.
  EXPECT_FALSE(call(tool, files(eight), ctx).error);

  struct Case {
    json::Value args;
    std::string error;
  };
  std::vector<std::string> nine = eight;
  nine.push_back("missing.txt");  // never looked at: the count fails first
  // Most lists here open with valid entries: one bad entry refuses the whole call. "not found"
  // quotes the resolved path, while the directory error quotes the path as given.
  const std::vector<Case> cases = {
      {js("[]"), "files must be an array"},
      {js(R"({"files":{}})"), "files must be an array"},
      {files(nine), "too many files (max 8)"},
      {js(R"({"files":[{"path":"f0.txt"},{"description":"d"}]})"), "each file needs a path"},
      {js(R"({"files":[{"path":"f0.txt"},{"path":1}]})"), "each file needs a path"},
      {files({"f0.txt", "missing.txt"}), "not found: " + (tmp / "out/missing.txt").string()},
      {files({"f0.txt", "f1.txt", ".."}),
       ".. is a directory \u2014 present individual files inside it instead"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(tool, c.args, ctx).error, "tool error (present): " + c.error) << c.args.dump();
  }
}

}  // namespace
}  // namespace brelm::agent_tools
