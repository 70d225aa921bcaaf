/*
 * Turns the start and finish of a cell's tool calls into live events and session log records. The
 * observer hands each cell its own sink, which holds the turn and step numbers and a byte budget
 * shared by all calls of that cell. A finished call is first sent as an event, then fitted to the
 * budget, then appended to the log. Events and budget have separate locks, so fitting large values
 * does not hold up senders.
 */
#include "agent/cell_log.h"

#include <mutex>
#include <string>

#include "derive/code_cell.h"
#include "log/log.h"
#include "persistence/session_log.h"

namespace brelm::agent {

namespace {

namespace ev = protocol::event;
namespace sl = session_log;

class LogCellSink final : public code_mode::CellCallSink {
 public:
  LogCellSink(std::string cell_id, turn_runner::SessionLogHandle log,
              turn_runner::EventSender events, uint64_t turn, uint64_t step)
      : cell_id_(std::move(cell_id)),
        log_(std::move(log)),
        events_(std::move(events)),
        turn_(turn),
        step_(step) {}

  void call_started(uint32_t index, std::string_view tool_name) override {
    ev::CodeCellCallUpdated started{cell_id_, index, std::string(tool_name),
                                    ev::CellCallPhase::kStarted, std::nullopt, std::nullopt};
    send(ev::Event{std::move(started)});
  }

  void call_finished(code_mode::FinishedCall call) override {
    // The strings are copied here because the record below still needs them and moves them out of
    // call.
    ev::CodeCellCallUpdated finished{call.cell_id, call.index, call.tool_name,
                                     ev::CellCallPhase::kFinished, call.outcome, call.duration_ms};
    send(ev::Event{std::move(finished)});

    derive::CappedField args;
    derive::CappedField result;
    {
      // One lock spans both values, so a record's arguments and result are charged together,
      // arguments first; another call cannot spend budget between them.
      std::lock_guard lock(mu_);
      args = derive::record_finished_cell(budget_, call.arguments);
      result = derive::record_finished_cell(budget_, call.result);
    }
    sl::CodeCellDispatch record;
    record.turn = turn_;
    record.step = step_;
    record.cell_id = std::move(call.cell_id);
    record.index = call.index;
    record.call_id = std::move(call.call_id);
    record.tool_name = std::move(call.tool_name);
    // A null value (none sent, or over the budget) is kept as none.
    if (!args.value.is_null()) record.arguments = std::move(args.value);
    // The cast carries the number over unchanged, so both outcome enums must keep the same values
    // in the same order.
    record.outcome = static_cast<sl::ToolOutcome>(call.outcome);
    if (!result.value.is_null()) record.result = std::move(result.value);
    record.args_truncated = args.truncated;
    record.result_truncated = result.truncated;
    record.result_bytes = result.full_bytes;
    record.duration_ms = call.duration_ms;
    sl::LogEntryType kind{std::move(record)};
    // The append runs after the budget lock is released, so a slow log does not block other calls'
    // fitting. A failure is only logged, and the bytes already charged stay spent.
    auto appended = log_->append_best_effort(std::move(kind));
    if (!appended) {
      BRELM_WARN("agent_loop::code_mode", "code cell dispatch entry not recorded",
                 {{"error", appended.error().message}});
    }
  }

 private:
  // In the order the calls reach the sink; nobody following drops it.
  void send(ev::Event event) {
    std::lock_guard lock(send_mu_);
    (void)events_.send(std::move(event));
  }

  const std::string cell_id_;
  const turn_runner::SessionLogHandle log_;
  turn_runner::EventSender events_;
  const uint64_t turn_;
  const uint64_t step_;
  std::mutex send_mu_;
  std::mutex mu_;
  uint64_t budget_ = derive::kCellByteBudget;  // guarded by mu_
};

}  // namespace

std::shared_ptr<code_mode::CellCallSink> LogCellObserver::open_cell(std::string_view cell_id,
                                                                    std::string_view) {
  // The step is loaded once and stored in the sink, so calls that finish after the turn has moved
  // on still carry the step that opened the cell.
  return std::make_shared<LogCellSink>(std::string(cell_id), log_, events_, turn_, step_->load());
}

}  // namespace brelm::agent
