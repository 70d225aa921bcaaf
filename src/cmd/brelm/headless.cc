#include "cmd/brelm/headless.h"

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <utility>

#include "actor/session.h"
#include "app/shutdown.h"
#include "async/notify.h"
#include "async/task.h"
#include "async/timer.h"
#include "base/uuid.h"
#include "code_protocol/runtime.h"
#include "log/log.h"
#include "mcp/manager.h"
#include "mcp/project_hub.h"
#include "persistence/factory.h"
#include "persistence/session_log.h"
#include "subagents/in_process_spawner.h"
#include "tools/job_registry.h"
#include "trace/sidecar.h"

namespace brelm::cmd {
namespace {

namespace ev = protocol::event;
constexpr const char* kTarget = "brelm::headless";
constexpr const char* kDenyReason = "headless mode: no interactive approver";
// What a question gets: nobody will answer, and the model should not wait
// or ask again.
constexpr const char* kNoAnswer =
    "No user is present to answer: this is a headless run, and no question of it gets an "
    "answer. Decide on your own, state the assumption you make, and carry on.";
// How long a failed turn is followed for its end after the error event.
constexpr std::chrono::seconds kEndAfterError{5};
// How long tear-down waits for the session to shut down.
constexpr std::chrono::seconds kShutdownWait{10};
constexpr std::chrono::seconds kJobGrace{2};
// How long an ended run waits for the session title the model is writing.
constexpr std::chrono::milliseconds kTitleWait{5000};
// How long the code host may take to go when the run ends.
constexpr std::chrono::seconds kCodeHostGrace{2};
// How long the last records may take to reach the behaviour sidecars.
constexpr std::chrono::seconds kSidecarFlushWait{2};
// How long a run whose turn has ended waits for its background subagents
// (and the turns their results start) before it stops them.
constexpr std::chrono::seconds kBackgroundWait{600};
// How often that wait looks whether anything is still owed: the end of a
// child's turn reaches the parent through a settlement that follows it
// shortly, so nothing owed is believed only when two looks agree.
constexpr std::chrono::milliseconds kBackgroundLook{100};

using StatusReceiver = async::WatchReceiver<protocol::status::Status>;

// Completes once the session's status says it has shut down, or nobody
// can tell it any more (its sender is gone).
// (Not `while (...) if (!co_await ...)`: g++ 12 miscompiles that shape
// into a coroutine that never starts.)
boost::asio::awaitable<void> until_shut_down(StatusReceiver status) {
  for (;;) {
    if (status.get() == protocol::status::Status::kShutdown) co_return;
    const bool more = co_await status.changed();
    if (!more) co_return;
  }
}

// Completes once the first signal has come.
boost::asio::awaitable<void> until_signalled(async::WatchReceiver<int> signals) {
  for (;;) {
    if (signals.get() != 0) co_return;
    const bool more = co_await signals.changed();
    if (!more) co_return;
  }
}

// What ends the wait for the next event besides an event: the session's
// shut-down and, with signals watched, the first signal. One watcher task
// each for the whole turn sets its flag and wakes `stop`, so that a wait
// for an event races nothing but that wake, whose loss costs no exception
// (the watchers themselves are cancelled once, at the end).
struct FollowStops {
  async::Notify stop;
  std::atomic<bool> shut_down = false;
  std::atomic<bool> signalled = false;
};

boost::asio::awaitable<void> watch_shut_down(std::shared_ptr<FollowStops> stops,
                                             StatusReceiver status) {
  co_await until_shut_down(std::move(status));
  stops->shut_down = true;
  stops->stop.notify_one();
}

boost::asio::awaitable<void> watch_signals(std::shared_ptr<FollowStops> stops,
                                           async::WatchReceiver<int> signals) {
  co_await until_signalled(std::move(signals));
  stops->signalled = true;
  stops->stop.notify_one();
}

// The settlements of background children the parent's log holds.
uint64_t settlements_in(const persistence::SessionLogStore& log) {
  uint64_t n = 0;
  log.read_entries([&](const std::vector<persistence::LogEntry>& entries) {
    for (const persistence::LogEntry& e : entries) {
      const auto* m = std::get_if<session_log::Message>(&e.kind);
      if (m != nullptr && m->message.source &&
          std::holds_alternative<protocol::source::SubagentSettled>(m->message.source->value)) {
        ++n;
      }
    }
  });
  return n;
}

std::string subagents_text(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " subagent" : " subagents");
}

// "[background] ending 2 jobs still running: <label> (bash, job <id>); ..."
// for the running jobs; empty when none runs.
std::string ending_jobs_line(const std::vector<tools::JobHandle>& jobs) {
  std::string named;
  std::size_t n = 0;
  for (const tools::JobHandle& j : jobs) {
    if (j.status != tools::JobStatus::kRunning) continue;
    ++n;
    named += named.empty() ? "" : "; ";
    named += echo_capped(j.label) + " (" + std::string(tools::job_kind_name(j.kind)) + ", job " +
             j.id.to_string() + ")";
  }
  if (n == 0) return {};
  return "[background] the run ends: stopping " + std::to_string(n) +
         (n == 1 ? " job" : " jobs") + " still running: " + named + "\n";
}

}  // namespace

