// The glob matcher, ignore rules and the walker; the walker's file list and
// grep's lines are checked against ripgrep on generated trees.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "base/test_files.h"
#include "file_tools/glob.h"
#include "file_tools/ignore.h"
#include "file_tools/search.h"
#include "file_tools/searcher.h"
#include "file_tools/test_support.h"
#include "file_tools/walker.h"

namespace brelm::file_tools {
namespace {

namespace fs = std::filesystem;
using base::test::TempDir;

TEST(GlobMatcher, PathsDialect) {
  struct Case {
    std::string_view glob;
    std::string_view text;
    bool match;
  };
  const Case cases[] = {
      {"*.rs", "main.rs", true},
      {"*.rs", "src/deep/main.rs", true},  // "*" crosses "/"
      {"*.rs", "main.rs.bak", false},
      {"**/*.rs", "main.rs", true},
      {"**/foo", "foo", true},
      {"**/foo", "a/b/foo", true},
      {"**/foo", "afoo", false},
      {"src/**/x", "src/x", true},
      {"src/**/x", "src/a/b/x", true},
      {"src/**", "src/a/b", true},
      {"src/**", "srcx", false},
      {"?.txt", "a.txt", true},
      {"?.txt", "/.txt", true},
      {"?.txt", "ab.txt", false},
      {"*.{rs,toml}", "Cargo.toml", true},
      {"*.{rs,toml}", "x.json", false},
      {"{a,b{c,d}}", "bd", true},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "ax", false},
      {"[]]", "]", true},
      {"\\*x", "*x", true},
      {"\\*x", "ax", false},
      {"é?", "éü", true},
      {"A*", "abc", false},  // case-sensitive
      {"a.b", "axb", false},
  };
  for (const Case& c : cases) {
    auto m = GlobMatcher::compile(c.glob, GlobMatcher::Syntax::kPaths);
    ASSERT_TRUE(m.ok()) << c.glob;
    EXPECT_EQ(m->matches(c.text), c.match) << c.glob << " vs " << c.text;
  }
  // An unclosed class, an unclosed alternative and a backslash with nothing after it must be
  // errors, not literal text.
  for (std::string_view bad : {"[abc", "{a,b", "x\\"}) {
    EXPECT_FALSE(GlobMatcher::compile(bad, GlobMatcher::Syntax::kPaths).ok()) << bad;
  }
}

TEST(IgnoreRules, LastMatchingRuleDecides) {
  const auto rules = IgnoreRules::parse(
      "# comment\n"
      "*.log\n"
      "!keep.log\n"
      "/top.txt\n"
      "out/\n"
      "docs/**\n"
      "a/**/z\n"
      "\\#hash\n"
      "spaced\\ \n"
      "trail   \n"
      "[ab].c\n"
      "mid/*.txt\n"
      "\r\n");
  struct Case {
    std::string_view path;
    bool is_dir;
    // kNone says that no rule matched; kWhitelist says that a "!" rule was the last to match.
    IgnoreMatch want;
  };
  const Case cases[] = {
      {"x.log", false, IgnoreMatch::kIgnore},
      {"deep/x.log", false, IgnoreMatch::kIgnore},
      {"deep/keep.log", false, IgnoreMatch::kWhitelist},
      {"top.txt", false, IgnoreMatch::kIgnore},
      {"sub/top.txt", false, IgnoreMatch::kNone},  // anchored
      {"out", true, IgnoreMatch::kIgnore},
      {"out", false, IgnoreMatch::kNone},  // directories only
      {"docs/a/b.md", false, IgnoreMatch::kIgnore},
      {"docs", true, IgnoreMatch::kNone},
      {"a/z", false, IgnoreMatch::kIgnore},
      {"a/b/c/z", false, IgnoreMatch::kIgnore},
      {"#hash", false, IgnoreMatch::kIgnore},
      {"spaced ", false, IgnoreMatch::kIgnore},
      {"trail", false, IgnoreMatch::kIgnore},
      {"b.c", false, IgnoreMatch::kIgnore},
      {"mid/x.txt", false, IgnoreMatch::kIgnore},
      {"mid/d/x.txt", false, IgnoreMatch::kNone},  // "*" stays in its component
      {"plain.c", false, IgnoreMatch::kNone},
  };
  for (const Case& c : cases) {
    // match() takes the last component beside the whole path. In "deep/x.log" the last "/" is at
    // 4, so the name starts at 5; a path without "/" is its own name.
    const std::string_view name = c.path.substr(c.path.rfind('/') == std::string_view::npos ? 0 : c.path.rfind('/') + 1);
    EXPECT_EQ(rules.match(c.path, name, c.is_dir), c.want) << c.path;
  }
}

TEST(GrepPattern, RequiredLiteralIsInEveryMatch) {
  // Of several runs the longest counts: "ab?cdef" leaves "a" and "cdef". On a tie the first one
  // stays, as "x" does in "x(needle)y". A literal that some match lacks would make grep lose
  // lines, so doubtful patterns must give the empty string.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[A-Z]{4,}_MAX\\b", "_MAX"},
      {"mutex\\s+[a-z]+_(lock|guard)", "mutex"},
      {"abcd+ef", "abc"},          // "d" may repeat
      {"ab?cdef", "cdef"},         // "b" may be absent
      {"foo|barbaz", ""},          // alternatives
      {"(?i)needle", ""},          // case may change
      {"x(needle)y", "x"},         // groups are not looked into
      {"\\p{Greek}+alpha", "alpha"},
      {"[abc]def[^x]", "def"},
  };
  for (const auto& [pattern, want] : cases) EXPECT_EQ(GrepPattern::required_literal(pattern), want) << pattern;
}

