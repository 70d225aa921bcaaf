// The ralph tool: a foreground loop of fresh one-shot workers toward one
// fixed objective. Each round is a new child session that sees nothing of
// the caller's conversation or of earlier rounds but the workspace and the
// previous round's report (round_report.h), which its prompt quotes. The
// call ends when a worker reports completion or a blocker, at the round
// limit, or at the total deadline (the round in flight is then dropped,
// which stops its child); it returns the last report and a text for the
// model.
//
// The tool keeps no state between calls; one call runs its rounds one
// after another.
#pragma once

#include <memory>

#include "agent_tools/agent_tool.h"
#include "tools/agent_services.h"

namespace brelm::async {
class Timer;  // timer.h
}

namespace brelm::agent_tools {

class RalphTool final : public AgentTool {
 public:
  // The longest objective accepted, in bytes.
  static constexpr std::size_t kMaxObjectiveBytes = 10000;

  // `timer` measures the total deadline; null: the real one.
  RalphTool(std::shared_ptr<tools::SubagentSpawner> spawner, tools::RalphLimits limits = {},
            std::shared_ptr<async::Timer> timer = nullptr);

  tools::ToolSpec spec() const override;
  // {rounds, status, report, text}: status "complete", "blocked",
  // "budget-limited" or "deadline-exceeded" (report null when no round was
  // accepted before the deadline). A round whose child fails, whose report
  // does not read or is refused fails the call.
  asio::awaitable<tools::ToolResult> handle(const json::Value& arguments,
                                            const tools::ToolContext& context) override;
  // The result's text.
  std::string render(const json::Value& arguments, const tools::ToolOutput& output) const override;

 private:
  std::shared_ptr<tools::SubagentSpawner> spawner_;
  tools::RalphLimits limits_;
  std::shared_ptr<async::Timer> timer_;
};

// The prompt of round `round` of `rounds`: the objective, the round number
// and `handoff` (the previous report's compact text).
std::string ralph_round_prompt(std::string_view objective, std::uint64_t round,
                               std::uint64_t rounds, std::string_view handoff);

// `text` cut to at most `max_chars` characters, ending with "\n… [truncated]"
// (or as much of it as fits) when it was cut.
std::string cut_to_chars(std::string_view text, std::uint64_t max_chars);

}  // namespace brelm::agent_tools
