// The process-wide table of live sessions.
//
// Every session with a running actor (its submission loop and event bridge,
// session.h) has one AgentEntry here under its id. The entry holds only
// shared handles: the sending ends of the session's channels, a receiver of
// its status, and state it shares with the actor and the rest of the
// program (display queue, metadata, model selection, inbox, stream buffer,
// log, flags, follower count). Everything outside the actor reaches a
// session through this table.
//
// Ids are the caller's text, used unchanged (a session log's UUID, or a
// name such as "headless-<uuid>"); mapping client ids to sessions is the
// caller's job. Besides its id, a live session is found by the id of its
// log (the log's UUID in its lower-case hyphenated form, which is what
// tools and child sessions know a session by): key_of_log() answers the
// id it is registered under. One log has at most one live session: a
// session over a log that another id holds is refused, as a taken id is.
//
// No method waits and none fails: an id that is not registered gives an
// absent value or false, and a value moved in for it is dropped. Callers
// that need to wait get a channel handle and wait on it afterwards.
// Removing an entry does not stop the actor: its tasks end once the last
// sender of their channels is gone (or on Shutdown). Handles obtained
// earlier stay valid after removal.
//
// ActorRegistry is a cheap handle; copies share one table. Thread-safe:
// every method may be called from any thread. The table is sharded; a
// method holds one shard's lock, and inside it at most one of the entry's
// own locks at a time, never across a wait. Iterations take one shard at a
// time, so their order is unspecified. The log index has one lock of its
// own; inserting and removing take it before the shard's, lookups by log
// id take it alone.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "async/broadcast.h"
#include "async/channel.h"
#include "async/timer.h"
#include "async/watch.h"
#include "actor/stream_buffer.h"
#include "base/clock.h"
#include "protocol/session.h"
#include "protocol/web_api.h"
#include "turn_runner/inbox.h"

namespace brelm::persistence {
class SessionLogStore;  // session_log.h: what the log's users include
}

namespace brelm::actor {

using protocol::ModelSelection;
using protocol::SessionQueuedItem;
using protocol::event::Event;
using protocol::op::Op;
using protocol::status::Status;
using SessionLogHandle = std::shared_ptr<persistence::SessionLogStore>;

// The session's creation and configuration facts.
struct SessionMetadata {
  std::optional<std::string> cwd;             // the workspace root
  std::optional<std::string> parent_session;  // set for a subagent session
  std::optional<std::string> agent_preset;    // "standard" or "minimal"
  std::optional<std::string> client_kind;
  std::optional<uint32_t> delegation_depth;
  bool is_seeded = false;  // started with seed messages from a parent
  protocol::ApprovalPolicy approval_policy = protocol::ApprovalPolicy::kAsk;
  bool continuable = false;  // a subagent in the continuable mode
  bool plan_mode = false;
  protocol::SandboxMode sandbox_mode = protocol::SandboxMode::kWorkspaceWrite;
  std::optional<protocol::SessionOrigin> origin;
  friend bool operator==(const SessionMetadata&, const SessionMetadata&) = default;
};

// The session's model choice, shared by its entry and its actor; absent
// until one is selected. A cheap handle; thread-safe.
class ModelSelectionSlot {
 public:
  ModelSelectionSlot() : ModelSelectionSlot(std::nullopt) {}
  explicit ModelSelectionSlot(std::optional<ModelSelection> initial);
  std::optional<ModelSelection> get() const;
  void set(std::optional<ModelSelection> selection);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The prompts a client queued while a turn ran and that no turn has taken
// yet, in the order pushed; shown to clients, who may edit them. The
// prompts themselves travel in the inbox, linked by `item_id` = the
// message's `rpc_id`. Ids are not kept unique. A cheap handle;
// thread-safe.
class DisplayQueue {
 public:
  DisplayQueue();
  void push(SessionQueuedItem item);
  std::vector<SessionQueuedItem> items() const;  // a deep copy

