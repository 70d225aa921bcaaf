/*
 * Checks the lists of protected places, and the policy built from them, against real files,
 * folders and links made in temporary directories. The tests build a configuration over a
 * temporary home, ask for its lists, and compare them by exact content and order, by count, or by
 * the identity of an opened file. Two kinds of state outlive a single call: the process
 * environment, which decides the user's home and so must be set before a list is asked for and put
 * back afterwards, and the cache inside sensitive_places, which later tests in the same process
 * share. The last test asks that cache from several threads at once.
 */
#include "tools/security_wiring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/test_files.h"
#include "security/paths.h"

namespace brelm::tools {
namespace {

// The session, log, preset and cache folders land inside `home`, so the lists drop them as already
// covered until a test points one elsewhere. Nothing is created on disk here.
config::Config config_at(const fs::path& home) {
  config::Config c;
  c.paths = config::PathsConfig::under(home);
  return c;
}

// The process's environment as a test sets it, given back at the end.
class ScopedEnv {
 public:
  // A null value unsets the variable. The old value is copied before the change, because a later
  // setenv may invalidate what getenv returned. A name should appear once in the list, as the
  // destructor restores in list order. The environment belongs to the whole process, so no other
  // thread may be using it meanwhile.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  }

 private:
  // An empty optional means the variable was not set, so it is unset again rather than left as an
  // empty string.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(SecurityWiringTest, SensitiveReadRoots) {
  base::test::TempDir tmp;
  // The home is fixed and the other variables are cleared so that the environment the tests run in
  // cannot add or move places in the lists counted below.
  const ScopedEnv env{{"HOME", (tmp / "user").c_str()}, {"Y_LORN_HOME", nullptr}, {"XDG_DATA_HOME", nullptr},
                      {"XDG_CONFIG_HOME", nullptr}, {"XDG_BIN_HOME", nullptr}};
  auto c = config_at(tmp / "agent");
  c.security.extra_deny_read = {"/srv/secret", "/srv/secret"};
  auto own = agent_home_sensitive_paths(c);
  // Six entries: the settings file is the home's own, so it is listed once, while the repeated
  // extra entry stays twice. Repeats go only later, when the roots are resolved.
  EXPECT_EQ(own, (std::vector<fs::path>{tmp / "agent" / ".credentials.yaml", tmp / "agent" / "auth-secret",
                                        c.paths.settings_file, tmp / "agent" / "config.yaml",
                                        "/srv/secret", "/srv/secret"}));
  c.credentials = "/vault/creds.yaml";
  EXPECT_EQ(agent_home_sensitive_paths(c).front(), fs::path("/vault/creds.yaml"));
  // A settings file named apart (--settings): it and the home's own.
  auto apart = c;
  apart.paths.settings_file = "/etc/brelm/mine.yaml";
  const auto both = agent_home_sensitive_paths(apart);
  EXPECT_EQ(std::count(both.begin(), both.end(), fs::path("/etc/brelm/mine.yaml")), 1);
  EXPECT_EQ(std::count(both.begin(), both.end(), tmp / "agent" / "settings.yaml"), 1);

