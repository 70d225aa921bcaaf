// Children made by hand for the spawner's tests (test-only, header-only):
// records in the spawner's table whose operation channel and status the
// test holds, with in-memory logs named after them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/channel.h"
#include "async/watch.h"
#include "base/uuid.h"
#include "persistence/session_log.h"
#include "subagents/in_process_spawner.h"
#include "subagents/internal/state.h"

namespace brelm::subagents::test {

using internal::Op;
using internal::Status;

// The UUID text of a name, stable across runs.
inline std::string uuid_of(std::string_view name) {
  return base::Uuid::new_v5(base::kUuidNamespaceOid, name).to_string();
}

inline std::shared_ptr<persistence::SessionLog> log_with_id(const std::string& id) {
  return persistence::SessionLog::in_memory_with_id(*base::parse_uuid(id));
}

// A child record whose channels the test holds, under uuid_of(name).
struct Held {
  std::string id;
  async::Receiver<Op> ops;
  async::WatchSender<Status> status;
};

inline Held hold_child(InProcessSpawner& spawner, std::string_view name,
                       std::optional<std::string> parent, bool continuable,
                       Status status = Status::kIdle, bool dispatched = true) {
  Held held{uuid_of(name), {}, {}};
  auto [ops_tx, ops_rx] = async::channel<Op>(8);
  auto [status_tx, status_rx] = async::watch_channel<Status>(status);
  internal::Child c;
  c.label = std::string(name);
  c.parent = std::move(parent);
  c.log = log_with_id(held.id);
  c.ops = std::move(ops_tx);
  c.status = std::move(status_rx);
  c.dispatched = dispatched;
  c.continuable = continuable;
  c.depth = 1;
  held.ops = std::move(ops_rx);
  held.status = std::move(status_tx);
  std::unique_lock lock(spawner.children()->mu);
  spawner.children()->map.insert_or_assign(held.id, std::move(c));
  return held;
}

inline bool holds(const InProcessSpawner& spawner, const std::string& id) {
  std::shared_lock lock(spawner.children()->mu);
  return spawner.children()->map.contains(id);
}

inline bool got_interrupt(Held& h) {
  auto r = h.ops.try_recv();
  return r.ok() && std::holds_alternative<protocol::op::Cancel>(r->value);
}

inline InProcessSpawner bare_spawner() { return InProcessSpawner(nullptr, nullptr); }

}  // namespace brelm::subagents::test
