// The tool phase of a step: the model's tool calls of one answer run
// through the tool-call pipeline, several at a time where the tools allow
// it, and come back as exactly one result per call, in call order.
//
// Calls of tools that support parallel runs go together, at most
// `pool_size` (0 counts as 1) at once, taking their permits in call order;
// every other call, and a call of an unknown tool, is a barrier: the calls
// before it finish first, it runs alone, and the calls after it start only
// once it has finished. Failures become results the model can read; no
// failure of one call stops the others.
//
// In a code-mode turn, a call of a tool that only scripts may call is
// answered with a refusal that names the tool's script identifier, and not
// run.
//
// Cancelling the awaiting coroutine drops every running call (and its
// pending approval) where it stands.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "protocol/message.h"
#include "tools/pipeline.h"
#include "tools/registry.h"
#include "tools/tool.h"

namespace brelm::agent {

using CallOutcome = base::Result<protocol::ToolResultData, tools::ToolError>;

// One outcome per call, in the order of `calls`; the pipeline's registry
// decides which calls may overlap.
boost::asio::awaitable<std::vector<CallOutcome>> run_tool_calls(
    const std::vector<protocol::message::ToolCall>& calls, const tools::Pipeline& pipeline,
    const tools::ToolContext& context, std::size_t pool_size);

// The tool registries of a code-mode turn: `direct` is what the model may
// call itself, `full` every tool of the turn; `script_idents` maps a tool's
// name to the identifier scripts call it by (`tools.<ident>`).
struct CodeModeViews {
  tools::ToolRegistry direct;
  tools::ToolRegistry full;
  std::map<std::string, std::string, std::less<>> script_idents;
};

// The whole phase: script-only refusals (only with `code_mode`), the runs,
// and the merge that turns errors into results. One result per call.
boost::asio::awaitable<std::vector<protocol::ToolResultData>> run_tool_phase(
    const std::vector<protocol::message::ToolCall>& calls, const tools::Pipeline& pipeline,
    const tools::ToolContext& context, std::size_t pool_size,
    const std::optional<CodeModeViews>& code_mode);

// The result a failed call gives the model: the error's text, and for a
// time-out the canonical object {"error_code":"timeout"}.
protocol::ToolResultData error_result(const std::string& call_id, const tools::ToolError& error);

}  // namespace brelm::agent
