/*
 * Tests loading, normalizing and merging of project MCP servers against real files in temporary
 * directories. Most cases write a file through Workspace, load it and compare the servers, the
 * hashes, the error kind or the captured warnings. Table-driven tests build a new workspace for
 * each row, so rows cannot affect one another. Warning texts are compared in full and in order, so
 * rewording or reordering a log call in the loader shows up here.
 */
#include "settings/project_mcp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include <string>
#include <vector>

#include "log/capture.h"
#include "settings/emitters.h"
#include "settings/test_support.h"

namespace brelm::settings {
namespace {

namespace fs = std::filesystem;
using testing::entry_from_yaml;
using testing::TempDir;
using testing::write_file;

// A temporary directory in the role of a repository. Constructing it does not create the project
// file, which is how the "no file" case arises; load passes no sensitive places.
struct Workspace {
  TempDir dir;
  fs::path root() const { return dir.path(); }
  fs::path file() const { return project_mcp_file(root()); }
  void write(std::string_view text) const {
    fs::create_directories(file().parent_path());
    write_file(file(), text);
  }
  base::Result<ProjectMcpServers, config::ConfigError> load() const {
    return load_project_mcp(file(), root());
  }
};

// Returns the warnings in the order they were logged and checks on the way that each carries the
// loader's log target. Events of other levels are left out.
std::vector<std::string> messages(const log::ScopedCapture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) {
    if (e.level == log::Level::warn) {
      EXPECT_EQ(e.target, "config::mcp_project");
      out.push_back(e.message);
    }
  }
  return out;
}

TEST(ProjectMcpFile, Location) {
  EXPECT_EQ(project_mcp_file("/w/repo"), fs::path("/w/repo/.ylorn/mcp.yaml"));
}

// Files that give no servers, with the warnings they log.
TEST(ProjectMcpFile, FilesWithoutServers) {
  struct Case {
    std::optional<std::string_view> text;  // none: no file at all
    std::vector<std::string> warnings;
  };
  // The silent rows and the warning rows differ by shape: an empty document, an empty mapping or a
  // list root says nothing, while a `servers:` key with no value warns, because null is not a
  // mapping.
  const Case kCases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"# nothing yet\n", {}},
      {"servers: {}\n", {}},
      {"{}\n", {}},
      {"- a list\n", {}},
      {"mcp:\n  servers:\n    a: {transport: stdio, command: x}\n",
       {"project mcp file uses a 'mcp:' wrapper -- put 'servers:' at the root of the file (no "
        "'mcp:' wrapper); loaded 0 servers"}},
      {"mcpServers: {}\nversion: 1\n",
       {"project mcp file has no 'servers:' mapping at the root -- loaded 0 servers"}},
      {"servers:\n- a\n", {"'servers' is not a mapping -- ignoring project MCP servers"}},
      {"servers:\n", {"'servers' is not a mapping -- ignoring project MCP servers"}},
  };
  for (const auto& c : kCases) {
    Workspace ws;
    if (c.text) ws.write(*c.text);
    // The capture starts after the file is written, so it holds only what loading logs.
    log::ScopedCapture capture;
    auto r = ws.load();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, ProjectMcpServers{});
    EXPECT_EQ(messages(capture), c.warnings) << (c.text ? *c.text : "<no file>");
  }
  Workspace ws;
  // The key 7 is not a string, so the logged key list is expected to name only the other two.
  ws.write("mcpServers: {}\nversion: 1\n7: x\n");
  log::ScopedCapture capture;
  ASSERT_TRUE(ws.load());
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].field("keys"), "[\"mcpServers\", \"version\"]");
  EXPECT_EQ(capture.events()[0].field("path"), ws.file().string());
}

