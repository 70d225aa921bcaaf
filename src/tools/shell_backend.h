// ShellBackend: the seam through which the shell tool and shell jobs run
// one command line under the sandbox. One shared instance per process;
// immutable once built, so any number of runs may proceed at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "protocol/settings.h"

namespace brelm::tools {

// The sandbox settings of one call (built by the shell tool).
struct ShellPolicy {
  std::vector<std::filesystem::path> read_grants;
  // Replaces the shell's root for this call: confinement root, default
  // working directory and the workspace variable.
  std::optional<std::filesystem::path> workspace_root;
  protocol::SandboxMode mode = protocol::SandboxMode::kWorkspaceWrite;
  // Whether a denied call may be retried in a wider mode (someone can
  // approve it): its denial offers escalation only then.
  bool can_escalate = true;
};

// A finished run; the command itself may have failed.
struct ShellOutput {
  std::string stdout_text;  // at most 100,000 bytes of UTF-8
  std::string stderr_text;  // the same, followed by the run's marker lines
  // Present only for a normal exit within the time limit.
  std::optional<std::int32_t> exit_code;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  // Every byte the command wrote to stdout, kept or not (the count a cut
  // reports).
  std::uint64_t stdout_bytes = 0;
};

// A run without a usable outcome.
struct ShellError {
  enum class Kind : std::uint8_t { kFailed, kDenied, kTimedOut, kUnavailable };
  // What a denial refused: file access (the markers of the runner's
  // refusals), or the sockets the system-call filter refused.
  enum class Refused : std::uint8_t { kFileAccess, kUnixSocket, kNetwork };
  Kind kind = Kind::kFailed;
  std::string message;
  std::uint64_t timeout_ms = 0;  // kTimedOut
  Refused refused = Refused::kFileAccess;  // kDenied

  static ShellError failed(std::string m) { return {Kind::kFailed, std::move(m), 0, Refused::kFileAccess}; }
  static ShellError denied(std::string m, Refused what = Refused::kFileAccess) {
    return {Kind::kDenied, std::move(m), 0, what};
  }

  // "spawn error: …", "sandbox denied: …", "command timed out after Nms",
  // "shell backend unavailable".
  std::string display() const {
    switch (kind) {
      case Kind::kFailed: return "spawn error: " + message;
      case Kind::kDenied: return "sandbox denied: " + message;
      case Kind::kTimedOut: return "command timed out after " + std::to_string(timeout_ms) + "ms";
      case Kind::kUnavailable: return "shell backend unavailable";
    }
    return message;
  }
};

enum class ShellStream : std::uint8_t { kStdout, kStderr };
// Receives the output as it arrives, one chunk at a time, never
// concurrently; it must outlive the call.
using ShellOutputSink = std::function<void(ShellStream, std::string)>;

using ShellResult = base::Result<ShellOutput, ShellError>;

class ShellBackend {
 public:
  virtual ~ShellBackend() = default;
  virtual boost::asio::awaitable<ShellResult> exec(std::string command,
                                                   std::optional<std::string> cwd,
                                                   std::optional<std::uint64_t> timeout_ms) = 0;
  virtual boost::asio::awaitable<ShellResult> exec_with_mode(
      std::string command, std::optional<std::string> cwd,
      std::optional<std::uint64_t> timeout_ms, std::optional<ShellPolicy> policy) = 0;
  virtual boost::asio::awaitable<ShellResult> exec_streaming(
      std::string command, std::optional<std::string> cwd,
      std::optional<std::uint64_t> timeout_ms, std::optional<ShellPolicy> policy,
      const ShellOutputSink& sink) = 0;
  // The shell's default mode.
  virtual protocol::SandboxMode sandbox_mode() const = 0;
};

}  // namespace brelm::tools
