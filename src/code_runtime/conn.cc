/*
 * Runs the link to one launched code host: first the handshake, then a connection that carries
 * many cells over one pair of pipes. `start_connection` gives stdin to the writer task and stdout
 * to the reader task, which share a `ConnShared` holding the table of running cells. Outgoing
 * messages become frames in one queue; incoming ones are checked by `on_message` against their
 * cell's state and passed to that cell's event queue. Failures end in `fail`, whose first call
 * gives the remaining cells a host_crash Done, kills the host and raises the stop signal.
 */
#include "code_runtime/conn.h"

#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "async/task.h"
#include "base/time_format.h"
#include "base/utf8.h"
#include "code_protocol/frame.h"
#include "code_protocol/manifest.h"
#include "log/log.h"
#include "protocol/naming.h"

namespace brelm::code_runtime {

namespace asio = boost::asio;
using namespace code_protocol;

namespace {

constexpr std::string_view kConnTarget = "code_runtime::conn";
constexpr std::size_t kStderrShown = 2048;
// How long the reader, at the end of the host's output, waits for the
// exit: a host that died is reported as exited, not as closing stdout.
constexpr auto kExitAfterEof = 100ms;
using FrameRead = base::Result<std::optional<HostMessage>, std::string>;

// Completes once the stop signal is raised or its sender is gone.
asio::awaitable<void> wait_raised(async::WatchReceiver<bool>& stop) {
  for (;;) {
    // The value is read before waiting, so a stop raised before this call is noticed too.
    if (stop.get()) co_return;
    const bool changed = co_await stop.changed();
    if (!changed) co_return;
  }
}

// The host's stderr as it may be shown: tab, line feed and printable
// characters only (no C0 or C1 controls, no DEL), at most its last 2 KiB
// behind a truncation marker.
std::string clean_stderr(std::string_view tail) {
  std::string out;
  out.reserve(tail.size());
  for (std::size_t i = 0; i < tail.size();) {
    const base::Utf8Step step = base::utf8_decode_at(tail, i);
    const char32_t c = step.scalar;
    if (c == U'\t' || c == U'\n' || (c >= 0x20 && !(c >= 0x7f && c <= 0x9f))) {
      base::append_utf8(out, c);
    }
    // Advances by the decoded length even when the character was dropped, so a removed control
    // character takes all its bytes with it.
    i += step.length;
  }
  if (out.size() <= kStderrShown) return out;
  // The cut moves forward to a character boundary. With 2050 bytes, start is 2; if a three-byte
  // character fills bytes 0 to 2, start becomes 3 and 2047 bytes are kept. The marker comes on top
  // of the 2 KiB.
  std::size_t start = out.size() - kStderrShown;
  while (!base::is_char_boundary(out, start)) ++start;
  return "\u2026[truncated]" + out.substr(start);
}

asio::awaitable<base::Result<void, std::string>> write_all(asio::posix::stream_descriptor& pipe,
                                                           const std::string& bytes) {
  auto done = co_await asio::async_write(pipe, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  const boost::system::error_code ec = std::get<0>(done);
  // Cancellation goes on as an exception, so a write that was called off is not mistaken for a
  // broken pipe.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return base::Fail(ec.message());
  co_return base::Result<void, std::string>();
}

// Handles one frame at a time, so a cell's messages reach its state and its event queue in the
// order the host wrote them. It owns the stdout pipe, which closes when the task ends.
asio::awaitable<void> reader_task(std::shared_ptr<ConnShared> shared,
                                  asio::posix::stream_descriptor out) {
  async::WatchReceiver<bool> stop = shared->subscribe_stop();
  for (;;) {
    std::optional<FrameRead> frame;
    std::optional<std::monostate> stopped;
    asio::awaitable<void> read = async::keep_result(read_frame(out), frame);
    asio::awaitable<void> halt = async::keep_result(wait_raised(stop), stopped);
    // Both results are kept in optionals and looked at afterwards, because the read and the stop
    // may both have completed by the time the race returns.
    async::RaceEnd end = co_await async::race(std::move(read), std::move(halt));
    (void)end;
    // Stop wins over a frame that was just read: by then `fail` has emptied the cell table, and
    // the message would only look like one for an unknown cell.
    if (!frame || stopped) co_return;
    // `frame` has three layers: an error is a bad frame, a success without a message is the end of
    // stdout, and otherwise there is a host message to handle.
    if (!*frame) {
      shared->fail("protocol violation: invalid frame: " + frame->error());
      co_return;
    }
    if (!**frame) {
      asio::awaitable<void> exit = shared->control().wait_exit();
      auto exited = co_await async::with_deadline(shared->timer(), shared->timer().now() + kExitAfterEof,
                                                  std::move(exit));
      shared->fail(exited ? "host process exited" : "host closed stdout");
      co_return;
    }
    auto handled = shared->on_message(std::move(***frame));
    if (!handled) {
      // The reader calls `fail` here, after `on_message` has returned and released the cell
      // table's lock.
      shared->fail(std::move(handled).error());
      co_return;
    }
  }
}

// The one writer of the host's stdin once the connection runs, so frames from different cells
// cannot interleave. When it returns, the receiving end of the queue goes with it, and senders
// waiting for room learn that their frame will not be taken.
asio::awaitable<void> writer_task(std::shared_ptr<ConnShared> shared, asio::posix::stream_descriptor in,
                                  async::Receiver<std::string> frames) {
  async::WatchReceiver<bool> stop = shared->subscribe_stop();
  const std::chrono::nanoseconds stall = shared->timeouts().stdin_stall;
  for (;;) {
    std::optional<std::optional<std::string>> next;
    std::optional<std::monostate> stopped;
    asio::awaitable<void> take = async::keep_result(frames.recv(), next);
    asio::awaitable<void> halt = async::keep_result(wait_raised(stop), stopped);
    async::RaceEnd end = co_await async::race(std::move(take), std::move(halt));
    (void)end;
    // Ends on a stop, on a closed queue or when nothing was taken. Frames still queued are left
    // unwritten; the cells they belong to are told by `fail`.
    if (!next || !*next || stopped) co_return;
    const std::string frame = std::move(**next);
    asio::awaitable<base::Result<void, std::string>> write = write_all(in, frame);
    // The write is not raced against the stop signal; the stall limit bounds it instead. The limit
    // applies to each frame afresh, so a slow host that keeps reading is not punished for a long
    // queue.
    auto written = co_await async::with_deadline(shared->timer(), shared->timer().now() + stall, std::move(write));
    if (!written) {
      shared->fail("write to host stdin stalled for over " + base::format_duration(stall));
      co_return;
    }
    if (!*written) {
      shared->fail("write to host stdin failed: " + written->error());
      co_return;
    }
  }
}

// Notices an exit even while the reader or writer is idle or blocked. If one of them has already
// reported a failure, this later call to `fail` changes nothing.
asio::awaitable<void> exit_watcher_task(std::shared_ptr<ConnShared> shared) {
  co_await shared->control().wait_exit();
  shared->fail("host process exited");
}

// Enforces the grace period after a Terminate. A cell that does not end in time brings down the
// whole connection, and with it the host's other cells, since the host is killed as one process.
asio::awaitable<void> terminate_cell(std::shared_ptr<ConnShared> shared, std::string wire_id,
                                     std::string cell_id) {
  const std::chrono::nanoseconds grace = shared->timeouts().terminate_grace;
  async::WatchReceiver<bool> stop = shared->subscribe_stop();
  std::optional<std::monostate> slept;
  std::optional<std::monostate> stopped;
  asio::awaitable<void> sleep = async::keep_result(shared->timer().sleep_for(grace), slept);
  asio::awaitable<void> halt = async::keep_result(wait_raised(stop), stopped);
  async::RaceEnd end = co_await async::race(std::move(sleep), std::move(halt));
  (void)end;
  // After a stop there is nothing left to enforce: the cells have had their Done from `fail`.
  if (!slept || stopped) co_return;
  // Looks the cell up by wire id. The counter in front gives a later cell with the same caller's
  // id another wire id, so it cannot be mistaken for this one.
  if (shared->cell_active(wire_id)) {
    shared->fail("cell " + cell_id + " sent no Done within " + base::format_duration(grace) +
                 " of Terminate");
  }
}

// Turns one cell's commands into frames, both the driver's and the refusals that `on_message`
// queues. It outlives the cell's table entry: commands that arrive after the Done are dropped by
// `take_result` and `take_terminate`, and the loop ends when the command queue does.
asio::awaitable<void> forward_commands(std::shared_ptr<ConnShared> shared, std::string wire_id,
                                       std::string cell_id, async::Receiver<CellCommand> commands) {
  async::Sender<std::string> frames = shared->frames();
  for (;;) {
    std::optional<CellCommand> command = co_await commands.recv();
    if (!command) co_return;
    if (auto* result = std::get_if<CellCommand::ToolResult>(&command->value)) {
      // Claims the call before encoding, so a second answer to the same call is dropped here and
      // never reaches the host.
      if (shared->take_result(wire_id, result->call_id) == ConnShared::Forward::kDrop) continue;
      const uint64_t call_id = result->call_id;
      auto frame = write_core_message(CoreMessage{ToolResult{wire_id, call_id, std::move(result->outcome)}});
      if (!frame) {
        // The host still gets an answer for its pending call.
        ToolErr err{ToolFailureKind::kToolError, "tool result could not be sent: " + frame.error().text(),
                    std::nullopt};
        // Built with the same call id but without asking `take_result` again: the call was already
        // claimed above, and a second claim would be refused.
        frame = write_core_message(CoreMessage{ToolResult{wire_id, call_id, ToolOutcome{std::move(err)}}});
        if (!frame) continue;
      }
      // Waits when the frame queue is full, which holds back this cell's further commands but not
      // those of other cells.
      auto sent = co_await frames.send(std::move(*frame));
      if (!sent) co_return;
      continue;
    }
    auto& terminate = std::get<CellCommand::Terminate>(command->value);
    if (shared->take_terminate(wire_id) == ConnShared::Forward::kDrop) continue;
    auto frame = write_core_message(CoreMessage{Terminate{wire_id, std::move(terminate.reason)}});
    if (!frame) continue;
    auto sent = co_await frames.send(std::move(*frame));
    // The grace period starts once the Terminate is queued, not when the host reads it. It runs in
    // its own task so that this loop can go on taking commands meanwhile.
    if (!sent) co_return;
    (void)async::spawn(shared->executor(), terminate_cell(shared, wire_id, cell_id));
  }
}

}  // namespace

// Only the fields that belong to the kind are used: a host with major 2 gives "host protocol major
// 2 != ours 1", and a timeout names the time allowed.
std::string HandshakeError::text() const {
  switch (kind) {
    case Kind::kProtocolMajor:
      return fmt::format("host protocol major {} != ours {}", theirs, kProtoMajor);
    case Kind::kNoReady: return "no Ready within " + base::format_duration(timeout);
    case Kind::kFailed: break;
  }
  return "handshake failed: " + detail;
}

// Settles the protocol version before any cell may run. It uses the host's pipes directly, so it
// must be finished before `start_connection` moves them into the tasks.
asio::awaitable<base::Result<Ready, HandshakeError>> handshake(LaunchedHost& host, async::Timer& timer,
                                                               std::chrono::nanoseconds timeout) {
  auto failed = [](std::string detail) {
    return base::Fail(HandshakeError{HandshakeError::Kind::kFailed, 0, {}, std::move(detail)});
  };
  Hello hello;
  hello.product = std::string(protocol::product::kDisplayName);
  auto frame = write_core_message(CoreMessage{std::move(hello)});
  if (!frame) co_return failed(frame.error().text());

  // Hello out, one frame back, within the timeout.
  auto exchange = [](LaunchedHost& h, const std::string& f) -> asio::awaitable<FrameRead> {
    auto written = co_await write_all(h.stdin_pipe, f);
    if (!written) co_return base::Fail("write Hello: " + written.error());
    FrameRead read = co_await read_frame(h.stdout_pipe);
    co_return read;
  };
  // The exchange borrows `host` and the frame by reference; both stay alive because this coroutine
  // awaits it to the end. One deadline covers the write and the read together, so a host that
  // never reads its stdin also times out.
  asio::awaitable<FrameRead> op = exchange(host, *frame);
  auto first = co_await async::with_deadline(timer, timer.now() + timeout, std::move(op));
  if (!first) co_return base::Fail(HandshakeError{HandshakeError::Kind::kNoReady, 0, timeout, {}});
  if (!*first) co_return failed(first->error());
  if (!**first) co_return failed("host closed stdout before Ready");
  HostMessage& message = ***first;
  // Looked at before the Ready test, so that the host's own reason is reported instead of a
  // general "not Ready".
  if (auto* fatal = std::get_if<Fatal>(&message.value)) {
    co_return failed("host reported fatal before Ready: " + fatal->reason);
  }
  auto* ready = std::get_if<Ready>(&message.value);
  if (ready == nullptr) co_return failed("first host message was not Ready");
  // Only the major number must match; a host with another minor number is accepted.
  if (ready->proto_version.major != kProtoMajor) {
    co_return base::Fail(HandshakeError{HandshakeError::Kind::kProtocolMajor, ready->proto_version.major, {}, {}});
  }
  co_return std::move(*ready);
}

// Keeps just the sending half of the stop channel, which starts as false. Tasks get their
// receivers later through `subscribe_stop`.
ConnShared::ConnShared(std::vector<OutputKind> output_kinds, ConnTimeouts timeouts,
                       async::Sender<std::string> frames, std::shared_ptr<HostControl> control,
                       std::shared_ptr<async::Timer> timer, asio::any_io_executor executor)
    : output_kinds_(std::move(output_kinds)),
      timeouts_(timeouts),
      frames_(std::move(frames)),
      control_(std::move(control)),
      stop_(async::watch_channel<bool>(false).first),
      timer_(std::move(timer)),
      executor_(std::move(executor)) {}

async::WatchReceiver<bool> ConnShared::subscribe_stop() { return stop_.subscribe(); }

// Empty until `fail` has recorded the end. Returns a copy, so the caller holds no lock while
// reading it.
std::optional<DeathRecord> ConnShared::death() const {
  std::lock_guard lock(death_mu_);
  return death_;
}

// True from the cell's registration in `start_cell` until its Done is accepted, its Execute cannot
// be queued, or `fail` clears the table.
bool ConnShared::cell_active(const std::string& wire_id) {
  std::lock_guard lock(cells_mu_);
  return cells_.contains(wire_id);
}

// Checks one host message and routes it to its cell. An error is the reason for ending the whole
// connection, and is returned instead of passed to `fail` here because `fail` locks `cells_mu_`,
// which the branches below hold. Holding it across the event sends is fine, as those queues are
// unbounded and do not wait.
base::Result<void, std::string> ConnShared::on_message(HostMessage message) {
  auto violation = [](const Violation& v) { return base::Fail("protocol violation: " + v.text()); };
  auto unknown = [&](const std::string& id) { return violation(Violation{Violation::Kind::kUnknownCell, id, 0, 0}); };
  // The handshake has already consumed the one Ready a host may send, so a Ready seen here is a
  // second one.
  if (std::holds_alternative<Ready>(message.value)) {
    return base::Fail(std::string("protocol violation: unexpected Ready"));
  }
  if (auto* fatal = std::get_if<Fatal>(&message.value)) {
    return base::Fail("host reported fatal: " + fatal->reason);
  }
  if (auto* call = std::get_if<ToolCall>(&message.value)) {
    std::lock_guard lock(cells_mu_);
    auto it = cells_.find(call->cell_id);
    if (it == cells_.end()) return unknown(call->cell_id);
    Entry& entry = it->second;
    // The arguments came checked; as a tree they can fail only by nesting
    // deeper than the tokenizer's limit, far beyond what a call may nest.
    auto args = call->args.to_value();
    if (!args) return violation(Violation{Violation::Kind::kTooDeep, {}, kMaxDepth, 0});
    auto accepted = entry.state.on_tool_call(call->call_id, call->tool, *args);
    if (!accepted) return violation(accepted.error());
    // A refused call is answered without the driver seeing it. The error goes into the cell's own
    // command queue, so `forward_commands` claims and sends it like a driver's answer, and the
    // cell sees an ordinary failed call.
    if (accepted->refusal) {
      ToolErr err{ToolFailureKind::kLimitExceeded, std::move(*accepted->refusal), std::nullopt};
      (void)entry.commands.send(CellCommand{CellCommand::ToolResult{call->call_id, ToolOutcome{std::move(err)}}});
    } else {
      (void)entry.events.send(
          CellEvent{CellEvent::ToolCall{std::move(call->tool), std::move(*args), call->call_id}});
    }
    return {};
  }
  if (auto* output = std::get_if<Output>(&message.value)) {
    std::lock_guard lock(cells_mu_);
    auto it = cells_.find(output->cell_id);
    if (it == cells_.end()) return unknown(output->cell_id);
    auto checked = it->second.state.on_output(output->seq, output->kind, output->data);
    if (!checked) return violation(checked.error());
    (void)it->second.events.send(
        CellEvent{CellEvent::Output{output->seq, output->kind, std::move(output->data)}});
    return {};
  }
  auto& done = std::get<Done>(message.value);
  std::lock_guard lock(cells_mu_);
  auto it = cells_.find(done.cell_id);
  if (it == cells_.end()) return unknown(done.cell_id);
  auto outcome = it->second.state.on_done(done.output_count, std::move(done.outcome));
  // On a violation the entry is still in the table, so the `fail` that follows gives this cell its
  // final Done.
  if (!outcome) return violation(outcome.error());
  // Taken out of the table but kept alive until the Done is sent. When the node dies, its event
  // sender goes too, so nothing can follow the Done and the driver then sees the queue end.
  auto node = cells_.extract(it);
  UnhandledRejections rejections = std::move(done.unhandled_rejections);
  if (rejections.first_message) rejections.first_message = cut_text(std::move(*rejections.first_message));
  (void)node.mapped().events.send(CellEvent{CellEvent::Done{std::move(*outcome), done.output_count,
                                                            done.dangling_calls, std::move(rejections),
                                                            done.output_truncated}});
  // Set by any accepted Done, also one that carries an error; `fail` copies it into the death
  // record.
  cell_completed_.store(true);
  return {};
}

// The single way a connection ends. Several tasks may call it at nearly the same time, and the
// first reason is the one that counts: when a write breaks because the host died, the writer and
// the exit watcher both report, and one of them wins.
void ConnShared::fail(std::string reason) {
  std::unordered_map<std::string, Entry> taken;
  {
    std::lock_guard lock(cells_mu_);
    if (dead_) return;
    // Set under the same lock that empties the table. `start_cell` tests it under that lock, so no
    // cell can slip in afterwards and wait for a Done that never comes.
    dead_ = true;
    taken.swap(cells_);
  }
  const bool shutting_down = shutting_down_.load();
  // An exit during a shutdown is expected, so whatever the caller saw is replaced, and neither the
  // warning nor the host's stderr is added.
  if (shutting_down) reason = "runtime shut down";
  std::string full = reason;
  if (!shutting_down) {
    const std::string tail = clean_stderr(control_->stderr_tail());
    // The stderr goes into the log and the cells' errors, while the death record keeps the short
    // reason.
    if (!tail.empty()) full += "; host stderr (untrusted): " + tail;
    BRELM_WARN(kConnTarget, "code host failed: " + full);
  }
  {
    std::lock_guard lock(death_mu_);
    // Recorded before the cells are told, so a driver that has received its host_crash can already
    // find the record through `death`.
    death_ = DeathRecord{reason, timer_->now(), shutting_down, cell_completed_.load()};
  }
  for (auto& [wire_id, entry] : taken) {
    CellEvent::Done done;
    done.outcome = DoneOutcome{DoneErr{CellErrorKind::kHostCrash, full, std::nullopt}};
    // The host sent no count of its own, so the number of chunks received so far stands in for it.
    done.output_count = entry.state.outputs_received();
    (void)entry.events.send(CellEvent{std::move(done)});
  }
  // Drops the event senders, so each of these queues ends after its Done.
  taken.clear();
  control_->kill();
  // Wakes the reader, the writer and any running grace period. It comes last, when the record and
  // the cells' events are already in place.
  stop_.send_replace(true);
}

// Decides whether an answer may go to the host. An answer for a cell that has ended is dropped
// silently, as it can simply have crossed the Done; one for a call that a live cell is not waiting
// for is dropped with a warning.
ConnShared::Forward ConnShared::take_result(const std::string& wire_id, uint64_t call_id) {
  std::string cell_id;
  {
    std::lock_guard lock(cells_mu_);
    auto it = cells_.find(wire_id);
    if (it == cells_.end()) return Forward::kDrop;
    if (it->second.state.finish_call(call_id)) return Forward::kSend;
    // Copied out so that the warning can be written after the lock is released.
    cell_id = it->second.cell_id;
  }
  BRELM_WARN(kConnTarget, "tool_result for a call not in flight",
             {{"cell_id", cell_id}, {"call_id", call_id}});
  return Forward::kDrop;
}

ConnShared::Forward ConnShared::take_terminate(const std::string& wire_id) {
  std::lock_guard lock(cells_mu_);
  auto it = cells_.find(wire_id);
  if (it == cells_.end() || it->second.terminating) return Forward::kDrop;
  // Lets one Terminate through per cell. If a driver sends its own and then drops the handle, the
  // second, "cell handle dropped", stops here and no second grace period starts.
  it->second.terminating = true;
  return Forward::kSend;
}

// Checks and encodes the request before anything is registered, so a refused request leaves
// nothing to undo. Success means that the Execute is queued, not that the host has read it.
asio::awaitable<base::Result<CellHandle, RunCellError>> ConnShared::start_cell(CellRequest request) {
  using Out = base::Result<CellHandle, RunCellError>;
  if (auto valid = validate_manifest(request.tools); !valid) {
    co_return base::Fail(RunCellError{RunCellError::Kind::kInvalid, valid.error().text()});
  }
  std::string wire_id;
  {
    std::lock_guard lock(cells_mu_);
    // The counter keeps cells with equal ids apart: with the counter at 4, two requests for "call"
    // become "4:call" and "5:call". The host sees only this form, while the handle and log texts
    // keep the caller's id.
    wire_id = fmt::format("{}:{}", next_cell_++, request.cell_id);
  }
  // The tools are copied, not moved, because the cell's state needs them below to check the host's
  // calls.
  Execute execute{wire_id, std::move(request.session_tag), std::move(request.code), request.tools,
                  request.limits};
  auto frame = write_core_message(CoreMessage{std::move(execute)});
  if (!frame) co_return base::Fail(RunCellError{RunCellError::Kind::kInvalid, frame.error().text()});

  auto events = async::unbounded_channel<CellEvent>();
  auto commands = async::unbounded_channel<CellCommand>();
  {
    std::lock_guard lock(cells_mu_);
    if (dead_) co_return base::Fail(RunCellError{RunCellError::Kind::kUnavailable, "code host is not running"});
    if (cells_.contains(wire_id)) {
      co_return base::Fail(
          RunCellError{RunCellError::Kind::kInvalid, fmt::format("duplicate cell id `{}`", request.cell_id)});
    }
    // The entry must exist before the Execute is queued; otherwise a fast host's first message
    // would be for an unknown cell and end the connection. The entry keeps its own senders: one
    // for events, one for refusals.
    cells_.emplace(wire_id, Entry{request.cell_id, CellState(request.tools, request.limits, output_kinds_),
                                  events.first, commands.first, false});
  }
  (void)async::spawn(executor_, forward_commands(shared_from_this(), wire_id, request.cell_id,
                                                 std::move(commands.second)));
  // No command can overtake the Execute, although the forwarder is already running: the driver
  // gets its handle only after this send, and a refusal needs a call from a cell that the host has
  // already started.
  async::Sender<std::string> tx = frames_;
  auto queued = co_await tx.send(std::move(*frame));
  if (!queued) {
    std::lock_guard lock(cells_mu_);
    // Harmless when `fail` has already taken the entry. Dropping the entry and the local senders
    // also closes the command queue, which ends the forwarder.
    cells_.erase(wire_id);
    co_return base::Fail(RunCellError{RunCellError::Kind::kUnavailable, "code host is not running"});
  }
  co_return Out(CellHandle(std::move(request.cell_id), std::move(events.second), std::move(commands.first)));
}

// Allows one grace period for queueing the request and another for the exit, so with a grace of 2
// s the host is killed after about 4 s at the latest. Then it waits for the connection's tasks to
// end.
asio::awaitable<void> ConnShared::shutdown(std::chrono::nanoseconds grace) {
  // Raised before the request goes out, so an exit that the watcher notices first is still
  // recorded as a shutdown and not as a crash.
  shutting_down_.store(true);
  auto frame = write_core_message(CoreMessage{Shutdown{}});
  if (frame) {
    async::Sender<std::string> tx = frames_;
    asio::awaitable<base::Result<void, async::SendError<std::string>>> send = tx.send(std::move(*frame));
    auto queued = co_await async::with_deadline(*timer_, timer_->now() + grace, std::move(send));
    (void)queued;  // no room, or no writer: the wait for the exit follows all the same
  }
  asio::awaitable<void> exit = control_->wait_exit();
  auto exited = co_await async::with_deadline(*timer_, timer_->now() + grace, std::move(exit));
  if (!exited) {
    BRELM_WARN(kConnTarget,
               "code host ignored Shutdown within " + base::format_duration(grace) + "; killing it");
  }
  // Does nothing if the exit watcher came first. Otherwise it kills a host that is still running
  // and raises the stop that lets the tasks end, so it must come before the joins.
  fail("runtime shut down");
  std::vector<async::JoinHandle<void>> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    // Moved out so that the joins, which wait, run without the lock. A second shutdown finds an
    // empty list.
    tasks.swap(tasks_);
  }
  for (async::JoinHandle<void>& task : tasks) {
    auto ended = co_await task.join();
    (void)ended;
  }
}

// A separate step because the tasks need the finished shared object before they can be spawned.
void ConnShared::adopt_tasks(std::vector<async::JoinHandle<void>> tasks) {
  std::lock_guard lock(tasks_mu_);
  tasks_ = std::move(tasks);
}

Conn::Conn(std::shared_ptr<ConnShared> shared) : holder_(std::make_shared<Holder>(std::move(shared))) {}

// Takes over a host whose handshake has succeeded. The tasks hold shared ownership of the
// connection's state, so it lives at least as long as they run, even if the caller lets go of it.
std::shared_ptr<ConnShared> start_connection(LaunchedHost host, const Ready& ready, ConnTimeouts timeouts,
                                             std::shared_ptr<async::Timer> timer,
                                             const asio::any_io_executor& executor) {
  // A bounded queue: when the host reads slowly, senders wait for room instead of piling up frames
  // in memory.
  auto queue = async::channel<std::string>(kFrameQueueFrames);
  auto shared = std::make_shared<ConnShared>(ready.caps.output_kinds, timeouts, std::move(queue.first),
                                             host.control, std::move(timer), executor);
  std::vector<async::JoinHandle<void>> tasks;
  tasks.push_back(async::spawn(executor, writer_task(shared, std::move(host.stdin_pipe), std::move(queue.second))));
  tasks.push_back(async::spawn(executor, reader_task(shared, std::move(host.stdout_pipe))));
  tasks.push_back(async::spawn(executor, exit_watcher_task(shared)));
  shared->adopt_tasks(std::move(tasks));
  return shared;
}

}  // namespace brelm::code_runtime
