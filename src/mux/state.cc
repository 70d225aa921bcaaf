// "session/state": every live session's display queue, background jobs and
// title, as a baseline and then as changes.
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "actor/registry.h"
#include "async/watch.h"
#include "derive/jobs.h"
#include "derive/projections.h"
#include "mux/internal.h"
#include "mux/merge.h"
#include "persistence/session_log.h"
#include "protocol/mux_frames.h"
#include "protocol/records.h"
#include "protocol/session_event.h"
#include "server/job_store.h"
#include "server/session_uuid.h"
#include "session_log/entry.h"
#include "agent_tools/questions.h"
#include "tools/approval_hub.h"

namespace brelm::mux {

namespace asio = boost::asio;
using protocol::SessionJob;
using protocol::SessionQueuedItem;

namespace {

// A session's log jobs, derived again only when its log has grown.
struct LogJobs {
  // The seq of the last entry the records were derived from, or 0 when the log was empty.
  uint64_t last_seq = 0;
  // Tells a log never derived from one derived while empty: both have last_seq 0.
  bool derived = false;
  std::vector<derive::JobRecord> records;
};

struct LogFacts {
  uint64_t last_seq = 0;
};

// The record a title projection stands for: the log's last rename. Read
// when the stream gets to the event, the log's last record may already be
// one the next turn wrote.
uint64_t last_rename_seq(const actor::SessionLogHandle& log) {
  uint64_t seq = 0;
  log->read_entries([&](const std::vector<session_log::LogEntry>& entries) {
    // Walks back from the end, so the cost is the distance to the last rename. The return below
    // leaves the visitor only; the seq found goes out through the captured variable.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (std::get_if<session_log::SessionRename>(&it->kind) != nullptr) {
        seq = it->seq;
        return;
      }
    }
    // Without a rename the log's last seq stands in, and an empty log gives 0.
    if (!entries.empty()) seq = entries.back().seq;
  });
  return seq;
}

// The wire text of the item's content, which lets queues_equal compare content by what a client
// would be sent.
std::string content_text(const SessionQueuedItem& item) {
  std::string out;
  out.reserve(128);
  protocol::history::write_wire_content_blocks(item.content, out);
  return out;
}

// Order counts, and just the fields named here do: a change in another field alone sends no
// ControlJobs frame, so a field clients must see change has to be added here.
bool same_jobs(const std::vector<SessionJob>& a, const std::vector<SessionJob>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].job_id != b[i].job_id || a[i].session_id != b[i].session_id ||
        a[i].status != b[i].status || a[i].label != b[i].label || a[i].kind != b[i].kind) {
      return false;
    }
  }
  return true;
}

// Serves one client. It remembers what it last told for each session, and on a wake reads the
// current state again and sends the differences. Events and job mutations therefore mostly say
// where to look; the title is the exception, as its text is taken from the event itself.
class ControlStream {
 public:
  ControlStream(server::AppState state, std::optional<uint64_t> stream_id, Outgoing tx,
                asio::any_io_executor ex)
      : state_(std::move(state)), registry_(*state_.registry), stream_id_(stream_id),
        tx_(std::move(tx)), ex_(ex), merge_(ex, /*with_lag_items=*/true) {}

