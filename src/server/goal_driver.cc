/*
 * Turns the end of a completed turn into the next goal round of the same session. watch() claims
 * the session in a sharded map, subscribes to its events and spawns drive(), which waits for turn
 * ends and calls round_attempt() for each new one. round_attempt() either submits a prompt to the
 * session's actor or, when the rounds are used up, calls round_limit() to block the goal in the
 * log and then in the store. The registry and the goal store are asked afresh at each step,
 * because other writers may change them while a coroutine is suspended.
 */
#include "server/goal_driver.h"

#include <fmt/format.h>

#include "agent/log_sinks.h"
#include "async/task.h"
#include "base/json_string.h"
#include "log/log.h"
#include "persistence/session_log.h"
#include "protocol/message.h"
#include "protocol/session.h"

namespace brelm::server {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kGoalTarget = "server::goal_driver";

constexpr std::string_view kRoundInstructions =
    "Continue working toward the objective in this same session. Treat the current workspace, "
    "tool results, and durable session state as authoritative; inspect them instead of assuming "
    "earlier narration is still current. Make concrete progress and verify the result. Before "
    "claiming completion, gather evidence that the whole objective is achieved, read the current "
    "goal, and mark it complete. If work remains, leave the goal active for the next round. "
    "Follow the configured goal-tool policy before reporting a blocker.";

// The turn a completed turn's end event closes.
std::optional<uint64_t> completed_turn_end(const actor::Event& e) {
  const auto* ended = std::get_if<protocol::event::TurnEnded>(&e.value);
  if (ended == nullptr || ended->reason.kind != protocol::event::TurnEndReason::Kind::kCompleted) {
    return std::nullopt;
  }
  return ended->turn;
}

// The session's newest turn when the log holds its completed end, and no
// later turn has started since.
std::optional<uint64_t> completed_last_turn(const persistence::SessionLogStore& log) {
  // Read before the entries, so the end found below counts only if it belongs to this very turn.
  const uint64_t turn = log.current_turn();
  bool completed = false;
  log.read_entries([&](const std::vector<persistence::LogEntry>& entries) {
    // Searches from the newest entry and stops at the first turn boundary. For start 1, end 1,
    // start 2 it meets start 2 first and reports nothing, since a turn is running.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (const auto* end = std::get_if<session_log::TurnEnd>(&it->kind)) {
        completed = end->turn == turn && end->reason == "completed";
        return;
      }
      if (std::holds_alternative<session_log::TurnStart>(it->kind)) return;
    }
  });
  // Turn number 0 is never reported, even if an end record carries it.
  if (!completed || turn == 0) return std::nullopt;
  return turn;
}

}  // namespace

std::string goal_round_prompt(const tools::Goal& goal, uint64_t round) {
  std::string out = "<goal_round>\nObjective: ";
  // Writing the objective as a JSON string keeps it on one line: its newlines and quotes are
  // escaped, so they cannot break up the layout of the prompt.
  base::append_json_string(out, goal.objective);
  out += fmt::format("\nRound: {}/{}\n\n", round, goal.max_rounds);
  out += kRoundInstructions;
  out += "\n</goal_round>";
  return out;
}

std::string round_limit_reason(uint64_t max_rounds) {
  return fmt::format("round-limit: goal reached its configured limit of {} rounds", max_rounds);
}

asio::awaitable<base::Result<void, std::string>> RegistryGoalLogResolver::append_update(
    std::string session_id, tools::Goal goal) {
  // Looked up on each call, so the record goes to the log registered under the id at this moment,
  // which may belong to a newer actor than the one the caller followed.
  auto log = registry_.get_log(session_id);
  if (!log) co_return base::Fail(fmt::format("session {} not registered", session_id));
  agent::SessionLogGoalSink sink(std::move(log));
  tools::SinkResult written = co_await sink.update(goal);
  co_return written;
}

// ---- the driver -------------------------------------------------------------------

EventDrivenGoalRoundDriver::EventDrivenGoalRoundDriver(actor::ActorRegistry registry,
                                                       std::shared_ptr<tools::GoalStore> goals,
                                                       std::shared_ptr<GoalLogResolver> resolver,
                                                       asio::any_io_executor executor)
    : registry_(std::move(registry)),
      goals_(std::move(goals)),
      resolver_(std::move(resolver)),
      executor_(std::move(executor)) {}

