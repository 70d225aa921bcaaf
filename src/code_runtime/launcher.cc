#include "code_runtime/launcher.h"

#include <array>
#include <cstring>
#include <system_error>
#include <thread>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "async/oneshot.h"
#include "async/task.h"
#include "async/watch.h"
#include "base/process_init.h"
#include "base/utf8.h"
#include "log/log.h"
#include "process/process.h"
#include "security/env_scrub.h"

namespace brelm::code_runtime {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kStderrChunk = 1024;
constexpr std::size_t kStderrTail = 4096;
constexpr std::string_view kWorkDirName = "code-host";
constexpr std::array<std::string_view, 5> kForwardedEnv = {"PATH", "LANG", "LC_ALL", "TZ", "SYSTEMROOT"};
constexpr std::string_view kLauncherTarget = "code_runtime::launcher";
constexpr auto kDrainAfterExit = std::chrono::milliseconds(100);

struct StderrTail {
  std::mutex mu;
  std::string bytes;  // guarded by mu
};

class ProcessControl final : public HostControl {
 public:
  ProcessControl(std::optional<pid_t> pid, async::WatchSender<bool> kill_tx,
                 async::WatchReceiver<bool> exit_rx, std::shared_ptr<std::atomic<bool>> exited,
                 std::shared_ptr<StderrTail> tail)
      : pid_(pid),
        kill_tx_(std::move(kill_tx)),
        exit_rx_(std::move(exit_rx)),
        exited_(std::move(exited)),
        tail_(std::move(tail)) {}

  void kill() override {
    if (exited_->load()) return;
    // The exit watcher owns the process: it signals the group while the
    // leader is not yet reaped, then reaps it.
    kill_tx_.send_replace(true);
  }

  asio::awaitable<void> wait_exit() override {
    async::WatchReceiver<bool> rx = exit_rx_;
    for (;;) {
      if (rx.get()) co_return;
      const bool changed = co_await rx.changed();
      if (!changed) co_return;  // the watcher is gone
    }
  }

  std::string stderr_tail() override {
    std::string bytes;
    {
      std::lock_guard lock(tail_->mu);
      bytes = tail_->bytes;
    }
    return std::string(base::trim_white_space(base::utf8_lossy(bytes)));
  }

  std::optional<pid_t> pid() const override { return pid_; }

 private:
  const std::optional<pid_t> pid_;
  async::WatchSender<bool> kill_tx_;
  const async::WatchReceiver<bool> exit_rx_;
  std::shared_ptr<std::atomic<bool>> exited_;
  std::shared_ptr<StderrTail> tail_;
};

// Keeps the last 4 KiB of the host's stderr; reads until its end so the
// host never blocks on a full pipe.
asio::awaitable<void> drain_stderr(asio::posix::stream_descriptor pipe,
                                   std::shared_ptr<StderrTail> tail,
                                   [[maybe_unused]] async::WatchSender<bool> drained) {
  // Dropping `drained` tells the exit watcher that the tail is complete.
  std::array<char, kStderrChunk> buf;
  for (;;) {
    auto got = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    const std::size_t n = std::get<1>(got);
    if (std::get<0>(got) || n == 0) co_return;
    const std::string_view chunk(buf.data(), n);
    BRELM_DEBUG("code_host", std::string(base::trim_white_space_end(base::utf8_lossy(chunk))));
    std::lock_guard lock(tail->mu);
    tail->bytes.append(chunk);
    if (tail->bytes.size() > kStderrTail) tail->bytes.erase(0, tail->bytes.size() - kStderrTail);
  }
}

// Completes once the watched flag is set or its sender is gone. For the
// kill request the latter means every control handle is gone: the host
// must not outlive them.
asio::awaitable<void> until_set(async::WatchReceiver<bool>& rx) {
  for (;;) {
    if (rx.get()) co_return;
    const bool changed = co_await rx.changed();
    if (!changed) co_return;
  }
}

// Sets `reaped` once the child has ended and been reaped. A cancelled wait
// returns without: the child runs on.
asio::awaitable<void> wait_child(process::Child& child, bool& reaped) {
  auto status = co_await child.wait();
  reaped = status.ok();  // the status itself is not needed
}

asio::awaitable<void> watch_exit(process::Child child, async::WatchReceiver<bool> kill_rx,
                                 async::WatchSender<bool> exit_tx,
                                 std::shared_ptr<std::atomic<bool>> exited,
                                 async::WatchReceiver<bool> drained) {
  bool reaped = false;
  asio::awaitable<void> exit_branch = wait_child(child, reaped);
  asio::awaitable<void> kill_branch = until_set(kill_rx);
  async::RaceEnd race = co_await async::race(std::move(exit_branch), std::move(kill_branch));
  (void)race;
  if (!reaped) {
    // Asked to kill (or nobody left to ask): the group while its leader is
    // still ours, then the leader is reaped.
    (void)child.kill_group();
    auto status = co_await child.wait();
    (void)status;
  }
  // What the host wrote last is read before its exit is told, so a failure
  // message shows it; something it left running may hold the pipe open,
  // hence the bound.
  asio::awaitable<void> drain_end = until_set(drained);
  auto drained_in_time = co_await async::with_timeout(kDrainAfterExit, std::move(drain_end));
  (void)drained_in_time;
  exited->store(true);
  exit_tx.send_replace(true);
}

std::string system_text(int code) { return std::system_category().message(code); }

}  // namespace

