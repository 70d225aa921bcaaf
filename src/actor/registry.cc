/*
 * Keeps the live sessions in sharded hash maps behind one shared Inner, next to an index from log
 * id to session id. Most methods go through Inner::with, which runs a short function on the entry
 * under its shard's read lock and turns an unknown id into nullopt. Inserting and removing take
 * logs_mu first and then the shard's write lock, so that map and index change together. Eviction
 * works in two passes: it collects candidates under read locks, then tests each again under the
 * write lock before taking it out. The small handle classes at the top share their state through a
 * shared_ptr, so a copy taken out of an entry still acts on the same session.
 */
#include "actor/registry.h"

#include <bit>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "persistence/session_log.h"

namespace brelm::actor {

// ---- model selection, display queue, follower guard -----------------------------------

struct ModelSelectionSlot::State {
  mutable std::shared_mutex mu;
  std::optional<ModelSelection> value;  // guarded by mu
};

ModelSelectionSlot::ModelSelectionSlot(std::optional<ModelSelection> initial)
    : state_(std::make_shared<State>()) {
  // No lock is needed yet: no other handle shares this state before the constructor returns.
  state_->value = std::move(initial);
}

std::optional<ModelSelection> ModelSelectionSlot::get() const {
  std::shared_lock lock(state_->mu);
  return state_->value;
}

void ModelSelectionSlot::set(std::optional<ModelSelection> selection) {
  std::unique_lock lock(state_->mu);
  // The swap leaves the old value in the parameter, which is destroyed after the lock, so readers
  // do not wait while it is freed.
  std::swap(state_->value, selection);
}

struct DisplayQueue::State {
  // How many claimed ids are remembered. After 300 claims the oldest 44 are forgotten, and
  // push_new must then learn of them through `seen`.
  static constexpr size_t kRecentClaims = 256;
  mutable std::shared_mutex mu;
  std::vector<SessionQueuedItem> items;  // guarded by mu
  // Ids that turns took, newest last: a turn's message reaches the log
  // only after its item left the queue. A vector, not a deque: a session
  // that never queued anything allocates nothing for it.
  std::vector<std::string> claimed;  // guarded by mu
};

DisplayQueue::DisplayQueue() : state_(std::make_shared<State>()) {}

void DisplayQueue::push(SessionQueuedItem item) {
  std::unique_lock lock(state_->mu);
  state_->items.push_back(std::move(item));
}

std::vector<SessionQueuedItem> DisplayQueue::items() const {
  std::shared_lock lock(state_->mu);
  return state_->items;
}

DisplayQueue::PushOutcome DisplayQueue::push_new(SessionQueuedItem item,
                                                 const std::function<bool()>& seen) {
  std::unique_lock lock(state_->mu);
  for (const SessionQueuedItem& queued : state_->items) {
    if (queued.item_id == item.item_id) return PushOutcome::kQueued;
  }
  // An id found here has left the queue but may not be in the log yet, so `seen` alone could miss
  // it.
  for (const std::string& id : state_->claimed) {
    if (id == item.item_id) return PushOutcome::kSeen;
  }
  // Asked last, as it may be the costly test, and only when neither list has the id. An empty
  // function counts as "not seen".
  if (seen && seen()) return PushOutcome::kSeen;
  state_->items.push_back(std::move(item));
  return PushOutcome::kPushed;
}

void DisplayQueue::remove(std::string_view item_id) {
  std::vector<SessionQueuedItem> gone;  // freed after the lock
  std::unique_lock lock(state_->mu);
  auto& items = state_->items;
  // stable_partition keeps the removed items intact behind the kept ones, where remove_if would
  // leave them unspecified; they can thus be moved to `gone`. Removing "a" from a, b, a gives b in
  // front and both a's behind keep_end.
  auto keep_end = std::stable_partition(items.begin(), items.end(), [&](const auto& item) {
    return item.item_id != item_id;
  });
  gone.assign(std::make_move_iterator(keep_end), std::make_move_iterator(items.end()));
  items.erase(keep_end, items.end());
}

bool DisplayQueue::hold_all() {
  std::unique_lock lock(state_->mu);
  for (SessionQueuedItem& item : state_->items) item.waiting = true;
  // True also when the items were waiting already; the result tells whether the queue holds
  // something, not whether a flag changed.
  return !state_->items.empty();
}

void DisplayQueue::release(std::string_view item_id) {
  std::unique_lock lock(state_->mu);
  for (SessionQueuedItem& item : state_->items) {
    if (item.item_id == item_id) item.waiting = false;
  }
}

void DisplayQueue::replace_content(std::string_view item_id,
                                   const std::vector<protocol::content::ContentBlock>& content) {
  std::unique_lock lock(state_->mu);
  for (SessionQueuedItem& item : state_->items) {
    // Copied, not moved, since several items may carry this id.
    if (item.item_id == item_id) item.content = content;
  }
}

void remove_claimed_from_display_queue(const DisplayQueue& queue,
                                       const std::vector<protocol::Message>& claimed) {
  // The views point into the messages of `claimed`, which must stay unchanged until this returns.
  // The set also folds repeated ids into one.
  std::unordered_set<std::string_view> ids;
  for (const auto& m : claimed) {
    if (m.rpc_id) ids.insert(*m.rpc_id);
  }
  if (ids.empty()) return;
  std::vector<SessionQueuedItem> gone;  // freed after the lock
  std::unique_lock lock(queue.state_->mu);
  auto& claimed_ids = queue.state_->claimed;
  for (std::string_view id : ids) {
    // Recorded even when no queued item has the id. Recording and removing happen under one lock,
    // so push_new cannot run between them and find the id in neither list.
    claimed_ids.emplace_back(id);
    // One id goes in per step, so dropping one from the front is enough to hold the limit of 256.
    if (claimed_ids.size() > DisplayQueue::State::kRecentClaims) claimed_ids.erase(claimed_ids.begin());
  }
  auto& items = queue.state_->items;
  auto keep_end = std::stable_partition(items.begin(), items.end(), [&](const auto& item) {
    return !ids.contains(item.item_id);
  });
  gone.assign(std::make_move_iterator(keep_end), std::make_move_iterator(items.end()));
  items.erase(keep_end, items.end());
}

// Adopts a share that is already counted: acquire_follower adds one before it builds the guard,
// and nothing is added here.
FollowerGuard::FollowerGuard(std::shared_ptr<std::atomic<uint64_t>> count)
    : count_(std::move(count)) {}

FollowerGuard& FollowerGuard::operator=(FollowerGuard&& o) noexcept {
  // Without this test a self-move would give back a share that the guard still holds.
  if (this != &o) {
    // The share held so far goes back first. The move then leaves `o` with a null pointer, so its
    // destructor does not subtract the share a second time.
    if (count_) count_->fetch_sub(1);
    count_ = std::move(o.count_);
  }
  return *this;
}

FollowerGuard::~FollowerGuard() {
  if (count_) count_->fetch_sub(1);
}

// ---- the table ---------------------------------------------------------------------------

namespace {

// Being transparent, it lets the maps be searched with a string_view without building a
// std::string. Strings and views of equal text hash alike, so insertion and lookup agree.
struct IdHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using EntryPtr = std::shared_ptr<AgentEntry>;

struct Shard {
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, EntryPtr, IdHash, std::equal_to<>> map;  // guarded by mu
};

// Four per processor, a power of two, at least two.
size_t shard_count() {
  // hardware_concurrency() may answer 0, which counts as one processor here. Six processors give
  // 24, rounded up to 32; the power of two is what lets Inner::shard() pick with a mask.
  size_t n = std::max<size_t>(1, std::thread::hardware_concurrency()) * 4;
  return std::max<size_t>(2, std::bit_ceil(n));
}

bool is_running(const AgentEntry& e) { return e.handles.status_rx.get() == Status::kRunning; }

// Everything but the running-child test; under the entry's shard lock.
bool evictable(const std::string& id, const AgentEntry& e,
               const std::function<bool(std::string_view)>& keep) {
  // `keep` protects a session by returning true; an empty function protects none. It comes last,
  // so it is asked only about sessions that pass the other tests.
  return e.followers->load() == 0 && !e.compacting.load() && !is_running(e) &&
         e.handles.inbox.is_empty() && !(keep && keep(id));
}

// Returns a copy, so the caller can use it after metadata_mu is released. The caller must not hold
// that lock already.
SessionMetadata metadata_of(const AgentEntry& e) {
  std::shared_lock lock(e.metadata_mu);
  return e.metadata;
}

}  // namespace

struct ActorRegistry::Inner {
  explicit Inner(std::shared_ptr<async::Timer> t)
      : shards(shard_count()), timer(std::move(t)) {
    auto [tx, first] = async::watch_channel<std::vector<std::string>>({});
    { auto unused = std::move(first); }  // the table keeps no watcher of its own
    session_list = std::move(tx);
  }

