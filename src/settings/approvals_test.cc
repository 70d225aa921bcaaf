/*
 * Runs the approvals store against real files in temporary directories, and against in-memory sets
 * opened with an empty path. The tests load a set, approve hashes and then check what the instance
 * answers, what the file holds, or both. Since `load` returns a live instance when there is one, a
 * test that wants the file read afresh must first let go of its pointer. Two tests change the
 * working directory, which the whole process shares.
 */
#include "settings/approvals.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "base/hash.h"
#include "log/capture.h"
#include "settings/test_support.h"

namespace brelm::settings {
namespace {

namespace fs = std::filesystem;
using testing::entry_from_yaml;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Two distinct digests. The expected file texts below splice them in unquoted, so they have to be
// values that YAML output leaves as plain scalars.
const std::string kHashA = base::sha256_hex("a");
const std::string kHashB = base::sha256_hex("b");

// Returns the captured warnings' messages and checks the target and fields on the way, so a
// warning from any other component during the capture fails the test. Events of other levels are
// skipped.
std::vector<std::string> warnings(const log::ScopedCapture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) {
    if (e.level != log::Level::warn) continue;
    EXPECT_EQ(e.target, "config::mcp_project_approvals");
    EXPECT_TRUE(e.field("path").has_value());
    EXPECT_TRUE(e.field("error").has_value());
    out.push_back(e.message);
  }
  return out;
}

TEST(ProjectApprovals, PathBesideSettings) {
  EXPECT_EQ(ProjectApprovals::approvals_path_for("/h/settings.yaml"),
            fs::path("/h/mcp-project-approvals.yaml"));
}

TEST(ProjectApprovals, ApprovalsSurviveARestart) {
  TempDir dir;
  fs::path file = dir / "home/mcp-project-approvals.yaml";
  {
    log::ScopedCapture capture;
    auto approvals = ProjectApprovals::load(file);
    EXPECT_TRUE(warnings(capture).empty());
    EXPECT_FALSE(approvals->is_approved("/w/p", "srv", kHashA));
    ASSERT_TRUE(approvals->approve("/w/p", "srv", kHashA));
    ASSERT_TRUE(approvals->approve("/w/a", "x", kHashB));
    EXPECT_TRUE(approvals->is_approved("/w/p", "srv", kHashA));
    EXPECT_FALSE(approvals->is_approved("/w/p", "srv", kHashB));
    // A second load in the same process is the same instance.
    EXPECT_EQ(ProjectApprovals::load(file), approvals);
  }
  // The order is by bytes, not by time of approval: "/w/p" was approved first, yet "/w/a" comes
  // first in the file.
  EXPECT_EQ(read_file(file), "/w/a:\n  x: " + kHashB + "\n/w/p:\n  srv: " + kHashA + "\n");
  EXPECT_FALSE(fs::exists(dir / "home/mcp-project-approvals.tmp"));

  // The block above ended the last hold on the first instance. Were it still alive, this call
  // would return it and the file would go untested.
  auto restarted = ProjectApprovals::load(file);
  EXPECT_TRUE(restarted->is_approved("/w/p", "srv", kHashA));
  EXPECT_TRUE(restarted->is_approved("/w/a", "x", kHashB));
  EXPECT_FALSE(restarted->is_approved("/w/a", "srv", kHashA));  // per workspace
}

TEST(ProjectApprovals, UnreadableFilesCountAsEmpty) {
  struct Case {
    std::string_view text;
    // Whether `load` must log; the set has to be empty either way.
    bool warns;
  };
  // The first three hold no approvals and are valid, so they stay silent. The rest are wrong at
  // different depths: the top level, the number of documents, a workspace's value, a hash, and the
  // syntax itself. One fault voids the whole file: in the two-document case even the well-formed
  // first mapping yields nothing.
  const Case kCases[] = {
      {"", false},
      {"# none yet\n", false},
      {"{}\n", false},
      {"- a list\n", true},
      {"/w: {a: x}\n---\n/w: {a: y}\n", true},
      {"/w: [x]\n", true},
      {"/w: {a: [x]}\n", true},
      {"/w: {a: \n", true},
  };
  for (const auto& c : kCases) {
    TempDir dir;
    fs::path file = dir / "mcp-project-approvals.yaml";
    write_file(file, c.text);
    log::ScopedCapture capture;
    auto approvals = ProjectApprovals::load(file);
    EXPECT_TRUE(approvals->snapshot().empty()) << c.text;
    // Counted before the `approve` below, which reads the same bad file again, so the single
    // warning is the one from `load`.
    EXPECT_EQ(warnings(capture).size(), c.warns ? 1u : 0u) << c.text;
    if (c.warns) {
      EXPECT_EQ(warnings(capture)[0], "project MCP approvals unreadable -- treating as none approved");
    }
    // The next approval replaces the file with a valid one.
    ASSERT_TRUE(approvals->approve("/w", "a", kHashA));
    EXPECT_EQ(read_file(file), "/w:\n  a: " + kHashA + "\n") << c.text;
  }
  // Of a key given twice, the later value counts.
  TempDir dir;
  fs::path file = dir / "mcp-project-approvals.yaml";
  write_file(file, "/w:\n  a: old\n  a: new\n");
  EXPECT_TRUE(ProjectApprovals::load(file)->is_approved("/w", "a", "new"));
}

TEST(ProjectApprovals, WorkspacesAreNormalised) {
  TempDir dir;
  // Makes the relative spellings below resolve inside the temporary directory.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  fs::create_directories(dir / "proj");
  fs::create_symlink(dir / "proj", dir / "link");
  auto approvals = ProjectApprovals::load(dir / "approvals.yaml");
  ASSERT_TRUE(approvals->approve("proj/./", "srv", kHashA));
  EXPECT_TRUE(approvals->is_approved(dir / "proj/", "srv", kHashA));
  EXPECT_TRUE(approvals->is_approved("./proj/", "srv", kHashA));
  // Links are not followed: `link` leads to the approved directory but counts as another
  // workspace, so the approval does not carry over.
  EXPECT_FALSE(approvals->is_approved(dir / "link/", "srv", kHashA));
}

TEST(ProjectApprovals, PartitionByExactHash) {
  TempDir ws;
  auto file = project_mcp_file(ws.path());
  fs::create_directories(file.parent_path());
  write_file(file, "servers:\n  a: {transport: stdio, command: c, args: [one]}\n"
                   "  b: {transport: http, url: u}\n");
  auto loaded = load_project_mcp(file, ws.path());
  ASSERT_TRUE(loaded);
  auto approvals = ProjectApprovals::load("");  // in memory only
  // Only "a" is approved, with the hash the loader computed; "b" stays unapproved to give the
  // split both kinds.
  ASSERT_TRUE(approvals->approve(ws.path(), "a", loaded->hashes.at("a")));

  // `partition` takes its servers by value, and passing `*loaded` copies them, so `loaded` stays
  // intact for the comparisons below.
  auto [approved, pending] = approvals->partition(ws.path(), *loaded);
  EXPECT_EQ(approved.servers.size(), 1u);
  EXPECT_EQ(approved.hashes.at("a"), loaded->hashes.at("a"));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending.at("b").hash, loaded->hashes.at("b"));
  EXPECT_EQ(pending.at("b").server_config, loaded->servers.at("b"));

