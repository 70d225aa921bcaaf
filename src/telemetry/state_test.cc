// The upload state file: what reads as a state, what is written, and what
// a failed save leaves behind.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/test_files.h"
#include "log/capture.h"
#include "telemetry/state.h"

namespace brelm::telemetry {
namespace {

namespace fs = std::filesystem;
using base::test::read_file;
using base::test::TempDir;

constexpr std::string_view kUnreadableState = "telemetry: unreadable upload state, starting over";

std::size_t warnings_of(const log::ScopedCapture& capture, std::string_view message) {
  std::size_t n = 0;
  for (const auto& e : capture.events()) n += e.message == message ? 1 : 0;
  return n;
}

TEST(UploadStateTest, ReadsAnyObjectOfUnsignedOffsetsAndNothingElse) {
  struct Case {
    std::string_view text;
    std::optional<UploadState> want;  // none: unreadable
  };
  const Case cases[] = {
      {R"({"events/a":1,"telemetry/b":0})", UploadState{{"events/a", 1}, {"telemetry/b", 0}}},
      {" {\n  \"b\" : 2 ,\r\n\t\"a\": 3 }\n ", UploadState{{"a", 3}, {"b", 2}}},
      {R"({"a":1,"a":7})", UploadState{{"a", 7}}},  // a later member wins
      {R"({"a":18446744073709551615})", UploadState{{"a", 18446744073709551615ull}}},
      {"{}", UploadState{}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"[]", std::nullopt},
      {R"({"a":-1})", std::nullopt},
      {R"({"a":1.5})", std::nullopt},
      {R"({"a":18446744073709551616})", std::nullopt},
      {R"({"a":"1"})", std::nullopt},
      {R"({"a":1} x)", std::nullopt},
      {"{\"\xff\":1}", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = read_upload_state(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

TEST(UploadStateTest, WritesCompactSortedAndEscapedText) {
  const UploadState state{{"telemetry/b", 9}, {"events/q\"\\\n", 1}, {"events/a", 0}};
  const std::string text = write_upload_state(state);
  EXPECT_EQ(text, R"({"events/a":0,"events/q\"\\\n":1,"telemetry/b":9})");
  auto back = read_upload_state(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, state);
}

TEST(UploadStateTest, LocalFileRoundTripsCreatesItsPrivateFolderAndWarnsOnDamage) {
  TempDir tmp;
  const fs::path path = tmp / "telemetry" / "upload-state.json";
  LocalUploadState store(path);
  {
    log::ScopedCapture capture;
    EXPECT_TRUE(store.load().empty());  // no file: empty, silent
    EXPECT_EQ(capture.events().size(), 0u);
  }
  ASSERT_TRUE(store.save({}));
  EXPECT_EQ(read_file(path), "{}");
  struct stat st {};
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A folder that was wider is narrowed by the next save; two saves of one
  // map give the same bytes; a hand-written file is rewritten compactly.
  ::chmod(path.parent_path().c_str(), 0755);
  base::test::write_file(path, "{ \"b\": 2,\n  \"a\": 1 }\n");
  const UploadState loaded = store.load();
  ASSERT_TRUE(store.save(loaded));
  const std::string first = read_file(path);
  ASSERT_TRUE(store.save(loaded));
  EXPECT_EQ(read_file(path), first);
  EXPECT_EQ(first, R"({"a":1,"b":2})");
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(tmp / "telemetry" / "upload-state.json.tmp"));

  log::ScopedCapture capture;
  base::test::write_file(path, "[]");
  EXPECT_TRUE(store.load().empty());
  EXPECT_EQ(read_file(path), "[]");  // left as it is until the next save
  ASSERT_EQ(warnings_of(capture, kUnreadableState), 1u);
  const auto warning = capture.events().front();
  EXPECT_EQ(warning.target, "telemetry_upload::state");
  EXPECT_EQ(warning.field("path"), path.string());
  EXPECT_TRUE(warning.field("error"));
}

TEST(UploadStateTest, AFailedSaveKeepsThePreviousFile) {
  TempDir tmp;
  const fs::path path = tmp / "upload-state.json";
  LocalUploadState store(path);
  ASSERT_TRUE(store.save({{"events/a", 5}}));
  // The temporary's name is taken by a folder that cannot be replaced.
  fs::create_directories(tmp / "upload-state.json.tmp" / "x");
  EXPECT_FALSE(store.save({{"events/a", 6}}));
  EXPECT_EQ(read_file(path), R"({"events/a":5})");

  // A file where the state's folder should be.
  base::test::write_file(tmp / "blocked", "");
  LocalUploadState nowhere(tmp / "blocked" / "upload-state.json");
  EXPECT_FALSE(nowhere.save({}));
  EXPECT_TRUE(nowhere.load().empty());
}

}  // namespace
}  // namespace brelm::telemetry