// Each row must fail as a whole, with the right error kind and the project file's path. Size and
// syntax problems are YAML errors, while invalid UTF-8 is an I/O error because it is found before
// parsing.
TEST(ProjectMcpFile, BrokenFilesAreErrors) {
  struct Case {
    std::string text;
    config::ConfigError::Kind kind;
    std::string_view cause_contains;
  };
  // Ten scalars under `a`, then nine levels that each name the previous one ten times: `b` expands
  // to 100 scalars, `c` to 1,000 and `j` to 10,000,000,000, from a few hundred bytes of text.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" +
            prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
            ", *" + prev + "]\n";
  }
  bomb += "servers: {}\n";
  // Few aliases, each naming a large list: cheap by alias count, costly
  // by the nodes they expand to.
  std::string wide = "big: &big [";
  // The list gets 4,001 items and is named 20,001 times below, so about 80 million nodes come from
  // a little over 100 KB of text.
  for (int i = 0; i < 4000; ++i) wide += "x,";
  wide += "x]\nservers:\n  s: {transport: stdio, command: c, args: [";
  for (int i = 0; i < 20000; ++i) wide += "*big,";
  wide += "*big]}\n";
  // Above the size cap the load would fail with the size error and never reach the node budget
  // this row is meant to test.
  ASSERT_LE(wide.size(), kMaxProjectFileBytes);
  const Case kCases[] = {
      {"servers: {}\n---\nservers: {}\n", config::ConfigError::Kind::kYaml, "more than one document"},
      {"servers: [\n", config::ConfigError::Kind::kYaml, ""},
      {bomb, config::ConfigError::Kind::kYaml, "repetition limit exceeded"},
      {wide, config::ConfigError::Kind::kYaml, "repetition limit exceeded"},
      {"servers: {}\n#" + std::string(kMaxProjectFileBytes, 'x') + "\n",
       config::ConfigError::Kind::kYaml, "file larger than 1048576 bytes"},
      {"servers: {a: \"\xc3\"}\n", config::ConfigError::Kind::kIo, "valid UTF-8"},
  };
  for (const auto& c : kCases) {
    Workspace ws;
    ws.write(c.text);
    auto r = ws.load();
    ASSERT_FALSE(r) << c.text.substr(0, 80);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().path, ws.file());
    // An empty expected cause matches any message, since find returns 0 for an empty string; such
    // rows check only the kind and the path.
    EXPECT_NE(r.error().message.find(std::string(c.cause_contains)), std::string::npos)
        << r.error().message;
  }
}

// The file comes from a repository: something other than a regular file in
// its place (a FIFO would stall the reader, here the test) fails at once,
// directly or through a symbolic link; a link to a regular file loads.
TEST(ProjectMcpFile, OnlyRegularFilesAreRead) {
  struct Case {
    std::string_view what;
    std::function<void(const fs::path& file)> make;
    std::string_view cause;
  };
  const Case kCases[] = {
      {"directory", [](const fs::path& f) { fs::create_directories(f); }, ""},
      {"fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       "not a regular file"},
      {"link to a fifo",
       [](const fs::path& f) {
         // The pipe sits beside the link, and the link holds only a file name, so it resolves
         // within the same directory.
         ASSERT_EQ(::mkfifo((f.string() + ".fifo").c_str(), 0600), 0);
         fs::create_symlink(f.filename().string() + ".fifo", f);
       },
       "not a regular file"},
      {"link to /proc", [](const fs::path& f) { fs::create_symlink("/proc/self/environ", f); },
       "leads to a sensitive location (credentials, the agent's own files or /proc): /proc/"},
      {"link to a credential file",
       [](const fs::path& f) {
         write_file(f.parent_path() / "secret" / "key", "servers: {}\n");
         fs::create_symlink(f.parent_path() / "secret" / "key", f);
       },
       "leads to a sensitive location"},
  };
  for (const auto& c : kCases) {
    Workspace ws;
    // Only the parent is created here, because each row puts its own kind of object at the file's
    // path.
    fs::create_directories(ws.file().parent_path());
    c.make(ws.file());
    // The parent is resolved first because a link is judged by where it really leads, and the
    // temporary directory may itself be reached through a link. "secret" is appended afterwards,
    // since canonical fails on a missing path and just one row creates that directory.
    const base::PlaceSet sensitive({fs::canonical(ws.file().parent_path()) / "secret"});
    auto r = settings::load_project_mcp(ws.file(), ws.root(), &sensitive);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, config::ConfigError::Kind::kIo) << c.what;
    EXPECT_EQ(r.error().path, ws.file());
    EXPECT_NE(r.error().message.find(std::string(c.cause)), std::string::npos)
        << r.error().message;
  }
  Workspace ws;
  fs::create_directories(ws.file().parent_path());
  write_file(ws.root() / "real.yaml", "servers:\n  a: {transport: stdio, command: x}\n");
  // A relative link target is resolved from the directory of the link, so this leads from the
  // project directory up to real.yaml in the workspace root.
  fs::create_symlink("../real.yaml", ws.file());
  auto r = ws.load();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->servers.size(), 1u);
}

