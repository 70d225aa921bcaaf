// grep through `brelm run` with the scripted provider: what the model gets
// back for long lines, a match across the searcher's window edge and a
// result too large to show whole, and what the session log keeps of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "tests/support/brelm_process.h"
#include "tests/support/scripted_provider.h"

namespace brelm::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = std::size_t{1} << 20;

std::string grep_args(std::string_view pattern, std::string_view path) {
  return "{\"pattern\":\"" + std::string(pattern) + "\",\"path\":\"" + std::string(path) + "\"}";
}

std::size_t occurrences(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class GrepE2e : public ::testing::Test {
 protected:
  GrepE2e() { fs::create_directories(h.workspace); }

  // Runs one turn whose model calls grep with each of `calls` (id, args)
  // in turn; what the model read back, by id.
  std::map<std::string, std::string> run(const std::vector<std::pair<std::string, std::string>>& calls) {
    answer_titles(h, 1);
    for (const auto& [id, args] : calls) h.provider.enqueue(ScriptedReply().tool_call(id, "grep", {args}));
    h.provider.enqueue(ScriptedReply().text("done"));
    const Ran r = h.run({"run", "search"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> out;
    for (const std::string& b : h.turn_bodies()) {
      for (const auto& [id, args] : calls) {
        if (std::string t = tool_result(b, id); !t.empty()) out[id] = t;
      }
    }
    return out;
  }

  void write(const std::string& name, const std::string& text) {
    fs::create_directories((h.workspace / name).parent_path());
    std::ofstream(h.workspace / name, std::ios::binary) << text;
  }

  ScriptedHome h;
};

// A needle at the end of a 200 MB line, one 500 KiB into a 3 MiB line and
// one across the edge of the searcher's first window are each found and
// shown with the text around them, cut to a bounded width with marks that
// say what was cut; a short line (the control) is shown whole and unmarked.
// The log keeps no more than the model is shown.
TEST_F(GrepE2e, LongLinesShowTheirMatchAndSayWhatWasCut) {
  {
    std::ofstream huge(h.workspace / "huge.txt", std::ios::binary);
    const std::string chunk(kMiB, 'x');
    for (int i = 0; i < 200; ++i) huge << chunk;
    huge << " needle_end tail\n";
  }
  write("mid.txt", std::string(500 << 10, 'y') + " needle_mid " + std::string(3 * kMiB, 'y') + "\n");
  // "needle_edge" starts 4 bytes before the first window's end.
  write("edge.txt", std::string(kMiB - 4, 'z') + "needle_edge" + std::string(kMiB, 'z') + "\n");
  write("short.txt", "a short needle_end line\n");

  auto got = run({{"g1", grep_args("needle_end", "huge.txt")},
                        {"g2", grep_args("needle_mid", "mid.txt")},
                        {"g3", grep_args("needle_edge", "edge.txt")},
                        {"g4", grep_args("ne+dle_ed[g]e", "edge.txt")},
                        {"g5", grep_args("needle_end", "short.txt")}});
  for (const char* id : {"g1", "g2", "g3", "g4"}) {
    const std::string t = got[id];
    EXPECT_NE(t.find("  1: ..."), std::string::npos) << id << ": " << t.substr(0, 200);
    EXPECT_NE(t.find("(line cut to 2000 chars around the match: bytes "), std::string::npos) << id;
    EXPECT_LT(t.size(), 9000u) << id;
  }
  EXPECT_NE(got["g1"].find("xxx needle_end tail (line cut to"), std::string::npos) << got["g1"].substr(got["g1"].size() - 300);
  EXPECT_NE(got["g1"].find(" of " + std::to_string(200 * kMiB + 16) + ")"), std::string::npos);
  EXPECT_NE(got["g2"].find("y... (line cut to"), std::string::npos);  // its end was cut
  EXPECT_NE(got["g2"].find(" of a line over 1 MiB)"), std::string::npos);
  EXPECT_NE(got["g2"].find("yyy needle_mid yyy"), std::string::npos);
  EXPECT_NE(got["g3"].find("zzzneedle_edgezzz"), std::string::npos);
  EXPECT_NE(got["g4"].find("zzzneedle_edgezzz"), std::string::npos);
  EXPECT_EQ(got["g5"], h.workspace.string() + "/short.txt:\n  1: a short needle_end line\n\n");

  const auto logs = h.session_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_LT(fs::file_size(logs[0]), 200'000u);
}

// Five matching files, one of them a minified 300 KB line, the others with
// more text than a result shows: every file is named, the minified line is
// cut, and the truncation line closes the result. The control: the four
// files alone give the same files and counts.
TEST_F(GrepE2e, AResultTooLargeNamesEveryFileAndKeepsTheTruncationLine) {
  std::string minified;
  while (minified.size() < 300'000) minified += "var needle=function(a){return a+1};";
  write("dist2/app.min.js", minified + "\n");
  for (int f = 0; f < 4; ++f) {
    std::string text;
    for (int i = 0; i < 40; ++i) text += "needle " + std::string(900, 'a' + f) + "\n";
    write("src/f" + std::to_string(f) + ".txt", text);
  }
  auto got = run({{"g1", grep_args("needle", ".")}, {"g2", grep_args("needle", "src")}});
  const std::string& all = got["g1"];
  ASSERT_FALSE(all.empty());
  EXPECT_LT(all.size(), 100'000u);
  EXPECT_NE(all.find("app.min.js:\n  1: var needle=function"), std::string::npos) << all;
  EXPECT_NE(all.find("(line cut to 2000 chars around the match: bytes 0-2000 of "), std::string::npos);
  for (int f = 0; f < 4; ++f) {
    EXPECT_EQ(occurrences(all, "/src/f" + std::to_string(f) + ".txt:\n"), 1u) << f;
  }
  EXPECT_TRUE(all.ends_with(" of 161 matches \u2014 narrow the pattern or path]")) << all.substr(all.size() - 200);
  EXPECT_NE(all.find("not shown: the result is full]"), std::string::npos);

  const std::string& src = got["g2"];
  for (int f = 0; f < 4; ++f) {
    EXPECT_EQ(occurrences(src, "/src/f" + std::to_string(f) + ".txt:\n"), 1u) << f;
  }
  EXPECT_TRUE(src.ends_with(" of 160 matches \u2014 narrow the pattern or path]"));
}

}  // namespace
}  // namespace brelm::testing
