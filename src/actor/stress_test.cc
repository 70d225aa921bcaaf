// Many threads drive many live sessions at once (operations of every kind,
// table reads, followers, eviction sweeps) against a turn engine that
// finishes quickly. Run under ThreadSanitizer for the data races; the
// checks below catch turns closed twice or never.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <map>
#include <random>
#include <thread>

#include "actor/session.h"
#include "actor/test_support.h"
#include "async/test_support.h"
#include "persistence/session_log.h"

namespace brelm::actor {
namespace {

namespace asio = boost::asio;
namespace ev = protocol::event;
namespace op = protocol::op;
using protocol::status::Status;

// Draws 0 and 1 both give a Submit, so submits come up about twice as often as any other
// operation; 7 falls to the default. `n` goes only into the submit's rpc id, and each producer
// counts from 0, so "rpc-5" can reach one session from several producers.
op::Op random_op(std::mt19937& rng, int n) {
  switch (rng() % 8) {
    case 0:
    case 1: {
      std::string id = "rpc-" + std::to_string(n);
      return test::submit({test::msg("p", id)});
    }
    // The second draw gives about half the steers the id "r", the same for all sessions and
    // producers, so duplicate ids are part of the load.
    case 2: return op::Op{op::Steer{test::msg("s", rng() % 2 ? std::optional<std::string>("r") : std::nullopt)}};
    case 3: return op::Op{op::Inject{"i"}};
    case 4: return op::Op{op::Cancel{}};
    case 5: {
      op::UpdateConfig u;
      u.sandbox_mode = protocol::SandboxMode::kReadOnly;
      return op::Op{u};
    }
    case 6: return op::Op{op::RefreshTitle{}};
    default: return op::Op{op::AbortTitle{}};
  }
}

TEST(ActorStress, ConcurrentOperationsReadsAndSweepsKeepEveryTurnClosedOnce) {
  constexpr int kSessions = 12;
  constexpr int kProducers = 3;
  constexpr int kOpsPerProducer = 3000;
  async::Runtime rt({.worker_threads = 4});
  ActorRegistry registry;  // real timer: stops never reach their deadline here
  // All sessions share this one runner, so its use count can tell at the end whether an actor or a
  // turn still holds it.
  auto runner = std::make_shared<test::QuickRunner>();
  std::vector<std::string> ids;
  std::vector<SessionLogHandle> logs;
  for (int i = 0; i < kSessions; ++i) {
    auto log = persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4());
    ids.push_back(log->session_id().to_string());
    // The test keeps its own handle to every log, so an evicted session's entries can still be
    // counted at the end.
    logs.push_back(log);
    auto created = async::testing::block_on(rt, [](ActorRegistry& r, std::string id, SessionLogHandle log,
                                  std::shared_ptr<test::QuickRunner> runner) -> asio::awaitable<bool> {
      config::Config config;
      auto h = co_await session_create(r, std::move(config), std::move(id), SessionMetadata{},
                                       std::move(runner), std::move(log));
      co_return h.ok();
    }(registry, ids.back(), log, runner));
    // A failed assertion returns from the test here, before any thread exists that would have to
    // be joined.
    ASSERT_TRUE(created);
  }

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      // The seed is fixed but the runs still differ: an evicted session skips the draws for its
      // operation, which shifts the sequence from there on.
      std::mt19937 rng(p);
      for (int n = 0; n < kOpsPerProducer; ++n) {
        const std::string& id = ids[rng() % ids.size()];
        auto tx = registry.get_op(id);
        if (!tx) continue;  // evicted
        op::Op o = random_op(rng, n);
        // The queue entry goes in before the send: afterwards `o` is moved from, and the actor may
        // already be at work on it. random_op sets an rpc id on every submit, so the dereference
        // below has a value.
        if (auto* s = std::get_if<op::Submit>(&o.value)) {
          protocol::SessionQueuedItem item;
          item.item_id = *s->messages[0].rpc_id;
          registry.queue_push(id, std::move(item));
        }
        (void)tx->try_send(std::move(o));
        (void)registry.get_queue(id);
        (void)registry.get_stream_snapshot(id);
        if (n % 16 == 0) registry.set_model_selection(id, protocol::ModelSelection{"r", "m", {}});
      }
    });
  }
  // Followers come and go and read what they can.
  threads.emplace_back([&] {
    std::mt19937 rng(99);
    while (!stop.load()) {
      const std::string& id = ids[rng() % ids.size()];
      auto guard = registry.acquire_follower(id);
      if (auto rx = registry.subscribe(id)) {
        for (int i = 0; i < 8; ++i) (void)rx->try_recv();
      }
      (void)registry.get_metadata(id);
      registry.update_session_config(id, std::nullopt, protocol::ApprovalPolicy::kNever,
                                     std::nullopt, std::nullopt);
      // end_compact runs only after a begin that succeeded, so no pass ends a compaction it did
      // not begin.
      if (registry.try_begin_compact(id)) registry.end_compact(id);
    }
  });
  // Sweeps evict idle sessions, except the first half, which must stay.
  threads.emplace_back([&] {
    // With 12 sessions this keeps ids[0] to ids[5], which are checked after the joins; ids[6] to
    // ids[11] may vanish while producers and followers use them.
    auto keep = [&](std::string_view id) {
      for (int i = 0; i < kSessions / 2; ++i) {
        if (ids[i] == id) return true;
      }
      return false;
    };
    while (!stop.load()) {
      registry.evict_idle_where(std::chrono::nanoseconds(0), keep);
      registry.broadcast_all(Event{ev::TitleChanged{"t"}});
      std::this_thread::yield();
    }
  });
  // Indices 0 to 2 are the producers, 3 the follower and 4 the sweeper. Joining the producers
  // first keeps the other two running through the whole load; `stop` must be set before the second
  // loop, or its joins would not return.
  for (int p = 0; p < kProducers; ++p) threads[p].join();
  stop.store(true);
  for (size_t t = kProducers; t < threads.size(); ++t) threads[t].join();

  // Shut down what is live; the rest ends once its senders are gone.
  for (int i = 0; i < kSessions / 2; ++i) EXPECT_TRUE(registry.contains(ids[i]));
  async::testing::block_on(rt, [](ActorRegistry& r) -> asio::awaitable<void> {
    for (const std::string& id : r.list_ids()) {
      auto tx = r.get_op(id);
      auto status = r.get_status(id);
      if (!tx || !status) continue;
      op::Op shutdown{op::Shutdown{}};
      (void)co_await tx->send(std::move(shutdown));
      // The status is read before the first wait, so a session already shut down does not wait. If
      // changed() reports false the loop gives up, and the check below judges the last value.
      while (status->get_and_update() != Status::kShutdown) {
        if (!co_await status->changed()) break;
      }
      EXPECT_EQ(status->get(), Status::kShutdown);
    }
  }(registry));
  for (const std::string& id : registry.list_ids()) registry.remove(id);
  const auto until = std::chrono::steady_clock::now() + test::kPatience;
  // A count of 1 is the test's own handle. Actors and turns let go on the runtime's threads some
  // time after the removal, hence the polling up to kPatience.
  while (runner.use_count() > 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(runner.use_count(), 1) << "an actor or a turn is still running";

  uint64_t turns = 0;
  for (const auto& log : logs) {
    // Counts the ends by turn number. Three starts with ends {1:1, 2:1, 3:1} pass; a turn never
    // closed leaves two keys against three starts, and one closed twice shows n = 2.
    std::map<uint64_t, int> ends;
    uint64_t started = 0;
    for (const auto& e : log->entries()) {
      if (std::holds_alternative<session_log::TurnStart>(e.kind)) ++started;
      if (const auto* end = std::get_if<session_log::TurnEnd>(&e.kind)) ++ends[end->turn];
    }
    turns += started;
    EXPECT_EQ(ends.size(), started);
    for (const auto& [turn, n] : ends) EXPECT_EQ(n, 1) << "turn " << turn;
  }
  // Without a single turn the checks above would all hold trivially.
  EXPECT_GT(turns, 0u);
}

}  // namespace
}  // namespace brelm::actor
