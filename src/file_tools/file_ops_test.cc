// read, write and edit over a real temporary workspace, with the ledger and
// the read-before-write guard.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/process_init.h"
#include "file_tools/fs_paths.h"
#include "file_tools/test_support.h"

namespace brelm::file_tools {
namespace {

using base::test::read_file;
using base::test::write_file;
using testing::FileToolsTest;

// Keeps the permission, set-id and sticky bits and drops the file type, so the result compares
// directly with a value such as 0755.
mode_t mode_of(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(ValidateFilePath, TrimsAndRefuses) {
  struct Case {
    std::string_view in;
    std::string_view out_or_error;
    bool ok;
  };
  const Case cases[] = {
      {"  a/b.txt \t", "a/b.txt", true},
      {"/abs/x", "/abs/x", true},
      {" \u3000 ", "tool error (read): file_path must be a non-empty string", false},
      {"~/x", "tool error (read): ~ paths are not expanded; use an absolute path or a workdir-relative path",
       false},
      {"dir/", "tool error (read): file_path must not end with a path separator (it names a file, not a directory)",
       false},
      {"dir\\", "tool error (read): file_path must not end with a path separator (it names a file, not a directory)",
       false},
      {std::string_view("a.txt\0junk", 10), "tool error (read): file_path contains a NUL byte", false},
  };
  for (const Case& c : cases) {
    auto r = validate_file_path("read", c.in);
    // This has to be an ASSERT: the next line dereferences the result or takes its error according
    // to ok().
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    EXPECT_EQ(r.ok() ? std::string(*r) : r.error().display(), c.out_or_error) << c.in;
  }
}

// The tool shares the fixture's backend, so a file written through `tmp` is what it reads.
class ReadToolTest : public FileToolsTest {
 protected:
  ReadTool tool{fs};
};

TEST_F(ReadToolTest, PagesAndRenders) {
  tmp.write("three.txt", "a\nb\nc");
  tmp.write("three_lf.txt", "a\nb\nc\n");
  tmp.write("empty.txt", "");
  tmp.write("crlf.txt", "x\r\ny\r\n");
  std::string five_k;
  // 5000 short lines pass the 2000-line page while staying under the byte cap, so the footer must
  // be the plain "Showing lines" one.
  for (int i = 1; i <= 5000; ++i) five_k += "l" + std::to_string(i) + "\n";
  tmp.write("5k.txt", five_k);
  std::string wide;
  // 60 lines of 1001 bytes with their newline make 60,060 bytes: over the byte cap, though far
  // below the line limit.
  for (int i = 0; i < 60; ++i) wide += std::string(1000, 'w') + "\n";
  tmp.write("wide.txt", wide);

  struct Case {
    std::string_view args;
    std::string_view rendered;
  };
  // three.txt and three_lf.txt both count 3 lines: a final newline ends the last line and starts
  // no fourth. In crlf.txt the CR belongs to the line ending and is not shown.
  const Case cases[] = {
      {R"({"file_path":"empty.txt"})", "(End of file - total 0 lines)"},
      {R"({"file_path":"three.txt"})", "     1\ta\n     2\tb\n     3\tc\n\n(End of file - total 3 lines)"},
      {R"({"file_path":"three_lf.txt","offset":3})", "     3\tc\n\n(End of file - total 3 lines)"},
      {R"({"file_path":"three.txt","offset":2,"limit":1})",
       "     2\tb\n\n(Showing lines 2-2 of 3. Use offset=3 to continue.)"},
      {R"({"file_path":"crlf.txt"})", "     1\tx\n     2\ty\n\n(End of file - total 2 lines)"},
  };
  for (const Case& c : cases) {
    // render needs the call's arguments as well as its result, because the number of the first
    // line comes from `offset` and is not in the result.
    auto args = *json::Value::parse(c.args);
    auto r = call(tool, c.args);
    ASSERT_TRUE(r.ok()) << c.args << ": " << error_of(r);
    EXPECT_EQ(tool.render(args, *r), c.rendered) << c.args;
  }

  auto big = call(tool, R"({"file_path":"5k.txt"})");
  ASSERT_TRUE(big.ok());
  // With an empty argument object the first line falls back to 1, which matches a call made
  // without an offset.
  EXPECT_TRUE(tool.render(json::Value(json::Object{}), *big)
                  .ends_with("\n(Showing lines 1-2000 of 5000. Use offset=2001 to continue.)"));

  // 51 lines of 1000 bytes and 50 separators fit in 51,200 bytes; 52 do not.
  auto capped = call(tool, R"({"file_path":"wide.txt"})");
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped->content.find("lines_returned")->as_u64(), 51u);
  // The total still counts the nine lines beyond the cap, so the reader can learn how long the
  // file is.
  EXPECT_EQ(capped->content.find("total_lines")->as_u64(), 60u);
  EXPECT_TRUE(capped->content.find("truncated_by_bytes")->as_bool());
  EXPECT_TRUE(tool.render(json::Value(json::Object{}), *capped)
                  .ends_with("\n(Output capped. Showing lines 1-51. Use offset=52 to continue.)"));
}

TEST_F(ReadToolTest, RefusesBadArgumentsAndNonText) {
  tmp.write("three.txt", "a\nb\nc\n");
  tmp.write("bin.dat", "\xff\xfe\nok\nok\n");
  // Nothing opens the other end of this pipe, so a plain blocking open for reading would hang the
  // test.
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  ::mkdir(at("dir").c_str(), 0700);
  const std::string m5 = " \u2014 device, FIFO, socket, and directory reads are rejected (M5)";
  struct Case {
    std::string_view args;
    std::string error;
  };
  // A key that is present with null, a string or a fraction is an error, unlike a missing key,
  // which takes the default. An empty `error` means that the call must succeed.
  const Case cases[] = {
      {R"({"file_path":"three.txt","offset":4})",
       "tool error (read): io error: offset 4 is out of range for \"" + at("three.txt") + "\" (3 lines)"},
      {R"({"file_path":"three.txt","offset":0})", "tool error (read): offset must be a positive integer"},
      {R"({"file_path":"three.txt","offset":-2})", "tool error (read): offset must be a positive integer"},
      {R"({"file_path":"three.txt","offset":1.5})", "tool error (read): offset must be a positive integer"},
      {R"({"file_path":"three.txt","offset":"2"})", "tool error (read): offset must be a positive integer"},
      {R"({"file_path":"three.txt","offset":null})", "tool error (read): offset must be a positive integer"},
      {R"({"file_path":"three.txt","limit":2001})", "tool error (read): limit must be less than or equal to 2000"},
      {R"({"file_path":7})", "tool error (read): file_path must be a non-empty string"},
      {R"({"file_path":"missing.txt"})", "tool error (read): not found: " + at("missing.txt")},
      {R"({"file_path":"dir"})", "tool error (read): io error: cannot read " + at("dir") +
                                     ": not a regular file (directory)" + m5},
      // Rejected before it is opened: the call never blocks on the pipe.
      {R"({"file_path":"pipe"})",
       "tool error (read): io error: cannot read " + at("pipe") + ": not a regular file (FIFO)" + m5},
      {R"({"file_path":"bin.dat"})",
       "tool error (read): io error: file is not valid UTF-8 text (likely a binary file such as an image or "
       "archive); read only returns text files"},
      {R"({"file_path":"bin.dat","offset":2})", ""},  // the bad line is only skipped, never decoded
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(call(tool, c.args)), c.error) << c.args;
  // The refused calls must not count as reads: the ledger is marked only after the backend has
  // returned text, so three.txt is still unread here.
  EXPECT_FALSE(ledger->is_observed("three.txt", ctx.cwd));
}

TEST_F(ReadToolTest, CutsLongLines) {
  const std::string suffix = "... (line truncated to 2000 chars)";
  // The cut counts characters, not bytes. The third line is 1999 letters and one two-byte
  // character, so a byte count would wrongly cut it.
  tmp.write("long.txt", std::string(3000, 'x') + "\n" + std::string(10000, 'y') + "\n" +
                            std::string(1999, 'z') + "\xc3\xa9\n");
  auto r = call(tool, R"({"file_path":"long.txt"})");
  ASSERT_TRUE(r.ok()) << error_of(r);
  const std::string content = r->content.find("content")->as_string();
  // The newline after the suffix is part of the searched text, which shows that nothing of the
  // long line follows the mark.
  EXPECT_NE(content.find("     1\t" + std::string(2000, 'x') + suffix + "\n"), std::string::npos);
  EXPECT_NE(content.find("     2\t" + std::string(2000, 'y') + suffix + "\n"), std::string::npos);
  // 2000 characters (2001 bytes) is not too long.
  EXPECT_NE(content.find("     3\t" + std::string(1999, 'z') + "\xc3\xa9\n"), std::string::npos);
}

// `read` fills the ledger that `write` and `guard` consult. The guard runs only through
// guard_says; call(write, ...) goes to the tool without it, which lets the tests reach the
// backend's own refusals.
class WriteToolTest : public FileToolsTest {
 protected:
  ReadTool read{fs};
  WriteTool write{fs};
  ObservationGuard guard{ledger};

