#include "cmd/brelm/flows.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <variant>

#include "base/escape.h"
#include "base/utf8.h"
#include "async/runtime.h"
#include "app/serve_run.h"
#include "log/log.h"
#include "security/agent_temp.h"
#include "process/process.h"
#include "shell/local_shell.h"
#include "server/static_assets.h"
#include "cmd/brelm/command_line.h"
#include "cmd/brelm/headless.h"
#include "cmd/brelm/interrupts.h"
#include "cmd/brelm/setup.h"
#include "cmd/brelm/trace.h"
#include "config/loader.h"
#include "http/curl_loader.h"
#include "tools/security_wiring.h"
#include "tui/launcher.h"

namespace brelm::cmd {
namespace {

base::Expected<std::string> read_stdin_to_end() {
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::errno_error("failed to read prompt from stdin", errno));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!base::is_valid_utf8(text)) {
    return base::Fail(base::Error("failed to read prompt from stdin: stream did not contain valid UTF-8"));
  }
  return text;
}

// The process's one runtime, built only by the flows that need it, with
// `workers` threads for its tasks (the first call decides). It is never
// shut down: the process exits with its threads still running, and
// whatever must reach a file is flushed by the flows themselves.
// Its flows serve few sessions, so few threads carry them (the blocking
// pool grows while jobs wait): every further idle thread is one more to
// wake for each handed-over task, which cost a long turn about a
// millisecond of CPU per step with one worker per core.
async::Runtime& process_runtime(unsigned workers = 2) {
  static async::Runtime* runtime =
      new async::Runtime(async::RuntimeOptions{.worker_threads = workers, .blocking_threads = 2});
  return *runtime;
}

// The runtime of a command that sends requests (model calls, model lists):
// libcurl loads beside its start-up rather than in the way of the first
// request. Started once the runtime's threads are up: while the loader
// maps and relocates the library's tree, no other thread can be created.
async::Runtime& requesting_runtime(unsigned workers = 2) {
  async::Runtime& runtime = process_runtime(workers);
  http::load_in_background();
  return runtime;
}

int fail(const base::Error& error) {
  std::fflush(stdout);
  // Messages may quote outside text: it cannot drive the terminal.
  const std::string line = std::string(kDisplayName) + ": " + base::escape_controls(error.message) + "\n";
  std::fputs(line.c_str(), stderr);
  return 1;
}

// `tui` installs no log sink: nothing may write over its screen.
int run_tui_flow(const app::Cli& cli, const app::TuiArgs& args) {
  tui::TuiOptions options;
  std::error_code ec;
  options.cwd = std::filesystem::current_path(ec);
  if (ec) options.cwd.clear();
  if (cli.home) {
    options.home = *cli.home;
  } else if (auto found = config::find_brelm_home(config::HomeEnvironment::process())) {
    options.home = *found;
  } else {
    options.home = ".ylorn";
  }
  options.session = args.session;
  options.continue_session = args.continue_session;
  options.model = args.model;
  options.config = cli.config;
  options.settings = cli.settings;
  if (!options.cwd.empty()) {
    options.notice = tools::home_folder_notice(
        options.cwd, config::user_brelm_homes(options.home, config::HomeEnvironment::process()),
        "to work on one project, start brelm tui in its folder");
    if (!options.notice) {
      options.notice = tools::credential_place_notice(
          options.cwd, "to keep the place's files from the agent, work on a copy elsewhere");
    }
  }
  async::Runtime& runtime = process_runtime();
  auto done = runtime.block_on(tui::run_tui(std::move(options), runtime.blocking()));
  std::fflush(stdout);
  return done ? 0 : fail(base::Error(done.error().chain()));
}

boost::asio::awaitable<RunStatus> run_command(const app::Cli& cli, HeadlessRun run,
                                             async::Runtime& runtime) {
  const app::ServeArgs defaults;  // `run` has no serve options
  auto services = co_await app::build_app_state(cli, defaults, runtime);
  if (!services) co_return base::Fail(services.error());
  co_return co_await run_headless(std::move(*services), std::move(run),
                                  HeadlessStreams::process());
}

// `web`: the on-disk GUI build of --dist-dir (this build embeds none),
// checked before anything starts, so that the line saying what to pass is
// the only one and no server work was done for nothing.
base::Status check_dist_dir(const app::ServeArgs& serve) {
  if (!serve.dist_dir) {
    return base::Fail(base::Error(
        "this build carries no web GUI — pass --dist-dir with the folder of a web GUI build (the "
        "one holding its index.html); for a session in the terminal, run `brelm tui`"));
  }
  const std::filesystem::path& dir = *serve.dist_dir;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    return base::Fail(base::Error("--dist-dir " + dir.string() + ": not a directory"));
  }
  if (!std::filesystem::is_regular_file(dir / "index.html", ec)) {
    return base::Fail(
        base::Error("--dist-dir " + dir.string() + ": no index.html (not a build output?)"));
  }
  return {};
}

