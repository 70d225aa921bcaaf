#include "shell/local_shell.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include "async/runtime.h"
#include "async/task.h"
#include "base/io_error.h"
#include "base/process_init.h"
#include "base/utf8.h"
#include "log/log.h"
#include "process/process.h"
#include "protocol/naming.h"
#include "security/env_scrub.h"
#include "security/agent_temp.h"
#include "security/git_entries.h"
#include "security/home_places.h"
#include "security/mount_step.h"
#include "security/nested_repos.h"
#include "security/paths.h"
#include "security/socket_refusals.h"
#include "security/syscall_filter.h"

namespace brelm::shell {

namespace asio = boost::asio;
using security::ConfinementPlan;
using security::SandboxRunner;

namespace {

constexpr std::string_view kTarget = "tools::backend::shell";
constexpr std::size_t kReadChunk = 8192;
constexpr auto kGracePeriod = std::chrono::milliseconds(500);
constexpr std::string_view kBackgroundMarker =
    "\n[a background process is still running and holding the output; its further output is "
    "discarded \u2014 redirect it to a file or use run_in_background to follow it]";

using Pipe = asio::posix::stream_descriptor;

struct Capture {
  std::string bytes;
  std::uint64_t total = 0;  // everything read, kept or dropped
  std::optional<std::string> error;
  bool done = false;
};

// Reads one pipe to its end, keeping the first kCaptureLimit bytes and
// streaming exactly those to the sink; the rest is drained and dropped.
asio::awaitable<void> read_stream(std::shared_ptr<Pipe> pipe, std::shared_ptr<Capture> capture,
                                  std::shared_ptr<const tools::ShellOutputSink> sink,
                                  std::shared_ptr<std::mutex> sink_mu, tools::ShellStream stream) {
  std::array<char, kReadChunk> buf;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe->async_read_some(asio::buffer(buf),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) break;
    // Stopped by the grace period: what was captured so far stands.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      capture->error = ec.message();
      break;
    }
    capture->total += n;
    std::size_t room = kCaptureLimit - std::min(kCaptureLimit, capture->bytes.size());
    if (room == 0) continue;
    std::string_view kept(buf.data(), std::min(n, room));
    if (sink && *sink) {
      std::lock_guard lock(*sink_mu);
      (*sink)(stream, base::utf8_lossy(kept));
    }
    capture->bytes.append(kept);
  }
  capture->done = true;
}

// Reads both pipes to their end and drops everything: background processes
// that still hold them must not block on a full pipe.
asio::awaitable<void> drain_output(std::shared_ptr<Pipe> out, std::shared_ptr<Pipe> err) {
  auto drain = [](std::shared_ptr<Pipe> p) -> asio::awaitable<void> {
    std::array<char, kReadChunk> buf;
    for (;;) {
      boost::system::error_code ec;
      co_await p->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  };
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, drain(std::move(out)), asio::detached);
  asio::co_spawn(ex, drain(std::move(err)), asio::detached);
}

void kill_process_group(process::Child& child) {
  std::optional<pid_t> pid = child.pid();
  if (!pid) return;
  if (!child.signal_group(SIGKILL)) {
    BRELM_WARN(kTarget, "bash: process-group kill failed", {{"pid", static_cast<int64_t>(*pid)}});
  }
}


// Answers the socket calls a confined command's filter hands over while it
// runs (security/socket_refusals.h), on the command's executor.
class SocketWatch : public std::enable_shared_from_this<SocketWatch> {
 public:
  static std::shared_ptr<SocketWatch> start(const asio::any_io_executor& ex, base::UniqueFd listener) {
    auto watch = std::shared_ptr<SocketWatch>(new SocketWatch(ex, std::move(listener)));
    watch->wait();
    return watch;
  }
  // Refuses what still waits, stops watching and closes the listener; what
  // was refused.
  security::SocketRefusals stop() {
    if (listener_.is_open()) {
      // A last round; what calls later fails unanswered (ENOSYS).
      (void)security::refuse_waiting_calls(listener_.native_handle(), seen_);
      boost::system::error_code ec;
      listener_.close(ec);
    }
    return seen_;
  }

 private:
  SocketWatch(const asio::any_io_executor& ex, base::UniqueFd listener) : listener_(ex, listener.release()) {}
  // One round of answers each time the listener is readable: a command
  // that calls without pause gets its answers between the executor's other
  // work (its time-out, a cancel, the stop), never ahead of it all.
  void wait() {
    listener_.async_wait(Pipe::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
      if (ec || !self->listener_.is_open()) return;
      if (!security::refuse_waiting_calls(self->listener_.native_handle(), self->seen_)) return;
      asio::post(self->listener_.get_executor(), [self] { self->wait(); });
    });
  }
  Pipe listener_;
  security::SocketRefusals seen_;
};

