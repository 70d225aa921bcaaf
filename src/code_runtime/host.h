// The supervisor of the code host: at most one host process with its
// connection, started on demand, restarted after a failure with a growing
// back-off, disabled after three failures in a row, refused for good once
// the server shuts down. It is the `CodeRuntime` cells run on; one exists
// per server process (`ProcessHost::new_with`).
//
//   state      requests get
//   Idle       a new host
//   Running    its connection; a dead one is recorded as a failure first
//   BackingOff "code host restarting after a failure; retry in {left}"
//   Disabled   "code host failed {n} times in a row: {reason}" (after the
//              cool-down: one more try, whose failure disables at once)
//   ShutDown   "code runtime shut down"
//
// Failures counted: spawn failures, failed handshakes, and connections
// that died (a connection that completed a cell counts as a first failure
// again). Not counted: a binary that cannot be used, or a host refused to
// run unconfined (the next request tries again). A host whose protocol
// major differs disables the runtime until restart.
//
// Thread-safety: all operations may run concurrently. Starts are
// serialised by an async lock; the state lock is never held across a wait.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/sync.h"
#include "async/timer.h"
#include "async/watch.h"
#include "base/clock.h"
#include "base/result.h"
#include "code_protocol/runtime.h"
#include "code_runtime/conn.h"
#include "code_runtime/launcher.h"

namespace brelm::code_runtime {

// Fixed for the server; tests may shorten them.
struct SupervisorSettings {
  std::chrono::nanoseconds backoff_base = 1s;
  std::chrono::nanoseconds backoff_cap = 60s;
  std::chrono::nanoseconds disabled_cooldown = 300s;
  ConnTimeouts conn;  // handshake 10 s, terminate grace 5 s, stdin stall 5 s
  uint32_t failure_limit = 3;
};

class ProcessHost final : public code_protocol::CodeRuntime {
 public:
  // The server's runtime: a ProcessLauncher for `host_path` (the code_mode
  // setting), working below `root` (the home directory), with the fixed
  // settings and the real timer. `deny_read` (links resolved) is masked
  // from the host.
  static std::shared_ptr<ProcessHost> new_with(std::optional<std::filesystem::path> host_path,
                                               std::filesystem::path root, bool allow_unconfined,
                                               std::vector<std::filesystem::path> deny_read);
  // Any launcher, settings and timer (tests).
  static std::shared_ptr<ProcessHost> with_launcher(std::shared_ptr<HostLauncher> launcher,
                                                    SupervisorSettings settings,
                                                    std::shared_ptr<async::Timer> timer);

  ProcessHost(std::shared_ptr<HostLauncher> launcher, SupervisorSettings settings,
              std::shared_ptr<async::Timer> timer);

  boost::asio::awaitable<base::Result<code_protocol::HostDescription, std::string>> ensure_started()
      override;
  boost::asio::awaitable<base::Result<code_protocol::CellHandle, code_protocol::RunCellError>> run_cell(
      code_protocol::CellRequest request) override;
  boost::asio::awaitable<void> shutdown(std::chrono::nanoseconds grace) override;

  const std::shared_ptr<HostLauncher>& launcher() const { return launcher_; }

  // The live connection and its host's description, starting a host when
  // none runs; or why there is none.
  struct Live {
    Conn conn;
    code_protocol::HostDescription description;
  };
  boost::asio::awaitable<base::Result<Live, std::string>> ensure_conn();

  // The running host's process id, for diagnostics.
  std::optional<pid_t> host_pid() const;

 private:
  struct Idle {};
  struct Running {
    Conn conn;
    code_protocol::HostDescription description;
  };
  struct BackingOff {
    base::SteadyTime until;
  };
  struct Disabled {
    std::string reason;
    std::optional<base::SteadyTime> until;  // none: until the server restarts
  };
  struct ShutDown {};
  using State = std::variant<Idle, Running, BackingOff, Disabled, ShutDown>;
  struct NeedStart {};

  std::variant<Live, std::string, NeedStart> current();
  // With state_mu_ held.
  void record_failure(bool cell_completed, base::SteadyTime at, const std::string& reason);
  boost::asio::awaitable<base::Result<Live, std::string>> connect_host();

  const std::shared_ptr<HostLauncher> launcher_;
  const SupervisorSettings settings_;
  const std::shared_ptr<async::Timer> timer_;
  async::WatchSender<bool> shutdown_signal_;
  mutable std::mutex state_mu_;
  State state_;               // guarded by state_mu_
  uint32_t failures_ = 0;     // guarded by state_mu_
  async::Mutex start_mu_;     // one start at a time
};

}  // namespace brelm::code_runtime
