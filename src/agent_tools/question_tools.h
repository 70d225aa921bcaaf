// The two tools that wait for the user: ask_user_question (a confirmation,
// a choice, missing information) and exit_plan_mode (the plan presented for
// review; on approval the session leaves plan mode). Both ask through the
// shared UserQuestionSink and wait without a time limit; a cancelled turn
// drops the wait, which withdraws the question.
#pragma once

#include <memory>

#include "tools/agent_services.h"
#include "tools/tool.h"

namespace brelm::agent_tools {

namespace asio = boost::asio;

// Only a direct human top-level turn may ask; the answer comes back to the
// model unchanged.
class AskUserTool final : public tools::Tool {
 public:
  explicit AskUserTool(std::shared_ptr<tools::UserQuestionSink> sink) : sink_(std::move(sink)) {}

  std::string_view name() const override { return "ask_user_question"; }
  tools::ToolSpec spec() const override;
  bool supports_parallel() const override { return false; }
  bool is_long_running() const override { return true; }
  tools::CodeModeExposure code_mode_exposure() const override {
    return tools::CodeModeExposure::kDirectOnly;
  }
  asio::awaitable<tools::ToolResult> handle(const json::Value& arguments,
                                            const tools::ToolContext& context) override;
  // The answer as compact JSON.
  std::string render(const json::Value& arguments, const tools::ToolOutput& output) const override;

 private:
  std::shared_ptr<tools::UserQuestionSink> sink_;
};

// Checks the plan's shape (a "# " heading, at least one "## " or "- "
// step), asks the user to approve it, and on approval switches the
// session's plan mode off and records that through the plan-mode sink.
// Every other outcome is an error whose text tells the model what to do.
class ExitPlanModeTool final : public tools::Tool {
 public:
  explicit ExitPlanModeTool(std::shared_ptr<tools::UserQuestionSink> sink)
      : sink_(std::move(sink)) {}

  std::string_view name() const override { return "exit_plan_mode"; }
  tools::ToolSpec spec() const override;
  bool supports_parallel() const override { return false; }
  bool is_long_running() const override { return true; }
  tools::CodeModeExposure code_mode_exposure() const override {
    return tools::CodeModeExposure::kDirectOnly;
  }
  // {approved: true, feedback: text}.
  asio::awaitable<tools::ToolResult> handle(const json::Value& arguments,
                                            const tools::ToolContext& context) override;
  std::string render(const json::Value& arguments, const tools::ToolOutput& output) const override;

 private:
  std::shared_ptr<tools::UserQuestionSink> sink_;
};

// The review question exit_plan_mode asks, with `plan` as its detail.
json::Value plan_review_question(std::string plan);

}  // namespace brelm::agent_tools
