// What the parties of one running code cell share: the exec call that
// started it, the driver that answers its tool calls (driver.h), the
// approvals of those calls, and the background job that carries the cell
// once it outlives its exec call.
//
//   CellShared         identity, label, activity clock, job id, the steps
//                      (one per finished tool call), three counters and the
//                      promotion flag
//   ActivityClock      the cell's active time: time since the cell started
//                      minus every interval in which an approval was pending
//                      (overlapping approvals pause it once)
//   CellApprovalSink   the approval sink the cell's tool calls see: refuses
//                      at once once the cell was promoted to a background
//                      job, otherwise pauses the clock while it forwards
//   CallGuard          the bookkeeping of one tool call (step record, call
//                      sink notifications)
//   map_nested_result  what the script receives for a call's pipeline result
//
// Thread-safety: the clock, the job id and the steps each sit behind a
// short lock of their own, never held across a suspension point nor
// together; counters and the flag are atomics. Tool calls of one cell may
// finish concurrently; steps are kept in finishing order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "code_mode/result.h"
#include "code_protocol/message.h"
#include "json/value.h"
#include "protocol/session.h"
#include "tools/approval.h"
#include "tools/tool.h"

namespace brelm::code_mode {

namespace asio = boost::asio;
using Duration = std::chrono::nanoseconds;

// The text of a step outcome: "ok", "tool_error", "denied", "timeout",
// "cancelled", "limit_exceeded", "not_started", "unknown".
std::string_view step_outcome_label(protocol::ToolOutcome outcome);

class ApprovalWaitGuard;

// Shared by reference counting; all state under one lock.
class ActivityClock {
 public:
  explicit ActivityClock(std::shared_ptr<const base::Clock> clock);

  // Starts one approval wait; the clock stands still from the first wait's
  // start to the last one's end.
  static ApprovalWaitGuard approval_wait(const std::shared_ptr<ActivityClock>& clock);
  // Time since creation minus the time spent paused (a pause in progress
  // included); never negative.
  Duration active_elapsed() const;
  // Approval waits in progress.
  uint64_t waiters() const;
  const base::Clock& clock() const { return *clock_; }

 private:
  friend class ApprovalWaitGuard;
  void end_wait();

  std::shared_ptr<const base::Clock> clock_;
  mutable std::mutex mu_;
  std::optional<base::SteadyTime> wait_started_;
  uint64_t waiters_ = 0;
  base::SteadyTime started_;
  Duration waited_{0};
};

// Ends one approval wait when destroyed. Move-only.
class ApprovalWaitGuard {
 public:
  explicit ApprovalWaitGuard(std::shared_ptr<ActivityClock> clock) : clock_(std::move(clock)) {}
  ApprovalWaitGuard(ApprovalWaitGuard&&) noexcept = default;
  ApprovalWaitGuard& operator=(ApprovalWaitGuard&&) = delete;
  ApprovalWaitGuard(const ApprovalWaitGuard&) = delete;
  ~ApprovalWaitGuard() {
    if (clock_) clock_->end_wait();
  }

 private:
  std::shared_ptr<ActivityClock> clock_;
};

class CellShared {
 public:
  // The clock starts now.
  static std::shared_ptr<CellShared> create(std::string cell_id, std::string label,
                                            std::shared_ptr<const base::Clock> clock);
  CellShared(std::string cell_id, std::string label, std::shared_ptr<const base::Clock> clock);

  const std::string& cell_id() const { return cell_id_; }
  const std::string& label() const { return label_; }
  const std::shared_ptr<ActivityClock>& clock() const { return clock_; }

  // The background job carrying the cell, once registered (hyphenated
  // lower-case UUID).
  std::optional<std::string> job_id() const;
  void set_job_id(std::string id);

  // The steps, oldest finished first.
  std::vector<StepInfo> steps() const;
  void add_step(StepInfo step);

  std::atomic<uint32_t> approvals_refused{0};  // refused because the cell was promoted
  std::atomic<uint32_t> calls_over_limit{0};   // over the nested-call limit
  std::atomic<uint32_t> results_too_large{0};  // results over the value limit
  // Set once when the exec call returns and the cell goes on as a job.
  std::atomic<bool> promoted{false};

