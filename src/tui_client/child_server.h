// The terminal UI's child server: `brelm serve` started as a child process
// on a loopback port the system picks, its ready line read from its
// standard output, everything it prints relayed into the log, and at the
// end a shutdown line on its standard input, then its process group killed.
//
//   auto child = co_await spawn_child_server(ex, {.home = home});
//   if (!child) ...child.error().chain()...
//   connect to child->ready().host / port with child->ready().token
//   co_await child->stop(std::chrono::seconds(10));
//
// The child leads a process group of its own (its pid), lives as long as
// its standard input stays open (`--lifetime-stdin`), and is killed with
// its whole group when the `ChildServer` goes while it still runs; no
// child is left unreaped. The launch token of the ready line never reaches
// the log nor an error text.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "async/channel.h"
#include "base/result.h"
#include "process/process.h"
#include "protocol/ready_signal.h"
#include "tui_client/error.h"

namespace brelm::tui_client {

namespace asio = boost::asio;

// The program to start as the child: the file named by Y_LORN_BIN when it
// names an existing regular file (links followed); else "brelm" beside the
// running executable, or one directory above it; else the bare name, found
// along PATH. `env` is the environment the variable is read from; `self`
// the running executable's path (empty when unknown).
std::string brelm_binary(const process::Environment& env, const std::filesystem::path& self);
// The same for this process (its environment, /proc/self/exe).
std::string brelm_binary();

struct ChildOptions {
  std::filesystem::path home;
  std::optional<std::filesystem::path> config;
  std::optional<std::filesystem::path> settings;
  // The child's environment; absent: this process's own.
  std::optional<process::Environment> env;
  // The program; empty: brelm_binary() over the environment above.
  std::string program;
  // How long the child may take to print its ready line.
  std::chrono::milliseconds ready_timeout{10'000};
};

// The child's arguments: serve --port 0 --host 127.0.0.1 --lifetime-stdin
// --for-tui --home H [--config C] [--settings S]. The host is pinned to loopback:
// a configured server.host of 0.0.0.0 would open the child, and its
// launch token, to the network.
std::vector<std::string> child_args(const ChildOptions& options);

// Reads one line of the child's standard output as its ready line (its
// line ending and white space around the object allowed). Nothing when the
// line is the child's other output.
std::optional<protocol::ReadyLine> read_ready_line(std::string_view line);

// Relays the lines of one of the child's pipes into the log (DEBUG,
// target "tui::child", fields `pipe` and `line` without trailing white
// space) until the pipe ends. A line that is not UTF-8 is logged with its
// bad bytes replaced and the relay goes on. With `lines`, every line,
// ending included, is also sent there, and a ready line is sent but not
// logged (it carries the launch token). With `last_line`, the last
// non-empty line (at most 4 KiB) is kept there, for the error of a child
// that dies before it is ready.
struct LastLine;
asio::awaitable<void> forward_pipe_lines(asio::posix::stream_descriptor reader, std::string pipe,
                                         std::optional<async::UnboundedSender<std::string>> lines,
                                         std::shared_ptr<LastLine> last_line = nullptr);

// Sends SIGKILL to the child's process group while its status has not
// been collected; nothing afterwards.
void kill_tree(process::Child& child);

// The running child. Single owner; move-only. Released while the child
// runs, it kills the child's group, reaps the child (in the background
// when needed), and closes the child's standard input last.
class ChildServer {
 public:
  ChildServer(protocol::ReadyLine ready, process::Child child,
              asio::posix::stream_descriptor stdin_pipe);
  ChildServer(ChildServer&&) noexcept = default;
  ChildServer& operator=(ChildServer&&) noexcept = default;
  ~ChildServer();

  const protocol::ReadyLine& ready() const { return ready_; }
  // The child's pid while it has not been reaped.
  std::optional<pid_t> pid() const { return child_.pid(); }
  // The write end of the child's standard input (-1 once closed), for a
  // signal handler that must tell the child to stop when this process
  // dies without running stop().
  int stdin_fd() { return stdin_ ? stdin_->native_handle() : -1; }

  // Writes {"type":"shutdown"} and a line feed to the child's standard
  // input and waits up to `grace` for it to exit; past that, WARN "child
  // server did not exit in grace period; killing" (field grace_ms), and
  // the group and the child are killed and reaped. Call at most once.
  asio::awaitable<base::Result<void, ClientError>> stop(std::chrono::milliseconds grace);

 private:
  // Destroyed in reverse order: the child (group killed, reaped) first,
  // the standard input last.
  std::optional<asio::posix::stream_descriptor> stdin_;
  protocol::ReadyLine ready_;
  process::Child child_;
};

// Starts the child and waits for its ready line, for the child's exit or
// for the deadline, whichever comes first. Errors: "failed to spawn child
// brelm serve" (cause: the system's error); "child brelm serve exited
// before ready (code N)" (N = -1 after a signal; cause: the last line the
// child wrote on standard error); "child server did not become ready
// within 10s" (group and child killed and reaped); "failed to wait for
// child server".
asio::awaitable<base::Result<ChildServer, ClientError>> spawn_child_server(
    asio::any_io_executor executor, ChildOptions options);

}  // namespace brelm::tui_client