// A command's judgement of the git folders, run once: at the call's end,
// when the call is dropped (cancelled) first, or at brelm's exit
// (judge_cut_commands), whichever comes first; each after the command's
// processes were killed. Every judgement not yet run is listed.
class GitJudgement {
 public:
  using Judge = std::function<std::vector<std::string>()>;
  static std::shared_ptr<GitJudgement> make(Judge judge) {
    auto made = std::shared_ptr<GitJudgement>(new GitJudgement(std::move(judge)));
    Pending& p = pending();
    std::lock_guard lock(p.mu);
    std::erase_if(p.judgements, [](const std::weak_ptr<GitJudgement>& w) { return w.expired(); });
    p.judgements.push_back(made);
    return made;
  }
  // The notices; none when it has run already.
  std::vector<std::string> run() {
    std::lock_guard lock(mu_);
    if (!judge_) return {};
    Judge judge = std::move(judge_);
    judge_ = nullptr;
    return judge();
  }
  static void run_pending() {
    std::vector<std::weak_ptr<GitJudgement>> all;
    {
      Pending& p = pending();
      std::lock_guard lock(p.mu);
      all = p.judgements;
    }
    for (const std::weak_ptr<GitJudgement>& w : all) {
      if (std::shared_ptr<GitJudgement> j = w.lock()) (void)j->run();
    }
  }

 private:
  struct Pending {
    std::mutex mu;
    std::vector<std::weak_ptr<GitJudgement>> judgements;
  };
  // Never destroyed: the exit paths may run while statics go.
  static Pending& pending() {
    static Pending* p = new Pending();
    return *p;
  }
  explicit GitJudgement(Judge judge) : judge_(std::move(judge)) {}
  std::mutex mu_;
  Judge judge_;
};

using GitJudge = std::shared_ptr<GitJudgement>;

// The judgement of a confined command once its processes have ended:
// what it made or changed in git's folders that would run something in
// the user's git is set aside, and the notices say what.
std::vector<std::string> judge_command(security::NestedRepoCache& nested, security::SkippedGitWatch& skipped,
                                       const security::GitBaseline& baseline, bool ends_orphans) {
  const bool let_go = !baseline.record || security::record_let_go(*baseline.record);
  if (ends_orphans) (void)process::end_adopted_orphans();
  const security::NestedRepos after = nested.find(baseline.root);
  // A skipped folder the command made: what it holds is its.
  skipped.watch(after.skipped, /*made=*/true);
  const security::SkippedGitWatch::Seen seen = skipped.take();
  std::vector<std::string> notices = security::judge_git_folders(baseline, after, seen.repos);
  for (const fs::path& dir : seen.unseen) {
    const bool kept = std::any_of(baseline.read_only_blind.begin(), baseline.read_only_blind.end(),
                                  [&](const fs::path& b) { return security::starts_with(dir, b); });
    notices.push_back(kept ? "[sandbox: " + base::display_path(dir) + " holds more entries than the sandbox "
                                 "lists, or cannot be read: it stays read-only for commands until it can be "
                                 "listed whole]"
                           : "[sandbox: " + base::display_path(dir) + " could not be read whole: a git folder "
                             "the command made below it could not be judged]");
  }
  // Still held: judged again by a later start.
  if (baseline.record && let_go) ::unlink(baseline.record->c_str());
  return notices;
}

asio::awaitable<void> judge_later(GitJudge judge, async::BlockingPool* pool) {
  if (pool == nullptr) {
    (void)judge->run();
    co_return;
  }
  auto run_judge = [judge] { return judge->run(); };
  const std::vector<std::string> ignored = co_await pool->spawn_blocking(std::move(run_judge));
  (void)ignored;
}

struct JudgeOnDrop {
  GitJudge judge;
  async::BlockingPool* pool;
  asio::any_io_executor ex;
  ~JudgeOnDrop() {
    if (judge) asio::co_spawn(ex, judge_later(std::move(judge), pool), asio::detached);
  }
};

}  // namespace

void judge_cut_commands() noexcept {
  // What a command left running in a session of its own is not in any
  // group killed: ended first, so that it writes nothing after.
  (void)process::end_adopted_orphans();
  try {
    GitJudgement::run_pending();
  } catch (const std::exception&) {
    // Out of memory at exit: what was not judged stays as it is.
  }
}

std::vector<std::string> ShellDialect::build_argv(const std::string& command) const {
  if (kind == Kind::kBash) return {"bash", "-c", command};
  return {pwsh_path, "-NoLogo", "-NoProfile", "-NonInteractive", "-Command",
          "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); $OutputEncoding = "
          "[System.Text.UTF8Encoding]::new($false); " + command};
}

std::vector<std::pair<std::string, std::string>> ShellDialect::fixed_env() const {
  if (kind == Kind::kBash) {
    return {{"NO_COLOR", "1"}, {"TERM", "dumb"}, {"PAGER", "cat"}, {"GIT_PAGER", "cat"}};
  }
  return {{"NO_COLOR", "1"}, {"PAGER", "cat"}, {"GIT_PAGER", "cat"}};
}

std::optional<std::string> signal_marker(int wait_status) {
  int sig = wait_status & 0x7f;
  if (sig == 0 || sig == 0x7f) return std::nullopt;
  std::string_view name;
  switch (sig) {
    case SIGHUP: name = " (SIGHUP)"; break;
    case SIGINT: name = " (SIGINT)"; break;
    case SIGQUIT: name = " (SIGQUIT)"; break;
    case SIGILL: name = " (SIGILL)"; break;
    case SIGTRAP: name = " (SIGTRAP)"; break;
    case SIGABRT: name = " (SIGABRT)"; break;
    case SIGBUS: name = " (SIGBUS)"; break;
    case SIGFPE: name = " (SIGFPE)"; break;
    case SIGKILL: name = " (SIGKILL)"; break;
    case SIGSEGV: name = " (SIGSEGV)"; break;
    case SIGPIPE: name = " (SIGPIPE)"; break;
    case SIGALRM: name = " (SIGALRM)"; break;
    case SIGTERM: name = " (SIGTERM)"; break;
    case SIGXCPU: name = " (SIGXCPU)"; break;
    case SIGXFSZ: name = " (SIGXFSZ)"; break;
    default: break;
  }
  return "\n[killed by signal " + std::to_string(sig) + std::string(name) + "]";
}

