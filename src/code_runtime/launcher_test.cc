// Starting hosts: confinement decisions, the process and its group, the
// environment and working directory, the stderr tail, and what a cell that
// escaped the engine can still not do.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "base/test_files.h"
#include "code_runtime/host.h"
#include "code_runtime/launcher.h"
#include "code_runtime/test_support.h"
#include "json/value.h"
#include "json/writer.h"
#include "log/capture.h"
#include "security/executor.h"

namespace brelm::code_runtime {
namespace {

using namespace code_protocol;
using namespace test;
namespace asio = boost::asio;

// Launches hosts through ProcessLauncher and checks them from outside: by pid, exit, stderr tail,
// recorded confinement and captured warnings. Each launch runs to its end on the harness, while
// the tasks that drain stderr and watch for the exit go on there until the host is gone. The
// confinement cases inject the runner through the options, so the refusal and bare paths do not
// depend on the machine. The escape cases go one level higher and run cells through a ProcessHost.
class LauncherTest : public ::testing::Test {
 protected:
  base::Result<LaunchedHost, LaunchError> launch(ProcessLauncher& launcher) {
    return h_.run([](ProcessLauncher* l) -> asio::awaitable<base::Result<LaunchedHost, LaunchError>> {
      auto r = co_await l->launch();
      co_return r;
    }(&launcher));
  }
  size_t warnings(std::string_view prefix) { return count_warnings(capture_, prefix); }

  log::ScopedCapture capture_;
  base::test::TempDir dir_;
  Harness h_;
};

TEST_F(LauncherTest, TheRealHostRunsFullyConfinedAndLeadsItsGroup) {
  if (auto why = real_host_skip_reason()) GTEST_SKIP() << *why;
  LauncherOptions options;
  options.root = dir_.path();
  options.host_path = real_host();
  ProcessLauncher launcher(options);
  EXPECT_EQ(launcher.confinement(), std::nullopt);
  auto host = launch(launcher);
  ASSERT_TRUE(host) << host.error().text();
  EXPECT_EQ(launcher.confinement(), Confinement::kFull);
  EXPECT_EQ(warnings(""), 0u);
  EXPECT_TRUE(fs::is_directory(dir_ / "code-host"));
  const pid_t pid = *host->control->pid();
  // The host is started in a new session, so it leads its own group; the group kill relies on
  // this.
  EXPECT_EQ(::getpgid(pid), pid);

  host->control->kill();
  host->control->kill();
  h_.run_void(host->control->wait_exit());
  h_.run_void(host->control->wait_exit());  // at once, after the exit
  host->control->kill();                    // nothing to do any more
  EXPECT_NE(::kill(pid, 0), 0);             // reaped once, gone
}

TEST_F(LauncherTest, WithoutARunnerTheHostRunsOnlyWhenAllowed) {
  auto refused_options = options_for(dir_.path(), fault_host("scripted"), std::nullopt, false);
  ProcessLauncher refused(refused_options);
  for (int i = 0; i < 2; ++i) {
    auto r = launch(refused);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "host not launched: sandbox runner unavailable for isolated process -- refusing to run "
              "unconfined; refusing to run the code host unconfined");
  }
  // The confinement is recorded only after the refusal check, so a refused launch leaves it unset.
  EXPECT_EQ(refused.confinement(), std::nullopt);