std::optional<config::ModelSelection> model_override(const std::optional<std::string>& model,
                                                     const std::optional<std::string>& effort,
                                                     const routes::LlmRegistry& registry) {
  if (!model) return std::nullopt;
  config::ModelSelection selection;
  if (const auto slash = model->find('/'); slash != std::string::npos) {
    selection.provider = model->substr(0, slash);
    selection.model = model->substr(slash + 1);
  } else {
    const auto providers = registry.list_providers();
    if (providers.empty()) return std::nullopt;
    selection.provider = providers.front().route;
    selection.model = *model;
  }
  selection.reasoning_effort = effort;
  return selection;
}

boost::asio::awaitable<void> headless_deny_approvals(
    tools::ApprovalHub hub, async::Receiver<tools::PendingApproval> notices, bool quiet,
    std::shared_ptr<HeadlessStreams> streams) {
  for (;;) {
    std::optional<tools::PendingApproval> notice = co_await notices.recv();
    if (!notice) co_return;
    if (!quiet) {
      streams->err("[approval denied] " + echo_text(notice->tool_name) + " " +
                   echo_capped(debug_json(notice->arguments)) + " (headless mode)\n");
    }
    const std::string id = notice->approval_id;
    if (hub.register_pending(id, notice->session_id, std::move(notice->responder))) {
      (void)hub.decide(id, tools::ApprovalResponse::deny(kDenyReason));
    }
  }
}

boost::asio::awaitable<void> headless_answer_questions(
    agent_tools::QuestionHub hub, async::Receiver<agent_tools::PendingQuestion> notices,
    bool quiet, std::shared_ptr<HeadlessStreams> streams) {
  for (;;) {
    std::optional<agent_tools::PendingQuestion> notice = co_await notices.recv();
    if (!notice) co_return;
    if (!quiet) {
      streams->err("[user question] " + echo_capped(notice->questions.dump()) +
                   " (auto-answered in headless mode)\n");
    }
    const std::string id = notice->id;
    if (hub.register_pending(id, notice->session_id, std::move(notice->reply))) {
      json::Value answer(json::Object{{"answered", json::Value(false)},
                                      {"note", json::Value(kNoAnswer)}});
      (void)hub.answer(id, std::move(answer));
    }
  }
}

