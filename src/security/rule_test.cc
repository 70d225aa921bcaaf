// The rule-based policy against real directories: a fake home with
// credential locations, a workspace with protected parts and links.
#include "security/rule.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/held_secrets.h"
#include "base/test_files.h"
#include "security/env_scrub.h"
#include "security/home_places.h"
#include "security/paths.h"
#include "brelm_test_paths.h"

namespace brelm::security {
namespace {

using json::Object;
using json::Value;

Value args(std::initializer_list<Object::value_type> pairs) { return Value(Object(pairs)); }

class RuleSecurityTest : public ::testing::Test {
 protected:
  RuleSecurityTest() {
    fs::create_directories(home_ / ".ssh");
    base::test::write_file(home_ / ".ssh" / "id_rsa", "key");
    fs::create_directories(ws_ / ".git" / "hooks");
    fs::create_directories(ws_ / "sub" / ".vscode");
    // Outside the workspace and every temporary directory, wherever the
    // build tree lives.
    fs::create_directory_symlink("/usr", ws_ / "escape");
  }
  RuleSecurity policy(SandboxMode mode, bool never = false,
                      std::optional<fs::path> root = std::nullopt, bool no_root = false) {
    auto f = RuleSecurity::with_workspace_root(mode, never, no_root ? std::nullopt
                                                                    : std::optional(root ? *root : ws_));
    f.sensitive_dirs = home_protected_dirs(home_);
    return RuleSecurity(std::move(f));
  }
  static std::string show(const SecurityDecision& d) {
    switch (d.kind) {
      case SecurityDecision::Kind::kAllow: return "allow";
      case SecurityDecision::Kind::kAsk: return "ask";
      case SecurityDecision::Kind::kDeny: return "deny: " + d.message;
    }
    return "";
  }

