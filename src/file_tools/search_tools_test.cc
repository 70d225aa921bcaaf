// The glob, grep and read_image tools over a real temporary workspace.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>

#include "base/utf8.h"
#include "file_tools/search.h"
#include "file_tools/test_support.h"
#include "file_tools/walker.h"
#include "security/security.h"

namespace brelm::file_tools {
namespace {

using testing::FileToolsTest;

// The value under `key` must be present and an array of strings, since the pointer from find() is
// dereferenced unchecked; it serves "paths" of glob and "files" of grep alike.
std::vector<std::string> strings(const json::Value& v, std::string_view key) {
  std::vector<std::string> out;
  for (const json::Value& s : v.find(key)->as_array()) out.push_back(s.as_string());
  return out;
}

class GlobToolTest : public FileToolsTest {
 protected:
  // The member `home` is constructed before this body runs, so its folder is there to be named as
  // the test home. `tool` is built earlier still, from the base fixture's `fs`.
  GlobToolTest() { testing::use_test_home(home.path()); }
  // Relative paths of a successful glob, in result order.
  std::vector<std::string> glob(std::string_view args) {
    auto r = call(tool, args);
    // A failed call is recorded here and yields an empty list, so the caller's own comparison
    // still runs and prints what it wanted.
    EXPECT_TRUE(r.ok()) << args << ": " << error_of(r);
    if (!r.ok()) return {};
    std::vector<std::string> out;
    // Results are full paths. Cutting the root and one slash turns root + "/src/b.rs" into
    // "src/b.rs", so the expectations do not depend on where the temporary folder lies.
    for (std::string p : strings(r->content, "paths")) out.push_back(p.substr(root().size() + 1));
    return out;
  }
  base::test::TempDir home;
  GlobTool tool{fs};
};

TEST_F(GlobToolTest, MatchesOrdersAndFilters) {
  const char* files[] = {"a.rs", "src/b.rs", "src/deep/c.rs", ".dot/d.rs", "node_modules/e.rs", "target/f.rs",
                         ".git/g.rs", "ignored.rs", "notes.md", "x[y.txt"};
  time_t t = 1'600'000'000;
  for (const char* f : files) {
    tmp.write(f, "x");
    // The step is taken before the call: a.rs gets 1'599'999'990, src/b.rs ten seconds less, and
    // so on down the list. Oldest first therefore means the reverse of the order in `files`.
    set_mtime(at(f), t -= 10);  // later files are older
  }
  // ignored.rs has the wanted suffix, so its absence below comes from this rule. The files under
  // node_modules, target and .git are likewise expected to be left out, while the one in .dot is
  // found.
  tmp.write(".gitignore", "ignored.rs\n");
  set_mtime(at(".gitignore"), 1'700'000'000);
  ASSERT_EQ(::symlink("a.rs", at("link.rs").c_str()), 0);
  // A link to a folder: the lists below hold no path under srclink, so the walk must not go
  // through it. link.rs, which leads to a regular file, is listed under its own name.
  ASSERT_EQ(::symlink("src", at("srclink").c_str()), 0);

  // A pattern without a slash is accepted at any depth, hence src/deep/c.rs.
  EXPECT_EQ(glob(R"({"pattern":"*.rs"})"),
            (std::vector<std::string>{".dot/d.rs", "src/deep/c.rs", "src/b.rs", "a.rs", "link.rs"}));
  // "**" may stand for no folder at all, which is how src/b.rs gets in beside src/deep/c.rs.
  EXPECT_EQ(glob(R"({"pattern":"src/**/*.rs"})"), (std::vector<std::string>{"src/deep/c.rs", "src/b.rs"}));
  // The pattern applies to paths relative to the search directory.
  EXPECT_EQ(glob(R"({"pattern":"deep/*.rs","path":"src"})"), std::vector<std::string>{"src/deep/c.rs"});
  // With a slash in it the pattern is held to the start of the relative path: "deep/c.rs" would
  // match, "src/deep/c.rs" does not.
  EXPECT_EQ(glob(R"({"pattern":"deep/*.rs"})"), std::vector<std::string>{});
  // A pattern that only the full path satisfies.
  EXPECT_EQ(glob(R"({"pattern":")" + root() + R"(/src/b.rs"})"), std::vector<std::string>{"src/b.rs"});
  // An unclosed class falls back to a substring test, "**/" prefixes dropped.
  EXPECT_EQ(glob(R"({"pattern":"**/x[y"})"), std::vector<std::string>{"x[y.txt"});
  // A path naming a file: that file, when the pattern accepts it.
  auto file = call(tool, R"({"pattern":"*","path":"notes.md"})");
  ASSERT_TRUE(file.ok());
  // The whole path is expected even though the call gave a relative one.
  EXPECT_EQ(strings(file->content, "paths"), std::vector<std::string>{at("notes.md")});

  auto none = call(tool, R"({"pattern":"*.zig"})");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(tool.render(json::Value(), *none), "(no matches)");
  EXPECT_EQ(error_of(call(tool, R"({"pattern":"*","path":"missing"})")),
            "tool error (glob): not found: " + at("missing"));
  EXPECT_EQ(error_of(call(tool, R"({"pattern":""})")), "tool error (glob): pattern must be a non-empty string");
}

TEST_F(GlobToolTest, KeepsTheHundredOldestAndTiesInWalkOrder) {
  for (int i = 0; i < 150; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    tmp.write(name, "x");
    // f0 to f9 share one time and f10 to f149 follow one second apart. The hundred oldest are thus
    // the ten ties and f10 to f99, which makes f99.txt the last one shown.
    set_mtime(at(name), 1'600'000'000 + (i < 10 ? 0 : i));
  }
  auto r = call(tool, R"({"pattern":"*.txt"})");
  ASSERT_TRUE(r.ok());
  const auto paths = strings(r->content, "paths");
  ASSERT_EQ(paths.size(), 100u);
  // The count covers the files beyond the limit too, and the note in the rendered text is made of
  // both numbers.
  EXPECT_EQ(r->content.find("total_matched")->as_u64(), 150u);
  EXPECT_EQ(paths.back(), at("f99.txt"));
  EXPECT_TRUE(tool.render(json::Value(), *r)
                  .ends_with("\n[truncated: showing 100 of 150 paths \u2014 narrow the pattern or path]"));
  // Ten files share the oldest time: they come first, in walk order.
  std::vector<std::string> walk_order;
  // The order of ties is taken from the walker itself, not written down, because the order in
  // which a folder lists its entries depends on the file system.
  Walker(root()).walk([&](const WalkEntry& e) {
    // stoi stops at the dot, so "f12.txt" gives 12. A file in the root without a digit in second
    // place would make it throw.
    const int n = std::stoi(std::string(e.name.substr(1)));
    if (n < 10) walk_order.push_back(e.path());
    return true;
  });
  EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + 10), walk_order);
}

// A policy that only names sensitive locations.
class DenyReads final : public security::Security {
 public:
  explicit DenyReads(std::vector<std::filesystem::path> roots) : roots_(std::move(roots)) {}
  asio::awaitable<security::CheckResult> check(std::string_view, const json::Value&) const override {
    // Allowing each call leaves deny_read_roots() as the one thing in this policy that can hide a
    // file.
    co_return security::SecurityDecision::allow();
  }
  asio::awaitable<security::CheckResult> check_under_mode(std::string_view, const json::Value&,
                                                          security::SandboxMode) const override {
    co_return security::SecurityDecision::allow();
  }
  security::SandboxMode sandbox_mode() const override { return security::SandboxMode::kWorkspaceWrite; }
  std::vector<std::filesystem::path> read_grants() const override { return {}; }
  std::vector<std::filesystem::path> deny_read_roots() const override { return roots_; }

 private:
  std::vector<std::filesystem::path> roots_;
};

TEST_F(GlobToolTest, SkipsSensitiveLocationsInsideTheWorkspace) {
  tmp.write("ok.txt", "needle");
  tmp.write(".ssh/id.txt", "needle");
  tmp.write("creds.txt", "needle");
  // The temporary folder may itself be reached through a link, so the denied roots are built from
  // its resolved path.
  const auto real = std::filesystem::canonical(tmp.path());
  // One root is a folder and the other a plain file, so both kinds are covered. The policy goes
  // into the shared context, and the glob and the grep below run under the same one.
  ctx.security = std::make_shared<DenyReads>(std::vector<std::filesystem::path>{real / ".ssh", real / "creds.txt"});
  EXPECT_EQ(glob(R"({"pattern":"*.txt"})"), std::vector<std::string>{"ok.txt"});
  GrepTool grep{fs};
  auto r = call(grep, R"({"pattern":"needle"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(strings(r->content, "files"), std::vector<std::string>{at("ok.txt")});
}

class GrepToolTest : public FileToolsTest {
 protected:
  GrepTool tool{fs};
};

TEST_F(GrepToolTest, KeepsTheFirstLinesAndCountsAll) {
  // 40 files of 15 matching lines, searched in walk order (by several
  // threads when the machine has them): the first 250 lines are those of
  // 16 files and 10 lines of the 17th; the other files are not listed.
  for (int f = 0; f < 40; ++f) {
    std::string text;
    for (int i = 0; i < 15; ++i) text += "hit " + std::to_string(i) + "\nmiss\n";
    tmp.write("f" + std::to_string(f) + ".txt", text);
  }
  std::vector<std::string> order;
  Walker(root()).walk([&](const WalkEntry& e) {
    order.push_back(e.path());
    return true;
  });
  auto r = call(tool, R"({"pattern":"^hit"})");
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_EQ(r->content.find("total_matches")->as_u64(), 600u);
  const auto files = strings(r->content, "files");
  // 16 files give 240 lines and the 17th the last 10 of the 250, so just the first 17 files of the
  // walk may be listed.
  order.resize(17);
  EXPECT_EQ(files, order);
  const auto& last = r->content.find("matches")->as_array().back();
  EXPECT_EQ(last.find("lines")->as_array().size(), 10u);
  const std::string text = tool.render(json::Value(), *r);
  // The kept text includes its own newline and the rendering adds another, hence the empty line
  // after each. The numbers 1 and 3 show that the lines between matches are counted.
  EXPECT_TRUE(text.starts_with(files[0] + ":\n  1: hit 0\n\n  3: hit 1\n\n")) << text.substr(0, 80);
  EXPECT_TRUE(text.ends_with("\n[truncated: showing 250 of 600 matches \u2014 narrow the pattern or path]"));
}

TEST_F(GrepToolTest, LinesAsTheSearcherSeesThem) {
  tmp.write("crlf.txt", "a needle\r\nplain\n");
  tmp.write("bad.txt", "needle \xff here\n");
  // The length is passed because the NUL would otherwise end the string: seven bytes of text, the
  // NUL and a newline make 9.
  tmp.write("small.bin", std::string("needle\n\0\n", 9));
  std::string big;
  while (big.size() < 70'000) big += "needle early\n";
  big += std::string("\0", 1) + "needle late\n";
  tmp.write("big.bin", big);
  // The mark is followed by seven big-endian units, 16 bytes in all. Their zero bytes must not
  // make the file count as binary, as the searcher looks for NUL after decoding.
  tmp.write("utf16.txt", std::string("\xfe\xff\0n\0e\0e\0d\0l\0e\0\n", 16));
  tmp.write("two.txt", "needle\nneedle\n");
  struct Case {
    std::string_view args;
    // Empty when the reported file name is not compared.
    std::string_view file;
    std::vector<std::string> texts;  // of the file's lines
  };
  // An `include` of "" lets no name pass, unlike a missing one. When `path` names a file the
  // filter is not applied, so "*.md" does not keep two.txt out.
  const Case cases[] = {
      {R"({"pattern":"needle$","include":"crlf.txt"})", "", {}},  // "$" before the CR does not match
      {R"({"pattern":"needle","include":"crlf.txt"})", "crlf.txt", {"a needle\r\n"}},
      {R"({"pattern":"needle","include":"bad.txt"})", "bad.txt", {"needle \xef\xbf\xbd here\n"}},
      {R"({"pattern":"needle","include":"small.bin"})", "", {}},
      {R"({"pattern":"needle","include":"utf16.txt"})", "utf16.txt", {"needle\n"}},
      {R"({"pattern":"needle\\nneedle","include":"two.txt"})", "", {}},  // never across lines
      {R"({"pattern":"needle","include":""})", "", {}},
      {R"({"pattern":"needle","include":"**/two.txt"})", "two.txt", {"needle\n", "needle\n"}},
      {R"({"pattern":"needle","include":"*/two.txt"})", "", {}},  // names only
      {R"({"pattern":"needle","path":"two.txt","include":"*.md"})", "", {"needle\n", "needle\n"}},
  };
  for (const Case& c : cases) {
    auto r = call(tool, c.args);
    ASSERT_TRUE(r.ok()) << c.args << error_of(r);
    const auto& matches = r->content.find("matches")->as_array();
    if (c.texts.empty()) {
      EXPECT_TRUE(matches.empty()) << c.args;
      continue;
    }
    // Matches are grouped by file: two matching lines in one file are still a single entry.
    ASSERT_EQ(matches.size(), 1u) << c.args;
    if (!c.file.empty()) {
      EXPECT_EQ(matches[0].find("file")->as_string(), at(c.file)) << c.args;
    }
    std::vector<std::string> texts;
    for (const auto& l : matches[0].find("lines")->as_array()) texts.push_back(l.find("text")->as_string());
    EXPECT_EQ(texts, c.texts) << c.args;
  }
  // Lines before the fill that brought in the NUL stay.
  auto big_r = call(tool, R"({"pattern":"needle","include":"big.bin"})");
  ASSERT_TRUE(big_r.ok());
  // The first fill takes 65536 bytes without a NUL and holds 5041 whole lines; the next one brings
  // the NUL and is dropped. The bounds below leave room for another buffer size: some lines are
  // found, but fewer than 70'000 / 13 = 5384.
  const auto total = big_r->content.find("total_matches")->as_u64();
  EXPECT_GT(total, 0u);
  EXPECT_LT(total, 70'000u / 13);
}

// A line too long to show whole is shown as the part around its match,
// cut on character boundaries, with marks where it was cut and a note of
// what was cut; a short line is shown whole.
TEST_F(GrepToolTest, ALongLineIsShownAroundItsMatchAndSaysWhatWasCut) {
  // With two bytes to a character, a limit counted in bytes gives other numbers than one counted
  // in characters, and a careless cut would split a character.
  const std::string wide = "\u00e9";  // two bytes, one character
  std::string middle;
  for (int i = 0; i < 3000; ++i) middle += wide;
  middle += " needle ";
  for (int i = 0; i < 3000; ++i) middle += wide;
  tmp.write("wide.txt", middle + "\nneedle\n");
  // The match sits at the very end of 3 MiB of text, so the shown part has a cut at its front
  // alone.
  tmp.write("huge.txt", std::string(3 << 20, 'x') + " needle\n");
  auto r = call(tool, R"({"pattern":"needle","path":"wide.txt"})");
  ASSERT_TRUE(r.ok()) << error_of(r);
  const auto& lines = r->content.find("matches")->as_array().at(0).find("lines")->as_array();
  ASSERT_EQ(lines.size(), 2u);
  const std::string shown = lines[0].find("text")->as_string();
  EXPECT_EQ(base::count_scalars(shown), kMaxShownLineChars);
  EXPECT_TRUE(base::is_valid_utf8(shown));
  // 500 characters before the match: a space and 499 wide ones.
  EXPECT_EQ(shown.find("needle"), 499u * wide.size() + 1);
  const json::Value* cut = lines[0].find("cut");
  ASSERT_TRUE(cut != nullptr && cut->is_object());
  // 2501 wide characters are left out in front, which is byte 5002, the same number the rendered
  // note gives below.
  EXPECT_EQ(cut->find("from")->as_u64(), (3000u - 499u) * wide.size());
  // 6000 + 8 + 6000 = 12008 bytes: the newline is not counted.
  EXPECT_EQ(cut->find("line_bytes")->as_u64(), middle.size());
  // A line shown whole carries no "cut" at all, so its presence tells the two cases apart.
  EXPECT_EQ(lines[1].find("cut"), nullptr);
  const std::string text = tool.render(json::Value(), *r);
  EXPECT_NE(text.find("  1: ..." + wide), std::string::npos);
  EXPECT_NE(text.find(wide + "... (line cut to 2000 chars around the match: bytes 5002-"), std::string::npos);
  EXPECT_NE(text.find(" of " + std::to_string(middle.size()) + ")\n  2: needle\n"), std::string::npos) << text;

  auto huge = call(tool, R"({"pattern":"needle","path":"huge.txt"})");
  ASSERT_TRUE(huge.ok()) << error_of(huge);
  const std::string huge_text = tool.render(json::Value(), *huge);
  // No dots stand between the match and the note, because nothing was cut after it.
  EXPECT_NE(huge_text.find("xxx needle (line cut to 2000 chars around the match: bytes "), std::string::npos)
      << huge_text.substr(huge_text.size() - 200);
  // 2000 characters of one byte each leave under 1000 for the file name and the note.
  EXPECT_LT(huge_text.size(), 3000u);
}

TEST_F(GrepToolTest, Failures) {
  // Both the pattern and the path are bad here; the pattern's error is the one reported, so it is
  // compiled before the path is looked up.
  EXPECT_EQ(error_of(call(tool, R"({"pattern":"(unclosed","path":"nowhere"})")),
            "tool error (grep): io error: missing ): (unclosed");
  EXPECT_EQ(error_of(call(tool, R"({"pattern":"x","path":"nowhere"})")),
            "tool error (grep): not found: " + at("nowhere"));
  EXPECT_EQ(error_of(call(tool, R"({"pattern":""})")), "tool error (grep): pattern must be a non-empty string");
  // No one writes to this pipe, so an ordinary blocking open for reading would hang the test. Grep
  // must give an empty result instead of an error.
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  auto fifo = call(tool, R"({"pattern":"x","path":"pipe"})");
  ASSERT_TRUE(fifo.ok());
  EXPECT_EQ(tool.render(json::Value(), *fifo), "(no matches)");
  EXPECT_EQ(fifo->content.find("total_matches")->as_u64(), 0u);
}

// A store that keeps images in memory, refusing what it is told to.
class MemoryStore final : public tools::AttachmentStore {
 public:
  explicit MemoryStore(std::uint64_t max) : max_(max) {}
  asio::awaitable<base::Result<std::string, std::string>> put(std::string path, std::string_view bytes) override {
    // A refusal comes before anything is stored, so it uses up no reference number.
    if (path == "refused.png") co_return base::Fail(std::string("store is full"));
    std::lock_guard lock(mu_);
    stored.emplace_back(std::move(path), std::string(bytes));
    // References count from 1: the size is taken after the new entry is in, and under the lock, so
    // two calls cannot get the same one.
    co_return "att-" + std::to_string(stored.size());
  }
  std::uint64_t max_bytes() const override { return max_; }

  // Guards `stored` while calls run; the test reads `stored` without it once its calls have
  // returned.
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> stored;

 private:
  std::uint64_t max_;
};

class ReadImageTest : public FileToolsTest {
 protected:
  // Declared before `tool`, whose initializer uses it. The limit of 16 bytes keeps the boundary
  // files below tiny.
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>(16);
  ReadImageTool tool{fs, store};
};

TEST_F(ReadImageTest, DetectsFormatsAndLimits) {
  tmp.write("noext", "\x89PNG\r\n\x1a\n");
  // The name says GIF and the bytes say JPEG; the expected type is image/jpeg, so the contents
  // decide and the name does not.
  tmp.write("pic.gif", "\xFF\xD8\xFF");
  tmp.write("w.webp", "RIFF\x01\x02\x03\x04WEBPVP8 ");
  // Eleven bytes, one short of the complete "WEBP" word, so the check must not read past the end
  // of a short file.
  tmp.write("short.webp", "RIFFxxxxWEB");
  tmp.write("anim", "GIF89a");
  tmp.write("tiny", "\xFF\xD8");
  // 4 + 12 = 16 bytes, just at the store's limit and accepted; big.png has one more and is
  // refused.
  tmp.write("exact.png", "\x89PNG" + std::string(12, 'x'));
  tmp.write("big.png", "\x89PNG" + std::string(13, 'x'));
  // Its contents pass as a PNG, so the call gets as far as the store and the store's own message
  // comes back.
  tmp.write("refused.png", "\x89PNG");
  tmp.write("real.png", "\x89PNG");
  ASSERT_EQ(::symlink("real.png", at("link.png").c_str()), 0);
  ::mkdir(at("dir").c_str(), 0700);
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  struct Case {
    std::string_view path;
    std::string want;  // media type, or the error
  };
  const Case cases[] = {
      {"noext", "image/png"},
      {"pic.gif", "image/jpeg"},
      {"w.webp", "image/webp"},
      {"anim", "image/gif"},
      {"exact.png", "image/png"},
      {"link.png", "image/png"},
      {"short.webp", "tool error (read_image): cannot read \"short.webp\" as an image: unrecognized format"},
      {"tiny", "tool error (read_image): cannot read \"tiny\" as an image: unrecognized format"},
      {"big.png", "tool error (read_image): image too large: 17 bytes (max 16)"},
      {"refused.png", "tool error (read_image): store is full"},
      {"dir", "tool error (read_image): cannot read \"dir\" as an image: not a regular file"},
      {"pipe", "tool error (read_image): io error: cannot read " + at("pipe") +
                   ": not a regular file (FIFO) \u2014 device, FIFO, socket, and directory reads are rejected (M5)"},
      {"gone.png", "tool error (read_image): not found: " + at("gone.png")},
  };
  for (const Case& c : cases) {
    auto r = call(tool, R"({"file_path":")" + std::string(c.path) + R"("})");
    EXPECT_EQ(r.ok() ? r->content.find("media_type")->as_string() : error_of(r), c.want) << c.path;
    // A file counts as observed only if the whole call succeeded: refused.png was read and
    // recognized, yet must not be in the ledger.
    EXPECT_EQ(ledger->is_observed(c.path, ctx.cwd), r.ok()) << c.path;
  }
  auto r = call(tool, R"({"file_path":" noext "})");
  ASSERT_TRUE(r.ok());
  // Six of the cases above succeeded and took att-1 to att-6, so this call gets att-7. A new
  // successful case in the table shifts the number. The spaces around the path are gone from the
  // result.
  EXPECT_EQ(r->content.dump(), R"({"media_type":"image/png","path":"noext","ref":"att-7"})");
  EXPECT_EQ(tool.render(json::Value(), *r), "Read image noext (image/png)");
  EXPECT_EQ(store->stored.back().second, "\x89PNG\r\n\x1a\n");
  // The recorded version lets a write through while the file is unchanged.
  WriteTool write{fs};
  EXPECT_TRUE(call(write, R"({"file_path":"noext","content":"text now"})").ok());
}

}  // namespace
}  // namespace brelm::file_tools