  // One argument changed: pending again, with the new hash.
  write_file(file, "servers:\n  a: {transport: stdio, command: c, args: [two]}\n");
  auto changed = load_project_mcp(file, ws.path());
  ASSERT_TRUE(changed);
  auto [approved2, pending2] = approvals->partition(ws.path(), *changed);
  // The store still holds "a" with its old hash. Changing `one` to `two` changes the canonical
  // text and thus the hash, and a matching name alone is not enough.
  EXPECT_TRUE(approved2.servers.empty());
  EXPECT_EQ(pending2.at("a").hash, changed->hashes.at("a"));
  EXPECT_NE(pending2.at("a").hash, loaded->hashes.at("a"));

  // A server without a hash is pending with an empty one.
  ProjectMcpServers unhashed;
  // This name has a recorded approval in this workspace, yet with no hash to compare it must not
  // pass.
  unhashed.servers["a"] = loaded->servers.at("a");
  auto [approved3, pending3] = approvals->partition(ws.path(), unhashed);
  EXPECT_TRUE(approved3.servers.empty());
  EXPECT_EQ(pending3.at("a").hash, "");

  auto [none, none_pending] = approvals->partition(ws.path(), ProjectMcpServers{});
  EXPECT_TRUE(none.servers.empty() && none_pending.empty());
}