std::pair<std::string, bool> truncate_output(std::string text, std::size_t max) {
  if (text.size() <= max) return {std::move(text), false};
  text.resize(base::floor_char_boundary(text, max));
  return {std::move(text), true};
}

LocalShell::LocalShell(ShellDialect dialect, fs::path root, SandboxMode mode,
                       std::optional<SandboxRunner> runner)
    : root_(std::move(root)), dialect_(std::move(dialect)), mode_(mode), runner_(runner) {}

namespace {

// Whether a trivial command confined by `runner` runs and exits 0.
bool confined_runs(const ShellDialect& dialect, const fs::path& root, SandboxRunner runner) {
  auto plan = security::confine_with(SandboxMode::kReadOnly, root, {}, {}, {},
                                     dialect.build_argv(dialect.kind == ShellDialect::Kind::kBash ? "true" : "exit 0"),
                                     runner);
  if (!plan) return false;
  process::Command cmd;
  cmd.program = plan->argv.front();
  cmd.args.assign(plan->argv.begin() + 1, plan->argv.end());
  cmd.env = process::current_environment();
  cmd.stdin_mode = cmd.stdout_mode = cmd.stderr_mode = process::Stdio::kNull;
  cmd.new_session = true;
  // Nothing of the probe outlives a brelm killed meanwhile (as for commands).
  cmd.kill_with_parent = cmd.kill_group_with_parent = runner == SandboxRunner::kBwrap;
  for (const base::UniqueFd& fd : plan->runner_fds) cmd.fds.push_back(fd.get());
  if (plan->landlock) cmd.pre_exec = [l = plan->landlock.get()] { return l->apply_in_child(); };
  bool ok = false;
  asio::io_context io;
  if (auto child = process::spawn(io.get_executor(), cmd)) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto status = co_await child->wait();
      ok = status && status->success();
    }, asio::detached);
    io.run();
  }
  return ok;
}

}  // namespace

std::optional<SandboxRunner> LocalShell::probe_runner(const ShellDialect& dialect, const fs::path& root) {
#ifndef __APPLE__
  // Where bubblewrap works, the confined command alone proves it.
  if (confined_runs(dialect, root, SandboxRunner::kBwrap)) return SandboxRunner::kBwrap;
#endif
  std::optional<SandboxRunner> runner = security::probe_runner();
  if (!runner) return std::nullopt;
#ifndef __APPLE__
  // bubblewrap runs but cannot confine: no fallback to a weaker runner.
  if (*runner == SandboxRunner::kBwrap) return std::nullopt;
#endif
  return confined_runs(dialect, root, *runner) ? runner : std::nullopt;
}

std::shared_ptr<LocalShell> LocalShell::probe_sandboxed_shell(ShellDialect dialect, fs::path root,
                                                              SandboxMode mode) {
  const std::optional<SandboxRunner> runner = probe_runner(dialect, root);
  return std::make_shared<LocalShell>(std::move(dialect), std::move(root), mode, runner);
}

LocalShell& LocalShell::with_env_forward(std::vector<std::string> names) {
  env_forward_ = std::move(names);
  return *this;
}
LocalShell& LocalShell::with_deny_read(std::vector<fs::path> paths) {
  deny_read_ = std::move(paths);
  std::lock_guard lock(deny_mu_);
  resolved_deny_.clear();
  deny_places_.reset();
  return *this;
}
LocalShell& LocalShell::with_read_only(std::vector<fs::path> paths) {
  read_only_ = std::move(paths);
  return *this;
}
LocalShell& LocalShell::with_read_only_files(std::vector<fs::path> paths) {
  read_only_files_ = std::move(paths);
  return *this;
}
LocalShell& LocalShell::with_protected_writes(std::vector<std::string> paths) {
  protected_writes_ = std::move(paths);
  return *this;
}
LocalShell& LocalShell::with_home(std::optional<fs::path> home) {
  home_ = std::move(home);
  return *this;
}
LocalShell& LocalShell::with_blocking(async::BlockingPool* pool) {
  blocking_ = pool;
  return *this;
}

