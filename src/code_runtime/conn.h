// One live connection to a code host: the Hello/Ready handshake, the state
// its tasks and cells share, and the tasks that run it.
//
// After Ready a connection runs
//   - the reader, the only reader of the host's stdout: every message is
//     checked (validate.h) and routed to its cell's event queue;
//   - the stdin writer, the only writer of the host's stdin, fed by a
//     bounded queue of 128 encoded frames; a frame that cannot be written
//     within the stall timeout (5 s) fails the connection;
//   - the exit watcher, which fails the connection when the host exits;
//   - per running cell, `forward_commands`, which turns the cell's commands
//     into frames, and per terminated cell a watchdog that fails the
//     connection when the host sends no Done within the terminate grace.
//
// Cells are named on the wire "<n>:<cell id>", n counting the
// connection's cells, so two cells that share an id (two sessions, one
// provider call id) run side by side; the cell's own id is all its handle,
// events and error texts show.
//
// A connection ends in one place, `ConnShared::fail`: the first reason
// wins, every running cell ends with host_crash and that reason (plus the
// host's cleaned stderr tail, labelled untrusted), the host is killed and
// the stop signal ends the tasks. While it shuts down the reason is
// "runtime shut down", without stderr and without a warning.
//
// Thread-safety: everything here may be used from any thread. The cell
// table's lock is held for short sections only, never across a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/channel.h"
#include "async/task.h"
#include "async/timer.h"
#include "async/watch.h"
#include "base/clock.h"
#include "base/result.h"
#include "code_protocol/message.h"
#include "code_protocol/runtime.h"
#include "code_runtime/launcher.h"
#include "code_runtime/validate.h"

namespace brelm::code_runtime {

using namespace std::chrono_literals;

inline constexpr std::size_t kFrameQueueFrames = 128;

struct ConnTimeouts {
  std::chrono::nanoseconds handshake = 10s;        // Hello to Ready
  std::chrono::nanoseconds terminate_grace = 5s;   // Terminate to Done
  std::chrono::nanoseconds stdin_stall = 5s;       // one frame written
};

// How the handshake failed.
struct HandshakeError {
  enum class Kind : uint8_t { kProtocolMajor, kNoReady, kFailed };
  Kind kind = Kind::kFailed;
  uint32_t theirs = 0;                    // kProtocolMajor
  std::chrono::nanoseconds timeout{0};    // kNoReady
  std::string detail;                     // kFailed

  // "host protocol major {theirs} != ours 1", "no Ready within {timeout}",
  // "handshake failed: {detail}".
  std::string text() const;
};

// Writes Hello and reads the first frame, which must be a Ready of major 1,
// all within `timeout` on `timer`. Leaves the host running either way: the
// caller kills it on failure.
boost::asio::awaitable<base::Result<code_protocol::Ready, HandshakeError>> handshake(
    LaunchedHost& host, async::Timer& timer, std::chrono::nanoseconds timeout);

// How a connection died.
struct DeathRecord {
  std::string reason;  // without the stderr tail
  base::SteadyTime at;
  bool shutting_down = false;
  bool cell_completed = false;  // a cell's done was accepted on it
};

class ConnShared : public std::enable_shared_from_this<ConnShared> {
 public:
  // Made by `start_connection` after Ready.
  ConnShared(std::vector<code_protocol::OutputKind> output_kinds, ConnTimeouts timeouts,
             async::Sender<std::string> frames, std::shared_ptr<HostControl> control,
             std::shared_ptr<async::Timer> timer, boost::asio::any_io_executor executor);

  // Checks one message of the host and routes it to its cell: success, or
  // the reason to fail the connection ("protocol violation: ...", "host
  // reported fatal: ..."). Never waits.
  base::Result<void, std::string> on_message(code_protocol::HostMessage message);

  // Ends the connection (see the file comment); later calls change nothing.
  void fail(std::string reason);

  // Whether the cell of this wire id still runs.
  bool cell_active(const std::string& wire_id);

  std::optional<DeathRecord> death() const;

