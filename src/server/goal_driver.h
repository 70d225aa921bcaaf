// Keeps a session's armed goal moving without a user prompt: after a turn
// of a watched session ends "completed" with nothing waiting in its display
// queue, the driver submits the next goal round, a user message restating
// the objective and the round number (goal_round_prompt). A goal that has
// used up its rounds is marked blocked instead, in the session's log first
// and then in the goal store.
//
// The driver never counts rounds (the turn loop does, through the goal
// store) and changes a goal only by a compare-and-set against the revision
// it read: when another writer wins, the driver records the goal as it now
// stands, so that the log's last goal record matches the store.
//
// watch() starts one drive task per live session (a second call while one
// runs only logs at debug); the task follows the session's events and ends
// when its actor is gone, watching the session again when a new actor
// already serves it. Sessions with a parent (subagent children), goals
// that are not "active" and goals that are not armed get no rounds.
//
// Log target "server::goal_driver". Nothing fails towards a caller:
//   warn "goal round driver: failed to append round-limit block to log" (session, error)
//   warn "goal round driver: failed to append compensating update after lost race" (session, error)
//   debug "goal round driver: event subscriber lagged, reading the log" (session, skipped)
//   debug "goal round driver: round enqueued" (session, round)
//   debug "goal round driver: watch skipped — a watcher is already live" (session)
//
// Thread-safety: watch() may be called from any thread; the check for a
// live watcher and its insertion happen under one shard lock. Each drive
// task handles one event at a time; later events wait in its receiver.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "actor/registry.h"
#include "base/result.h"
#include "base/uuid.h"
#include "tools/agent_services.h"

namespace brelm::server {

// The user message of round `round` of `goal`: six lines,
//   <goal_round>
//   Objective: <the objective as a JSON string literal>
//   Round: <round>/<max rounds>
//   (empty)
//   Continue working toward the objective ... before reporting a blocker.
//   </goal_round>
// joined by "\n", none after the last.
std::string goal_round_prompt(const tools::Goal& goal, uint64_t round);

// "round-limit: goal reached its configured limit of <max> rounds"
std::string round_limit_reason(uint64_t max_rounds);

// Where the driver writes goal updates: a goal_update record in the log
// of the session live under `session_id`.
class GoalLogResolver {
 public:
  virtual ~GoalLogResolver() = default;
  // Success, or the error text.
  virtual boost::asio::awaitable<base::Result<void, std::string>> append_update(
      std::string session_id, tools::Goal goal) = 0;
};

// Through the actor registry; "session <id> not registered" for a session
// that is not live, else the log's error text.
class RegistryGoalLogResolver final : public GoalLogResolver {
 public:
  explicit RegistryGoalLogResolver(actor::ActorRegistry registry) : registry_(std::move(registry)) {}
  boost::asio::awaitable<base::Result<void, std::string>> append_update(std::string session_id,
                                                                        tools::Goal goal) override;

 private:
  actor::ActorRegistry registry_;
};

class GoalRoundDriver {
 public:
  virtual ~GoalRoundDriver() = default;
  // Follows the session live under `session_id`; `session_key` keys its
  // goal in the goal store (server::session_uuid of the client's id).
  virtual void watch(std::string session_id, base::Uuid session_key) = 0;
};

class EventDrivenGoalRoundDriver final : public GoalRoundDriver,
                                         public std::enable_shared_from_this<EventDrivenGoalRoundDriver> {
 public:
  // Drive tasks run on `executor`; each holds the driver alive.
  static std::shared_ptr<EventDrivenGoalRoundDriver> create(
      actor::ActorRegistry registry, std::shared_ptr<tools::GoalStore> goals,
      std::shared_ptr<GoalLogResolver> resolver, boost::asio::any_io_executor executor);

  void watch(std::string session_id, base::Uuid session_key) override;

  // Whether a drive task follows the session now.
  bool watching(std::string_view session_id) const;

 private:
  EventDrivenGoalRoundDriver(actor::ActorRegistry registry, std::shared_ptr<tools::GoalStore> goals,
                             std::shared_ptr<GoalLogResolver> resolver,
                             boost::asio::any_io_executor executor);

  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, uint64_t> generations;  // session id -> its watcher
  };
  static constexpr size_t kShards = 16;

  Shard& shard_of(std::string_view session_id) const;
  // Removes the session's entry when it still belongs to `generation`.
  void forget(const std::string& session_id, uint64_t generation);
  boost::asio::awaitable<void> drive(std::string session_id, base::Uuid key,
                                     async::BroadcastReceiver<actor::Event> events,
                                     uint64_t generation);
  boost::asio::awaitable<void> round_attempt(const std::string& session_id, const base::Uuid& key);
  boost::asio::awaitable<void> round_limit(const std::string& session_id, const base::Uuid& key,
                                           const tools::Goal& cached);

  actor::ActorRegistry registry_;
  std::shared_ptr<tools::GoalStore> goals_;
  std::shared_ptr<GoalLogResolver> resolver_;
  boost::asio::any_io_executor executor_;
  mutable std::array<Shard, kShards> shards_;
  std::atomic<uint64_t> generation_{0};
};

}  // namespace brelm::server
