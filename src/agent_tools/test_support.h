// Helpers for the agent tools' tests (test-only; defined in
// test_support.cc, library brelm_agent_tools_test_support): one call of a
// tool run to its end, and log sinks that record what they were given or
// refuse it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/agent_services.h"
#include "tools/tool.h"

namespace brelm::agent_tools::testing {

namespace asio = boost::asio;

// What one call gave: its output, or the error's display text.
struct Called {
  json::Value content;
  bool is_error = false;
  std::optional<std::string> error;  // ToolError::display()
  std::string rendered;              // the tool's rendering of an output
};

// Runs `tool.handle` on a context driven by the calling thread.
Called call(tools::Tool& tool, json::Value arguments, const tools::ToolContext& context);

// A JSON value from its text (the test's own, known to be valid).
json::Value js(std::string_view text);

// Records every list or goal it is given; refuses with `refuse` when set.
class RecordingSinks final : public tools::TodoLogSink,
                             public tools::GoalLogSink,
                             public tools::PlanModeLogSink {
 public:
  asio::awaitable<tools::SinkResult> append(const std::vector<tools::TodoItem>& items) override;
  asio::awaitable<tools::SinkResult> create(const tools::Goal& goal) override;
  asio::awaitable<tools::SinkResult> update(const tools::Goal& goal) override;
  asio::awaitable<tools::SinkResult> append(bool active) override;

  std::optional<std::string> refuse;
  std::vector<std::vector<tools::TodoItem>> todos;
  std::vector<std::string> goals;  // "create <phase> r<revision>", "update ..."
  std::vector<bool> plan_modes;
};

}  // namespace brelm::agent_tools::testing
