// A session's long-running goal: the store that keeps the goal of every
// live session and which sessions are armed for automatic continuation,
// and the three tools through which the model reads and changes it.
//
// Authority: a direct human top-level turn may do everything; subagents and
// automated continuations may only complete a goal, or block it once it
// has started the store's minimum of rounds. Their other attempts get a
// refusal result (not an error) that the model reads. Every accepted change
// is written to the session log through the call's goal sink before it is
// stored; a change the log refused is not stored.
#pragma once

#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "agent_tools/agent_tool.h"
#include "tools/agent_services.h"

namespace brelm::agent_tools {

// The process-wide goal store. Its two locks (goals, armed sessions) are
// never held together and never across a suspension.
class InMemoryGoalStore final : public tools::GoalStore {
 public:
  explicit InMemoryGoalStore(std::uint64_t blocked_min_rounds)
      : blocked_min_rounds_(blocked_min_rounds) {}

  std::uint64_t blocked_min_rounds() const override { return blocked_min_rounds_; }
  std::optional<tools::Goal> get(const base::Uuid& session) const override;
  std::optional<tools::Goal> get_active(const base::Uuid& session) const override;
  void set(const base::Uuid& session, std::optional<tools::Goal> goal) override;
  bool compare_and_set(const base::Uuid& session, std::uint64_t expected_revision,
                       tools::Goal goal) override;
  bool increment_rounds(const base::Uuid& session) override;
  void arm(const base::Uuid& session) override;
  void disarm(const base::Uuid& session) override;
  bool is_armed(const base::Uuid& session) const override;
  void clear(const base::Uuid& session) override;

 private:
  const std::uint64_t blocked_min_rounds_;
  mutable std::shared_mutex goals_mu_;
  std::unordered_map<base::Uuid, tools::Goal> goals_;
  mutable std::shared_mutex armed_mu_;
  std::unordered_set<base::Uuid> armed_;
};

// The goal as the tools show it: its fields, "activation" ("armed" or
// "disarmed") and "blocker_reason" only when it has one.
json::Value goal_json(const tools::Goal& goal, bool armed);

// What the three tools share: the store.
class GoalTool : public AgentTool {
 public:
  GoalTool(std::string_view name, Traits traits, std::shared_ptr<tools::GoalStore> store)
      : AgentTool(name, traits), store_(std::move(store)) {}

 protected:
  std::shared_ptr<tools::GoalStore> store_;
};

class GetGoalTool final : public GoalTool {
 public:
  explicit GetGoalTool(std::shared_ptr<tools::GoalStore> store)
      : GoalTool("get_goal", {.parallel = true}, std::move(store)) {}
  tools::ToolSpec spec() const override;
  // The goal, or {goal: null}.
  asio::awaitable<tools::ToolResult> handle(const json::Value& arguments,
                                            const tools::ToolContext& context) override;
};

class CreateGoalTool final : public GoalTool {
 public:
  explicit CreateGoalTool(std::shared_ptr<tools::GoalStore> store)
      : GoalTool("create_goal", {}, std::move(store)) {}
  tools::ToolSpec spec() const override;
  // The new goal, armed.
  asio::awaitable<tools::ToolResult> handle(const json::Value& arguments,
                                            const tools::ToolContext& context) override;
};

// Edits, pauses, resumes, completes or blocks the goal under an optimistic
// check of its id and revision; a change that raced another one fails with
// "goal changed while updating ..." and leaves the log's last goal record
// matching the store.
class UpdateGoalTool final : public GoalTool {
 public:
  explicit UpdateGoalTool(std::shared_ptr<tools::GoalStore> store)
      : GoalTool("update_goal", {}, std::move(store)) {}
  tools::ToolSpec spec() const override;
  // The changed goal.
  asio::awaitable<tools::ToolResult> handle(const json::Value& arguments,
                                            const tools::ToolContext& context) override;
};

}  // namespace brelm::agent_tools
