#include "actor/session.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/task.h"
#include "config/config.h"
#include "derive/projections.h"
#include "log/log.h"
#include "persistence/session_log.h"
#include "protocol/session_channels.h"

namespace brelm::actor {

namespace asio = boost::asio;
namespace ev = protocol::event;
namespace op = protocol::op;
using turn_runner::EventSender;
using turn_runner::Inbox;
using turn_runner::TurnRunner;

std::string_view ActorError::message() const {
  switch (kind) {
    case Kind::kShutDown: return "agent shut down";
    case Kind::kAlreadyExists: return "session already exists";
    case Kind::kNotFound: return "session not found";
  }
  return "";
}

namespace {

std::atomic<std::size_t> live_loops{0};
std::atomic<std::size_t> live_bridges{0};

// Counts itself in `count` while it lives.
class LiveCount {
 public:
  explicit LiveCount(std::atomic<std::size_t>& count) : count_(&count) { count_->fetch_add(1); }
  LiveCount(const LiveCount&) = delete;
  LiveCount& operator=(const LiveCount&) = delete;
  ~LiveCount() { count_->fetch_sub(1); }

 private:
  std::atomic<std::size_t>* count_;
};

constexpr std::chrono::seconds kStopWait{5};
constexpr size_t kTurnDoneCapacity = 8;
constexpr size_t kTurnTailScan = 20;

// A turn task's notice to its loop that it has ended.
enum class InternalOp : uint8_t { kTurnFinished };

// What the last records say about `turn`: closed by a turn_end, and the
// turn_completing flag of its newest step_end.
struct TurnTail {
  bool ended = false;
  std::optional<bool> completing;
};

TurnTail scan_turn_tail(const persistence::SessionLogStore& log, uint64_t turn) {
  TurnTail tail;
  log.read_entries([&](const std::vector<persistence::LogEntry>& entries) {
    bool step_seen = false;
    size_t scanned = 0;
    for (auto it = entries.rbegin(); it != entries.rend() && scanned < kTurnTailScan;
         ++it, ++scanned) {
      if (const auto* end = std::get_if<session_log::TurnEnd>(&it->kind)) {
        if (end->turn == turn) tail.ended = true;
      } else if (const auto* step = std::get_if<session_log::StepEnd>(&it->kind)) {
        if (step->turn == turn && !step_seen) {
          step_seen = true;
          tail.completing = step->turn_completing;
        }
      }
    }
  });
  return tail;
}

ev::Event turn_ended(uint64_t turn, ev::TurnEndReason::Kind kind, std::string error = {}) {
  return ev::Event{ev::TurnEnded{turn, ev::TurnEndReason{kind, std::move(error)}}};
}

std::string panic_text(const std::exception_ptr& panic) {
  try {
    std::rethrow_exception(panic);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "turn panicked with a non-string payload";
}

// Ends the turn an escaped exception broke off, unless the engine had
// closed it already.
asio::awaitable<void> close_panicked_turn(std::string text, SessionLogHandle log,
                                          EventSender events) {
  std::string session = log->session_id().to_string();
  BRELM_ERROR("actor", "turn task panicked: " + text, {{"session", session}});
  const uint64_t turn = log->current_turn();
  if (scan_turn_tail(*log, turn).ended) co_return;
  std::string reason = "error";
  (void)co_await log->end_turn(std::move(reason));
  ev::Event ended = turn_ended(turn, ev::TurnEndReason::Kind::kError, std::move(text));
  (void)events.send(std::move(ended));
}

asio::awaitable<void> turn_task(std::shared_ptr<TurnRunner> runner, op::Submit prompt,
                                EventSender events, SessionLogHandle log, config::Config config,
                                Inbox inbox, async::Sender<InternalOp> done,
                                std::shared_ptr<std::atomic<bool>> stopped) {
  std::exception_ptr panic;
  try {
    co_await runner->run_turn(std::move(prompt), events, log, std::move(config),
                              std::move(inbox));
  } catch (...) {
    panic = std::current_exception();
  }
  // A stopped turn is closed by whoever stopped it, and its loop no longer
  // waits for it.
  if (stopped->load()) co_return;
  if (panic) co_await close_panicked_turn(panic_text(panic), log, events);
  (void)co_await done.send(InternalOp::kTurnFinished);
}

// Holds the runner while its title task runs.
asio::awaitable<void> refresh_title(std::shared_ptr<TurnRunner> runner, EventSender events,
                                    SessionLogHandle log) {
  co_await runner->refresh_session_title(std::move(events), std::move(log));
}

bool promoted(const protocol::Message& m) {
  if (m.rpc_id) return true;
  if (!m.source) return false;
  const auto& v = m.source->value;
  return std::holds_alternative<protocol::source::JobNotice>(v) ||
         std::holds_alternative<protocol::source::SubagentSettled>(v) ||
         std::holds_alternative<protocol::source::AgentMessage>(v);
}

// The loop's state; owned by the loop task.
class Actor {
 public:
  Actor(asio::any_io_executor ex, async::Receiver<Op> ops, EventSender events, async::WatchSender<Status> status,
        SessionLogHandle log, config::Config config, std::shared_ptr<TurnRunner> runner,
        Inbox inbox, DisplayQueue queue, ModelSelectionSlot model_selection,
        std::shared_ptr<async::Timer> timer)
      : ex_(std::move(ex)),
        ops_(std::move(ops)),
        events_(std::move(events)),
        status_(std::move(status)),
        log_(std::move(log)),
        config_(std::move(config)),
        runner_(std::move(runner)),
        inbox_(std::move(inbox)),
        queue_(std::move(queue)),
        model_selection_(std::move(model_selection)),
        timer_(std::move(timer)) {
    auto [tx, rx] = async::channel<InternalOp>(kTurnDoneCapacity);
    done_tx_ = std::move(tx);
    done_rx_ = std::move(rx);
  }

  asio::awaitable<void> run() {
    for (;;) {
      Next next = co_await wait_for_work();
      if (next.turn_finished) co_await finish_turn();
      if (next.op) {
        if (!*next.op) break;  // every sender is gone
        if (!co_await handle_op(std::move(**next.op))) break;
      }
    }
    // Dropping the state detaches a running turn: it runs on to its end.
  }

 private:
  struct Next {
    std::optional<std::optional<Op>> op;  // set when an operation (or the end) came
    bool turn_finished = false;
  };
  struct TurnSlot {
    async::JoinHandle<void> task;
    std::shared_ptr<std::atomic<bool>> stopped;
  };

  // The next operation, or a running turn's end. Both receives take
  // nothing when cancelled and the race keeps every result, so an
  // operation that arrives together with the turn's end is not lost.
  asio::awaitable<Next> wait_for_work() {
    if (!turn_) {
      std::optional<Op> o = co_await ops_.recv();
      co_return Next{std::move(o), false};
    }
    Next next;
    std::optional<std::optional<InternalOp>> done;
    asio::awaitable<void> next_op = async::keep_result(ops_.recv(), next.op);
    asio::awaitable<void> turn_end = async::keep_result(done_rx_.recv(), done);
    (void)co_await async::race(std::move(next_op), std::move(turn_end));
    next.turn_finished = done && done->has_value();
    co_return next;
  }

  // The running turn has ended: join it, then start what waits.
  asio::awaitable<void> finish_turn() {
    std::optional<TurnSlot> slot = std::exchange(turn_, std::nullopt);
    if (slot) (void)co_await slot->task.join();
    publish(Status::kIdle);
    // Prompts held since an interrupt wait for the user's send.
    std::vector<protocol::Message> claimed = inbox_.claim_ready_turn();
    if (claimed.empty()) claimed = inbox_.take_next_steps();
    if (claimed.empty()) co_return;
    remove_claimed_from_display_queue(queue_, claimed);
    publish(Status::kRunning);
    start_turn(op::Submit{std::move(claimed), model_selection_.get(), std::nullopt});
  }

  // Performs one operation; false when the loop is to end.
  asio::awaitable<bool> handle_op(Op o) {
    if (auto* submit = std::get_if<op::Submit>(&o.value)) {
      if (turn_ || submit->wait) {
        inbox_.push_next_turn_group(std::move(submit->messages), submit->wait);
      } else {
        start_now(std::move(submit->messages), std::move(submit->model_selection),
                  std::move(submit->client_time_zone), submit->leaves_waiting);
      }
    } else if (auto* steer = std::get_if<op::Steer>(&o.value)) {
      if (turn_) {
        inbox_.push_next_step(std::move(steer->message));
      } else if (promoted(steer->message)) {
        std::vector<protocol::Message> one;
        one.push_back(std::move(steer->message));
        start_now(std::move(one), std::nullopt, std::nullopt, false);
      } else {
        BRELM_DEBUG("actor",
                    "steer dropped: no active turn (turn ended between status check and delivery)");
      }
    } else if (auto* inject = std::get_if<op::Inject>(&o.value)) {
      if (turn_) {
        std::vector<protocol::message::ContentBlock> content;
        content.push_back(protocol::message::ContentBlock::text(std::move(inject->text)));
        inbox_.push_next_step(protocol::Message::create(protocol::Role::kUser, std::move(content)));
      } else {
        BRELM_DEBUG("actor",
                    "inject dropped: no active turn (turn ended between status check and delivery)");
      }
    } else if (std::holds_alternative<op::Cancel>(o.value)) {
      if (turn_) {
        co_await stop_turn();
        publish(Status::kIdle);
        hold_queue();
      }
    } else if (std::holds_alternative<op::Shutdown>(o.value)) {
      if (turn_) co_await stop_turn();
      publish(Status::kShutdown);
      co_return false;
    } else if (std::holds_alternative<op::RefreshTitle>(o.value)) {
      async::spawn(ex_, refresh_title(runner_, events_, log_));  // detached
    } else if (std::holds_alternative<op::AbortTitle>(o.value)) {
      runner_->abort_session_title(log_->session_id().to_string());
    } else if (auto* update = std::get_if<op::UpdateConfig>(&o.value)) {
      if (update->agent_mode) config_.security.agent_mode = *update->agent_mode;
      if (update->approval_policy) config_.security.approval_policy = *update->approval_policy;
      if (update->tool_mode) config_.code_mode.tool_mode = *update->tool_mode;
      if (update->sandbox_mode) config_.security.sandbox_mode = *update->sandbox_mode;
    }
    co_return true;
  }

  // Starts a turn with every queued group (but held ones when
  // `leaves_waiting`) followed by `messages`; none when that is nothing.
  void start_now(std::vector<protocol::Message> messages, std::optional<ModelSelection> model,
                 std::optional<std::string> time_zone, bool leaves_waiting) {
    std::vector<protocol::Message> input = leaves_waiting ? inbox_.claim_ready_turn() : inbox_.claim_next_turn();
    input.reserve(input.size() + messages.size());
    for (auto& m : messages) input.push_back(std::move(m));
    // A waiting prompt sent and then removed before this: nothing to run.
    if (input.empty()) return;
    remove_claimed_from_display_queue(queue_, input);
    publish(Status::kRunning);
    if (!model) model = model_selection_.get();
    start_turn(op::Submit{std::move(input), std::move(model), std::move(time_zone)});
  }

  void start_turn(op::Submit prompt) {
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    async::JoinHandle<void> task = async::spawn(
        ex_, turn_task(runner_, std::move(prompt), events_, log_, config_, inbox_, done_tx_, stopped));
    turn_.emplace(TurnSlot{std::move(task), std::move(stopped)});
  }

  // Aborts the running turn, waits for its end at most kStopWait, closes
  // it in the log and forgets any end notice it sent.
  asio::awaitable<void> stop_turn() {
    std::optional<TurnSlot> slot = std::exchange(turn_, std::nullopt);
    slot->stopped->store(true);
    slot->task.abort();
    const base::SteadyTime deadline = timer_->now() + kStopWait;
    asio::awaitable<async::JoinResult<void>> join = slot->task.join();
    (void)co_await async::with_deadline(*timer_, deadline, std::move(join));
    co_await turn_outcome_report(log_, events_);
    while (done_rx_.try_recv().ok()) {
    }
  }

  // The turn was interrupted: what was queued behind it waits for the
  // user, each prompt sent by them (queue "send") as a turn of its own.
  void hold_queue() {
    if (!inbox_.hold_all()) return;
    (void)queue_.hold_all();
    (void)events_.send(ev::Event{ev::QueueChanged{queue_.items()}});
  }

  // A status with no receiver left is not stored; that is fine.
  void publish(Status s) { (void)status_.send(s); }

 private:
  asio::any_io_executor ex_;  // where turn and title tasks start
  async::Receiver<Op> ops_;
  EventSender events_;
  async::WatchSender<Status> status_;
  SessionLogHandle log_;
  config::Config config_;
  std::shared_ptr<TurnRunner> runner_;
  Inbox inbox_;
  DisplayQueue queue_;
  ModelSelectionSlot model_selection_;
  std::shared_ptr<async::Timer> timer_;
  std::optional<TurnSlot> turn_;
  async::Sender<InternalOp> done_tx_;
  async::Receiver<InternalOp> done_rx_;
  LiveCount live_{live_loops};
};

asio::awaitable<void> submission_loop(std::unique_ptr<Actor> actor) { co_await actor->run(); }

// Takes each event of the ordered path to the stream buffer, which sends
// it on to the followers, until every sender of ordered events is gone.
asio::awaitable<void> event_bridge(async::Receiver<Event> in, async::BroadcastSender<Event> out,
                                   AssistantStreamBuffer buffer) {
  LiveCount live(live_bridges);
  while (std::optional<Event> e = co_await in.recv()) buffer.publish(std::move(*e), out);
}

// Builds the channels and shared state and starts the two tasks.
ActorHandles spawn_session_actor(const asio::any_io_executor& ex, config::Config config,
                                 std::shared_ptr<TurnRunner> runner, SessionLogHandle log,
                                 DisplayQueue queue, std::shared_ptr<async::Timer> timer) {
  protocol::SessionChannels ch = protocol::make_session_channels();
  AssistantStreamBuffer buffer;
  async::spawn(ex, event_bridge(std::move(ch.events_in_rx), ch.events, buffer));
  Inbox inbox;
  std::optional<ModelSelection> restored;
  log->read_entries([&](const std::vector<persistence::LogEntry>& entries) {
    restored = derive::last_model_selection(entries);
  });
  ModelSelectionSlot model_selection(std::move(restored));
  ActorHandles handles{ch.ops, ch.status_rx, ch.events, ch.events_in, buffer, model_selection,
                       inbox};
  auto actor = std::make_unique<Actor>(ex, std::move(ch.ops_rx), std::move(ch.events_in),
                                       std::move(ch.status), std::move(log), std::move(config),
                                       std::move(runner), std::move(inbox), std::move(queue),
                                       std::move(model_selection), std::move(timer));
  async::spawn(ex, submission_loop(std::move(actor)));
  return handles;
}

}  // namespace

LiveActorTasks live_actor_tasks() { return {live_loops.load(), live_bridges.load()}; }

asio::awaitable<void> turn_outcome_report(const SessionLogHandle& log, const EventSender& events) {
  const uint64_t turn = log->current_turn();
  if (turn == 0) co_return;  // no turn was ever started
  TurnTail tail = scan_turn_tail(*log, turn);
  if (tail.ended) co_return;
  const bool completed = tail.completing.value_or(false);
  std::string reason = completed ? "completed" : "interrupted";
  (void)co_await log->end_turn(std::move(reason));
  ev::Event ended = turn_ended(
      turn, completed ? ev::TurnEndReason::Kind::kCompleted : ev::TurnEndReason::Kind::kInterrupted);
  (void)EventSender(events).send(std::move(ended));
}

bool close_cut_turn(persistence::SessionLogStore& log) {
  std::optional<uint64_t> open;
  std::optional<bool> completing;
  std::vector<std::string> approvals, questions;  // waiting, in log order
  bool compacting = false;
  log.read_entries([&](const std::vector<persistence::LogEntry>& entries) {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (std::holds_alternative<session_log::TurnEnd>(it->kind)) break;
      if (const auto* step = std::get_if<session_log::StepEnd>(&it->kind)) {
        if (!completing) completing = step->turn_completing.value_or(false);
      } else if (const auto* start = std::get_if<session_log::TurnStart>(&it->kind)) {
        open = start->turn;
        break;
      }
    }
    std::set<std::string> settled_approvals, settled_questions;
    for (const persistence::LogEntry& e : entries) {
      if (const auto* a = std::get_if<session_log::ApprovalRequest>(&e.kind)) {
        approvals.push_back(a->approval_id);
      } else if (const auto* as = std::get_if<session_log::ApprovalRequestSettled>(&e.kind)) {
        settled_approvals.insert(as->approval_id);
      } else if (const auto* q = std::get_if<session_log::UserQuestion>(&e.kind)) {
        questions.push_back(q->question_id);
      } else if (const auto* qs = std::get_if<session_log::UserQuestionSettled>(&e.kind)) {
        settled_questions.insert(qs->question_id);
      } else if (std::holds_alternative<session_log::CompactionStart>(e.kind)) {
        compacting = true;
      } else if (std::holds_alternative<session_log::CompactionEnd>(e.kind)) {
        compacting = false;
      }
    }
    std::erase_if(approvals, [&](const std::string& id) { return settled_approvals.contains(id); });
    std::erase_if(questions, [&](const std::string& id) { return settled_questions.contains(id); });
  });
  for (std::string& id : approvals) {
    (void)log.append_best_effort(session_log::ApprovalRequestSettled{std::move(id), "cancelled"});
  }
  for (std::string& id : questions) {
    (void)log.append_best_effort(session_log::UserQuestionSettled{std::move(id), "cancelled"});
  }
  if (compacting) (void)log.append_best_effort(session_log::CompactionEnd{0, "interrupted"});
  if (!open) return false;
  const bool completed = completing.value_or(false);
  (void)log.append_best_effort(
      session_log::TurnEnd{*open, completed ? "completed" : "interrupted", true});
  return true;
}

asio::awaitable<base::Result<ActorHandles, ActorError>> session_create(
    ActorRegistry& registry, config::Config config, std::string session_id,
    SessionMetadata metadata, std::shared_ptr<TurnRunner> runner, SessionLogHandle log) {
  using R = base::Result<ActorHandles, ActorError>;
  const ActorError exists{ActorError::Kind::kAlreadyExists};
  std::string log_id = log ? log->session_id().to_string() : std::string();
  if (registry.contains(session_id) || (!log_id.empty() && registry.key_of_log(log_id))) {
    co_return R(base::Fail(exists));
  }
  auto ex = co_await asio::this_coro::executor;
  // A log that already held turns is a session made live again.
  SessionLogHandle resumed = log && log->current_turn() > 0 ? log : nullptr;
  auto entry = std::make_shared<AgentEntry>();
  entry->handles = spawn_session_actor(ex, std::move(config), std::move(runner), log, entry->queue,
                                       registry.timer());
  ActorHandles handles = entry->handles;
  entry->log = std::move(log);
  entry->log_id = std::move(log_id);
  entry->metadata = std::move(metadata);
  // The loser of a race drops its entry and handles here; its loop and
  // bridge then end for want of senders. The winner owns the log before
  // anyone can reach its actor: a turn the log left open is dead then.
  std::function<void()> claim;
  if (resumed) claim = [store = resumed.get()] { (void)close_cut_turn(*store); };
  if (!registry.insert_if_absent(std::move(session_id), std::move(entry), claim)) {
    co_return R(base::Fail(exists));
  }
  if (resumed) registry.on_resume(ex, resumed);
  registry.broadcast_session_list();
  co_return R(std::move(handles));
}

}  // namespace brelm::actor