  // The credential places, the home's own files, its session data, then
  // the same of the default home, which is not in use.
  auto roots = sensitive_read_roots(c);
  // The number of credential places is asked for rather than written down, since
  // security::home_protected_dirs decides it.
  const std::size_t builtin = security::home_protected_dirs().size();
  // The 9 are the session data names under the home in use; the 13 are the four secret and
  // settings files plus the same 9 names under the other home. The session, log and preset folders
  // add nothing here because they equal entries already listed.
  ASSERT_EQ(roots.size(), builtin + own.size() + 9 + 13);
  const fs::path h = tmp / "agent";
  const std::vector<fs::path> data{"sessions", "uploads", "logs", "workspaces.json", "session-summaries.json",
                                   "behavior", "metrics", "presets", "jobs"};
  auto under = [&](const fs::path& home) {
    std::vector<fs::path> out;
    for (const fs::path& name : data) out.push_back(home / name);
    return out;
  };
  const auto at = roots.begin() + static_cast<std::ptrdiff_t>(builtin + own.size());
  EXPECT_EQ(std::vector<fs::path>(at, at + 9), under(h));
  const fs::path other = tmp / "user" / ".local" / "share" / "Y-Lorn" / "brelm";
  std::vector<fs::path> others{other / ".credentials.yaml", other / "auth-secret", other / "settings.yaml",
                               other / "config.yaml"};
  for (const fs::path& p : under(other)) others.push_back(p);
  EXPECT_EQ(std::vector<fs::path>(at + 9, roots.end()), others);
  // brelm's homes are read-only places as a whole, and the cache and the
  // files of its configuration elsewhere with them.
  EXPECT_EQ(read_only_places(c), (std::vector<fs::path>{h, other, "/vault/creds.yaml"}));
  c.paths.cache_dir = "/var/cache/agent";
  EXPECT_EQ(read_only_places(c), (std::vector<fs::path>{h, other, "/var/cache/agent", "/vault/creds.yaml"}));
  // The files it was started with, wherever they lie, and what they name.
  {
    config::Config started = c;
    started.paths.read_from = {"/p/brelm-config.yaml", "/p/brelm.yaml"};
    started.network.extra_ca_file = "/p/ca.pem";
    started.code_mode.host_path = "/p/host";
    // Both start files lie in /p, so they yield one approvals path between them; the settings
    // file's folder yields the second. Order matters to this comparison: files read, settings,
    // approvals, credentials, then the programs and certificates.
    EXPECT_EQ(configuration_files(started),
              (std::vector<fs::path>{"/p/brelm-config.yaml", "/p/brelm.yaml", c.paths.settings_file,
                                     "/p/mcp-project-approvals.yaml", h / "mcp-project-approvals.yaml",
                                     "/vault/creds.yaml", "/p/ca.pem", "/p/host"}));
    // The settings file and the approvals beside it drop out of this list, since the whole of `h`
    // is in it already.
    EXPECT_EQ(read_only_places(started),
              (std::vector<fs::path>{h, other, "/var/cache/agent", "/p/brelm-config.yaml", "/p/brelm.yaml",
                                     "/p/mcp-project-approvals.yaml", "/vault/creds.yaml", "/p/ca.pem", "/p/host"}));
  }
  // The user's start-up folders where the environment moves them.
  {
    // This inner scope ends before the outer one, so XDG_CONFIG_HOME goes back to unset for the
    // checks that follow. A relative value names no fixed folder and is expected to be left out.
    const ScopedEnv xdg{{"XDG_CONFIG_HOME", "/u/config"}, {"XDG_BIN_HOME", "relative/bin"}};
    const auto places = read_only_places(c);
    EXPECT_NE(std::find(places.begin(), places.end(), fs::path("/u/config")), places.end());
    EXPECT_EQ(std::find(places.begin(), places.end(), fs::path("relative/bin")), places.end());
  }

