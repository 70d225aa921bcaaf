// The SDK mode (`brelm stdio`): JSON-RPC 2.0 with an embedding host, one
// compact frame per line each way, on the process's standard input and
// output.
//
// Requests are handled one at a time, in input order; each reply is queued
// before the next line is read. Sessions are named by the host: the first
// `session/prompt` for an id no live session has creates the session under
// exactly that id (its log under server::session_uuid of it, so a later
// run continues it). The events of every session the host prompted, and of
// every session that appears meanwhile (subagents), reach the host as
// notifications on the same stream: "session.event", "session.status",
// "subagent.started" and "subagent.finished".
//
// Standard output carries nothing but frames while the adapter runs: one
// writer thread owns it and drains a queue of 512 lines; replies and the
// loop's error frames wait for room (a host that pauses reading gets every
// reply later), as do notifications. Standard input is read by a detached
// thread (never joined: a read the host never satisfies must not hold the
// exit) into a queue of 64 lines of at most 4 MiB each.
//
// Log target "brelm::sdk": INFO "sdk stdio adapter running", INFO "sdk
// stdio: shutdown requested -- exiting", WARN "sdk stdio: skipping
// oversized stdin line" (`cap`), WARN "sdk stdio: skipping unreadable
// stdin line" (`error`), WARN "sdk event forwarder lagged, skipping"
// (`session_id`, `lagged`), WARN when stdout is gone.
#pragma once

#include <unistd.h>

#include <boost/asio/awaitable.hpp>

namespace brelm::server {
struct AppState;  // server/state.h
}

namespace brelm::sdk {

struct StdioStreams {
  int in = STDIN_FILENO;
  int out = STDOUT_FILENO;
};

// Serves one host until its input ends (every line already read is
// answered first), it sends `shutdown` with an id (answered first), or its
// end of standard output is closed (INFO "sdk stdio: stdout closed --
// exiting"); then stops the notifications and returns once every queued
// line is written.
// Cancelled (the serve run's shutdown watcher won), it stops where it
// stands: the notifications stop and the writer is not waited for.
boost::asio::awaitable<void> run_sdk_stdio(server::AppState state, StdioStreams streams = {});

}  // namespace brelm::sdk
