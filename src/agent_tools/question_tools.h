// The two tools that wait for the user: ask_user_question (a confirmation,
// a choice, missing information) and exit_plan_mode (the plan presented for
// review; on approval the session leaves plan mode). Both ask through the
// shared UserQuestionSink and wait without a time limit; a cancelled turn
// drops the wait, which withdraws the question.
#pragma once

#include <memory>

#include "agent_tools/agent_tool.h"
#include "tools/agent_services.h"

namespace brelm::agent_tools {

// What the two share: the sink they ask through, and calls that wait.
class QuestionTool : public AgentTool {
 public:
  QuestionTool(std::string_view name, std::shared_ptr<tools::UserQuestionSink> sink)
      : AgentTool(name, {.long_running = true}), sink_(std::move(sink)) {}

 protected:
  std::shared_ptr<tools::UserQuestionSink> sink_;
};

// Only a direct human top-level turn may ask; the answer comes back to the
// model unchanged and is rendered as compact JSON.
class AskUserTool final : public QuestionTool {
 public:
  explicit AskUserTool(std::shared_ptr<tools::UserQuestionSink> sink)
      : QuestionTool("ask_user_question", std::move(sink)) {}
  tools::ToolSpec spec() const override;
  asio::awaitable<tools::ToolResult> handle(const json::Value& arguments,
                                            const tools::ToolContext& context) override;
  std::string render(const json::Value& arguments, const tools::ToolOutput& output) const override;
};

// Checks the plan's shape (a "# " heading, at least one "## " or "- "
// step), asks the user to approve it, and on approval switches the
// session's plan mode off and records that through the plan-mode sink;
// the result is {approved: true, feedback: text}. Every other outcome is
// an error whose text tells the model what to do.
class ExitPlanModeTool final : public QuestionTool {
 public:
  explicit ExitPlanModeTool(std::shared_ptr<tools::UserQuestionSink> sink)
      : QuestionTool("exit_plan_mode", std::move(sink)) {}
  tools::ToolSpec spec() const override;
  asio::awaitable<tools::ToolResult> handle(const json::Value& arguments,
                                            const tools::ToolContext& context) override;
  std::string render(const json::Value& arguments, const tools::ToolOutput& output) const override;
};

// The review question exit_plan_mode asks, with `plan` as its detail.
json::Value plan_review_question(std::string plan);

}  // namespace brelm::agent_tools
