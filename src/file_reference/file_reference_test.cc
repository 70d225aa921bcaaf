// Ranking, the workspace walk, both query modes and the per-workspace
// cache, on small trees made for each case.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "async/task.h"
#include "async/test_support.h"
#include "base/test_files.h"
#include "file_reference/rank.h"
#include "file_reference/search.h"
#include "file_reference/service.h"

namespace brelm::file_reference {
namespace {

namespace fs = std::filesystem;
using base::test::TempDir;
// Short names keep the tables of expected paths below readable.
constexpr auto kDir = FileReferenceKind::kDirectory;
constexpr auto kFile = FileReferenceKind::kFile;

// Name and score start empty, so whatever a test finds there was filled in by the ranking.
FileReferenceCandidate cand(std::string path, FileReferenceKind kind = kFile) {
  return FileReferenceCandidate{std::move(path), kind, std::nullopt, std::nullopt};
}

// Order is kept, so one comparison checks both which candidates came back and how they rank.
std::vector<std::string> paths_of(const std::vector<FileReferenceCandidate>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.path);
  return out;
}

// For "smr" in "src/main.rs", s is found at byte 0, m at 4 (3 skipped) and r at 9 (4 more): a gap
// of 7 and a score of 300 + 93 = 393, or 418 for a directory. With 150 bytes between a and b, 100
// - 150 is floored at 0 and 300 remains.
TEST(Rank, ScoresOfOneCandidate) {
  struct Case {
    const char* query;  // lower-cased, as callers pass it
    std::string path;
    FileReferenceKind kind;
    double score;  // negative: dropped
  };
  const Case kCases[] = {
      {"main", "src/main.rs", kFile, 900},
      {"main.rs", "src/main.rs", kFile, 1000},
      {"src", "src", kDir, 1025},
      {"src", "src/main.rs", kFile, 500},
      {"smr", "src/main.rs", kFile, 393},
      {"zz", "a/z.txt", kFile, -1},
      {"ain", "src/main.rs", kFile, 700},
      {"main", "src/MAIN.RS", kFile, 900},           // the path is lower-cased
      {"smr", "src/main.rs", kDir, 418},             // an ordered match of a directory
      {"ab", "a" + std::string(150, 'x') + "b", kFile, 300},  // the gap floor
      {"é", "docs/CAFÉ", kFile, 700},                // Unicode lower-casing
      {"", "any/thing", kDir, 0},                    // no bonus without a query
  };
  for (const Case& c : kCases) {
    // With a single candidate and a limit of 20 nothing can be cut off, so an empty result means
    // that the candidate was dropped.
    const auto out = rank_candidates({cand(c.path, c.kind)}, c.query, 20);
    if (c.score < 0) {
      EXPECT_TRUE(out.empty()) << c.query << " " << c.path;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << c.query << " " << c.path;
    // Exact comparison works because these scores are sums of whole numbers, which a double holds
    // without rounding.
    EXPECT_EQ(out[0].score, c.score) << c.query << " " << c.path;
    EXPECT_FALSE(out[0].name.has_value());
  }
}

// For "readme" both directories score 1000 + 25 and the .md files 900, while "nothing.txt" has no
// r and is dropped. Among the files length decides first: "zz/readme.md" has 12 bytes and follows
// the two of 11, which fall back to path bytes.
TEST(Rank, TieOrdersAndTheLimit) {
  // Equal scores: directories first, then shorter paths, then path bytes.
  const std::vector<FileReferenceCandidate> in{
      cand("zz/readme.md"), cand("b/readme.md"), cand("a/readme.md"), cand("readme", kDir),
      cand("x/readme", kDir), cand("readme.md"), cand("nothing.txt")};
  const auto out = rank_candidates(in, "readme", 20);
  EXPECT_EQ(paths_of(out), (std::vector<std::string>{"readme", "x/readme", "readme.md", "a/readme.md",
                                                     "b/readme.md", "zz/readme.md"}));
  // The limit cuts after sorting.
  EXPECT_EQ(paths_of(rank_candidates(in, "readme", 2)), (std::vector<std::string>{"readme", "x/readme"}));
  // Empty query: directories first, then bytes; no length key.
  const auto all = rank_candidates(in, "", 20);
  // Without the length key the short "readme.md" falls behind "a/readme.md", and "nothing.txt" is
  // back because an empty query drops nothing.
  EXPECT_EQ(paths_of(all), (std::vector<std::string>{"readme", "x/readme", "a/readme.md", "b/readme.md",
                                                     "nothing.txt", "readme.md", "zz/readme.md"}));
  // A name given with a candidate is kept.
  auto named = cand("n.txt");
  named.name = "N";
  EXPECT_EQ(rank_candidates({named}, "n", 1).at(0).name, "N");
}

// A workspace with a bit of everything the walk and the listing judge.
struct Tree {
  TempDir tmp;
  fs::path root;
  Tree() {
    root = fs::canonical(tmp.path());
    tmp.write("ws/src/main.rs", "");
    tmp.write("ws/src/.hidden", "");
    tmp.write("ws/src/build/out.o", "");       // an excluded name at depth
    tmp.write("ws/lib/build", "");             // a file named like one
    tmp.write("ws/.env", "");
    tmp.write("ws/.config/a.txt", "");
    tmp.write("ws/node_modules/pkg/index.js", "");
    tmp.write("outside/secret.txt", "");
    // From here on root is the workspace itself. "outside" lies next to it and can be reached from
    // inside through out_link or a typed "..".
    root = fs::canonical(tmp.path() / "ws");
    // The links and the pipe are neither directories nor regular files by entry type, so walk and
    // listing pass over them, even though two of the links lead to directories.
    fs::create_directory_symlink(root / "src", root / "link_dir");
    fs::create_symlink(root / "src" / "main.rs", root / "link_file");
    fs::create_directory_symlink(tmp.path() / "outside", root / "out_link");
    ::mkfifo((root / "pipe").c_str(), 0600);
  }
};

TEST(WorkspaceWalk, BreadthFirstWithoutLinksOrExcludedDirectories) {
  Tree t;
  WorkspaceFileSearch search(t.root, FileSearchConfig{});
  // The four entries of the root come first in byte order, then the contents of its directories in
  // that same order. The regular file lib/build stays, since exclusion applies to directories,
  // while src/build and node_modules are gone.
  const std::vector<IndexedPath> expected{
      {".config", kDir}, {".env", kFile},      {"lib", kDir},         {"src", kDir},
      {".config/a.txt", kFile}, {"lib/build", kFile}, {"src/.hidden", kFile}, {"src/main.rs", kFile}};
  EXPECT_EQ(search.scan_workspace_now(), expected);

  // Index mode: hidden paths only for a query with a leading ".".
  EXPECT_EQ(paths_of(search.search_now("a.txt")), std::vector<std::string>{});
  // ".config" starts with the query (900 + 25). "a.txt" does not hold it but its full path does,
  // which gives 500, so the directory leads.
  EXPECT_EQ(paths_of(search.search_now(".conf")), (std::vector<std::string>{".config", ".config/a.txt"}));
  EXPECT_EQ(paths_of(search.search_now("build")), std::vector<std::string>{"lib/build"});
  EXPECT_EQ(paths_of(search.search_now("MAIN")), std::vector<std::string>{"src/main.rs"});
  const auto scored = search.search_now("main");
  ASSERT_EQ(scored.size(), 1u);
  EXPECT_EQ(scored[0].score, 900);

  // The index stays until invalidated.
  base::test::write_file(t.root / "src" / "later.rs", "");
  // The first index query above stored its walk, so a file created afterwards stays unseen until
  // the generation is raised.
  EXPECT_TRUE(search.search_now("later").empty());
  search.invalidate();
  EXPECT_EQ(paths_of(search.search_now("later")), std::vector<std::string>{"src/later.rs"});
}

TEST(WorkspaceWalk, LargeTreeStopsAtTheBoundInWalkOrder) {
  TempDir tmp;
  // 60 directories of 1,000 files: 60,060 entries.
  for (int d = 0; d < 60; ++d) {
    char dir[8];
    // Zero padding makes byte order equal numeric order. Unpadded, "f10" would sort ahead of "f2"
    // and the positions checked below would shift.
    std::snprintf(dir, sizeof dir, "d%02d", d);
    fs::create_directory(tmp.path() / dir);
    for (int f = 0; f < 1000; ++f) {
      char name[16];
      std::snprintf(name, sizeof name, "f%04d", f);
      const int fd = ::open((tmp.path() / dir / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  WorkspaceFileSearch search(tmp.path(), FileSearchConfig{});
  const std::vector<IndexedPath> paths = search.scan_workspace_now();
  // The 60 directories take positions 0 to 59 and leave 49,940 places for files: 49 full
  // directories, then 940 files of d49. The last one is therefore d49/f0939.
  ASSERT_EQ(paths.size(), 50'000u);
  EXPECT_EQ(paths[0], (IndexedPath{"d00", kDir}));
  EXPECT_EQ(paths[59], (IndexedPath{"d59", kDir}));
  EXPECT_EQ(paths[60], (IndexedPath{"d00/f0000", kFile}));
  EXPECT_EQ(paths[1059], (IndexedPath{"d00/f0999", kFile}));
  EXPECT_EQ(paths[49'999], (IndexedPath{"d49/f0939", kFile}));
  // Deeper files stay reachable by their directory.
  EXPECT_EQ(paths_of(search.search_now("d59/f0999")), std::vector<std::string>{"d59/f0999"});
  // One directory read is bounded too.
  FileSearchConfig small;
  small.max_entries = 10;
  WorkspaceFileSearch bounded(tmp.path(), small);
  // An empty fragment matches all entries, and 10 is below the default max_results of 20, so this
  // size shows the bound on the read and not the cut of the ranking.
  EXPECT_EQ(bounded.search_now("d00/").size(), 10u);
}

TEST(WorkspaceListing, PrefixesInsideAndOutside) {
  Tree t;
  WorkspaceFileSearch search(t.root, FileSearchConfig{});
  const std::string abs = t.root.string();
  const std::string parent = t.root.parent_path().string();
  struct Case {
    // Two cases pass a length of 5 to keep an embedded NUL; built from the literal alone, the
    // string would end at that NUL.
    std::string query;
    std::vector<std::string> paths;
  };
  // For "src/." the name ".hidden" starts with the fragment (900) and "main.rs" merely contains it
  // (700). "src/.h" drops "main.rs", which has no h after its dot. Results repeat the prefix as
  // typed, "lib/../" included, not the resolved path.
  const Case kCases[] = {
      {"", {"lib", "src"}},
      {"src/", {"src/main.rs"}},
      {"src/ma", {"src/main.rs"}},
      {"src/.", {"src/.hidden", "src/main.rs"}},
      {"src/.h", {"src/.hidden"}},
      {".config/", {".config/a.txt"}},
      {"lib/", {"lib/build"}},
      {"lib/../src/", {"lib/../src/main.rs"}},
      {abs + "/src/", {abs + "/src/main.rs"}},
      {"../", {}},
      {"../outside/", {}},
      {parent + "/", {}},
      {parent + "/outside/", {}},
      {"link_dir/", {}},
      {"out_link/", {}},
      {"node_modules/", {}},
      {"node_modules/pkg/", {}},
      {"src/build/", {}},
      {std::string("..\0x/", 5), {}},
      {std::string("src\0/", 5), {}},
      {"missing/", {}},
      {"lib/build/", {}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(paths_of(search.search_now(c.query)), c.paths) << c.query;
  }
  const auto root_listing = search.search_now("");
  for (const auto& c : root_listing) EXPECT_EQ(c.score, 0) << c.path;
}

// Counts walks per workspace root.
struct WalkCount {
  // Walks report from blocking-pool threads while the test reads the counts, so both sides take
  // this lock.
  std::mutex mu;
  std::map<fs::path, int> walks;
  WalkObserver observer() {
    // The callback holds a pointer to this object, so a WalkCount has to outlive the service using
    // it; both tests declare it first.
    return [this](const fs::path& root) {
      std::lock_guard lock(mu);
      ++walks[root];
    };
  }
  int of(const fs::path& root) {
    std::lock_guard lock(mu);
    // A root not seen yet is added with 0. The service reports its resolved key, so callers pass
    // canonical paths.
    return walks[root];
  }
};

TEST(FileReferenceService, OneIndexPerFolderAndTheLeastRecentlyUsedGoes) {
  async::Runtime rt(async::RuntimeOptions{.worker_threads = 2});
  TempDir tmp;
  std::vector<fs::path> ws;
  for (int i = 0; i < 17; ++i) {
    ws.push_back(tmp.write("w" + std::to_string(i) + "/file.txt", "").parent_path());
  }
  WalkCount count;
  LocalFileReferenceService service(FileSearchConfig{}, rt.blocking(), count.observer());
  // "file" holds no slash and so goes through the index. A directory listing does not walk and
  // would leave the counts unchanged.
  auto query = [&](const fs::path& w) {
    return async::testing::block_on(rt, service.list(w, "file"));
  };
  const fs::path w0 = fs::canonical(ws[0]);
  // Relative, real and linked spellings share one walk.
  fs::create_directory_symlink(w0, tmp.path() / "link");
  EXPECT_EQ(paths_of(query(fs::relative(ws[0], fs::current_path()))), std::vector<std::string>{"file.txt"});
  EXPECT_EQ(paths_of(query(w0)), std::vector<std::string>{"file.txt"});
  EXPECT_EQ(paths_of(query(tmp.path() / "link")), std::vector<std::string>{"file.txt"});
  EXPECT_EQ(count.of(w0), 1);

  // With w0 these fifteen fill the cache, and w0 is now the oldest.
  for (int i = 1; i < 16; ++i) query(ws[i]);
  query(ws[0]);   // used again: now the most recent
  query(ws[16]);  // the 17th: w1 goes
  query(ws[0]);
  EXPECT_EQ(count.of(w0), 1);
  query(ws[1]);
  // The second walk shows that w1 lost its index together with its cache entry.
  EXPECT_EQ(count.of(fs::canonical(ws[1])), 2);

  // Invalidation walks again; of an unknown folder it does nothing.
  async::testing::block_on(rt, service.invalidate(ws[0]));
  async::testing::block_on(rt, service.invalidate(tmp.path() / "never"));
  query(ws[0]);
  EXPECT_EQ(count.of(w0), 2);
  // A missing workspace lists nothing.
  EXPECT_TRUE(query(tmp.path() / "gone").empty());
}

// Many queries and invalidations of a few workspaces at once, from every
// runtime thread (run under ThreadSanitizer): every query answers, and a
// workspace walks once per generation at most.
boost::asio::awaitable<size_t> one_query(LocalFileReferenceService& service, fs::path ws, int i) {
  if (i % 7 == 0) co_await service.invalidate(ws);
  // i / 4 changes once per round over the four workspaces, so each gets both modes in turn: 0 to 3
  // list "sub/", 4 to 7 search for "file". Both find just "sub/file.txt", as the directory "sub"
  // has no f.
  std::vector<FileReferenceCandidate> found = co_await service.list(std::move(ws), (i / 4) % 2 ? "file" : "sub/");
  co_return found.size();
}

TEST(FileReferenceService, ConcurrentQueriesAndInvalidations) {
  async::Runtime rt(async::RuntimeOptions{.worker_threads = 4});
  TempDir tmp;
  std::vector<fs::path> ws;
  for (int i = 0; i < 4; ++i) {
    tmp.write("w" + std::to_string(i) + "/sub/file.txt", "");
    ws.push_back(fs::canonical(tmp.path() / ("w" + std::to_string(i))));
  }
  WalkCount count;
  LocalFileReferenceService service(FileSearchConfig{}, rt.blocking(), count.observer());
  auto all = [&]() -> boost::asio::awaitable<size_t> {
    const auto ex = co_await boost::asio::this_coro::executor;
    std::vector<async::JoinHandle<size_t>> tasks;
    // The path is copied into the task but the service is passed by reference. The joins below
    // hold block_on until the tasks are done, so the service outlives them.
    for (int i = 0; i < 400; ++i) tasks.push_back(async::spawn(ex, one_query(service, ws[i % 4], i)));
    size_t answered = 0;
    for (auto& t : tasks) {
      auto done = co_await t.join();
      // A task without a value adds 0, and so does a wrong number of results.
      answered += done && *done == 1 ? 1 : 0;
    }
    co_return answered;
  };
  EXPECT_EQ(async::testing::block_on(rt, all()), 400u);
  for (size_t k = 0; k < ws.size(); ++k) {
    int invalidations = 0;
    // Workspace k is used by i = k, k + 4 and so on. For k = 0 the multiples of 28 up to 392
    // invalidate, 15 in all, which allows 16 walks with the first.
    for (size_t i = k; i < 400; i += 4) invalidations += i % 7 == 0 ? 1 : 0;
    EXPECT_GE(count.of(ws[k]), 1);
    // This is a bound, not an exact count: invalidations with no index query between them share
    // one later walk.
    EXPECT_LE(count.of(ws[k]), 1 + invalidations);
  }
}

}  // namespace
}  // namespace brelm::file_reference
