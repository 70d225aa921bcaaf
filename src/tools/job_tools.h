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

class JobListTool final : public Tool {
 public:
  explicit JobListTool(std::shared_ptr<JobRegistry> registry) : registry_(std::move(registry)) {}
  std::string_view name() const override { return "job_list"; }
  ToolSpec spec() const override;
  bool supports_parallel() const override { return true; }
  bool is_long_running() const override { return false; }
  asio::awaitable<ToolResult> handle(const json::Value& arguments,
                                     const ToolContext& context) override;
  std::string render(const json::Value& arguments, const ToolOutput& output) const override;
  CodeModeExposure code_mode_exposure() const override { return CodeModeExposure::kBoth; }

 private:
  std::shared_ptr<JobRegistry> registry_;
};

class JobOutputTool final : public Tool {
 public:
  explicit JobOutputTool(std::shared_ptr<JobRegistry> registry) : registry_(std::move(registry)) {}
  std::string_view name() const override { return "job_output"; }
  ToolSpec spec() const override;
  bool supports_parallel() const override { return true; }
  bool is_long_running() const override { return false; }
  // With wait true: the wait's time-out plus 10 s.
  std::optional<Duration> execution_budget(const json::Value& arguments) const override;
  asio::awaitable<ToolResult> handle(const json::Value& arguments,
                                     const ToolContext& context) override;
  std::string render(const json::Value& arguments, const ToolOutput& output) const override;
  CodeModeExposure code_mode_exposure() const override { return CodeModeExposure::kBoth; }

 private:
  std::shared_ptr<JobRegistry> registry_;
};

class JobKillTool final : public Tool {
 public:
  explicit JobKillTool(std::shared_ptr<JobRegistry> registry) : registry_(std::move(registry)) {}
  std::string_view name() const override { return "job_kill"; }
  ToolSpec spec() const override;
  bool supports_parallel() const override { return true; }
  bool is_long_running() const override { return false; }
  asio::awaitable<ToolResult> handle(const json::Value& arguments,
                                     const ToolContext& context) override;
  std::string render(const json::Value& arguments, const ToolOutput& output) const override;
  CodeModeExposure code_mode_exposure() const override { return CodeModeExposure::kBoth; }

 private:
  std::shared_ptr<JobRegistry> registry_;
};

}  // namespace brelm::tools
