// Tool: every action the model can take on the machine. A tool is held,
// shared, in a ToolRegistry and is only ever called through the tool-call
// pipeline (tools/pipeline.h), never by invoking `handle` directly.
//
// This header also holds the values that pass through the interface: what
// a call yields (ToolOutput or ToolError), who issued it (CallSource) and
// the per-call context (ToolContext).
//
// Thread-safety: a tool is shared by every session and may be called many
// times at once; all operations must be safe for that. `name`, `spec`,
// `supports_parallel`, `is_long_running`, `code_mode_exposure` and
// `code_mode_returns` are pure and cheap, and are asked while the registry
// holds its lock, so they must not touch the registry.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/shared.h"
#include "base/uuid.h"
#include "json/value.h"
#include "protocol/message.h"
#include "protocol/session.h"
#include "protocol/tool_spec.h"

namespace brelm::security {
class Security;
class FileJudge;
}

namespace brelm::tools {

namespace asio = boost::asio;

using protocol::ToolSpec;
using Duration = std::chrono::nanoseconds;

// The service interfaces a call may reach through its context. Each is
// declared in its own header of this component (fs_backend.h, ...).
class FsBackend;
class ShellBackend;
class WebFetchBackend;
class WebSearchBackend;
class JobStatusSink;
class ReadLedger;
class ApprovalSink;
class TodoLogSink;
class GoalLogSink;
class PlanModeState;
class PlanModeLogSink;

// What a call that ran yields. `is_error` marks a failure the model must act
// on (a refused write, a failing command); the tool still ran.
struct ToolOutput {
  json::Value content;  // the canonical result
  bool is_error = false;
  // The text the model reads, when the tool settled it together with the
  // content and keeps it elsewhere too (a job's final text): the result
  // then shares those bytes rather than rendering a copy. It is derived
  // from the content, so equality ignores it.
  std::optional<base::Shared<std::string>> rendered = std::nullopt;
  friend bool operator==(const ToolOutput& a, const ToolOutput& b) {
    return a.is_error == b.is_error && a.content == b.content;
  }
};

// Why a call yielded no output.
struct ToolError {
  enum class Kind : std::uint8_t {
    kNotFound,            // tool: the unknown name
    kFailed,              // tool, message
    kSecurityService,     // message
    kTimedOut,            // after
    kBackendUnavailable,  // message
  };
  Kind kind = Kind::kFailed;
  std::string tool;
  std::string message;
  Duration after{0};

  static ToolError not_found(std::string tool) { return {Kind::kNotFound, std::move(tool), {}, {}}; }
  static ToolError failed(std::string tool, std::string message) {
    return {Kind::kFailed, std::move(tool), std::move(message), {}};
  }
  static ToolError security_service(std::string message) {
    return {Kind::kSecurityService, {}, std::move(message), {}};
  }
  static ToolError timed_out(Duration after) { return {Kind::kTimedOut, {}, {}, after}; }
  static ToolError backend_unavailable(std::string message) {
    return {Kind::kBackendUnavailable, {}, std::move(message), {}};
  }

  // The one-line text the model is shown: "tool not found: <tool>",
  // "tool error (<tool>): <message>", "security service error: <message>",
  // "tool timed out after <150s>", "backend unavailable: <message>".
  std::string display() const;
  friend bool operator==(const ToolError&, const ToolError&) = default;
};

using ToolResult = base::Result<ToolOutput, ToolError>;

// Where a tool is offered while code mode is on.
enum class CodeModeExposure : std::uint8_t {
  kScriptOnly = 0,  // only inside code cells
  kDirectOnly = 1,  // only to the model directly; cells may not call it
  kBoth = 2,
};

// Who issued a call: the model itself, or a code cell (its id and the call's
// index within the cell).
struct CallSource {
  struct CodeCell {
    std::string cell_id;
    std::uint32_t index = 0;
    friend bool operator==(const CodeCell&, const CodeCell&) = default;
  };
  std::optional<CodeCell> cell;  // nullopt: the model's own call

  static CallSource model() { return {}; }
  static CallSource code_cell(std::string cell_id, std::uint32_t index) {
    return {CodeCell{std::move(cell_id), index}};
  }
  bool is_code_cell() const { return cell.has_value(); }

