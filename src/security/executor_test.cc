// Confinement plans, and commands really run under bubblewrap where this
// machine can (the tests that need it skip with the probe's reason).
#include "security/executor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/test_files.h"
#include "security/paths.h"

extern char** environ;

namespace brelm::security {
namespace {

TEST(ExecutorTest, PlansByRunner) {
  const std::vector<std::string> argv{"bash", "-c", "true"};
  auto full = confine_with(SandboxMode::kDangerFullAccess, "/w", {}, {}, {}, argv, std::nullopt);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->argv, argv);
  EXPECT_EQ(full->runner, SandboxRunner::kNone);

  auto none = confine_with(SandboxMode::kWorkspaceWrite, "/w", {}, {}, {}, argv, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "sandbox runner unavailable for workspace-write -- refusing to run unconfined");

  // What the Landlock fallback leaves open is named; signals too on a
  // kernel that cannot scope them.
  EXPECT_NE(landlock_warning(6).find("protected entries inside the workspace"), std::string::npos);
  EXPECT_NE(landlock_warning(6).find("the folders on the way down to them (the workspace's top among them) take no new "
                                     "entry from a command"),
            std::string::npos);
  EXPECT_EQ(landlock_warning(6).find("signals"), std::string::npos);
  EXPECT_NE(landlock_warning(5).find("the user's other processes can be sent signals"), std::string::npos);
  EXPECT_NE(landlock_warning(5).find("the supervisor that ends what a command leaves running"), std::string::npos);
  if (landlock_abi() > 0) {
    auto landlock = confine_with(SandboxMode::kReadOnly, "/w", {}, {}, {}, argv, SandboxRunner::kLandlock);
    ASSERT_TRUE(landlock) << landlock.error();
    EXPECT_EQ(landlock->argv, argv);
    EXPECT_TRUE(landlock->partial);
    ASSERT_TRUE(landlock->landlock);
    EXPECT_EQ(landlock->landlock->abi, landlock_abi());
  }

  auto quoted = confine_with(SandboxMode::kWorkspaceWrite, "/w\"x", {}, {}, {}, argv, SandboxRunner::kSeatbelt);
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error(),
            "seatbelt: refusing to build a profile from a path with SBPL metacharacters: /w\"x");

  auto ro = confine_with(SandboxMode::kReadOnly, "/w", {}, {}, {}, argv, SandboxRunner::kSeatbelt);
  ASSERT_TRUE(ro);
  EXPECT_EQ(ro->argv.at(2), std::string(kSeatbeltBaseProfile) + "\n" + std::string(kSeatbeltDeviceWrites));
  ASSERT_EQ(kSeatbeltDeviceWrites.size(), 181u);

  auto isolated = confine_isolated({"true"}, SandboxRunner::kSeatbelt);
  ASSERT_TRUE(isolated);
  EXPECT_TRUE(isolated->argv.at(2).starts_with("(version 1)"));
  EXPECT_TRUE(isolated->argv.at(2).ends_with("(allow file-write* (literal \"/dev/random\"))\n"));
  EXPECT_FALSE(confine_isolated({"true"}, std::nullopt));
  EXPECT_TRUE(confine_isolated({"true"}, SandboxRunner::kNone)->partial);
}

