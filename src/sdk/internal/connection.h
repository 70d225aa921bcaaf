// What one host connection owns beside the server state, and the pieces of
// the adapter that share it: the dispatcher, the prompt handler, the
// notification forwarders and their sync pass.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/notify.h"
#include "async/task.h"
#include "async/watch.h"
#include "json/value.h"
#include "protocol/sdk.h"
#include "protocol/web_api.h"
#include "sdk/internal/outbox.h"

namespace brelm::server {
struct AppState;
}
namespace brelm::persistence {
class SessionLogStore;  // persistence/session_log.h
}

namespace brelm::sdk::internal {

inline constexpr const char* kTarget = "brelm::sdk";
inline constexpr std::size_t kStdinLineCap = 4194304;  // bytes, line feed not counted
inline constexpr std::size_t kStdinQueueCapacity = 64;
// Short lines read on while the queue is full, so that a `shutdown`
// behind thousands of requests whose replies the host does not read is
// still seen (and ends the wait for room).
inline constexpr std::size_t kStdinReadAhead = 8u << 20;
// The loop's own lines (replies, error frames, announcements) queued and
// not yet written: beyond this the loop waits for the host to read.
inline constexpr std::size_t kLoopQueueBytes = 1u << 20;
// A session's notifications queued and not yet written: beyond this the
// session falls behind (forwarders.cc).
inline constexpr std::size_t kSessionBufferBytes = 8u << 20;

// The model `initialize` chose for the sessions prompts create.
struct SdkModelDefault {
  std::string provider;
  std::string model;
  std::optional<std::string> reasoning_effort;
};

// Session key -> the handles of its forwarder tasks (none to three).
using ForwarderTable = std::unordered_map<std::string, std::vector<async::JoinHandle<void>>>;

// What the session feeds of one connection share (thread-safe): how far
// each has told the host of its session's turns, so that a parent's
// "idle" waits until no session below it (a subagent's child) owes the
// host the end of a turn its log has closed (a child whose feed fell
// behind, or has not yet taken its events, gets its end out first); and
// whether the host was told that it does not read, or reads slowly (once
// each).
class FeedFamily {
 public:
  // The feed `feed` of `key` (a child of `parent`, none for a top
  // session), woken through `account` when a session below it has queued
  // a turn's end; its session's log, and the last turn whose end the host
  // has. A feed started again for the same session takes its place.
  void join(const void* feed, const std::string& key, std::optional<std::string> parent,
            std::weak_ptr<OutboxAccount> account, std::weak_ptr<persistence::SessionLogStore> log,
            uint64_t ended_turn);
  // The feed has ended: it owes nothing any more (one that took its place
  // stays), and the feeds above it look again. While a session below it
  // is still in the family, its place stays as a link between them.
  void leave(const void* feed, const std::string& key);
  // The feed of `key` has queued the end of every turn up to `turn`.
  void ended(const std::string& key, uint64_t turn);
  // Whether a session below `key` owes the host the end of a turn.
  bool owed_below(const std::string& key) const;

  // The stop's barrier: every feed of a running session is woken to queue
  // what its session has broadcast so far (a turn the stop interrupted:
  // its end, the settlements, "idle"); the number to wait for with
  // drained(). Feeds of sessions at rest are left alone.
  uint64_t request_drain();
  // Whether the feed's session runs a turn, as the feed last looked.
  void set_running(const void* feed, const std::string& key, bool running);
  // The drain a feed last saw, read before it takes its events.
  uint64_t drain_wanted() const { return drain_wanted_.load(); }
  // The feed has queued everything broadcast before drain `round`.
  void drained_at(const void* feed, const std::string& key, uint64_t round);
  // Whether every live feed of a running session has done so for `round`.
  bool drained(uint64_t round) const;
  // Woken at each drained_at.
  async::Notify& drain_progress() { return drain_progress_; }

  std::atomic<bool> told_not_reading{false};
  std::atomic<bool> told_slow{false};

 private:
  struct Member {
    const void* feed = nullptr;  // none: a link, its feed ended
    std::optional<std::string> parent;
    std::weak_ptr<OutboxAccount> account;
    std::weak_ptr<persistence::SessionLogStore> log;
    uint64_t ended_turn = 0;
    uint64_t drained = 0;  // the last drain round it answered
    bool running = false;
  };
  // Whether a member names `key` as its parent; mu_ held.
  bool named_as_parent(const std::string& key) const;
  // Whether `key` is below `ancestor`; mu_ held.
  bool below(const std::string& key, const std::string& ancestor) const;
  // The accounts of the feeds above `key`; mu_ held.
  std::vector<std::shared_ptr<OutboxAccount>> ancestors_accounts(const std::string& key) const;