namespace {

// What the prompt must not run ahead of: the workspace's project servers,
// and the background load of the user's servers (so that whether the one
// turn of a run sees them does not depend on a race).
boost::asio::awaitable<void> ensure_mcp_layers(app::AppServices& services) {
  const std::filesystem::path& root = services.workspace_root;
  if (services.project_mcp && !root.empty()) {
    auto ensured = co_await services.project_mcp->ensure(root);
    if (!ensured) {
      BRELM_WARN(kTarget, "headless: project MCP hub ensure failed",
                 {{"error", ensured.error().message}});
    }
  }
  if (services.mcp_settings_load) co_await services.mcp_settings_load->join();
}

// How many MCP tools the run's turn is not offered: under "ask" each call
// would wait for an approval that nobody gives here.
std::size_t unapprovable_mcp_tools(const app::AppServices& services) {
  if (services.config.security.mcp_tools_approval != config::McpToolsApproval::kAsk) return 0;
  std::size_t n = 0;
  if (services.tool_registry) {
    for (const std::string& name : services.tool_registry->names()) n += name.starts_with("mcp__");
  }
  const std::filesystem::path& root = services.workspace_root;
  if (services.project_mcp && !root.empty()) {
    for (const auto& tool : services.project_mcp->session_layer(root).tools) {
      n += tool->name().starts_with("mcp__");
    }
  }
  return n;
}

// The session, from the responder that answers for it to its removal.
boost::asio::awaitable<RunStatus> run_session(app::AppServices& services, HeadlessRun run,
                                              std::shared_ptr<HeadlessStreams> streams) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // A signal during start-up: nothing exists yet that needs an orderly end.
  if (run.interrupts && run.interrupts->signal()) co_return base::Fail(base::Error("interrupted"));

  // 1. The automatic responders, before any session exists; each runs
  // until its notice channel closes.
  if (auto notices = std::exchange(services.pending_questions, std::nullopt)) {
    async::spawn(executor, headless_answer_questions(services.question_hub, std::move(*notices),
                                                     run.quiet, streams));
  }
  if (auto notices = std::exchange(services.pending_approvals, std::nullopt)) {
    async::spawn(executor, headless_deny_approvals(services.approval_hub, std::move(*notices),
                                                   run.quiet, streams));
  }

  // 2. The model override, applied once the session exists.
  const std::optional<config::ModelSelection> selection =
      model_override(run.model, run.reasoning_effort, *services.llm_registry);

  // 3, 4. The session and its log (under an id of its own).
  const std::string session_id = "headless-" + base::Uuid::new_v4().to_string();
  std::optional<std::string> cwd;
  if (const std::string root = services.workspace_root.string(); !root.empty()) cwd = root;
  const base::Uuid log_id = base::Uuid::new_v4();
  auto created = co_await services.log_factory->create_log(log_id, cwd);
  if (!created) {
    co_return base::Fail(
        base::Error(created.error().message).wrap("failed to create session log"));
  }
  std::shared_ptr<persistence::SessionLogStore> log = std::move(*created);

  // 5. The session's actor, running its turns on the shared turn machine.
  actor::ActorRegistry& actors = *services.actors;
  actor::SessionMetadata metadata;
  metadata.cwd = cwd;
  // Nobody can approve anything here: the never policy refuses what would
  // ask, and tells the model not to ask.
  metadata.approval_policy = protocol::ApprovalPolicy::kNever;
  metadata.sandbox_mode = protocol::SandboxMode::kWorkspaceWrite;
  config::Config session_config = services.config;
  session_config.session.cwd = cwd;
  session_config.security.approval_policy = protocol::ApprovalPolicy::kNever;
  std::shared_ptr<turn_runner::TurnRunner> runner = services.turn_machine;
  auto session = co_await actor::session_create(actors, std::move(session_config), session_id,
                                                std::move(metadata), std::move(runner), log);
  if (!session) {
    co_return base::Fail(
        base::Error(std::string(session.error().message())).wrap("failed to spawn agent"));
  }
  session = base::Fail(actor::ActorError{});  // the handles go; the registry keeps the session

  // What the session listing reads of a session: its folder (`tui -c`
  // there goes on with it). No policies: a logged policy would be the
  // session's from then on, while this run's never policy is its own (a
  // later resume, with someone to ask, takes that process's policies).
  {
    session_log::SessionInit init;
    init.cwd = cwd;
    init.client_kind = "cli";
    session_log::LogEntryType entry(std::move(init));
    auto appended = co_await log->append(std::move(entry));
    (void)appended;
  }