TEST(ExecutorTest, SeatbeltProfileOrderAndBwrapMasks) {
  base::test::TempDir tmp;
  fs::create_directories(tmp / "ws" / "secrets");
  const fs::path ws = fs::canonical(tmp / "ws");
  tmp.write("home/.ssh/id", "k");
  const fs::path ssh = fs::canonical(tmp / "home" / ".ssh");
  const fs::path grant = tmp.write("home/.ssh/known_hosts", "h");
  // A grant under a denied directory comes last, after every deny rule.
  auto plan = confine_with(SandboxMode::kWorkspaceWrite, ws, {ssh}, {}, {grant},
                           {"true"}, SandboxRunner::kSeatbelt);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->argv.at(2).ends_with("(deny file-read* (subpath \"" + ssh.string() +
                                         "\"))\n(allow file-read* (literal \"" +
                                         fs::canonical(grant).string() + "\"))\n"));

  // A home of the user as the workspace: Seatbelt denies writes to every
  // hidden entry at its top by a pattern (its name's dot taken as a dot),
  // and to its bin, node_modules and Library.
  {
    const fs::path home = fs::canonical(tmp.path()) / "john.doe";
    fs::create_directories(home);
    ConfineOptions in_home;
    UserHome walked = walk_user_home(home);
    in_home.user_homes = std::make_shared<const std::vector<UserHome>>(std::vector<UserHome>{walked});
    auto plan_in_home = confine_with(SandboxMode::kWorkspaceWrite, home, {}, {}, {}, {"true"}, SandboxRunner::kSeatbelt,
                                     in_home);
    ASSERT_TRUE(plan_in_home);
    const std::string& profile = plan_in_home->argv.at(2);
    std::string escaped = home.string();
    escaped.replace(escaped.rfind('.'), 1, "\\.");
    EXPECT_NE(profile.find("(deny file-write* (regex #\"^" + escaped + "/\\.[^/]+\"))"), std::string::npos) << profile;
    for (const char* name : {"bin", "node_modules", "Library"}) {
      EXPECT_NE(profile.find("(deny file-write* (subpath \"" + (home / name).string() + "\"))"), std::string::npos)
          << name;
    }
    // On a volume that ignores case, those three in any case.
    walked.fold_case = true;
    in_home.user_homes = std::make_shared<const std::vector<UserHome>>(std::vector<UserHome>{walked});
    auto folding = confine_with(SandboxMode::kWorkspaceWrite, home, {}, {}, {}, {"true"}, SandboxRunner::kSeatbelt,
                                in_home);
    ASSERT_TRUE(folding);
    for (const char* either : {"[bB][iI][nN]", "[nN][oO][dD][eE]_[mM][oO][dD][uU][lL][eE][sS]", "[lL][iI][bB][rR][aA][rR][yY]"}) {
      EXPECT_NE(folding->argv.at(2).find("(deny file-write* (regex #\"^" + escaped + "/" + either + "(/|$)\"))"),
                std::string::npos)
          << either << "\n" << folding->argv.at(2);
    }
  }

  // Seatbelt denies writes below a read-only place, unless it holds the
  // workspace.
  const fs::path brelm_home = fs::canonical(tmp.path()) / "home" / "brelm";
  ConfineOptions kept;
  kept.read_only = {brelm_home, fs::canonical(tmp.path())};
  auto homes = confine_with(SandboxMode::kWorkspaceWrite, ws, {}, {}, {}, {"true"}, SandboxRunner::kSeatbelt,
                            kept);
  ASSERT_TRUE(homes);
  EXPECT_NE(homes->argv.at(2).find("(deny file-write* (subpath \"" + brelm_home.string() + "\"))"),
            std::string::npos);
  EXPECT_EQ(homes->argv.at(2).find("(deny file-write* (subpath \"" + fs::canonical(tmp.path()).string() + "\"))"),
            std::string::npos);

  std::vector<base::UniqueFd> fds;
  auto args = bwrap_args(SandboxMode::kWorkspaceWrite, ws,
                         {ws / "secrets", tmp / "missing", ssh}, {ws / ".git" / "hooks"}, fds);
  ASSERT_TRUE(args) << args.error();
  const std::string joined = [&] {
    std::string s;
    for (auto& a : *args) s += a + " ";
    return s;
  }();
  // The real temporary directory is bound writable (no private /tmp), then
  // the workspace; a mask inside either comes after its bind; a missing
  // one inside a writable root gets an empty read-only folder, so that a
  // command cannot make it.
  const fs::path temp = fs::canonical(fs::temp_directory_path());
  auto temp_bind = joined.find("--bind " + temp.string() + " " + temp.string() + " ");
  auto bind = joined.find("--bind " + ws.string());
  auto mask = joined.find("--tmpfs " + (ws / "secrets").string());
  ASSERT_NE(temp_bind, std::string::npos) << joined;
  ASSERT_NE(bind, std::string::npos);
  ASSERT_NE(mask, std::string::npos);
  EXPECT_LT(temp_bind, bind);
  EXPECT_LT(bind, mask);
  EXPECT_EQ(joined.find("--tmpfs /tmp "), std::string::npos);
  EXPECT_NE(joined.find("missing --remount-ro "), std::string::npos) << joined;
  EXPECT_EQ(joined.find(".git/hooks"), std::string::npos);
  // `ssh` lies in the temporary directory here: still masked, after it.
  ASSERT_TRUE(starts_with(ssh, temp));
  EXPECT_LT(temp_bind, joined.find("--tmpfs " + ssh.string()));
  // A masked folder is made read-only last, once the single files granted
  // through it are bound: a mask refuses writes as it refuses reads.
  BwrapExtras grants;
  grants.read_grants = {grant};
  const auto granted = bwrap_args(SandboxMode::kWorkspaceWrite, ws, {ssh}, {}, fds, grants);
  ASSERT_TRUE(granted);
  const auto at = [&](const std::vector<std::string>& v, const std::vector<std::string>& run) {
    return std::search(v.begin(), v.end(), run.begin(), run.end()) - v.begin();
  };
  const auto tmpfs = at(*granted, {"--tmpfs", ssh.string()});
  const auto bound = at(*granted, {"--ro-bind", grant.string(), grant.string()});
  const auto remount = at(*granted, {"--remount-ro", ssh.string()});
  ASSERT_LT(remount, static_cast<std::ptrdiff_t>(granted->size()));
  EXPECT_LT(tmpfs, bound);
  EXPECT_LT(bound, remount);
  // Read-only binds nothing writable.
  const auto read_only = bwrap_args(SandboxMode::kReadOnly, ws, {ssh}, {}, fds);
  ASSERT_TRUE(read_only);
  for (const std::string& arg : *read_only) EXPECT_NE(arg, "--bind");
}

