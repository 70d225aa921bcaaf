/*
 * Turns what the turn and its tools hand over into session log appends. A sink copies the tool's
 * value into a record of its own kind and passes it to one shared helper, which turns the log's
 * refusal into a failed SinkResult. The message path has no result to return, so it reports the
 * refusal itself. Each path awaits its append, so the caller resumes only once the outcome is
 * known.
 */
#include "agent/log_sinks.h"

#include "log/log.h"
#include "persistence/session_log.h"

namespace brelm::agent {

namespace {

constexpr std::string_view kTarget = "agent_loop";

// The initializer is positional: its order has to follow the member order of GoalEntry, or values
// land in the wrong fields.
session_log::GoalEntry goal_entry(const tools::Goal& goal) {
  return session_log::GoalEntry{goal.id,          goal.revision,       goal.objective,
                                goal.phase,       goal.rounds_started, goal.max_rounds,
                                goal.blocker_reason};
}

boost::asio::awaitable<tools::SinkResult> append_record(persistence::SessionLogStore& log,
                                                        session_log::LogEntryType kind) {
  auto appended = co_await log.append(std::move(kind));
  if (!appended) co_return base::Fail(appended.error().message);
  co_return tools::SinkResult();
}

}  // namespace

boost::asio::awaitable<void> append_logged(persistence::SessionLogStore& log,
                                           protocol::Message message) {
  auto appended = co_await log.append_message(std::move(message));
  if (!appended) {
    BRELM_ERROR(kTarget, std::string(kAppendLostMessage), {{"error", appended.error().message}});
  }
}

// The coroutine starts only when awaited and holds `items` by reference, so the caller's vector
// must live until then.
boost::asio::awaitable<tools::SinkResult> SessionLogTodoSink::append(
    const std::vector<tools::TodoItem>& items) {
  session_log::TodoUpdate record;
  record.items.reserve(items.size());
  for (const tools::TodoItem& item : items) record.items.push_back({item.content, item.status});
  co_return co_await append_record(*log_, std::move(record));
}

boost::asio::awaitable<tools::SinkResult> SessionLogGoalSink::create(const tools::Goal& goal) {
  session_log::GoalCreate record{goal_entry(goal)};
  co_return co_await append_record(*log_, std::move(record));
}

boost::asio::awaitable<tools::SinkResult> SessionLogGoalSink::update(const tools::Goal& goal) {
  session_log::GoalUpdate record{goal_entry(goal)};
  co_return co_await append_record(*log_, std::move(record));
}

boost::asio::awaitable<tools::SinkResult> SessionLogPlanModeSink::append(bool active) {
  session_log::PlanMode record{active};
  co_return co_await append_record(*log_, std::move(record));
}

}  // namespace brelm::agent