  // 6. The MCP servers the turn is to see, and those of their tools it is
  // not offered.
  co_await ensure_mcp_layers(services);
  // A server the user marked fail_on_startup_error is one the run must
  // not go without: its failed start ends the run, naming it.
  if (services.mcp_manager) {
    const auto failed = services.mcp_manager->failed_required_starts();
    if (!failed.empty()) {
      std::string why;
      for (const auto& [name, error] : failed) {
        why += (why.empty() ? "" : "; ") + std::string("MCP server \"") + name + "\" failed to start: " + error;
      }
      co_return base::Fail(RunFailure(base::Error(why + " (fail_on_startup_error: true)")));
    }
  }
  if (const std::size_t left_out = unapprovable_mcp_tools(services); left_out > 0 && !run.quiet) {
    streams->err("[mcp] " + std::to_string(left_out) + (left_out == 1 ? " MCP tool is" : " MCP tools are") +
                 " not offered: nobody can approve their calls in a headless run "
                 "(security.mcp_tools_approval: allow in settings.yaml lets them run "
                 "unattended)\n");
  }

  // 7. The model override.
  if (selection) {
    if (actors.set_model_selection(session_id, *selection)) {
      BRELM_INFO(kTarget, "headless: model override applied",
                 {{"provider", selection->provider}, {"model", selection->model}});
    } else {
      BRELM_WARN(kTarget, "could not apply model override to session");
    }
  }

  // 8, 9. Events and status, taken before the prompt so that nothing is missed.
  auto subscribed = actors.subscribe(session_id);
  if (!subscribed) co_return base::Fail(base::Error("failed to subscribe to session events"));
  async::BroadcastReceiver<ev::Event> events = std::move(*subscribed);
  auto status_rx = actors.get_status(session_id);
  if (!status_rx) co_return base::Fail(base::Error("failed to get session status"));

  // 10. The prompt.
  std::vector<protocol::Message> messages;
  messages.push_back(protocol::Message::create(
      protocol::Role::kUser, {protocol::message::ContentBlock::text(run.prompt)}));
  protocol::op::Op prompt_op{protocol::op::Submit{std::move(messages), std::nullopt, std::nullopt}};
  auto op_tx = actors.get_op(session_id);
  if (!op_tx) {
    co_return base::Fail(base::Error("session disappeared before prompt could be sent"));
  }
  auto sent = co_await op_tx->send(std::move(prompt_op));
  if (!sent) co_return base::Fail(base::Error("agent shut down before accepting prompt"));

