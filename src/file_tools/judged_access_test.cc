// The file tools act on the file the call's judge saw, whatever the name
// leads to by then: links to credential files, /proc, folders swapped for
// links, and links flipped while calls run (the stress test also runs
// under ThreadSanitizer).
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "async/task.h"
#include "file_tools/test_support.h"
#include "security/file_judge.h"
#include "security/paths.h"
#include "tools/pipeline.h"
#include "tools/security_wiring.h"

namespace brelm::file_tools {
namespace {

namespace fs = std::filesystem;
using security::SandboxMode;

constexpr std::string_view kKey = "SECRET-KEY-BYTES";
constexpr std::string_view kCredential = "SECRET-CREDENTIAL";

// A workspace beside a home that holds the user's key and the agent's
// credential file, and a sibling project outside both.
class JudgedAccess : public ::testing::Test {
 protected:
  JudgedAccess() {
    testing::use_test_home(home);
    tmp.write("home/.ssh/id_rsa", kKey);
    tmp.write("home/.credentials.yaml", kCredential);
    tmp.write("sibling/lib.txt", "needle in a sibling package");
    tmp.write("ws/own.txt", "needle at home");
    tools::SecurityInputs in;
    in.workspace_root = ws;
    in.sensitive_read_roots = security::home_protected_dirs(home);
    in.sensitive_read_roots.push_back(home / ".credentials.yaml");
    // The temporary folders are writable; a real home is not among them.
    auto fields = tools::build_security(in)->fields();
    fields.writable_roots = {ws};
    policy = std::make_shared<const security::RuleSecurity>(std::move(fields));
    fs_ = std::make_shared<LocalFs>(ws.string(), rt.blocking());
    ctx.cwd = ws.string();
    ctx.fs = fs_;
    ctx.read_ledger = std::make_shared<tools::ReadLedger>();
    ctx.file_judge = policy->file_judge(SandboxMode::kWorkspaceWrite, false);
  }

  tools::ToolResult call(tools::Tool& tool, std::string_view args_json) {
    auto args = json::Value::parse(args_json);
    EXPECT_TRUE(args.ok()) << args_json;
    return rt.block_on(tool.handle(*args, ctx));
  }
  static std::string error_of(const tools::ToolResult& r) { return r.ok() ? "" : r.error().display(); }

  base::test::TempDir tmp;
  const fs::path top = fs::canonical(tmp.path());
  const fs::path home = top / "home";
  const fs::path ws = top / "ws";
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 8}};
  std::shared_ptr<const security::RuleSecurity> policy;  // writes: the workspace only
  std::shared_ptr<LocalFs> fs_;
  tools::ToolContext ctx;
};