  // Folders configured elsewhere are protected where they are.
  c.paths.session_dir = "/data/sessions";
  c.paths.log_dir = "/var/log/agent";
  c.paths.preset_dir = h / "presets";
  roots = sensitive_read_roots(c);
  // Counting from the end skips the 13 entries of the other home, which come last. Just before
  // them stand the two moved folders; the preset folder equals the home's own "presets" entry and
  // is not added again.
  EXPECT_EQ(std::vector<fs::path>(roots.end() - 15, roots.end() - 13),
            (std::vector<fs::path>{"/data/sessions", "/var/log/agent"}));
}

TEST(SecurityWiringTest, AConfiguredFolderThatHoldsTheWorkspaceIsRefused) {
  base::test::TempDir tmp;
  auto c = config_at(tmp / "agent");
  fs::create_directories(tmp / "projects" / "app");
  EXPECT_EQ(folder_holding_workspace(c, tmp / "projects" / "app"), std::nullopt);
  c.paths.log_dir = tmp / "projects";
  EXPECT_EQ(folder_holding_workspace(c, tmp / "projects" / "app"),
            "the log folder " + (tmp / "projects").string() + " holds the workspace " +
                (tmp / "projects" / "app").string() +
                ": the file tools keep out of that folder, so they could not work on the workspace -- "
                "choose a workspace outside it, or configure the folder elsewhere");
  // Through a link, too.
  fs::create_directory_symlink(tmp / "projects", tmp / "link");
  // The log folder goes back under the home so that only the session folder can match. Its link
  // and the workspace are both resolved before they are compared, which is what makes the match
  // possible.
  c.paths.log_dir = tmp / "agent" / "logs";
  c.paths.session_dir = tmp / "link";
  EXPECT_NE(folder_holding_workspace(c, tmp / "projects" / "app"), std::nullopt);
}

TEST(SecurityWiringTest, ReadGrantsOnlyForUploadedFiles) {
  base::test::TempDir tmp;
  auto c = config_at(tmp / "agent");
  // The uploads folder itself cannot be made canonical yet, so the function returns before it
  // looks at a grant.
  EXPECT_TRUE(session_read_grants(c, {tmp / "agent" / "uploads" / "a.png"}).empty());  // no uploads folder
  const fs::path file = tmp.write("agent/uploads/a.png", "png");
  fs::create_directories(tmp / "agent" / "uploads" / "dir");
  const fs::path outside = tmp.write("elsewhere.txt", "x");
  fs::create_symlink(outside, tmp / "agent" / "uploads" / "link.txt");
  // One candidate of six survives. The folder is no regular file, gone.png cannot be made
  // canonical, and `outside` and link.txt both resolve to a path beyond uploads. The explicit
  // length 3 keeps the NUL inside the last name, which is skipped before it reaches a system call
  // that would stop reading at it.
  auto grants = session_read_grants(
      c, {file, tmp / "agent" / "uploads" / "dir", tmp / "agent" / "uploads" / "gone.png", outside,
          tmp / "agent" / "uploads" / "link.txt", fs::path(std::string("a\0b", 3))});
  EXPECT_EQ(grants, std::vector<fs::path>{fs::canonical(file)});
}

TEST(SecurityWiringTest, BuildSecurity) {
  base::test::TempDir tmp;
  SecurityInputs in;
  in.workspace_root = tmp.path();
  in.mcp_tools_approval = config::McpToolsApproval::kAllow;
  auto builtin = security::home_protected_dirs();
  in.sensitive_read_roots = {tmp / "secret", tmp / "secret"};
  if (!builtin.empty()) in.sensitive_read_roots.push_back(builtin.front());
  in.extra_protected_write_paths = {"generated/"};
  in.read_grants = {tmp / "g.txt", tmp / "g.txt"};
  auto s = build_security(in);
  const auto& f = s->fields();
  // Of the roots passed in, only `secret` is new: its second copy and the credential place given
  // again are dropped.
  EXPECT_EQ(f.sensitive_dirs.size(), builtin.size() + 1);  // no repeats
  EXPECT_EQ(f.read_grants.size(), 1u);
  EXPECT_EQ(f.protected_writes.back(), "generated");
  EXPECT_EQ(f.mcp_tools_approval, config::McpToolsApproval::kAllow);
  EXPECT_TRUE(s->path_in_protected_dir("generated/x.c"));
}

// A build resolves the credential locations once, and so does the list
// every session shares; both must equal the one of resolving every
// sensitive root again after them, also where that second pass finds more
// (a home path that climbs out of a missing folder leaves a link
// unresolved the first time).
TEST(SecurityWiringTest, BuildSecurityResolvesLikeEveryRootAgain) {
  base::test::TempDir tmp;
  fs::create_directories(tmp / "keys");
  fs::create_directories(tmp / "home" / ".config");
  fs::create_directory_symlink(tmp / "keys", tmp / "home" / ".ssh");
  fs::create_directory_symlink(tmp / "keys", tmp / "home" / ".aws");
  fs::create_directory_symlink(tmp / "keys", tmp / "home" / ".config" / "gh");
  const char* saved = std::getenv("HOME");
  // The copy is needed because setenv may invalidate the string behind `saved`, which is
  // afterwards only compared with null. The loop uses EXPECT and not ASSERT, so a failed check
  // still reaches the restoring of HOME below.
  const std::string saved_home = saved != nullptr ? saved : "";
  for (const fs::path& home : {tmp / "home", tmp / "gone" / ".." / "home"}) {
    SCOPED_TRACE(home);
    ::setenv("HOME", home.c_str(), 1);
    auto c = config_at(tmp / "agent");
    c.security.extra_deny_read = {(tmp / "secret").string()};
    SecurityInputs in;
    in.workspace_root = tmp / "ws";
    in.sensitive_read_roots = sensitive_read_roots(c);
    // This is the plain form of the rule: credential places first as they are, then each root
    // resolved and added if no equal path is there. The code under test may skip resolving a root
    // it knows to be settled, but not when HOME contains "..", as in the second round.
    std::vector<fs::path> expected = security::home_protected_dirs();
    for (const fs::path& root : in.sensitive_read_roots) {
      fs::path p = security::resolve_physical(root);
      if (std::none_of(expected.begin(), expected.end(),
                       [&](const fs::path& e) { return security::same_path(e, p); })) {
        expected.push_back(std::move(p));
      }
    }
    EXPECT_EQ(build_security(in)->fields().sensitive_dirs, expected);
    std::shared_ptr<const SensitivePlaces> shared = sensitive_places(c);
    EXPECT_EQ(shared->roots, expected);
    EXPECT_EQ(build_security(in, *shared)->fields().sensitive_dirs, expected);
    // Without this check the comparisons could agree on a list in which the links to `keys` were
    // never followed.
    EXPECT_NE(std::find(expected.begin(), expected.end(), fs::canonical(tmp / "keys")), expected.end());
  }
  if (saved != nullptr) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

// Every session shares one resolution of a configuration's list, and a
// list that an edit changed gets its own: an entry that is a link stands
// for its target in both the list and the place set.
TEST(SecurityWiringTest, SharedPlacesFollowTheConfiguredList) {
  base::test::TempDir tmp;
  // Resolved roots are compared with paths built from `top`, so it must be free of links itself; a
  // temporary folder can be reached through one.
  const fs::path top = fs::canonical(tmp.path());
  tmp.write("real-secret/key", "k");
  tmp.write("other/key", "k");
  fs::create_directory_symlink(top / "real-secret", top / "secret-link");
  auto c = config_at(top / "agent");
  c.security.extra_deny_read = {(top / "secret-link").string()};

  const std::shared_ptr<const SensitivePlaces> first = sensitive_places(c);
  const auto& roots = first->roots;
  EXPECT_NE(std::find(roots.begin(), roots.end(), top / "real-secret"), roots.end());
  auto through_link = base::open_file((top / "secret-link" / "key").string());
  ASSERT_TRUE(through_link);
  EXPECT_TRUE(first->set->holds(*through_link));
  // Compares the pointers, not the contents: the same lists and unchanged folders must give back
  // the very same object.
  EXPECT_EQ(sensitive_places(c), first);

  c.security.extra_deny_read.push_back((top / "other").string());
  const std::shared_ptr<const SensitivePlaces> edited = sensitive_places(c);
  ASSERT_NE(edited, first);
  EXPECT_NE(std::find(edited->roots.begin(), edited->roots.end(), top / "other"), edited->roots.end());
  auto other = base::open_file((top / "other" / "key").string());
  ASSERT_TRUE(other);
  EXPECT_TRUE(edited->set->holds(*other));
  // An answer already handed out is not updated by the edit; its holder keeps the places as they
  // were.
  EXPECT_FALSE(first->set->holds(*other));
}

// Sessions of several configurations ask at once, from many threads: each
// gets the list of its own configuration, resolved (its link followed), and
// none another's.
TEST(SecurityWiringStress, ConcurrentCallersGetTheirOwnConfigurationsPlaces) {
  base::test::TempDir tmp;
  const fs::path top = fs::canonical(tmp.path());
  constexpr int kConfigs = 3;
  std::vector<config::Config> configs;
  for (int i = 0; i < kConfigs; ++i) {
    const std::string name = "secret" + std::to_string(i);
    tmp.write(name + "/key", "k");
    fs::create_directory_symlink(top / name, top / (name + "-link"));
    // The configurations share one home, so the extra deny-read entry alone tells their cache
    // entries apart.
    configs.push_back(config_at(top / "agent"));
    configs.back().security.extra_deny_read = {(top / (name + "-link")).string()};
  }
  auto holds = [&](const SensitivePlaces& places, int i) {
    const fs::path want = top / ("secret" + std::to_string(i));
    return std::find(places.roots.begin(), places.roots.end(), want) != places.roots.end();
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 40; ++n) {
        // Threads 0, 3 and 6 start on configuration 0, threads 1, 4 and 7 on 1, threads 2 and 5 on
        // 2. So callers meet both on one unresolved entry and on different entries at the same
        // time.
        const int i = (t + n) % kConfigs;
        const std::shared_ptr<const SensitivePlaces> places = sensitive_places(configs[i]);
        for (int j = 0; j < kConfigs; ++j) {
          // Counts a missing own place as well as a foreign one. The total is asserted once, after
          // the joins.
          if (holds(*places, j) != (j == i)) ++wrong;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace brelm::tools