  // 11. Follow the events until the turn has ended. Each wait ends with the
  // next event or with the session's shut-down, whichever comes first, and
  // after an error event also at the error's deadline. A turn that ended
  // well while subagents it sent to the background are at work is not the
  // end: the run says so, waits for them (at most kBackgroundWait), follows
  // the turns their settlements start in the parent, and ends once nothing
  // more is owed; the last turn's end is the run's outcome.
  std::optional<ev::TurnEndReason> ended;
  bool shut_down = false;
  FollowEnd follow{FollowEnd::Kind::kEventsEnded, std::nullopt, std::nullopt};
  std::optional<base::SteadyTime> error_deadline;
  bool cancel_sent = false;
  bool turn_running = true;
  auto timer = async::real_timer();
  auto stops = std::make_shared<FollowStops>();
  const std::string parent_id = log_id.to_string();
  const std::shared_ptr<subagents::InProcessSpawner> spawner = services.spawner;
  struct BackgroundWait {
    base::SteadyTime deadline;
    int quiet_looks = 0;  // looks in a row that found nothing owed
  };
  std::optional<BackgroundWait> background;
  // The turns that background results start after the first are bounded,
  // as a turn's steps are: a model that restarts a failing child each time
  // its result comes would otherwise run on for good.
  const uint64_t background_turn_cap = services.config.agent_loop.max_background_turns_per_run;
  uint64_t background_turns = 0;
  bool background_capped = false;
  // How many background children still owe the parent something (0: a
  // settlement handed to it has not reached its log yet); nullopt: nothing
  // is owed.
  auto owed = [&]() -> std::optional<std::size_t> {
    if (!spawner) return std::nullopt;
    const subagents::InProcessSpawner::Owed o = spawner->background_of(parent_id);
    if (o.working + o.settling == 0 && o.delivered <= settlements_in(*log)) return std::nullopt;
    return o.working + o.settling;
  };
  EventPrinter printer(*streams, PrintOptions{run.quiet, run.verbose});
  // A sandbox probe that start-up left waiting runs once the first reply
  // has begun: the request is on its way by then.
  bool probe_wanted = false;
  // Prints an event; true when it ends the turn.
  auto take = [&](const ev::Event& event) {
    printer.print(event);
    if (!probe_wanted && std::holds_alternative<ev::FirstTokenReceived>(event.value)) {
      probe_wanted = true;
      services.sandbox_probe_wanted.notify_one();
    }
    if (std::holds_alternative<ev::TurnStarted>(event.value)) {
      turn_running = true;
      if (background) {
        background->quiet_looks = 0;
        ++background_turns;
      }
    }
    if (const auto* end = std::get_if<ev::TurnEnded>(&event.value)) {
      ended = end->reason;
      turn_running = false;
      error_deadline.reset();
      return true;
    }
    if (const auto* failed = std::get_if<ev::StepFailed>(&event.value)) {
      follow.failure = *failed;
      // After an error event the turn still writes how it ended; follow it
      // briefly so that a failed turn is logged as failed.
      if (!error_deadline) error_deadline = timer->now() + kEndAfterError;
    }
    return false;
  };
  // After a turn's end: whether the run goes on (its background wait).
  auto go_on = [&]() {
    if (stops->signalled || !ended) return false;
    if (ended->kind != ev::TurnEndReason::Kind::kCompleted &&
        ended->kind != ev::TurnEndReason::Kind::kMaxTokens) {
      return false;
    }
    if (background) {  // a settlement's turn: the looks decide, up to the cap
      // At the cap a run that something is still owed to ends here; one
      // that nothing is owed to ends as it would anyway.
      if (background_turn_cap > 0 && background_turns >= background_turn_cap && owed()) {
        background_capped = true;
        return false;
      }
      return true;
    }
    const std::optional<std::size_t> at_work = owed();
    if (!at_work) return false;
    background = BackgroundWait{timer->now() + kBackgroundWait, 0};
    if (*at_work > 0) {
      streams->err("[background] " + subagents_text(*at_work) + " still at work \u2014 waiting for " +
                   (*at_work == 1 ? "its result" : "their results") + " (at most " +
                   std::to_string(kBackgroundWait.count()) + " s; Ctrl-C stops " +
                   (*at_work == 1 ? "it" : "them") + ")\n");
    }
    return true;
  };
  // A look during the background wait: whether it is over.
  auto background_over = [&]() {
    if (turn_running) return false;
    if (owed()) {
      background->quiet_looks = 0;
      return false;
    }
    return ++background->quiet_looks >= 2;
  };
  bool gave_up = false;
  async::AbortOnDrop shut_down_watch(
      async::spawn(executor, watch_shut_down(stops, *status_rx)).abort_handle());
  async::AbortOnDrop signal_watch;
  if (run.interrupts) {
    signal_watch = async::AbortOnDrop(
        async::spawn(executor, watch_signals(stops, run.interrupts->watch())).abort_handle());
  }
  for (;;) {
    if (stops->signalled && !cancel_sent) {
      // Stopped by a signal: the session interrupts its turn as for a
      // client's cancel and reports the turn's end, which is awaited below
      // (between turns of the background wait nothing is awaited).
      cancel_sent = true;
      if (!turn_running) break;
      if (auto tx = actors.get_op(session_id)) {
        protocol::op::Op cancel{protocol::op::Cancel{}};
        (void)co_await tx->send(std::move(cancel));
      }
    }
    if (stops->shut_down) {
      // Shut down: what was sent before it still counts.
      shut_down = true;
      follow.kind = FollowEnd::Kind::kShutDown;
      for (auto left = events.try_recv(); left || left.error().kind == async::RecvError::Kind::kLagged;
           left = events.try_recv()) {
        if (left && take(*left)) break;
      }
      break;
    }
    // An event already waiting is taken at once, without a wait, unless
    // the error's deadline bounds the turn: most events of a step come in
    // bursts.
    if (!error_deadline) {
      auto ready = events.try_recv();
      if (ready) {
        if (take(*ready) && !go_on()) break;
        continue;
      }
      if (ready.error().kind == async::RecvError::Kind::kLagged) {
        BRELM_WARN(kTarget, "headless event subscriber lagged, skipping",
                   {{"lagged", static_cast<uint64_t>(ready.error().skipped)}});
        continue;
      }
    }
    // The wait is bounded by the error's deadline, and between the turns of
    // the background wait by the next look and the wait's own end.
    std::optional<base::SteadyTime> wake = error_deadline;
    if (background && !turn_running) {
      const base::SteadyTime look = std::min(timer->now() + kBackgroundLook, background->deadline);
      wake = wake ? std::min(*wake, look) : look;
    }
    auto waiting = stops->stop.until_notified(events.recv());
    std::optional<base::Result<ev::Event, async::RecvError>> next;
    if (wake) {
      auto bounded = co_await async::with_deadline(*timer, *wake, std::move(waiting));
      if (!bounded) {
        if (error_deadline && timer->now() >= *error_deadline) {  // the turn's end did not come
          follow.kind = FollowEnd::Kind::kNoEndAfterError;
          break;
        }
        if (background && timer->now() >= background->deadline) {
          gave_up = true;
          break;
        }
        if (background && background_over()) break;
        continue;
      }
      next = std::move(*bounded);
    } else {
      next = co_await std::move(waiting);
    }
    if (!next) continue;  // a stop: the flags above say which
    auto& received = *next;
    if (!received) {
      if (received.error().kind == async::RecvError::Kind::kLagged) {
        BRELM_WARN(kTarget, "headless event subscriber lagged, skipping",
                   {{"lagged", static_cast<uint64_t>(received.error().skipped)}});
        continue;
      }
      break;  // the broadcast is closed
    }
    if (take(*received) && !go_on()) break;
  }
  shut_down_watch = async::AbortOnDrop();
  signal_watch = async::AbortOnDrop();
  if (shut_down && !ended) BRELM_WARN(kTarget, "headless: agent shut down before turn ended");
  // Subagents still at work now are stopped with the run (the wait ran
  // out, a signal came, or the turn failed): say so.
  if (const std::size_t working = spawner ? spawner->background_of(parent_id).working : 0;
      working > 0) {
    const std::string after =
        gave_up ? " after " + std::to_string(kBackgroundWait.count()) + " s" : std::string();
    streams->err("[background] " + subagents_text(working) + " still at work" + after +
                 " \u2014 stopping " + (working == 1 ? "it" : "them") + "\n");
  }