// Collects the relative paths the walker hands out. The set drops their order, so callers compare
// only which files were listed.
std::set<std::string> walk_files(const std::string& root, std::vector<fs::path> skip = {}) {
  std::set<std::string> out;
  Walker(root, std::move(skip)).walk([&](const WalkEntry& e) {
    out.insert(std::string(e.rel));
    return true;
  });
  return out;
}

// The leading "::" is needed: a plain "testing" in this namespace means
// brelm::file_tools::testing, which holds use_test_home(), not gtest.
class WalkerTest : public ::testing::Test {
 protected:
  // The members exist before this body runs, so HOME points at the empty folder before a test
  // starts its first walk. That home is a directory apart from `tmp`, which keeps its
  // configuration files out of the walked trees.
  WalkerTest() { testing::use_test_home(home.path()); }
  TempDir home;
  TempDir tmp;
};

TEST_F(WalkerTest, PrunesHeavyAndSensitiveAndNeverFollowsLinks) {
  // Only directories are pruned by name, at any depth and by exact case: "src/build/o.o" goes,
  // while the file "dist" and the folder "Build" stay. Hidden folders other than .git are walked.
  for (const char* f : {"a.txt", ".hidden/h.txt", "node_modules/x.js", "target/t", ".git/config", "Build/b.txt",
                        "src/build/o.o", "dist", "secret/key", "real/r.txt"}) {
    tmp.write(f, "x");
  }
  // The link targets are relative to the links' own folder. Both links must show up as entries
  // themselves, but nothing may be listed below "dir_link"; "real/r.txt" appears only under its
  // real folder.
  ASSERT_EQ(::symlink("a.txt", (tmp / "file_link").c_str()), 0);
  ASSERT_EQ(::symlink("real", (tmp / "dir_link").c_str()), 0);
  // The skipped folder is given as an absolute path with its links resolved, unlike the relative
  // names the walk returns.
  const auto files = walk_files(tmp.path().string(), {fs::canonical(tmp.path()) / "secret"});
  EXPECT_EQ(files, (std::set<std::string>{"a.txt", ".hidden/h.txt", "Build/b.txt", "dist", "real/r.txt",
                                          "file_link", "dir_link"}));
  // A file root is its own only entry.
  EXPECT_EQ(walk_files((tmp / "a.txt").string()), std::set<std::string>{""});
}

