// The recorded frames of tests/tui/frames, made again from the session
// pieces and compared line by line (BRELM_REWRITE_GOLDEN=1 rewrites them).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "brelm_test_paths.h"
#include "tests/tui/frame_recorder.h"

namespace brelm::tui::testing {
namespace {

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(TuiFramesRecordTest, RecordingsMatchTheStoredFrames) {
  for (const std::string& name : frame_scenarios()) {
    const std::string path = std::string(BRELM_SOURCE_DIR) + "/tests/tui/frames/" + name + ".jsonl";
    const std::vector<std::string> lines = record_frames(name);
    if (std::getenv("BRELM_REWRITE_GOLDEN") != nullptr) {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      for (const std::string& line : lines) out << line << '\n';
    }
    const std::vector<std::string> stored = read_lines(path);
    ASSERT_EQ(lines.size(), stored.size()) << name;
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], stored[i]) << name << " line " << i + 1;
  }
}

}  // namespace
}  // namespace brelm::tui::testing