  asio::awaitable<void> run() {
    protocol::ControlBaseline baseline = build_baseline();
    const protocol::ControlFrame first{protocol::ControlBaselineFrame{std::move(baseline)}};
    co_await send(first);
    async::WatchReceiver<std::vector<std::string>> ids_watch = registry_.watch_session_list();
    (void)ids_watch.get_and_update();
    std::optional<async::BroadcastReceiver<server::JobMutation>> jobs_rx;
    if (state_.job_store) jobs_rx.emplace(state_.job_store->subscribe());
    // Sessions without jobs get no entry; the loop reads a missing entry as an empty list.
    for (const std::string& id : registry_.list_ids()) {
      std::vector<SessionJob> jobs = wire_jobs_for_session(id);
      if (!jobs.empty()) last_jobs_[id] = std::move(jobs);
    }
    for (const std::string& id : registry_.list_ids()) {
      // Subscribed before the queue is read: an event that arrives between the two still wakes the
      // loop, where it costs one more comparison at worst.
      std::optional<async::BroadcastReceiver<protocol::event::Event>> sub = registry_.subscribe(id);
      if (sub) merge_.add(id, std::move(*sub));
      last_queues_[id] = registry_.get_queue(id).value_or(std::vector<SessionQueuedItem>{});
      last_awaiting_[id] = awaiting(id);
    }

    // A round waits for the first of four sources, then compares the sessions that source marked.
    // The waits are built anew in each round, so nothing may be kept in them from one round to the
    // next.
    for (;;) {
      std::set<std::string> queue_dirty;
      std::set<std::string> jobs_dirty;
      std::optional<bool> ids_changed;
      std::optional<base::Result<server::JobMutation, async::RecvError>> job;
      std::optional<MergedItem> item;
      std::optional<std::monostate> ticked;
      asio::awaitable<void> a = async::keep_result(ids_watch.changed(), ids_changed);
      // Without a job feed this arm must stay pending; if it finished at once, the race would end
      // at once and the loop would spin.
      asio::awaitable<void> b = jobs_rx ? async::keep_result(jobs_rx->recv(), job) : never();
      asio::awaitable<void> c = async::keep_result(merge_.next(), item);
      asio::awaitable<void> d = async::keep_result(tick(), ticked);
      // async::race is given two sides here, so the four waits are paired and the pairs raced. Who
      // won is ignored: the optionals are tested one by one, which also holds if more than one was
      // filled.
      asio::awaitable<void> ab = race_void(std::move(a), std::move(b));
      asio::awaitable<void> cd = race_void(std::move(c), std::move(d));
      async::RaceEnd end = co_await async::race(std::move(ab), std::move(cd));
      (void)end;
      if (ids_changed.has_value()) resync(ids_watch, queue_dirty);
      if (job.has_value()) {
        if (*job) {
          // A job's owner is its session's log id; the stream names
          // sessions by their live keys.
          const std::string& owner = (*job)->session_id;
          jobs_dirty.insert(server::live_session_key(registry_, owner).value_or(owner));
        } else if (job->error().is_lagged()) {
          // The mutations lost to the lag could have been about any session, so the jobs of all
          // merged sessions are compared again.
          for (const auto& [id, generation] : merge_.ids()) jobs_dirty.insert(id);
        } else {
          // Any other error is taken as the end of the feed; from the next round on never() takes
          // its place.
          jobs_rx.reset();
        }
      }
      if (item.has_value()) {
        // Marked even when the item carries no event: queue, jobs and awaiting state are read
        // afresh below, so the mark alone is enough.
        queue_dirty.insert(item->session_id);
        if (item->event) {
          const auto* title = std::get_if<protocol::event::TitleChanged>(
              &static_cast<const protocol::event::EventValue::variant&>(item->event->value));
          if (title != nullptr) {
            actor::SessionLogHandle log = registry_.get_log(item->session_id);
            const uint64_t seq = log ? last_rename_seq(log) : 0;
            const protocol::ControlFrame frame{
                protocol::ControlProjection{item->session_id, "title", json::Value(title->title), seq}};
            co_await send(frame);
          }
        }
      }
      for (const std::string& id : queue_dirty) {
        std::vector<SessionQueuedItem> now = registry_.get_queue(id).value_or(std::vector<SessionQueuedItem>{});
        auto it = last_queues_.find(id);
        const std::vector<SessionQueuedItem> none;
        // A reference into last_queues_ where there is an entry; it must not be used after the
        // assignment that ends this pass.
        const std::vector<SessionQueuedItem>& before = it == last_queues_.end() ? none : it->second;
        if (queues_equal(now, before)) continue;
        const protocol::ControlFrame frame{
            protocol::ControlQueue{id, protocol::queue_items_to_wire(id, now)}};
        co_await send(frame);
        // Moved only now, as the frame above is built from the same list.
        last_queues_[id] = std::move(now);
      }
      // A session's events may have asked or settled what waits for the
      // user; a quiet moment looks at every session, in case the hub moved
      // after the event.
      std::set<std::string> awaiting_dirty = queue_dirty;
      // Only the awaiting state is looked at for every session on a tick; queues and jobs wait for
      // their own marks.
      if (ticked) {
        for (const auto& [id, generation] : merge_.ids()) awaiting_dirty.insert(id);
      }
      for (const std::string& id : awaiting_dirty) {
        std::string now = awaiting(id);
        // A session seen for the first time gets an empty string here, so it sends a frame only if
        // something waits.
        std::string& before = last_awaiting_[id];
        if (now == before) continue;
        // Must come before the frame is built, because `now` is moved into it.
        before = now;
        // When nothing waits any longer, a default json::Value is sent in place of an empty
        // string. The seq is 0 because this state comes from the hubs and not from a log record.
        const protocol::ControlFrame frame{protocol::ControlProjection{
            id, "awaiting", now.empty() ? json::Value() : json::Value(std::move(now)), 0}};
        co_await send(frame);
      }
      // A session's events may also mean new log records, from which jobs are derived; if the log
      // has not grown, the cached records are used.
      jobs_dirty.insert(queue_dirty.begin(), queue_dirty.end());
      for (const std::string& id : jobs_dirty) {
        std::vector<SessionJob> now = wire_jobs_for_session(id);
        auto it = last_jobs_.find(id);
        const std::vector<SessionJob> none;
        const std::vector<SessionJob>& before = it == last_jobs_.end() ? none : it->second;
        if (same_jobs(now, before)) continue;
        const protocol::ControlFrame frame{protocol::ControlJobs{id, now}};
        co_await send(frame);
        last_jobs_[id] = std::move(now);
      }
      // Looked at once per round. On a quiet stream tick() ends the wait after 5 seconds, so a
      // closed output is noticed then.
      if (tx_.is_closed()) co_return;
    }
  }