TEST(ProjectApprovals, FailedRenameLeavesMemoryUnchanged) {
  TempDir dir;
  fs::path file = dir / "mcp-project-approvals.yaml";
  auto approvals = ProjectApprovals::load(file);
  ASSERT_TRUE(approvals->approve("/w", "a", kHashA));
  // Something that a file cannot be renamed over.
  fs::remove(file);
  fs::create_directory(file);
  // A rename cannot put a regular file in place of a directory, and the entry inside also keeps
  // the directory from being empty.
  write_file(file / "keep", "");
  log::ScopedCapture capture;
  // Two kinds of change are tried: here a new hash for a known name, then a name not seen before.
  // Neither may reach memory.
  auto r = approvals->approve("/w", "a", kHashB);
  ASSERT_FALSE(r);
  EXPECT_FALSE(approvals->approve("/w", "b", kHashB));
  EXPECT_TRUE(approvals->is_approved("/w", "a", kHashA));
  EXPECT_FALSE(approvals->is_approved("/w", "a", kHashB));
  EXPECT_FALSE(approvals->is_approved("/w", "b", kHashB));
}

// Another process approving through the same file between two approvals
// of this one: nothing is lost, and its approval becomes visible here.
TEST(ProjectApprovals, RewritesKeepApprovalsOfOtherWriters) {
  TempDir dir;
  fs::path file = dir / "mcp-project-approvals.yaml";
  auto approvals = ProjectApprovals::load(file);
  ASSERT_TRUE(approvals->approve("/w", "mine", kHashA));
  ApprovalMap theirs = {{"/w", {{"mine", kHashA}, {"theirs", kHashB}}}, {"/x", {{"s", kHashA}}}};
  // Stands in for the other process. The file now holds three approvals while `approvals` still
  // knows only "mine".
  write_file(file, ProjectApprovals::to_yaml_text(theirs));
  ASSERT_TRUE(approvals->approve("/w", "second", kHashB));
  ApprovalMap want = theirs;
  want["/w"]["second"] = kHashB;
  // Four approvals: the three from the file and "second". Equality with memory shows that the
  // merge also brought "theirs" and the whole "/x" workspace into this instance.
  EXPECT_EQ(approvals->snapshot(), want);
  EXPECT_EQ(read_file(file), ProjectApprovals::to_yaml_text(want));
  EXPECT_EQ(ProjectApprovals::to_yaml_text({}), "{}\n");
}

TEST(ProjectApprovals, InMemorySetTouchesNoFile) {
  TempDir dir;
  // If the empty path were ever used as a relative name, its files would land in this empty
  // directory and the last check would see them.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto approvals = ProjectApprovals::load("");
  // Empty paths are not shared: the first set is still held here, and a second load gives a
  // different one.
  EXPECT_NE(ProjectApprovals::load(""), approvals);
  ASSERT_TRUE(approvals->approve("/w", "a", kHashA));
  EXPECT_TRUE(approvals->is_approved("/w", "a", kHashA));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace brelm::settings
