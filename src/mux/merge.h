// The events of many sessions merged into one stream, for the streams that
// watch every live session ("$events", "session/state").
//
// Each added session gets a forwarding task that reads its subscription
// from where the subscription stands and queues (session id, event) pairs
// into one bounded channel, so a session's events keep their order and no
// session starves another. The set changes one session at a time: adding
// or removing a session leaves every other subscription's position alone.
// A session whose broadcast ends just stops contributing.
//
// Owned by one stream task; not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/broadcast.h"
#include "async/channel.h"
#include "async/task.h"
#include "protocol/session.h"

namespace brelm::actor {
class ActorRegistry;
}

namespace brelm::mux {

struct MergedItem {
  std::string session_id;
  std::optional<protocol::event::Event> event;  // none: a lag notice
  uint64_t lagged = 0;                          // events skipped (lag notices)
  uint64_t generation = 0;                      // which subscription of the id
};

class EventMerge {
 public:
  // Lag notices are items only `with_lag_items`; otherwise skipped.
  EventMerge(boost::asio::any_io_executor ex, bool with_lag_items);
  ~EventMerge();
  EventMerge(const EventMerge&) = delete;
  EventMerge& operator=(const EventMerge&) = delete;

  // Starts forwarding `sub` for `id`, replacing an earlier one.
  void add(const std::string& id, async::BroadcastReceiver<protocol::event::Event> sub);
  void remove(const std::string& id);
  bool contains(const std::string& id) const { return forwarders_.count(id) != 0; }

  // Makes the set `ids`: subscribes the sessions not in it yet (those
  // that left the registry meanwhile are skipped) and drops the others;
  // the rest keep their positions.
  struct Change {
    std::vector<std::string> added;
    std::vector<std::string> removed;
  };
  Change sync(const actor::ActorRegistry& registry, const std::vector<std::string>& ids);
  // Ids currently forwarded, ascending.
  std::map<std::string, uint64_t> ids() const;

  // The next item of a session still in the set (items of removed or
  // replaced subscriptions are dropped). Waits; cancel-safe.
  boost::asio::awaitable<MergedItem> next();

 private:
  struct Forwarder {
    uint64_t generation = 0;
    async::JoinHandle<void> task;
  };
  boost::asio::any_io_executor ex_;
  bool with_lag_items_;
  uint64_t generations_ = 0;
  async::Sender<MergedItem> tx_;
  async::Receiver<MergedItem> rx_;
  std::map<std::string, Forwarder> forwarders_;
};

}  // namespace brelm::mux
