// The tool calls of a turn's code cells, as the session sees them: each
// call is announced to the session's followers when it starts and when it
// ends, and each finished call becomes one `code_cell_dispatch` record of
// the session log.
//
// The turn builds one LogCellObserver per code-mode turn; every cell it
// opens gets a LogCellSink. A sink keeps the records of its cell within a
// byte budget (1 MiB in all, 100 KiB per value): once the budget is spent,
// later calls are still recorded, with null payloads marked truncated. A
// refused append is logged ("code cell dispatch entry not recorded",
// target "agent_loop::code_mode") and costs nothing else; an event nobody
// receives is dropped.
//
// Thread-safety: a sink is called from the cell's concurrent calls; its
// budget sits behind a short lock held only while the two values of one
// record are fitted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "code_mode/cell.h"
#include "turn_runner/turn_runner.h"

namespace brelm::agent {

class LogCellObserver final : public code_mode::CellObserver {
 public:
  // `step` is the turn's current-step cell, read when a cell opens.
  LogCellObserver(turn_runner::SessionLogHandle log, turn_runner::EventSender events,
                  std::shared_ptr<const std::atomic<uint64_t>> step, uint64_t turn)
      : log_(std::move(log)), events_(std::move(events)), step_(std::move(step)), turn_(turn) {}

  // The label is not recorded.
  std::shared_ptr<code_mode::CellCallSink> open_cell(std::string_view cell_id,
                                                     std::string_view label) override;

 private:
  turn_runner::SessionLogHandle log_;
  turn_runner::EventSender events_;
  std::shared_ptr<const std::atomic<uint64_t>> step_;
  uint64_t turn_;
};

}  // namespace brelm::agent
