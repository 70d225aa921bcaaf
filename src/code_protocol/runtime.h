// What a JavaScript cell looks like to the code that runs it: the request
// that starts a cell, the handle through which a running cell is driven,
// the events it reports and the commands it takes, and `CodeRuntime`, the
// interface of whatever runs cells (the code host's supervisor, through
// the executable's notice adapter).
//
// The tools side (the exec tool and its cell driver) uses only this
// header; the runtime that starts and supervises the code host lives in
// `code_runtime` and is handed over as a `CodeRuntime`.
//
// A running cell has two queues, both unbounded and ordered:
//   events    runtime -> driver   ToolCall, Output, ..., Done (always last)
//   commands  driver -> runtime   ToolResult (the answer to a ToolCall),
//                                 Terminate (stop the cell)
// The event queue reports its end once the runtime has let go of the cell
// (after its Done); sends on either queue never wait, and an item whose
// receiver is gone is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/channel.h"
#include "base/result.h"
#include "code_protocol/message.h"

namespace brelm::code_protocol {

// One cell to start. `cell_id` is the caller's name for the cell (the
// model's tool-call id); it comes back unchanged on the handle. Two cells
// of one id may run at once (two sessions can share a call id): the
// runtime keeps them apart on the wire. `session_tag` is passed to the
// host for its own use; `tools` is the cell's manifest (manifest.h).
struct CellRequest {
  std::string cell_id;
  std::string session_tag;
  std::string code;
  std::vector<ManifestEntry> tools;
  Limits limits;
  friend bool operator==(const CellRequest&, const CellRequest&) = default;
};

// What the driver tells a running cell: CellCommand::ToolResult, the
// outcome of the cell's tool call `call_id`; CellCommand::Terminate, stop
// the cell (`reason` is shown in its `terminated` error).
struct CellToolResult {
  uint64_t call_id = 0;
  ToolOutcome outcome;
  friend bool operator==(const CellToolResult&, const CellToolResult&) = default;
};
struct CellTerminate {
  std::string reason;
  friend bool operator==(const CellTerminate&, const CellTerminate&) = default;
};
struct CellCommand {
  using ToolResult = CellToolResult;
  using Terminate = CellTerminate;
  std::variant<ToolResult, Terminate> value;
  friend bool operator==(const CellCommand&, const CellCommand&) = default;
};

// What a running cell reports, each event after the runtime's checks of
// the host (manifest, call order, limits):
//   CellEvent::ToolCall  the cell calls `tool` (a manifest entry's
//                        `tool`); answer with a CellCommand::ToolResult of
//                        the same `call_id`;
//   CellEvent::Output    one chunk of output, `seq` counting from 0;
//   CellEvent::Done      the cell ended with its value or an error. A host
//                        that died or broke the protocol ends its cells
//                        with kind host_crash and the reason; error texts
//                        are at most 4 KiB (plus a "…[truncated]" marker).
struct CellToolCall {
  std::string tool;
  json::Value args;
  uint64_t call_id = 0;
  friend bool operator==(const CellToolCall&, const CellToolCall&) = default;
};
struct CellOutput {
  uint64_t seq = 0;
  OutputKind kind = OutputKind::kText;
  std::string data;
  friend bool operator==(const CellOutput&, const CellOutput&) = default;
};
struct CellDone {
  DoneOutcome outcome;
  uint64_t output_count = 0;
  uint32_t dangling_calls = 0;
  UnhandledRejections unhandled_rejections;
  bool output_truncated = false;
  friend bool operator==(const CellDone&, const CellDone&) = default;
};
struct CellEvent {
  using ToolCall = CellToolCall;
  using Output = CellOutput;
  using Done = CellDone;
  std::variant<ToolCall, Output, Done> value;
  friend bool operator==(const CellEvent&, const CellEvent&) = default;
};

// Why a cell could not start. kUnavailable: no host can take it now (the
// runtime is restarting, disabled, shut down, or the host just died);
// kInvalid: the request itself is refused (bad manifest, frame too large).
struct RunCellError {
  enum class Kind : uint8_t { kUnavailable, kInvalid };
  Kind kind = Kind::kUnavailable;
  std::string message;
  friend bool operator==(const RunCellError&, const RunCellError&) = default;
};

// A started cell: its id as requested, its events and the way to command
// it. Move-only; owned by the cell's driver.
//
// Drop rule: a handle destroyed before its cell finished sends
// Terminate("cell handle dropped"), so that a driver that goes away (its
// turn aborted) stops its cell. A handle is finished once `next_event` has
// yielded the Done, or after `mark_finished`.
//
// Thread-safety: one coroutine at a time uses a handle; `send` may be
// called from any thread.
class CellHandle {
 public:
  CellHandle() = default;
  CellHandle(std::string cell_id, async::Receiver<CellEvent> events,
             async::UnboundedSender<CellCommand> commands);
  CellHandle(CellHandle&& other) noexcept;
  CellHandle& operator=(CellHandle&& other) noexcept;
  CellHandle(const CellHandle&) = delete;
  CellHandle& operator=(const CellHandle&) = delete;
  ~CellHandle();

  const std::string& cell_id() const { return cell_id_; }

  // The next event; nullopt once the runtime has let go of the cell
  // without a further event. Yielding a Done marks the handle finished.
  // Cancellable without losing an event.
  boost::asio::awaitable<std::optional<CellEvent>> next_event();

  // Queues a command without waiting; false when the cell no longer takes
  // commands (its runtime side is gone).
  bool send(CellCommand command);

  bool finished() const { return finished_; }
  void mark_finished() { finished_ = true; }

  // The two queues themselves, for drivers that race them against other
  // work.
  async::Receiver<CellEvent>& events() { return events_; }
  async::UnboundedSender<CellCommand>& commands() { return commands_; }

 private:
  void terminate_unless_finished();

  std::string cell_id_;
  async::Receiver<CellEvent> events_;
  async::UnboundedSender<CellCommand> commands_;
  bool finished_ = false;
};

// The `ready` of the running host: its protocol version, engine and
// capabilities.
using HostDescription = Ready;

// Runs cells. One per server process, shared by every session; all
// operations may run concurrently.
class CodeRuntime {
 public:
  virtual ~CodeRuntime() = default;

  // Makes sure a host runs (starting one when none does) and describes it;
  // or says why none can run now.
  virtual boost::asio::awaitable<base::Result<HostDescription, std::string>> ensure_started() = 0;

  // Starts one cell on the running host (starting one when needed). Returns
  // as soon as the host has been handed the cell; the cell reports through
  // the handle.
  virtual boost::asio::awaitable<base::Result<CellHandle, RunCellError>> run_cell(
      CellRequest request) = 0;

  // Stops for good: asks the host to exit, waits at most `grace` for room
  // to ask and at most `grace` again for the exit, then kills it. Running
  // cells end with host_crash "runtime shut down"; every later call fails.
  virtual boost::asio::awaitable<void> shutdown(std::chrono::nanoseconds grace) = 0;
};

}  // namespace brelm::code_protocol
