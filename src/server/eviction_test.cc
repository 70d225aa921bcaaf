// The idle sweep: who is evicted, whose turn state is purged (under which
// ids), who is kept for a running background job, and the periodic task.
#include "server/eviction.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "actor/session.h"
#include "actor/test_support.h"
#include "async/task.h"
#include "base/uuid.h"
#include "log/capture.h"
#include "persistence/session_log.h"
#include "server/session_uuid.h"
#include "tools/in_memory_job_registry.h"

namespace brelm::server {
namespace {

namespace asio = boost::asio;
using actor::test::Fixture;
using Texts = std::vector<std::string>;
constexpr std::chrono::seconds kIdle{30};

// Records the sessions whose turn state is purged.
class PurgeRecorder final : public actor::test::RunnerStub {
 public:
  asio::awaitable<void> run_turn(protocol::op::Submit, turn_runner::EventSender,
                                 turn_runner::SessionLogHandle, config::Config,
                                 turn_runner::Inbox) override {
    co_return;
  }
  void purge_session(std::string_view id) override {
    std::lock_guard lock(mu_);
    purged_.emplace_back(id);
  }
  Texts purged() const {
    std::lock_guard lock(mu_);
    return purged_;
  }

 private:
  mutable std::mutex mu_;
  Texts purged_;
};

// A session under an id of our choosing.
asio::awaitable<std::string> create_named(Fixture& f, std::string id,
                                         actor::SessionMetadata metadata = {}) {
  auto log = persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4());
  config::Config config;
  auto r = co_await actor::session_create(f.registry, std::move(config), id, std::move(metadata),
                                          f.runner, log);
  if (!r.ok()) throw std::runtime_error(std::string(r.error().message()));
  co_return id;
}

// A fork is never evicted: its log lives in memory only.
TEST(IdleEviction, EvictsAfterTheIdleTimeAndPurgesTurnStateUnderEachIdForm) {
  Fixture f;
  f.run([](Fixture& f) -> asio::awaitable<void> {
    PurgeRecorder runner;
    actor::test::Session uuid_named = co_await f.create();
    const std::string plain = co_await create_named(f, "abc");
    const std::string upper = co_await create_named(f, "67E55044-10B1-426F-9247-BB680E5FE0C8");
    actor::SessionMetadata forked;
    forked.origin = protocol::SessionOrigin::kFork;
    const std::string fork = co_await create_named(f, "a-fork", forked);
    actor::test::Session followed = co_await f.create();
    auto guard = f.registry.acquire_follower(followed.id);

    // The first pass starts the idle clocks and evicts nothing.
    auto first = co_await evict_idle_sessions(f.registry, runner, nullptr, kIdle);
    EXPECT_TRUE(first.empty());
    f.timer->advance(kIdle - std::chrono::seconds(1));
    auto early = co_await evict_idle_sessions(f.registry, runner, nullptr, kIdle);
    EXPECT_TRUE(early.empty());
    EXPECT_TRUE(runner.purged().empty());

    f.timer->advance(std::chrono::seconds(1));
    auto evicted = co_await evict_idle_sessions(f.registry, runner, nullptr, kIdle);
    EXPECT_EQ(evicted.size(), 3u);
    Texts left = f.registry.list_ids();
    std::sort(left.begin(), left.end());
    Texts kept{followed.id, fork};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(left, kept);
    f.timer->advance(kIdle * 10);
    auto later = co_await evict_idle_sessions(f.registry, runner, nullptr, kIdle);
    EXPECT_TRUE(later.empty());
    Texts purged = runner.purged();
    std::sort(purged.begin(), purged.end());
    Texts want{uuid_named.id, plain, session_uuid(plain).to_string(), upper,
               "67e55044-10b1-426f-9247-bb680e5fe0c8"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(purged, want);
  });
}

// Jobs are owned by the log id their session's tools know it by, whatever
// id a client registered the session under.
TEST(IdleEviction, ASessionWithARunningJobOfItsLogIsKept) {
  Fixture f;
  f.run([](Fixture& f) -> asio::awaitable<void> {
    PurgeRecorder runner;
    auto jobs = tools::InMemoryJobRegistry::arc();
    const std::string by_id = co_await create_named(f, "by-id");
    const std::string by_canonical = co_await create_named(f, "67E55044-10B1-426F-9247-BB680E5FE0C8");
    const std::string idle = co_await create_named(f, "idle");
    auto forever = []() -> tools::JobBody {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(asio::use_awaitable);
      co_return std::string("done");
    };
    std::optional<std::string> owner_a(session_key(by_id));
    std::optional<std::string> owner_b(session_key(by_canonical));
    auto body_a = forever();
    auto body_b = forever();
    auto spawned_a = co_await jobs->spawn(tools::JobKind::kBash, "a", owner_a, std::move(body_a));
    auto spawned_b = co_await jobs->spawn(tools::JobKind::kBash, "b", owner_b, std::move(body_b));
    EXPECT_TRUE(spawned_a.ok() && spawned_b.ok());

    (void)co_await evict_idle_sessions(f.registry, runner, jobs.get(), kIdle);
    f.timer->advance(kIdle);
    auto evicted = co_await evict_idle_sessions(f.registry, runner, jobs.get(), kIdle);
    EXPECT_EQ(evicted.size(), 1u);
    Texts left = f.registry.list_ids();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (Texts{by_canonical, by_id}));
    EXPECT_EQ(runner.purged(), (Texts{idle, session_uuid(idle).to_string()}));
    (void)co_await jobs->kill_all(std::chrono::seconds(2));
  });
}

// The task runs its passes on its own: idle sessions go once the idle
// clock (manual here) has run out, without anyone calling a pass; each one
// that had a workspace gives its hold back, one release per session.
TEST(IdleEviction, TheSweepTaskEvictsOnItsOwnAndReleasesWorkspaces) {
  log::ScopedCapture capture{"brelm=info"};
  Fixture f;
  f.run([&capture](Fixture& f) -> asio::awaitable<void> {
    auto runner = std::make_shared<PurgeRecorder>();
    auto actors = std::shared_ptr<actor::ActorRegistry>(&f.registry, [](auto*) {});
    actor::SessionMetadata in_a;
    in_a.cwd = "/ws/a";
    actor::SessionMetadata nowhere;
    actor::test::Session first = co_await f.create(in_a);
    actor::test::Session second = co_await f.create(in_a);
    actor::test::Session third = co_await f.create(nowhere);
    // Written by the sweep's task, read by the test's: under a lock.
    struct Released {
      std::mutex mu;
      Texts workspaces;
      Texts get() {
        std::lock_guard lock(mu);
        return workspaces;
      }
    };
    auto released = std::make_shared<Released>();
    WorkspaceRelease release = [released](std::string workspace) -> asio::awaitable<void> {
      std::lock_guard lock(released->mu);
      released->workspaces.push_back(std::move(workspace));
      co_return;
    };
    const auto executor = co_await asio::this_coro::executor;
    auto body = idle_eviction_sweep(actors, runner, nullptr, std::chrono::milliseconds(10), kIdle,
                                    std::move(release));
    auto sweep = async::spawn(executor, std::move(body));
    // Once a pass has started the clock, run it out; a later pass evicts.
    std::function<bool()> gone = [&] {
      f.timer->advance(kIdle);
      return f.registry.list_ids().empty();
    };
    EXPECT_TRUE(co_await actor::test::eventually(std::move(gone)));
    std::function<bool()> all_released = [&] { return released->get().size() >= 2; };
    EXPECT_TRUE(co_await actor::test::eventually(std::move(all_released)));
    // The sweep reaches the registry through a pointer that does not own
    // it: it must have ended before the fixture goes.
    sweep.abort();
    (void)co_await sweep.join();
    EXPECT_EQ(released->get(), (Texts{"/ws/a", "/ws/a"}));
    uint64_t counted = 0;
    for (const auto& e : capture.events()) {
      if (e.message == "evicted idle unfollowed sessions") counted += std::stoull(e.field("count").value_or("0"));
    }
    EXPECT_EQ(counted, 3u);
    Texts purged = runner->purged();
    std::sort(purged.begin(), purged.end());
    Texts ids{first.id, second.id, third.id};
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(purged, ids);
  });
}

}  // namespace
}  // namespace brelm::server
