// What ends a server run: SIGINT, SIGTERM, SIGHUP, the shutdown flag (POST
// /shutdown) or, with --lifetime-stdin, the stdin lifetime of a spawning
// process.
//
// The stdin lifetime protocol: the spawner pipes our stdin. The line
// {"type":"shutdown"} stops the server like POST /shutdown; any other line
// is ignored. The end of stdin ("parent gone") stops it at once, whatever
// /api/mux connections it still counts: a spawner that was killed leaves
// its own connection behind for a moment, and the server must not hold
// the spawner's sessions for anyone after it. A terminal on stdin never
// stops the server.
//
// Log events (target "brelm", INFO): "received SIGINT, shutting down",
// "received SIGTERM, shutting down", "received SIGHUP, shutting down",
// "received HTTP /shutdown, shutting
// down", and "stdin lifetime ended, shutting down", the last one twice:
// first with the field `reason`, then without.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

#include "async/channel.h"
#include "async/line_reader.h"
#include "async/watch.h"
#include "app/signals.h"

namespace brelm::app {

// Why the stdin lifetime ended; the log shows the names.
enum class StdinLifetimeEnd : uint8_t { kStdinShutdownMessage, kParentGone };
std::string_view stdin_lifetime_end_name(StdinLifetimeEnd end);

// True when `line` (one raw stdin line, its line feed included) holds
// exactly one JSON value that reads as a control message whose `type` is
// "shutdown": blanks may surround it, other members are ignored, and the
// record's array form (["shutdown"]) counts.
bool is_shutdown_control_line(std::string_view line);

// The longest stdin line read as a control line; a longer one is ignored.
inline constexpr std::size_t kMaxControlLine = 64 * 1024;

// Reads control lines until a "shutdown" one or the end of `lines` (end of
// input, a read error, or a line that is not UTF-8). The receiver is
// dropped when the input ends, which stops its reader.
boost::asio::awaitable<StdinLifetimeEnd> watch_stdin_lifetime(async::Receiver<async::InputLine> lines);

// Which trigger ended the run.
enum class ShutdownTrigger : uint8_t { kSigint, kSigterm, kSighup, kSigquit, kShutdownFlag, kStdinLifetime };

struct ShutdownWatcherInputs {
  // Raised (true) by POST /shutdown; a gone sender counts as a raise.
  async::WatchReceiver<bool> shutdown_flag;
  bool lifetime_stdin = false;
  int stdin_fd = 0;  // tests hand a pipe in
  // Registered ahead (before the ready line); null: registered when the
  // watcher is first awaited.
  std::shared_ptr<InterruptSignals> signals;
};

// Completes at the first trigger, after its log line. Nothing but
// `signals` is armed (no stdin read) before it is awaited; a signal handler
// that cannot be installed leaves its trigger inert. The stdin trigger is armed
// only with `lifetime_stdin` and no terminal on stdin. What it started
// (the stdin reading thread) is left to end on its own.
boost::asio::awaitable<ShutdownTrigger> shutdown_watcher(ShutdownWatcherInputs inputs);

}  // namespace brelm::app
