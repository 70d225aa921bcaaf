#pragma once

// Idle sessions leave the live set: a periodic sweep takes out the sessions
// nobody has followed or used for a while (a later request starts them again
// from their logs) and clears what the turn engine keeps for them.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::actor {
class ActorRegistry;
struct SessionMetadata;
}  // namespace brelm::actor
namespace brelm::tools {
class JobRegistry;
}
namespace brelm::turn_runner {
class TurnRunner;
}

namespace brelm::server {

// How often the sweep runs and how long a session must have stayed idle.
inline constexpr std::chrono::seconds kIdleSweepPeriod{5};
inline constexpr std::chrono::seconds kIdleThreshold{30};

// Drops the turn engine's state of a session that left the live set, under
// the id as given and under its canonical form when that differs.
void purge_session_state(turn_runner::TurnRunner& runner, std::string_view id);

// One pass: evicts the sessions idle for at least `idle` (a session with a
// running background job, owned by its session_key, is kept, and so is a
// fork: its log lives in memory only) and
// purges the state of every session that left the live set since the pass
// began. The evicted sessions' metadata, in eviction order.
boost::asio::awaitable<std::vector<actor::SessionMetadata>> evict_idle_sessions(
    actor::ActorRegistry& actors, turn_runner::TurnRunner& runner, tools::JobRegistry* jobs,
    std::chrono::nanoseconds idle);

// Gives back an evicted session's hold on its workspace (the workspace's
// project MCP servers stop with the last hold).
using WorkspaceRelease = std::function<boost::asio::awaitable<void>(std::string workspace)>;

// Runs a pass at once and then every `period` (missed passes follow back to
// back), logging how many sessions each pass evicted, giving back what the
// sessions left live between turns hold for nothing
// (`ActorRegistry::release_idle_buffers`) and the allocator's free memory,
// then releasing the workspace of each evicted session that has one, one
// after the other, in eviction order. Never returns; cancel the task to
// stop it.
boost::asio::awaitable<void> idle_eviction_sweep(std::shared_ptr<actor::ActorRegistry> actors,
                                                 std::shared_ptr<turn_runner::TurnRunner> runner,
                                                 std::shared_ptr<tools::JobRegistry> jobs,
                                                 std::chrono::nanoseconds period = kIdleSweepPeriod,
                                                 std::chrono::nanoseconds idle = kIdleThreshold,
                                                 WorkspaceRelease release = nullptr);

}  // namespace brelm::server