  // The mask equals a modulo only because the shard count is a power of two: with 32 shards the
  // low five bits of the hash choose.
  Shard& shard(std::string_view id) { return shards[IdHash{}(id) & (shards.size() - 1)]; }

  // Runs `fn(entry)` under the id's shard read lock; nullopt when unknown.
  template <class Fn>
  auto with(std::string_view id, Fn&& fn) -> std::optional<decltype(fn(std::declval<AgentEntry&>()))> {
    Shard& s = shard(id);
    // A read lock, though `fn` gets a mutable entry: several callers may be in the same entry at
    // once, so `fn` may change only what is atomic or has a lock of its own. It must return a
    // value, since the result is wrapped in an optional.
    std::shared_lock lock(s.mu);
    auto it = s.map.find(id);
    if (it == s.map.end()) return std::nullopt;
    return fn(*it->second);
  }
  template <class Fn>
  void for_each(Fn&& fn) {
    // Not a snapshot of the whole table: a session added to a shard already passed is missed, and
    // one may go from a shard not yet reached.
    for (Shard& s : shards) {
      std::shared_lock lock(s.mu);
      for (auto& [id, entry] : s.map) fn(id, *entry);
    }
  }

  // Takes `id`'s entry out of its shard and of the log index; the caller
  // holds logs_mu for writing. Null when the id is unknown or `take`
  // refuses the entry.
  template <class Take>
  EntryPtr take_locked(std::string_view id, Take&& take) {
    Shard& s = shard(id);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(id);
    if (it == s.map.end() || !take(*it->second)) return nullptr;
    // Moved out before the erase, so that the caller, not the map, drops the table's reference,
    // and can do so once the locks are gone.
    EntryPtr entry = std::move(it->second);
    s.map.erase(it);
    // The index entry goes only if it names this session. An entry without a log has an empty
    // log_id, which insert_if_absent does not index, so nothing is found for it.
    if (auto l = logs.find(entry->log_id); l != logs.end() && l->second == id) logs.erase(l);
    return entry;
  }

