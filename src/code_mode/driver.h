// The cell driver: runs one cell from its start to its end for the exec
// tool. It starts the cell on the code runtime, runs each tool call the
// cell makes through the code-mode turn's pipeline (several at once, each
// answered as soon as it ends), gathers the cell's output, and stops the
// cell when its run limit has passed in active time (time without a
// pending approval). It returns what happened; turning that into the
// exec call's result is exec_tool.h's.
//
// A tool call of the cell:
//   - its index is the driver's count of the cell's calls, from 0; it names
//     the call everywhere (the limit check, the step, the call sink, the
//     approval source, the call id "<cell id>:<index>"); the host's own call
//     id only routes the answer back;
//   - an index at or above `limits.max_nested_calls` is refused without
//     running ("limit_exceeded"); only the call at the limit leaves a step;
//   - the cell's calls of tools that cannot overlap run one at a time (a
//     per-cell lock, shared by the calls of tools that can), and every call
//     holds a permit of the turn's parallel pool while it runs;
//   - it runs through the turn's owned pipeline with the exec call's
//     context, whose approval sink is wrapped by the cell's
//     CellApprovalSink, and its result is mapped by map_nested_result.
//
// Once the limit passes, the cell is sent one Terminate ("wall clock limit
// exceeded", or "yield time elapsed with no background capacity" when the
// limit is the yield deadline of a cell that could not become a job);
// calls it makes after that are answered "cell is terminating" (kind
// "cancelled", only the first recorded as a "not_started" step). While an
// approval is pending, the limit is looked at again every 250 ms.
//
// Output: chunks are joined with a line feed between them; once the kept
// output reaches twice the turn's output budget, further chunks are
// dropped and the outcome says so. A cell that is a background job copies
// every kept chunk to the job's output tap.
//
// Dropping the driver before the cell ended stops the cell (its handle's
// drop) and its calls in flight.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "code_mode/cell.h"
#include "code_protocol/runtime.h"
#include "tools/output_ring.h"
#include "tools/tool.h"

namespace brelm::code_mode {

class CodeModeTurn;  // exec_tool.h

// Why the driver stopped the cell, if it did.
enum class Termination : uint8_t { kNone, kWallClock, kYieldNoCapacity };

struct DriverOutcome {
  std::string output;
  std::vector<StepInfo> steps;  // in the order the calls ended
  code_protocol::CellDone done;
  uint32_t approvals_refused = 0;
  uint32_t calls_over_limit = 0;
  uint32_t results_too_large = 0;
  bool output_truncated = false;  // chunks were dropped at the cap
  Termination termination = Termination::kNone;
};

struct DriveRequest {
  tools::ToolContext context;  // the exec call's
  std::shared_ptr<CellShared> cell;
  std::shared_ptr<const CodeModeTurn> turn;
  code_protocol::CellRequest request;
  Duration limit;               // in active time
  bool yield_deadline = false;  // the limit is a yield deadline without a job
  std::optional<tools::JobOutputTap> tap;
};

// The run's outcome, or why the cell could not start.
asio::awaitable<base::Result<DriverOutcome, code_protocol::RunCellError>> drive_cell(DriveRequest in);

}  // namespace brelm::code_mode