// Protected entries are kept in place by mount points: the directories on
// the way pinned (bound onto themselves), the entry bound read-only, both
// from descriptors of what was judged, a
// repository's missing hooks replaced by an empty read-only directory,
// parents before children; nothing for what a link leads to or what else
// is missing.
TEST(ExecutorTest, BwrapKeepsProtectedEntriesInPlace) {
  base::test::TempDir tmp;
  fs::create_directories(tmp / "ws" / ".git" / "hooks");
  tmp.write("ws/.git/config", "[core]\n");
  fs::create_directories(tmp / "ws" / "sub" / ".git");  // a nested repository without hooks
  tmp.write("ws/wt/.git", "gitdir: /elsewhere\n");    // a linked worktree
  fs::create_directories(tmp / "ws" / "docs");
  fs::create_directory_symlink(tmp.path(), tmp / "ws" / ".husky");
  const fs::path ws = fs::canonical(tmp / "ws");
  const std::vector<fs::path> entries = {
      ws / ".git" / "hooks", ws / ".git" / "config", ws / ".vscode", ws / ".husky",
      ws / ".ylorn", ws / "sub" / ".git" / "hooks", ws / "wt" / ".git" / "hooks",
      ws / "docs" / "deploy.sh"};
  std::vector<base::UniqueFd> fds;
  const auto args = bwrap_args(SandboxMode::kWorkspaceWrite, ws, {}, entries, fds).value();
  const auto bind = std::find(args.begin(), args.end(), ws.string());
  ASSERT_NE(bind, args.end());
  const std::vector<std::string> after(bind + 2, args.end());
  auto p = [&](const char* rel) { return (ws / rel).string(); };
  const std::vector<std::string> expected = {
      "--bind-fd", "4", p(".git"),
      "--ro-bind-fd", "5", p(".git/config"),
      "--ro-bind-fd", "6", p(".git/hooks"),
      "--bind-fd", "7", p("sub"),
      "--bind-fd", "8", p("sub/.git"),
      "--tmpfs", p("sub/.git/hooks"), "--remount-ro", p("sub/.git/hooks"),
      "--bind-fd", "9", p("wt"),
      "--ro-bind-fd", "10", p("wt/.git")};
  EXPECT_EQ(after, expected);
  // Descriptor 3 + i is fds[i]: the filter's pipe, then what each mount
  // names, opened when it was judged.
  ASSERT_EQ(fds.size(), 8u);
  struct stat st {};
  ASSERT_EQ(::fstat(fds[0].get(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  for (std::size_t i = 0; i + 2 < after.size(); ++i) {
    if (!after[i].ends_with("-fd")) continue;
    struct stat named {};
    ASSERT_EQ(::fstat(fds[std::stoul(after[i + 1]) - 3].get(), &st), 0);
    ASSERT_EQ(::lstat(after[i + 2].c_str(), &named), 0);
    EXPECT_EQ(st.st_ino, named.st_ino) << after[i + 2];
  }
  // Under read-only the whole workspace is: no mount of its own.
  std::vector<base::UniqueFd> ro_fds;
  const auto ro = bwrap_args(SandboxMode::kReadOnly, ws, {}, entries, ro_fds).value();
  EXPECT_EQ(std::find(ro.begin(), ro.end(), p(".git")), ro.end());
  EXPECT_EQ(ro_fds.size(), 1u);
  // Every plan drops capabilities, forbids further user namespaces and
  // reads its system-call filter from descriptor 3.
  for (const char* want : {"--unshare-user", "--disable-userns", "--seccomp"}) {
    EXPECT_NE(std::find(ro.begin(), ro.end(), want), ro.end()) << want;
  }
  EXPECT_EQ(*(std::find(ro.begin(), ro.end(), "--seccomp") + 1), "3");
  EXPECT_EQ(*(std::find(ro.begin(), ro.end(), "--cap-drop") + 1), "ALL");
}

// The agent's home goes as a whole when entries right inside it are
// denied: an empty folder in its place, its other entries bound back
// read-only from descriptors (a link made again as a link, a write's
// temporary left out), deeper masks after it; it keeps the masks entry by
// entry when it holds the workspace or a denied place holds it.
TEST(ExecutorTest, BwrapMasksTheHomesDeniedEntriesWithTheHome) {
  base::test::TempDir tmp;
  tmp.write("home/settings.yaml", "s");
  tmp.write("home/settings.yaml.tmp", "s2");
  tmp.write("home/sessions/a.jsonl", "log");
  tmp.write("home/skills/x/SKILL.md", "skill");
  tmp.write("home/skills/x/key", "k");
  fs::create_directory_symlink("sessions", tmp / "home" / "old");
  fs::create_directories(tmp / "ws");
  const fs::path home = fs::canonical(tmp / "home");
  const fs::path ws = fs::canonical(tmp / "ws");
  const std::vector<fs::path> denied = {home / "settings.yaml", home / "sessions", home / "skills" / "x" / "key"};
  auto args_of = [](const fs::path& root, const std::vector<fs::path>& deny, const fs::path& h,
                    std::vector<base::UniqueFd>& fds) {
    BwrapExtras extras;
    extras.home = h;
    auto args = bwrap_args(SandboxMode::kReadOnly, root, deny, {}, fds, extras);
    EXPECT_TRUE(args) << args.error();
    // What follows the fixed head: the filter's descriptor is its end.
    const auto at = std::find(args->begin(), args->end(), "--seccomp");
    return std::vector<std::string>(at + 2, args->end());
  };
  auto p = [&](const char* rel) { return (home / rel).string(); };

  std::vector<base::UniqueFd> fds;
  EXPECT_EQ(args_of(ws, denied, home, fds),
            (std::vector<std::string>{"--tmpfs", home.string(), "--symlink", "sessions", p("old"),
                                      "--ro-bind-fd", "4", p("skills"), "--ro-bind", "/dev/null",
                                      p("skills/x/key"), "--remount-ro", home.string()}));
  ASSERT_EQ(fds.size(), 2u);
  struct stat opened {}, named {};
  ASSERT_EQ(::fstat(fds[1].get(), &opened), 0);
  ASSERT_EQ(::lstat(p("skills").c_str(), &named), 0);
  EXPECT_EQ(opened.st_ino, named.st_ino);

  struct Case {
    const char* name;
    fs::path root;
    std::vector<fs::path> deny;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"the workspace inside the home", home / "skills", denied,
       {"--ro-bind", "/dev/null", p("settings.yaml"), "--tmpfs", p("sessions"), "--ro-bind", "/dev/null",
        p("skills/x/key"), "--remount-ro", p("sessions")}},
      {"a denied place holding the home", ws, {home.parent_path(), home / "settings.yaml"},
       {"--tmpfs", home.parent_path().string(), "--ro-bind", "/dev/null", p("settings.yaml"), "--remount-ro",
        home.parent_path().string()}},
      {"nothing denied right inside", ws, {home / "skills" / "x" / "key"},
       {"--ro-bind", "/dev/null", p("skills/x/key")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<base::UniqueFd> case_fds;
    EXPECT_EQ(args_of(c.root, c.deny, home, case_fds), c.after);
  }
}

TEST(ExecutorTest, Classification) {
  auto markers = denial_markers_for(SandboxRunner::kSeatbelt);
  EXPECT_EQ(classify_denial("touch: x: Operation Not Permitted", markers),
            "sandbox denied (matched: operation not permitted)");
  EXPECT_EQ(classify_denial("fine", markers), std::nullopt);
  EXPECT_EQ(classify_denial("permission denied", {}), std::nullopt);
  EXPECT_EQ(classify_runner_failure(SandboxRunner::kWindowsAcl, true, 127, "x\nwindows-acl-run: boom\n"),
            "the sandbox runner failed before the command ran: boom");
  EXPECT_EQ(classify_runner_failure(SandboxRunner::kBwrap, true, 127, "windows-acl-run: boom"), std::nullopt);
  EXPECT_EQ(resolve_workspace("/w", std::nullopt).value(), fs::path("/w"));
  EXPECT_EQ(resolve_workspace("/w", "/abs").value(), fs::path("/abs"));
  EXPECT_EQ(resolve_workspace("/w", " /abs\t").value(), fs::path("/abs"));
  EXPECT_EQ(resolve_workspace("/w", "rel").value(), fs::path("/w/rel"));
  // The directory the command would start in is the prefix before the NUL.
  EXPECT_EQ(resolve_workspace("/w", std::string("sub\0/../..", 10)).error(), "workdir contains a NUL byte");
}

// Runs `script` under the isolated plan, its runner's inputs at 3, 4, ...;
// its exit status.
int run_bwrap(ConfinementPlan* plan);

int run_isolated(const std::string& script) {
  auto plan = confine_isolated({"bash", "-c", script}, SandboxRunner::kBwrap);
  EXPECT_TRUE(plan);
  if (!plan) return -1;
  return run_bwrap(&*plan);
}

// Runs a bubblewrap plan, its output to the null device; its exit status.
int run_bwrap(ConfinementPlan* plan) {
  // Copies above the numbers they go to.
  std::vector<base::UniqueFd> inputs;
  for (const base::UniqueFd& fd : plan->runner_fds) {
    inputs.emplace_back(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3 + static_cast<int>(plan->runner_fds.size())));
  }
  std::vector<char*> argv;
  for (auto& a : plan->argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    posix_spawn_file_actions_adddup2(&actions, inputs[i].get(), 3 + static_cast<int>(i));
  }
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `script` with bash in a child that applies `restriction` to itself
// first; its exit status and standard output.
std::pair<int, std::string> run_landlocked(const LandlockRestriction& restriction, const std::string& script) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(out[0]);
    if (restriction.apply_in_child() != 0) ::_exit(125);
    ::execl("/bin/bash", "bash", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(126);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// What the Landlock fallback keeps, judged by what the child could do: no
// capability (as root too), no write outside its roots, no read of a
// deny-read place outside them while its neighbours stay readable, no
// terminal device, no socket, and on ABI 6 no signal to a process outside.
TEST(ExecutorTest, TheLandlockFallbackKeepsWhatTheKernelLetsItKeep) {
  const int abi = landlock_abi();
  if (abi <= 0) GTEST_SKIP() << "no Landlock in this kernel";
  base::test::TempDir tmp;
  const fs::path ws = fs::canonical(tmp.path()) / "ws";
  fs::create_directories(ws);
  tmp.write("home/.ssh/id_rsa", "KEY");
  tmp.write("home/.gitconfig", "[user]\n");
  tmp.write("ws/.env", "INSIDE");
  const fs::path home = fs::canonical(tmp / "home");
  auto restriction = landlock_restriction({ws}, {home / ".ssh", ws / ".env"});
  ASSERT_TRUE(restriction) << restriction.error();
  // A process outside, of the same user, for the signal.
  const pid_t outside = ::fork();
  if (outside == 0) {
    ::pause();
    ::_exit(0);
  }
  struct Case {
    const char* what;
    std::string script;
    int status;
    bool only_abi6 = false;
  };
  const std::string at = " '" + home.string();
  const Case cases[] = {
      // Root's bounding set is emptied too; an unprivileged one has nothing.
      {"no capability", "grep -q '^CapEff:\\s*0\\{16\\}$' /proc/self/status && { [ $(id -u) != 0 ] || grep -q '^CapBnd:\\s*0\\{16\\}$' /proc/self/status; }", 0},
      {"a write in the workspace", "echo x > '" + (ws / "made").string() + "' && cat '" + (ws / "made").string() + "'", 0},
      {"a write outside", "echo x >" + at + "/made'", 1},
      {"a credential file", "cat" + at + "/.ssh/id_rsa'", 1},
      {"its neighbour", "cat" + at + "/.gitconfig' >/dev/null", 0},
      {"a deny-read place inside the workspace", "cat '" + (ws / ".env").string() + "' >/dev/null", 0},
      {"the null device", "cat /dev/null && echo x > /dev/null", 0},
      {"a terminal", "exec 3</dev/tty", 1},
      {"a socket", "/usr/bin/python3 -c 'import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM)'", 1},
      {"a signal outside", "kill -0 " + std::to_string(outside), 1, true},
  };
  for (const Case& c : cases) {
    if (c.only_abi6 && abi < 6) continue;
    EXPECT_EQ(run_landlocked(*restriction, c.script).first, c.status) << c.what;
  }
  EXPECT_FALSE(fs::exists(home / "made"));
  ::kill(outside, SIGKILL);
  ::waitpid(outside, nullptr, 0);
}

TEST(ExecutorTest, IsolatedCommandCanNeitherWriteNorConnect) {
  if (probe_runner() != SandboxRunner::kBwrap) GTEST_SKIP() << "bubblewrap cannot run here";
  ASSERT_EQ(probe_isolated_runner(), SandboxRunner::kBwrap);
  ASSERT_EQ(run_isolated("true"), 0);  // so that a failure below is the sandbox's
  base::test::TempDir tmp;
  EXPECT_NE(run_isolated("echo x > '" + (tmp / "f").string() + "'"), 0);
  EXPECT_FALSE(fs::exists(tmp / "f"));

  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));
  // The same connect works unconfined, so a failure below is the sandbox.
  EXPECT_EQ(std::system(("bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + port + "' 2>/dev/null").c_str()), 0);
  EXPECT_NE(run_isolated("exec 3<>/dev/tcp/127.0.0.1/" + port), 0);
  ::close(listener);
}

// A home whose start-up places were not walked whole (a bound reached, a
// folder that cannot be read) may hold links to any of its files: as the
// workspace, or in it, commands under either runner change none of its
// files; walked whole, its other files are theirs (the control).
TEST(ExecutorTest, AHomeNotWalkedWholeIsKeptWholeFromCommands) {
  base::test::TempDir tmp;
  tmp.write("holder/user/todo.txt", "milk\n");
  tmp.write("holder/user/projects/notes.txt", "notes\n");
  tmp.write("holder/user/.config/a/b/c/conf", "x\n");
  const fs::path holder = fs::canonical(tmp / "holder");
  const fs::path home = holder / "user";
  const UserHome cut = walk_user_home(home, StartUpWalk{.max_entries = 2});
  ASSERT_FALSE(cut.seen_whole);
  ASSERT_FALSE(walk_user_home(home, StartUpWalk{.max_depth = 2}).seen_whole);
  const UserHome whole = walk_user_home(home);
  ASSERT_TRUE(whole.seen_whole);
  const std::string script = "echo more >> '" + (home / "todo.txt").string() + "'; echo more >> '" +
                             (home / "projects" / "notes.txt").string() + "'; echo x > '" + (home / "new.txt").string() + "'";
  std::vector<SandboxRunner> runners;
  if (probe_runner() == SandboxRunner::kBwrap) runners.push_back(SandboxRunner::kBwrap);
  if (landlock_abi() > 0) runners.push_back(SandboxRunner::kLandlock);
  if (runners.empty()) GTEST_SKIP() << "neither bubblewrap nor Landlock can run here";
  for (SandboxRunner runner : runners) {
    for (const fs::path& root : {home, holder}) {
      for (const UserHome* h : {&cut, &whole}) {
        tmp.write("holder/user/todo.txt", "milk\n");
        tmp.write("holder/user/projects/notes.txt", "notes\n");
        fs::remove(home / "new.txt");
        ConfineOptions options;
        options.user_homes = std::make_shared<const std::vector<UserHome>>(std::vector<UserHome>{*h});
        auto plan = confine_with(SandboxMode::kWorkspaceWrite, root, {}, {}, {}, {"bash", "-c", script}, runner, options);
        ASSERT_TRUE(plan) << plan.error();
        if (runner == SandboxRunner::kBwrap) {
          run_bwrap(&*plan);
        } else {
          run_landlocked(*plan->landlock, script);
        }
        const std::string what = std::string(runner == SandboxRunner::kBwrap ? "bwrap" : "landlock") + " " +
                                 root.string() + (h == &cut ? " cut" : " whole");
        EXPECT_EQ(base::test::read_file(home / "todo.txt"), h == &cut ? "milk\n" : "milk\nmore\n") << what;
        EXPECT_EQ(base::test::read_file(home / "projects" / "notes.txt"), h == &cut ? "notes\n" : "notes\nmore\n") << what;
        // No command makes a new entry at the top of a home either way.
        EXPECT_FALSE(fs::exists(home / "new.txt")) << what;
      }
    }
  }
}

}  // namespace
}  // namespace brelm::security