base::Result<ConfinementPlan, ShellError> LocalShell::build_plan(
    const std::string& command, const std::optional<ShellPolicy>& policy,
    const std::optional<fs::path>& workdir) const {
  const SandboxMode mode = policy ? policy->mode : mode_;
  std::vector<std::string> argv = dialect_.build_argv(command);
  if (mode == SandboxMode::kDangerFullAccess) {
    return ConfinementPlan{std::move(argv), {}, false, SandboxRunner::kNone, {}, {}, {}};
  }
  const fs::path root = policy && policy->workspace_root ? *policy->workspace_root : root_;
  std::vector<fs::path> protected_paths;
  for (const std::string& p : protected_writes_) {
    protected_paths.push_back(fs::path(p).is_absolute() ? fs::path(p) : root / p);
  }
  security::GitEntries git;
  std::optional<security::GitBaseline> baseline;
  // What git's configurations name there, when the visits of the git
  // folders read it already.
  std::optional<security::GitNamedPlaces> named;
  SandboxMode plan_mode = mode;
  if (mode == SandboxMode::kWorkspaceWrite) {
    // brelm's own folder of the project (its MCP servers, its skills).
    protected_paths.push_back(root / protocol::product::kProjectDirName);
    // What the user's own git takes code or another repository from, in
    // the workspace's repository and the nested ones (the user runs git in
    // those too, and git goes into submodules on its own). Mounts keep
    // them under bubblewrap; under Landlock, which has none, they are
    // marked here and what the command changed is set aside after it.
    const security::NestedRepos nested = nested_->find(root);
    if (runner_ == SandboxRunner::kBwrap) {
      if (auto refused = security::add_workspace_git_entries(root, nested, git)) {
        return base::Fail(ShellError::denied(*refused));
      }
      if (git.workspace_read_only) plan_mode = SandboxMode::kReadOnly;
    }
    if (runner_ == SandboxRunner::kLandlock && (nested.cut_short || !nested.unwalked.empty())) {
      // What the walk cannot see cannot be judged after the command, and
      // no mount keeps it meanwhile.
      return base::Fail(ShellError::denied(
          "git's files cannot all be judged here: the workspace holds folders that cannot be read or "
          "listed whole (" + std::to_string(nested.unwalked.size()) + "), or more nested repositories "
          "than the sandbox follows"));
    }
    if (runner_ == SandboxRunner::kBwrap || runner_ == SandboxRunner::kLandlock) {
      // Under bubblewrap the entries' visits listed the git folders already.
      if (git.listing) named = std::exchange(git.listing->named, std::nullopt);
      baseline = security::mark_git_folders(root, nested, /*entries=*/runner_ == SandboxRunner::kLandlock,
                                            std::move(git.listing));
      if (runner_ == SandboxRunner::kLandlock && baseline->cut) {
        return base::Fail(ShellError::denied(
            "git's files cannot all be judged here: the workspace holds git folders that cannot be read or "
            "listed whole (more submodules or worktrees than the sandbox follows, or a folder's permission bits)"));
      }
      const std::shared_ptr<security::SkippedGitWatch> skipped = skipped_->for_root(root);
      skipped->watch(nested.skipped, /*made=*/false);
      // A folder there that cannot be listed whole (too many entries, or
      // unreadable) hides what lies below it from the watch: read-only for
      // the command meanwhile; Landlock cannot make it so.
      const std::vector<fs::path> blind = skipped->blind();
      if (!blind.empty() && runner_ == SandboxRunner::kLandlock) {
        return base::Fail(ShellError::denied(
            "git's files cannot all be judged here: " + base::display_path(blind.front()) +
            " cannot be listed whole (more than " + std::to_string(security::SkippedGitWatch::kMaxEntriesListed) +
            " entries, or not readable), and the sandbox cannot keep it read-only"));
      }
      for (const fs::path& dir : blind) git.entries.push_back({dir, false, /*folder_if_link=*/true});
      baseline->read_only_blind = blind;
    }
  }
  std::vector<fs::path> grants = policy ? policy->read_grants : std::vector<fs::path>{};
  security::ConfineOptions options;
  options.entries = std::move(git.entries);
  options.deny_read_resolved = true;
  options.sockets = security::SocketRefusal::kBySupervisor;
  // The child runs the plan's mount step (exec_attempt).
  options.mount_step = true;
  options.workdir = workdir;
  options.read_only = read_only_;
  options.read_only_files = read_only_files_;
  // Hooks and included configurations that git's configuration names in
  // the workspace (a project's `.githooks`) are git's entries as much.
  if (baseline) {
    if (!named) {
      named.emplace();
      named->places = security::named_by_git_configuration(root, baseline->listed, &named->files);
    }
    options.read_only_files.insert(options.read_only_files.end(), named->files.begin(), named->files.end());
    for (fs::path& p : named->places) options.read_only.push_back(std::move(p));
  }
  options.home = home_;
  options.user_homes = security::user_homes();
  std::vector<fs::path> deny = resolved_deny_read(root);
  // A place that holds the workspace keeps what lies beside it.
  const fs::path resolved_root = security::resolve_physical(root);
  for (const fs::path& d : deny_read_) {
    for (fs::path& e : security::entries_beside_workspace(d, resolved_root)) deny.push_back(std::move(e));
  }
  auto linked = linked_names(root);
  if (!linked) return base::Fail(std::move(linked).error());
  deny.insert(deny.end(), linked->begin(), linked->end());
  // Another name of a start-up file writes the file the user's shell runs.
  if (plan_mode == SandboxMode::kWorkspaceWrite) {
    auto start_up = start_up_linked_names(root);
    if (!start_up) return base::Fail(std::move(start_up).error());
    for (const fs::path& name : *start_up) {
      const fs::path resolved = security::resolve_physical(name);
      options.read_only.push_back(resolved);
      options.read_only_files.push_back(resolved);
    }
  }
  auto plan =
      security::confine_with(plan_mode, root, deny, protected_paths, grants, std::move(argv), runner_, options);
  if (!plan) return base::Fail(ShellError::denied(plan.error()));
  plan->held.insert(plan->held.end(), std::make_move_iterator(git.held.begin()),
                    std::make_move_iterator(git.held.end()));
  if (baseline) {
    // Judged by the next brelm to start should this one be killed first.
    if (std::optional<security::JudgementRecord> record = security::write_judgement_record(*baseline)) {
      baseline->record = std::move(record->path);
      plan->judgement_lock = std::move(record->lock);
    }
    plan->git_baseline = std::make_shared<const security::GitBaseline>(std::move(*baseline));
  }
  return std::move(*plan);
}