  // What push_new did with its item.
  enum class PushOutcome : uint8_t {
    kPushed,  // the item is queued now
    kQueued,  // an item of that id waits already; nothing pushed
    kSeen,    // a turn took that id already (claimed here, or `seen`); nothing pushed
  };
  // Pushes `item` unless its id is queued, was claimed by a recent turn
  // (the last 256 ids claimed), or `seen` says the conversation holds it;
  // all under the queue's lock, so that of twins racing with one id
  // exactly one pushes. `seen` runs under that lock: it must not touch
  // this queue (reading the session's log is fine).
  PushOutcome push_new(SessionQueuedItem item, const std::function<bool()>& seen);
  // Removes every item with this id.
  void remove(std::string_view item_id);
  // Marks every item as waiting for the user; true when one was queued.
  bool hold_all();
  // Marks every item with this id as no longer waiting for the user: it
  // was sent, and stays queued until a turn takes it.
  void release(std::string_view item_id);
  // Gives every item with this id a copy of `content`; the rest, and the
  // order, stay.
  void replace_content(std::string_view item_id,
                       const std::vector<protocol::content::ContentBlock>& content);

 private:
  friend void remove_claimed_from_display_queue(const DisplayQueue&,
                                                const std::vector<protocol::Message>&);
  struct State;
  std::shared_ptr<State> state_;
};

// Removes every item whose id is the `rpc_id` of a claimed message (all
// duplicates too); the rest keep their order. Claims without ids leave the
// queue alone and do not lock it.
void remove_claimed_from_display_queue(const DisplayQueue& queue,
                                       const std::vector<protocol::Message>& claimed);

// What session creation hands back; the members share every channel and
// store with the session's registry entry. Dropping them leaves the
// session live.
struct ActorHandles {
  async::Sender<Op> op_tx;
  async::WatchReceiver<Status> status_rx;
  async::BroadcastSender<Event> events;
  async::UnboundedSender<Event> ordered_tx;  // into the event bridge
  AssistantStreamBuffer stream_buffer;
  ModelSelectionSlot model_selection;
  turn_runner::Inbox inbox;
};

// One live session. Created by session_create (session.h); read-only
// afterwards except through the members' own locks. Its senders are among
// those that keep the actor's tasks alive.
struct AgentEntry {
  ActorHandles handles;
  SessionLogHandle log;
  std::string log_id;  // the log's session id (lower-case hyphenated); empty without a log
  DisplayQueue queue;
  mutable std::shared_mutex metadata_mu;
  SessionMetadata metadata;  // guarded by metadata_mu
  std::atomic<bool> compacting{false};
  std::shared_ptr<std::atomic<uint64_t>> followers =
      std::make_shared<std::atomic<uint64_t>>(0);
  std::mutex idle_mu;
  std::optional<base::SteadyTime> idle_since;  // guarded by idle_mu
};

// A share of a session's follower count, given back on destruction. Does
// not keep the session registered. Move-only.
class FollowerGuard {
 public:
  explicit FollowerGuard(std::shared_ptr<std::atomic<uint64_t>> count);
  FollowerGuard(FollowerGuard&&) noexcept = default;
  FollowerGuard& operator=(FollowerGuard&&) noexcept;
  ~FollowerGuard();

 private:
  std::shared_ptr<std::atomic<uint64_t>> count_;
};

class ActorRegistry {
 public:
  // `timer` is the clock of the idle clocks and of the actors' stop
  // deadlines (session.h).
  explicit ActorRegistry(std::shared_ptr<async::Timer> timer = async::real_timer());

  bool contains(std::string_view id) const;
  std::vector<std::string> list_ids() const;

  // The id of the live session whose log has this session id (compared
  // as exact text: the lower-case hyphenated form); nullopt when no live
  // session runs on that log.
  std::optional<std::string> key_of_log(std::string_view log_id) const;

