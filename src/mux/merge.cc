/*
 * Runs one forwarding task per session id, all feeding one bounded channel that next() drains.
 * add() gives each subscription a new generation, which its task stamps on the items it queues.
 * next() checks that stamp against the map, so items left queued by an aborted task are discarded.
 * sync() touches only the ids that differ from the wanted set.
 */
#include "mux/merge.h"

#include <set>
#include <utility>

#include "actor/registry.h"

namespace brelm::mux {

namespace asio = boost::asio;
using protocol::event::Event;

namespace {

// Room for a burst of every session's events; past it the forwarders wait
// and their subscriptions fall behind, which the streams handle.
constexpr std::size_t kMergeCapacity = 256;

// Takes its arguments by value: they live in the coroutine frame, which outlasts the add() call
// that spawned it.
asio::awaitable<void> forward(std::string id, uint64_t generation,
                              async::BroadcastReceiver<Event> sub, async::Sender<MergedItem> tx,
                              bool with_lag_items) {
  for (;;) {
    base::Result<Event, async::RecvError> r = co_await sub.recv();
    MergedItem item{id, std::nullopt, 0, generation};
    if (r) {
      item.event.emplace(std::move(*r));
    } else if (r.error().is_lagged()) {
      // Reading goes on after a lag either way; only the notice is dropped here.
      if (!with_lag_items) continue;
      item.lagged = r.error().skipped;
    } else {
      co_return;  // the session's broadcast ended
    }
    auto sent = co_await tx.send(std::move(item));
    if (!sent) co_return;
  }
}

}  // namespace

EventMerge::EventMerge(asio::any_io_executor ex, bool with_lag_items)
    : ex_(std::move(ex)), with_lag_items_(with_lag_items) {
  auto [tx, rx] = async::channel<MergedItem>(kMergeCapacity);
  tx_ = std::move(tx);
  rx_ = std::move(rx);
}

EventMerge::~EventMerge() {
  for (auto& [id, f] : forwarders_) f.task.abort();
}

void EventMerge::add(const std::string& id, async::BroadcastReceiver<Event> sub) {
  remove(id);
  // One counter serves all ids and is not reset by remove(): if "a" had generation 1 and is added
  // again as 2, a queued item stamped 1 fails the check in next().
  const uint64_t generation = ++generations_;
  async::JoinHandle<void> task =
      async::spawn(ex_, forward(id, generation, std::move(sub), tx_, with_lag_items_));
  forwarders_.emplace(id, Forwarder{generation, std::move(task)});
}

void EventMerge::remove(const std::string& id) {
  auto it = forwarders_.find(id);
  if (it == forwarders_.end()) return;
  it->second.task.abort();
  forwarders_.erase(it);
}

EventMerge::Change EventMerge::sync(const actor::ActorRegistry& registry,
                                    const std::vector<std::string>& ids) {
  Change change;
  // Collapses duplicate ids and makes `added` come out ascending.
  const std::set<std::string> wanted(ids.begin(), ids.end());
  for (const std::string& id : wanted) {
    if (contains(id)) continue;
    std::optional<async::BroadcastReceiver<Event>> sub = registry.subscribe(id);
    // Left out of `added`; a later sync() that names the id tries again.
    if (!sub) continue;
    add(id, std::move(*sub));
    change.added.push_back(id);
  }
  for (auto it = forwarders_.begin(); it != forwarders_.end();) {
    if (wanted.count(it->first) != 0) {
      ++it;
      continue;
    }
    it->second.task.abort();
    change.removed.push_back(it->first);
    // erase() returns the following entry, so this branch must not advance `it` as well.
    it = forwarders_.erase(it);
  }
  return change;
}

std::map<std::string, uint64_t> EventMerge::ids() const {
  std::map<std::string, uint64_t> out;
  for (const auto& [id, f] : forwarders_) out.emplace(id, f.generation);
  return out;
}

asio::awaitable<MergedItem> EventMerge::next() {
  for (;;) {
    std::optional<MergedItem> item = co_await rx_.recv();
    if (!item) continue;  // cannot happen: this object holds a sender
    auto it = forwarders_.find(item->session_id);
    if (it == forwarders_.end() || it->second.generation != item->generation) continue;
    co_return std::move(*item);
  }
}

}  // namespace brelm::mux