  mutable std::mutex mu_;
  std::unordered_map<std::string, Member> members_;  // guarded by mu_
  std::atomic<uint64_t> drain_wanted_{0};
  async::Notify drain_progress_;
};

// The spelling of each session's id that the host last prompted it by
// (a UUID has many): what the notifications of the session name it by, so
// that a host that waits for its own spelling hears of it. Thread-safe.
class HostNames {
 public:
  void use(const std::string& key, const std::string& spelling);
  // `key` itself when the host never prompted the session.
  std::string of(const std::string& key) const;
  // A feed of the session starts, or ends: its spelling is forgotten once
  // no feed of it runs (the session went; a prompt that brings it up
  // again names it anew).
  void join(const std::string& key);
  void leave(const std::string& key);
  // Moves at every `use`: a feed reads its session's spelling again only
  // then, not for every line.
  uint64_t generation() const { return generation_.load(); }

 private:
  struct Name {
    std::optional<std::string> spelling;
    std::size_t feeds = 0;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Name> names_;  // guarded by mu_
  std::atomic<uint64_t> generation_{0};
};

struct Connection {
  boost::asio::any_io_executor executor;
  std::shared_ptr<Outbox> out;             // standard output's queue
  std::shared_ptr<OutboxAccount> loop_out;  // the loop's share of it
  async::WatchReceiver<bool> stop;  // changes (or its sender goes) at the end
  ForwarderTable forwarders;
  std::size_t session_buffer = kSessionBufferBytes;
  std::shared_ptr<FeedFamily> family = std::make_shared<FeedFamily>();
  std::shared_ptr<HostNames> names = std::make_shared<HostNames>();
  std::optional<std::string> cwd;        // set by initialize
  std::optional<SdkModelDefault> model;  // set by initialize
};

// Answers "session not found" and "agent shut down".
inline constexpr int32_t kSessionError = -32000;

// An error reply the adapter builds itself: no data.
protocol::sdk::JsonRpcFrame error_frame(json::RawJson id, int32_t code, std::string message);

// The reply to one request; none for a notification (no id, or no method).
boost::asio::awaitable<std::optional<protocol::sdk::JsonRpcFrame>> dispatch_sdk_request(
    protocol::sdk::JsonRpcFrame frame, const server::AppState& state, Connection& conn);

// A RemoteResult as the reply to request `id`: a value is the result; an
// error is -32602 for exactly "gateway/bad-request", else -32603, with the
// message "{code}: {message}" and its details as data.
protocol::sdk::JsonRpcFrame remote_to_frame(json::RawJson id, protocol::RemoteResult result);

// session/prompt: brings the session up when it is not live, then hands
// the message to its actor. Always a reply frame.
boost::asio::awaitable<protocol::sdk::JsonRpcFrame> handle_sdk_prompt(json::RawJson id,
                                                                      const json::Value& params,
                                                                      const server::AppState& state,
                                                                      Connection& conn);

// ---- notifications --------------------------------------------------------------

// Queues one line of the loop (a frame without its line feed), waiting
// while the loop's lines queued hold kLoopQueueBytes; false when the queue
// has finished (the writer is gone).
boost::asio::awaitable<bool> queue_loop_line(Connection& conn, std::string line);

// Queues one notification of the loop, waiting for room; a closed queue is
// logged.
boost::asio::awaitable<void> emit_notification(Connection& conn, std::string method,
                                               json::Value params);

// Starts the session's forwarders: the feed ("session.event",
// "session.status", "session.gap", and for a child, "subagent.finished" at
// each turn's end) and the status watcher that wakes it. A session that is
// not registered gets none.
std::vector<async::JoinHandle<void>> spawn_forwarders(const server::AppState& state,
                                                      const std::string& key,
                                                      std::optional<std::string> parent,
                                                      Connection& conn);

// Starts forwarders for `key` unless one of its tasks still runs.
void ensure_forwarders(const server::AppState& state, const std::string& key, Connection& conn);

// Forwarders for every registered session without running ones; a child
// seen for the first time is announced with "subagent.started".
boost::asio::awaitable<void> sync_session_forwarders(const server::AppState& state,
                                                     Connection& conn);

}  // namespace brelm::sdk::internal