  std::optional<async::Sender<Op>> get_op(std::string_view id) const;
  // Reads the latest status; may skip intermediate values.
  std::optional<async::WatchReceiver<Status>> get_status(std::string_view id) const;
  // Sees the events broadcast after this call.
  std::optional<async::BroadcastReceiver<Event>> subscribe(std::string_view id) const;
  // The same with a queue of its own of `capacity` events (async/broadcast.h):
  // a burst the follower cannot read at once is kept, not lost; of what a
  // full queue loses, `tally` picks the events its lag notices count apart.
  std::optional<async::BroadcastQueueReceiver<Event>> subscribe_queued(
      std::string_view id, std::size_t capacity, bool (*tally)(const Event&) = nullptr) const;
  SessionLogHandle get_log(std::string_view id) const;  // null when unknown
  std::optional<SessionMetadata> get_metadata(std::string_view id) const;
  // Absent both for an unknown id and when nothing is selected.
  std::optional<ModelSelection> get_model_selection(std::string_view id) const;
  bool set_model_selection(std::string_view id, ModelSelection selection);
  // Writes each given value into the metadata under one lock; validation
  // is the caller's.
  bool update_session_config(std::string_view id, std::optional<protocol::SandboxMode> sandbox,
                             std::optional<protocol::ApprovalPolicy> approval,
                             std::optional<std::string> agent_preset,
                             std::optional<bool> plan_mode);
  std::optional<std::vector<SessionQueuedItem>> get_queue(std::string_view id) const;
  // The session's display queue itself (a handle sharing it).
  std::optional<DisplayQueue> display_queue(std::string_view id) const;
  // The session's inbox (a handle sharing it).
  std::optional<turn_runner::Inbox> inbox(std::string_view id) const;
  bool queue_push(std::string_view id, SessionQueuedItem item);
  std::optional<StreamSnapshot> get_stream_snapshot(std::string_view id) const;
  // Straight to the followers: no index, the stream buffer never sees it.
  // True for a registered session even when nobody follows.
  bool emit_event(std::string_view id, Event event);
  // Through the session's event bridge, in order with the actor's events.
  bool emit_ordered(std::string_view id, Event event);
  // A copy to the followers of every live session.
  void broadcast_all(const Event& event) const;

  // Publishes the current id list, but only while somebody watches it:
  // without a watcher the last published list stays.
  void broadcast_session_list() const;
  // A watcher of the id list; it starts with the last published list, so
  // read list_ids() too.
  async::WatchReceiver<std::vector<std::string>> watch_session_list() const;

  // Sets the compaction flag; true when it was clear (the caller now owns
  // the compaction), false when it was set or the id is unknown.
  bool try_begin_compact(std::string_view id);
  void end_compact(std::string_view id);
  // Whether a compaction holds the session (false when unknown).
  bool is_compacting(std::string_view id) const;

  // Counts a follower and stops the session's idle clock.
  std::optional<FollowerGuard> acquire_follower(std::string_view id);
  // Followers counted now (0 when unknown).
  uint64_t follower_count(std::string_view id) const;

  // Takes the entry out (and its log out of the log index); its metadata,
  // and the new list is published.
  std::optional<SessionMetadata> remove(std::string_view id);

  // Removes each session that nobody follows, that is not compacting, not
  // running, has nothing in its inbox, has no running child session (one
  // whose parent_session names its id or its log's id) and that `keep`
  // does not hold, once its idle clock (started by the first
  // sweep that found it so, reset by any sweep that did not and by a new
  // follower) is at least `idle` old. `keep` runs under a shard lock: it
  // must not wait or call back into this registry. The removed sessions'
  // metadata, in removal order; the id list is published when any went.
  std::vector<SessionMetadata> evict_idle_where(
      std::chrono::nanoseconds idle, const std::function<bool(std::string_view)>& keep);

  // Gives back what the sessions that are not running hold for nothing:
  // each one's event ring, once its followers have read every event in it
  // (the next event allocates it again), and its log's spare room
  // (`SessionLogStore::release_idle_memory`). For the idle sweep.
  void release_idle_buffers() const;

  const std::shared_ptr<async::Timer>& timer() const;

  // What the rest of the program does when a session is made live again
  // from a log that already held turns (the spawner closes what a crash
  // left open around it: its children's turns, its jobs). Set once at
  // start-up; it must return at once (it may start a task on `ex`).
  using ResumeHook = std::function<void(const boost::asio::any_io_executor& ex,
                                        const SessionLogHandle& log)>;
  void set_resume_hook(ResumeHook hook);
  // Calls the hook, if one is set. Used by session creation.
  void on_resume(const boost::asio::any_io_executor& ex, const SessionLogHandle& log) const;

  // Registers `entry` under `id` and its `log_id` unless the id is taken
  // or another live session runs on that log; false, leaving the table
  // unchanged, when either is. `on_claim` runs once both are known free,
  // before anyone can see the entry (under the table's locks: it must not
  // wait or call back into this registry). Used by session creation.
  bool insert_if_absent(std::string id, std::shared_ptr<AgentEntry> entry,
                        const std::function<void()>& on_claim = {});

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

}  // namespace brelm::actor