// `serve`, `web` and `stdio`: the assembly, then the serve run until the
// process stops.
boost::asio::awaitable<base::Status> serve_command(const app::Cli& cli, app::ServeArgs serve,
                                                  bool web, bool stdio, async::Runtime& runtime) {
  auto services = co_await app::build_app_state(cli, serve, runtime);
  if (!services) co_return base::Fail(services.error());
  app::ServeRunOptions options;
  if (web) {
    BRELM_INFO("brelm", "web mode: serving web GUI", {{"source", "dist-dir"}});
    options.web_assets = std::make_shared<const server::DistDirAssets>(*serve.dist_dir);
  }
  options.serve = std::move(serve);
  options.stdio = stdio;
  options.version = std::string(kVersion);
  app::AppServices* kept = &*services;
  // A forced exit: what the log writer still holds reaches its file (at
  // most a second), then the process ends without running destructors
  // under the runtime's running threads.
  options.exit = [kept](int status) {
    process::kill_running_groups();
    shell::judge_cut_commands();
    security::remove_agent_temp_dir();
    kept->log_guard.reset();
    std::fflush(nullptr);
    ::_exit(status);
  };
  co_return co_await app::run_server(*services, std::move(options), runtime);
}

}  // namespace

base::Expected<std::string> take_run_prompt(const app::RunArgs& args) {
  std::string prompt;
  if (args.prompt && *args.prompt != "-") {
    prompt = *args.prompt;
  } else {
    if (::isatty(STDIN_FILENO)) {
      return base::Fail(base::Error(
          "run mode: no prompt given — pass one as an argument or pipe it to stdin (e.g. `brelm "
          "run \"…\"` or `echo … | brelm run`)"));
    }
    auto read = read_stdin_to_end();
    if (!read) return base::Fail(read.error());
    prompt = std::move(*read);
  }
  if (base::trim_white_space(prompt).empty()) return base::Fail(base::Error("headless mode: prompt is empty"));
  return prompt;
}

// The refusal of a home variable that would make the workspace (or the
// working folder) brelm's home: said before anything is read, sent or
// written, with the exit status of a usage error.
std::optional<int> refuse_home_variable(const app::Cli& cli) {
  if (cli.home) return std::nullopt;  // the command line names the home
  std::error_code ec;
  const std::filesystem::path workspace = cli.workspace ? *cli.workspace : std::filesystem::current_path(ec);
  const auto why = config::home_variable_refusal(config::HomeEnvironment::process(), workspace);
  if (!why) return std::nullopt;
  (void)fail(base::Error(*why));
  return 2;
}

int run_flow(const app::Cli& cli) {
  if (const std::optional<int> refused = refuse_home_variable(cli)) return *refused;
  if (const auto* run = std::get_if<app::RunMode>(&cli.mode)) {
    // The prompt is settled before any file is read or logging starts.
    auto prompt = take_run_prompt(run->args);
    if (!prompt) return fail(prompt.error());
    // Before the runtime's threads start, so that they inherit the mask.
    std::shared_ptr<RunInterrupts> interrupts = RunInterrupts::install();
    interrupts->watch_output(STDOUT_FILENO);
    HeadlessRun headless{std::move(*prompt), run->args.model, run->args.reasoning_effort,
                         run->args.quiet, run->args.verbose, interrupts};
    // One session, one turn at a time: a single worker runs the turn and
    // its model stream, whose hand-offs then wake no other thread (a
    // second worker cost each step about 15 wake-ups).
    async::Runtime& runtime = requesting_runtime(1);
    const RunStatus done = runtime.block_on(run_command(cli, std::move(headless), runtime));
    if (interrupts->signal()) {
      interrupts->announce();
      return interrupts->exit_status();
    }
    if (done) return 0;
    // A failure the run's own lines have told already ends it quietly.
    if (done.error().shown && !run->args.verbose) return done.error().status;
    (void)fail(done.error().error);
    return done.error().status;
  }
  if (std::holds_alternative<app::SetupMode>(cli.mode)) {
    const base::Status done = run_setup(cli, requesting_runtime());
    std::fflush(stdout);
    return done ? 0 : fail(done.error());
  }
  const auto* serve = std::get_if<app::ServeMode>(&cli.mode);
  const auto* web = std::get_if<app::WebMode>(&cli.mode);
  if (serve != nullptr || web != nullptr) {
    const app::ServeArgs& args = serve != nullptr ? serve->args : web->args;
    // Said before anything starts: a GUI build given to `serve` would be
    // silently left unserved.
    if (serve != nullptr && args.dist_dir) {
      return fail(base::Error("--dist-dir is for `brelm web`; `brelm serve` serves no web GUI"));
    }
    if (web != nullptr) {
      if (const base::Status checked = check_dist_dir(args); !checked) return fail(checked.error());
    }
    async::Runtime& runtime = requesting_runtime();
    const base::Status done =
        runtime.block_on(serve_command(cli, args, web != nullptr, false, runtime));
    std::fflush(stdout);
    return done ? 0 : fail(done.error());
  }
  if (std::holds_alternative<app::StdioMode>(cli.mode)) {
    // No serve options: the shutdown watcher never reads stdin, which is
    // the host's.
    const app::ServeArgs defaults;
    async::Runtime& runtime = requesting_runtime();
    const base::Status done = runtime.block_on(serve_command(cli, defaults, false, true, runtime));
    return done ? 0 : fail(done.error());
  }
  if (const auto* trace = std::get_if<app::TraceMode>(&cli.mode)) {
    const base::Status done = run_trace(cli, trace->args);
    return done ? 0 : fail(done.error());
  }
  return run_tui_flow(cli, std::get<app::TuiMode>(cli.mode).args);
}

}  // namespace brelm::cmd
