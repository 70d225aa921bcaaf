/*
 * Keeps the books of one running cell's tool calls: active time, finished steps, approvals, and
 * the outcome handed to the script. An approval request passes through the sink, which either
 * refuses it or holds a wait guard on the cell's clock while the inner sink decides. Each call is
 * tracked by a guard that appends one step to the shared cell and then notifies its sink, whether
 * it is finished explicitly or merely destroyed. The mapping function is separate from that state:
 * it turns a pipeline result into the script's outcome, the step and the recorded value.
 */
#include "code_mode/cell.h"

#include <limits>

#include "base/utf8.h"
#include "json/writer.h"

namespace brelm::code_mode {

namespace {

using code_protocol::ToolErr;
using code_protocol::ToolFailureKind;
using code_protocol::ToolOk;
using code_protocol::ToolOutcome;
using Step = protocol::ToolOutcome;

constexpr std::size_t kMessageBytes = 500;
constexpr std::size_t kErrorResultBytes = 16384;

// Fractions are dropped, so 1.9 ms gives 1. A reversed or empty interval gives 0, which keeps the
// cast to unsigned from wrapping.
uint64_t whole_millis(base::SteadyTime from, base::SteadyTime to) {
  if (to <= from) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

ToolOutcome error_outcome(ToolFailureKind kind, std::string message,
                          std::optional<json::Value> result = std::nullopt) {
  return ToolOutcome{ToolErr{kind, std::move(message), std::move(result)}};
}

json::Value error_record(std::string text) {
  return json::Value(json::Object{{"error", json::Value(std::move(text))}});
}

}  // namespace

// The switch has no default; a value outside the listed enumerators leaves it and ends at the last
// return.
std::string_view step_outcome_label(protocol::ToolOutcome outcome) {
  switch (outcome) {
    case Step::kOk: return "ok";
    case Step::kToolError: return "tool_error";
    case Step::kDenied: return "denied";
    case Step::kTimeout: return "timeout";
    case Step::kCancelled: return "cancelled";
    case Step::kLimitExceeded: return "limit_exceeded";
    case Step::kNotStarted: return "not_started";
    case Step::kUnknown: return "unknown";
  }
  return "unknown";
}

// ---- ActivityClock -----------------------------------------------------------------

ActivityClock::ActivityClock(std::shared_ptr<const base::Clock> clock)
    : clock_(std::move(clock)), started_(clock_->steady_now()) {}

ApprovalWaitGuard ActivityClock::approval_wait(const std::shared_ptr<ActivityClock>& clock) {
  {
    std::lock_guard lock(clock->mu_);
    // Only the wait that takes the count from 0 to 1 sets the start; later ones join the pause
    // already open.
    if (clock->waiters_++ == 0) clock->wait_started_ = clock->clock_->steady_now();
  }
  return ApprovalWaitGuard(clock);
}

void ActivityClock::end_wait() {
  std::lock_guard lock(mu_);
  const uint64_t n = waiters_;
  // Stops at zero, because an unsigned count would wrap to a huge value.
  waiters_ = n == 0 ? 0 : n - 1;
  if (n <= 1) {
    // Clearing the start as it is read means a pause enters waited_ once, and active_elapsed no
    // longer sees it as in progress.
    std::optional<base::SteadyTime> since = std::exchange(wait_started_, std::nullopt);
    const base::SteadyTime now = clock_->steady_now();
    if (since && now > *since) waited_ += now - *since;
  }
}

// With the cell started at 0, a closed pause of 2 s, another open since t=7 and now t=10, total is
// 10, current 3, paused 5, and the result 5 s.
Duration ActivityClock::active_elapsed() const {
  std::lock_guard lock(mu_);
  const base::SteadyTime now = clock_->steady_now();
  const Duration total = now > started_ ? Duration(now - started_) : Duration::zero();
  const Duration current =
      wait_started_ && now > *wait_started_ ? Duration(now - *wait_started_) : Duration::zero();
  const Duration paused = waited_ + current;
  return paused > total ? Duration::zero() : total - paused;
}

uint64_t ActivityClock::waiters() const {
  std::lock_guard lock(mu_);
  return waiters_;
}

// ---- CellShared -------------------------------------------------------------------------

CellShared::CellShared(std::string cell_id, std::string label,
                       std::shared_ptr<const base::Clock> clock)
    : cell_id_(std::move(cell_id)),
      label_(std::move(label)),
      clock_(std::make_shared<ActivityClock>(std::move(clock))) {}

std::shared_ptr<CellShared> CellShared::create(std::string cell_id, std::string label,
                                               std::shared_ptr<const base::Clock> clock) {
  return std::make_shared<CellShared>(std::move(cell_id), std::move(label), std::move(clock));
}

std::optional<std::string> CellShared::job_id() const {
  std::lock_guard lock(job_mu_);
  return job_id_;
}

void CellShared::set_job_id(std::string id) {
  std::lock_guard lock(job_mu_);
  job_id_ = std::move(id);
}

// Returns a copy made under the lock, so the caller can walk it while other calls keep appending.
std::vector<StepInfo> CellShared::steps() const {
  std::lock_guard lock(steps_mu_);
  return steps_;
}

void CellShared::add_step(StepInfo step) {
  std::lock_guard lock(steps_mu_);
  steps_.push_back(std::move(step));
}

// ---- CellApprovalSink ------------------------------------------------------------------

asio::awaitable<tools::ApprovalResult> CellApprovalSink::request_with_source(
    std::optional<std::string> session_id, std::string tool_name, const json::Value& arguments,
    std::optional<protocol::ApprovalSource> source, std::string kept_place) {
  // Tested before the inner sink is involved, so a refusal neither pauses the clock nor reaches
  // the user. A request already past this point when the flag is set runs on to its normal answer.
  if (cell_->promoted.load()) {
    cell_->approvals_refused.fetch_add(1);
    co_return tools::ApprovalResponse::deny(std::string(kPromotedApprovalReason));
  }
  // Whatever label and job the caller filled in are overwritten. The job id is read at this
  // moment, so it stays empty if none has been registered yet.
  if (source) {
    source->label = cell_->label();
    source->job_id = cell_->job_id();
  }
  // The guard lives in the coroutine frame across the co_await, so the pause ends on return, on an
  // exception, or when the suspended coroutine is destroyed.
  ApprovalWaitGuard waiting = ActivityClock::approval_wait(cell_->clock());
  tools::ApprovalResult answer = co_await inner_->request_with_source(
      std::move(session_id), std::move(tool_name), arguments, std::move(source), std::move(kept_place));
  co_return answer;
}

// ---- CallGuard -----------------------------------------------------------------------------

CallGuard::CallGuard(std::shared_ptr<CellShared> cell, std::shared_ptr<CellCallSink> sink,
                     uint32_t index, std::string tool, json::Value arguments)
    : cell_(std::move(cell)),
      sink_(std::move(sink)),
      tool_(std::move(tool)),
      started_(cell_->clock()->clock().steady_now()),
      args_(std::move(arguments)),
      index_(index) {
  if (sink_) sink_->call_started(index_, tool_);
}

// Moving a guard empties its cell_ pointer, so the moved-from object reports nothing here and the
// call is not counted twice.
CallGuard::~CallGuard() {
  if (cell_ && !finished_) finish(running_ ? Step::kCancelled : Step::kNotStarted, json::Value());
}

void CallGuard::finish(protocol::ToolOutcome outcome, json::Value result) {
  // The first outcome wins; a later finish, or the destructor after it, changes nothing.
  if (finished_) return;
  finished_ = true;
  const uint64_t duration = whole_millis(started_, cell_->clock()->clock().steady_now());
  // The step is stored before the sink is told, so a sink that looks at the cell's steps already
  // finds this call there.
  cell_->add_step(StepInfo{tool_, std::string(step_outcome_label(outcome)), duration});
  if (!sink_) return;
  sink_->call_finished(FinishedCall{cell_->cell_id(),
                                    cell_->cell_id() + ":" + std::to_string(index_), tool_,
                                    std::move(args_), std::move(result), duration, index_, outcome});
}

// ---- map_nested_result --------------------------------------------------------------------

std::string cut_with_ellipsis(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // The dots come on top of the limit: the result can be max_bytes + 3 bytes long.
  std::string out(base::truncate_utf8(text, max_bytes));
  out += "...";
  return out;
}

NestedCallResult map_nested_result(
    const tools::Tool* tool, const base::Result<protocol::ToolResultData, tools::ToolError>& result,
    uint64_t value_limit) {
  using Kind = tools::ToolError::Kind;
  // Pipeline errors carry no tool value, so the script gets a message without a result.
  if (!result) {
    const tools::ToolError& e = result.error();
    switch (e.kind) {
      case Kind::kNotFound:
        return {error_outcome(ToolFailureKind::kToolError, "tool no longer available"),
                Step::kToolError, json::Value()};
      case Kind::kFailed:
      case Kind::kBackendUnavailable: {
        std::string text = e.display();
        // Elements of a braced list are evaluated left to right, so the message is cut from text
        // before the last element moves it away. The record keeps the full text, the script at
        // most 500 bytes plus dots.
        return {error_outcome(ToolFailureKind::kToolError, cut_with_ellipsis(text, kMessageBytes)),
                Step::kToolError, error_record(std::move(text))};
      }
      case Kind::kSecurityService:
        return {error_outcome(ToolFailureKind::kDenied, cut_with_ellipsis(e.message, kMessageBytes)),
                Step::kDenied, error_record(e.message)};
      case Kind::kTimedOut:
        return {error_outcome(ToolFailureKind::kTimeout, e.display()), Step::kTimeout,
                json::Value()};
    }
    return {error_outcome(ToolFailureKind::kToolError, e.display()), Step::kToolError,
            json::Value()};
  }

  const protocol::ToolResultData& data = *result;
  const json::Value& value = data.canonical.get();
  const std::string& rendered = data.rendered.get();
  // Only a boolean true marks a denial; a string such as "yes" is ordinary data. The test precedes
  // code_mode_resolves, so a tool cannot turn a denial into a success.
  if (const json::Value* denied = value.find("denied"); denied && denied->is_bool() && denied->as_bool()) {
    const json::Value* reason = value.find("reason");
    std::string message = reason && reason->is_string() ? reason->as_string() : "denied";
    return {error_outcome(ToolFailureKind::kDenied, std::move(message)), Step::kDenied, value};
  }

  // Without a known tool, the error flag alone decides.
  const bool resolves = tool ? tool->code_mode_resolves(tools::ToolOutput{value, data.is_error})
                             : !data.is_error;
  const std::string text = json::to_string(value);
  if (resolves) {
    // The size is that of the JSON text, quotes and escapes included. A value exactly at the limit
    // passes; beyond it the script gets no part of the value, and the record is null too.
    if (text.size() > value_limit) {
      return {error_outcome(ToolFailureKind::kLimitExceeded,
                            "result too large (" + std::to_string(text.size()) + " bytes, limit " +
                                std::to_string(value_limit) + ")"),
              Step::kLimitExceeded, json::Value()};
    }
    return {ToolOutcome{ToolOk{value}}, Step::kOk, value};
  }
  std::string message = rendered.empty() ? std::string("tool reported an error")
                                         : cut_with_ellipsis(rendered, kMessageBytes);
  // Failed results are bound by this fixed size, not by value_limit. A longer one reaches the
  // script as a string holding the start of its JSON text, no longer as structured data, while the
  // record keeps the value whole.
  json::Value attached =
      text.size() <= kErrorResultBytes ? value : json::Value(cut_with_ellipsis(text, kErrorResultBytes));
  return {error_outcome(ToolFailureKind::kToolError, std::move(message), std::move(attached)),
          Step::kToolError, value};
}

}  // namespace brelm::code_mode