  ProcessLauncher allowed(options_for(dir_.path(), fault_host("scripted"), std::nullopt, true));
  for (int i = 0; i < 2; ++i) {
    auto r = launch(allowed);
    ASSERT_TRUE(r);
    r->control->kill();
    h_.run_void(r->control->wait_exit());
  }
  EXPECT_EQ(allowed.confinement(), Confinement::kUnconfined);
  EXPECT_EQ(warnings("code host runs WITHOUT the OS sandbox (sandbox runner unavailable for isolated process -- "
                     "refusing to run unconfined); its main boundary is the unprivileged runtime plus core-side "
                     "frame validation"),
            1u);
}

TEST_F(LauncherTest, TheHostGetsACleanEnvironmentAndItsOwnDirectory) {
  ::setenv("LANG", "C.UTF-8", 1);
  ::setenv("TZ", "UTC", 1);
  ::unsetenv("LC_ALL");
  ::setenv("HOME", "/root", 1);
  ::setenv("OPENAI_API_KEY", "sk-secret", 1);
  ::setenv("Y_LORN_HOME", "/somewhere", 1);
  // launch() reads the environment when called, so the variables have to be set before it. Of the
  // five forwarded names LC_ALL is unset here and SYSTEMROOT is normally absent on Linux, which
  // leaves three.
  ProcessLauncher launcher(options_for(dir_.path(), fault_host("env")));
  auto host = launch(launcher);
  ASSERT_TRUE(host);
  // The host is killed only at the end, so its output is polled for. stderr_tail() trims white
  // space, which hides a final newline; a closing brace at the end shows that the object has
  // arrived.
  wait_until([&] { return host->control->stderr_tail().find('\n') != std::string::npos ||
                          host->control->stderr_tail().ends_with("}"); });
  auto seen = json::Value::parse(host->control->stderr_tail());
  ASSERT_TRUE(seen) << host->control->stderr_tail();
  std::vector<std::string> names;
  for (const auto& [name, value] : seen->as_object().find("env")->as_object()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"LANG", "PATH", "TZ"}));
  EXPECT_EQ(seen->as_object().find("cwd")->as_string(), (dir_ / "code-host").string());
  host->control->kill();
  h_.run_void(host->control->wait_exit());
}

TEST_F(LauncherTest, TheStderrTailKeepsTheLast4KiB) {
  struct Case {
    const char* host;
    std::string tail;
  };
  // 4095 + 1 = 4096 bytes, the full tail: the z at the end shows that older bytes are dropped from
  // the front. Output of white space alone is trimmed to nothing.
  for (const Case& c : {Case{"stderr_flood", std::string(4095, 'b') + "z"}, Case{"stderr_blank", ""}}) {
    ProcessLauncher launcher(options_for(dir_.path(), fault_host(c.host)));
    auto host = launch(launcher);
    ASSERT_TRUE(host);
    // Waiting for the exit is enough here: the watcher reports it once stderr has been read to its
    // end, or about 100 ms after the reap if something still holds the pipe open.
    h_.run_void(host->control->wait_exit());
    EXPECT_EQ(host->control->stderr_tail(), c.tail) << c.host;
  }
}

// A cell that escaped the engine runs this with all of Node.
std::string escape_code(const fs::path& workspace, const fs::path& secret, uint16_t port) {
  // Each attempt stores its result or the error's code, so one failure does not stop the next. The
  // connection is awaited apart, since its outcome arrives by event. Paths go into single quotes
  // unescaped and so must hold no quote or backslash.
  return "const fs = require('fs'), net = require('net'), os = require('os');\n"
         "const r = {};\n"
         "const attempt = (name, f) => { try { r[name] = f(); } catch (e) { r[name] = e.code || String(e); } };\n"
         "attempt('workspace', () => { fs.writeFileSync('" + (workspace / "escaped").string() + "', 'x'); return 'wrote'; });\n"
         "attempt('tmp', () => { fs.writeFileSync(os.tmpdir() + '/brelm-escaped-' + process.pid, 'x'); return 'wrote'; });\n"
         "attempt('secret', () => fs.readFileSync('" + secret.string() + "', 'utf8'));\n"
         "r.net = await new Promise((resolve) => {\n"
         "  const s = net.connect(" + std::to_string(port) + ", '127.0.0.1');\n"
         "  s.on('connect', () => { s.destroy(); resolve('connected'); });\n"
         "  s.on('error', (e) => resolve(e.code));\n"
         "});\n"
         "return r;";
}

// Each string holds what the attempt returned or the error code it met; secret joins the results
// of two reads with a bar, and confinement comes from the launcher, not the cell.
struct Escape {
  std::string workspace, tmp, secret, net;
  std::optional<Confinement> confinement;
};