// Each file in ws is hidden by a different source of rules, so the one that reappears after a
// change tells which source stopped applying.
TEST_F(WalkerTest, AncestorAndGlobalRulesStopAtTheRepository) {
  tmp.write(".gitignore", "*.secret\n");
  tmp.write(".ignore", "*.private\n");
  tmp.write("ws/a.secret", "x");
  tmp.write("ws/a.private", "x");
  tmp.write("ws/a.glob", "x");
  tmp.write("ws/keep.txt", "x");
  fs::create_directories(home.path() / ".config/git");
  // This is the default global excludes file, found through XDG_CONFIG_HOME, which the fixture
  // points at home's .config.
  base::test::write_file(home.path() / ".config/git/ignore", "*.glob\n");
  const std::string ws = (tmp / "ws").string();
  EXPECT_EQ(walk_files(ws), std::set<std::string>{"keep.txt"});
  // Inside its own repository the git rules above it no longer apply;
  // .ignore files still do.
  fs::create_directories(tmp / "ws/.git/info");
  base::test::write_file(tmp / "ws/.git/info/exclude", "keep.txt\n");
  // "a.secret" is back because the .gitignore above ws no longer counts. "a.private" is still
  // hidden by .ignore, "a.glob" by the global file and "keep.txt" now by info/exclude.
  EXPECT_EQ(walk_files(ws), std::set<std::string>{"a.secret"});
  // core.excludesFile names another global file.
  base::test::write_file(home.path() / ".gitconfig", "[core]\n\texcludesFile = ~/my-excludes\n");
  // The configured file replaces the default one instead of adding to it: "*.glob" no longer
  // applies, so "a.glob" returns, and "*.secret" now hides "a.secret".
  base::test::write_file(home.path() / "my-excludes", "*.secret\n");
  EXPECT_EQ(global_excludes_file(), home.path().string() + "/my-excludes");
  EXPECT_EQ(walk_files(ws), std::set<std::string>{"a.glob"});
}

// ---- agreement with ripgrep -------------------------------------------------

std::optional<std::string> run_command(const std::string& cmd) {
  // The command goes through the shell, so callers must quote whatever the shell would interpret.
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[65536];
  std::size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The output has been read to its end by now; closing earlier could cut off a command that is
  // still writing.
  const int status = ::pclose(p);
  // Status 1 is accepted because rg exits with it when nothing matched. A higher status, or an end
  // by a signal, counts as failure.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) > 1) return std::nullopt;
  return out;
}

// Without rg the shell's test fails, and both an empty output and a missing one compare unequal to
// "yes\n".
bool have_rg() { return run_command("command -v rg >/dev/null 2>&1 && echo yes").value_or("") == "yes\n"; }

// These flags bring rg to the walker's behaviour: hidden files are listed, git rules count without
// a repository, and the user's rg configuration is not read. The trailing "/" in the glob limits
// it to directories, so a file named "dist" stays. The outer spaces separate the flags from what
// is joined on either side.
const std::string kRgFlags =
    " --hidden --no-require-git --no-config -g '!{.git,.hg,.svn,build,dist,node_modules,target}/' ";

