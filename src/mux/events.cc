// "$events": the live events of every registered session, each tagged with
// its session id and numbered per session from 1.
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "actor/registry.h"
#include "async/watch.h"
#include "mux/internal.h"
#include "mux/merge.h"
#include "protocol/event_data.h"
#include "protocol/mux_frames.h"

namespace brelm::mux {

namespace asio = boost::asio;

asio::awaitable<void> events_stream(server::AppState state, protocol::StreamOpen open, Outgoing tx) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  actor::ActorRegistry& registry = *state.registry;
  async::WatchReceiver<std::vector<std::string>> ids_watch = registry.watch_session_list();
  (void)ids_watch.get_and_update();
  EventMerge merge(ex, /*with_lag_items=*/false);
  std::map<std::string, uint64_t> counters;

  // New sessions start counting at 1; sessions gone lose their count.
  auto sync = [&](const std::vector<std::string>& ids) {
    const EventMerge::Change change = merge.sync(registry, ids);
    for (const std::string& id : change.added) counters.emplace(id, 0);
    for (const std::string& id : change.removed) counters.erase(id);
  };
  sync(registry.list_ids());

  for (;;) {
    std::optional<MergedItem> item;
    std::optional<bool> changed;
    asio::awaitable<void> next = async::keep_result(merge.next(), item);
    asio::awaitable<void> ids = async::keep_result(ids_watch.changed(), changed);
    async::RaceEnd end = co_await async::race(std::move(next), std::move(ids));
    (void)end;
    if (changed.has_value()) {
      // The list as published, and the registry's own (a watcher starts
      // at the last published list).
      std::vector<std::string> listed = registry.list_ids();
      sync(listed);
    }
    if (item.has_value() && item->event.has_value()) {
      const uint64_t seq = ++counters[item->session_id];
      protocol::SessionEventRecord record{
          protocol::history::event_to_session_event(*item->event, seq, now_ms()), item->session_id};
      const protocol::SessionFollowFrame frame{std::move(record)};
      co_await send_follow_frame(tx, open.stream_id, frame);
    }
    if (tx.is_closed()) co_return;
  }
}

}  // namespace brelm::mux
