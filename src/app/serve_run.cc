#include "app/serve_run.h"

#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "actor/registry.h"
#include "app/consumers.h"
#include "app/server_state.h"
#include "app/signals.h"
#include "app/supervised.h"
#include "async/runtime.h"
#include "async/task.h"
#include "async/watch.h"
#include "http_server/server.h"
#include "log/log.h"
#include "mcp/project_hub.h"
#include "protocol/ready_signal.h"
#include "protocol/records.h"
#include "mux/mux.h"
#include "rpc/dispatch.h"
#include "rpc/live.h"
#include "sdk/stdio.h"
#include "server/auth.h"
#include "server/eviction.h"
#include "server/file_store.h"
#include "server/job_store.h"
#include "server/static_assets.h"
#include "server/workspaces.h"

namespace brelm::app {
namespace {

namespace asio = boost::asio;

constexpr const char* kServeTarget = "brelm";
constexpr const char* kDisplayName = "Y-Lorn";
constexpr std::chrono::seconds kStdioShutdownBound{5};
// The stdio stop's wait for the sessions' feeds, and what it leaves of the
// bound for standard output's close.
constexpr std::chrono::seconds kStdioFeedsDrain{1};
constexpr std::chrono::milliseconds kStdioFeedsMargin{2500};

// Until the watched flag is true; also ends when its sender is gone.
asio::awaitable<void> flag_raised(async::WatchReceiver<bool> flag) {
  while (!flag.get()) {
    const bool changed = co_await flag.changed();
    if (!changed) co_return;
  }
}

void announce(const ServeRunOptions& options, const protocol::ReadySignal& ready) {
  if (::isatty(::fileno(options.out)) == 1) {
    const std::string notice = std::string(kDisplayName) + " " +
                               (options.web_assets ? "web GUI" : "server") + " ready: " +
                               ready.url + "\n";
    std::fputs(notice.c_str(), options.err);
    std::fflush(options.err);
    return;
  }
  const std::string line = protocol::write_record(ready) + "\n";
  const bool written = std::fwrite(line.data(), 1, line.size(), options.out) == line.size();
  const int write_error = written ? 0 : errno;
  if (std::fflush(options.out) != 0 || !written) {
    const int error = write_error != 0 ? write_error : errno;
    BRELM_WARN(kServeTarget, "failed to flush stdout after ready signal",
               {{"error", std::string(std::strerror(error))}});
  }
}

struct Served {
  std::optional<base::Result<void, http_server::ServerError>> result;
};

// Awaits the watcher, then raises the flag and starts the server's drain.
asio::awaitable<void> graceful_signal(std::shared_ptr<http_server::Server> server,
                                      ShutdownWatcherInputs inputs,
                                      std::shared_ptr<async::WatchSender<bool>> flag) {
  const ShutdownTrigger fired = co_await shutdown_watcher(std::move(inputs));
  (void)fired;
  (void)flag->send(true);
  server->shutdown();
}

// Serves until the signal has started the drain (or the server stops on
// its own); then tells the deadline, and runs the stop steps.
asio::awaitable<void> server_branch(std::shared_ptr<http_server::Server> server,
                                    async::JoinHandle<void> trigger,
                                    std::shared_ptr<async::WatchSender<bool>> done,
                                    const ShutdownHandles& handles, Served& served) {
  auto result = co_await server->serve();
  served.result = std::move(result);
  trigger.abort();
  (void)done->send(true);
  co_await shutdown_steps(handles);
}

// From the flag raised or the server's end: the grace, then the deadline.
asio::awaitable<void> graceful_deadline(async::WatchReceiver<bool> flag,
                                        async::WatchReceiver<bool> done, async::Timer& timer,
                                        std::chrono::nanoseconds grace) {
  asio::awaitable<void> raised = flag_raised(std::move(flag));
  asio::awaitable<void> ended = flag_raised(std::move(done));
  const async::RaceEnd armed = co_await async::race(std::move(raised), std::move(ended));
  (void)armed;
  co_await timer.sleep_for(grace);
}

// The idle sweep of the live sessions, supervised.
void spawn_idle_sweep(const AppServices& services, const asio::any_io_executor& executor) {
  server::WorkspaceRelease release;
  if (auto hub = services.project_mcp) {
    release = [hub](std::string workspace) { return hub->release(std::move(workspace)); };
  }
  spawn_supervised("idle-eviction-sweep", executor,
                   server::idle_eviction_sweep(services.actors, services.turn_machine,
                                               services.jobs, server::kIdleSweepPeriod,
                                               server::kIdleThreshold, std::move(release)));
}

// The stop of `stdio`, however the adapter ended (its host done or gone,
// or a shutdown trigger): within 5 seconds in all, the stop steps (running
// turns interrupted, logs flushed), then standard output given what is
// left of the bound to take the lines still queued; a host that does not
// read them loses them, and the exit does not wait for it.
asio::awaitable<base::Status> stop_stdio(const ShutdownHandles& handles,
                                         std::shared_ptr<sdk::SdkOutput> output) {
  async::Timer& timer = *handles.timer;
  const base::SteadyTime deadline = timer.now() + kStdioShutdownBound;
  auto stopped = co_await async::with_deadline(timer, deadline, shutdown_steps(handles));
  if (!stopped) {
    co_await force_exit(handles, "stdio shutdown deadline exceeded -- forcing exit", 1);
    co_return base::Fail(base::Error("stdio shutdown deadline exceeded"));
  }
  // The sessions' feeds tell a reading host what the stop did (a turn's
  // end, the approvals it settled, "idle"), then stop.
  const base::SteadyTime feeds_until = std::min(deadline - kStdioFeedsMargin, timer.now() + kStdioFeedsDrain);
  co_await output->end_feeds(timer, feeds_until);
  const bool written = co_await output->close_by(timer, deadline);
  (void)written;  // what was dropped is logged
  if (const int error = output->write_error(); error != 0) {
    // Not a host that left: nothing it asked for could reach it.
    co_return base::Fail(
        base::Error("stdio: standard output cannot be written: " + std::string(std::strerror(error))));
  }
  co_return base::Status();
}

// `stdio`: the SDK adapter until its host is done or a shutdown trigger
// fires (the adapter is then dropped where it stands), then the stop. No
// ready line.
asio::awaitable<base::Status> serve_stdio(server::AppState state, ShutdownWatcherInputs watcher,
                                          const ShutdownHandles& handles) {
  BRELM_INFO(kServeTarget, "transport: stdio (SDK mode)");
  std::shared_ptr<sdk::SdkOutput> output = sdk::SdkOutput::start(STDOUT_FILENO);
  if (!output) {
    co_await shutdown_steps(handles);
    co_return base::Fail(base::Error("failed to spawn thread"));
  }
  std::optional<ShutdownTrigger> fired;
  asio::awaitable<void> adapter = sdk::run_sdk_stdio(std::move(state), output);
  asio::awaitable<void> watching = async::keep_result(shutdown_watcher(std::move(watcher)), fired);
  const async::RaceEnd end = co_await async::race(std::move(adapter), std::move(watching));
  if (end.first == 1) {
    BRELM_INFO(kServeTarget, "shutdown signal received -- stopping SDK stdio adapter");
  }
  base::Status stopped = co_await stop_stdio(handles, std::move(output));
  co_return stopped;
}

}  // namespace

protocol::ReadySignal ready_signal(const std::string& host, uint16_t port, std::string token,
                                   std::string version) {
  protocol::ReadySignal ready;
  ready.host = host;
  ready.pid = static_cast<uint32_t>(::getpid());
  ready.port = port;
  ready.url = "http://" + host + ":" + std::to_string(port);
  if (!token.empty()) ready.url += "/?token=" + token;
  ready.token = std::move(token);
  ready.version = std::move(version);
  return ready;
}

asio::awaitable<base::Status> run_server(AppServices& services, ServeRunOptions options,
                                         async::Runtime& runtime) {
  auto executor = co_await asio::this_coro::executor;
  auto [flag_tx, flag_rx] = async::watch_channel<bool>(false);

  server::AppState state =
      server_state_of(services, services.file_store, services.job_store, runtime.blocking(), executor);
  state = std::move(state).with_shutdown_tx(std::move(flag_tx));
  if (options.web_assets) state.static_assets = options.web_assets;
  state.folder_picker = std::make_shared<server::NativeFolderPicker>();
  std::shared_ptr<async::WatchSender<bool>> flag_sender = state.shutdown_tx;

  ShutdownHandles handles;
  handles.actors = services.actors;
  handles.jobs = services.jobs;
  handles.code_runtime = services.code_runtime;
  handles.mcp_manager = services.mcp_manager;
  handles.project_mcp = services.project_mcp;
  handles.log_factory = services.log_factory;
  handles.behavior_sidecars = services.behavior_sidecars;
  handles.durations = options.durations;
  handles.exit = options.exit;

  // The hubs' settlements, then the consumers of what waits for the user.
  install_settle_callbacks(services.question_hub, services.approval_hub, services.actors, executor);
  if (auto pending = std::exchange(services.pending_questions, std::nullopt)) {
    (void)async::spawn(executor, question_consumer(std::move(*pending), services.question_hub,
                                                   services.actors));
  }
  if (auto pending = std::exchange(services.pending_approvals, std::nullopt)) {
    (void)async::spawn(executor, approval_consumer(std::move(*pending), services.approval_hub,
                                                   services.actors));
  }

  ShutdownWatcherInputs watcher;
  watcher.shutdown_flag = flag_rx;
  watcher.lifetime_stdin = options.serve.lifetime_stdin;
  watcher.stdin_fd = STDIN_FILENO;

  // Both watchers' signals are registered now, before the ready line: a
  // spawner may signal as soon as it has read it.
  watcher.signals = InterruptSignals::arm(executor);
  // Detached: it lives as long as the process.
  (void)async::spawn(executor, second_interrupt_watcher(handles, InterruptSignals::arm(executor)));

  if (options.stdio) {
    // The adapter's idle sessions leave the live set as the server's do.
    spawn_idle_sweep(services, executor);
    base::Status served = co_await serve_stdio(std::move(state), std::move(watcher), handles);
    co_return served;
  }

  http_server::Handlers handlers;
  handlers.rpc = rpc::dispatch;
  handlers.mux = [](server::AppState state, http_server::WebSocket& ws) {
    return mux::serve_connection(std::move(state), ws);
  };
  std::shared_ptr<http_server::Server> server = http_server::Server::create(
      state, services.config.server, runtime.blocking(), std::move(handlers));
  auto bound = server->bind(executor);
  if (!bound) {
    const http_server::ServerError& error = bound.error();
    if (error.kind == http_server::ServerError::Kind::kInvalidConfig) {
      co_await shutdown_steps(handles);
      co_return base::Fail(base::Error(error.message()).wrap("server error"));
    }
    // Where, and what to do: the address is what the user may change.
    const config::ServerConfig& at = services.config.server;
    const bool v6 = at.host.find(':') != std::string::npos;
    const std::string where = (v6 ? "[" + at.host + "]" : at.host) + ":" + std::to_string(at.port);
    std::string cause = error.message();
    if (error.kind == http_server::ServerError::Kind::kIo) {
      cause += " -- another program may be listening there: choose another port with --port "
               "(--port 0 takes a free one) or another address with --host";
    }
    co_return base::Fail(base::Error(std::move(cause)).wrap("failed to bind server to " + where));
  }
  const auto local = server->local_endpoint();
  const std::string host = local.address().to_string();
  std::string token;
  if (state.auth) token = state.auth->launch_token();
  // The other triggers are armed before the spawner learns that we listen.
  async::JoinHandle<void> trigger =
      async::spawn(executor, graceful_signal(server, std::move(watcher), flag_sender));
  announce(options, ready_signal(host, local.port(), std::move(token), options.version));

  // Prompts a crash left queued run now, not when a client next opens
  // their session.
  spawn_supervised("owed-prompts", executor, rpc::resume_owed_sessions(state));
  spawn_idle_sweep(services, executor);

  auto [done_tx, done_rx] = async::watch_channel<bool>(false);
  auto done_sender = std::make_shared<async::WatchSender<bool>>(std::move(done_tx));
  Served served;
  asio::awaitable<void> serving =
      server_branch(server, std::move(trigger), done_sender, handles, served);
  asio::awaitable<void> deadline =
      graceful_deadline(flag_rx, done_rx, *handles.timer, options.graceful_deadline);
  const async::RaceEnd end = co_await async::race(std::move(serving), std::move(deadline));
  if (end.first == 1 || !served.result) {
    co_await force_exit(handles, "graceful shutdown deadline exceeded — forcing exit", 1);
    co_return base::Fail(base::Error("graceful shutdown deadline exceeded"));
  }
  if (!*served.result) {
    co_return base::Fail(base::Error(served.result->error().message()).wrap("server error"));
  }
  std::string addr = host + ":" + std::to_string(local.port());
  if (local.address().is_v6()) addr = "[" + host + "]:" + std::to_string(local.port());
  BRELM_INFO(kServeTarget, "server shut down cleanly", {{"addr", addr}});
  co_return base::Status();
}

}  // namespace brelm::app