  // A title the model is still writing is waited for (bounded: it is
  // cosmetic), or a quick run would end the session before it is kept.
  if (ended && !stops->signalled && !shut_down && services.turn_machine) {
    const bool titled = co_await services.turn_machine->session_title_settled(log_id.to_string(), kTitleWait);
    if (!titled) BRELM_DEBUG(kTarget, "headless: the session title was not written in time");
  }

  // 12. Shut the session down, and every other session of the run (its
  // subagents, whose running turns are interrupted and closed in their
  // logs), and wait (bounded) until they have.
  std::vector<std::string> sessions{session_id};
  for (std::string& id : actors.list_ids()) {
    if (id != session_id) sessions.push_back(std::move(id));
  }
  std::vector<async::WatchReceiver<protocol::status::Status>> statuses;
  for (const std::string& id : sessions) {
    auto tx = actors.get_op(id);
    auto status = actors.get_status(id);
    if (!tx || !status) continue;
    protocol::op::Op shutdown{protocol::op::Shutdown{}};
    (void)co_await tx->send(std::move(shutdown));
    statuses.push_back(std::move(*status));
  }
  const base::SteadyTime shutdown_deadline = timer->now() + kShutdownWait;
  for (async::WatchReceiver<protocol::status::Status>& status : statuses) {
    while (status.get() != protocol::status::Status::kShutdown) {
      auto changed = co_await async::with_deadline(*timer, shutdown_deadline, status.changed());
      if (!changed || !*changed) break;
    }
  }

