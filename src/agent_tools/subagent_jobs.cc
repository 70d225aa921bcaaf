#include "agent_tools/internal/subagent_jobs.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>
#include <utility>

#include "async/oneshot.h"
#include "log/log.h"
#include "tools/job_registry.h"
#include "tools/tool.h"

namespace brelm::agent_tools::internal {

namespace {

constexpr std::string_view kJobsTarget = "agent_tools::subagent";
constexpr std::string_view kOneShotKilled = "(one-shot subagent job killed -- child interrupted)";
constexpr std::string_view kContinuableKilled = "(subagent job killed \u2014 child interrupted)";

using tools::JobStatus;

// What a job's registration, its body and the body's cleanup share. The
// registration announces the job (on_started) under the lock; a body
// dropped before that leaves `killed` for the registration to report, so
// that the sink always hears a job's start before its end.
struct JobShared {
  std::mutex mu;
  bool announced = false;  // registered, its id in `job_id`
  std::string job_id;
  bool killed = false;  // dropped before it was announced
};

// Reports a job that was stopped before its child answered.
struct KillReport {
  std::shared_ptr<JobShared> shared;
  std::shared_ptr<tools::JobStatusSink> sink;
  std::optional<std::string> session;
  std::string_view text;

  void operator()() const {
    std::string id;
    {
      std::lock_guard lock(shared->mu);
      if (!shared->announced) {
        shared->killed = true;
        return;
      }
      id = shared->job_id;
    }
    if (sink && session && !id.empty()) sink->on_finished(*session, id, JobStatus::kKilled, text, false);
  }
};

// Armed until a one-shot job has reported its end: a job stopped before
// reports Killed, so that every accepted job reports exactly one end.
struct OneShotKillGuard {
  KillReport report;
  bool done = false;
  ~OneShotKillGuard() {
    // The child's run is dropped with the body: the spawner's foreground
    // wait stops the child.
    if (!done) report();
  }
};

// Armed until a continuable job has reported its end. A destructor cannot
// wait, so the child is interrupted from a detached task.
struct KillGuard {
  KillReport report;
  std::shared_ptr<tools::SubagentSpawner> spawner;
  std::string agent_id;
  asio::any_io_executor executor;
  bool done = false;
  ~KillGuard() {
    if (done) return;
    asio::co_spawn(
        executor,
        [](std::shared_ptr<tools::SubagentSpawner> spawner, std::optional<std::string> caller,
           std::string agent_id) -> asio::awaitable<void> {
          tools::SpawnerResult<void> ignored = co_await spawner->interrupt(std::move(caller), std::move(agent_id));
          (void)ignored;
        }(spawner, report.session, agent_id),
        asio::detached);
    report();
  }
};

// Announces an accepted job to the sink, under the shared lock, and
// reports its end at once when its body was dropped before. Then hands
// the id to the body, which waits for it before reporting the end itself.
void announce(JobShared& shared, const std::string& id_text,
              const std::shared_ptr<tools::JobStatusSink>& sink,
              const std::optional<std::string>& session, std::string_view kind, std::string_view label,
              std::string_view killed_text) {
  bool killed = false;
  {
    std::lock_guard lock(shared.mu);
    shared.job_id = id_text;
    shared.announced = true;
    killed = shared.killed;
    if (sink && session) sink->on_started(*session, id_text, kind, label);
  }
  if (killed && sink && session) sink->on_finished(*session, id_text, JobStatus::kKilled, killed_text, false);
}

tools::JobBody oneshot_body(ChildRun child, std::shared_ptr<JobShared> shared,
                            async::OneshotReceiver<std::string> id_rx,
                            std::weak_ptr<tools::JobRegistry> registry,
                            std::shared_ptr<tools::JobStatusSink> sink,
                            std::optional<std::string> session) {
  OneShotKillGuard guard{KillReport{shared, sink, session, kOneShotKilled}};
  tools::SpawnerResult<tools::SubagentOutcome> outcome = co_await std::move(child);
  bool failed = true;
  tools::JobText text;
  if (outcome) {
    failed = outcome->stop_reason != tools::SubagentStopReason::kCompleted;
    text = std::move(outcome->result);
  } else {
    text = std::move(outcome).error();
  }
  // The registration hands the id over once it has announced the job.
  std::optional<std::string> id = co_await id_rx.recv();
  if (id && !id->empty() && sink && session) {
    bool waited = false;
    const base::Expected<base::Uuid> uuid = base::parse_uuid(*id);
    std::shared_ptr<tools::JobRegistry> jobs = registry.lock();
    if (uuid && jobs) waited = co_await jobs->has_waiter(*uuid);
    guard.done = true;
    sink->on_finished(*session, *id, failed ? JobStatus::kFailed : JobStatus::kDone,
                      text, waited);
  }
  guard.done = true;
  if (failed) co_return base::Fail(std::move(text));
  co_return text;
}

tools::JobBody continuable_body(std::shared_ptr<tools::SubagentSpawner> spawner, std::string agent_id,
                                std::shared_ptr<JobShared> shared,
                                async::OneshotReceiver<std::string> id_rx,
                                std::shared_ptr<tools::JobStatusSink> sink,
                                std::optional<std::string> session) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  KillGuard guard{KillReport{shared, sink, session, kContinuableKilled}, spawner, agent_id, executor};
  tools::SpawnerResult<tools::SubagentOutcome> outcome = co_await spawner->await_child(agent_id);
  bool failed = true;
  tools::JobText text;
  if (outcome) {
    failed = outcome->stop_reason == tools::SubagentStopReason::kError;
    text = std::move(outcome->result);
  } else {
    text = std::move(outcome).error();
  }
  std::optional<std::string> id = co_await id_rx.recv();
  guard.done = true;
  if (id && !id->empty() && sink && session) {
    sink->on_finished(*session, *id, failed ? JobStatus::kFailed : JobStatus::kDone,
                      text, false);
  }
  if (failed) co_return base::Fail(std::move(text));
  co_return text;
}

}  // namespace

