// Many tasks drive one spawner at once: spawns of both kinds, messages
// both ways, awaits, interrupts, listings, cancels followed by
// ensure_child_live, job notes, what parents are owed, while every
// background child's watcher settles its turns into parents that run turns
// of their own. Run under
// ThreadSanitizer for the data races; the checks catch a turn settled
// twice and watchers that outlive their sessions.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "actor/session.h"
#include "actor/test_support.h"
#include "async/task.h"
#include "async/test_support.h"
#include "persistence/session_log.h"
#include "subagents/in_process_spawner.h"
#include "subagents/internal/state.h"
#include "subagents/settlement.h"

namespace brelm::subagents {
namespace {

namespace asio = boost::asio;
namespace ev = protocol::event;
using internal::Status;

// A parent's engine: counts the settlements it is handed per child, as a
// new turn's prompt or as steering for its running turn.
class ParentRunner final : public actor::test::RunnerStub {
 public:
  asio::awaitable<void> run_turn(protocol::op::Submit prompt, turn_runner::EventSender events,
                                 turn_runner::SessionLogHandle log, config::Config,
                                 turn_runner::Inbox inbox) override {
    auto started = co_await log->start_turn();
    const uint64_t turn = started.ok() ? *started : 0;
    count(prompt.messages);
    for (int step = 0; step < 2; ++step) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      count(inbox.take_next_steps());
    }
    std::string reason = "completed";
    (void)co_await log->end_turn(std::move(reason));
    (void)events.send(ev::Event{ev::TurnEnded{turn, {}}});
  }

  std::map<std::string, int> settled() const {
    std::lock_guard lock(mu_);
    return settled_;
  }

 private:
  void count(const std::vector<protocol::Message>& messages) {
    std::lock_guard lock(mu_);
    for (const auto& m : messages) {
      if (!m.source) continue;
      if (const auto* s = std::get_if<protocol::source::SubagentSettled>(&m.source->value)) {
        ++settled_[s->child_id];
      }
    }
  }

  mutable std::mutex mu_;
  std::map<std::string, int> settled_;
};

size_t turns_ended(const persistence::SessionLogStore& log) {
  size_t n = 0;
  log.read_entries([&](const std::vector<persistence::LogEntry>& entries) {
    for (const auto& e : entries) n += std::holds_alternative<session_log::TurnEnd>(e.kind);
  });
  return n;
}

TEST(SubagentStress, ConcurrentOperationsSettleEachTurnAtMostOnce) {
  constexpr int kParents = 3;
  constexpr int kWorkers = 6;
  constexpr int kOpsPerWorker = 60;
  async::Runtime rt({.worker_threads = 4});
  actor::ActorRegistry registry;  // real timer: the settle delay passes on its own
  auto parent_runner = std::make_shared<ParentRunner>();
  auto spawner =
      std::make_shared<InProcessSpawner>(std::make_shared<actor::test::QuickRunner>(), nullptr);
  config::Config config;
  config.subagent.max_depth = 2;
  spawner->set_config(config);
  spawner->set_registry(registry);

  std::vector<std::string> parents;
  std::vector<internal::LogHandle> child_logs_keep;
  for (int i = 0; i < kParents; ++i) {
    auto log = persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4());
    parents.push_back(log->session_id().to_string());
    const bool created = async::testing::block_on(
        rt,
        [](actor::ActorRegistry& r, std::string id, internal::LogHandle log,
           std::shared_ptr<ParentRunner> runner) -> asio::awaitable<bool> {
          config::Config config;
          auto h = co_await actor::session_create(r, std::move(config), std::move(id),
                                                  actor::SessionMetadata{}, std::move(runner),
                                                  std::move(log));
          co_return h.ok();
        }(registry, parents.back(), log, parent_runner));
    ASSERT_TRUE(created);
  }

  // Children known so far, with their parents; shared by the workers.
  std::mutex known_mu;
  std::vector<std::pair<std::string, std::string>> known;  // child, parent

