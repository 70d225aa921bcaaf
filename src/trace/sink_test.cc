// The sidecar files on a real directory: what `open` keeps, cuts and
// answers; batches wholly in or out, also when the file size limit stops a
// write part-way; removal; links and other files where a sidecar goes.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <set>

#include "base/test_files.h"
#include "log/capture.h"
#include "trace/sink.h"

namespace brelm::trace::sink_test {
namespace {

namespace fs = std::filesystem;
using base::test::read_file;
using base::test::TempDir;

// Shared by all tests here; each test has its own TempDir, so their sidecars never meet. The
// expected file name in the second test repeats this text, so the two change together.
const base::Uuid kSession = *base::parse_uuid("0b5c7f3e-8a41-4d2f-9c6e-1f2a3b4c5d6e");

// The line comes without its line end: callers add "\n" for a complete line or leave it off for a
// torn one. The id goes in unescaped, so it must not contain quotes or backslashes.
std::string line(std::string_view id) {
  return R"({"log_schema":"behavior-trace/v3","record_id":")" + std::string(id) + R"("})";
}

// `pad` bytes of padding in each line.
BehaviorRecords batch(std::initializer_list<std::string_view> ids, size_t pad = 0) {
  BehaviorRecords out;
  for (std::string_view id : ids) {
    std::string text = line(id);
    // Goes in before the closing brace, so the line stays one JSON object: with a pad of 2 it ends
    // in ,"pad":"xx"}.
    if (pad > 0) text.insert(text.size() - 1, ",\"pad\":\"" + std::string(pad, 'x') + "\"");
    out.add(text, text.find(id), id.size());
  }
  return out;
}

// Uses lstat, so a link would be judged by its own mode and not its target's. The mask drops the
// file type bits, which lets the result compare directly with 0600u.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

size_t warnings(const log::ScopedCapture& capture) {
  size_t n = 0;
  for (const auto& e : capture.events()) n += e.level == log::Level::warn;
  return n;
}

TEST(SidecarSink, OpenKeepsCompleteRecordsAndCutsWhatIsNot) {
  struct Case {
    const char* name;
    std::string content;
    std::set<std::string> ids;
    std::string after;  // the file once opened
    size_t warned = 0;
  };
  const std::string a = line("a") + "\n", b = line("b") + "\n";
  // Only the first non-blank line decides whether a file is started over. A lone torn line is
  // different: no '\n' is found, the cut is at 0, and the scan of nothing answers an empty set, so
  // the file is emptied without a warning.
  const Case cases[] = {
      {"empty", "", {}, ""},
      {"torn third line", a + b + R"({"log_schema":"beh)", {"a", "b"}, a + b},
      {"only a torn line", line("a"), {}, ""},
      {"first line of another schema",
       R"({"log_schema":"behavior-trace/v2","record_id":"x"})" "\n" + a, {}, "", 1},
      {"first line not JSON", "nope\n" + a, {}, "", 1},
      {"first line an array", "[1]\n" + a, {}, "", 1},
      {"first line without a schema", R"({"record_id":"x"})" "\n", {}, "", 1},
      {"schema not a string", R"({"log_schema":3,"record_id":"x"})" "\n", {}, "", 1},
      {"later bad line kept", a + "garbage\n" + b, {"a", "b"}, a + "garbage\n" + b},
      {"crlf line ends", line("a") + "\r\n" + line("b") + "\r\n", {"a", "b"},
       line("a") + "\r\n" + line("b") + "\r\n"},
      {"blank lines first", "\n  \t\n" + a, {"a"}, "\n  \t\n" + a},
      {"numeric record id kept without an id",
       a + R"({"log_schema":"behavior-trace/v3","record_id":7})" "\n",
       {"a"},
       a + R"({"log_schema":"behavior-trace/v3","record_id":7})" "\n"},
      {"repeated id once", a + a, {"a"}, a + a},
      {"trailing text after the object", a + line("b") + " x\n", {"a"}, a + line("b") + " x\n"},
      {"invalid UTF-8 elsewhere in a line", a + "\xff\n" + b, {"a", "b"}, a + "\xff\n" + b},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    LocalJsonlAppendSink sink(tmp / "behavior");
    // The directory must exist before `open` runs here, because the case's content is planted in
    // it first.
    fs::create_directories(sink.dir());
    base::test::write_file(sink.path_of(kSession), c.content);
    ::chmod(sink.path_of(kSession).c_str(), 0644);
    log::ScopedCapture capture;
    auto ids = sink.open(kSession);
    ASSERT_TRUE(ids) << ids.error().message;
    // Copied into an ordered set because the sink answers an unordered one, which does not compare
    // with the expected std::set.
    EXPECT_EQ(std::set<std::string>(ids->begin(), ids->end()), c.ids);
    EXPECT_EQ(read_file(sink.path_of(kSession)), c.after);
    EXPECT_EQ(warnings(capture), c.warned);
    // The file was planted as 0644, and the mode given to ::open counts only for a new file, so
    // this holds only through the fchmod in `open`.
    EXPECT_EQ(mode_of(sink.path_of(kSession)), 0600u);
  }
}

TEST(SidecarSink, OpenMakesTheDirectoryAndFilePrivate) {
  TempDir tmp;
  // Neither "home" nor "behavior" exists yet, so `open` has to make both levels; only the last one
  // is checked for 0700.
  LocalJsonlAppendSink sink(tmp / "home" / "behavior");
  auto ids = sink.open(kSession);
  ASSERT_TRUE(ids) << ids.error().message;
  EXPECT_TRUE(ids->empty());
  EXPECT_EQ(mode_of(sink.dir()), 0700u);
  EXPECT_EQ(mode_of(sink.path_of(kSession)), 0600u);
  EXPECT_EQ(sink.path_of(kSession).filename(), "0b5c7f3e-8a41-4d2f-9c6e-1f2a3b4c5d6e.behavior.jsonl");
  EXPECT_EQ(read_file(sink.path_of(kSession)), "");
}

TEST(SidecarSink, BatchesGoInWholeAndInOrderOnlyWhileTheFileExists) {
  TempDir tmp;
  LocalJsonlAppendSink sink(tmp / "behavior");
  // Nothing before the first open: append never makes the file.
  auto early = sink.append(kSession, batch({"a"}));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().code, ENOENT);
  EXPECT_FALSE(fs::exists(sink.path_of(kSession)));