 private:
  const std::string cell_id_;
  const std::string label_;
  const std::shared_ptr<ActivityClock> clock_;
  mutable std::mutex job_mu_;
  std::optional<std::string> job_id_;
  mutable std::mutex steps_mu_;
  std::vector<StepInfo> steps_;
};

// The reason of every approval a promoted cell asks for.
inline constexpr std::string_view kPromotedApprovalReason =
    "approval_unavailable: this cell was promoted to a background job; approvals are "
    "unavailable \u2014 run the step directly or re-run in the foreground";

class CellApprovalSink final : public tools::ApprovalSink {
 public:
  CellApprovalSink(std::shared_ptr<tools::ApprovalSink> inner, std::shared_ptr<CellShared> cell)
      : inner_(std::move(inner)), cell_(std::move(cell)) {}

  // `request` (the base class's) arrives here without a source.
  asio::awaitable<tools::ApprovalResult> request_with_source(
      std::optional<std::string> session_id, std::string tool_name, const json::Value& arguments,
      std::optional<protocol::ApprovalSource> source, std::string kept_place) override;

 private:
  std::shared_ptr<tools::ApprovalSink> inner_;
  std::shared_ptr<CellShared> cell_;
};

// One finished tool call of a cell, as its call sink receives it.
struct FinishedCall {
  std::string cell_id;
  std::string call_id;  // "<cell id>:<index>"
  std::string tool_name;
  json::Value arguments;
  json::Value result;  // what the pipeline produced (see map_nested_result)
  uint64_t duration_ms = 0;
  uint32_t index = 0;
  protocol::ToolOutcome outcome = protocol::ToolOutcome::kUnknown;
};

// Watches the tool calls of one cell. Called from the cell's concurrent
// calls: thread-safe, never blocking. call_started and call_finished come
// once per call, in this order (call_finished also for a call that never
// ran).
class CellCallSink {
 public:
  virtual ~CellCallSink() = default;
  virtual void call_started(uint32_t index, std::string_view tool_name) = 0;
  virtual void call_finished(FinishedCall call) = 0;
};

// Opens one call sink per cell.
class CellObserver {
 public:
  virtual ~CellObserver() = default;
  virtual std::shared_ptr<CellCallSink> open_cell(std::string_view cell_id,
                                                  std::string_view label) = 0;
};

// The bookkeeping of one tool call: created as the call is made (tells the
// sink it started), finished once with its outcome (records the step and
// tells the sink). A guard destroyed unfinished finishes as "cancelled"
// when its call had begun running, else as "not_started". Move-only.
class CallGuard {
 public:
  CallGuard(std::shared_ptr<CellShared> cell, std::shared_ptr<CellCallSink> sink, uint32_t index,
            std::string tool, json::Value arguments);
  CallGuard(CallGuard&&) noexcept = default;
  CallGuard& operator=(CallGuard&&) = delete;
  CallGuard(const CallGuard&) = delete;
  ~CallGuard();

  // The call has begun running through the pipeline.
  void mark_running() { running_ = true; }
  void finish(protocol::ToolOutcome outcome, json::Value result);

 private:
  std::shared_ptr<CellShared> cell_;
  std::shared_ptr<CellCallSink> sink_;
  std::string tool_;
  base::SteadyTime started_;
  json::Value args_;
  uint32_t index_ = 0;
  bool running_ = false;
  bool finished_ = false;
};

// What one tool call gives the script (`outcome`), its step (`step`) and
// what the call sink records (`recorded`).
struct NestedCallResult {
  code_protocol::ToolOutcome outcome;
  protocol::ToolOutcome step = protocol::ToolOutcome::kUnknown;
  json::Value recorded;
};

// Maps the pipeline's result of a call. `tool` is the called tool when it
// is known; `value_limit` bounds the compact JSON text of a value the
// script receives ("result too large (<n> bytes, limit <l>)").
NestedCallResult map_nested_result(const tools::Tool* tool,
                                   const base::Result<protocol::ToolResultData, tools::ToolError>& result,
                                   uint64_t value_limit);

// `text` when at most `max_bytes` long; else cut back to a character
// boundary within `max_bytes` and "..." appended.
std::string cut_with_ellipsis(std::string_view text, std::size_t max_bytes);

}  // namespace brelm::code_mode