// Mixes valid and invalid entries in one file to show that a rejected entry does not stop those
// after it. `both` has a transport already, so its `type` is left alone and it loads as stdio.
TEST(ProjectMcpFile, EntriesAreCheckedOneByOne) {
  Workspace ws;
  ws.write(
      "servers:\n"
      "  good: {transport: stdio, command: node}\n"
      "  web: {type: http, url: 'http://h/mcp'}\n"
      "  old: {type: sse, url: u}\n"
      "  older: {transport: sse, url: u}\n"
      "  bad: {transport: stdio}\n"
      "  keyed: {transport: http, url: u, auth: {type: none}}\n"
      "  both: {transport: stdio, type: http, command: c}\n"
      "  [1, 2]: {transport: stdio, command: x}\n");
  log::ScopedCapture capture;
  auto r = ws.load();
  ASSERT_TRUE(r) << r.error().message;
  std::vector<std::string> names;
  for (const auto& [n, _] : r->servers) names.push_back(n);
  // The names come out in the map's byte order and not in file order.
  EXPECT_EQ(names, (std::vector<std::string>{"both", "good", "web"}));
  ASSERT_EQ(r->hashes.size(), 3u);
  // `type: http` in the file must hash like `transport: streamable-http`, so an approval does not
  // depend on which spelling was used.
  EXPECT_EQ(r->hashes.at("web"),
            entry_hash(entry_from_yaml("transport: streamable-http\nurl: 'http://h/mcp'\n")));
  EXPECT_FALSE(r->servers.at("web").is_stdio());
  // Warnings follow file order. `old` causes two, the sse hint and then the rejection; `older` and
  // `bad` cause one rejection each, followed by `keyed` and the list-valued name.
  EXPECT_EQ(messages(capture),
            (std::vector<std::string>{
                "project mcp: transport 'sse' is not supported -- use 'http' (streamable-http)",
                "project mcp: skipping invalid server entry (others still load)",
                "project mcp: skipping invalid server entry (others still load)",
                "project mcp: skipping invalid server entry (others still load)",
                "project mcp: 'auth' is not allowed in project-scope files -- skipping",
                "project mcp: non-string server name -- skipped",
            }));
}