  ASSERT_TRUE(sink.open(kSession));
  ASSERT_TRUE(sink.append(kSession, batch({"a", "b"})));
  // An empty batch still opens the file but has no block to write, so it succeeds and leaves the
  // content alone.
  ASSERT_TRUE(sink.append(kSession, {}));
  ASSERT_TRUE(sink.append(kSession, batch({"c"})));
  EXPECT_EQ(read_file(sink.path_of(kSession)),
            line("a") + "\n" + line("b") + "\n" + line("c") + "\n");
  auto reopened = sink.open(kSession);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(std::set<std::string>(reopened->begin(), reopened->end()),
            (std::set<std::string>{"a", "b", "c"}));

  ASSERT_TRUE(sink.remove(kSession));
  ASSERT_TRUE(sink.remove(kSession));  // gone already: still fine
  // The empty batch fails as well, because `append` opens the file before it looks at the blocks.
  for (const auto& records : {batch({"d"}), batch({})}) {
    auto after = sink.append(kSession, records);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().code, ENOENT);
  }
  EXPECT_FALSE(fs::exists(sink.path_of(kSession)));
}

// The file size limit makes a write stop part-way, in the second of the
// batch's blocks (SIGXFSZ ignored, then EFBIG): the batch must not stay in
// part. Without the limit it goes in whole.
TEST(SidecarSink, AWriteStoppedPartWayLeavesTheFormerLength) {
  TempDir tmp;
  LocalJsonlAppendSink sink(tmp / "behavior");
  ASSERT_TRUE(sink.open(kSession));
  ASSERT_TRUE(sink.append(kSession, batch({"a"})));
  const std::string before = read_file(sink.path_of(kSession));

  std::vector<std::string> ids;
  // 40 lines with 4096 bytes of padding each come to more than 163,840 bytes, well over the
  // 100,000 the limit below leaves free.
  for (int i = 0; i < 40; ++i) ids.push_back("b" + std::to_string(i));
  BehaviorRecords big;
  std::string big_text;
  for (const std::string& id : ids) {
    const BehaviorRecords one = batch({id}, 4096);
    // A one-record batch serves as the line's maker; its line and id position are carried over
    // into the big batch.
    big.add(one[0].line, one[0].id_at, one[0].id_size);
    big_text += one.text();
  }
  // With a single block the test would not show that blocks already written in full are taken back
  // too.
  ASSERT_GT(big.blocks().size(), 2u);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  // The default action of SIGXFSZ ends the process; once it is ignored, the write fails with EFBIG
  // instead.
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit small = old;
  // Only the soft limit is lowered, so it can be raised again afterwards without special rights.
  // The write that reaches it comes back short, and the one for the rest then fails.
  small.rlim_cur = before.size() + 100'000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto appended = sink.append(kSession, big);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  // Checked only after the limit and the signal action are back, since a failing ASSERT leaves the
  // test at once and would keep them in force for the tests that follow.
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().code, EFBIG) << appended.error().message;
  EXPECT_EQ(read_file(sink.path_of(kSession)), before);
  // The next batch lands after the old lines, not after a fragment.
  ASSERT_TRUE(sink.append(kSession, batch({"c"})));
  ASSERT_TRUE(sink.append(kSession, big));
  EXPECT_EQ(read_file(sink.path_of(kSession)), before + line("c") + "\n" + big_text);
}

// Whatever sits where a sidecar goes and is not a regular file of its own
// is refused, never read, cut or written through.
TEST(SidecarSink, LinksAndOtherFilesAreRefused) {
  TempDir tmp;
  LocalJsonlAppendSink sink(tmp / "behavior");
  fs::create_directories(sink.dir());
  // The text has no line end and the mode is 0644, so an `open` that went through the link would
  // show twice: the text cut to nothing and the mode turned to 0600.
  const fs::path victim = tmp.write("victim.txt", "precious, no final line end");
  ::chmod(victim.c_str(), 0644);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  const Case cases[] = {
      {"symbolic link", [&](const fs::path& p) { fs::create_symlink(victim, p); }},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = sink.path_of(kSession);
    // Clears what the previous case planted. A link is removed itself, not its target, so the
    // victim survives.
    fs::remove_all(p);
    c.plant(p);
    // The link is stopped by O_NOFOLLOW and the directory by being opened for writing. The fifo
    // must fail without blocking, which is what O_NONBLOCK in the sink is for.
    EXPECT_FALSE(sink.open(kSession));
    EXPECT_FALSE(sink.append(kSession, batch({"a"})));
    EXPECT_EQ(read_file(victim), "precious, no final line end");
    EXPECT_EQ(mode_of(victim), 0644u);
  }
  fs::remove_all(sink.path_of(kSession));
}

}  // namespace
}  // namespace brelm::trace::sink_test