  // The source shown with an approval request: none for the model; for a
  // cell kind "code_cell", its cell id, no job id, an empty label and the
  // call's index.
  std::optional<protocol::ApprovalSource> approval_source() const;
  friend bool operator==(const CallSource&, const CallSource&) = default;
};

// The per-call context. The turn loop (or the code-cell driver) fills one;
// the pipeline copies it for each call. Copying copies the strings and
// shares every handle; every handle may be null.
struct ToolContext {
  std::optional<std::string> cwd;  // the turn's working directory
  CallSource source;
  std::optional<std::string> call_id;  // set by the pipeline per call
  // When the call must be finished. The pipeline sets it on the copy it
  // hands to a timed call; a context that already carries one keeps it.
  std::optional<base::SteadyTime> deadline;

  // The service handles the turn loop copies from its configuration.
  std::shared_ptr<FsBackend> fs;
  std::shared_ptr<ShellBackend> shell;
  std::shared_ptr<WebFetchBackend> web_fetch;
  std::shared_ptr<WebSearchBackend> web_search;
  std::shared_ptr<const security::Security> security;
  // What the files this call opens are judged by: set by the pipeline from
  // the decision that let the call run (the session's mode, or the one the
  // user approved; whether the user approved the call). Null: not judged.
  std::shared_ptr<const security::FileJudge> file_judge;
  std::shared_ptr<JobStatusSink> job_sink;

  std::shared_ptr<TodoLogSink> todo_sink;
  std::shared_ptr<GoalLogSink> goal_sink;
  std::shared_ptr<PlanModeState> plan_mode;
  std::shared_ptr<PlanModeLogSink> plan_mode_sink;
  // The conversation so far.
  std::shared_ptr<const std::vector<protocol::Message>> messages;
  // Where approvals are requested; null: nobody can answer.
  std::shared_ptr<ApprovalSink> approval_sink;
  // The turn loop's own; nothing in this component reads it.
  std::shared_ptr<void> extra_service;
  // The read-before-write ledger of the file tools.
  std::shared_ptr<ReadLedger> read_ledger;
  std::optional<base::Uuid> session_id;
  // Set when a person's own top-level prompt started the turn; clear for
  // subagents and automated continuations.
  bool direct_human_turn = false;

  // The session id in its hyphenated lower-case form, when there is one.
  std::optional<std::string> session_text() const;
};

class Tool {
 public:
  virtual ~Tool() = default;

  // Unique in a registry.
  virtual std::string_view name() const = 0;
  // A fresh copy of the tool's model-facing entry.
  virtual ToolSpec spec() const = 0;
  // Calls of this tool may overlap other calls of the same step.
  virtual bool supports_parallel() const = 0;
  // Calls of this tool run without any time limit.
  virtual bool is_long_running() const = 0;
  // The time this call may take; nullopt: no limit of its own (the
  // pipeline's default budget applies).
  virtual std::optional<Duration> execution_budget(const json::Value& arguments) const;
  // Does the work. `arguments` and `context` stay alive until the returned
  // awaitable has completed. The pipeline may drop the call unfinished
  // (time-out, cancellation): cleanup belongs in RAII guards. A failure the
  // model should act on is an output with `is_error`; an unexpected failure
  // is a ToolError.
  virtual asio::awaitable<ToolResult> handle(const json::Value& arguments,
                                             const ToolContext& context) = 0;
  // The text the model reads for this result; default_render by default.
  virtual std::string render(const json::Value& arguments, const ToolOutput& output) const;
  virtual CodeModeExposure code_mode_exposure() const { return CodeModeExposure::kScriptOnly; }
  // Whether a code cell's call resolves (true) or rejects with this output;
  // by default exactly the non-error outputs resolve.
  virtual bool code_mode_resolves(const ToolOutput& output) const { return !output.is_error; }
  // A description of the return value for the code-mode SDK.
  virtual std::optional<std::string> code_mode_returns() const { return std::nullopt; }
};

// The error output's "reason" when it is a string; otherwise the content as
// compact JSON.
std::string default_render(const ToolOutput& output);

}  // namespace brelm::tools