// Covers each cwd and env case in one file, then loads the same text from a second workspace to
// show that adjusted paths differ while hashes do not.
TEST(ProjectMcpFile, StdioAdjustmentsComeAfterHashing) {
  Workspace ws;
  const std::string text =
      "servers:\n"
      "  rel: {transport: stdio, command: c, cwd: tools}\n"
      "  abs: {transport: stdio, command: c, cwd: /opt/t}\n"
      "  none: {transport: stdio, command: c}\n"
      "  empty: {transport: stdio, command: c, cwd: ''}\n"
      "  own: {transport: stdio, command: c, env: {Y_LORN_PROJECT_DIR: /mine}}\n"
      "  web: {transport: http, url: u}\n";
  ws.write(text);
  auto r = ws.load();
  ASSERT_TRUE(r);
  // std::get throws if the entry is not stdio, and the lambda returns a copy, so the checks cannot
  // alter the loaded result.
  auto stdio = [&](const char* n) { return std::get<config::McpStdioConfig>(r->servers.at(n).value); };
  fs::path dot = ws.root() / ".ylorn";
  EXPECT_EQ(stdio("rel").cwd, (dot / "tools").string());
  EXPECT_EQ(stdio("abs").cwd, "/opt/t");
  EXPECT_EQ(stdio("none").cwd, std::nullopt);
  // Joining an empty path adds a separator and nothing else, hence the trailing slash.
  EXPECT_EQ(stdio("empty").cwd, dot.string() + "/");
  EXPECT_EQ(stdio("none").env.at("Y_LORN_PROJECT_DIR"), ws.root().string());
  EXPECT_EQ(stdio("own").env.at("Y_LORN_PROJECT_DIR"), "/mine");
  // The HTTP entry must pass through without gaining anything from the stdio adjustments.
  EXPECT_TRUE(std::get<config::McpHttpConfig>(r->servers.at("web").value).headers.empty());
  // The hash is that of the entry as written, before the adjustments.
  EXPECT_EQ(r->hashes.at("rel"),
            entry_hash(entry_from_yaml("transport: stdio\ncommand: c\ncwd: tools\n")));

  // The same file in another workspace: other paths, the same hashes.
  Workspace moved;
  moved.write(text);
  auto r2 = moved.load();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->hashes, r->hashes);
  // The servers differ because the adjusted cwd and the project directory variable hold each
  // workspace's own path.
  EXPECT_NE(r2->servers, r->servers);
}

TEST(NormalizeWorkspace, LexicalAbsoluteForm) {
  struct Case {
    std::string_view path;
    std::string_view want;
  };
  // The working directory is fixed at /w, so the results do not depend on where the test runs. The
  // rows with ".." show that it is kept and not folded: "../x" gives "/w/../x".
  const Case kCases[] = {
      {"", ""},
      {"proj/./a//b/", "/w/proj/a/b/"},
      {"proj", "/w/proj"},
      {".", "/w"},
      {"./", "/w/"},
      {"../x", "/w/../x"},
      {"/x/../y", "/x/../y"},
      {"/a/./b//c", "/a/b/c"},
      {"//srv/x", "//srv/x"},
      {"///srv/x", "/srv/x"},
      {"/", "/"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(normalize_workspace(fs::path(c.path), "/w"), c.want) << c.path;
  }
  // The byte 0xff can never occur in UTF-8, so it is replaced by U+FFFD, which is encoded as EF BF
  // BD.
  EXPECT_EQ(normalize_workspace(fs::path("/a/\xff")), "/a/\xef\xbf\xbd");
  std::error_code ec;
  // The one-argument form takes the real working directory, so the expected value is built from it
  // too.
  EXPECT_EQ(normalize_workspace("sub"), (fs::current_path(ec) / "sub").string());
}

// `files` exists on both sides and must come from the project, while `git` is simply added, giving
// two servers and not three.
TEST(MergeProjectMcp, ProjectEntriesWinByName) {
  config::McpConfig base;
  base.servers["files"] = entry_from_yaml("transport: stdio\ncommand: base\n");
  std::map<std::string, config::McpServerConfig> project;
  project["files"] = entry_from_yaml("transport: stdio\ncommand: project\n");
  project["git"] = entry_from_yaml("transport: stdio\ncommand: git\n");
  auto merged = merge_project_mcp(base, project);
  ASSERT_EQ(merged.servers.size(), 2u);
  EXPECT_EQ(merged.servers.at("files"), project.at("files"));
  EXPECT_EQ(merged.servers.at("git"), project.at("git"));
}

}  // namespace
}  // namespace brelm::settings
