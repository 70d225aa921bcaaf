// Starting the code host: the only code that spawns `brelm-code-host`.
//
// A launch finds the host (locate.h), makes its working directory
// `<root>/code-host`, confines it with the machine's isolated runner
// (bubblewrap: read-only file system with the deny-read locations masked,
// no network; Landlock where only that works: no writes, TCP denied on ABI
// 4 and later, reads open, so only partial), and starts it as
// `brelm-code-host --listen stdio` in a new session (no controlling
// terminal) and process group, with a cleared
// environment that keeps only PATH, LANG, LC_ALL, TZ and SYSTEMROOT (after
// the ambient scrub), the user's file-creation mask, killed by the kernel
// should brelm die. Without a working runner the host runs only when
// `allow_unconfined` says so, with one warning per launcher.
//
// The host's memory is bounded as a whole, whatever the runner: a cell's
// `heap_bytes` bounds only its JavaScript heap, while typed arrays and
// buffers live outside it, and sixteen cells run at once. The kernel's
// data limit (RLIMIT_DATA: private writable memory, which the engine's
// reserved but unused address space is not) is set on the host before it
// starts: an allocation past it fails, a cell whose array cannot be had
// ends `out_of_memory` and the host lives on; should the engine itself
// find no memory, the host dies and is restarted as after a crash. The
// host's resident memory stays below the limit plus its code (tens of
// MiB).
//
// Each started host gets two tasks: one drains its stderr into a 4 KiB
// tail (logged at debug level, target `code_host`), one waits for its exit
// and owns the process: `kill` wakes it, and it kills the whole group
// before it reaps the child, so no signal ever goes to a reaped pid.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "async/sync.h"
#include "base/result.h"
#include "code_runtime/locate.h"
#include "security/executor.h"

namespace brelm::code_runtime {

// How well the last start was confined.
enum class Confinement : uint8_t {
  kFull,        // the isolated runner enforces all of it
  kPartial,     // a runner that cannot enforce all of it (Landlock)
  kUnconfined,  // no sandbox, allowed by code_mode.allow_unconfined
};

// One started host, as its connection sees it. Thread-safe.
class HostControl {
 public:
  virtual ~HostControl() = default;
  // Kills the host and everything in its process group; any number of
  // times, from anywhere; never blocks.
  virtual void kill() = 0;
  // Completes once the host has exited and been reaped (at once when it
  // has); each call waits on its own.
  virtual boost::asio::awaitable<void> wait_exit() = 0;
  // The last (at most 4 KiB) of what the host wrote to stderr, decoded as
  // UTF-8 with replacement, white space trimmed at both ends. Kept after
  // the exit.
  virtual std::string stderr_tail() = 0;
  // The host's process id (its group's id), for diagnostics.
  virtual std::optional<pid_t> pid() const = 0;
};

struct LaunchedHost {
  boost::asio::posix::stream_descriptor stdin_pipe;
  boost::asio::posix::stream_descriptor stdout_pipe;
  std::shared_ptr<HostControl> control;
};

struct LaunchError {
  enum class Kind : uint8_t {
    kUnusable,     // the binary cannot be used: "host binary not usable: {locate}"
    kNotLaunched,  // no sandbox and unconfined not allowed: "host not launched: {}"
    kSpawnFailed,  // "failed to spawn host: {}"
  };
  Kind kind = Kind::kSpawnFailed;
  std::string detail;  // the LocateError's text, or the reason

  std::string text() const;
};

class HostLauncher {
 public:
  virtual ~HostLauncher() = default;
  // Starts one host. Its tasks run on the caller's executor. Safe to call
  // concurrently.
  virtual boost::asio::awaitable<base::Result<LaunchedHost, LaunchError>> launch() = 0;
  // The confinement the last start decided; nullopt before any start got
  // that far.
  virtual std::optional<Confinement> confinement() const = 0;
};

// The runner probe: security::probe_isolated_runner, or a stand-in.
// nullopt: no runner works.
using RunnerProbe = std::function<std::optional<security::SandboxRunner>()>;

// The host's data limit: sixteen cells of the default 256 MiB heap fit
// when they use half of it, one cell of the largest (1 GiB) heap fits
// whole.
inline constexpr std::uint64_t kHostMemoryLimitBytes = 2ULL << 30;

struct LauncherOptions {
  // The agent's home: the working directory goes below (<root>/code-host),
  // and under bubblewrap the deny_read entries right inside it are masked
  // with it (security::bwrap_args).
  fs::path root;
  std::optional<fs::path> host_path;  // code_mode.host_path
  bool allow_unconfined = false;      // code_mode.allow_unconfined
  // Locations masked from the host under bubblewrap (the tools' sensitive
  // read roots, with their links resolved): a cell that escaped the engine
  // still cannot read them.
  std::vector<fs::path> deny_read;
  // Asked once per launcher, off the runtime's threads; the default probes
  // the machine.
  RunnerProbe probe;
  std::uint64_t memory_limit_bytes = kHostMemoryLimitBytes;
};

// Sets the data limit between fork and exec: async-signal-safe. 0 or an
// errno value.
inline int limit_host_memory(std::uint64_t bytes) {
  const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  return ::setrlimit(RLIMIT_DATA, &limit) == 0 ? 0 : errno;
}

class ProcessLauncher final : public HostLauncher {
 public:
  explicit ProcessLauncher(LauncherOptions options);

  boost::asio::awaitable<base::Result<LaunchedHost, LaunchError>> launch() override;
  std::optional<Confinement> confinement() const override;

 private:
  boost::asio::awaitable<std::optional<security::SandboxRunner>> runner();
  void warn_unconfined_once(const std::string& reason);

  LauncherOptions options_;
  async::Mutex probe_mu_;  // one probe; later launches wait for it
  bool probed_ = false;    // guarded by probe_mu_
  std::optional<security::SandboxRunner> runner_;  // guarded by probe_mu_
  mutable std::mutex status_mu_;
  std::optional<Confinement> status_;  // guarded by status_mu_
  std::atomic<bool> warned_{false};
};

}  // namespace brelm::code_runtime