 private:
  // Waits on a timer set to the clock's last time point, so in practice it ends when the race
  // drops it.
  static asio::awaitable<void> never() {
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
  }
  static asio::awaitable<void> race_void(asio::awaitable<void> a, asio::awaitable<void> b) {
    async::RaceEnd end = co_await async::race(std::move(a), std::move(b));
    (void)end;
  }
  asio::awaitable<void> tick() {
    // Counts from the start of the round, not from the last tick: with an event every 2 seconds
    // the timer is replaced each time and does not fire.
    asio::steady_timer timer(ex_, std::chrono::seconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }

  // Holds the frame by reference, so callers must await it in place while the frame is alive.
  asio::awaitable<void> send(const protocol::ControlFrame& frame) {
    json::Value value = protocol::record_value(frame);
    co_await send_mux_frame(tx_, stream_id_, std::move(value));
  }

  // Position counts: the same two items in swapped order are a change. The cheap fields are
  // compared first, since comparing content writes both items out as text.
  static bool queues_equal(const std::vector<SessionQueuedItem>& a,
                           const std::vector<SessionQueuedItem>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].item_id != b[i].item_id || a[i].is_steer != b[i].is_steer ||
          a[i].waiting != b[i].waiting) {
        return false;
      }
      if (content_text(a[i]) != content_text(b[i])) return false;
    }
    return true;
  }

  // Log jobs are derived once per log length; the job store's are read
  // every time.
  std::vector<SessionJob> wire_jobs_for_session(const std::string& id) {
    std::vector<derive::JobRecord> none;
    const std::vector<derive::JobRecord>* records = &none;
    if (actor::SessionLogHandle log = registry_.get_log(id)) {
      LogJobs& cached = log_jobs_[id];
      log->read_entries([&](const std::vector<session_log::LogEntry>& entries) {
        const uint64_t last = entries.empty() ? 0 : entries.back().seq;
        // With last_seq 41 and a log ending at 41 the cached records stand; once it ends at 42
        // they are derived again from the whole log.
        if (cached.derived && cached.last_seq == last) return;
        cached.records = derive::derive_jobs(derive::Records(entries));
        cached.last_seq = last;
        cached.derived = true;
      });
      records = &cached.records;
    } else {
      // Dropped with the log, so that a later log under this id that happens to end at the same
      // seq is not given the old records.
      log_jobs_.erase(id);
    }
    std::vector<server::Job> live;
    if (state_.job_store) live = state_.job_store->list(server::session_key(id));
    return server::wire_jobs(id, *records, live);
  }

  // Empty queues, job lists, awaiting states and projections are left out, so a session with none
  // of them does not appear at all.
  protocol::ControlBaseline build_baseline() {
    protocol::ControlBaseline out;
    for (const std::string& id : registry_.list_ids()) {
      std::optional<std::vector<SessionQueuedItem>> queue = registry_.get_queue(id);
      if (queue && !queue->empty()) out.queues[id] = protocol::queue_items_to_wire(id, *queue);
      std::vector<SessionJob> jobs = wire_jobs_for_session(id);
      if (!jobs.empty()) out.jobs[id] = std::move(jobs);
      if (std::string waits = awaiting(id); !waits.empty()) out.awaiting[id] = std::move(waits);
      actor::SessionLogHandle log = registry_.get_log(id);
      // Only the projections need the log; what was gathered above for this session stays in the
      // baseline.
      if (!log) continue;
      // One read for both, so that the cursor is that of the records the
      // projections come from.
      json::Object projections;
      uint64_t cursor = 0;
      log->read_entries([&](const std::vector<session_log::LogEntry>& entries) {
        projections = derive::derive_projections(entries);
        if (!entries.empty()) cursor = entries.back().seq;
      });
      if (projections.empty()) continue;
      out.projections[id] = protocol::SessionProjectionBaseline{json::Value(std::move(projections)), cursor};
    }
    return out;
  }

  // What a call of the session waits for from the user: "approval",
  // "answer", or nothing (""). The hubs know a call by its log's id.
  std::string awaiting(const std::string& id) const {
    actor::SessionLogHandle log = registry_.get_log(id);
    if (!log) return {};
    const std::string session = log->session_id().to_string();
    // An approval goes before a question: with both pending this says "approval", and "answer"
    // once the approval is settled.
    if (state_.approval_hub && state_.approval_hub->pending_in(session)) return "approval";
    if (state_.question_hub && state_.question_hub->pending_in(session)) return "answer";
    return {};
  }

  // Brings the merge and the remembered state in line with the registry's list. An added session
  // has no remembered queue, so the comparison after this call sends its queue if it is not empty.
  void resync(async::WatchReceiver<std::vector<std::string>>& ids_watch, std::set<std::string>& queue_dirty) {
    (void)ids_watch.get_and_update();
    const std::vector<std::string> listed = registry_.list_ids();
    const std::set<std::string> now(listed.begin(), listed.end());
    const EventMerge::Change change = merge_.sync(registry_, listed);
    queue_dirty.insert(change.added.begin(), change.added.end());
    queue_dirty.insert(change.removed.begin(), change.removed.end());
    // The four maps are trimmed alike, so they do not grow with sessions that are gone; a new map
    // keyed by session needs the same line.
    std::erase_if(last_queues_, [&](const auto& kv) { return now.count(kv.first) == 0; });
    std::erase_if(last_awaiting_, [&](const auto& kv) { return now.count(kv.first) == 0; });
    std::erase_if(last_jobs_, [&](const auto& kv) { return now.count(kv.first) == 0; });
    std::erase_if(log_jobs_, [&](const auto& kv) { return now.count(kv.first) == 0; });
  }

  // Must stay declared before registry_, which is bound through this member because the
  // constructor's parameter has been moved from by then.
  server::AppState state_;
  actor::ActorRegistry& registry_;
  std::optional<uint64_t> stream_id_;
  Outgoing tx_;
  asio::any_io_executor ex_;
  EventMerge merge_;
  std::map<std::string, std::vector<SessionQueuedItem>> last_queues_;
  std::map<std::string, std::string> last_awaiting_;  // as awaiting() told it last
  std::map<std::string, std::vector<SessionJob>> last_jobs_;
  std::map<std::string, LogJobs> log_jobs_;
};

}  // namespace

// The parameters are taken by value because the coroutine outlives the call. The stream lives in
// this frame, and its timers and merge run on the caller's executor.
asio::awaitable<void> state_stream(server::AppState state, protocol::StreamOpen open, Outgoing tx) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  ControlStream stream(std::move(state), open.stream_id, std::move(tx), ex);
  co_await stream.run();
}

}  // namespace brelm::mux
