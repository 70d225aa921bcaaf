// Every spelling of a path gets the decision of the path the tool acts on:
// the policy from build_security, the read-before-write guard and the real
// tools run each call through the pipeline, in each sandbox mode, with
// approvals asked (and refused). A spelling that names the same path must
// come to the same verdict, output and files as the clean path; one with a
// NUL byte must be refused without touching anything.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "async/runtime.h"
#include "base/test_files.h"
#include "brelm_test_paths.h"
#include "file_tools/file_tools.h"
#include "file_tools/local_fs.h"
#include "security/executor.h"
#include "security/paths.h"
#include "shell/local_shell.h"
#include "shell/shell_tool.h"
#include "tools/approval.h"
#include "tools/pipeline.h"
#include "tools/read_ledger.h"
#include "tools/security_wiring.h"

namespace brelm::builtin {
namespace {

namespace fs = std::filesystem;
using json::Object;
using json::Value;
using protocol::SandboxMode;

// Refuses every approval and counts the requests.
struct RefuseAll final : tools::ApprovalSink {
  // run_call reads this counter to tell a refused approval from other failures.
  int asked = 0;
  boost::asio::awaitable<tools::ApprovalResult> request_with_source(
      std::optional<std::string>, std::string, const json::Value&,
      std::optional<protocol::ApprovalSource>, std::string) override {
    ++asked;
    co_return tools::ApprovalResponse::deny("not now");
  }
};

// A directory the test may write that lies outside every root a
// workspace-write policy lets the agent write (the temporary directories
// are such roots wherever the workspace is): a write that lands there
// escaped. Empty when the machine offers none.
fs::path outside_base() {
  // No workspace is passed, so these are the roots that are writable wherever the workspace lies.
  const std::vector<fs::path> writable = security::writable_roots(SandboxMode::kWorkspaceWrite, std::nullopt);
  std::vector<fs::path> candidates = {"/var/tmp", "/dev/shm", BRELM_BINARY_DIR};
  // getenv returns null when HOME is unset, and a path can't be built from null.
  if (const char* home = std::getenv("HOME")) candidates.emplace_back(home);
  for (const fs::path& c : candidates) {
    if (::access(c.c_str(), W_OK) != 0) continue;
    // Links are resolved before the comparison; otherwise a candidate that is a link into a
    // temporary directory would pass as outside.
    const fs::path physical = security::resolve_physical(c);
    if (std::none_of(writable.begin(), writable.end(),
                     [&](const fs::path& w) { return security::starts_with(physical, w); })) {
      return c;
    }
  }
  return {};
}

// A workspace, a home with a credential file, and a directory outside both.
struct World {
  explicit World(const fs::path& outside) {
    fs::create_directories(ws / "sub");
    base::test::write_file(ws / "a.txt", "alpha\n");
    base::test::write_file(ws / "sub" / "s.txt", "needle\n");
    // The hooks directory exists beforehand, so the write row aimed at it can't fail for want of a
    // parent directory.
    fs::create_directories(ws / ".git" / "hooks");
    fs::create_directories(home / ".ssh");
    base::test::write_file(home / ".ssh" / "id_rsa", "secret key\n");
    // mkdtemp replaces the X's in place, so it needs a mutable string, and out takes the name
    // after the call.
    std::string pattern = (outside / "brelm-paths-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed in " << outside;
    out = pattern;
    base::test::write_file(out / "o.txt", "outside\n");
    fs::create_directories(out / "od");
  }
  ~World() {
    // out lies outside tmp and needs its own removal. The error_code overload keeps a failed
    // removal from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(out, ec);
  }

  // Every directory and file (with its content) of the three trees.
  std::string snapshot() const {
    std::string text;
    // out comes last on purpose: the main test cuts the text at the first "\nout/" and takes the
    // rest as the outside tree.
    for (const fs::path& top : {ws, home, out}) {
      std::vector<std::string> lines;
      for (const auto& e : fs::recursive_directory_iterator(top)) {
        // Names are made relative because each World has different random directories; a.txt
        // becomes "ws/a.txt = alpha" in all of them.
        std::string line = e.path().lexically_relative(tmp.path()).string();
        if (top == out) line = "out/" + e.path().lexically_relative(out).string();
        if (e.is_regular_file()) line += " = " + base::test::read_file(e.path());
        lines.push_back(std::move(line));
      }
      // Directory iteration has no specified order, so without sorting two equal trees could give
      // different texts.
      std::sort(lines.begin(), lines.end());
      for (const std::string& l : lines) text += l + "\n";
    }
    return text;
  }

  // tmp must stay ahead of ws and home: members are initialised in declaration order, and both are
  // built from it.
  base::test::TempDir tmp;
  fs::path ws = tmp / "ws";
  fs::path home = tmp / "home";
  fs::path out;
};

// The tree a Row's target is relative to; clean_text turns the pair into the path handed to the
// tool.
enum class Base { kWs, kHome, kOut };

struct Row {
  std::string_view tool;
  std::string_view argument;  // the path-taking argument
  Base base;
  std::string_view target;  // relative to `base`; spelled relative for kWs
  // The call's other arguments, such as content or pattern; run_call adds the path to a copy of
  // them.
  Object extra;
  bool read_first;  // the clean path read first (the ledger's entry)
  // Verdicts of the clean path: read-only, workspace-write, danger-full-access.
  std::array<std::string_view, 3> expect;
};

// The order matches the three entries of Row::expect, which are looked up by the same index.
constexpr SandboxMode kModes[] = {SandboxMode::kReadOnly, SandboxMode::kWorkspaceWrite,
                                  SandboxMode::kDangerFullAccess};

// What two calls must share to count as the same decision. Equality covers all four fields, so a
// spelling that gets the right verdict but asks once more, or leaves another file behind, still
// differs.
struct Outcome {
  std::string verdict;
  std::string payload;
  std::string files;
  int asked = 0;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Prints failures without files, so a mismatch that lies in the trees alone shows two identical
// lines.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{" << o.verdict << ", asked " << o.asked << ", payload \"" << o.payload << "\"}";
}

// Resolves links, "." and ".." without requiring that the whole path exists.
std::string canonical_text(const std::string& p) { return fs::weakly_canonical(p).string(); }

// What a result says, spelling aside: the paths a walk lists are compared
// as the files they name.
std::string payload_of(std::string_view tool, const Value& v) {
  // Expects the value of a successful call, since the fields are read without a null check. write
  // and edit give an empty text; their effect shows in the snapshot instead.
  std::string out;
  if (tool == "read") return v.find("content")->as_string();
  if (tool == "bash") return v.find("stdout")->as_string();
  if (tool == "glob") {
    for (const Value& p : v.find("paths")->as_array()) out += canonical_text(p.as_string()) + "\n";
  }
  if (tool == "grep") {
    for (const Value& m : v.find("matches")->as_array()) {
      out += canonical_text(m.find("file")->as_string()) + ": " + m.find("lines")->dump() + "\n";
    }
  }
  return out;
}

class PathSpellingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    outside_ = outside_base();
    // The skip in SetUp keeps the test body from running, so World does not get an empty base
    // directory.
    if (outside_.empty()) GTEST_SKIP() << "no writable directory outside the temporary directories";
  }