// Splits at "\n" and keeps a last line without one. "a\nb" and "a\nb\n" both give two entries, and
// empty text gives none.
std::set<std::string> lines_of(std::string_view text) {
  std::set<std::string> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    out.insert(std::string(text.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// A random tree of directories, files and ignore files under `root`.
void generate_tree(const fs::path& root, unsigned seed) {
  // A seed gives the same tree in every run, so a failure can be repeated from the seed it prints.
  // std::mt19937's sequence is fixed by the standard, and "%" keeps the picks independent of the
  // library, unlike the standard distributions.
  std::mt19937 rng(seed);
  auto pick = [&](const auto& pool) { return pool[rng() % std::size(pool)]; };
  // The names include pruned folders, "Build" beside "build", one with a space and one outside
  // ASCII, where matching and quoting are most easily wrong.
  const char* dirs[] = {"src", "lib", "docs", "deep", ".hidden", "build", "node_modules", "Build", "tmp",
                        "out", "sub", "a b", "\xc3\xa9t\xc3\xa9"};
  const char* files[] = {"a.txt", "b.rs", "c.log", "keep.log", ".env", "x.o", "notes.md", "data.json",
                         "README", "x1.rs", "xy.rs", "a.c", "b.c", "#hash", "t.secret", "k.glob", "main.rs"};
  // Rules and their negations are both in the pool, so the order in which a file happens to list
  // them changes the result.
  const char* rules[] = {"*.log", "!keep.log", "/a.txt", "build/", "sub/", "**/tmp", "docs/**", "*.o",
                         "x?.rs", "[ab].c", "d*/", "src/*.rs", "**/deep/*.json", "\\#hash", "!*.md", "*.md",
                         "README", "/deep", "lib/**/main.rs", "out/", "!out/", "a\\ b/", "*.json", "!data.json"};
  const char* words[] = {"foo", "bar", "baz", "qux", "foo_bar", "x", "xxx", "caf\xc3\xa9", "Foo", "barbar"};

  std::vector<fs::path> all_dirs{root};
  for (int i = 0; i < 40; ++i) {
    fs::path d = all_dirs[rng() % all_dirs.size()];
    // Folders stay at most four levels below the root: one at level 3 may still get a child, one
    // at level 4 may not. Root's own path length is subtracted, since the temporary directory may
    // lie at any depth.
    if (std::distance(d.begin(), d.end()) > std::distance(root.begin(), root.end()) + 3) continue;
    d /= pick(dirs);
    fs::create_directories(d);
    // The same folder can be picked twice and then stands here twice; it gets files twice, and a
    // repeated name is overwritten.
    all_dirs.push_back(d);
  }
  for (const fs::path& d : all_dirs) {
    const int n = 1 + static_cast<int>(rng() % 5);
    for (int i = 0; i < n; ++i) {
      std::string text;
      // Zero lines is possible, so some files are empty.
      const int lines = static_cast<int>(rng() % 6);
      for (int l = 0; l < lines; ++l) {
        const int w = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < w; ++k) text += std::string(k ? " " : "") + pick(words);
        // About one line in five ends in "\r\n", which tests "$" and the shown text when a
        // carriage return precedes the line break.
        text += (rng() % 5 == 0) ? "\r\n" : "\n";
      }
      base::test::write_file(d / pick(files), text);
    }
    // About a third of the folders get an ignore file of three rules, and about a quarter of those
    // files are .ignore, which a repository boundary does not stop.
    if (rng() % 3 == 0) {
      std::string gi;
      for (int r = 0; r < 3; ++r) gi += std::string(pick(rules)) + "\n";
      base::test::write_file(d / (rng() % 4 == 0 ? ".ignore" : ".gitignore"), gi);
    }
  }
  // An even seed makes the tree a repository of its own, with an exclude file; an odd one leaves
  // it under the rules of the folder above. Running several seeds in a row covers both.
  if (seed % 2 == 0) {
    fs::create_directories(root / ".git/info");
    base::test::write_file(root / ".git/info/exclude", "*.c\n");
  }
}

class RipgrepAgreement : public WalkerTest {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps gtest from running the test body.
    if (!have_rg()) GTEST_SKIP() << "rg is not installed (scripts/install-deps installs it)";
    fs::create_directories(home.path() / ".config/git");
    base::test::write_file(home.path() / ".config/git/ignore", "*.glob\n");
    // Rules above the tree apply as well.
    base::test::write_file(tmp / ".gitignore", "*.secret\n");
  }
  std::string rg(const fs::path& root, const std::string& args) {
    // Running inside `root` makes rg print paths relative to it, as the walker does. The child
    // inherits HOME and XDG_CONFIG_HOME from this process, so both sides read the same global
    // excludes.
    auto out = run_command("cd '" + root.string() + "' && rg" + kRgFlags + args);
    EXPECT_TRUE(out.has_value()) << args;
    return out.value_or("");
  }
};

TEST_F(RipgrepAgreement, ListsTheSameFiles) {
  std::size_t listed = 0, all = 0;
  for (unsigned seed = 1; seed <= 8; ++seed) {
    const fs::path root = tmp / ("t" + std::to_string(seed));
    fs::create_directories(root);
    generate_tree(root, seed);
    const auto ours = walk_files(root.string());
    EXPECT_EQ(ours, lines_of(rg(root, "--files"))) << "seed " << seed;
    listed += ours.size();
    // Counts every regular file on disk, pruned and ignored ones included.
    for (const auto& e : fs::recursive_directory_iterator(root)) all += e.is_regular_file();
  }
  // The trees exercise the rules: much is listed, and much is not.
  EXPECT_GT(listed, 100u);
  EXPECT_GT(all, listed + 100);
}

TEST_F(RipgrepAgreement, FindsTheSameLines) {
  const fs::path root = tmp / "g";
  fs::create_directories(root);
  // Seed 3 is odd, so this tree has no .git and the "*.secret" rule above it applies.
  generate_tree(root, 3);
  // A UTF-16 file with a byte-order mark is searched as text.
  base::test::write_file(root / "wide.txt", std::string("\xff\xfe" "f\0o\0o\0 \0b\0a\0r\0\n\0", 18));
  // A pattern is put between single quotes on rg's command line, so it must not contain one.
  for (const char* pattern : {"foo", "^bar", "ba[rz]+$", "\\bqux\\b", "x{2,3}", "caf\xc3\xa9", "F?oo", "o b",
                              "(foo|baz) x", "ba[rz] qux", "foo_?bar", "[a-z]+_bar$"}) {
    const auto compiled = GrepPattern::compile(pattern);
    ASSERT_TRUE(compiled.ok()) << pattern;
    // The limit is the largest value, so no match is held back from the comparison.
    const auto out = grep_search_blocking(root.string(), S_IFDIR, *compiled, std::nullopt, UINT64_MAX, {});
    std::set<std::string> ours;
    for (const auto& f : out.files) {
      for (const auto& l : f.lines) {
        std::string text = l.text;
        // Only "\n" is removed. A carriage return before it stays, because rg prints it too.
        if (text.ends_with('\n')) text.pop_back();
        ours.insert(f.path.substr(root.string().size() + 1) + ":" + std::to_string(l.line_number) + ":" + text);
      }
    }
    // The set would swallow a line reported twice; comparing its size with the count reveals that.
    // The next check keeps two empty results from passing as agreement.
    EXPECT_EQ(ours.size(), out.total_matches) << pattern;
    EXPECT_GT(ours.size(), 0u) << pattern;
    std::set<std::string> theirs = lines_of(rg(root, "-n --no-heading --with-filename -e '" + std::string(pattern) + "'"));
    theirs.erase("");
    EXPECT_EQ(ours, theirs) << pattern;
  }
}

// ---- grep over many files and over long lines ------------------------------------

// What a grep kept, file by file and line by line, with its count.
std::vector<std::string> kept_lines(const tools::GrepOutput& out) {
  // The two counts come first, so comparing the vectors compares them as well. The lines follow in
  // the order grep kept them, which the set used above would lose.
  std::vector<std::string> lines{"total " + std::to_string(out.total_matches),
                                 "skipped " + std::to_string(out.skipped_links)};
  for (const auto& f : out.files) {
    for (const auto& l : f.lines) lines.push_back(f.path + ":" + std::to_string(l.line_number) + ":" + l.text);
  }
  return lines;
}

// Several threads search while the walk goes on, through a window of files
// in flight far smaller than the tree, with folders of every size (each
// holding a descriptor while its files are in flight) and linked files
// (each holding its own): what they keep, in which order, and what they
// count is what one thread finds, below the limit and at it.
TEST_F(WalkerTest, ManyThreadsFindWhatOneThreadFinds) {
  std::mt19937 rng(11);
  int made = 0;
  for (int d = 0; d < 300; ++d) {
    const fs::path dir = tmp / ("d" + std::to_string(d % 7)) / ("e" + std::to_string(d));
    // Every tenth folder holds 120 files, so those 30 alone make 3600; the others hold one to six.
    const int files = d % 10 == 0 ? 120 : 1 + static_cast<int>(rng() % 6);
    for (int f = 0; f < files; ++f, ++made) {
      std::string text;
      for (int l = 0; l < 4; ++l) text += (rng() % 3 == 0 ? "hit " : "miss ") + std::to_string(made) + "\n";
      base::test::write_file(dir / ("f" + std::to_string(f) + ".txt"), text);
    }
    // Every folder has an "f0.txt", since each gets at least one file, so the link never dangles.
    if (d % 9 == 0) {
      ASSERT_EQ(::symlink("f0.txt", (dir / "linked.txt").c_str()), 0);
    }
  }
  ASSERT_GT(made, 2000);
  const auto compiled = GrepPattern::compile("^hit [0-9]+$");
  ASSERT_TRUE(compiled.ok());
  // 250 is far below the number of hits and makes grep stop early; the other limit lets it run to
  // the end.
  for (const std::uint64_t limit : {std::uint64_t{250}, UINT64_MAX}) {
    SCOPED_TRACE(limit);
    const auto one = kept_lines(
        grep_search_blocking(tmp.path().string(), S_IFDIR, *compiled, std::nullopt, limit, {}, 1));
    // The 2 stands for the two count lines of kept_lines(). With the limit of 250 the size must
    // exceed 251, so all 250 lines are there.
    ASSERT_GT(one.size(), 2u + (limit == 250 ? 249 : 2000));
    // Threads interleave differently from run to run, so the comparison is repeated.
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(kept_lines(grep_search_blocking(tmp.path().string(), S_IFDIR, *compiled, std::nullopt, limit,
                                                {}, 8)),
                one);
    }
  }
}

