// The "bash" tool: one command line per call through the shell backend,
// under the session's sandbox mode or the wider mode of an approved
// one-call escalation. A command runs directly (code cells, or without a
// job registry), as a foreground job that moves to the background when its
// time-out passes, or as a background job from the start.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tools/job_registry.h"
#include "tools/shell_backend.h"
#include "tools/tool.h"

namespace brelm::shell {

namespace asio = boost::asio;

inline constexpr std::uint64_t kDefaultTimeoutMs = 120'000;
inline constexpr std::uint64_t kMaxTimeoutMs = 600'000;

// The call's time budget: none for a background run, else the effective
// time-out plus 30 seconds.
std::optional<tools::Duration> execution_budget(const json::Value& arguments);

// The sandbox settings of one call: the session policy's mode (else the
// shell's), widened by `sandbox_permissions` only when the call carries a
// session policy that judged it; its read grants; the context's working
// directory as the root.
tools::ShellPolicy resolve_policy(const tools::ShellBackend& shell, const json::Value& arguments,
                                  const tools::ToolContext& context);

// The denied result of a sandbox denial: the two marker lines (with
// "command"; the first names what was refused) and the denial text.
tools::ToolOutput denial_marker(std::string_view denial, protocol::SandboxMode mode,
                                bool can_escalate = true,
                                tools::ShellError::Refused refused = tools::ShellError::Refused::kFileAccess);

// The settled result of a finished command; a cut stdout adds
// "stdout_bytes", what the command printed.
tools::ToolOutput foreground_outcome(tools::ShellOutput output);

// The text of a settled command within the model's output budget. A cut
// stdout is reported against `printed` (what the command wrote) when
// that is known, else against what was kept.
std::string render_settled_output(std::string_view out, std::string_view err,
                                  std::optional<std::int64_t> exit_code, bool truncated,
                                  std::optional<std::uint64_t> printed = std::nullopt);

std::string render_output(const tools::ToolOutput& output);

class BashTool final : public tools::Tool {
 public:
  BashTool(std::shared_ptr<tools::ShellBackend> shell, std::shared_ptr<tools::JobRegistry> jobs)
      : shell_(std::move(shell)), jobs_(std::move(jobs)) {}

  std::string_view name() const override { return "bash"; }
  tools::ToolSpec spec() const override;
  bool supports_parallel() const override { return false; }
  bool is_long_running() const override { return false; }
  std::optional<tools::Duration> execution_budget(const json::Value& arguments) const override {
    return shell::execution_budget(arguments);
  }
  asio::awaitable<tools::ToolResult> handle(const json::Value& arguments,
                                            const tools::ToolContext& context) override;
  std::string render(const json::Value&, const tools::ToolOutput& output) const override {
    return render_output(output);
  }
  bool code_mode_resolves(const tools::ToolOutput& output) const override;

 private:
  asio::awaitable<tools::ToolResult> direct_run(std::string command, std::optional<std::string> cwd,
                                                std::uint64_t timeout_ms, tools::ShellPolicy policy);
  std::shared_ptr<tools::ShellBackend> shell_;
  std::shared_ptr<tools::JobRegistry> jobs_;
};

}  // namespace brelm::shell