std::vector<std::string> LocalShell::judge_after(security::ConfinementPlan& plan) const {
  // The command has ended: its record is let go as exec lets it go.
  plan.judgement_lock.reset();
  if (!plan.git_baseline) return {};
  return judge_command(*nested_, *skipped_->for_root(plan.git_baseline->root), *plan.git_baseline,
                       plan.landlock != nullptr);
}

asio::awaitable<ShellResult> LocalShell::exec(std::string command, std::optional<std::string> cwd,
                                              std::optional<std::uint64_t> timeout_ms) {
  co_return co_await exec_inner(timeout_ms, std::move(command), std::move(cwd), std::nullopt, nullptr);
}

asio::awaitable<ShellResult> LocalShell::exec_with_mode(std::string command,
                                                        std::optional<std::string> cwd,
                                                        std::optional<std::uint64_t> timeout_ms,
                                                        std::optional<ShellPolicy> policy) {
  co_return co_await exec_inner(timeout_ms, std::move(command), std::move(cwd), std::move(policy), nullptr);
}

asio::awaitable<ShellResult> LocalShell::exec_streaming(std::string command,
                                                        std::optional<std::string> cwd,
                                                        std::optional<std::uint64_t> timeout_ms,
                                                        std::optional<ShellPolicy> policy,
                                                        const tools::ShellOutputSink& sink) {
  co_return co_await exec_inner(timeout_ms, std::move(command), std::move(cwd), std::move(policy), &sink);
}

base::Result<std::vector<fs::path>, ShellError> LocalShell::linked_names(const fs::path& root) const {
  std::shared_ptr<const base::PlaceSet> places;
  {
    std::lock_guard lock(deny_mu_);
    if (!deny_places_) deny_places_ = std::make_shared<const base::PlaceSet>(deny_read_);
    places = deny_places_;
  }
  auto found = linked_.find(root, *places);
  if (!found) return base::Fail(ShellError::denied(found.error()));
  // Landlock grants a writable root whole: a file inside it cannot be kept
  // back, so the command waits until the other name is gone.
  if (!found->empty() && runner_ == SandboxRunner::kLandlock) {
    return base::Fail(ShellError::denied(
        "[sandbox: " + base::display_path((*found)[0]) +
        " is another name (a hard link) of a credential file, which this sandbox cannot hide from commands; "
        "remove it to run commands here]"));
  }
  return std::move(*found);
}

base::Result<std::vector<fs::path>, ShellError> LocalShell::start_up_linked_names(const fs::path& root) const {
  const std::shared_ptr<const base::PlaceSet> places = security::start_up_file_places();
  auto found = start_up_linked_.find(root, *places, "a start-up file of your home");
  if (!found) return base::Fail(ShellError::denied(found.error()));
  return std::move(*found);
}

std::vector<fs::path> LocalShell::resolved_deny_read(const fs::path& root) const {
  std::lock_guard lock(deny_mu_);
  auto it = resolved_deny_.find(root);
  if (it == resolved_deny_.end()) {
    // Bounded: a server whose sessions open many workspaces starts over.
    if (resolved_deny_.size() >= 64) resolved_deny_.clear();
    it = resolved_deny_.emplace(root, security::deny_read_beside(root, deny_read_)).first;
  }
  return it->second;
}

LocalShell& LocalShell::with_runner_settled(async::WatchReceiver<bool> settled,
                                            std::function<void()> wanted) {
  runner_settled_ = std::move(settled);
  runner_wanted_ = std::move(wanted);
  return *this;
}

asio::awaitable<ShellResult> LocalShell::exec_inner(std::optional<std::uint64_t> timeout_ms,
                                                    std::string command,
                                                    std::optional<std::string> cwd,
                                                    std::optional<ShellPolicy> policy,
                                                    const tools::ShellOutputSink* sink) {
  // The masks are judged when the plan is made, the mounts made a moment
  // later: a place removed in between (a home deleted by userdel) makes
  // bubblewrap refuse to start, and a kept entry swapped in between makes
  // the mount step refuse. The command did not run, so it starts
  // again under a new plan; a place that keeps coming and going leaves the
  // runner's failure standing after a few tries.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    bool stale = false;
    base::Result<ConfinementPlan, ShellError> plan = base::Fail(ShellError::failed("no plan"));
    ShellResult result = co_await exec_attempt(timeout_ms, command, cwd, policy, sink,
                                               attempt < kAttempts ? &stale : nullptr, plan);
    // Letting go of the plan gives its placeholders back on the disk
    // (renames, removals): off the runtime's threads, but where the pool
    // has shut down already.
    if (plan && blocking_ != nullptr && !plan->held.empty()) {
      // The job holds the plan alone: let go of there, or with the job
      // where the pool refuses it.
      auto let_go = [held = std::make_shared<ConfinementPlan>(std::move(*plan))]() mutable { held.reset(); };
      try {
        co_await blocking_->spawn_blocking(std::move(let_go));
      } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::shut_down) throw;
      }
    }
    if (!stale) co_return result;
    BRELM_DEBUG(kTarget, "bash: a masked or kept place changed before the sandbox started; planning again",
                {{"attempt", static_cast<uint64_t>(attempt)}});
  }
}

