// The server-side reader keeps the last good record while the file is
// broken, warns once per fingerprint, and runs on the blocking pool.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "async/runtime.h"
#include "base/test_files.h"
#include "config/documents.h"
#include "config/settings_reader.h"
#include "log/capture.h"

namespace brelm::config {
namespace {

namespace fs = std::filesystem;

// settings.yaml in a temporary directory, written with a chosen
// modification time so that the reader's fingerprint changes (or not) at
// will.
struct Dir {
  void write(std::string_view text, long nanos) const {
    base::test::write_file(tmp / "settings.yaml", text);
    struct timespec t[2] = {{1700000000, nanos}, {1700000000, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "settings.yaml").c_str(), t, 0), 0);
  }
  base::test::TempDir tmp;
  const fs::path& path = tmp.path();
};

size_t unreadable_warnings(const log::ScopedCapture& c) {
  size_t n = 0;
  for (auto& e : c.events()) {
    n += e.message == "settings.yaml unreadable -- using last good settings";
  }
  return n;
}

TEST(SettingsFileReader, KeepsLastGoodAndWarnsOncePerFingerprint) {
  Dir dir;
  SettingsFileReader reader(dir.path / "settings.yaml");
  log::ScopedCapture capture;

  auto missing = reader.read_blocking();
  EXPECT_TRUE(missing.readable);
  EXPECT_FALSE(missing.settings->llm.has_value());

  dir.write("llm: {providers: [{id: a}]}\n", 1);
  auto good = reader.read_blocking();
  ASSERT_TRUE(good.readable);
  ASSERT_TRUE(good.settings->llm);

  dir.write("llm: {providers: [{id: a}\n", 2);  // half written
  for (int i = 0; i < 3; ++i) {
    auto bad = reader.read_blocking();
    EXPECT_FALSE(bad.readable);
    EXPECT_EQ(bad.settings, good.settings);  // the same last good record
  }
  EXPECT_EQ(unreadable_warnings(capture), 1u);

  dir.write("llm: {providers: [{id: a}, \n", 3);  // another broken edit
  EXPECT_FALSE(reader.read_blocking().readable);
  EXPECT_EQ(unreadable_warnings(capture), 2u);

  dir.write("llm: {providers: [{id: b}]}\n", 4);
  auto fixed = reader.read_blocking();
  EXPECT_TRUE(fixed.readable);
  EXPECT_EQ(fixed.settings->llm->providers->at(0).id, "b");
}

TEST(SettingsFileReader, ReadsOnTheBlockingPool) {
  Dir dir;
  dir.write("todo: {allow_parallel_in_progress: true}\n", 1);
  SettingsFileReader reader(dir.path / "settings.yaml");
  async::Runtime rt({.worker_threads = 1, .blocking_threads = 1});
  auto snap = rt.block_on([](async::Runtime& rt, SettingsFileReader& reader)
                              -> boost::asio::awaitable<SettingsFileReader::Snapshot> {
    EXPECT_TRUE(rt.is_worker_thread());
    co_return co_await reader.read(rt.blocking());
  }(rt, reader));
  EXPECT_TRUE(snap.readable);
  EXPECT_TRUE(snap.settings->todo->allow_parallel_in_progress.value_or(false));
}

}  // namespace
}  // namespace brelm::config
