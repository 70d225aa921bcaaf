#include "app/shutdown.h"

#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <csignal>
#include <optional>
#include <utility>
#include <vector>

#include "actor/registry.h"
#include "app/signals.h"
#include "async/task.h"
#include "code_protocol/runtime.h"
#include "log/log.h"
#include "mcp/manager.h"
#include "mcp/project_hub.h"
#include "persistence/factory.h"
#include "tools/job_registry.h"
#include "trace/sidecar.h"

namespace brelm::app {
namespace {

boost::asio::awaitable<void> stop_both(std::shared_ptr<mcp::McpManager> manager,
                                       std::shared_ptr<mcp::WorkspaceProjectMcp> hub) {
  if (manager) co_await manager->shutdown();
  if (hub) co_await hub->shutdown_all();
}

constexpr const char* kShutdownTarget = "brelm";

// Until `status` leaves running or its actor is gone.
boost::asio::awaitable<void> turn_ended(async::WatchReceiver<actor::Status> status) {
  while (status.get() == actor::Status::kRunning) {
    const bool changed = co_await status.changed();
    if (!changed) co_return;
  }
}

// True when the turn ended before `limit` passed.
boost::asio::awaitable<bool> turn_ended_within(async::Timer& timer, std::chrono::nanoseconds limit,
                                               async::WatchReceiver<actor::Status> status) {
  auto ended = co_await async::with_deadline(timer, timer.now() + limit,
                                             turn_ended(std::move(status)));
  co_return ended.ok();
}

}  // namespace

boost::asio::awaitable<void> drain_session_on_shutdown(std::string id, ShutdownHandles handles) {
  std::optional<async::WatchReceiver<actor::Status>> status = handles.actors->get_status(id);
  if (!status || status->get() != actor::Status::kRunning) co_return;
  async::Timer& timer = *handles.timer;
  BRELM_INFO(kShutdownTarget, "shutdown: interrupting the running turn", {{"session", id}});
  std::optional<async::Sender<actor::Op>> ops = handles.actors->get_op(id);
  if (!ops) co_return;
  protocol::op::Op shutdown{protocol::op::Shutdown{}};
  auto sent = co_await async::with_deadline(timer, timer.now() + handles.durations.op_send_limit,
                                            ops->send(std::move(shutdown)));
  if (sent.ok() && !sent->ok()) co_return;  // the actor has stopped
  if (!sent.ok()) {
    BRELM_WARN(kShutdownTarget, "Op::Shutdown send timed out (dispatcher wedged?) — proceeding anyway",
               {{"session", id}});
  }
  const bool stopped = co_await turn_ended_within(timer, handles.durations.after_abort, *status);
  (void)stopped;  // a turn that ignores the shutdown is left to the exit
}

boost::asio::awaitable<void> stop_all_actors(const ShutdownHandles& handles) {
  if (!handles.actors) co_return;
  auto executor = co_await boost::asio::this_coro::executor;
  std::vector<async::JoinHandle<void>> drains;
  for (std::string& id : handles.actors->list_ids()) {
    drains.push_back(async::spawn(executor, drain_session_on_shutdown(std::move(id), handles)));
  }
  for (async::JoinHandle<void>& drain : drains) {
    const async::JoinResult<void> ended = co_await drain.join();
    (void)ended;
  }
}

boost::asio::awaitable<void> kill_background_jobs(std::chrono::nanoseconds grace,
                                                  const ShutdownHandles& handles) {
  if (handles.jobs) {
    const std::size_t killed =
        co_await handles.jobs->kill_all(std::chrono::duration_cast<tools::Duration>(grace));
    if (killed > 0) {
      BRELM_INFO(kShutdownTarget, "shutdown: killed running background jobs",
                 {{"killed", static_cast<uint64_t>(killed)}});
    }
  }
  if (handles.code_runtime) co_await handles.code_runtime->shutdown(grace);
}

boost::asio::awaitable<void> flush_behavior_sidecars(std::shared_ptr<trace::SidecarHook> sidecars,
                                                     std::chrono::nanoseconds bound) {
  if (!sidecars) co_return;
  const bool flushed = co_await sidecars->flush_all(bound);
  if (!flushed) BRELM_WARN(kShutdownTarget, "behavior sidecar flush timed out at shutdown");
}

boost::asio::awaitable<void> shutdown_steps(const ShutdownHandles& handles) {
  co_await stop_all_actors(handles);
  co_await kill_background_jobs(handles.durations.job_grace, handles);
  co_await stop_both(handles.mcp_manager, handles.project_mcp);
  if (handles.log_factory) co_await handles.log_factory->flush_all();
  co_await flush_behavior_sidecars(handles.behavior_sidecars, handles.durations.sidecar_flush);
}

boost::asio::awaitable<void> force_exit(const ShutdownHandles& handles, std::string message,
                                        int status) {
  BRELM_ERROR(kShutdownTarget, message);
  co_await kill_background_jobs(handles.durations.forced_job_grace, handles);
  co_await shutdown_mcp_layers(handles.mcp_manager, handles.project_mcp, handles.timer);
  if (handles.log_factory) {
    async::Timer& timer = *handles.timer;
    auto flushed = co_await async::with_deadline(
        timer, timer.now() + handles.durations.forced_flush, handles.log_factory->flush_all());
    (void)flushed;
  }
  co_await flush_behavior_sidecars(handles.behavior_sidecars, handles.durations.forced_flush);
  if (handles.exit) handles.exit(status);
}

boost::asio::awaitable<void> second_interrupt_watcher(ShutdownHandles handles,
                                                      std::shared_ptr<InterruptSignals> signals) {
  if (!signals) signals = InterruptSignals::arm(co_await boost::asio::this_coro::executor);
  if (!signals->interrupt_armed() || !signals->terminate_armed()) {
    BRELM_WARN(kShutdownTarget, "second-interrupt watcher: signal registration failed — disabled");
    co_return;
  }
  const int first = co_await signals->next();
  // A host that sent SIGTERM or SIGINT (an SDK host, an app), or a
  // terminal that hung up, has no Ctrl-C to press: only a person at the
  // terminal is told of it. An orderly stop that was asked for is no
  // warning.
  const bool at_terminal = first == SIGINT && ::isatty(STDIN_FILENO) == 1;
  BRELM_INFO(kShutdownTarget, at_terminal
                                  ? "shutdown in progress — press Ctrl-C again to force quit"
                                  : "shutdown in progress — a second SIGTERM or SIGINT forces the exit");
  for (;;) {
    const int second = co_await signals->next();
    if (second != SIGHUP) break;
  }
  co_await force_exit(handles, "second interrupt — forcing immediate exit", 130);
}

boost::asio::awaitable<void> shutdown_mcp_layers(std::shared_ptr<mcp::McpManager> manager,
                                                 std::shared_ptr<mcp::WorkspaceProjectMcp> hub,
                                                 std::shared_ptr<async::Timer> timer) {
  if (!timer) timer = async::real_timer();
  const base::SteadyTime deadline = timer->now() + kMcpShutdownBound;
  auto both = stop_both(std::move(manager), std::move(hub));
  auto bounded = co_await async::with_deadline(*timer, deadline, std::move(both));
  (void)bounded;  // past the bound the rest is abandoned, silently
}

boost::asio::awaitable<base::Error> kill_mcp_children_after_failed_start(
    base::Error error, std::shared_ptr<mcp::McpManager> manager,
    std::shared_ptr<mcp::WorkspaceProjectMcp> hub, std::shared_ptr<async::Timer> timer) {
  BRELM_ERROR("brelm", "startup failed after MCP layers built -- killing MCP children",
              {{"error", error.message}});
  co_await shutdown_mcp_layers(std::move(manager), std::move(hub), std::move(timer));
  co_return error;
}

}  // namespace brelm::app
