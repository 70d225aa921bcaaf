#include "trace/sidecar.h"

#include <boost/container_hash/hash.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "async/channel.h"
#include "async/oneshot.h"
#include "async/runtime.h"
#include "async/task.h"
#include "async/timer.h"
#include "async/watch.h"
#include "base/clock.h"
#include "log/log.h"
#include "session_log/entry.h"
#include "trace/behavior_records.h"
#include "trace/compact.h"
#include "trace/fold.h"
#include "trace/record.h"
#include "trace/sink.h"

namespace brelm::trace {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSidecarTarget = "behavior_trace::sink";

// How many ids name a session-opened record ("/opened/" anywhere in them).
uint32_t openings(const RecordIds& ids) {
  uint64_t n = 0;
  for (const std::string& id : ids) {
    if (id.find("/opened/") != std::string::npos) ++n;
  }
  return static_cast<uint32_t>(std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

// ---- what the tasks share -----------------------------------------------------------------

namespace {

struct TaskLink;

// The tasks of one session, in the order they started. Their sink calls
// are made under `io`, one at a time; `epoch` rises when the session's
// sidecar is removed, and a task of an older epoch writes no more.
struct Chain {
  std::mutex io;
  std::mutex mu;
  uint64_t epoch = 0;                           // guarded by mu
  std::vector<std::shared_ptr<TaskLink>> links;  // guarded by mu
};

// Something the log's tap hands a task: a record, or a flush request whose
// answer is sent once the flush is done (dropped unanswered by a task that
// writes no more).
struct FlushRequest {
  async::OneshotSender<bool> done;
};
using Item = std::variant<FoldRecord, FlushRequest>;

class SidecarTap;

// One task as the hook sees it.
struct TaskLink {
  base::Uuid session;
  std::shared_ptr<Chain> chain;
  uint64_t epoch = 0;
  std::weak_ptr<SidecarTap> tap;
  // True once the task writes no more (ended, drained, or its sidecar
  // removed). Its own mutex: set from the task and from `remove`.
  async::WatchSender<bool> done;
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> flushes{0};

  TaskLink() : done(async::watch_channel<bool>(false).first) {}
  bool is_done() const { return done.get(); }
  void mark_done() {
    if (!done.get()) done.send_replace(true);
  }
};

// The tap installed on the log: reduces each record and queues it.
class SidecarTap final : public persistence::EntryTap {
 public:
  explicit SidecarTap(async::UnboundedSender<Item> tx) : tx_(std::move(tx)) {}
  void feed(const persistence::LogEntry& entry) override { (void)tx_.send(Item(reduce(entry))); }
  void request_flush(async::OneshotSender<bool> done) {
    (void)tx_.send(Item(FlushRequest{std::move(done)}));
  }

 private:
  async::UnboundedSender<Item> tx_;
};

}  // namespace

struct SidecarHook::Shared {
  std::shared_ptr<SidecarSink> sink;
  asio::any_io_executor executor;
  async::BlockingPool* blocking = nullptr;
  std::optional<protocol::ClientIdentity> identity;
  std::shared_ptr<async::Timer> timer;
  std::chrono::milliseconds delay{1000};

  mutable std::mutex mu;
  boost::unordered_flat_map<base::Uuid, std::shared_ptr<Chain>, std::hash<base::Uuid>>
      chains;  // guarded by mu

  // Registers a new task of `session` after its chain's others.
  std::shared_ptr<TaskLink> enlist(const base::Uuid& session) {
    auto link = std::make_shared<TaskLink>();
    link->session = session;
    std::lock_guard lock(mu);
    std::shared_ptr<Chain>& chain = chains[session];
    if (!chain) chain = std::make_shared<Chain>();
    link->chain = chain;
    std::lock_guard chain_lock(chain->mu);
    link->epoch = chain->epoch;
    chain->links.push_back(link);
    return link;
  }

  // Takes an ended task off its chain, and the chain off the table once empty.
  void retire(const std::shared_ptr<TaskLink>& link) {
    link->mark_done();
    std::lock_guard lock(mu);
    Chain& chain = *link->chain;
    std::lock_guard chain_lock(chain.mu);
    std::erase(chain.links, link);
    if (chain.links.empty()) {
      if (auto it = chains.find(link->session); it != chains.end() && it->second == link->chain) {
        chains.erase(it);
      }
    }
  }

  std::vector<std::shared_ptr<TaskLink>> all_links() const {
    std::vector<std::shared_ptr<TaskLink>> out;
    std::lock_guard lock(mu);
    for (const auto& [id, chain] : chains) {
      std::lock_guard chain_lock(chain->mu);
      out.insert(out.end(), chain->links.begin(), chain->links.end());
    }
    return out;
  }
};

namespace {

// The sink calls of one task, made under its chain's lock. A task whose
// sidecar was removed since it started gets "not found", as an append after
// the removal would.
struct ChainedSink {
  std::shared_ptr<SidecarSink> sink;
  std::shared_ptr<TaskLink> link;

  bool removed() const {
    std::lock_guard lock(link->chain->mu);
    return link->chain->epoch != link->epoch;
  }
  static base::IoError gone() { return base::IoError("behavior sidecar removed", ENOENT); }

  base::Result<RecordIds, base::IoError> open() {
    std::lock_guard io(link->chain->io);
    if (removed()) return base::Fail(gone());
    return sink->open(link->session);
  }
  base::Result<void, base::IoError> append(const BehaviorRecords& records) {
    std::lock_guard io(link->chain->io);
    if (removed()) return base::Fail(gone());
    return sink->append(link->session, records);
  }
};

// A task's state, moved into each flush job and back: never shared.
struct Flusher {
  std::optional<int64_t> seal;
  protocol::ClientIdentity identity;
  std::vector<FoldRecord> records;
  ChainedSink sink;
  WrittenIds written;
  base::Uuid session_id;
  uint32_t opening_number = 0;
  bool stopped = false;
  std::shared_ptr<const base::Clock> clock;
  // The turns whose every record the sidecar holds: projected for the
  // summary only.
  HeldTurns held_turns;
  // Each flush's new records, released once they are stored: a live
  // session between turns holds no block of them (its blocks come back
  // from the allocator's lists at the next flush).
  BehaviorRecords fresh;

  void flush() {
    write_fresh();
    fresh = {};
    // The record list's spare room goes too: after a turn's last flush it
    // would stay for as long as the session waits for its next prompt.
    // The fold above walked every record already; moving them is cheaper.
    records.shrink_to_fit();
  }

  void write_fresh() {
    const int64_t now = base::unix_millis(clock->now());
    const BehaviorModel model = fold(std::span<const FoldRecord>(records), session_id);
    const CompactTrace trace = project_with(model, identity, now, seal, &held_turns);
    const WrittenIds& held = written;
    const AlreadyWritten predicate = [&held](std::string_view id) { return held.contains(id); };
    std::vector<uint64_t> complete;
    final_records(trace, session_id, opening_number, now, fresh, predicate, &complete);
    // Held from now on, once the records are stored.
    const auto hold = [&] {
      held_turns.turns.clear();
      held_turns.turns.insert(complete.begin(), complete.end());
      held_turns.events = model.events.size();
    };
    if (fresh.empty()) {
      hold();
      return;
    }
    auto appended = sink.append(fresh);
    if (appended) {
      for (const BehaviorRecord& r : fresh) written.add(r.record_id());
      hold();
    } else if (appended.error().code == ENOENT) {
      BRELM_DEBUG(kSidecarTarget, "behavior sidecar removed \u2014 trace stopped for this session",
                  {{"session", session_id.to_string()}});
      stopped = true;
    } else {
      BRELM_WARN(kSidecarTarget, "behavior sidecar append failed",
                 {{"session", session_id.to_string()}, {"error", appended.error().message}});
    }
  }
};

bool flushes_at_once(const FoldRecord& r) {
  return std::holds_alternative<reduced::TurnEnd>(r.kind) ||
         std::holds_alternative<reduced::JobFinished>(r.kind);
}

// Waits until the session's earlier tasks (of the same epoch) write no more.
asio::awaitable<void> wait_for_earlier(const TaskLink& link) {
  for (;;) {
    std::shared_ptr<TaskLink> earlier;
    {
      std::lock_guard lock(link.chain->mu);
      for (const auto& other : link.chain->links) {
        if (other.get() == &link) break;
        if (other->epoch == link.epoch && link.epoch == link.chain->epoch && !other->is_done()) {
          earlier = other;
          break;
        }
      }
    }
    if (!earlier) co_return;
    async::WatchReceiver<bool> rx = earlier->done.subscribe();
    if (rx.get()) continue;
    const bool changed = co_await rx.changed();
    (void)changed;
  }
}

struct TaskInputs {
  std::shared_ptr<SidecarHook::Shared> hook;
  std::shared_ptr<TaskLink> link;
  std::optional<int64_t> seal;
  std::vector<FoldRecord> records;
};

// One session's writer task.
class SidecarTask {
 public:
  SidecarTask(TaskInputs in, async::Receiver<Item> rx)
      : hook_(std::move(in.hook)),
        link_(std::move(in.link)),
        timer_(*hook_->timer),
        session_(link_->session.to_string()),
        sink_{hook_->sink, link_},
        seal_(in.seal),
        records_(std::move(in.records)),
        rx_(std::move(rx)) {}

  // Takes the task off the table however its frame ends.
  ~SidecarTask() { hook_->retire(link_); }

  asio::awaitable<void> run() {
    co_await wait_for_earlier(*link_);
    // A log opened only to be read (a page, a cold listing, a look at its
    // lineage) leaves its sidecar as it was: no opening record, no work.
    // The task starts with the log's first new record, which then takes
    // its turn as any later one does.
    std::optional<Item> first = co_await first_record();
    if (!first) co_return;
    // 1. The ids the sidecar holds.
    std::optional<RecordIds> ids = co_await open();
    if (!ids) {
      co_await drain();
      co_return;
    }
    // 2, 3. The flusher, and the first flush over what the log held.
    flusher_.emplace(Flusher{seal_, *hook_->identity, std::move(records_), sink_,
                             WrittenIds(link_->session), link_->session, openings(*ids), false,
                             std::shared_ptr<const base::Clock>(hook_->timer, &timer_.clock()),
                             HeldTurns{}, BehaviorRecords{}});
    for (const std::string& id : *ids) flusher_->written.add(id);
    ids.reset();
    co_await flush();

    // 4. Records, deadlines and flush requests, until the log lets go.
    for (;;) {
      if (!flusher_ || flusher_->stopped) break;
      // The first record was taken before the first flush.
      std::optional<Item> item = std::exchange(first, std::nullopt);
      if (!item && dirty_) {
        auto next = co_await async::with_deadline(timer_, last_flush_ + hook_->delay, rx_.recv());
        if (!next) {
          co_await flush();
          continue;
        }
        item = std::move(*next);
      } else if (!item) {
        std::optional<Item> next = co_await rx_.recv();
        item = std::move(next);
      }
      if (!item) {
        co_await flush();  // the log closed: the final flush
        co_return;
      }
      if (auto* record = std::get_if<FoldRecord>(&*item)) {
        link_->received.fetch_add(1, std::memory_order_relaxed);
        const bool at_once = flushes_at_once(*record);
        flusher_->records.push_back(std::move(*record));
        if (at_once) {
          co_await flush();
        } else {
          dirty_ = true;
        }
      } else {
        FlushRequest request = std::move(std::get<FlushRequest>(*item));
        co_await flush();
        (void)request.done.send(true);
      }
    }
    // 5. The sidecar is gone, or the flusher lost: take what comes, write nothing.
    co_await drain();
  }

 private:
  asio::awaitable<std::optional<RecordIds>> open() {
    ChainedSink sink = sink_;
    auto job = [sink]() mutable { return sink.open(); };
    std::string failure;
    try {
      auto opened = co_await hook_->blocking->spawn_blocking(std::move(job));
      if (opened) co_return std::optional<RecordIds>(std::move(*opened));
      if (sink_.removed()) {
        BRELM_DEBUG(kSidecarTarget, "behavior sidecar removed \u2014 trace stopped for this session",
                    {{"session", session_}});
      } else {
        BRELM_WARN(kSidecarTarget, "behavior sidecar disabled: cannot open it",
                   {{"session", session_}, {"error", opened.error().message}});
      }
      co_return std::nullopt;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    BRELM_WARN(kSidecarTarget, "behavior sidecar disabled: open task failed",
               {{"session", session_}, {"error", failure}});
    co_return std::nullopt;
  }

  // The first record the log feeds; flush requests before it are answered
  // at once (there is nothing to write). None once the log let go.
  asio::awaitable<std::optional<Item>> first_record() {
    for (;;) {
      std::optional<Item> item = co_await rx_.recv();
      if (!item || std::holds_alternative<FoldRecord>(*item)) co_return item;
      FlushRequest request = std::move(std::get<FlushRequest>(*item));
      (void)request.done.send(true);
    }
  }

  // One flush on the blocking pool, then the delay starts again. The
  // flusher is lost when the job ends without a result (it threw, or the
  // pool is shutting down).
  asio::awaitable<void> flush() {
    if (flusher_) {
      auto job = [f = std::move(*flusher_)]() mutable -> Flusher {
        f.flush();
        return std::move(f);
      };
      flusher_.reset();
      std::string failure;
      try {
        Flusher back = co_await hook_->blocking->spawn_blocking(std::move(job));
        flusher_.emplace(std::move(back));
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "unknown failure";
      }
      if (!flusher_) {
        BRELM_WARN(kSidecarTarget, "behavior sidecar flush failed \u2014 trace stopped",
                   {{"session", session_}, {"error", failure}});
      }
    }
    last_flush_ = timer_.now();
    dirty_ = false;
    link_->flushes.fetch_add(1, std::memory_order_relaxed);
  }

  // Takes every record until the log lets go, and writes nothing.
  asio::awaitable<void> drain() {
    link_->mark_done();  // a later task of the session may write now
    for (;;) {
      std::optional<Item> item = co_await rx_.recv();
      if (!item) co_return;
      if (std::holds_alternative<FoldRecord>(*item)) {
        link_->received.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }

  const std::shared_ptr<SidecarHook::Shared> hook_;
  const std::shared_ptr<TaskLink> link_;
  async::Timer& timer_;
  const std::string session_;
  const ChainedSink sink_;
  const std::optional<int64_t> seal_;
  std::vector<FoldRecord> records_;  // until the flusher takes them
  async::Receiver<Item> rx_;
  std::optional<Flusher> flusher_;
  base::SteadyTime last_flush_{};
  bool dirty_ = false;
};

asio::awaitable<void> sidecar_task(TaskInputs in, async::Receiver<Item> rx) {
  SidecarTask task(std::move(in), std::move(rx));
  co_await task.run();
}

}  // namespace

std::vector<FoldRecord> cancelled_jobs(const std::vector<FoldRecord>& records) {
  std::vector<std::string_view> open;
  for (const FoldRecord& r : records) {
    if (const auto* started = std::get_if<Boxed<reduced::JobStarted>>(&r.kind)) {
      open.push_back((*started)->job_id);
    } else if (const auto* finished = std::get_if<reduced::JobFinished>(&r.kind)) {
      std::erase(open, std::string_view(finished->job_id));
    }
  }
  std::vector<FoldRecord> out;
  if (records.empty()) return out;
  const FoldRecord& last = records.back();
  uint64_t k = 0;
  for (std::string_view id : open) {
    FoldRecord r;
    r.seq = last.seq + ++k;
    r.at_ms = last.at_ms;
    r.kind = reduced::JobFinished{std::string(id), "cancelled"};
    out.push_back(std::move(r));
  }
  return out;
}

SidecarHook::SidecarHook(std::shared_ptr<SidecarSink> sink, asio::any_io_executor executor,
                         async::BlockingPool& blocking,
                         std::optional<protocol::ClientIdentity> identity, SidecarOptions options)
    : shared_(std::make_shared<Shared>()) {
  shared_->sink = std::move(sink);
  shared_->executor = std::move(executor);
  shared_->blocking = &blocking;
  shared_->identity = std::move(identity);
  shared_->timer = options.timer ? std::move(options.timer) : async::real_timer();
  shared_->delay = options.delay;
}

SidecarHook::~SidecarHook() = default;

std::shared_ptr<persistence::EntryTap> SidecarHook::attach(
    const base::Uuid& id, const std::vector<persistence::LogEntry>& entries) {
  if (!shared_->identity) return nullptr;
  std::vector<FoldRecord> records;
  records.reserve(entries.size());
  for (const persistence::LogEntry& e : entries) records.push_back(reduce(e));
  const std::optional<int64_t> seal =
      seal_instant(fold(std::span<const FoldRecord>(records), id));
  std::vector<FoldRecord> cancelled = cancelled_jobs(records);
  std::move(cancelled.begin(), cancelled.end(), std::back_inserter(records));

  auto [tx, rx] = async::unbounded_channel<Item>();
  auto tap = std::make_shared<SidecarTap>(std::move(tx));
  std::shared_ptr<TaskLink> link = shared_->enlist(id);
  link->tap = tap;
  TaskInputs inputs{shared_, link, seal, std::move(records)};
  async::spawn(shared_->executor, sidecar_task(std::move(inputs), std::move(rx)));
  return tap;
}

base::Result<void, base::IoError> SidecarHook::remove(const base::Uuid& id) {
  std::shared_ptr<Chain> chain;
  {
    std::lock_guard lock(shared_->mu);
    if (auto it = shared_->chains.find(id); it != shared_->chains.end()) chain = it->second;
  }
  if (!chain) return shared_->sink->remove(id);
  std::lock_guard io(chain->io);
  {
    std::lock_guard lock(chain->mu);
    ++chain->epoch;
    for (const auto& link : chain->links) link->mark_done();
  }
  return shared_->sink->remove(id);
}

asio::awaitable<bool> SidecarHook::flush_all(std::chrono::nanoseconds bound) {
  async::Timer& timer = *shared_->timer;
  const base::SteadyTime deadline = timer.now() + bound;
  // Every request goes out first, so that the tasks flush side by side.
  std::vector<async::OneshotReceiver<bool>> answers;
  std::vector<async::WatchReceiver<bool>> endings;
  for (const std::shared_ptr<TaskLink>& link : shared_->all_links()) {
    if (link->is_done()) continue;
    if (std::shared_ptr<SidecarTap> tap = link->tap.lock()) {
      auto [tx, rx] = async::oneshot_channel<bool>();
      tap->request_flush(std::move(tx));
      answers.push_back(std::move(rx));
    } else {
      endings.push_back(link->done.subscribe());
    }
  }
  for (async::OneshotReceiver<bool>& answer : answers) {
    auto got = co_await async::with_deadline(timer, deadline, answer.recv());
    if (!got) co_return false;
  }
  for (async::WatchReceiver<bool>& ended : endings) {
    while (!ended.get()) {
      auto changed = co_await async::with_deadline(timer, deadline, ended.changed());
      if (!changed) co_return false;
      if (!*changed) break;  // the task's frame is gone
    }
  }
  co_return true;
}

std::optional<SidecarHook::Progress> SidecarHook::progress(const base::Uuid& id) const {
  std::lock_guard lock(shared_->mu);
  auto it = shared_->chains.find(id);
  if (it == shared_->chains.end()) return std::nullopt;
  std::lock_guard chain_lock(it->second->mu);
  if (it->second->links.empty()) return std::nullopt;
  const TaskLink& link = *it->second->links.back();
  return Progress{link.received.load(), link.flushes.load()};
}

size_t stored_session_records(std::vector<FoldRecord> records, const base::Uuid& session_id,
                              const protocol::ClientIdentity& identity, int64_t now,
                              const std::function<void(const BehaviorRecord&)>& emit) {
  // The records are let go once folded, and the records leave as they are
  // made; the trace borrows from the model, which stays until the end.
  auto model = std::make_shared<const BehaviorModel>(
      fold(std::span<const FoldRecord>(records), session_id));
  records = {};
  const CompactTrace compact =
      project_with(*model, identity, std::nullopt, seal_instant(*model));
  final_records(compact, session_id, 0, now, emit);
  return compact.turns.size();
}

}  // namespace brelm::trace
