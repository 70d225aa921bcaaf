// The turn's writes that must not end it, and the tools' log sinks.
//
// append_logged writes one of the turn's own messages (the human prompt
// messages, tool results, advisories) to the session log; a refused append
// costs that message, not the turn: it logs one error line and returns.
//
// The three sinks record the changes the todo, goal and plan-mode tools
// make, each as a record of its own kind (todo_update, goal_create and
// goal_update, plan_mode). The turn machine builds them over the turn's log
// for each step and puts them into the step's ToolContext (todo_sink,
// goal_sink, plan_mode_sink). A sink never logs: a refused append comes
// back to the tool as the log error's text.
//
// Thread-safety: as the log's append; records from concurrent calls reach
// the log in the order its writer receives them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "protocol/message.h"
#include "tools/agent_services.h"

namespace brelm::persistence {
class SessionLogStore;  // session_log.h
}

namespace brelm::agent {

// The log line of a lost message (target "agent_loop").
inline constexpr std::string_view kAppendLostMessage =
    "session log append failed \u2014 message lost (M13)";

// Appends `message`; on failure logs kAppendLostMessage with the field
// `error` and returns normally. Announcing the message is the caller's.
boost::asio::awaitable<void> append_logged(persistence::SessionLogStore& log,
                                           protocol::Message message);

class SessionLogTodoSink final : public tools::TodoLogSink {
 public:
  explicit SessionLogTodoSink(std::shared_ptr<persistence::SessionLogStore> log)
      : log_(std::move(log)) {}
  boost::asio::awaitable<tools::SinkResult> append(
      const std::vector<tools::TodoItem>& items) override;

 private:
  std::shared_ptr<persistence::SessionLogStore> log_;
};

class SessionLogGoalSink final : public tools::GoalLogSink {
 public:
  explicit SessionLogGoalSink(std::shared_ptr<persistence::SessionLogStore> log)
      : log_(std::move(log)) {}
  boost::asio::awaitable<tools::SinkResult> create(const tools::Goal& goal) override;
  boost::asio::awaitable<tools::SinkResult> update(const tools::Goal& goal) override;

 private:
  std::shared_ptr<persistence::SessionLogStore> log_;
};

class SessionLogPlanModeSink final : public tools::PlanModeLogSink {
 public:
  explicit SessionLogPlanModeSink(std::shared_ptr<persistence::SessionLogStore> log)
      : log_(std::move(log)) {}
  boost::asio::awaitable<tools::SinkResult> append(bool active) override;

 private:
  std::shared_ptr<persistence::SessionLogStore> log_;
};

}  // namespace brelm::agent