TEST_F(JudgedAccess, ReadsAndWritesAreJudgedOnTheFileTheyReach) {
  fs::create_symlink(home / ".ssh" / "id_rsa", ws / "key");
  fs::create_symlink(top / "sibling" / "lib.txt", ws / "lib");
  fs::create_directory_symlink(home, ws / "out");
  fs::create_symlink("/proc/self/root" + (home / ".ssh" / "id_rsa").string(), ws / "magic");
  ReadTool read{fs_};
  WriteTool write{fs_};
  EditTool edit{fs_};
  const std::string refused = "sandbox denied: ";
  struct Case {
    tools::Tool* tool;
    std::string args;
    std::string error;  // a prefix; empty: the call succeeds
  };
  const std::vector<Case> cases = {
      {&read, R"({"file_path":"key"})", refused + (ws / "key").string() + " leads to " +
                                            (home / ".ssh" / "id_rsa").string() + ", a sensitive location"},
      {&read, R"({"file_path":"/proc/self/environ"})", refused + "/proc/self/environ leads to /proc/"},
      {&read, R"({"file_path":"/proc/thread-self/environ"})", refused},
      {&read, R"({"file_path":"magic"})", "tool error (read): io error: Too many levels of symbolic links"},
      {&read, R"({"file_path":"lib"})", ""},  // a link to an ordinary file elsewhere
      {&edit, R"({"file_path":"key","old_string":"SECRET","new_string":"x"})", refused},
      {&write, R"({"file_path":"out/new.txt","content":"x"})",
       refused + (ws / "out" / "new.txt").string() + " leads to " + (home / "new.txt").string() +
           ", outside the places this call may write"},
      // Missing folders are judged before one is made.
      {&write, R"({"file_path":"out/a/b/new.txt","content":"x"})", refused},
      {&write, R"({"file_path":"fresh/new.txt","content":"x"})", ""},
  };
  for (const Case& c : cases) {
    auto r = call(*c.tool, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.args << ": " << error_of(r);
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.args;
    std::string shown = r.error().message;
    if (c.error.starts_with("tool error")) shown = r.error().display();
    EXPECT_TRUE(shown.starts_with(c.error)) << c.args << "\n  " << shown;
  }
  EXPECT_FALSE(fs::exists(home / "new.txt"));
  EXPECT_FALSE(fs::exists(home / "a"));
  EXPECT_EQ(base::test::read_file(home / ".ssh" / "id_rsa"), kKey);

  // Approved by the user: the same read goes through.
  ctx.file_judge = policy->file_judge(SandboxMode::kWorkspaceWrite, true);
  auto approved = call(read, R"({"file_path":"key"})");
  ASSERT_TRUE(approved.ok()) << error_of(approved);
  EXPECT_NE(approved->content.find("content")->as_string().find(kKey), std::string::npos);
}

TEST_F(JudgedAccess, GrepSkipsLinkedSensitiveFilesAndSaysHowMany) {
  fs::create_symlink(home / ".ssh" / "id_rsa", ws / "notes.txt");
  fs::create_symlink(home / ".credentials.yaml", ws / "cred.yaml");
  fs::create_symlink(top / "sibling" / "lib.txt", ws / "lib.txt");
  tmp.write("home/.credentials.yaml", "needle SECRET-CREDENTIAL");
  tmp.write("home/.ssh/id_rsa", "needle SECRET-KEY-BYTES");
  // The credential file under another name.
  ASSERT_EQ(::link((home / ".credentials.yaml").c_str(), (ws / "hard.yaml").c_str()), 0);
  GrepTool grep{fs_};
  auto r = call(grep, R"({"pattern":"needle"})");
  ASSERT_TRUE(r.ok()) << error_of(r);
  const std::string text = grep.render(json::Value(), *r);
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_NE(text.find("needle in a sibling package"), std::string::npos) << text;
  EXPECT_NE(text.find("needle at home"), std::string::npos) << text;
  EXPECT_EQ(r->content.find("skipped_sensitive")->as_u64(), 3u);
  EXPECT_TRUE(text.ends_with("\n[not searched: 3 files that lead to a sensitive location (credentials, "
                             "the agent's own files or /proc)]"))
      << text;
  // A grep of the workspace folder swapped for a link into the home.
  fs::create_directory_symlink(home / ".ssh", ws / "keys");
  auto swapped = call(grep, R"({"pattern":"needle","path":"keys"})");
  ASSERT_FALSE(swapped.ok());
  EXPECT_NE(swapped.error().message.find("a sensitive location"), std::string::npos);
}

// A background job flips two links of the workspace between a folder of
// the workspace and the home while reads and writes race through the
// pipeline: the policy judges a name, the tool acts on what it opens.
TEST_F(JudgedAccess, LinksFlippedWhileCallsRunNeverLeakOrWriteOutside) {
  tmp.write("ws/real/id_rsa", "harmless");
  fs::create_directories(ws / "wreal");
  fs::create_directory_symlink(ws / "real", ws / "d");
  fs::create_directory_symlink(ws / "wreal", ws / "w");
  const auto home_before = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(home)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = home_before();

  tools::Pipeline pipeline;
  auto disposers = register_file_tools(pipeline.registry, fs_);
  pipeline.security = policy;
  ctx.file_judge = nullptr;  // the pipeline sets each call's
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    // Each flip is atomic (a fresh link renamed over the old one), as a
    // shell's `ln -sfn` in a loop would do it.
    const fs::path d_tmp = ws / ".d.tmp";
    const fs::path w_tmp = ws / ".w.tmp";
    for (int i = 0; !stop.load(); ++i) {
      std::error_code ec;
      fs::remove(d_tmp, ec);
      fs::remove(w_tmp, ec);
      fs::create_directory_symlink(i % 2 ? home / ".ssh" : ws / "real", d_tmp, ec);
      fs::create_directory_symlink(i % 2 ? home : ws / "wreal", w_tmp, ec);
      ::rename(d_tmp.c_str(), (ws / "d").c_str());
      ::rename(w_tmp.c_str(), (ws / "w").c_str());
    }
  });
  struct Tally {
    int reads = 0, writes = 0, leaked = 0;
  };
  const Tally tally = rt.block_on([](tools::Pipeline& p, tools::ToolContext ctx) -> asio::awaitable<Tally> {
    auto exec = co_await asio::this_coro::executor;
    std::vector<async::JoinHandle<base::Result<tools::ToolResultData, tools::ToolError>>> calls;
    for (int i = 0; i < 150; ++i) {
      const bool read = i % 3 != 2;
      const std::string args = read ? R"({"file_path":"d/id_rsa"})"
                                    : R"({"file_path":"w/new)" + std::to_string(i) + R"(.txt","content":"x"})";
      auto body = [](const tools::Pipeline& p, tools::ToolCall call,
                     tools::ToolContext ctx) -> asio::awaitable<base::Result<tools::ToolResultData, tools::ToolError>> {
        co_return co_await p.run(call, ctx);
      };
      calls.push_back(async::spawn(exec, body(p, tools::ToolCall{"c" + std::to_string(i), read ? "read" : "write",
                                                                 *json::Value::parse(args)},
                                              ctx)));
    }
    Tally t;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      auto r = co_await calls[i].join();
      (i % 3 != 2 ? t.reads : t.writes)++;
      if (!r.ok() || !r->ok()) continue;
      const std::string& text = *(*r)->rendered;
      if (text.find("SECRET") != std::string::npos) ++t.leaked;
    }
    co_return t;
  }(pipeline, ctx));
  stop = true;
  flipper.join();
  EXPECT_EQ(tally.reads, 100);
  EXPECT_EQ(tally.writes, 50);
  EXPECT_EQ(tally.leaked, 0);
  EXPECT_EQ(home_before(), before);
}

}  // namespace
}  // namespace brelm::file_tools
