// The code host as its tests and benchmarks meet it: the built
// `brelm-code-host` started under the isolated confinement (bubblewrap, or
// Landlock where only that works) with the launcher's memory limit, driven
// over raw frames from one thread.
// Defined in test_support.cc (library brelm_code_host_test_support).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "code_protocol/frame.h"
#include "code_protocol/message.h"

namespace brelm::code_host_testing {

// Where the build wrote the host (beside brelm).
std::string host_path();

// Why a confined host cannot run on this machine (no host written, no
// isolated runner), or nullopt. Probes the runner once per process.
std::optional<std::string> skip_reason();

// The limits of the settings' defaults: 256 MiB of heap, 60 s of CPU, and
// the turn's 4 MiB for values and output.
code_protocol::Limits default_limits();

// The resident memory of the process group `pgid`, in bytes: now, or the
// sum of its processes' peaks (an upper bound of the group's peak).
uint64_t group_rss_bytes(pid_t pgid, bool peak = false);

code_protocol::CoreMessage hello();
code_protocol::CoreMessage execute(std::string cell_id, std::string code,
                                   std::vector<code_protocol::ManifestEntry> tools = {},
                                   code_protocol::Limits limits = default_limits());
code_protocol::CoreMessage tool_ok(std::string cell_id, uint64_t call_id, json::Value value);
code_protocol::CoreMessage tool_err(std::string cell_id, uint64_t call_id,
                                    code_protocol::ToolFailureKind kind, std::string message,
                                    std::optional<json::Value> result = std::nullopt);
code_protocol::CoreMessage terminate(std::string cell_id, std::string reason);

// One started host. Every call blocks until it is done; a host that stays
// silent for `stall` (a minute) is killed, so a broken host fails a test
// instead of hanging it. Not thread-safe.
class ConfinedHost {
 public:
  using Read = base::Result<std::optional<code_protocol::HostMessage>, std::string>;

  // Starts the host (without the handshake); the error says why it could
  // not be spawned.
  static base::Result<std::unique_ptr<ConfinedHost>, std::string> start();
  ~ConfinedHost();  // kills the host's process group

  // hello, then the first frame, which must be `ready`.
  base::Result<code_protocol::Ready, std::string> handshake();

  void send(const code_protocol::CoreMessage& m);
  void send_raw(const std::string& bytes);
  // The next frame from the host (read_frame's result).
  Read next();
  void close_stdin();
  // Waits for the host to exit.
  int exit_code();

  // The resident memory of the host's process group, in bytes, now or at
  // its peak (see group_rss_bytes).
  uint64_t rss_bytes(bool peak = false) const;
  // What the host wrote to stderr so far.
  std::string stderr_text();

  struct Impl;

 private:
  explicit ConfinedHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brelm::code_host_testing