  auto worker = [&](int w) -> asio::awaitable<void> {
    std::mt19937 rng(w);
    auto pick_child = [&]() -> std::optional<std::pair<std::string, std::string>> {
      std::lock_guard lock(known_mu);
      if (known.empty()) return std::nullopt;
      return known[rng() % known.size()];
    };
    for (int n = 0; n < kOpsPerWorker; ++n) {
      const std::string& parent = parents[rng() % parents.size()];
      switch (rng() % 10) {
        case 0:
        case 1: {
          auto spawned = co_await spawner->spawn("task", std::nullopt, true, parent);
          if (spawned.ok()) {
            std::lock_guard lock(known_mu);
            known.emplace_back(*spawned->agent_id, parent);
          }
          break;
        }
        case 2: {
          auto once = co_await spawner->spawn("once", std::nullopt, false, parent);
          // A cancel of the parent may forget the child before its answer.
          EXPECT_TRUE(once.ok() || once.error().starts_with("subagent concurrency cap") ||
                      once.error().ends_with(" vanished"))
              << once.error();
          break;
        }
        case 3: {
          if (auto c = pick_child())
            (void)co_await spawner->send_message(c->second, c->first, "more");
          break;
        }
        case 4: {
          if (auto c = pick_child()) (void)co_await spawner->await_child(c->first);
          break;
        }
        case 5: {
          if (auto c = pick_child()) (void)co_await spawner->interrupt(c->second, c->first);
          break;
        }
        case 6: {
          auto scope =
              rng() % 2 ? tools::AgentListScope::kChildren : tools::AgentListScope::kDescendants;
          (void)co_await spawner->list(scope, parent);
          (void)spawner->background_of(parent);
          break;
        }
        case 7: {
          co_await spawner->cancel_children_of(parent);
          std::vector<std::string> mine;
          {
            std::lock_guard lock(known_mu);
            for (const auto& [child, p] : known) {
              if (p == parent) mine.push_back(child);
            }
          }
          for (const std::string& child : mine)
            (void)co_await spawner->ensure_child_live(parent, child);
          break;
        }
        case 8: {
          if (auto c = pick_child()) spawner->note_job(c->first, base::Uuid::new_v4());
          break;
        }
        default: {
          // Upward: a child writes to its parent.
          if (auto c = pick_child())
            (void)co_await spawner->send_message(c->first, c->second, "up");
          break;
        }
      }
    }
  };

  async::testing::block_on(rt, [](decltype(worker)& worker, int workers) -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    std::vector<async::JoinHandle<void>> tasks;
    for (int w = 0; w < workers; ++w) tasks.push_back(async::spawn(ex, worker(w)));
    for (auto& t : tasks) (void)co_await t.join();
  }(worker, kWorkers));

  // Quiet: every child idle, then at least one settle delay for the
  // watchers' last attempts, and every parent idle.
  auto all_idle = [&] {
    for (const std::string& id : registry.list_ids()) {
      auto st = registry.get_status(id);
      if (st && st->get() == Status::kRunning) return false;
    }
    return true;
  };
  for (int i = 0; i < 20000 && !all_idle(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(4 * kSettleDelay);
  for (int i = 0; i < 20000 && !all_idle(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // A turn is settled at most once.
  const std::map<std::string, int> settled = parent_runner->settled();
  std::vector<std::pair<std::string, std::string>> children;
  {
    std::lock_guard lock(known_mu);
    children = known;
  }
  EXPECT_FALSE(children.empty());
  for (const auto& [child, parent] : children) {
    auto log = registry.get_log(child);
    if (!log) continue;
    auto it = settled.find(child);
    const int count = it == settled.end() ? 0 : it->second;
    EXPECT_LE(static_cast<size_t>(count), turns_ended(*log)) << child;
  }
  // What the watchers count as handed to each parent is what reached it
  // (a settlement handed over last may still be on its way in).
  auto counted_reached = [&] {
    const std::map<std::string, int> now = parent_runner->settled();
    for (const std::string& parent : parents) {
      uint64_t reached = 0;
      for (const auto& [child, p] : children) {
        if (p != parent) continue;
        if (auto it = now.find(child); it != now.end()) reached += static_cast<uint64_t>(it->second);
      }
      const InProcessSpawner::Owed owed = spawner->background_of(parent);
      if (owed.delivered != reached || owed.working != 0) return false;
    }
    return true;
  };
  bool agreed = counted_reached();
  for (int i = 0; i < 20000 && !agreed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    agreed = counted_reached();
  }
  EXPECT_TRUE(agreed);
  // One watcher per live child session at most.
  EXPECT_LE(spawner->running_watchers(), registry.list_ids().size() - kParents);

  // Ending every session ends every watcher.
  async::testing::block_on(
      rt, [](actor::ActorRegistry& registry, InProcessSpawner& spawner) -> asio::awaitable<void> {
        for (const std::string& id : registry.list_ids()) {
          if (auto ops = registry.get_op(id)) {
            protocol::op::Op shutdown{protocol::op::Shutdown{}};
            (void)co_await ops->send(std::move(shutdown));
          }
          registry.remove(id);
        }
        std::unique_lock lock(spawner.children()->mu);
        spawner.children()->map.clear();
      }(registry, *spawner));
  for (int i = 0; i < 20000 && spawner->running_watchers() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(spawner->running_watchers(), 0u);
}

}  // namespace
}  // namespace brelm::subagents