asio::awaitable<base::Result<tools::JobId, std::string>> spawn_oneshot_job(
    std::shared_ptr<tools::JobRegistry> jobs, std::string label, const tools::ToolContext& context,
    std::string kind, ChildRun child) {
  if (!jobs) co_return base::Fail(std::string(kNoJobRegistry));
  std::shared_ptr<tools::JobStatusSink> sink = context.job_sink;
  std::optional<std::string> session = context.session_text();
  auto shared = std::make_shared<JobShared>();
  auto [id_tx, id_rx] = async::oneshot_channel<std::string>();
  tools::JobBody body = oneshot_body(std::move(child), shared, std::move(id_rx), jobs, sink, session);
  base::Result<tools::JobId, std::string> spawned =
      co_await jobs->spawn(tools::JobKind::kSubagent, label, session, std::move(body));
  if (!spawned) co_return spawned;
  const std::string id_text = spawned->to_string();
  announce(*shared, id_text, sink, session, kind, label, kOneShotKilled);
  (void)id_tx.send(id_text);
  co_return spawned;
}

asio::awaitable<std::optional<tools::JobId>> register_bg_subagent_job(
    std::shared_ptr<tools::SubagentSpawner> spawner, std::shared_ptr<tools::JobRegistry> jobs,
    const tools::ToolContext& context, std::string agent_id, std::string label, std::string kind) {
  if (!jobs) co_return std::nullopt;
  std::shared_ptr<tools::JobStatusSink> sink = context.job_sink;
  std::optional<std::string> session = context.session_text();
  auto shared = std::make_shared<JobShared>();
  auto [id_tx, id_rx] = async::oneshot_channel<std::string>();
  std::string job_label = kind + ": " + label;
  tools::JobBody body = continuable_body(spawner, agent_id, shared, std::move(id_rx), sink, session);
  base::Result<tools::JobId, std::string> spawned =
      co_await jobs->spawn(tools::JobKind::kSubagent, std::move(job_label), session, std::move(body));
  if (!spawned) {
    BRELM_WARN(kJobsTarget, "background job limit reached \u2014 subagent runs untracked",
               {{"error", spawned.error()}});
    co_return std::nullopt;
  }
  const std::string id_text = spawned->to_string();
  spawner->note_job(agent_id, *spawned);
  announce(*shared, id_text, sink, session, kind, label, kContinuableKilled);
  (void)id_tx.send(id_text);
  co_return *spawned;
}

}  // namespace brelm::agent_tools::internal