  // 13-16. Background jobs, the registry entry, the logs: the stop steps of
  // every end of a run, signalled or not. The jobs still running are named
  // first: nobody will read what they do next.
  const std::vector<tools::JobHandle> jobs = co_await services.jobs->list(std::nullopt);
  if (std::string line = ending_jobs_line(jobs); !line.empty()) streams->err(line);
  const std::size_t killed = co_await services.jobs->kill_all(kJobGrace);
  if (killed > 0) {
    BRELM_INFO("brelm", "shutdown: killed running background jobs",
               {{"killed", static_cast<uint64_t>(killed)}});
  }
  actors.remove(session_id);
  co_await services.log_factory->flush_all();
  // The last records into the sidecar before the process ends, bounded:
  // a stuck disk must not hold the exit.
  co_await app::flush_behavior_sidecars(services.behavior_sidecars, kSidecarFlushWait);

  if (run.interrupts && run.interrupts->signal()) co_return base::Fail(base::Error("interrupted"));

  if (background_capped) {
    const std::string n = std::to_string(background_turn_cap);
    co_return base::Fail(RunFailure(base::Error(
        "background turn cap reached (" + n + " turns started by background results, "
        "agent_loop.max_background_turns_per_run=" + n + ") \u2014 the run is ended; raise it in "
        "settings.yaml if more are genuinely needed")));
  }
  if (ended) {
    follow.kind = FollowEnd::Kind::kTurnEnded;
    follow.reason = ended;
  }
  co_return headless_outcome(follow);
}

}  // namespace

RunStatus headless_outcome(const FollowEnd& end) {
  using Kind = FollowEnd::Kind;
  switch (end.kind) {
    case Kind::kTurnEnded:
      // The printer has shown the end (or the error that caused it).
      if (end.reason && (end.reason->kind == ev::TurnEndReason::Kind::kError ||
                         end.reason->kind == ev::TurnEndReason::Kind::kRefused)) {
        return base::Fail(
            RunFailure(base::Error("turn ended: " + std::string(end.reason->text())), true));
      }
      if (end.reason && end.reason->kind == ev::TurnEndReason::Kind::kMaxTokens) {
        return base::Fail(RunFailure(base::Error("turn ended: max-tokens"), true, kCutShortStatus));
      }
      return {};
    case Kind::kShutDown:
      return base::Fail(base::Error("turn ended: the session shut down before its turn ended"));
    case Kind::kEventsEnded:
      return base::Fail(
          base::Error("turn ended: the session's events ended before its turn ended"));
    case Kind::kNoEndAfterError:
      break;
  }
  std::string what = "turn failed";
  if (end.failure) what += ": " + end.failure->code + ": " + end.failure->message;
  return base::Fail(base::Error(what + " (its end was not recorded within " +
                                std::to_string(kEndAfterError.count()) + " s)"));
}

boost::asio::awaitable<RunStatus> run_headless(app::AppServices services, HeadlessRun run,
                                               std::shared_ptr<HeadlessStreams> streams) {
  RunStatus done = co_await run_session(services, std::move(run), std::move(streams));
  // 15, 16. No MCP server outlives the run, whatever became of it.
  if (services.mcp_manager) co_await services.mcp_manager->shutdown();
  if (services.project_mcp) co_await services.project_mcp->shutdown_all();
  // Nor the code host.
  if (services.code_runtime) co_await services.code_runtime->shutdown(kCodeHostGrace);
  co_return done;
}

}  // namespace brelm::cmd