  // Gives "allow" or the text of the denial, so that a test can compare both outcomes as strings.
  // The guard only judges the call here; the named tool does not run.
  std::string guard_says(std::string_view tool, std::string_view args_json) {
    tools::ToolCall call{"c1", std::string(tool), *json::Value::parse(args_json)};
    auto r = run(guard.check(call, ctx));
    EXPECT_TRUE(r.ok());
    return r->is_allow() ? "allow" : r->message;
  }
};

TEST_F(WriteToolTest, CreatesUpdatesAndKeepsMode) {
  // Neither new/ nor new/deeper/ exists yet, so the write has to make the parent directories too.
  auto created = call(write, R"({"file_path":"new/deeper/f.txt","content":"hi"})");
  ASSERT_TRUE(created.ok()) << error_of(created);
  EXPECT_EQ(write.render(json::Value(), *created), "Created file new/deeper/f.txt");
  EXPECT_EQ(read_file(at("new/deeper/f.txt")), "hi");
  // A new file is made as the user's own files are.
  EXPECT_EQ(mode_of(at("new/deeper/f.txt")), 0666u & ~base::user_umask());
  // The ledger holds the new version: a second write needs no read.
  auto again = call(write, R"({"file_path":"new/deeper/f.txt","content":""})");
  ASSERT_TRUE(again.ok()) << error_of(again);
  EXPECT_EQ(write.render(json::Value(), *again), "Updated file new/deeper/f.txt");
  // An empty string is valid content and empties the file; only a missing or non-string `content`
  // is refused.
  EXPECT_EQ(read_file(at("new/deeper/f.txt")), "");

  tmp.write("run.sh", "old");
  ASSERT_EQ(::chmod(at("run.sh").c_str(), 0755), 0);
  // Without this read the ledger would not know run.sh, the write would expect no file there, and
  // it would be refused.
  ASSERT_TRUE(call(read, R"({"file_path":"run.sh"})").ok());
  // The spelling differs from the one that was read, so this also shows that both lead to the same
  // ledger entry.
  auto updated = call(write, R"({"file_path":"./run.sh","content":"new"})");
  ASSERT_TRUE(updated.ok()) << error_of(updated);
  EXPECT_EQ(updated->content.find("action")->as_string(), "updated");
  // The file was made 0755 by hand, so an update that gave it the mode of a new file would lose
  // the execute bits.
  EXPECT_EQ(mode_of(at("run.sh")), 0755u);
  // No temporary is left behind.
  int entries = 0;
  // The iterator does not descend, and the directory new/ is not a regular file, so run.sh alone
  // is counted. A temporary left beside it would make 2.
  for (auto& e : std::filesystem::directory_iterator(tmp.path())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1);
}

// A link to an existing file is followed and stays a link. A link to nothing counts as an absent
// file and is replaced by a regular one.
TEST_F(WriteToolTest, ThroughLinks) {
  tmp.write("target.txt", "old");
  ASSERT_EQ(::symlink("target.txt", at("link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere.txt", at("dangling").c_str()), 0);
  // The read and the write both name the link, so the version recorded under that name is the one
  // the write checks against its target.
  ASSERT_TRUE(call(read, R"({"file_path":"link"})").ok());
  ASSERT_TRUE(call(write, R"({"file_path":"link","content":"new"})").ok());
  EXPECT_EQ(read_file(at("target.txt")), "new");
  EXPECT_TRUE(std::filesystem::is_symlink(at("link")));

  // This name was never read, so the write expects no file. It passes because the link's target is
  // missing, and the action is therefore "created".
  auto r = call(write, R"({"file_path":"dangling","content":"x"})");
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_EQ(r->content.find("action")->as_string(), "created");
  EXPECT_FALSE(std::filesystem::is_symlink(at("dangling")));
  EXPECT_EQ(read_file(at("dangling")), "x");
}

TEST_F(WriteToolTest, RefusesStaleUnreadAndNonFiles) {
  tmp.write("seen.txt", "v1");
  // "v1" and "v2" have the same length, so only the modification time can tell the versions apart.
  // Setting both times by hand, 100 seconds apart, keeps the test independent of the clock's
  // resolution.
  set_mtime(at("seen.txt"), 1'600'000'000);
  ASSERT_TRUE(call(read, R"({"file_path":"seen.txt"})").ok());
  // Another process changes the file after the read.
  write_file(at("seen.txt"), "v2");
  set_mtime(at("seen.txt"), 1'600'000'100);
  EXPECT_EQ(error_of(call(write, R"({"file_path":"seen.txt","content":"mine"})")),
            "tool error (write): FS_STALE_VERSION: file changed since it was read: " + at("seen.txt"));
  // The refusal must come before anything is written: the other process's text is still there.
  EXPECT_EQ(read_file(at("seen.txt")), "v2");

  // A file that appeared after the guard's check: the backend refuses it.
  tmp.write("unread.txt", "theirs");
  EXPECT_EQ(error_of(call(write, R"({"file_path":"unread.txt","content":"mine"})")),
            "tool error (write): FS_NOT_OBSERVED: file exists but has not been read: " + at("unread.txt"));
  EXPECT_EQ(read_file(at("unread.txt")), "theirs");

  ::mkdir(at("dir").c_str(), 0700);
  // A mark without a version makes the write unchecked, so the refusal below has to come from the
  // file's type and not from its being unread.
  ledger->mark("dir", ctx.cwd, std::nullopt);
  EXPECT_EQ(error_of(call(write, R"({"file_path":"dir","content":"x"})")),
            "tool error (write): not a regular file: " + at("dir"));
  // The argument is refused before the backend is asked, so x.txt need not exist.
  EXPECT_EQ(error_of(call(write, R"({"file_path":"x.txt","content":5})")),
            "tool error (write): content must be a string");
}

TEST_F(WriteToolTest, GuardRequiresAReadOfExistingFiles) {
  tmp.write("sub/f.txt", "x");
  ::mkdir(at("d").c_str(), 0700);
  const std::string unread = "FS_NOT_OBSERVED: file sub/f.txt has not been read; call `read` first";
  EXPECT_EQ(guard_says("write", R"({"file_path":"sub/f.txt","content":"y"})"), unread);
  EXPECT_EQ(guard_says("edit", R"({"file_path":"sub/f.txt"})"), unread);
  // The guard asks only whether something exists at the path, so a directory gets the same denial
  // as an unread file.
  EXPECT_EQ(guard_says("write", R"({"file_path":"d","content":"y"})"),
            "FS_NOT_OBSERVED: file d has not been read; call `read` first");
  // Nothing exists under this name, so there is nothing the session should have read first.
  EXPECT_EQ(guard_says("write", R"({"file_path":"fresh.txt","content":"y"})"), "allow");
  // A call without a path is let through because the tool itself refuses it, with a clearer error.
  EXPECT_EQ(guard_says("write", R"({"content":"y"})"), "allow");
  EXPECT_EQ(guard_says("read", R"({"file_path":"sub/f.txt"})"), "allow");

  // Another session's read does not count.
  tools::ReadLedger other;
  // The guard holds the fixture's ledger; a mark in a second ledger must change nothing.
  other.mark("sub/f.txt", ctx.cwd, std::nullopt);
  EXPECT_EQ(guard_says("write", R"({"file_path":"sub/f.txt"})"), unread);

  ASSERT_TRUE(call(read, R"({"file_path":"sub/f.txt"})").ok());
  // One relative read has to cover all four spellings. sub/x does not exist, so its ".." must be
  // resolved from the text alone, without asking the file system.
  for (const std::string& spelling : {at("sub/f.txt"), std::string("./sub/./f.txt"), std::string("sub/x/../f.txt"),
                                      root() + "//sub/f.txt"}) {
    EXPECT_EQ(guard_says("write", R"({"file_path":")" + spelling + R"("})"), "allow") << spelling;
  }

  tools::ToolContext no_fs = ctx;
  // Without a backend the guard cannot tell a new file from an existing one, so it denies the same
  // fresh.txt that it allowed above.
  no_fs.fs = nullptr;
  tools::ToolCall call{"c", "write", *json::Value::parse(R"({"file_path":"fresh.txt"})")};
  EXPECT_EQ(run(guard.check(call, no_fs))->message,
            "FS_NOT_OBSERVED: file fresh.txt has not been read; call `read` first");
}

class EditToolTest : public FileToolsTest {
 protected:
  ReadTool read{fs};
  EditTool edit{fs};

  // Reads `name` into the ledger (a file read refuses is recorded without
  // a version), then edits it.
  tools::ToolResult read_then_edit(std::string_view name, std::string_view edit_args) {
    if (!call(read, R"({"file_path":")" + std::string(name) + R"("})").ok()) {
      // The cases share the name f.txt, so the ledger may still hold the version of an earlier
      // case. This mark replaces it; otherwise the "not UTF-8" case would end in a stale-version
      // error before its own.
      ledger->mark(name, ctx.cwd, std::nullopt);
    }
    return call(edit, edit_args);
  }
};

TEST_F(EditToolTest, ReplacesExactlyOnceOrFails) {
  struct Case {
    std::string_view what;
    std::string before;
    std::string args;  // without file_path
    std::string after;
    std::string error;
  };
  // A snippet is tried as written first. "a\nb" is not in "a\r\nb", so it matches with CRLF, and
  // its replacement gets CRLF too; in "a\nb\r\n" it is present as it stands, so nothing is
  // converted. Matches are counted without overlap: in "aaa" the search for "aa" goes on at index
  // 2 and finds no second one.
  const Case cases[] = {
      {"single", "one two three", R"("old_string":"two","new_string":"2")", "one 2 three", ""},
      {"LF snippet on a CRLF file", "a\r\nb\r\nc\r\n", R"("old_string":"a\nb","new_string":"x\ny")",
       "x\r\ny\r\nc\r\n", ""},
      {"LF snippet already present", "a\nb\r\n", R"("old_string":"a\nb","new_string":"z")", "z\r\n", ""},
      {"snippet with CR never converted", "a\r\nb\r\n", R"("old_string":"a\r\nb","new_string":"q\nr")",
       "q\nr\r\n", ""},
      {"twice", "x.x", R"("old_string":"x","new_string":"y")", "x.x",
       "tool error (edit): io error: old_string appears 2 times in f.txt; set replace_all=true"},
      {"replace all", "x.x", R"("old_string":"x","new_string":"y","replace_all":true)", "y.y", ""},
      {"replace_all as text is false", "x.x", R"("old_string":"x","new_string":"y","replace_all":"true")", "x.x",
       "tool error (edit): io error: old_string appears 2 times in f.txt; set replace_all=true"},
      {"non-overlapping count", "aaa", R"("old_string":"aa","new_string":"b")", "ba", ""},
      {"delete", "keep-drop", R"("old_string":"-drop","new_string":"")", "keep", ""},
      {"absent", "abc", R"("old_string":"zz","new_string":"y")", "abc",
       "tool error (edit): io error: old_string not found in f.txt"},
      {"blank old", "abc", R"("old_string":" \n","new_string":"y")", "abc",
       "tool error (edit): old_string must not be empty or whitespace-only \u2014 provide the exact text to "
       "replace (use write to replace the whole file)"},
      {"missing new", "abc", R"("old_string":"a")", "abc", "tool error (edit): new_string must be a string"},
      {"not UTF-8", "a\xff", R"("old_string":"a","new_string":"b")", "a\xff",
       "tool error (edit): io error: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    // The file is written anew for each case, and the read that follows records this version, so
    // the edit is judged on its text and not as stale.
    tmp.write("f.txt", c.before);
    auto r = read_then_edit("f.txt", R"({"file_path":"f.txt",)" + c.args + "}");
    EXPECT_EQ(error_of(r), c.error) << c.what;
    // Checked for refused edits as well: their `after` equals `before`, so a failure must leave
    // the bytes alone.
    EXPECT_EQ(read_file(at("f.txt")), c.after) << c.what;
    if (r.ok()) {
      // The tool reports the whole new text of the file, line endings included, and it must be
      // what is on disk.
      EXPECT_EQ(r->content.find("new_content")->as_string(), c.after) << c.what;
    }
  }
}

TEST_F(EditToolTest, RefusesAChangedOrMissingFile) {
  tmp.write("f.txt", "alpha");
  // "alpha" and "alphx" are equally long, so the change shows only through the times set here,
  // five seconds apart.
  set_mtime(at("f.txt"), 1'600'000'000);
  ASSERT_TRUE(call(read, R"({"file_path":"f.txt"})").ok());
  write_file(at("f.txt"), "alphx");
  set_mtime(at("f.txt"), 1'600'000'005);
  EXPECT_EQ(error_of(call(edit, R"({"file_path":"f.txt","old_string":"al","new_string":"AL"})")),
            "tool error (edit): FS_STALE_VERSION: file changed since it was read: " + at("f.txt"));
  EXPECT_EQ(read_file(at("f.txt")), "alphx");
  // An edit of a file the ledger does not know carries no expected version, so the backend gets to
  // report it as missing.
  EXPECT_EQ(error_of(call(edit, R"({"file_path":"gone.txt","old_string":"a","new_string":"b"})")),
            "tool error (edit): not found: " + at("gone.txt"));
  // After an edit the ledger holds the new version: a second edit passes.
  ASSERT_TRUE(call(read, R"({"file_path":"f.txt"})").ok());
  ASSERT_TRUE(call(edit, R"({"file_path":"f.txt","old_string":"al","new_string":"AL"})").ok());
  ASSERT_TRUE(call(edit, R"({"file_path":"f.txt","old_string":"AL","new_string":"Al"})").ok());
  // alphx becomes ALphx and then Alphx: the second edit finds the text that the first one wrote.
  EXPECT_EQ(read_file(at("f.txt")), "Alphx");
}

TEST_F(FileToolsTest, StatAndFingerprints) {
  auto missing = run(fs->stat("nope/x", std::nullopt));
  ASSERT_FALSE(missing.ok());
  // A relative path given without a working directory resolves against the backend's root, and the
  // error names the full path.
  EXPECT_EQ(missing.error().display(), "not found: " + at("nope/x"));
  ::mkdir(at("d").c_str(), 0700);
  auto dir = run(fs->stat("d", std::nullopt));
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(dir->is_dir);
  tmp.write("old.txt", "12345");
  // One day before the epoch. The time is kept as an unsigned number of nanoseconds, so an earlier
  // time is reported as 0 instead of wrapping to a huge value.
  set_mtime(at("old.txt"), -86400);
  auto old = run(fs->stat("old.txt", root()));
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(old->modified_ns, tools::u128{0});
  EXPECT_EQ(old->len, 5u);
  set_mtime(at("old.txt"), 1'700'000'000);
  // Whole seconds come back as nanoseconds: 1,700,000,000 s is 1.7e18 ns.
  EXPECT_EQ(run(fs->stat("old.txt", root()))->modified_ns, tools::u128{1'700'000'000} * 1'000'000'000u);
}

}  // namespace
}  // namespace brelm::file_tools