// A line longer than the longest read whole is searched window by window
// and reported once, cut around its match; the lines around it keep their
// numbers, and a long line under the bound is cut around its match too.
TEST_F(WalkerTest, ALineLongerThanTheBoundIsSearchedInWindowsAndReportedCut) {
  const std::string filler(kMaxLineBytes / 2, 'x');
  std::string text = "first needle\n";
  text += filler + filler + filler + filler + filler + " needle deep " + filler + "\n";  // 3 MiB
  text += "after needle\n";
  text += std::string(kMaxLineBytes - 20, 'y') + " needle\n";  // under the bound
  text += filler + filler + filler + "\n";                      // long, no match
  text += filler + filler + filler + " needle at the end";    // long, at the file's end
  tmp.write("long.txt", text);
  const auto compiled = GrepPattern::compile("needle");
  const auto regex = GrepPattern::compile("need[l]e (deep|at)");
  ASSERT_TRUE(compiled.ok() && regex.ok());
  for (const GrepPattern* pattern : {&*compiled, &*regex}) {
    const auto out = grep_search_blocking((tmp / "long.txt").string(), S_IFREG, *pattern, std::nullopt,
                                          UINT64_MAX, {});
    ASSERT_EQ(out.files.size(), 1u);
    std::vector<std::pair<std::uint64_t, bool>> lines;
    for (const auto& l : out.files[0].lines) {
      lines.emplace_back(l.line_number, l.cut);
      EXPECT_LE(l.text.size(), kMaxShownLineChars);
      if (l.cut) {
        EXPECT_NE(l.text.find("needle"), std::string::npos);
        // A cut line shows a full-width piece even when its match is near the line's end.
        EXPECT_EQ(l.cut_to - l.cut_from, kMaxShownLineChars);
      }
    }
    if (pattern == &*compiled) {
      EXPECT_EQ(lines, (std::vector<std::pair<std::uint64_t, bool>>{
                           {1, false}, {2, true}, {3, false}, {4, true}, {6, true}}));
      EXPECT_EQ(out.files[0].lines[3].line_bytes, kMaxLineBytes - 20 + 7);
      EXPECT_TRUE(out.files[0].lines[3].text.ends_with("y needle"));
    } else {
      EXPECT_EQ(lines, (std::vector<std::pair<std::uint64_t, bool>>{{2, true}, {6, true}}));
    }
    // A long line counts once, however many windows it took.
    EXPECT_EQ(out.total_matches, lines.size());
  }
}

