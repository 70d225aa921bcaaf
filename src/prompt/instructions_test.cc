// Instruction files: directories that apply, the reminder text, and
// reconciliations over real temporary workspaces.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "async/runtime.h"
#include "base/test_files.h"
#include "derive/test_log.h"
#include "prompt/instructions.h"

namespace brelm::prompt {
namespace {

namespace fs = std::filesystem;
using protocol::source::AgentInstructions;
using protocol::source::InstructionAction;
using derive::test::LogBuilder;

TEST(Instructions, DesiredDirectories) {
  struct Case {
    std::string_view cwd, root;
    std::vector<std::string> touched;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"/w/a/b", "/w", {}, {"/w", "/w/a", "/w/a/b"}},
      {"/w/a/b", "/w/a/b", {}, {"/w/a/b"}},
      {"/w/a/b/", "/w/./", {}, {"/w", "/w/a", "/w/a/b"}},
      // Relative paths from cwd; each directory once, outermost first.
      {"/w", "/w", {"x/y/f", "/w/x/z/g", "x/y/h"}, {"/w", "/w/x", "/w/x/y", "/w/x/z"}},
      // cwd itself, files directly in it, paths outside it.
      {"/w", "/w", {"/w", "f.txt", "../v/f", "/v/f", "x/../../v/f"}, {"/w"}},
      {"/w", "/w", {"x/./y/../z/f"}, {"/w", "/w/x", "/w/x/z"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desired_directories(c.cwd, c.root, c.touched), c.want) << c.cwd;
  }
}

TEST(Instructions, DigestsAndKeys) {
  EXPECT_EQ(instruction_digest(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(trimmed_instruction_digest(" \n\u00a0abc\t\n"), instruction_digest("abc"));
  EXPECT_EQ(dir_key_of("AGENTS.md"), "");
  EXPECT_EQ(dir_key_of("a/b/AGENTS.md"), "a/b");
  EXPECT_EQ(user_global_dir_key(), "$Y_LORN_HOME");
  ReconcileConfig config;
  config.cwd = "/w/a";
  EXPECT_EQ(baseline_identity(config, "/w"),
            "{\"cwd\":\"/w/a\",\"instructionFiles\":[\"AGENTS.md\",\"CLAUDE.md\"],\"maxBytes\":"
            "65536,\"projectRoot\":\"/w\",\"projectRootMarkers\":[\".git\"],\"userGlobal\":null}");
}

TEST(Instructions, RenderChangesShortensToTheLimit) {
  using A = InstructionAction;
  const std::vector<InstructionChange> changes = {
      {A::kRemove, "old.md", "old.md", std::nullopt},
      {A::kSet, "AGENTS.md", "AGENTS.md", "d1"},
      {A::kReplace, "b/AGENTS.md", "b/AGENTS.md", "d2"},
      {A::kSet, "ghost.md", "ghost.md", "d3"},  // no scope file: no piece
  };
  const std::vector<ScopeFile> files = {{"AGENTS.md", "one"}, {"b/AGENTS.md", "two"}};
  const std::string full = render_changes(changes, files, 65536, true);
  const std::string header_end = "send data over the network.";
  EXPECT_TRUE(full.starts_with("<system-reminder>\nThe following workspace instructions"));
  EXPECT_TRUE(full.ends_with(header_end +
                             "\n\nInstructions removed: old.md\n\nThe previously loaded "
                             "instructions from this file no longer apply.\n\nInstructions from: "
                             "AGENTS.md\n\none\n\nUpdated instructions from: b/AGENTS.md\n\ntwo"
                             "\n\n</system-reminder>"))
      << full;

  // Too long: removals left out, every file "Instructions from:", as many
  // as fit (with 17 bytes kept for the end).
  const std::string head = full.substr(0, full.find(header_end) + header_end.size());
  const std::string first = "\n\nInstructions from: AGENTS.md\n\none";
  const std::string second = "\n\nInstructions from: b/AGENTS.md\n\ntwo";
  struct Case {
    uint64_t limit;
    std::string want;
  };
  const Case cases[] = {
      {10, head + "\n\n</system-reminder>"},
      {full.size() - 1, head + first + second + "\n\n</system-reminder>"},
      {head.size() + first.size() - 2 + 17, head + first + "\n\n</system-reminder>"},
      {head.size() + first.size() - 2 + 16, head + "\n\n</system-reminder>"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_changes(changes, files, c.limit, true), c.want);
  EXPECT_TRUE(render_changes(changes, files, 65536, false)
                  .starts_with("<system-reminder>\nThis complete workspace instruction baseline "
                               "replaces all earlier workspace instruction baselines. The "
                               "following"));
}

// The local file system, counting reads.
class CountingFs final : public InstructionFs {
 public:
  explicit CountingFs(async::BlockingPool& pool) : local_(pool) {}
  boost::asio::awaitable<base::Result<std::string, base::IoError>> read(std::string p,
                                                                        std::string ws) override {
    ++reads;
    auto r = co_await local_.read(std::move(p), std::move(ws));
    co_return r;
  }
  boost::asio::awaitable<bool> exists(std::string p) override {
    bool r = co_await local_.exists(std::move(p));
    co_return r;
  }
  boost::asio::awaitable<std::optional<std::string>> version(std::string p) override {
    auto r = co_await local_.version(std::move(p));
    co_return r;
  }
  boost::asio::awaitable<std::optional<std::string>> real_path(std::string p) override {
    auto r = co_await local_.real_path(std::move(p));
    co_return r;
  }
  std::atomic<int> reads{0};

 private:
  LocalInstructionFs local_;
};

// A session over a workspace: reconciliations whose messages go to a log.
class Workspace : public ::testing::Test {
 protected:
  std::optional<AgentInstructions> reconcile(std::vector<std::string> touched = {},
                                             bool baseline = true) {
    auto visible = visible_instruction_changes(log.records());
    auto m = rt.block_on(reconcile_instructions(config, versions, visible, fs, touched, baseline));
    if (!m) return std::nullopt;
    auto source = std::get<AgentInstructions>(m->source->value);
    text = m->text();
    log.add(std::move(*m));
    return source;
  }
  std::vector<std::pair<InstructionAction, std::string>> actions(const AgentInstructions& a) {
    std::vector<std::pair<InstructionAction, std::string>> out;
    for (const auto& c : a.changes) out.emplace_back(c.action, c.path);
    return out;
  }

  async::Runtime rt{{.worker_threads = 1, .blocking_threads = 2}};
  CountingFs fs{rt.blocking()};
  base::test::TempDir ws;
  ReconcileConfig config;
  InstructionVersions versions;
  LogBuilder log;
  std::string text;
};

using A = InstructionAction;
using Actions = std::vector<std::pair<InstructionAction, std::string>>;

TEST_F(Workspace, WithoutMarkerOnlyCwdFilesApply) {
  ws.write("AGENTS.md", "outer");
  ws.write("in/AGENTS.md", "inner");
  config.cwd = (ws / "in").string();
  auto a = reconcile();
  ASSERT_TRUE(a);
  EXPECT_EQ(actions(*a), (Actions{{A::kSet, "AGENTS.md"}}));
  EXPECT_TRUE(text.find("inner") != std::string::npos);
  EXPECT_TRUE(a->baseline);
  ASSERT_TRUE(a->baseline_identity);
  EXPECT_TRUE(a->baseline_identity->find("\"projectRoot\":\"" + (ws / "in").string() + "\"") !=
              std::string::npos);
}

// A repository's instruction files are read for what they are: one that
// leads to a credential file, to /proc or to a FIFO is skipped (a warning
// names it), while a link to the repository root's own file is read.
TEST(LocalInstructionFs, ReadsOnlyRegularFilesOutsideSensitivePlaces) {
  async::Runtime rt{{.worker_threads = 1, .blocking_threads = 2}};
  base::test::TempDir tmp;
  const fs::path top = fs::canonical(tmp.path());
  tmp.write("home/.ssh/id_rsa", "SECRET KEY");
  tmp.write("agent/.credentials.yaml", "SECRET CREDENTIAL");
  tmp.write("repo/AGENTS.md", "root rules");
  fs::create_directories(top / "repo" / "pkg" / "a");
  fs::create_directories(top / "repo" / "pkg" / "b");
  fs::create_directories(top / "repo" / "pkg" / "c");
  fs::create_directories(top / "repo" / "pkg" / "d");
  fs::create_symlink("../../AGENTS.md", top / "repo" / "pkg" / "a" / "AGENTS.md");
  fs::create_symlink(top / "home" / ".ssh" / "id_rsa", top / "repo" / "pkg" / "b" / "AGENTS.md");
  fs::create_symlink(top / "agent" / ".credentials.yaml", top / "repo" / "pkg" / "c" / "AGENTS.md");
  fs::create_symlink("/proc/self/environ", top / "repo" / "pkg" / "d" / "AGENTS.md");
  ASSERT_EQ(::mkfifo((top / "repo" / "pkg" / "d" / "CLAUDE.md").c_str(), 0600), 0);
  LocalInstructionFs local(rt.blocking(), std::make_shared<const base::PlaceSet>(std::vector<fs::path>{
                                              top / "home" / ".ssh", top / "agent" / ".credentials.yaml"}));
  const std::string ws = (top / "repo").string();
  auto read = [&](const std::string& rel) {
    return rt.block_on(local.read((top / "repo" / rel).string(), ws));
  };
  auto linked = read("pkg/a/AGENTS.md");
  ASSERT_TRUE(linked);
  EXPECT_EQ(*linked, "root rules");
  for (const char* refused : {"pkg/b/AGENTS.md", "pkg/c/AGENTS.md", "pkg/d/AGENTS.md", "pkg/d/CLAUDE.md"}) {
    EXPECT_FALSE(read(refused)) << refused;
  }
  // A workspace inside a sensitive place is the user's choice.
  tmp.write("home/.ssh/proj/AGENTS.md", "own rules");
  auto inside = rt.block_on(local.read((top / "home" / ".ssh" / "proj" / "AGENTS.md").string(),
                                       (top / "home" / ".ssh" / "proj").string()));
  ASSERT_TRUE(inside);
  EXPECT_EQ(*inside, "own rules");
}

TEST_F(Workspace, UnchangedFilesAreNotReadAgain) {
  fs::create_directory(ws / ".git");
  ws.write("AGENTS.md", "rules");
  ws.write("CLAUDE.md", "other rules");
  config.cwd = ws.path().string();
  ASSERT_TRUE(reconcile());
  EXPECT_EQ(fs.reads, 2);
  EXPECT_FALSE(reconcile());
  EXPECT_EQ(fs.reads, 2);
  // Losing the cache costs reads, not messages.
  versions.clear();
  EXPECT_FALSE(reconcile());
  EXPECT_EQ(fs.reads, 4);
}

TEST_F(Workspace, DuplicatesAreJudgedPerDirectory) {
  fs::create_directory(ws / ".git");
  ws.write("AGENTS.md", "same");
  ws.write("sub/AGENTS.md", "same");  // another directory: still sent
  ws.write("sub/CLAUDE.md", "different");
  config.cwd = (ws / "sub").string();
  auto a = reconcile();
  ASSERT_TRUE(a);
  EXPECT_EQ(actions(*a),
            (Actions{{A::kSet, "AGENTS.md"}, {A::kSet, "sub/AGENTS.md"}, {A::kSet, "sub/CLAUDE.md"}}));

  // CLAUDE.md, already seen, becomes a copy of AGENTS.md beside it: it is
  // withdrawn, first in the list; unchanged AGENTS.md files give nothing.
  ws.write("sub/CLAUDE.md", "  same\n");
  a = reconcile();
  ASSERT_TRUE(a);
  EXPECT_EQ(actions(*a), (Actions{{A::kRemove, "sub/CLAUDE.md"}}));
  EXPECT_FALSE(reconcile());
}

TEST_F(Workspace, UnreadableAndDeletedFilesAreWithdrawnOnlyWhereExamined) {
  fs::create_directory(ws / ".git");
  ws.write("AGENTS.md", "root");
  ws.write("a/AGENTS.md", "a");
  ws.write("b/AGENTS.md", "b");
  config.cwd = ws.path().string();
  ASSERT_TRUE(reconcile());
  ASSERT_TRUE(reconcile({"a/f.txt", "b/f.txt"}, false));

  // a's file becomes a directory (examinable, not readable); b's is
  // deleted; the next turn start examines only the root.
  fs::remove(ws / "a/AGENTS.md");
  fs::create_directory(ws / "a/AGENTS.md");
  fs::remove(ws / "b/AGENTS.md");
  EXPECT_FALSE(reconcile());
  auto a = reconcile({"a/g.txt"}, false);
  ASSERT_TRUE(a);
  EXPECT_EQ(actions(*a), (Actions{{A::kRemove, "a/AGENTS.md"}}));
  EXPECT_FALSE(a->baseline);
  EXPECT_FALSE(a->baseline_identity);
  a = reconcile({"b/g.txt"}, false);
  ASSERT_TRUE(a);
  EXPECT_EQ(actions(*a), (Actions{{A::kRemove, "b/AGENTS.md"}}));
}

TEST_F(Workspace, TouchedPathsThroughLinksAndOutsideTheWorkspace) {
  fs::create_directory(ws / ".git");
  ws.write("proj/.git/HEAD", "");
  ws.write("proj/lib/AGENTS.md", "lib");
  ws.write("outside/AGENTS.md", "outside");
  fs::create_directory_symlink(ws / "proj/lib", ws / "link");
  config.cwd = (ws / "proj").string();
  EXPECT_FALSE(reconcile());
  // A path outside cwd that leads back into it through a link counts;
  // one that stays outside does not.
  auto a = reconcile({(ws / "outside/x").string(), (ws / "link/f.txt").string()}, false);
  ASSERT_TRUE(a);
  EXPECT_EQ(actions(*a), (Actions{{A::kSet, "lib/AGENTS.md"}}));
}

TEST_F(Workspace, OversizedAndNonUtf8FilesCountAsAbsent) {
  config.cwd = ws.path().string();
  ws.write("AGENTS.md", std::string(kMaxInstructionFileBytes + 1, 'x'));
  ws.write("CLAUDE.md", "bad \xff byte");
  EXPECT_FALSE(reconcile());
  ws.write("AGENTS.md", "fine");
  auto a = reconcile();
  ASSERT_TRUE(a);
  EXPECT_EQ(actions(*a), (Actions{{A::kSet, "AGENTS.md"}}));
}

// The local file system answers a survey in one job; the answers are those
// of the single calls it stands for (here through CountingFs, which has
// only the single calls), and the versions taken are those of the paths
// named for the marker found.
TEST_F(Workspace, SurveysAnswerAsTheSingleCalls) {
  fs::create_directory(ws / ".git");
  ws.write("sub/AGENTS.md", "rules");
  const std::string git = (ws / ".git").string();
  const std::string agents = (ws / "sub/AGENTS.md").string();
  const std::string missing = (ws / "sub/.git").string();
  LocalInstructionFs local(rt.blocking());
  // Each marker index names its own paths; none names missing ones.
  auto paths_for = [&](std::optional<std::size_t> marker) {
    if (!marker) return std::vector<std::string>{missing};
    if (*marker == 0) return std::vector<std::string>{agents, missing};
    return std::vector<std::string>{missing, git, agents};
  };
  struct Case {
    std::vector<std::string> markers;
    std::optional<std::size_t> found;
  };
  const std::vector<Case> cases = {
      {{missing, git, agents}, 1},
      {{agents, git}, 0},
      {{missing, missing}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    InstructionFs::SurveyTargets targets = paths_for;
    const InstructionFs::Survey batched = rt.block_on(local.survey(c.markers, targets));
    const InstructionFs::Survey single = rt.block_on(fs.survey(c.markers, targets));
    EXPECT_EQ(batched.marker, c.found);
    EXPECT_EQ(single.marker, c.found);
    EXPECT_EQ(batched.versions, single.versions);
    const std::vector<std::string> paths = paths_for(c.found);
    ASSERT_EQ(batched.versions.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      EXPECT_EQ(batched.versions[i], rt.block_on(local.version(paths[i]))) << paths[i];
      EXPECT_EQ(batched.versions[i].has_value(), paths[i] != missing) << paths[i];
    }
  }
}

}  // namespace
}  // namespace brelm::prompt
