/*
 * Starts one cell on the turn's runtime and loops over its events until a Done arrives or the
 * stream closes. Each accepted tool call becomes a nested_call task in one task group; the tasks
 * share a DriverState and put their answers straight into the cell's command queue, so the loop
 * goes on reading meanwhile. Until a limit has passed, each wait is bounded by the active time
 * left; after that the loop just waits for the cell to finish. Steps and counters gather in
 * CellShared and are copied out once the tasks are joined.
 */
#include "code_mode/driver.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "async/sync.h"
#include "async/task_group.h"
#include "async/timer.h"
#include "code_mode/exec_tool.h"
#include "tools/pipeline.h"

namespace brelm::code_mode {

namespace {

using namespace std::chrono_literals;
using code_protocol::CellCommand;
using code_protocol::CellEvent;
using code_protocol::ToolErr;
using code_protocol::ToolFailureKind;
using Step = protocol::ToolOutcome;

// With 10 ms of active time left and an approval open, that time may stand still, and waits of 10
// ms would wake the loop 100 times a second. This floor makes it four.
constexpr Duration kPausedRecheck = 250ms;

// What the cell's tool calls share with the driver.
struct DriverState {
  tools::ToolContext context;  // the exec call's, approvals through the cell
  std::shared_ptr<const CodeModeTurn> turn;
  std::shared_ptr<CellShared> cell;
  // Null when the turn has no observer; the guards are handed it as it is.
  std::shared_ptr<CellCallSink> sink;
  // Calls of tools that cannot overlap take it exclusively.
  std::shared_ptr<async::RwLock> call_lock = std::make_shared<async::RwLock>();
};

void answer(async::UnboundedSender<CellCommand>& commands, uint64_t call_id,
            code_protocol::ToolOutcome outcome) {
  // A queue whose cell is gone drops the answer.
  (void)commands.send(CellCommand{CellCommand::ToolResult{call_id, std::move(outcome)}});
}

code_protocol::ToolOutcome refusal(ToolFailureKind kind, std::string message) {
  return code_protocol::ToolOutcome{ToolErr{kind, std::move(message), std::nullopt}};
}

// One tool call of the cell, from its permits to its answer. Dropped when
// the cell ends first; its guard then records it as cancelled (or not
// started, while it waited for its turn).
asio::awaitable<void> nested_call(std::shared_ptr<DriverState> st, uint32_t index, std::string tool,
                                  json::Value args, uint64_t call_id,
                                  async::UnboundedSender<CellCommand> commands) {
  // Made before the first wait, so a call dropped while it queues for a permit is still recorded.
  // It takes args without a move, because the pipeline call further down needs them.
  CallGuard guard(st->cell, st->sink, index, tool, args);
  const CodeModeTurn& turn = *st->turn;
  std::shared_ptr<tools::Tool> found = turn.pipeline.registry.get(tool);
  // A name the registry does not know takes the shared side and still goes to the pipeline, so its
  // result comes from there like that of other calls.
  const bool overlaps = !found || found->supports_parallel();
  async::SemaphorePermit lock;
  if (overlaps) {
    async::SemaphorePermit shared = co_await st->call_lock->read();
    lock = std::move(shared);
  } else {
    async::SemaphorePermit exclusive = co_await st->call_lock->write();
    lock = std::move(exclusive);
  }
  // Taken after the cell's lock: a call queued behind an exclusive one must not sit on a permit
  // that other calls of the turn could use.
  async::SemaphorePermit permit = co_await turn.parallel_pool->acquire(1);
  guard.mark_running();

  // A copy, because calls run side by side and each sets its own source.
  tools::ToolContext context = st->context;
  context.source = tools::CallSource::code_cell(st->cell->cell_id(), index);
  const tools::ToolCall call{st->cell->cell_id() + ":" + std::to_string(index), tool, std::move(args)};
  const tools::Pipeline pipeline = tools::pipeline_with(turn.pipeline);
  base::Result<protocol::ToolResultData, tools::ToolError> result = co_await pipeline.run(call, context);
  // The tool has ended, and mapping, recording and answering need neither permit.
  permit.release();
  lock.release();

  NestedCallResult mapped = map_nested_result(found.get(), result, turn.max_value_bytes);
  if (mapped.step == Step::kLimitExceeded) st->cell->results_too_large.fetch_add(1);
  // The step is closed before the answer goes out, so it is already recorded when the script can
  // act on the answer or end.
  guard.finish(mapped.step, std::move(mapped.recorded));
  answer(commands, call_id, std::move(mapped.outcome));
}

// The driver's own end of a cell whose events stopped without a Done.
code_protocol::CellDone lost_done(uint64_t chunks) {
  code_protocol::CellDone done;
  done.outcome = code_protocol::DoneOutcome{
      code_protocol::DoneErr{code_protocol::CellErrorKind::kHostCrash,
                             "cell event stream closed without Done", std::nullopt}};
  // The driver's own count of chunks received, which includes those dropped at the cap.
  done.output_count = chunks;
  return done;
}

base::SteadyTime deadline_after(const async::Timer& timer, Duration d) {
  const base::SteadyTime now = timer.now();
  // Compared before adding, since now + d would overflow for a huge limit; such a deadline becomes
  // the latest time there is.
  if (d > base::SteadyTime::max() - now) return base::SteadyTime::max();
  return now + std::chrono::duration_cast<base::SteadyTime::duration>(d);
}

}  // namespace

// Fails only when run_cell does. A cell that goes wrong later still gives a DriverOutcome, with
// the error inside its done.
asio::awaitable<base::Result<DriverOutcome, code_protocol::RunCellError>> drive_cell(DriveRequest in) {
  const std::shared_ptr<const CodeModeTurn> turn = in.turn;
  base::Result<code_protocol::CellHandle, code_protocol::RunCellError> started =
      co_await turn->runtime->run_cell(std::move(in.request));
  if (!started) co_return base::Fail(std::move(started).error());
  code_protocol::CellHandle handle = std::move(*started);
  async::UnboundedSender<CellCommand> commands = handle.commands();

  auto st = std::make_shared<DriverState>();
  st->context = std::move(in.context);
  st->turn = turn;
  st->cell = in.cell;
  if (st->context.approval_sink) {
    st->context.approval_sink = std::make_shared<CellApprovalSink>(st->context.approval_sink, in.cell);
  }
  if (turn->observer) st->sink = turn->observer->open_cell(in.cell->cell_id(), in.cell->label());

  // A budget above half the range gives the largest value, where plain doubling would wrap round
  // to a small cap.
  const uint64_t cap = turn->max_output_bytes > std::numeric_limits<uint64_t>::max() / 2
                           ? std::numeric_limits<uint64_t>::max()
                           : turn->max_output_bytes * 2;
  const uint32_t call_limit = turn->config.limits.max_nested_calls;
  const std::shared_ptr<ActivityClock>& clock = in.cell->clock();
  async::Timer& timer = *turn->timer;

  DriverOutcome out;
  uint32_t next_index = 0;
  uint64_t chunks = 0;
  bool refused_recorded = false;
  std::optional<code_protocol::CellDone> done;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  async::TaskGroup<void> calls(ex);

  while (!done) {
    std::optional<CellEvent> event;
    bool limit_check = false;
    if (out.termination == Termination::kNone) {
      const Duration active = clock->active_elapsed();
      Duration remaining = active >= in.limit ? Duration::zero() : in.limit - active;
      if (clock->waiters() > 0 && remaining <= kPausedRecheck) remaining = kPausedRecheck;
      if (remaining > Duration::zero()) {
        auto got = co_await async::with_deadline(timer, deadline_after(timer, remaining),
                                                 handle.next_event());
        // Two layers can be empty here: `got` when the deadline passed first, and the event inside
        // it when the stream closed.
        if (got) {
          event = std::move(*got);
          if (!event) {
            done = lost_done(chunks);
            break;
          }
        } else {
          limit_check = true;
        }
      } else {
        limit_check = true;
      }
    } else {
      std::optional<CellEvent> got = co_await handle.next_event();
      if (!got) {
        done = lost_done(chunks);
        break;
      }
      event = std::move(got);
    }

    if (limit_check) {
      // Time spent waiting for approvals does not count.
      if (clock->active_elapsed() >= in.limit) {
        out.termination = in.yield_deadline ? Termination::kYieldNoCapacity : Termination::kWallClock;
        const char* reason = in.yield_deadline ? "yield time elapsed with no background capacity"
                                               : "wall clock limit exceeded";
        (void)handle.send(CellCommand{CellCommand::Terminate{reason}});
      }
      continue;
    }

    if (auto* call = std::get_if<CellEvent::ToolCall>(&event->value)) {
      // Refused calls use up an index too, so the numbers follow the order in which the calls
      // arrived.
      const uint32_t index = next_index++;
      if (out.termination != Termination::kNone) {
        if (!refused_recorded) {
          refused_recorded = true;
          CallGuard refused(in.cell, st->sink, index, call->tool, std::move(call->args));
          refused.finish(Step::kNotStarted, json::Value());
        }
        answer(commands, call->call_id,
               refusal(ToolFailureKind::kCancelled, "cell is terminating"));
        continue;
      }
      if (index >= call_limit) {
        in.cell->calls_over_limit.fetch_add(1);
        // With a limit of 2, calls 0 and 1 run, call 2 is refused and recorded, and call 3 onwards
        // are only counted and answered.
        if (index == call_limit) {
          CallGuard over(in.cell, st->sink, index, call->tool, std::move(call->args));
          over.finish(Step::kLimitExceeded, json::Value());
        }
        answer(commands, call->call_id,
               refusal(ToolFailureKind::kLimitExceeded,
                       "nested call limit (" + std::to_string(call_limit) +
                           ") exceeded; the tool was not run"));
        continue;
      }
      calls.spawn(nested_call(st, index, std::move(call->tool), std::move(call->args),
                              call->call_id, commands));
    } else if (auto* chunk = std::get_if<CellEvent::Output>(&event->value)) {
      ++chunks;
      // The size is tested before appending, so the output can pass the cap by the one chunk that
      // crosses it. A cap of zero drops all chunks.
      if (out.output.size() >= cap) {
        out.output_truncated = true;
        continue;
      }
      // The line feed is added only when another chunk follows, so the output gains none at its
      // end. The tap gets its line feed right after the chunk, as its reader may look before the
      // next one comes.
      if (!out.output.empty() && out.output.back() != '\n') out.output += '\n';
      out.output += chunk->data;
      if (in.tap) {
        in.tap->append(chunk->data);
        if (chunk->data.empty() || chunk->data.back() != '\n') in.tap->append("\n");
      }
    } else if (auto* end = std::get_if<CellEvent::Done>(&event->value)) {
      done = std::move(*end);
    }
  }

  // Calls still in flight are dropped; their guards record them.
  calls.cancel();
  (void)co_await calls.join();
  // The loop leaves only with `done` set, by a Done event or by lost_done. Steps and counters are
  // read after the join, when no nested_call is left to change them.
  out.done = std::move(*done);
  out.steps = in.cell->steps();
  out.approvals_refused = in.cell->approvals_refused.load();
  out.calls_over_limit = in.cell->calls_over_limit.load();
  out.results_too_large = in.cell->results_too_large.load();
  co_return out;
}

}  // namespace brelm::code_mode