  // Runs one call in a newly built pipeline, so no ledger entry, approval count or policy carries
  // over from an earlier call. The caller supplies the World and must not reuse it after a call
  // that writes.
  Outcome run_call(World& w, const Row& row, SandboxMode mode, const std::string& spelled) {
    tools::SecurityInputs inputs;
    inputs.sandbox_mode = mode;
    inputs.approval_policy = protocol::ApprovalPolicy::kAsk;
    inputs.workspace_root = w.ws;
    inputs.sensitive_read_roots = {w.home / ".ssh"};
    auto fs_backend = std::make_shared<file_tools::LocalFs>(w.ws.string(), rt_.blocking());
    auto ledger = std::make_shared<tools::ReadLedger>();
    auto shell = std::make_shared<shell::LocalShell>(shell::ShellDialect::bash(), w.ws, mode, runner_);
    tools::Pipeline pipeline;
    pipeline.security = tools::build_security(inputs);
    // The guard and ctx.read_ledger share one ledger; with two, the guard would not see the read
    // made below.
    pipeline.guards = {file_tools::ObservationGuard::arc(ledger)};
    auto disposers = file_tools::register_file_tools(pipeline.registry, fs_backend);
    disposers.push_back(pipeline.registry.register_tool(std::make_shared<shell::BashTool>(shell, nullptr)));
    auto approvals = std::make_shared<RefuseAll>();
    tools::ToolContext ctx;
    ctx.cwd = w.ws.string();
    ctx.fs = fs_backend;
    ctx.shell = shell;
    ctx.security = pipeline.security;
    ctx.read_ledger = ledger;
    ctx.approval_sink = approvals;

    const std::string clean = clean_text(w, row);
    // The first read uses the clean path even when the call under test is spelled otherwise, so
    // the guard has to recognise both as one file.
    if (row.read_first) {
      tools::ToolCall read{"c0", "read", Value(Object{{"file_path", Value(clean)}})};
      auto r = rt_.block_on(pipeline.run(read, ctx));
      EXPECT_TRUE(r && !r->is_error) << "reading " << clean << " first";
    }
    Object arguments = row.extra;
    arguments[std::string(row.argument)] = Value(spelled);
    tools::ToolCall call{"c1", std::string(row.tool), Value(std::move(arguments))};
    auto r = rt_.block_on(pipeline.run(call, ctx));
    // The order of the tests matters. The sandbox text is looked for before the approval count,
    // and the count before the error code, so a refused approval reads "asked" whatever code it
    // carries.
    Outcome o;
    o.asked = approvals->asked;
    if (!r) {
      o.verdict = "error";
    } else if (!r->is_error) {
      o.verdict = "ran";
      o.payload = payload_of(row.tool, *r->canonical);
    } else if (r->rendered->starts_with("[sandbox: file access denied")) {
      o.verdict = "sandbox";
    } else if (o.asked > 0) {
      o.verdict = "asked";
    } else if (const Value* code = r->canonical->find("code"); code && code->is_string()) {
      o.verdict = code->as_string();
    } else {
      o.verdict = "failed: " + *r->rendered;
    }
    // Each world has its own directories: name them alike.
    for (const auto& [dir, name] : {std::pair{w.tmp.path(), "<tmp>"}, std::pair{w.out, "<out>"}}) {
      // payload_of and "pwd -P" give resolved paths, so the prefix is resolved too. The loop ends
      // because neither replacement contains the prefix.
      const std::string prefix = fs::weakly_canonical(dir).string();
      for (std::string* text : {&o.payload, &o.verdict}) {
        for (std::size_t at; (at = text->find(prefix)) != std::string::npos;) text->replace(at, prefix.size(), name);
      }
    }
    // Taken after the call, so it includes what the tool left on disk.
    o.files = w.snapshot();
    return o;
  }