std::string LaunchError::text() const {
  switch (kind) {
    case Kind::kUnusable: return "host binary not usable: " + detail;
    case Kind::kNotLaunched: return "host not launched: " + detail;
    case Kind::kSpawnFailed: break;
  }
  return "failed to spawn host: " + detail;
}

ProcessLauncher::ProcessLauncher(LauncherOptions options) : options_(std::move(options)) {
  if (!options_.probe) options_.probe = [] { return security::probe_isolated_runner(); };
}

std::optional<Confinement> ProcessLauncher::confinement() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

asio::awaitable<std::optional<security::SandboxRunner>> ProcessLauncher::runner() {
  async::MutexGuard guard = co_await probe_mu_.lock();
  if (!probed_) {
    // The probe starts and waits for processes: a thread of its own, once.
    auto [tx, rx] = async::oneshot_channel<std::optional<security::SandboxRunner>>();
    std::thread([probe = options_.probe, tx = std::move(tx)]() mutable {
      std::optional<security::SandboxRunner> found;
      try {
        found = probe();
      } catch (...) {
        found.reset();  // a probe that fails finds no runner
      }
      (void)tx.send(found);
    }).detach();
    std::optional<std::optional<security::SandboxRunner>> got = co_await rx.recv();
    runner_ = got ? *got : std::nullopt;
    probed_ = true;
  }
  co_return runner_;
}

void ProcessLauncher::warn_unconfined_once(const std::string& reason) {
  if (warned_.exchange(true)) return;
  BRELM_WARN(kLauncherTarget,
             fmt::format("code host runs WITHOUT the OS sandbox ({}); its main boundary is the "
                         "unprivileged runtime plus core-side frame validation",
                         reason));
}

