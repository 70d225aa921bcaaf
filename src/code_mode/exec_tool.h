// The exec tool: the model's one entry into code mode. One call runs one
// JavaScript cell in the code host; the cell calls the session's tools
// through a generated SDK, and only what it returns or prints reaches the
// model, as one canonical result (result.h).
//
// A turn with code mode on builds one CodeModeTurn (the script tools, their
// SDK and manifest, the exec description, and what the turn's cells share)
// and registers an ExecTool over it in the turn's registry.
//
// One exec call: checks its arguments, names the cell (the call's id, or a
// random UUID), makes sure the code host runs, and waits for the cell up to
// its yield deadline in active time (approvals pause it). A cell that ends
// in time gives its result. With a job registry, a cell still running at
// the deadline goes on as a background job and the call returns a
// "promoted" result naming the job; without one, the cell is stopped at the
// deadline ("timeout", no background capacity). Dropping an exec call while
// it waits for its job (a cancelled turn) kills the job.
//
// Warnings are logged under the target "tools::code_mode::exec_tool".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/timer.h"
#include "base/result.h"
#include "code_mode/driver.h"
#include "code_protocol/manifest.h"
#include "config/config.h"
#include "tools/pipeline.h"
#include "tools/registry.h"
#include "tools/tool.h"

namespace brelm::async {
class Semaphore;
}
namespace brelm::tools {
class JobRegistry;
}

namespace brelm::code_mode {

// The byte budget of the SDK text in the exec description.
inline constexpr std::size_t kSdkBudget = 65536;
// The most tool calls one cell may have pending (the code host's limit).
inline constexpr uint32_t kMaxPendingCalls = 256;

// What CodeModeTurn::create is given.
struct CodeModeSettings {
  config::CodeModeConfig config;
  std::vector<std::shared_ptr<tools::Guard>> guards;
  std::vector<std::shared_ptr<tools::PostHook>> post_hooks;
  std::string session_tag;
  std::optional<Duration> call_budget;  // a nested call's default budget
  std::shared_ptr<code_protocol::CodeRuntime> runtime;
  std::shared_ptr<async::Semaphore> parallel_pool;
  std::shared_ptr<const security::Security> security;
  std::shared_ptr<CellObserver> observer;  // may be null
  uint64_t max_value_bytes = 4194304;
  uint64_t max_output_bytes = 4194304;
  // Where active time and call budgets are measured.
  std::shared_ptr<async::Timer> timer = async::real_timer();
};

// The code-mode context of one turn, shared read-only by its exec calls
// and by the cells that outlive them.
class CodeModeTurn {
 public:
  // Fails only when the script tools' manifest breaks the protocol's rules.
  static base::Result<std::shared_ptr<const CodeModeTurn>, code_protocol::ManifestError> create(
      const tools::ToolRegistry& registry, CodeModeSettings settings);

  tools::OwnedPipeline pipeline;  // over the script tools only
  config::CodeModeConfig config;
  std::string session_tag;
  std::vector<code_protocol::ManifestEntry> manifest;
  std::string description;
  std::shared_ptr<code_protocol::CodeRuntime> runtime;
  std::shared_ptr<async::Semaphore> parallel_pool;
  std::shared_ptr<CellObserver> observer;
  uint64_t max_value_bytes = 0;
  uint64_t max_output_bytes = 0;
  std::shared_ptr<async::Timer> timer;
};

// The exec description for these defaults and SDK text.
std::string exec_description(uint32_t max_output_tokens, uint64_t yield_time_ms,
                             std::string_view sdk_text);

// A pool of max(size, 1) permits.
std::shared_ptr<async::Semaphore> new_parallel_pool(std::size_t size);

// The canonical result of a cell run and its error flag: "completed" with
// the value, or "failed" with the host's error (the driver's deadline shown
// as "timeout"), the steps and the run's warnings; a cell that could not
// start is "invalid_request" or "runtime_unavailable".
std::pair<json::Value, bool> map_cell_outcome(
    const base::Result<DriverOutcome, code_protocol::RunCellError>& run, std::string_view cell_id,
    uint32_t max_output_tokens, uint32_t wall_secs);

class ExecTool final : public tools::Tool {
 public:
  // `jobs` is the session's job registry; null: cells never go on as jobs.
  ExecTool(std::shared_ptr<const CodeModeTurn> turn, std::shared_ptr<tools::JobRegistry> jobs);

  std::string_view name() const override { return "exec"; }
  tools::ToolSpec spec() const override;
  bool supports_parallel() const override { return false; }
  bool is_long_running() const override { return true; }
  asio::awaitable<tools::ToolResult> handle(const json::Value& arguments,
                                            const tools::ToolContext& context) override;
  std::string render(const json::Value& arguments, const tools::ToolOutput& output) const override;
  tools::CodeModeExposure code_mode_exposure() const override {
    return tools::CodeModeExposure::kDirectOnly;
  }

 private:
  std::shared_ptr<const CodeModeTurn> turn_;
  std::shared_ptr<tools::JobRegistry> jobs_;
};

}  // namespace brelm::code_mode