  // Registers a cell and hands its execute frame to the writer. Fails with
  // kInvalid for a manifest or frame the host must not get, kUnavailable
  // "code host is not running" once the connection is dead.
  boost::asio::awaitable<base::Result<code_protocol::CellHandle, code_protocol::RunCellError>>
  start_cell(code_protocol::CellRequest request);

  // Asks the host to exit (room for the frame and the exit each waited for
  // at most `grace`), then fails the connection with "runtime shut down",
  // and returns once the reader, the writer and the exit watcher have
  // ended (nothing of the connection waits on a clock any more).
  boost::asio::awaitable<void> shutdown(std::chrono::nanoseconds grace);

  // Marks the connection as shutting down: whatever ends it from now on is
  // recorded as "runtime shut down".
  void set_shutting_down() { shutting_down_.store(true); }

  HostControl& control() { return *control_; }
  const ConnTimeouts& timeouts() const { return timeouts_; }
  async::Timer& timer() { return *timer_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }
  // A receiver of the stop signal, raised by `fail`.
  async::WatchReceiver<bool> subscribe_stop();

  // The parts of `forward_commands` that touch the table.
  enum class Forward : uint8_t { kSend, kDrop };
  Forward take_result(const std::string& wire_id, uint64_t call_id);
  Forward take_terminate(const std::string& wire_id);
  // A sender of the frame queue.
  async::Sender<std::string> frames() const { return frames_; }

  // The connection's own tasks, awaited by `shutdown`.
  void adopt_tasks(std::vector<async::JoinHandle<void>> tasks);

 private:
  struct Entry {
    std::string cell_id;  // as the caller named it
    CellState state;
    async::UnboundedSender<code_protocol::CellEvent> events;
    async::UnboundedSender<code_protocol::CellCommand> commands;
    bool terminating = false;
  };

  const std::vector<code_protocol::OutputKind> output_kinds_;
  const ConnTimeouts timeouts_;
  const async::Sender<std::string> frames_;
  const std::shared_ptr<HostControl> control_;
  async::WatchSender<bool> stop_;
  const std::shared_ptr<async::Timer> timer_;
  const boost::asio::any_io_executor executor_;

  std::mutex cells_mu_;
  std::unordered_map<std::string, Entry> cells_;  // by wire id; guarded by cells_mu_
  bool dead_ = false;                             // guarded by cells_mu_
  uint64_t next_cell_ = 0;                        // guarded by cells_mu_

  mutable std::mutex death_mu_;
  std::optional<DeathRecord> death_;  // guarded by death_mu_

  std::mutex tasks_mu_;
  std::vector<async::JoinHandle<void>> tasks_;  // guarded by tasks_mu_

  std::atomic<bool> shutting_down_{false};
  std::atomic<bool> cell_completed_{false};
};

// Creates the shared state of a host that answered Ready and starts the
// writer, the reader and the exit watcher on `executor`.
std::shared_ptr<ConnShared> start_connection(LaunchedHost host, const code_protocol::Ready& ready,
                                             ConnTimeouts timeouts,
                                             std::shared_ptr<async::Timer> timer,
                                             const boost::asio::any_io_executor& executor);

// The handle of a live connection. Copies share it; when the last copy
// goes, the host is killed.
class Conn {
 public:
  Conn() = default;
  explicit Conn(std::shared_ptr<ConnShared> shared);

  ConnShared& shared() const { return holder_->shared(); }
  std::optional<DeathRecord> death() const { return shared().death(); }
  boost::asio::awaitable<void> shutdown(std::chrono::nanoseconds grace) const {
    return shared().shutdown(grace);
  }
  explicit operator bool() const { return holder_ != nullptr; }

 private:
  class Holder {
   public:
    explicit Holder(std::shared_ptr<ConnShared> s) : shared_(std::move(s)) {}
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() { shared_->control().kill(); }
    ConnShared& shared() const { return *shared_; }

   private:
    std::shared_ptr<ConnShared> shared_;
  };
  std::shared_ptr<Holder> holder_;
};

}  // namespace brelm::code_runtime
