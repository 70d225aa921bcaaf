// The long-running body of `serve`, `web` and `stdio`: the server's state completed
// from the assembly, the listener bound, the ready line (or, on a terminal,
// the readiness notice) written, HTTP served until a shutdown trigger
// (shutdown_watcher), then the orderly stop within the graceful deadline.
//
// Log events (target "brelm"): "server shut down cleanly" (`addr`), WARN
// "failed to flush stdout after ready signal" (`error`), ERROR "graceful
// shutdown deadline exceeded — forcing exit" before a forced exit with
// status 1. `stdio` instead runs the SDK adapter (sdk/stdio.h) against the
// shutdown watcher: INFO "transport: stdio (SDK mode)", INFO "shutdown
// signal received -- stopping SDK stdio adapter" when the watcher ends it,
// ERROR "stdio shutdown deadline exceeded -- forcing exit" when the stop
// steps take over 5 seconds.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "app/app.h"
#include "app/lifetime.h"
#include "app/shutdown.h"
#include "base/result.h"

namespace brelm::server {
class StaticAssets;
}  // namespace brelm::server

namespace brelm::async {
class Runtime;
}  // namespace brelm::async

namespace brelm::protocol {
struct ReadySignal;
}  // namespace brelm::protocol

namespace brelm::app {

struct ServeRunOptions {
  ServeArgs serve;
  // `stdio`: the SDK adapter on stdin and stdout instead of the listener.
  bool stdio = false;
  // `web` only: the GUI's files; the notice then says "web GUI".
  std::shared_ptr<const server::StaticAssets> web_assets;
  std::string version;
  // From the trigger (or the server's own end) to the forced exit.
  std::chrono::nanoseconds graceful_deadline = std::chrono::seconds(5);
  ShutdownDurations durations;
  ProcessExit exit;  // required: how a forced exit ends the process
  // Where the ready line goes and whether it is a terminal.
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// The ready line's values from the bound address and the launch token.
protocol::ReadySignal ready_signal(const std::string& host, uint16_t port, std::string token,
                                   std::string version);

// Success after an orderly stop. Errors: "failed to bind server" with the
// cause "invalid address: …", "io error: …" or "--no-auth requires a
// loopback host" (no ready line, no stop steps); "server error" with the server's error as cause (a CORS setting
// the server refuses: "invalid server config: …", checked before the bind,
// so no ready line either; the stop steps have run). A deadline passed or a
// second interrupt ends the process through `options.exit` instead.
boost::asio::awaitable<base::Status> run_server(AppServices& services, ServeRunOptions options,
                                                async::Runtime& runtime);

}  // namespace brelm::app