  // Sized once in the constructor and not resized: the mutexes cannot be moved, and shard() relies
  // on a fixed count.
  std::vector<Shard> shards;
  std::shared_ptr<async::Timer> timer;
  async::WatchSender<std::vector<std::string>> session_list;
  // Taken before a shard's lock when both are needed; the reverse order could deadlock with
  // insert_if_absent or remove.
  mutable std::shared_mutex logs_mu;
  // Log id -> the id its live session is registered under; guarded by logs_mu.
  std::unordered_map<std::string, std::string, IdHash, std::equal_to<>> logs;
  mutable std::mutex hook_mu;
  ActorRegistry::ResumeHook resume_hook;  // guarded by hook_mu
};

ActorRegistry::ActorRegistry(std::shared_ptr<async::Timer> timer)
    : inner_(std::make_shared<Inner>(std::move(timer))) {}

const std::shared_ptr<async::Timer>& ActorRegistry::timer() const { return inner_->timer; }

void ActorRegistry::set_resume_hook(ResumeHook hook) {
  std::lock_guard lock(inner_->hook_mu);
  inner_->resume_hook = std::move(hook);
}

void ActorRegistry::on_resume(const boost::asio::any_io_executor& ex,
                              const SessionLogHandle& log) const {
  ResumeHook hook;
  {
    std::lock_guard lock(inner_->hook_mu);
    // Copied so that the hook runs without hook_mu held; a slow hook then does not block
    // set_resume_hook.
    hook = inner_->resume_hook;
  }
  if (hook) hook(ex, log);
}

bool ActorRegistry::contains(std::string_view id) const {
  return inner_->with(id, [](AgentEntry&) { return true; }).has_value();
}

std::vector<std::string> ActorRegistry::list_ids() const {
  std::vector<std::string> ids;
  inner_->for_each([&](const std::string& id, AgentEntry&) { ids.push_back(id); });
  return ids;
}

std::optional<std::string> ActorRegistry::key_of_log(std::string_view log_id) const {
  std::shared_lock lock(inner_->logs_mu);
  auto it = inner_->logs.find(log_id);
  if (it == inner_->logs.end()) return std::nullopt;
  // A copy, as the index entry may vanish once the lock is released. The session may be gone by
  // then too, so callers must still expect an absent value when they look up the id.
  return it->second;
}

std::optional<async::Sender<Op>> ActorRegistry::get_op(std::string_view id) const {
  return inner_->with(id, [](AgentEntry& e) { return e.handles.op_tx; });
}

std::optional<async::WatchReceiver<Status>> ActorRegistry::get_status(std::string_view id) const {
  return inner_->with(id, [](AgentEntry& e) { return e.handles.status_rx; });
}

std::optional<async::BroadcastReceiver<Event>> ActorRegistry::subscribe(std::string_view id) const {
  return inner_->with(id, [](AgentEntry& e) { return e.handles.events.subscribe(); });
}

std::optional<async::BroadcastQueueReceiver<Event>> ActorRegistry::subscribe_queued(
    std::string_view id, std::size_t capacity, bool (*tally)(const Event&)) const {
  return inner_->with(id, [capacity, tally](AgentEntry& e) {
    return e.handles.events.subscribe_queued(capacity, tally);
  });
}

SessionLogHandle ActorRegistry::get_log(std::string_view id) const {
  // Null stands both for an unknown id and for a session without a log.
  return inner_->with(id, [](AgentEntry& e) { return e.log; }).value_or(nullptr);
}

std::optional<SessionMetadata> ActorRegistry::get_metadata(std::string_view id) const {
  return inner_->with(id, [](AgentEntry& e) { return metadata_of(e); });
}

std::optional<ModelSelection> ActorRegistry::get_model_selection(std::string_view id) const {
  // with() yields an optional inside an optional; value_or folds "unknown id" and "nothing
  // selected" into one nullopt.
  return inner_->with(id, [](AgentEntry& e) { return e.handles.model_selection.get(); })
      .value_or(std::nullopt);
}

bool ActorRegistry::set_model_selection(std::string_view id, ModelSelection selection) {
  return inner_
      ->with(id, [&](AgentEntry& e) {
        e.handles.model_selection.set(std::move(selection));
        return true;
      })
      .has_value();
}

bool ActorRegistry::update_session_config(std::string_view id,
                                          std::optional<protocol::SandboxMode> sandbox,
                                          std::optional<protocol::ApprovalPolicy> approval,
                                          std::optional<std::string> agent_preset,
                                          std::optional<bool> plan_mode) {
  return inner_
      ->with(id, [&](AgentEntry& e) {
        std::unique_lock lock(e.metadata_mu);
        // An absent argument means "leave as it is", so no field can be cleared through this
        // method. A call with no values at all still returns true for a known id.
        if (sandbox) e.metadata.sandbox_mode = *sandbox;
        if (approval) e.metadata.approval_policy = *approval;
        if (agent_preset) e.metadata.agent_preset = std::move(agent_preset);
        if (plan_mode) e.metadata.plan_mode = *plan_mode;
        return true;
      })
      .has_value();
}

std::optional<std::vector<SessionQueuedItem>> ActorRegistry::get_queue(std::string_view id) const {
  return inner_->with(id, [](AgentEntry& e) { return e.queue.items(); });
}

std::optional<DisplayQueue> ActorRegistry::display_queue(std::string_view id) const {
  return inner_->with(id, [](AgentEntry& e) { return e.queue; });
}

std::optional<turn_runner::Inbox> ActorRegistry::inbox(std::string_view id) const {
  return inner_->with(id, [](AgentEntry& e) { return e.handles.inbox; });
}

bool ActorRegistry::queue_push(std::string_view id, SessionQueuedItem item) {
  return inner_
      ->with(id, [&](AgentEntry& e) {
        e.queue.push(std::move(item));
        return true;
      })
      .has_value();
}

std::optional<StreamSnapshot> ActorRegistry::get_stream_snapshot(std::string_view id) const {
  return inner_->with(id, [](AgentEntry& e) { return e.handles.stream_buffer.snapshot(); });
}

bool ActorRegistry::emit_event(std::string_view id, Event event) {
  return inner_
      ->with(id, [&](AgentEntry& e) {
        (void)e.handles.events.send(std::move(event));
        return true;
      })
      .has_value();
}

bool ActorRegistry::emit_ordered(std::string_view id, Event event) {
  return inner_
      ->with(id, [&](AgentEntry& e) {
        (void)e.handles.ordered_tx.send(std::move(event));
        return true;
      })
      .has_value();
}

void ActorRegistry::broadcast_all(const Event& event) const {
  inner_->for_each([&](const std::string&, AgentEntry& e) { (void)e.handles.events.send(event); });
}

// Goes through every shard's read lock, so the caller must hold no shard lock; remove() and
// evict_idle_where() call it after theirs are released.
void ActorRegistry::broadcast_session_list() const {
  (void)inner_->session_list.send(list_ids());
}

async::WatchReceiver<std::vector<std::string>> ActorRegistry::watch_session_list() const {
  return inner_->session_list.subscribe();
}

bool ActorRegistry::try_begin_compact(std::string_view id) {
  // exchange() returns the old flag, so of two callers racing on a clear flag one reads false and
  // gets true back, and the other gets false.
  return inner_->with(id, [](AgentEntry& e) { return !e.compacting.exchange(true); })
      .value_or(false);
}

bool ActorRegistry::is_compacting(std::string_view id) const {
  return inner_->with(id, [](AgentEntry& e) { return e.compacting.load(); }).value_or(false);
}

void ActorRegistry::end_compact(std::string_view id) {
  // Clears the flag whoever set it, so only the caller that got true from try_begin_compact should
  // call this. The returned true merely gives with() a value to wrap.
  inner_->with(id, [](AgentEntry& e) {
    e.compacting.store(false);
    return true;
  });
}

std::optional<FollowerGuard> ActorRegistry::acquire_follower(std::string_view id) {
  return inner_->with(id, [](AgentEntry& e) {
    // Counted under the shard's read lock, while eviction makes its last test under the write
    // lock. A follower is therefore either seen by that test, and the session stays, or comes too
    // late and finds the id unknown.
    e.followers->fetch_add(1);
    {
      std::lock_guard lock(e.idle_mu);
      e.idle_since.reset();
    }
    return FollowerGuard(e.followers);
  });
}

uint64_t ActorRegistry::follower_count(std::string_view id) const {
  return inner_->with(id, [](AgentEntry& e) { return e.followers->load(); }).value_or(0);
}

std::optional<SessionMetadata> ActorRegistry::remove(std::string_view id) {
  EntryPtr entry;
  {
    // Scoped so that logs_mu is free again before the entry is destroyed and the list is
    // published.
    std::unique_lock logs_lock(inner_->logs_mu);
    entry = inner_->take_locked(id, [](const AgentEntry&) { return true; });
  }
  if (!entry) return std::nullopt;
  SessionMetadata metadata = metadata_of(*entry);
  entry.reset();  // the entry's handles go before anyone hears of it
  broadcast_session_list();
  return metadata;
}

bool ActorRegistry::insert_if_absent(std::string id, std::shared_ptr<AgentEntry> entry,
                                     const std::function<void()>& on_claim) {
  std::unique_lock logs_lock(inner_->logs_mu);
  // Copied because `entry` is moved into the map below, while the index still needs the log id
  // after that.
  const std::string log_id = entry->log_id;
  // Sessions without a log skip the index, so any number of them can live side by side.
  if (!log_id.empty() && inner_->logs.contains(log_id)) return false;
  {
    Shard& s = inner_->shard(id);
    std::unique_lock lock(s.mu);
    if (s.map.contains(id)) return false;
    // The shard's write lock keeps the id free, and logs_mu the log, from the tests until the
    // entry is in.
    if (on_claim) on_claim();
    s.map.emplace(id, std::move(entry));
  }
  // logs_mu has been held since the first test, so key_of_log() cannot run between the two
  // insertions. The map took a copy of `id`, which is why it can be moved only now.
  if (!log_id.empty()) inner_->logs.emplace(log_id, std::move(id));
  return true;
}

void ActorRegistry::release_idle_buffers() const {
  inner_->for_each([](const std::string&, AgentEntry& e) {
    if (is_running(e)) return;
    (void)e.handles.events.release_read_ring();
    if (e.log) e.log->release_idle_memory();
  });
}

std::vector<SessionMetadata> ActorRegistry::evict_idle_where(
    std::chrono::nanoseconds idle, const std::function<bool(std::string_view)>& keep) {
  // Read once, so that the whole sweep measures against one instant.
  const base::SteadyTime now = inner_->timer->now();
  // Collected up front because parent and child may sit in different shards, and testing them
  // together would need two shard locks at once.
  auto running_parents = [&] {
    std::unordered_set<std::string> parents;
    inner_->for_each([&](const std::string&, AgentEntry& e) {
      if (!is_running(e)) return;
      std::shared_lock lock(e.metadata_mu);
      if (e.metadata.parent_session) parents.insert(*e.metadata.parent_session);
    });
    return parents;
  };

  // A child names its parent by the parent's log id, which is the parent's
  // id unless the parent was registered under a name of its own.
  auto has_running_child = [](const std::unordered_set<std::string>& parents,
                              const std::string& id, const AgentEntry& e) {
    return parents.contains(id) || (!e.log_id.empty() && parents.contains(e.log_id));
  };

  std::unordered_set<std::string> parents = running_parents();
  std::vector<std::string> candidates;
  inner_->for_each([&](const std::string& id, AgentEntry& e) {
    // Worked out before idle_mu is taken, so that `keep` and the inbox test do not run under it.
    bool ok = evictable(id, e, keep) && !has_running_child(parents, id, e);
    std::lock_guard lock(e.idle_mu);
    if (!ok) {
      e.idle_since.reset();
    } else if (!e.idle_since) {
      // With an idle time of 10 minutes and sweeps at 0, 5 and 10, the first sweep sets the clock,
      // the second finds 5 minutes, and the third makes the session a candidate. Even an idle time
      // of zero takes two sweeps.
      e.idle_since = now;  // the clock starts; removal comes at a later sweep
    } else {
      // Another sweep may have set the clock after this one read `now`; such a start counts as
      // zero elapsed time, not a negative one.
      auto elapsed = *e.idle_since > now ? base::SteadyTime::duration::zero() : now - *e.idle_since;
      if (elapsed >= idle) candidates.push_back(id);
    }
  });
  if (candidates.empty()) return {};

  // A child may have started running while the candidates were collected.
  parents = running_parents();
  std::vector<SessionMetadata> removed;
  for (const std::string& id : candidates) {
    EntryPtr entry;
    {
      std::unique_lock logs_lock(inner_->logs_mu);
      // Tested again under the write lock, since a follower, a prompt or a compaction may have
      // come since the first pass. The locks are taken anew for each candidate, so other callers
      // get their turn in between.
      entry = inner_->take_locked(id, [&](const AgentEntry& e) {
        return evictable(id, e, keep) && !has_running_child(parents, id, e);
      });
    }
    // Null when the session became busy or was removed by someone else in the meantime.
    if (!entry) continue;
    removed.push_back(metadata_of(*entry));
  }
  // Published once for the whole sweep, after the locks are released and the table's references to
  // the removed entries are dropped.
  if (!removed.empty()) broadcast_session_list();
  return removed;
}

}  // namespace brelm::actor