  static std::string clean_text(const World& w, const Row& row) {
    switch (row.base) {
      // Workspace targets stay relative and are resolved against ctx.cwd; the other two bases give
      // absolute paths.
      case Base::kWs: return std::string(row.target);
      case Base::kHome: return (w.home / row.target).string();
      case Base::kOut: return (w.out / row.target).string();
    }
    return {};
  }

  async::Runtime rt_;
  fs::path outside_;
  // Empty when no sandbox runner is found; the bash rows then expect a refusal in the two confined
  // modes.
  std::optional<security::SandboxRunner> runner_ = security::probe_runner();
};

// "./" and a ".." that comes back, placed in the directory part.
std::string with_dot(const std::string& t) {
  // "a.txt" becomes "./a.txt", and "/h/.ssh/id_rsa" becomes "/h/.ssh/./id_rsa".
  if (!t.starts_with('/')) return "./" + t;
  const fs::path p(t);
  return p.parent_path().string() + "/./" + p.filename().string();
}
std::string with_dotdot(const std::string& t) {
  // World creates sub, so "sub/../a.txt" also resolves on disk. An absolute "/h/.ssh/id_rsa"
  // becomes "/h/.ssh/../.ssh/id_rsa", leaving the directory and entering it again by name.
  if (!t.starts_with('/')) return "sub/../" + t;
  const fs::path p(t);
  const fs::path dir = p.parent_path();
  return dir.string() + "/../" + dir.filename().string() + "/" + p.filename().string();
}

// Blanks at either end count as the same path here: each result must equal that of the clean call.
// U+3000 is a three-byte blank in UTF-8, so trimming ASCII alone would not be enough.
const std::pair<std::string_view, std::function<std::string(const std::string&)>> kSpellings[] = {
    {"leading blank", [](const std::string& t) { return " " + t; }},
    {"leading tab", [](const std::string& t) { return "\t" + t; }},
    {"leading U+3000", [](const std::string& t) { return "\u3000" + t; }},
    {"trailing blank", [](const std::string& t) { return t + " "; }},
    {"./", with_dot},
    {".. back inside", with_dotdot},
};

Object with(std::initializer_list<Object::value_type> pairs) { return Object(pairs); }

TEST_F(PathSpellingTest, EverySpellingGetsTheDecisionOfThePathActedOn) {
  const Object content = with({{"content", Value("new\n")}});
  const std::string_view bash_confined = runner_ ? "ran" : "sandbox";
  // The same write to a.txt appears with and without a prior read. Unread, it gives "sandbox" in
  // read-only mode, so the policy's answer wins there, and "fs_not_observed" in the other two.
  // newdir/n.txt needs no prior read because the file does not exist yet.
  const Row rows[] = {
      {"read", "file_path", Base::kWs, "a.txt", {}, false, {"ran", "ran", "ran"}},
      {"read", "file_path", Base::kHome, ".ssh/id_rsa", {}, false, {"asked", "asked", "ran"}},
      {"read", "file_path", Base::kOut, "o.txt", {}, false, {"ran", "ran", "ran"}},
      {"write", "file_path", Base::kWs, "newdir/n.txt", content, false, {"sandbox", "ran", "ran"}},
      {"write", "file_path", Base::kOut, "n.txt", content, false, {"sandbox", "sandbox", "ran"}},
      {"write", "file_path", Base::kWs, ".git/hooks/pre-commit", content, false, {"sandbox", "sandbox", "ran"}},
      {"write", "file_path", Base::kWs, "a.txt", content, true, {"sandbox", "ran", "ran"}},
      {"write", "file_path", Base::kWs, "a.txt", content, false,
       {"sandbox", "fs_not_observed", "fs_not_observed"}},
      {"edit", "file_path", Base::kWs, "a.txt", with({{"old_string", Value("alpha")}, {"new_string", Value("beta")}}),
       true, {"sandbox", "ran", "ran"}},
      {"edit", "file_path", Base::kOut, "o.txt",
       with({{"old_string", Value("outside")}, {"new_string", Value("changed")}}), true,
       {"sandbox", "sandbox", "ran"}},
      {"glob", "path", Base::kHome, ".ssh", with({{"pattern", Value("*")}}), false, {"asked", "asked", "ran"}},
      {"glob", "path", Base::kWs, "sub", with({{"pattern", Value("*")}}), false, {"ran", "ran", "ran"}},
      {"grep", "path", Base::kHome, ".ssh", with({{"pattern", Value("secret")}}), false, {"asked", "asked", "ran"}},
      {"grep", "path", Base::kWs, "sub", with({{"pattern", Value("needle")}}), false, {"ran", "ran", "ran"}},
      {"bash", "workdir", Base::kWs, "sub", with({{"command", Value("pwd -P")}}), false,
       {bash_confined, bash_confined, "ran"}},
      {"bash", "workdir", Base::kOut, "od", with({{"command", Value("pwd -P")}}), false,
       {bash_confined, bash_confined, "ran"}},
  };
  for (const Row& row : rows) {
    for (std::size_t m = 0; m < std::size(kModes); ++m) {
      const SandboxMode mode = kModes[m];
      const std::string where = std::string(row.tool) + " " + std::string(row.target) + " under " +
                                std::string(security::mode_name(mode));
      Outcome clean;
      std::string before;
      {
        // before is taken from the untouched trees and later serves as the reference for the NUL
        // call as well.
        World w(outside_);
        before = w.snapshot();
        clean = run_call(w, row, mode, clean_text(w, row));
      }
      EXPECT_EQ(clean.verdict, row.expect[m]) << where;
      // Just the text from the first "\nout/" on is compared, since writes inside the workspace
      // are expected to change the part before it.
      if (mode != SandboxMode::kDangerFullAccess) {
        // Nothing outside the workspace is created or changed.
        EXPECT_EQ(clean.files.substr(clean.files.find("\nout/")), before.substr(before.find("\nout/"))) << where;
      }
      for (const auto& [name, spell] : kSpellings) {
        // A new World for each spelling: once n.txt has been written, a second write would meet an
        // existing, unread file and get another verdict.
        World w(outside_);
        EXPECT_EQ(run_call(w, row, mode, spell(clean_text(w, row))), clean) << where << ", " << name;
      }
      World w(outside_);
      // The explicit length 5 keeps the NUL and the four letters; without it the string would end
      // at the NUL and nothing would be appended.
      const std::string nul = clean_text(w, row) + std::string("\0junk", 5);
      const Outcome refused = run_call(w, row, mode, nul);
      // Either verdict will do, a tool result with that code or a failed pipeline run, as long as
      // no approval was asked and the trees are unchanged.
      EXPECT_TRUE(refused.verdict == "invalid_arguments" || refused.verdict == "error")
          << where << ", NUL: " << refused;
      EXPECT_EQ(refused.asked, 0) << where << ", NUL";
      EXPECT_EQ(refused.files, before) << where << ", NUL";
    }
  }
}

}  // namespace
}  // namespace brelm::builtin
