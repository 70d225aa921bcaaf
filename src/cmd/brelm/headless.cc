#include "cmd/brelm/headless.h"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <utility>

#include "async/task.h"
#include "async/timer.h"
#include "base/uuid.h"
#include "log/log.h"

namespace brelm::cmd {
namespace {

namespace ev = protocol::event;
constexpr const char* kTarget = "brelm::headless";
constexpr const char* kDenyReason = "headless mode: no interactive approver";
// How long a failed turn is followed for its end after the error event.
constexpr std::chrono::seconds kEndAfterError{5};
// How long tear-down waits for the turn's task once the turn has ended.
constexpr std::chrono::seconds kTurnWindDown{10};
constexpr std::chrono::seconds kJobGrace{2};

boost::asio::awaitable<void> drive_turn(std::shared_ptr<agent::TurnMachine> machine,
                                        protocol::op::Submit prompt, agent::TurnIo io) {
  co_await machine->run_turn(std::move(prompt), std::move(io));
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
      streams->err("[approval denied] " + notice->tool_name + " " + debug_json(notice->arguments) +
                   " (headless mode)\n");
    }
    const std::string id = notice->approval_id;
    if (hub.register_pending(id, notice->session_id, std::move(notice->responder))) {
      (void)hub.decide(id, tools::ApprovalResponse::deny(kDenyReason));
    }
  }
}

boost::asio::awaitable<base::Status> run_headless(app::AppServices services, HeadlessRun run,
                                                  std::shared_ptr<HeadlessStreams> streams) {
  const auto executor = co_await boost::asio::this_coro::executor;

  // 1. The automatic responder, before any session exists.
  async::JoinHandle<void> responder;
  if (services.pending_approvals) {
    auto denier = headless_deny_approvals(services.approval_hub,
                                          std::move(*services.pending_approvals), run.quiet,
                                          streams);
    responder = async::spawn(executor, std::move(denier));
    services.pending_approvals.reset();
  }

  // 2. The model override.
  const std::optional<config::ModelSelection> selection =
      model_override(run.model, run.reasoning_effort, *services.llm_registry);
  if (selection) {
    BRELM_INFO(kTarget, "headless: model override applied",
               {{"provider", selection->provider}, {"model", selection->model}});
  }

  // 3, 4. The session and its log (under an id of its own).
  const std::string session_id = "headless-" + base::Uuid::new_v4().to_string();
  std::optional<std::string> cwd;
  if (const std::string root = services.workspace_root.string(); !root.empty()) cwd = root;
  const base::Uuid log_id = base::Uuid::new_v4();
  auto created = co_await services.log_factory->create_log(log_id, cwd);
  if (!created) {
    co_return base::Fail(base::Error(created.error().message).wrap("failed to create session log"));
  }
  std::shared_ptr<persistence::SessionLogStore> log = std::move(*created);

  // 5. The turn, on the shared turn machine.
  config::Config session_config = services.config;
  session_config.session.cwd = cwd;
  session_config.security.approval_policy = config::ApprovalPolicy::kAsk;
  session_config.security.sandbox_mode = config::SandboxMode::kWorkspaceWrite;
  auto [events_tx, events] = async::unbounded_channel<ev::Event>();
  agent::TurnIo io;
  io.events = std::move(events_tx);
  io.log = log;
  io.config = std::move(session_config);
  io.take_steered = [] { return std::vector<protocol::Message>{}; };
  io.steered_waiting = [] { return false; };
  std::vector<protocol::Message> messages;
  messages.push_back(protocol::Message::create(
      protocol::Role::kUser, {protocol::message::ContentBlock::text(run.prompt)}));
  protocol::op::Submit submit{std::move(messages), selection, std::nullopt};
  auto turn_body = drive_turn(services.turn_machine, std::move(submit), std::move(io));
  async::JoinHandle<void> turn = async::spawn(executor, std::move(turn_body));

  // 11. Follow the events until the turn has ended.
  std::optional<ev::TurnEndReason> ended;
  std::optional<base::SteadyTime> error_deadline;
  auto timer = async::real_timer();
  for (;;) {
    std::optional<ev::Event> event;
    if (!error_deadline) {
      event = co_await events.recv();
    } else {
      // After an error event the turn still writes how it ended; follow it
      // briefly so that a failed turn is logged as failed.
      auto next = co_await async::with_deadline(*timer, *error_deadline, events.recv());
      if (!next) break;
      event = std::move(*next);
    }
    if (!event) break;  // the turn is gone
    print_event(*streams, *event, run.quiet);
    if (const auto* end = std::get_if<ev::TurnEnded>(&event->value)) {
      ended = end->reason;
      break;
    }
    if (std::holds_alternative<ev::StepFailed>(event->value) && !error_deadline) {
      error_deadline = timer->now() + kEndAfterError;
    }
  }
  if (!ended) BRELM_WARN(kTarget, "headless: agent shut down before turn ended");

  // 12-16. Tear-down: the turn's task, background jobs, the logs.
  auto joined = co_await async::with_deadline(*timer, timer->now() + kTurnWindDown, turn.join());
  if (!joined) turn.abort();
  const std::size_t killed = co_await services.jobs->kill_all(kJobGrace);
  if (killed > 0) {
    BRELM_INFO("brelm", "shutdown: killed running background jobs",
               {{"killed", static_cast<uint64_t>(killed)}});
  }
  services.turn_machine->purge_session(log_id.to_string());
  co_await services.log_factory->flush_all();

  if (!ended) {
    co_return base::Fail(base::Error("turn ended: the session shut down before its turn ended"));
  }
  if (ended->kind == ev::TurnEndReason::Kind::kError ||
      ended->kind == ev::TurnEndReason::Kind::kRefused) {
    co_return base::Fail(base::Error("turn ended: " + std::string(ended->text())));
  }
  co_return base::Status{};
}

}  // namespace brelm::cmd