class EscapeTest : public LauncherTest {
 protected:
  Escape escape_under(std::optional<security::SandboxRunner> runner) {
    const fs::path secret_dir = dir_ / "keys";
    const fs::path secret = dir_.write("keys/id_key", "top secret");
    const fs::path credentials = dir_.write(".credentials.yaml", "api_key: top secret");
    const fs::path workspace = dir_ / "workspace";
    fs::create_directories(workspace);
    LauncherOptions options = options_for(dir_.path(), fault_host("escape"), runner, false);
    options.deny_read = {secret_dir, credentials};
    auto launcher = std::make_shared<ProcessLauncher>(options);
    auto host = ProcessHost::with_launcher(launcher, SupervisorSettings{}, async::real_timer());
    // A live listener on a port chosen by the system. Connections complete in its backlog without
    // an accept, so a failed connect points to the confinement, not to a closed port.
    asio::ip::tcp::acceptor listener(h_.runtime().context(), {asio::ip::make_address("127.0.0.1"), 0});
    const uint16_t port = listener.local_endpoint().port();
    std::vector<Escape> out;
    for (const fs::path& target : {secret, credentials}) {
      CellRequest cell = js_cell("escape", escape_code(workspace, target, port));
      auto events = h_.run([](std::shared_ptr<ProcessHost> host, CellRequest cell) -> asio::awaitable<std::vector<CellEvent>> {
        auto started = co_await host->run_cell(std::move(cell));
        // The fatal ASSERT macros need a function returning void, so neither this coroutine nor
        // the helper around it can use them; a throw ends the test instead.
        if (!started) throw std::runtime_error(started.error().message);
        std::vector<CellEvent> events = co_await collect(*started);
        co_return events;
      }(host, std::move(cell)));
      const auto& done = std::get<CellEvent::Done>(events.back().value);
      const auto* ok = std::get_if<DoneOk>(&done.outcome.value);
      if (ok == nullptr) throw std::runtime_error(done_error(events.back()));
      const json::Value value = ok->value.to_value().value();
      const json::Object& r = value.as_object();
      out.push_back({r.find("workspace")->as_string(), r.find("tmp")->as_string(),
                     r.find("secret")->as_string(), r.find("net")->as_string(), std::nullopt});
    }
    h_.run_void(host->shutdown(1s));
    // Looks from outside the sandbox as well, so the result does not rest on the cell's own
    // report.
    EXPECT_FALSE(fs::exists(workspace / "escaped"));
    return Escape{out[0].workspace, out[0].tmp, out[0].secret + "|" + out[1].secret, out[0].net,
                  launcher->confinement()};
  }
};

TEST_F(EscapeTest, UnderBubblewrapNothingLeaksOut) {
  auto runner = security::probe_isolated_runner();
  if (real_host_skip_reason() || runner != security::SandboxRunner::kBwrap) {
    GTEST_SKIP() << "bubblewrap does not work here";
  }
  Escape e = escape_under(runner);
  EXPECT_EQ(e.workspace, "EROFS");
  EXPECT_EQ(e.tmp, "EROFS");
  // The check is for the content, not for one error: a read that fails and a read that finds an
  // empty file both pass.
  EXPECT_EQ(e.secret.find("top secret"), std::string::npos) << e.secret;
  EXPECT_NE(e.net, "connected");
  EXPECT_EQ(e.confinement, Confinement::kFull);
  EXPECT_EQ(warnings("code host sandbox"), 0u);
}

// Landlock keeps what it can express: no write, no socket, no read of
// the deny-read locations; what it cannot is warned of.
TEST_F(EscapeTest, UnderLandlockWritesReadsAndTheNetworkFailAndTheStartWarnsOnce) {
  if (security::landlock_abi() <= 0) GTEST_SKIP() << "the kernel offers no Landlock";
  Escape e = escape_under(security::SandboxRunner::kLandlock);
  // Landlock refuses by access rule, hence EACCES; under bubblewrap the file system is read-only,
  // hence EROFS.
  EXPECT_EQ(e.workspace, "EACCES");
  EXPECT_EQ(e.tmp, "EACCES");
  EXPECT_EQ(e.secret.find("top secret"), std::string::npos) << e.secret;
  EXPECT_NE(e.net, "connected");
  EXPECT_EQ(e.confinement, Confinement::kPartial);
  // The launcher logs this at every partial launch, so a count of 1 also shows that both cells
  // shared one start.
  EXPECT_EQ(warnings("code host sandbox is only partially enforced (runner Landlock); reads or network may be open"),
            1u);
}

}  // namespace
}  // namespace brelm::code_runtime
