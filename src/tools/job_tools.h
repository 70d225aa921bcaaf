// The job tools: job_list, job_output and job_kill let the model see, read,
// wait for and stop the background jobs of its own session. Each passes the
// call's session id as the owner, so a job of another session is reported
// exactly like one that does not exist; a call without a session id sees no
// jobs at all.
#pragma once

#include <memory>

#include "tools/job_registry.h"
#include "tools/tool.h"

namespace brelm::tools {

// What the three tools share: the registry, and traits that let every
// call run beside the others, in model steps and code cells alike.
class JobTool : public Tool {
 public:
  explicit JobTool(std::shared_ptr<JobRegistry> registry) : registry_(std::move(registry)) {}
  bool supports_parallel() const override { return true; }
  bool is_long_running() const override { return false; }
  CodeModeExposure code_mode_exposure() const override { return CodeModeExposure::kBoth; }

 protected:
  std::shared_ptr<JobRegistry> registry_;
};

class JobListTool final : public JobTool {
 public:
  using JobTool::JobTool;
  std::string_view name() const override { return "job_list"; }
  ToolSpec spec() const override;
  asio::awaitable<ToolResult> handle(const json::Value& arguments,
                                     const ToolContext& context) override;
  std::string render(const json::Value& arguments, const ToolOutput& output) const override;
};

class JobOutputTool final : public JobTool {
 public:
  using JobTool::JobTool;
  std::string_view name() const override { return "job_output"; }
  ToolSpec spec() const override;
  // With wait true: the wait's time-out plus 10 s.
  std::optional<Duration> execution_budget(const json::Value& arguments) const override;
  asio::awaitable<ToolResult> handle(const json::Value& arguments,
                                     const ToolContext& context) override;
  std::string render(const json::Value& arguments, const ToolOutput& output) const override;
};

class JobKillTool final : public JobTool {
 public:
  using JobTool::JobTool;
  std::string_view name() const override { return "job_kill"; }
  ToolSpec spec() const override;
  asio::awaitable<ToolResult> handle(const json::Value& arguments,
                                     const ToolContext& context) override;
  std::string render(const json::Value& arguments, const ToolOutput& output) const override;
};

}  // namespace brelm::tools