std::shared_ptr<EventDrivenGoalRoundDriver> EventDrivenGoalRoundDriver::create(
    actor::ActorRegistry registry, std::shared_ptr<tools::GoalStore> goals,
    std::shared_ptr<GoalLogResolver> resolver, asio::any_io_executor executor) {
  // The constructor is private, which rules out make_shared. The object has to be owned by a
  // shared_ptr because watch() and drive() call shared_from_this().
  return std::shared_ptr<EventDrivenGoalRoundDriver>(new EventDrivenGoalRoundDriver(
      std::move(registry), std::move(goals), std::move(resolver), std::move(executor)));
}

EventDrivenGoalRoundDriver::Shard& EventDrivenGoalRoundDriver::shard_of(
    std::string_view session_id) const {
  // The same id always maps to the same shard, so one lock is enough to guard a session's entry.
  return shards_[std::hash<std::string_view>{}(session_id) % kShards];
}

bool EventDrivenGoalRoundDriver::watching(std::string_view session_id) const {
  Shard& shard = shard_of(session_id);
  std::lock_guard lock(shard.mu);
  return shard.generations.count(std::string(session_id)) != 0;
}

void EventDrivenGoalRoundDriver::forget(const std::string& session_id, uint64_t generation) {
  Shard& shard = shard_of(session_id);
  std::lock_guard lock(shard.mu);
  auto it = shard.generations.find(session_id);
  // The number check lets a task remove only the entry it was started with, never one that another
  // watch() call put in.
  if (it != shard.generations.end() && it->second == generation) shard.generations.erase(it);
}

void EventDrivenGoalRoundDriver::watch(std::string session_id, base::Uuid session_key) {
  // Needs only to be unique; a call that is skipped below uses up a number without harm.
  const uint64_t generation = generation_.fetch_add(1);
  {
    Shard& shard = shard_of(session_id);
    std::lock_guard lock(shard.mu);
    if (shard.generations.count(session_id) != 0) {
      BRELM_DEBUG(kGoalTarget, "goal round driver: watch skipped \u2014 a watcher is already live",
                  {{"session", session_id}});
      return;
    }
    // Claimed before subscribing, so of two simultaneous calls only one goes on. The lock ends
    // with this block because forget() takes the same non-recursive mutex.
    shard.generations.emplace(session_id, generation);
  }
  auto events = registry_.subscribe(session_id);
  if (!events) {
    // Without a subscription no task will run, so the claim is given back; otherwise later calls
    // for this session would all be skipped.
    forget(session_id, generation);
    return;
  }
  async::spawn(executor_, shared_from_this()->drive(session_id, session_key, std::move(*events),
                                                    generation));
}

asio::awaitable<void> EventDrivenGoalRoundDriver::drive(std::string session_id, base::Uuid key,
                                                        async::BroadcastReceiver<actor::Event> events,
                                                        uint64_t generation) {
  // The task keeps the driver alive while it follows the session.
  const std::shared_ptr<EventDrivenGoalRoundDriver> self = shared_from_this();
  // The last turn whose completed end this task acted on: a turn's end is
  // acted on once, whether its event came or the log told of it.
  std::optional<uint64_t> acted_on;
  for (;;) {
    auto next = co_await events.recv();
    std::optional<uint64_t> ended;
    if (!next) {
      if (!next.error().is_lagged()) break;  // the actor is gone
      // A turn streaming at full speed outruns a subscriber that was not
      // scheduled; the events it skipped may hold the turn's end, which
      // the log has (it is written before it is announced).
      BRELM_DEBUG(kGoalTarget, "goal round driver: event subscriber lagged, reading the log",
                  {{"session", session_id}, {"skipped", next.error().skipped}});
      // With no log registered, `ended` stays empty and the loop goes back to waiting.
      const actor::SessionLogHandle log = registry_.get_log(session_id);
      if (log) ended = completed_last_turn(*log);
    } else {
      ended = completed_turn_end(*next);
    }
    // Turn numbers grow, so anything up to the last one handled is old. If the log told of turn 7
    // after a lag, the event for turn 7 may still be in the receiver and is dropped here.
    if (!ended || (acted_on && *ended <= *acted_on)) continue;
    // Set before the queue is looked at: an end that finds a waiting prompt is used up, and the
    // next round is considered when a later turn completes.
    acted_on = ended;
    const auto queue = registry_.get_queue(session_id);
    if (queue && !queue->empty()) continue;
    // Awaited rather than spawned, so two attempts for one session never overlap within this task.
    co_await round_attempt(session_id, key);
  }
  // Has to come before the watch() below, which would otherwise find this task's own entry and
  // skip.
  forget(session_id, generation);
  // A new actor may already serve the session: follow it (a newer watcher
  // that holds the entry makes this a no-op).
  if (registry_.contains(session_id)) watch(session_id, key);
}