// The windows of a long line overlap, so a match across an edge is found;
// at an edge "^", "$" and "\b" still mean the line's ends and its words.
// Each line is over two windows long; `at` is where the match starts.
TEST_F(WalkerTest, AMatchAcrossAWindowEdgeIsFoundAndAnchorsMeanTheLine) {
  const std::size_t m = kMaxLineBytes;
  const std::string z(m, 'z');
  // With 1 MiB windows and a 64 KiB overlap this is 1048576 - 65536 = 983040.
  const std::size_t second = m - kWindowOverlap;  // the second window's first searched byte
  struct Case {
    std::string line;
    std::string pattern;
    std::optional<std::size_t> at;  // none: no match
  };
  // The first window ends after "nee", so only the overlap lets a window see the whole word. In
  // the next two lines the word starts at the second window's first searched byte, or ends exactly
  // at the first window's end.
  const std::string straddle = z.substr(0, m - 3) + "needle_x" + z;
  const std::string at_second = z.substr(0, second) + "needle" + z;
  const std::string at_first_end = z.substr(0, m - 6) + "needle" + z;
  // The rows without a match have a "z" right beside the word, so an anchor or "\b" that took the
  // window's edge for the line's would report them. The last two rows check that real line ends
  // still match.
  const Case cases[] = {
      {straddle, "needle_x", m - 3},
      {straddle, "ne+dle_[x]", m - 3},
      {straddle, "(needle|pin)_x", m - 3},
      {at_second, "needle", second},
      {at_second, "^needle", std::nullopt},
      {at_second, "\\bneedle", std::nullopt},
      {at_first_end, "needle$", std::nullopt},
      {at_first_end, "needle", m - 6},
      {z + z + "needle", "needle$", 2 * m},
      {"needle" + z + z, "^needle", 0},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string name = "edge" + std::to_string(i++) + ".txt";
    // The short line matches none of the patterns; a total of 1 therefore belongs to the long line
    // alone.
    tmp.write(name, c.line + "\nshort line\n");
    const auto pattern = GrepPattern::compile(c.pattern);
    ASSERT_TRUE(pattern.ok()) << c.pattern;
    const auto out =
        grep_search_blocking((tmp / name).string(), S_IFREG, *pattern, std::nullopt, UINT64_MAX, {});
    if (!c.at) {
      EXPECT_EQ(out.total_matches, 0u) << c.pattern;
      continue;
    }
    // In the overlap a match can lie whole in two windows, yet the line must be reported once.
    ASSERT_EQ(out.total_matches, 1u) << c.pattern;
    const tools::GrepLine& l = out.files.at(0).lines.at(0);
    EXPECT_TRUE(l.cut) << c.pattern;
    EXPECT_LE(l.cut_from, *c.at) << c.pattern;
    EXPECT_GE(l.cut_to, *c.at + 6) << c.pattern;
    // `at` and cut_from are both offsets in the line, so their difference is the word's place in
    // the shown text.
    EXPECT_EQ(l.text.substr(*c.at - l.cut_from, 6), "needle") << c.pattern;
  }
}

}  // namespace
}  // namespace brelm::file_tools
