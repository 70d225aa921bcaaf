#include "server/eviction.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <set>

#include "actor/registry.h"
#include "base/memory.h"
#include "async/interval.h"
#include "log/log.h"
#include "server/session_uuid.h"
#include "tools/job_registry.h"
#include "turn_runner/turn_runner.h"

namespace brelm::server {

void purge_session_state(turn_runner::TurnRunner& runner, std::string_view id) {
  runner.purge_session(id);
  if (const std::string canonical = session_key(id); canonical != id) runner.purge_session(canonical);
}

namespace {

// The live sessions that have a running background job. Asked before the
// sweep because the keep rule runs under the registry's lock and cannot
// wait; a job started in between is seen by the next pass.
boost::asio::awaitable<std::set<std::string, std::less<>>> sessions_with_running_jobs(
    tools::JobRegistry& jobs, const std::vector<std::string>& ids) {
  std::set<std::string, std::less<>> held;
  for (const std::string& id : ids) {
    std::optional<std::string> owner(session_key(id));
    std::vector<tools::JobHandle> listed = co_await jobs.list(std::move(owner));
    const bool running = std::any_of(listed.begin(), listed.end(), [](const auto& j) {
      return j.status == tools::JobStatus::kRunning;
    });
    if (running) held.insert(id);
  }
  co_return held;
}

// A fork's log lives in memory only: evicted, it could never be opened
// again, so a fork stays live as long as the process.
void keep_forks(const actor::ActorRegistry& actors, const std::vector<std::string>& ids,
                std::set<std::string, std::less<>>& held) {
  for (const std::string& id : ids) {
    const std::optional<actor::SessionMetadata> metadata = actors.get_metadata(id);
    if (metadata && metadata->origin == protocol::SessionOrigin::kFork) held.insert(id);
  }
}

}  // namespace

boost::asio::awaitable<std::vector<actor::SessionMetadata>> evict_idle_sessions(
    actor::ActorRegistry& actors, turn_runner::TurnRunner& runner, tools::JobRegistry* jobs,
    std::chrono::nanoseconds idle) {
  const std::vector<std::string> before = actors.list_ids();
  std::set<std::string, std::less<>> held;
  if (jobs != nullptr) held = co_await sessions_with_running_jobs(*jobs, before);
  keep_forks(actors, before, held);
  std::function<bool(std::string_view)> keep = [&held](std::string_view id) {
    return held.find(id) != held.end();
  };
  std::vector<actor::SessionMetadata> evicted = actors.evict_idle_where(idle, keep);
  if (evicted.empty()) co_return evicted;
  // Every session that left since the first list, also by another way.
  const std::vector<std::string> after = actors.list_ids();
  for (const std::string& id : before) {
    if (std::find(after.begin(), after.end(), id) == after.end()) purge_session_state(runner, id);
  }
  co_return evicted;
}

boost::asio::awaitable<void> idle_eviction_sweep(std::shared_ptr<actor::ActorRegistry> actors,
                                                 std::shared_ptr<turn_runner::TurnRunner> runner,
                                                 std::shared_ptr<tools::JobRegistry> jobs,
                                                 std::chrono::nanoseconds period,
                                                 std::chrono::nanoseconds idle,
                                                 WorkspaceRelease release) {
  const auto executor = co_await boost::asio::this_coro::executor;
  async::Interval every(executor,
                        std::chrono::duration_cast<async::Interval::Clock::duration>(period),
                        async::MissedTicks::kBurst);
  for (;;) {
    (void)co_await every.tick();
    std::vector<actor::SessionMetadata> evicted =
        co_await evict_idle_sessions(*actors, *runner, jobs.get(), idle);
    if (!evicted.empty()) {
      BRELM_INFO("brelm", "evicted idle unfollowed sessions",
                 {{"count", static_cast<uint64_t>(evicted.size())}});
    }
    // What the sessions left live between turns hold for nothing, then
    // what evicted sessions, gone followers and closed connections held,
    // goes back to the system, so that a server back at idle is near its
    // idle size again.
    actors->release_idle_buffers();
    base::release_free_memory();
    if (!release) continue;
    for (actor::SessionMetadata& session : evicted) {
      if (!session.cwd || session.cwd->empty()) continue;
      co_await release(std::move(*session.cwd));
    }
  }
}

}  // namespace brelm::server