  // Not under the temporary directory: that one is writable everywhere.
  struct ScratchDir {
    ScratchDir() {
      std::string pattern = std::string(BRELM_BINARY_DIR) + "/rule-test-XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
      path = pattern;
    }
    ~ScratchDir() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
    fs::path path;
  } tmp_;
  fs::path home_ = tmp_.path / "home";
  fs::path ws_ = tmp_.path / "home" / "proj";
  fs::path outside_ = tmp_.path;
};

// The workspace is the user's home folder, which holds brelm's home and
// the credential places: those are refused for writes (existing or not)
// by the policy and by the judge of the files a call really opens, and
// the rest of the home folder is the workspace's. So is a brelm home in a
// temporary folder; a workspace chosen inside a brelm home is writable,
// the rest of that home is not.
TEST_F(RuleSecurityTest, CredentialPlacesAndBrelmHomesAreNeverWrittenWithoutTheUser) {
  const std::string denial = "deny: " + sandbox_denial(SandboxMode::kWorkspaceWrite, "operation");
  const fs::path brelm = home_ / ".local" / "share" / "Y-Lorn" / "brelm";
  fs::create_directories(brelm / "skills" / "dev");
  base::test::TempDir tmp;  // a writable root
  const fs::path tmp_home = fs::canonical(tmp.path()) / "ci-home";
  auto in = [&](const fs::path& root) {
    auto f = RuleSecurity::with_workspace_root(SandboxMode::kWorkspaceWrite, false, root);
    f.sensitive_dirs = home_protected_dirs(home_);
    f.sensitive_dirs.push_back(resolve_physical(brelm / "auth-secret"));
    f.read_only_places = {resolve_physical(brelm), resolve_physical(tmp_home)};
    return RuleSecurity(std::move(f));
  };
  const RuleSecurity p = in(home_);
  struct Case {
    fs::path path;
    bool written;
    const char* says = "";  // what the refusal names the place as
  };
  const std::string credential = "is in a credential place, which only the user changes]";
  const std::string own = "is brelm's own configuration (its home ";
  const Case cases[] = {
      {home_ / ".ssh" / "authorized_keys", false, "credential"},
      {home_ / ".aws" / "config", false, "credential"},  // the folder does not exist yet
      {home_ / ".netrc", false, "credential"},
      {home_ / ".docker" / "config.json", false, "credential"},
      {brelm / "presets" / "llm" / "openai.json", false, "own"},
      {brelm / "settings.yaml", false, "own"},
      {brelm / "mcp-project-approvals.yaml", false, "own"},
      {brelm / "AGENTS.md", false, "own"},
      {brelm / "skills" / "x" / "SKILL.md", false, "own"},
      {brelm / "auth-secret", false, "own"},
      {tmp_home / "config.yaml", false, "own"},
      {home_ / ".bashrc", true},
      {home_ / "proj" / "src" / "main.c", true},
      {home_ / ".local" / "share" / "other-app" / "state", true},
      {tmp.path() / "scratch.txt", true},
  };
  const auto judge = p.file_judge(SandboxMode::kWorkspaceWrite, false);
  for (const Case& c : cases) {
    for (const char* tool : {"write", "edit"}) {
      const std::string got = show(p.decide(tool, args({{"file_path", Value(c.path.string())}})));
      if (c.written) {
        EXPECT_EQ(got, "allow") << tool << " " << c.path;
        continue;
      }
      // The denial, the line that names the place, the escalation offer.
      EXPECT_EQ(got.find("deny: [sandbox: file access denied under workspace-write mode]\n[sandbox: " +
                         c.path.string() + " "),
                0u)
          << got;
      EXPECT_NE(got.find(std::string_view(c.says) == "own" ? own : credential), std::string::npos) << got;
      EXPECT_NE(got.find("[sandbox: escalation available"), std::string::npos) << got;
    }
    // The escalated retry asks, and the dialog is told what the place is.
    const SecurityDecision escalated =
        p.decide("write", args({{"file_path", Value(c.path.string())},
                                {"sandbox_permissions", Value("danger-full-access")},
                                {"justification", Value("the user asked")}}));
    EXPECT_TRUE(escalated.is_ask()) << c.path;
    if (c.written) {
      EXPECT_EQ(escalated.kept_place, "") << c.path;
    } else {
      const std::string says = std::string_view(c.says) == "own" ? own : credential.substr(0, credential.size() - 1);
      EXPECT_EQ(escalated.kept_place.find(c.path.string() + " " + says), 0u) << escalated.kept_place;
    }
    EXPECT_EQ(judge->may_write(resolve_physical(c.path)), c.written) << c.path;
  }
  // The user's approval of a wider mode lets one such write through.
  EXPECT_TRUE(p.evaluate("write", args({{"file_path", Value((brelm / "settings.yaml").string())}}),
                         SandboxMode::kDangerFullAccess)
                  .is_allow());

  const RuleSecurity inside = in(brelm / "skills" / "dev");
  EXPECT_TRUE(inside.decide("write", args({{"file_path", Value("SKILL.md")}})).is_allow());
  EXPECT_EQ(show(inside.decide("write", args({{"file_path", Value("/tmp/ci-home-x")}}))), "allow");
  EXPECT_NE(show(inside.decide("write", args({{"file_path", Value((tmp_home / "settings.yaml").string())}})))
                .find(own + tmp_home.string()),
            std::string::npos);
  EXPECT_FALSE(inside.file_judge(SandboxMode::kWorkspaceWrite, false)
                   ->may_write(resolve_physical(brelm / "skills" / "other.md")));
}

TEST_F(RuleSecurityTest, WorkspaceWriteAndEscalation) {
  const std::string denial = "deny: " + sandbox_denial(SandboxMode::kWorkspaceWrite, "operation");
  ASSERT_EQ(denial,
            "deny: [sandbox: file access denied under workspace-write mode]\n[sandbox: escalation "
            "available \u2014 retry this exact operation once with sandbox_permissions (the "
            "narrowest wider mode that suffices) + justification; the approval prompt asks the "
            "user]");
  auto p = policy(SandboxMode::kWorkspaceWrite);
  struct Case {
    const char* tool;
    Value arguments;
    std::string decision;
  };
  const std::string ws = ws_.string();
  const Case cases[] = {
      {"write", args({{"file_path", Value("src/new.txt")}}), "allow"},
      {"write", args({{"file_path", Value(ws + "/a/../b.txt")}}), "allow"},
      {"write", args({{"file_path", Value("/tmp/x.txt")}}), "allow"},
      {"write", args({{"file_path", Value("../../../../../../../../../../../../etc/outside.txt")}}), denial},
      {"write", args({{"file_path", Value("escape/through-link.txt")}}), denial},
      {"edit", args({{"file_path", Value(".git/hooks/pre-commit")}}), denial},
      // Whatever git takes code or another repository from, missing or not,
      // in any repository of the workspace; a `.git` file too.
      {"write", args({{"file_path", Value(".git/commondir")}}), denial},
      {"write", args({{"file_path", Value(".git/config.worktree")}}), denial},
      {"write", args({{"file_path", Value(".git/modules/lib/config")}}), denial},
      {"write", args({{"file_path", Value("deep/er/repo/.git/worktrees/wt/gitdir")}}), denial},
      {"write", args({{"file_path", Value("lib/.git")}}), denial},
      {"write", args({{"file_path", Value(".github/workflows/ci.yml")}}), "allow"},
      {"write", args({{"file_path", Value(".gitignore")}}), "allow"},
      {"write", args({{"file_path", Value("sub/.vscode/settings.json")}}), denial},
      {"write", args({{"file_path", Value(".ylorn/mcp.yaml")}}), denial},
      {"write", args({{"files", Value(json::Array{Value(Object{{"path", Value("ok.txt")}}),
                                                  Value(Object{{"path", Value("/etc/x")}})})}}),
       denial},
      {"write", args({{"file_path", Value(std::string("ok\0/etc/passwd", 14))}}),
       "deny: INVALID_ARGUMENTS: path contains a NUL byte"},
      {"grep", args({{"pattern", Value("x")}, {"path", Value(std::string("sub\0", 4))}}),
       "deny: INVALID_ARGUMENTS: path contains a NUL byte"},
      // Judged as the tool acts on them: trimmed first.
      {"write", args({{"file_path", Value(" /etc/outside.txt")}}), denial},
      {"write", args({{"file_path", Value("\t/usr/outside.txt")}}), denial},
      {"write", args({{"file_path", Value("\u3000.git/hooks/pre-commit")}}), denial},
      {"edit", args({{"file_path", Value("escape/through-link.txt ")}}), denial},
      {"write", args({{"file_path", Value(" src/new.txt\t")}}), "allow"},
      {"bash", args({{"command", Value("rm -rf /")}}), "allow"},
      {"write", args({{"file_path", Value("/etc/x")}, {"sandbox_permissions", Value("danger-full-access")},
                      {"justification", Value("install a system file")}}),
       "ask"},
      {"write", args({{"file_path", Value("/etc/x")}, {"sandbox_permissions", Value("danger-full-access")}}),
       "deny: INVALID_ARGUMENTS: invalid escalation: sandbox_permissions requires a justification"},
      {"write", args({{"file_path", Value("x")}, {"sandbox_permissions", Value("workspace-write")}}),
       "allow"},  // the current mode: evaluated normally
      {"write", args({{"file_path", Value("x")}, {"justification", Value("  ")}}), "allow"},
      {"write", args({{"file_path", Value("x")}, {"justification", Value("because")}}),
       "deny: INVALID_ARGUMENTS: invalid escalation: justification is only valid together with "
       "sandbox_permissions"},
      {"write", args({{"file_path", Value("x")}, {"sandbox_permissions", Value("danger-full-access")},
                      {"justification", Value(" \t")}}),
       "deny: INVALID_ARGUMENTS: invalid justification: expected a non-empty sentence"},
      {"write", args({{"file_path", Value("x")}, {"sandbox_permissions", Value("read-only")},
                      {"justification", Value("why")}}),
       "deny: invalid sandbox_permissions: \"read-only\""},
      {"read", args({{"file_path", Value("\\\\server\\share\\f")}}),
       "deny: UNC/network paths are not allowed (\\\\server\\share\\f): they can make Windows "
       "authenticate to the named host; use a local path instead"},
      {"read", args({{"file_path", Value("\\\\?\\C:\\x")}}), "allow"},
      {"read", args({{"file_path", Value("\\\\.\\pipe")}}), "allow"},
      {"mcp__srv__tool", args({}), "ask"},
      {"mcp_x", args({}), "allow"},
      {"web_fetch", args({{"url", Value("https://e.com/?q=secret")}}), "ask"},
      {"web_fetch", args({{"url", Value("https://e.com/page#a?b")}}), "allow"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(p.decide(c.tool, c.arguments)), c.decision) << c.tool << " " << c.arguments.dump();
  }
}

TEST_F(RuleSecurityTest, ModesPoliciesAndReChecks) {
  auto ro = policy(SandboxMode::kReadOnly);
  EXPECT_EQ(show(ro.decide("write", args({{"file_path", Value("x")}}))),
            "deny: " + sandbox_denial(SandboxMode::kReadOnly, "operation"));
  EXPECT_EQ(show(ro.decide("read", args({{"file_path", Value("x")}}))), "allow");
  EXPECT_EQ(show(ro.decide("write", args({{"file_path", Value("x")}, {"sandbox_permissions", Value("workspace-write")},
                                          {"justification", Value("edit")}}))),
            "ask");
  auto never = policy(SandboxMode::kReadOnly, true);
  EXPECT_EQ(show(never.decide("write", args({{"file_path", Value("x")}, {"sandbox_permissions", Value("workspace-write")},
                                             {"justification", Value("edit")}}))),
            "deny: escalation denied (never policy)");
  // Nobody can approve a wider mode under "never": the denial does not
  // offer one.
  EXPECT_EQ(show(never.decide("write", args({{"file_path", Value("x")}}))),
            "deny: [sandbox: file access denied under read-only mode]\n[sandbox: no escalation "
            "under the never approval policy \u2014 nobody can approve a wider mode; work within "
            "this one]");
  EXPECT_FALSE(never.can_escalate());
  EXPECT_TRUE(ro.can_escalate());
  EXPECT_EQ(show(never.decide("web_fetch", args({{"url", Value("https://e.com/?q")}}))),
            "deny: web_fetch is not allowed under the never approval policy: the URL can carry "
            "data out via its query string");
  // The re-check of an approved call knows no argument rules.
  EXPECT_EQ(show(ro.evaluate("write", args({{"file_path", Value("x")}, {"sandbox_permissions", Value(5)}}),
                             SandboxMode::kWorkspaceWrite)),
            "allow");
  auto full = policy(SandboxMode::kDangerFullAccess);
  EXPECT_EQ(show(full.decide("write", args({{"file_path", Value("/etc/passwd")}}))), "allow");
  EXPECT_EQ(show(full.decide("read", args({{"file_path", Value((home_ / ".ssh/id_rsa").string())}}))), "allow");
  // A request never narrows the mode.
  EXPECT_EQ(show(full.decide("write", args({{"file_path", Value("/etc/x")}, {"sandbox_permissions", Value("workspace-write")},
                                            {"justification", Value("j")}}))),
            "allow");
  auto f = RuleSecurity::with_workspace_root(SandboxMode::kReadOnly, false, ws_);
  f.mcp_tools_approval = config::McpToolsApproval::kNever;
  EXPECT_EQ(show(RuleSecurity(f).decide("mcp__a__b", args({}))),
            "deny: MCP tool calls are disabled (mcp_tools_approval: never) \u2014 set "
            "security.mcp_tools_approval: ask|allow in settings.yaml");
}

TEST_F(RuleSecurityTest, WithoutWorkspaceOnlyTemporaryDirectoriesAreWritable) {
  auto p = policy(SandboxMode::kWorkspaceWrite, false, std::nullopt, true);
  const std::string denial = "deny: " + sandbox_denial(SandboxMode::kWorkspaceWrite, "operation");
  EXPECT_EQ(show(p.decide("write", args({{"file_path", Value("/tmp/scratch.txt")}}))), "allow");
  EXPECT_EQ(show(p.decide("write", args({{"file_path", Value("/etc/x")}}))), denial);
  EXPECT_EQ(show(p.decide("write", args({{"file_path", Value("relative.txt")}}))), denial);
}

TEST_F(RuleSecurityTest, CredentialReads) {
  const std::string key = (home_ / ".ssh" / "id_rsa").string();
  auto p = policy(SandboxMode::kWorkspaceWrite);
  EXPECT_EQ(show(p.decide("read", args({{"file_path", Value(key)}}))), "ask");
  // The dialog is told what the read reaches.
  EXPECT_EQ(p.decide("read", args({{"file_path", Value(key)}})).kept_place, key + " is in a credential place");
  EXPECT_EQ(p.decide("read", args({{"file_path", Value("/proc/self/maps")}})).kept_place,
            "/proc/self/maps is process state under /proc");
  EXPECT_EQ(p.decide("web_fetch", args({{"url", Value("https://e.com/?q=1")}})).kept_place, "");
  for (const std::string& padded : {" " + key, "\t" + key, "\u3000" + key, key + " "}) {
    EXPECT_EQ(show(p.decide("read", args({{"file_path", Value(padded)}}))), "ask") << padded;
  }
  EXPECT_EQ(show(p.decide("grep", args({{"path", Value(" " + home_.string() + "/.ssh")}}))), "ask");
  EXPECT_EQ(show(p.decide("glob", args({{"pattern", Value((home_ / ".ssh").string() + "/*")}}))), "ask");
  EXPECT_EQ(show(p.decide("glob", args({{"pattern", Value(".ssh/*")}}))), "allow");  // relative
  EXPECT_EQ(show(p.decide("grep", args({{"path", Value(home_.string())}}))), "ask");  // an ancestor
  EXPECT_EQ(show(policy(SandboxMode::kWorkspaceWrite, true).decide("read", args({{"file_path", Value(key)}}))),
            "deny: reading credential files is not allowed under the never approval policy");
  EXPECT_EQ(show(policy(SandboxMode::kWorkspaceWrite, true)
                     .decide("read", args({{"file_path", Value("/proc/self/maps")}}))),
            "deny: reading process state under /proc (memory maps, environments, open files) is not allowed "
            "under the never approval policy");
  auto granted = RuleSecurity::with_workspace_root(SandboxMode::kWorkspaceWrite, false, ws_);
  granted.sensitive_dirs = home_protected_dirs(home_);
  granted.read_grants.push_back(resolve_physical(key));
  EXPECT_EQ(show(RuleSecurity(granted).decide("read", args({{"file_path", Value(key)}}))), "allow");

  // A workspace at the home directory keeps the credential files protected;
  // walks of the workspace skip them instead of asking.
  auto at_home = policy(SandboxMode::kWorkspaceWrite, false, home_);
  EXPECT_EQ(show(at_home.decide("read", args({{"file_path", Value(".ssh/id_rsa")}}))), "ask");
  EXPECT_EQ(show(at_home.decide("grep", args({{"path", Value(".")}}))), "allow");
  EXPECT_EQ(show(at_home.decide("read", args({{"file_path", Value("proj/x")}}))), "allow");
  ASSERT_EQ(at_home.sensitive_dirs_inside_workspace().size(), 47u);
  EXPECT_EQ(at_home.deny_read_roots().size(), 48u);  // and /proc
  EXPECT_EQ(at_home.deny_read_roots().back(), fs::path("/proc"));
  // A workspace inside a credential location is exempt from it.
  fs::create_directories(home_ / ".env" / "project");
  auto inside = policy(SandboxMode::kWorkspaceWrite, false, home_ / ".env" / "project");
  EXPECT_EQ(show(inside.decide("read", args({{"file_path", Value("notes.txt")}}))), "allow");
  EXPECT_EQ(inside.deny_read_roots().size(), 47u);  // all but the one holding the workspace

  // Every process's environment, under every spelling of /proc.
  const std::string pid = std::to_string(::getpid());
  for (const std::string& proc : std::vector<std::string>{"/proc/self/environ", "/proc/thread-self/environ", "/proc/" + pid + "/environ",
                                  "/proc/self/cmdline", "/proc/1/environ"}) {
    EXPECT_EQ(show(p.decide("read", args({{"file_path", Value(proc)}}))), "ask") << proc;
  }
  EXPECT_EQ(show(p.decide("grep", args({{"path", Value("/proc/self")}}))), "ask");
}

TEST(SecurityPathsTest, Tables) {
  EXPECT_EQ(protected_write_paths({" /build/ ", "build", "///"}),
            (std::vector<std::string>{".git/hooks", ".git/config", ".vscode", ".husky", "build"}));
  struct Url {
    std::string url;
    std::optional<std::string_view> channel;
  };
  const std::string hex32(32, 'a');
  const Url urls[] = {
      {"https://e.com/x#frag?q", std::nullopt},
      {"https://e.com/x?q", "query string"},
      {"https://" + hex32 + ".e.com/", "hostname label"},
      {"https://" + std::string(31, 'a') + ".e.com/", std::nullopt},
      {"https://" + std::string(31, 'a') + "g.e.com/", std::nullopt},
      {"https://e.com:" + hex32 + "/", std::nullopt},  // a port is no label
      {"https://e.com/" + std::string(126, 'p'), std::nullopt},
      {"https://e.com/" + std::string(127, 'p'), "path"},
      {"https://" + hex32 + ".e.com/" + std::string(127, 'p'), "hostname label"},
  };
  for (const Url& u : urls) EXPECT_EQ(url_exfil_channel(u.url), u.channel) << u.url;
}

std::string in_upper_case(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A key fits where the length rules look for nothing: a short path, a
// fragment, a host label of 26 base32 digits.
TEST(SecurityPathsTest, UrlsHoldingAKeyInAnyEncoding) {
  const std::string key = "sk-0123456789abc";  // 16 characters
  auto b64 = [](std::string_view bytes, bool url) {
    return url ? base::base64url_encode(bytes) : base::base64_encode(bytes);
  };
  struct Case {
    std::string url;
    bool holds;
  };
  const Case cases[] = {
      {"https://e.com/k/" + key, true},
      {"https://e.com/#" + key, true},
      {"https://e.com/k/sk%2D0123456789abc", true},
      {"https://e.com/k/sk%252D0123456789abc", true},  // encoded twice
      {"https://e.com/" + b64(key, false), true},
      {"https://e.com/" + b64("x" + key, true), true},        // at another offset
      {"https://e.com/" + b64("xy" + key + "tail", false), true},
      {"https://onvs2mbrgiztinjwg44dsylcmm.e.com/", true},     // base32, lower case
      {"https://e.com/k/" + base::hex_encode(key), true},
      {"https://e.com/k/" + in_upper_case(base::hex_encode("x" + key)), true},  // upper case, in a longer run
      {"https://e.com/k/" + key.substr(0, 10), false},
      {"https://e.com/docs/api", false},
  };
  for (const Case& c : cases) EXPECT_EQ(url_holds_secret(c.url, {key, "short"}), c.holds) << c.url;
  EXPECT_FALSE(url_holds_secret("https://e.com/short", {"short"}));  // too short to tell

  // The policy compares every fetch with what the process holds.
  base::hold_secret(key);
  RuleSecurity p(RuleSecurity::with_workspace_root(SandboxMode::kWorkspaceWrite, false, std::nullopt));
  EXPECT_TRUE(p.decide("web_fetch", args({{"url", Value("https://e.com/k/" + key)}})).is_ask());
  EXPECT_TRUE(p.decide("web_fetch", args({{"url", Value("https://e.com/k/other")}})).is_allow());
  RuleSecurity never(RuleSecurity::with_workspace_root(SandboxMode::kWorkspaceWrite, true, std::nullopt));
  EXPECT_EQ(never.decide("web_fetch", args({{"url", Value("https://e.com/#" + key)}})).message,
            "web_fetch is not allowed under the never approval policy: the URL holds the value of a "
            "credential");
}

TEST(SecurityPathsTest, ResolvePhysicalFollowsTheLongestExistingPrefix) {
  base::test::TempDir tmp;
  fs::create_directories(tmp / "real" / "dir");
  fs::create_directory_symlink(tmp / "real" / "dir", tmp / "link");
  const fs::path real = fs::canonical(tmp / "real" / "dir");
  EXPECT_EQ(resolve_physical(tmp / "link" / "new.txt"), real / "new.txt");
  EXPECT_EQ(resolve_physical(tmp / "link" / "a" / ".." / ".." / "x"), real.parent_path() / "x");
  EXPECT_EQ(resolve_physical("/definitely/not/../here"), fs::path("/definitely/here"));
  EXPECT_TRUE(starts_with("/a/b/c", "/a/b"));
  EXPECT_FALSE(starts_with("/a/bc", "/a/b"));
}

TEST(EnvScrubTest, SecretsAndOwnVariablesStayBehind) {
  for (const char* name : {"api_key", "MONKEY", "GITHUB_TOKEN", "DB_Password", "SECRETS_DIR"}) {
    EXPECT_TRUE(looks_secret(name)) << name;
  }
  for (const char* name : {"PATH", "HOME", "LANG"}) EXPECT_FALSE(looks_secret(name)) << name;
  EnvPairs in{{"PATH", "/bin"},      {"BRELM_X", "1"},         {"Y_LORN_HOME", "/h"},
              {"MY_BRELM_X", "2"},   {"AWS_SECRET", "s"},      {"LANG", "C"}};
  EXPECT_EQ(scrub_ambient(in), (EnvPairs{{"PATH", "/bin"}, {"MY_BRELM_X", "2"}, {"LANG", "C"}}));
  EXPECT_TRUE(scrub_ambient({}).empty());
}

// What of a home is a start-up place: every hidden entry at its top with
// everything below it, "bin", "node_modules" and "Library", existing or
// not, and, in a workspace that is the home or holds it, what the
// environment names there (a folder on PATH); a workspace chosen inside
// one is the user's, and in a workspace inside the home what the
// environment names there is the project's (its `.venv/bin`).
TEST(StartUpPlaces, HiddenEntriesAndBinAtTheTopOfEveryHome) {
  const std::vector<UserHome> homes = {
      UserHome{"/h/u", {}, true, false, {"/h/u/scripts", "/h/u/projects/x/.venv/bin"}},
      UserHome{"/home/acct", {}, true, false, {}}};
  struct Case {
    const char* path;
    std::optional<fs::path> root;
    bool kept;
  };
  const Case cases[] = {
      {"/h/u/.bashrc", "/h/u", true},
      {"/h/u/.config/autostart/x.desktop", "/h/u", true},
      {"/h/u/bin/git", "/h", true},
      {"/home/acct/.profile", "/h/u", true},
      {"/h/u/.config/nvim/init.lua", "/h/u/.config/nvim", false},
      {"/h/u/.config/git/config", "/h/u/.config/nvim", true},
      {"/h/u/todo.txt", "/h/u", false},
      {"/h/u/projects/.envrc", "/h/u", false},
      {"/h/u/binaries/x", "/h/u", false},
      {"/h/u/node_modules/left-pad/index.js", "/h/u", true},
      {"/h/u/Library/LaunchAgents/x.plist", "/h/u", true},
      {"/h/u", "/h", false},
      {"/h/other/.bashrc", "/h", false},
      {"/h/u/scripts/git", "/h/u", true},
      {"/h/u/scripts/git", "/h", true},
      {"/h/u/scripts/git", "/h/u/scripts", false},
      {"/h/u/scripts2/git", "/h/u", false},
      {"/h/u/projects/x/.venv/bin/python", "/h/u", true},
      {"/h/u/projects/x/.venv/bin/python", "/h/u/projects/x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(in_start_up_place(c.path, homes, c.root), c.kept) << c.path;
  }
  EXPECT_TRUE(is_start_up_name(".x"));
  EXPECT_FALSE(is_start_up_name(".."));
  EXPECT_FALSE(is_start_up_name("."));
}

// The walk of a home's start-up places finds links at any depth in them
// and keeps what they lead to outside them (a dangling one's target as a
// write would make it), but not the home itself, a folder holding it, nor
// a start-up place; links elsewhere in the home are the user's files. A
// walk cut short keeps the whole of a home the workspace is or holds.
TEST(StartUpPlaces, LinksAnywhereAmongThemLeadToKeptPlaces) {
  base::test::TempDir tmp;
  const fs::path home = fs::canonical(tmp.path()) / "user";
  base::test::write_file(home / "dotfiles" / "nvim" / "init.lua", "set\n");
  base::test::write_file(home / "dotfiles" / "README", "mine\n");
  base::test::write_file(tmp / "elsewhere" / "conf", "x\n");
  base::test::write_file(home / ".nvm" / "versions" / "v1" / "bin" / "node", "");
  fs::create_directories(home / ".config" / "nvim");
  fs::create_directories(home / ".local" / "share" / "x" / "y");
  fs::create_directories(home / ".wine");
  fs::create_directories(home / "projects");
  fs::create_symlink("../../dotfiles/nvim/init.lua", home / ".config" / "nvim" / "init.lua");
  fs::create_symlink(tmp / "elsewhere" / "conf", home / ".local" / "share" / "x" / "y" / "conf");
  fs::create_symlink("../dotfiles/new/file", home / ".config" / "dangling");
  fs::create_symlink("/", home / ".wine" / "z:");
  fs::create_directories(home / ".cache");
  fs::create_symlink("/tmp", home / ".cache" / "tmp");
  fs::create_symlink("..", home / ".config" / "home");
  fs::create_symlink("versions/v1", home / ".nvm" / "current");
  fs::create_symlink("../dotfiles/README", home / "projects" / "readme");
  // A linked folder of the home is walked too: its links lead on.
  base::test::write_file(home / "dotfiles" / "zsh" / "aliases", "alias\n");
  fs::create_directories(home / "dotfiles" / "shell");
  fs::create_symlink("../zsh/aliases", home / "dotfiles" / "shell" / "aliases");
  fs::create_symlink("dotfiles/shell", home / ".shell");
  // And so is the user's linked folder outside the home.
  base::test::write_file(tmp / "store" / "src" / "helix.toml", "theme\n");
  fs::create_directories(tmp / "store" / "helix");
  fs::create_symlink("../src/helix.toml", tmp / "store" / "helix" / "config.toml");
  fs::create_directory_symlink(tmp / "store" / "helix", home / ".config" / "helix");
  const UserHome h = walk_user_home(home);
  ASSERT_TRUE(h.seen_whole);
  std::vector<fs::path> targets = h.link_targets;
  std::sort(targets.begin(), targets.end());
  std::vector<fs::path> expected = {home / "dotfiles" / "new" / "file", home / "dotfiles" / "nvim" / "init.lua",
                                    fs::canonical(tmp / "elsewhere" / "conf"), home / "dotfiles" / "shell",
                                    home / "dotfiles" / "zsh" / "aliases", fs::canonical(tmp / "store" / "helix"),
                                    fs::canonical(tmp / "store" / "src" / "helix.toml")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(targets, expected);
  const std::vector<UserHome> homes = {h};
  EXPECT_TRUE(in_start_up_place(home / "dotfiles" / "nvim" / "init.lua", homes, home));
  EXPECT_TRUE(in_start_up_place(home / "dotfiles" / "new" / "file", homes, home / "dotfiles"));
  EXPECT_FALSE(in_start_up_place(home / "dotfiles" / "README", homes, home));
  // A workspace chosen inside a target is the user's.
  EXPECT_FALSE(in_start_up_place(home / "dotfiles" / "nvim" / "init.lua" / "x", homes, home / "dotfiles" / "nvim" / "init.lua"));

  UserHome cut = h;
  cut.seen_whole = false;
  const std::vector<UserHome> cut_homes = {cut};
  EXPECT_TRUE(in_start_up_place(home / "todo.txt", cut_homes, home));
  EXPECT_TRUE(in_start_up_place(home / "projects" / "notes.txt", cut_homes, home.parent_path()));
  EXPECT_FALSE(in_start_up_place(home / "projects" / "notes.txt", cut_homes, home / "projects"));
  EXPECT_FALSE(in_start_up_place(home / "projects" / "notes.txt", homes, home));
}

// The environment's entries read as the user's shell reads them: a leading
// `~` expanded (bash does at each look-up of a command; the shell git runs
// an editor with does too), a relative entry below the home, where a new
// shell stands; a `~name` no user has is a relative name.
TEST(StartUpPlaces, WhatTheEnvironmentNamesIsReadAsTheUsersShellReadsIt) {
  const fs::path home = "/h/u";
  const passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);
  const std::string name = me->pw_name;
  const fs::path account = me->pw_dir;
  struct Env {
    const char* name;
    std::optional<std::string> was;
  };
  std::vector<Env> saved;
  for (const char* n : {"HOME", "PATH", "PYTHONPATH", "LD_LIBRARY_PATH", "PERL5LIB", "RUBYLIB", "NODE_PATH", "ZDOTDIR",
                        "BASH_ENV", "ENV", "GIT_CONFIG_GLOBAL", "GIT_TEMPLATE_DIR", "PYTHONSTARTUP", "PYTHONUSERBASE",
                        "INPUTRC", "EDITOR", "VISUAL", "PAGER", "GIT_EDITOR", "GIT_PAGER", "GIT_SSH", "GIT_SSH_COMMAND",
                        "GIT_ASKPASS", "SSH_ASKPASS", "SUDO_ASKPASS", "BROWSER", "SHELL"}) {
    const char* v = std::getenv(n);
    saved.push_back({n, v != nullptr ? std::optional<std::string>(v) : std::nullopt});
    ::unsetenv(n);
  }
  ::setenv("HOME", "/h/me", 1);
  ::setenv("PATH", ("~/a:~" + name + "/b:~nosuchuser-x/c:~+/d:~+:rel/e:.::/abs/f/:/usr/bin:~:~0/g:~+0/h:~-00/i:~1/j").c_str(), 1);
  ::setenv("PYTHONPATH", "py:~/pylib", 1);
  ::setenv("EDITOR", "  ~/tools/ed -w", 1);
  ::setenv("VISUAL", "vim", 1);
  ::setenv("PAGER", ("~" + name + "/bin/less").c_str(), 1);
  ::setenv("GIT_CONFIG_GLOBAL", "~/gc", 1);  // git takes it as written
  // bash expands the name of the file it reads first as a word; readline
  // the `~` of its own; a command's output is not followed.
  ::setenv("BASH_ENV", "${HOME}/env/$NOSUCHVAR_X.sh", 1);
  ::setenv("ENV", "/e/$(id -u)", 1);
  ::setenv("INPUTRC", "~/rl/inputrc", 1);
  ::setenv("GIT_EDITOR", "$HOME/ge/edit --wait", 1);
  std::set<fs::path> got;
  for (const fs::path& p : environment_code_places(home)) got.insert(p);
  EXPECT_EQ(got, (std::set<fs::path>{"/h/me/a", account / "b", "/h/u/~nosuchuser-x/c", "/h/u/d", "/h/u",
                                     "/h/u/rel/e", "/abs/f", "/usr/bin", "/h/me", "/h/u/py", "/h/me/pylib",
                                     "/h/me/tools/ed", account / "bin/less", "/h/u/g", "/h/u/h", "/h/u/i",
                                     "/h/u/~1/j", "/h/me/env/.sh", "/e/$(id -u)", "/h/me/rl/inputrc", "/h/me/ge/edit"}));
  for (const Env& e : saved) {
    if (e.was) {
      ::setenv(e.name, e.was->c_str(), 1);
    } else {
      ::unsetenv(e.name);
    }
  }
}

// Every plan and judge takes one description of the homes, which nothing
// changes under them; another $HOME is described apart, and the first
// home's description holds as it was when $HOME names it again.
TEST(StartUpPlaces, TheHomesDescriptionIsSharedWhileHomeNamesTheSameFolder) {
  base::test::TempDir tmp;
  const fs::path a = fs::canonical(tmp.path()) / "a";
  const fs::path b = fs::canonical(tmp.path()) / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  fs::create_directories(tmp / "dotfiles");
  fs::create_symlink(tmp / "dotfiles" / "bashrc", a / ".bashrc");
  const char* was = std::getenv("HOME");
  const std::optional<std::string> saved = was != nullptr ? std::optional<std::string>(was) : std::nullopt;
  ::setenv("HOME", a.c_str(), 1);
  const UserHomes first = user_homes();
  ASSERT_TRUE(first && !first->empty());
  EXPECT_EQ(first->front().home, a);
  EXPECT_EQ(first->front().link_targets, std::vector<fs::path>{fs::canonical(tmp.path()) / "dotfiles" / "bashrc"});
  EXPECT_EQ(user_homes().get(), first.get());
  ::setenv("HOME", b.c_str(), 1);
  const UserHomes other = user_homes();
  ASSERT_TRUE(other && !other->empty());
  EXPECT_EQ(other->front().home, b);
  EXPECT_TRUE(other->front().link_targets.empty());
  EXPECT_EQ(first->front().home, a);
  ::setenv("HOME", a.c_str(), 1);
  const UserHomes again = user_homes();
  ASSERT_TRUE(again && !again->empty());
  EXPECT_EQ(again->front().home, a);
  EXPECT_EQ(again->front().link_targets, first->front().link_targets);
  if (saved) {
    ::setenv("HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

// On a file system that folds case, a start-up place or a link's target
// named in another case is that place; elsewhere it is another name.
TEST(StartUpPlaces, NamesInAnotherCaseWhereTheFileSystemFoldsIt) {
  struct Case {
    const char* path;
    bool kept_folding, kept_exact;
  };
  const Case cases[] = {
      {"/u/.BASHRC", true, true},      {"/U/.bashrc", true, false},  {"/u/BIN/git", true, false},
      {"/u/bin/git", true, true},      {"/u/library/LaunchAgents/x.plist", true, false},
      {"/u/Dotfiles/VIMRC", true, false}, {"/u/dotfiles/vimrc", true, true}, {"/u/todo.txt", false, false},
  };
  for (bool fold : {true, false}) {
    const std::vector<UserHome> homes = {UserHome{"/u", {"/u/dotfiles/vimrc"}, true, fold, {}}};
    for (const Case& c : cases) {
      EXPECT_EQ(in_start_up_place(c.path, homes, fs::path("/u")), fold ? c.kept_folding : c.kept_exact)
          << c.path << (fold ? " folding" : " exact");
    }
  }
  EXPECT_TRUE(is_start_up_name("Node_Modules", true));
  EXPECT_FALSE(is_start_up_name("Node_Modules", false));
}

}  // namespace
}  // namespace brelm::security