asio::awaitable<void> EventDrivenGoalRoundDriver::round_attempt(const std::string& session_id,
                                                               const base::Uuid& key) {
  const auto metadata = registry_.get_metadata(session_id);
  if (!metadata || metadata->parent_session) co_return;
  const std::optional<tools::Goal> goal = goals_->get_active(key);
  if (!goal || !goals_->is_armed(key)) co_return;
  // Also holds for a limit of zero and for a count beyond the limit, such as 6 of 5.
  if (goal->rounds_started >= goal->max_rounds) {
    co_await round_limit(session_id, key, *goal);
    co_return;
  }
  // With 2 rounds started this is round 3. The number travels in the prompt and its source; the
  // store's count is not touched here.
  const uint64_t round = goal->rounds_started + 1;
  protocol::Message message = protocol::Message::create(
      protocol::Role::kUser, {protocol::message::ContentBlock::text(goal_round_prompt(*goal, round))});
  // Ties the message to the goal's id, revision and round, so a reader need not parse the prompt
  // text.
  message.source = protocol::source::MessageSource(
      protocol::source::Goal{goal->id.to_string(), goal->revision, round});
  std::vector<protocol::Message> messages;
  messages.push_back(std::move(message));
  protocol::op::Op op{protocol::op::Submit{std::move(messages), std::nullopt, std::nullopt}};
  auto sender = registry_.get_op(session_id);
  if (!sender) co_return;
  auto sent = co_await sender->send(std::move(op));
  if (sent) {
    BRELM_DEBUG(kGoalTarget, "goal round driver: round enqueued",
                {{"session", session_id}, {"round", round}});
  }
}

asio::awaitable<void> EventDrivenGoalRoundDriver::round_limit(const std::string& session_id,
                                                              const base::Uuid& key,
                                                              const tools::Goal& cached) {
  // Checks again that the goal is still active at the revision the caller saw; if not, nothing is
  // written.
  const std::optional<tools::Goal> current = goals_->get_active(key);
  if (!current || current->revision != cached.revision) co_return;
  tools::Goal blocked = cached;
  blocked.phase = "blocked";
  blocked.blocker_reason = round_limit_reason(cached.max_rounds);
  // The next revision marks the block as newer than what was read: a goal at 4 is blocked at 5.
  blocked.revision = cached.revision + 1;
  std::string session = session_id;
  // The append takes its goal by value, and `blocked` is needed afterwards for the store, so a
  // copy is handed over.
  tools::Goal record = blocked;
  auto logged = co_await resolver_->append_update(std::move(session), std::move(record));
  if (!logged) {
    BRELM_WARN(kGoalTarget, "goal round driver: failed to append round-limit block to log",
               {{"session", session_id}, {"error", logged.error()}});
    // The store is still unchanged here, so the goal stays active and the next completed turn
    // tries the block again.
    co_return;
  }
  // Succeeds only if the store still holds the revision that was read, so an edit made during the
  // append is not overwritten.
  if (goals_->compare_and_set(key, cached.revision, std::move(blocked))) co_return;
  // Another writer won: the log's last goal record must be the goal as it
  // now stands.
  std::optional<tools::Goal> now = goals_->get_active(key);
  if (!now) co_return;
  std::string again = session_id;
  // For example, the block was logged as revision 5 while another writer brought the store to 9:
  // this adds 9 after it.
  auto compensated = co_await resolver_->append_update(std::move(again), std::move(*now));
  if (!compensated) {
    BRELM_WARN(kGoalTarget, "goal round driver: failed to append compensating update after lost race",
               {{"session", session_id}, {"error", compensated.error()}});
  }
}

}  // namespace brelm::server
