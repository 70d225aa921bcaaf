// Waiting for a child's turn: await_child, and the foreground wait of a
// one-shot spawn, whose waiter going away interrupts the child.
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <utility>

#include "agent/log_visitors.h"
#include "persistence/session_log.h"
#include "subagents/in_process_spawner.h"
#include "subagents/internal/state.h"

namespace brelm::subagents {

using internal::canonical_id;
using internal::live_key;
using internal::LogHandle;
using internal::Op;

namespace {

namespace ev = protocol::event;

// Stands for a foreground wait in progress: destroyed while armed (the
// waiting task was cancelled or dropped), it interrupts the child from a
// task of its own, so that the destruction never waits.
class ForegroundAwaitGuard {
 public:
  ForegroundAwaitGuard(asio::any_io_executor ex, async::Sender<Op> ops)
      : ex_(std::move(ex)), ops_(std::move(ops)) {}
  ForegroundAwaitGuard(const ForegroundAwaitGuard&) = delete;
  ForegroundAwaitGuard& operator=(const ForegroundAwaitGuard&) = delete;
  ~ForegroundAwaitGuard() {
    if (armed_) internal::post_interrupt(ex_, std::move(ops_));
  }
  void disarm() { armed_ = false; }

 private:
  asio::any_io_executor ex_;
  async::Sender<Op> ops_;
  bool armed_ = true;
};

// Whether the log shows the last turn it started as ended.
bool last_turn_ended(const persistence::SessionLogStore& log) {
  const agent::LatestTurns turns = agent::read_log(log, agent::latest_turns);
  return turns.started && turns.ended && *turns.ended >= *turns.started;
}

// Waits for the first turn end on `events`: its result; nullopt when the
// broadcast closed, or when events were lost and the log shows the turn
// ended (the caller reads the result from the log then).
asio::awaitable<std::optional<ChildResult>> wait_turn_end(
    async::BroadcastReceiver<internal::Event>& events, const persistence::SessionLogStore& log) {
  for (;;) {
    auto received = co_await events.recv();
    if (received.ok()) {
      if (const auto* ended = std::get_if<ev::TurnEnded>(&received->value)) {
        co_return InProcessSpawner::turn_ended_result(ended->reason, log);
      }
      continue;
    }
    if (!received.error().is_lagged()) co_return std::nullopt;  // closed
    if (last_turn_ended(log)) co_return std::nullopt;
  }
}

}  // namespace

asio::awaitable<tools::SpawnerResult<tools::SubagentOutcome>> InProcessSpawner::await_child(
    std::string agent_id) {
  const std::string key = canonical_id(agent_id);
  std::optional<async::BroadcastReceiver<internal::Event>> events;
  LogHandle log;
  {
    std::unique_lock lock(state_->children->mu);
    auto it = state_->children->map.find(key);
    if (it != state_->children->map.end()) {
      events = std::exchange(it->second.events, std::nullopt);
      log = it->second.log;
    }
  }
  const actor::ActorRegistry registry = state_->actors();
  if (!log) {
    // A live session the spawner does not hold answers from its log.
    LogHandle live = registry.get_log(live_key(registry, key));
    if (!live) co_return base::Fail(fmt::format("agent {} vanished", agent_id));
    co_return to_subagent_outcome(extract_result(*live));
  }
  if (!events) {
    // An earlier wait took the subscription made before the first turn.
    // Subscribed before the log is read, a turn that ends in between is
    // still heard.
    events = registry.subscribe(live_key(registry, key));
    if (!events || last_turn_ended(*log)) co_return to_subagent_outcome(extract_result(*log));
  }
  std::optional<ChildResult> result = co_await wait_turn_end(*events, *log);
  if (!result) result = extract_result(*log);
  co_return to_subagent_outcome(std::move(*result));
}

asio::awaitable<base::Result<ChildResult, std::string>> InProcessSpawner::await_foreground_turn(
    std::string id) {
  std::optional<async::BroadcastReceiver<internal::Event>> events;
  LogHandle log;
  std::optional<async::Sender<Op>> ops;
  {
    std::unique_lock lock(state_->children->mu);
    auto it = state_->children->map.find(id);
    if (it != state_->children->map.end()) {
      events = std::exchange(it->second.events, std::nullopt);
      log = it->second.log;
      ops = it->second.ops;
    }
  }
  if (!log) co_return base::Fail(fmt::format("agent {} vanished", id));
  const auto ex = co_await asio::this_coro::executor;
  ForegroundAwaitGuard guard(ex, std::move(*ops));
  std::optional<ChildResult> result;
  if (events) {
    std::optional<ChildResult> waited = co_await wait_turn_end(*events, *log);
    result = std::move(waited);
  }
  if (!result) result = extract_result(*log);
  guard.disarm();
  {
    std::unique_lock lock(state_->children->mu);
    auto it = state_->children->map.find(id);
    if (it != state_->children->map.end() && !it->second.last_result) {
      it->second.last_result = result->text;
    }
  }
  co_return std::move(*result);
}

}  // namespace brelm::subagents
