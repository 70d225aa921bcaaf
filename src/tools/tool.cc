/*
 * Gives the text forms of errors and outputs, the approval source of a call, and the defaults a
 * tool inherits unless it overrides them.
 */
#include "tools/tool.h"

#include "base/time_format.h"

namespace brelm::tools {

std::string ToolError::display() const {
  switch (kind) {
    case Kind::kNotFound:
      return "tool not found: " + tool;
    case Kind::kFailed:
      return "tool error (" + tool + "): " + message;
    case Kind::kSecurityService:
      return "security service error: " + message;
    case Kind::kTimedOut:
      return "tool timed out after " + base::format_duration(after);
    case Kind::kBackendUnavailable:
      return "backend unavailable: " + message;
  }
  // Reached only for a kind outside the enumerators.
  return message;
}

std::optional<protocol::ApprovalSource> CallSource::approval_source() const {
  if (!cell) return std::nullopt;
  return protocol::ApprovalSource{
      .kind = "code_cell", .cell_id = cell->cell_id, .job_id = std::nullopt, .label = "",
      .index = cell->index};
}

std::optional<std::string> ToolContext::session_text() const {
  if (!session_id) return std::nullopt;
  return session_id->to_string();
}

std::optional<Duration> Tool::execution_budget(const json::Value&) const { return std::nullopt; }

std::string Tool::render(const json::Value&, const ToolOutput& output) const {
  // The arguments are ignored, so a tool whose text depends on them must override this.
  return default_render(output);
}

std::string default_render(const ToolOutput& output) {
  if (output.is_error) {
    // An error holding {"reason": "denied"} reads as denied, while {"reason": 5} falls through to
    // the whole JSON, as does a non-error output with a reason.
    if (const json::Value* reason = output.content.find("reason"); reason && reason->is_string()) {
      return reason->as_string();
    }
  }
  return output.content.dump();
}

}  // namespace brelm::tools