asio::awaitable<ShellResult> LocalShell::exec_attempt(std::optional<std::uint64_t> timeout_ms,
                                                      std::string command,
                                                      std::optional<std::string> cwd,
                                                      std::optional<ShellPolicy> policy,
                                                      const tools::ShellOutputSink* sink, bool* stale,
                                                      base::Result<ConfinementPlan, ShellError>& plan) {
  if (runner_settled_) {
    async::WatchReceiver<bool> settled = *runner_settled_;  // one receiver per waiter
    if (!settled.get() && runner_wanted_) runner_wanted_();
    while (!settled.get()) {
      const bool more = co_await settled.changed();
      if (!more) break;
    }
  }
  const fs::path root = policy && policy->workspace_root ? *policy->workspace_root : root_;
  auto workdir = security::resolve_workspace(root, cwd);
  if (!workdir) co_return base::Fail(ShellError::failed(std::move(workdir).error()));
  if (blocking_ != nullptr) {
    // Copies: a cancelled call leaves a started job running to its end.
    auto make_plan = [this, command, policy, dir = *workdir] { return build_plan(command, policy, dir); };
    auto made = co_await blocking_->spawn_blocking(std::move(make_plan));
    plan = std::move(made);
  } else {
    plan = build_plan(command, policy, *workdir);
  }
  if (!plan) co_return base::Fail(std::move(plan).error());
  const bool confined = plan->runner != SandboxRunner::kNone;

  process::Command cmd;
  cmd.program = plan->argv.front();
  cmd.args.assign(plan->argv.begin() + 1, plan->argv.end());
  cmd.cwd = workdir->string();
  for (const base::UniqueFd& fd : plan->runner_fds) cmd.fds.push_back(fd.get());
  // What the command creates in the user's project gets the user's mask,
  // not brelm's private one.
  cmd.umask = base::user_umask();
  const process::Environment snapshot = process::current_environment();
  static const std::string prefix = protocol::product::env_var_prefix();
  for (const auto& [name, value] : snapshot) {
    if (base::secret_variable(name, value) || name.rfind("BRELM_", 0) == 0 || name.rfind(prefix, 0) == 0) {
      continue;
    }
    // A confined command cannot reach the user's sockets; it is not told
    // where they are either.
    if (confined && security::names_socket_address(name)) continue;
    cmd.env[name] = value;
  }
  for (auto& [name, value] : dialect_.fixed_env()) cmd.env[name] = value;
  for (const std::string& name : env_forward_) {
    if (auto it = snapshot.find(name); it != snapshot.end()) cmd.env[name] = it->second;
  }
  cmd.env[prefix + "SHELL"] = "1";
  cmd.env[prefix + "WORKSPACE"] = base::utf8_lossy(root.native());
  if (home_) cmd.env[prefix + "HOME"] = base::utf8_lossy(home_->native());
  // The agent's temporary folder: /tmp inside bubblewrap, its own name
  // elsewhere (Landlock, or a command the user let run unconfined).
  if (const std::optional<fs::path> temp = security::agent_temp_dir()) {
    const bool mounted = plan->runner == SandboxRunner::kBwrap && (policy ? policy->mode : mode_) == SandboxMode::kWorkspaceWrite;
    cmd.env["TMPDIR"] = mounted ? std::string("/tmp") : base::utf8_lossy(temp->native());
  }
  cmd.stdin_mode = process::Stdio::kNull;
  cmd.stdout_mode = process::Stdio::kPipe;
  cmd.stderr_mode = process::Stdio::kPipe;
  // No controlling terminal: the terminal brelm runs in (the TUI's) is not
  // the command's to read, paint or take over.
  cmd.new_session = confined;
  // A command's `cmd &` outlives it where it runs in brelm's own process
  // tree (the marker below tells the model so). Under bubblewrap it ends
  // with the sandbox's pid namespace anyway; what is left in the runner's
  // group then is bubblewrap's own, and goes with it. Under Landlock the
  // command's supervisor ends it (below).
  cmd.end_group_on_exit = confined && plan->runner == SandboxRunner::kBwrap;
  // A brelm killed while bubblewrap sets up leaves nothing running.
  // bubblewrap sets its death signal only once it has made the sandbox's
  // init, and the init its own only once the command has started: the
  // runner's is set before the exec here (checked against a parent already
  // gone), and an init that outlives a runner gone during its set-up is
  // ended with the runner's group by brelm's watcher.
  cmd.kill_with_parent = confined && plan->runner == SandboxRunner::kBwrap;
  cmd.kill_group_with_parent = cmd.kill_with_parent;
  // The socket calls the filter refuses come to us to be refused, so that a
  // failed command is told why whatever it did with the error.
  std::optional<security::NotifyChannel> channel;
  if (confined) {
    auto made = security::NotifyChannel::make();
    if (!made) co_return base::Fail(ShellError::failed(made.error()));
    channel.emplace(std::move(*made));
    // Numbered after the runner's inputs, so that placing those never
    // overwrites it; closed by the child once the listener is sent.
    cmd.fds.push_back(channel->child.get());
    const int child_end = 2 + static_cast<int>(cmd.fds.size());
    if (plan->landlock) {
      cmd.fds.push_back(plan->landlock->ruleset_fd);
      const int ruleset_at = 2 + static_cast<int>(cmd.fds.size());
      cmd.pre_exec = [l = plan->landlock.get(), child_end, ruleset_at] {
        return l->apply_in_child(child_end, ruleset_at);
      };
    } else {
      // The mounts first: the filter's no_new_privs and the runner's own
      // namespaces come after the step's namespace is set up.
      const std::span<const sock_filter> notify = security::socket_notify_filter(security::FilterScope::kNamespaced);
      cmd.pre_exec = [notify, child_end, step = plan->mount_step.get()] {
        if (step != nullptr) {
          if (const int rc = step->apply_in_child(); rc != 0) return rc;
        }
        return security::install_notify_filter(notify, child_end);
      };
    }
  }

  auto ex = co_await asio::this_coro::executor;
  // The git folders the command made or changed, and the stopped
  // sequences it left:
  // what in them would run a command in the user's git is set aside
  // before anyone runs git there (git_entries.h). A cancelled call judges
  // them too, once its command is killed.
  // Under Landlock, which has no process namespace to end with the
  // command, what it started in a session of its own (setsid, a daemon)
  // would outlive it and could write in git's entries after they were
  // judged: a supervisor of its own takes it in and ends it all with the
  // command, when asked, and when brelm dies, however; it holds the
  // judgement record's lock until then, and every judgement waits for
  // that (this one, and the next brelm's, should this one be killed).
  // What comes to brelm itself, the supervisor gone first, is ended before
  // the judgement too (and after each command).
  const bool ends_orphans = plan->landlock != nullptr;
  if (ends_orphans) {
    process::adopt_orphans();
    cmd.supervised = true;
    cmd.held_by_supervisor = plan->judgement_lock.get();
  }
  GitJudge judge;
  if (plan->git_baseline) {
    judge = GitJudgement::make([nested = nested_, skipped = skipped_->for_root(plan->git_baseline->root),
                                baseline = plan->git_baseline, ends_orphans] {
      return judge_command(*nested, *skipped, *baseline, ends_orphans);
    });
  }
  JudgeOnDrop judge_if_dropped{judge, blocking_, ex};
  auto spawned = process::spawn(ex, cmd);
  // The runner has its copies; a long command need not keep ours open.
  plan->runner_fds.clear();
  plan->judgement_lock.reset();
  if (!spawned) {
    if (plan->mount_step && spawned.error().cause.starts_with("pre-exec")) {
      // The step found a kept place changed since it was judged (ESTALE),
      // or could not make its mounts: the command did not run.
      const bool changed = spawned.error().code == ESTALE;
      if (changed && stale != nullptr) *stale = true;
      co_return base::Fail(ShellError::failed(
          changed ? std::string("the sandbox runner failed before the command ran: a protected place changed "
                                "before it could be kept in place")
                  : "the sandbox runner failed before the command ran: keeping the protected places in place "
                    "failed: " + std::system_category().message(spawned.error().code)));
    }
    co_return base::Fail(ShellError::failed(spawned.error().message));
  }
  std::shared_ptr<SocketWatch> sockets;
  if (channel) {
    channel->child.reset();
    auto listener = security::take_listener(channel->parent.get());
    if (!listener) co_return base::Fail(ShellError::failed(listener.error()));
    sockets = SocketWatch::start(ex, std::move(*listener));
  }
  process::Child child = std::move(*spawned);
  auto out_pipe = child.take_stdout();
  auto err_pipe = child.take_stderr();
  if (!out_pipe) co_return base::Fail(ShellError::failed("the stdout pipe is not available: piping was not requested for it"));
  if (!err_pipe) co_return base::Fail(ShellError::failed("the stderr pipe is not available: piping was not requested for it"));
  auto out = std::make_shared<Pipe>(std::move(*out_pipe));
  auto err = std::make_shared<Pipe>(std::move(*err_pipe));
  auto out_cap = std::make_shared<Capture>();
  auto err_cap = std::make_shared<Capture>();
  auto sink_mu = std::make_shared<std::mutex>();
  // The readers hold their own copy of the sink: a cancelled call may end
  // before they have stopped.
  std::shared_ptr<const tools::ShellOutputSink> shared_sink;
  if (sink != nullptr) shared_sink = std::make_shared<const tools::ShellOutputSink>(*sink);
  // The readers run as tasks of their own so the wait below can proceed
  // beside them; aborting them keeps what they captured.
  async::JoinHandle<void> out_reader =
      async::spawn(ex, read_stream(out, out_cap, shared_sink, sink_mu, tools::ShellStream::kStdout));
  async::JoinHandle<void> err_reader =
      async::spawn(ex, read_stream(err, err_cap, shared_sink, sink_mu, tools::ShellStream::kStderr));
  async::AbortOnDrop stop_out(out_reader.abort_handle());
  async::AbortOnDrop stop_err(err_reader.abort_handle());

  bool timed_out = false;
  base::Expected<process::ExitStatus> status = base::Fail(base::Error("not waited"));
  const auto limit = timeout_ms && *timeout_ms < std::uint64_t(std::numeric_limits<int64_t>::max() / 1'000'000)
                         ? std::optional(std::chrono::milliseconds(*timeout_ms))
                         : std::nullopt;
  if (limit) {
    auto waited = co_await async::with_timeout(*limit, child.wait());
    if (waited) {
      status = std::move(*waited);
    } else {
      kill_process_group(child);
      base::Status killed = child.kill();
      status = co_await child.wait();
      if (!killed) BRELM_WARN(kTarget, "bash: kill on timeout failed", {{"error", killed.error().message}});
      timed_out = true;
    }
  } else {
    status = co_await child.wait();
  }

  bool background_holder = false;
  auto both = [](async::JoinHandle<void> a, async::JoinHandle<void> b) -> asio::awaitable<void> {
    co_await a.join();
    co_await b.join();
  };
  auto grace = co_await async::with_timeout(kGracePeriod, both(out_reader, err_reader));
  if (!grace) {
    background_holder = true;
    out_reader.abort();
    err_reader.abort();
    co_await out_reader.join();
    co_await err_reader.join();
    asio::co_spawn(ex, drain_output(out, err), asio::detached);
  }

  // What waits for an answer now is refused with the rest; the listener
  // goes with the call (a call made later fails: no one answers it).
  security::SocketRefusals refused;
  if (sockets) refused = sockets->stop();
  std::vector<std::string> set_aside;
  if (ends_orphans && !judge) {
    if (blocking_ != nullptr) {
      co_await blocking_->spawn_blocking([] { return process::end_adopted_orphans(); });
    } else {
      (void)process::end_adopted_orphans();
    }
  }
  if (judge) {
    judge_if_dropped.judge.reset();
    if (blocking_ != nullptr) {
      auto run_judge = [judge] { return judge->run(); };
      set_aside = co_await blocking_->spawn_blocking(std::move(run_judge));
    } else {
      set_aside = judge->run();
    }
  }
  if (!status) co_return base::Fail(ShellError::failed(status.error().message));
  if (out_cap->error) co_return base::Fail(ShellError::failed(*out_cap->error));
  if (err_cap->error) co_return base::Fail(ShellError::failed(*err_cap->error));

  ShellOutput result;
  std::tie(result.stdout_text, result.stdout_truncated) =
      truncate_output(base::utf8_lossy(out_cap->bytes), kOutputCap);
  std::tie(result.stderr_text, result.stderr_truncated) =
      truncate_output(base::utf8_lossy(err_cap->bytes), kOutputCap);
  result.stdout_bytes = out_cap->total;
  bool exited_normally = false;
  int exit_code = 0;
  if (timed_out) {
    std::string marker = "\n[command timed out after " + std::to_string(*timeout_ms) +
                         "ms \u2014 partial output]";
    if (!result.stderr_text.ends_with(marker)) result.stderr_text += marker;
  } else {
    exited_normally = status->exited();
    exit_code = status->exit_code;
    if (exited_normally) {
      result.exit_code = exit_code;
    } else if (auto marker = signal_marker(status->wait_status())) {
      result.stderr_text += *marker;
    }
  }
  if (background_holder) result.stderr_text += kBackgroundMarker;
  for (const std::string& notice : set_aside) result.stderr_text += "\n" + notice;
  if (result.stderr_truncated) {
    result.stderr_text += "\n[stderr truncated at 100000 bytes \u2014 partial stderr]";
  }
  std::optional<bool> started;
  if (plan->status) started = security::runner_started(plan->status.get());
  if (auto failure = security::classify_runner_failure(plan->runner, exited_normally, exit_code,
                                                       result.stderr_text, started)) {
    if (stale != nullptr && started == false) {
      // A look at the disk for each masked place: off the runtime's threads.
      auto gone = [masked = plan->masked] {
        return std::any_of(masked.begin(), masked.end(), [](const fs::path& p) {
          struct stat st {};
          return ::stat(p.c_str(), &st) != 0;
        });
      };
      *stale = blocking_ != nullptr ? co_await blocking_->spawn_blocking(std::move(gone)) : gone();
    }
    co_return base::Fail(ShellError::failed(*failure));
  }
  if (refused.any() && !(exited_normally && exit_code == 0)) {
    co_return base::Fail(refused.unix_socket
                             ? ShellError::denied("UNIX sockets are not available in the sandbox",
                                                  ShellError::Refused::kUnixSocket)
                             : ShellError::denied("the network is not available in the sandbox",
                                                  ShellError::Refused::kNetwork));
  }
  if (!plan->denial_markers.empty() && !(exited_normally && exit_code == 0)) {
    if (auto denial = security::classify_denial(result.stderr_text, plan->denial_markers)) {
      // What the judgement after it found goes with the refusal (a folder
      // kept read-only, a git folder set aside).
      for (const std::string& notice : set_aside) *denial += "\n" + notice;
      co_return base::Fail(ShellError::denied(*denial));
    }
  }
  co_return result;
}

}  // namespace brelm::shell
