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
// writer thread owns it and writes what is queued, many lines per write
// (SdkOutput, made by the caller so that it outlives the adapter's loop).
// Replies and the loop's error frames wait for room (1 MiB of them queued:
// a host that pauses reading gets every reply later), until the host's
// input ends: from then on nothing waits for a host that has said all it
// will say. A session's notifications never wait: each session may have
// 8 MiB of lines queued (Y_LORN_SDK_SESSION_BUFFER sets another size), and
// one that does not fit puts the session behind: when the host has read
// half of it, it gets "session.gap" ({"missed", "session_id"}) and then
// the log's records of what it missed as "session.event" notifications,
// then live events again (forwarders.cc). Per session, notifications go
// out in `seq` order, and "idle" only after the turn's end. A request's
// `id` comes back as the host wrote it. Standard input is read by a
// detached thread (never joined: a read the host never satisfies must not
// hold the exit) into a queue of 64 lines of at most 4 MiB each, and 8 MiB
// of lines read on while that queue is full, so that a `shutdown` (judged
// on the parsed request, in any spelling) is seen as soon as it is read
// and ends every wait for room; a stdin left non-blocking is read as a
// blocking one. A `cwd` that is not an existing folder is refused by
// `initialize`; a standard output that fails its writes for another
// reason than a host that left ends the adapter, and the process with an
// error.
//
// The session feeds outlive the loop: the stop interrupts the running
// turns first, and a host that still reads is told how they ended (the
// settlements, "turn-end", then "idle": a session the stop shut down is
// idle) before standard output closes.
//
// The host's end of standard output closing is noticed at once, whether a
// line is being written (the write fails) or not (the writer polls for the
// hang-up while nothing is queued), and ends the adapter as the end of its
// input does.
//
// Log target "brelm::sdk": INFO "sdk stdio adapter running", INFO "sdk
// stdio: shutdown requested -- exiting", WARN "sdk stdio: skipping
// oversized stdin line" (`cap`), WARN "sdk stdio: skipping unreadable
// stdin line" (`error`), WARN once per connection "sdk stdio: host is not
// reading stdout -- ..." (`session_id`, `buffered`) or "sdk stdio: host
// reads stdout slower than ..." (`session_id`, `buffered`), WARN "sdk
// event forwarder lagged, re-reading the session log" (`session_id`,
// `lagged`), INFO "sdk stdio: stdout closed -- exiting", WARN "sdk stdio:
// the host did not read stdout before the stop -- ..." (`lines`, `bytes`).
#pragma once

#include <unistd.h>

#include <atomic>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "async/notify.h"
#include "async/timer.h"
#include "async/watch.h"
#include "base/clock.h"

namespace brelm::server {
struct AppState;  // server/state.h
}

namespace brelm::sdk {

namespace internal {
class Outbox;      // sdk/internal/outbox.h
class FeedFamily;  // sdk/internal/connection.h
}

// Standard output in SDK mode: the queue of lines and the thread that
// writes them (detached: a terminal that is not read may hold a write).
// Made before the adapter and closed after it, whichever way it ended, by
// the stop that bounds the whole exit. Thread-safe.
class SdkOutput {
 public:
  // Starts the writer on `fd`; null when the system refuses the thread
  // (ERROR "failed to spawn thread").
  static std::shared_ptr<SdkOutput> start(int fd);

  const std::shared_ptr<internal::Outbox>& outbox() const { return out_; }
  // The session feeds of the connection: what they share, and the signal
  // that stops them. They outlive the adapter's loop, so that what the
  // stop does to the sessions (a turn interrupted, an approval settled,
  // "idle") still reaches a host that reads.
  const std::shared_ptr<internal::FeedFamily>& feeds() const { return feeds_; }
  async::WatchReceiver<bool> feeds_stop() const { return feeds_stop_rx_; }
  // Lets every feed queue what its session has broadcast (no later than
  // `until`), then stops them.
  boost::asio::awaitable<void> end_feeds(async::Timer& timer, base::SteadyTime until);
  // Woken once the host's end is gone (a write failed, or it hung up).
  async::Notify gone() const { return gone_; }
  // The errno of a write that failed for another reason than a host that
  // closed its end (a full disk, /dev/full, an I/O error); 0 when none did.
  int write_error() const;

  // Takes no more lines and waits until those queued are written, or the
  // host is gone, however long the host pauses, until shortly before
  // `deadline` (the process must still exit by then); a while before that
  // the writer begins no other line, so that the one it writes may still
  // reach the host whole. Then what is not written is dropped, whole lines
  // but for one the host stopped reading in the middle of: WARN "sdk
  // stdio: the host did not read stdout before the stop -- dropped what it
  // had not read" with `lines` (whole or partly unwritten) and `bytes`.
  // True when everything queued reached the host.
  boost::asio::awaitable<bool> close_by(async::Timer& timer, base::SteadyTime deadline);

  SdkOutput();  // no writer yet: start makes one with it

 private:
  std::shared_ptr<internal::Outbox> out_;
  std::shared_ptr<internal::FeedFamily> feeds_;
  std::shared_ptr<async::WatchSender<bool>> feeds_stop_;
  async::WatchReceiver<bool> feeds_stop_rx_;
  std::shared_ptr<std::atomic<bool>> writer_ended_;
  async::Notify ended_;  // the writer has returned
  async::Notify gone_;
};

struct StdioStreams {
  int in = STDIN_FILENO;
};

// Serves one host on `out` until its input ends (every line already read
// is answered first), it sends `shutdown` with an id (answered first), or
// its end of standard output is gone (INFO "sdk stdio: stdout closed --
// exiting"); then returns at once, the notifications left running to
// `out`'s end_feeds and the lines queued to its close. Cancelled (the
// serve run's shutdown watcher won), it stops where it stands the same
// way.
boost::asio::awaitable<void> run_sdk_stdio(server::AppState state, std::shared_ptr<SdkOutput> out,
                                           StdioStreams streams = {});

}  // namespace brelm::sdk