asio::awaitable<base::Result<LaunchedHost, LaunchError>> ProcessLauncher::launch() {
  using Out = base::Result<LaunchedHost, LaunchError>;
  auto located = locate_host(options_.host_path);
  if (!located) co_return base::Fail(LaunchError{LaunchError::Kind::kUnusable, located.error().text()});

  const fs::path workdir = options_.root / kWorkDirName;
  std::error_code ec;
  fs::create_directories(workdir, ec);
  if (ec) {
    co_return base::Fail(LaunchError{
        LaunchError::Kind::kSpawnFailed,
        fmt::format("create {}: {}", base::utf8_lossy(workdir.native()), ec.message())});
  }

  std::vector<std::string> base_argv = {base::utf8_lossy(located->native()), "--listen", "stdio"};
  const std::optional<security::SandboxRunner> kind = co_await runner();

  // Confine, or decide whether the host may run bare.
  std::vector<std::string> argv;
  std::optional<std::string> refusal;
  // Under Landlock the plan holds what the child applies to itself between
  // fork and exec: no writes, no socket, no capability, no reads of the
  // deny-read locations.
  auto plan = security::confine_isolated(base_argv, kind, options_.deny_read, options_.root);
  if (plan && plan->runner == security::SandboxRunner::kNone) {
    refusal = "no sandbox runner available";
  } else if (!plan) {
    refusal = plan.error();
  }
  Confinement decided = Confinement::kFull;
  if (refusal) {
    if (!options_.allow_unconfined) {
      co_return base::Fail(LaunchError{LaunchError::Kind::kNotLaunched,
                                       *refusal + "; refusing to run the code host unconfined"});
    }
    warn_unconfined_once(*refusal);
    decided = Confinement::kUnconfined;
    argv = std::move(base_argv);
  } else {
    if (plan->partial) {
      BRELM_WARN(kLauncherTarget,
                 fmt::format("code host sandbox is only partially enforced (runner {}); reads or "
                             "network may be open",
                             security::runner_name(plan->runner)));
      decided = Confinement::kPartial;
    }
    argv = std::move(plan->argv);
  }
  {
    std::lock_guard lock(status_mu_);
    status_ = decided;
  }

  process::Command cmd;
  cmd.program = argv.front();
  cmd.args.assign(argv.begin() + 1, argv.end());
  const process::Environment ambient = process::current_environment();
  security::EnvPairs forwarded;
  for (std::string_view name : kForwardedEnv) {
    auto it = ambient.find(std::string(name));
    if (it == ambient.end() || !base::is_valid_utf8(it->second)) continue;
    forwarded.emplace_back(it->first, it->second);
  }
  for (auto& [name, value] : security::scrub_ambient(forwarded)) cmd.env[name] = value;
  cmd.cwd = workdir.string();
  cmd.stdin_mode = cmd.stdout_mode = cmd.stderr_mode = process::Stdio::kPipe;
  cmd.kill_with_parent = true;
  cmd.new_session = true;  // no controlling terminal
  cmd.umask = base::user_umask();
  if (decided != Confinement::kUnconfined) {
    for (const base::UniqueFd& fd : plan->runner_fds) cmd.fds.push_back(fd.get());
  }
  const std::uint64_t memory = options_.memory_limit_bytes;
  const security::LandlockRestriction* restriction =
      decided != Confinement::kUnconfined && plan->landlock ? plan->landlock.get() : nullptr;
  cmd.pre_exec = [memory, restriction] {
    if (int rc = limit_host_memory(memory); rc != 0) return rc;
    return restriction != nullptr ? restriction->apply_in_child() : 0;
  };

  auto ex = co_await asio::this_coro::executor;
  auto spawned = process::spawn(ex, cmd);
  if (!spawned) {
    co_return base::Fail(LaunchError{LaunchError::Kind::kSpawnFailed,
                                     fmt::format("{}: {}", cmd.program, system_text(spawned.error().code))});
  }
  process::Child child = std::move(*spawned);
  auto in = child.take_stdin();
  auto out = child.take_stdout();
  auto err = child.take_stderr();
  if (!in || !out || !err) {
    co_return base::Fail(LaunchError{LaunchError::Kind::kSpawnFailed, "child pipes missing"});
  }

  auto tail = std::make_shared<StderrTail>();
  auto drained = async::watch_channel<bool>(false);
  (void)async::spawn(ex, drain_stderr(std::move(*err), tail, std::move(drained.first)));

  const std::optional<pid_t> pid = child.pid();
  auto kill = async::watch_channel<bool>(false);
  auto exit = async::watch_channel<bool>(false);
  auto exited = std::make_shared<std::atomic<bool>>(false);
  (void)async::spawn(ex, watch_exit(std::move(child), std::move(kill.second), std::move(exit.first), exited,
                                    std::move(drained.second)));

  auto control = std::make_shared<ProcessControl>(pid, std::move(kill.first), std::move(exit.second),
                                                  std::move(exited), std::move(tail));
  co_return Out(LaunchedHost{std::move(*in), std::move(*out), std::move(control)});
}

}  // namespace brelm::code_runtime
