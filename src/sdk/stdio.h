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
// writer thread owns it and writes what is queued, many lines per write.
// Replies and the loop's error frames wait for room (1 MiB of them queued:
// a host that pauses reading gets every reply later). A session's
// notifications never wait: each session may have 8 MiB of lines queued
// (Y_LORN_SDK_SESSION_BUFFER sets another size), and one that does not fit
// puts the session behind: when the host has read half of it, it gets
// "session.gap" ({"missed", "session_id"}) and then the log's records of
// what it missed as "session.event" notifications, then live events again
// (forwarders.cc). Per session, notifications go out in `seq` order, and
// "idle" only after the turn's end. A request's `id` comes back as the
// host wrote it. Standard input is read by a detached thread (never
// joined: a read the host never satisfies must not hold the exit) into a
// queue of 64 lines of at most 4 MiB each.
//
// Log target "brelm::sdk": INFO "sdk stdio adapter running", INFO "sdk
// stdio: shutdown requested -- exiting", WARN "sdk stdio: skipping
// oversized stdin line" (`cap`), WARN "sdk stdio: skipping unreadable
// stdin line" (`error`), WARN once per connection "sdk stdio: host is not
// reading stdout -- ..." (`session_id`, `buffered`), WARN "sdk event
// forwarder lagged, re-reading the session log" (`session_id`, `lagged`),
// WARN when stdout is gone.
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
// answered first) or it sends `shutdown` with an id (answered first); then
// stops the notifications and returns once every queued line is written.
// Cancelled (the serve run's shutdown watcher won), it stops where it
// stands: the notifications stop and the writer is not waited for.
boost::asio::awaitable<void> run_sdk_stdio(server::AppState state, StdioStreams streams = {});

}  // namespace brelm::sdk
