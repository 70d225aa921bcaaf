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

#include <functional>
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

// A child's engine whose first turn, once closed in the log and its end
// broadcast, lingers until it is stopped: the child reads "running" with
// no turn open. Its later turns end at once.
class LingeringRunner final : public actor::test::RunnerStub {
 public:
  asio::awaitable<void> run_turn(protocol::op::Submit, turn_runner::EventSender events,
                                 turn_runner::SessionLogHandle log, config::Config,
                                 turn_runner::Inbox) override {
    auto started = co_await log->start_turn();
    const uint64_t turn = started.ok() ? *started : 0;
    std::string reason = "completed";
    (void)co_await log->end_turn(std::move(reason));
    (void)events.send(ev::Event{ev::TurnEnded{turn, {}}});
    if (turn != 1) co_return;
    async::WatchReceiver<bool> never = never_rx_;
    while (co_await never.changed()) {
    }
  }

 private:
  async::WatchSender<bool> never_tx_ = async::watch_channel<bool>(false).first;
  async::WatchReceiver<bool> never_rx_ = never_tx_.subscribe();
};

uint64_t handled(const InProcessSpawner& spawner, const std::string& child) {
  std::lock_guard lock(spawner.watchers()->mu);
  auto it = spawner.watchers()->handled.find(child);
  return it == spawner.watchers()->handled.end() ? 0 : it->second;
}

// A cancel of the parent that finds its background child "running" after
// the child's turn was closed and dealt with stops nothing of it: the
// child's next turn, which the cancel did not touch, is settled.
TEST(SubagentSettlement, ACancelThatFindsTheChildsTurnAlreadyEndedKeepsItsNextSettlement) {
  async::Runtime rt({.worker_threads = 2});
  actor::ActorRegistry registry;
  auto parent_runner = std::make_shared<ParentRunner>();
  auto spawner = std::make_shared<InProcessSpawner>(std::make_shared<LingeringRunner>(), nullptr);
  spawner->set_config(config::Config{});
  spawner->set_registry(registry);
  auto parent_log = persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4());
  const std::string parent = parent_log->session_id().to_string();
  auto made = async::testing::block_on(
      rt, actor::session_create(registry, config::Config{}, parent, actor::SessionMetadata{}, parent_runner,
                                parent_log));
  ASSERT_TRUE(made.ok());
  auto spawned = async::testing::block_on(rt, spawner->spawn("task", std::nullopt, true, parent));
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  const std::string child = *spawned->agent_id;

  auto child_running = [&] {
    auto status = registry.get_status(child);
    return status && status->get() == Status::kRunning;
  };
  auto wait_for = [](const std::function<bool()>& cond) {
    const auto patience = std::chrono::steady_clock::now() + actor::test::kPatience;
    while (!cond() && std::chrono::steady_clock::now() < patience) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
  };
  // Its first turn is closed and dealt with (not settled: the child is not idle).
  ASSERT_TRUE(wait_for([&] { return handled(*spawner, child) >= 1; }));
  ASSERT_TRUE(child_running());
  EXPECT_EQ(async::testing::block_on(rt, spawner->interrupt_background_children_of(parent)), 1u);
  ASSERT_TRUE(wait_for([&] { return !child_running(); }));

  auto sent = async::testing::block_on(rt, spawner->send_message(parent, child, "more"));
  ASSERT_TRUE(sent.ok()) << sent.error();
  ASSERT_TRUE(wait_for([&] { return handled(*spawner, child) >= 2; }));
  EXPECT_EQ(spawner->background_of(parent).delivered, 1u);
  EXPECT_TRUE(wait_for([&] { return parent_runner->settled()[child] == 1; }));

  async::testing::block_on(rt, [](actor::ActorRegistry& registry) -> asio::awaitable<void> {
    for (const std::string& id : registry.list_ids()) {
      if (auto ops = registry.get_op(id)) {
        protocol::op::Op shutdown{protocol::op::Shutdown{}};
        (void)co_await ops->send(std::move(shutdown));
      }
      registry.remove(id);
    }
  }(registry));
  EXPECT_TRUE(wait_for([&] { return spawner->running_watchers() == 0; }));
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
      switch (rng() % 11) {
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
        case 9: {
          // The parent's cancel stops its running background children,
          // whose turns may be ending on their own meanwhile.
          (void)co_await spawner->interrupt_background_children_of(parent);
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

  // Whatever the cancels left behind, a turn that no cancel interrupted
  // is settled: one more turn of each background child reaches its parent.
  const std::map<std::string, int> before = parent_runner->settled();
  std::map<std::string, int> wanted;
  for (const auto& [child, parent] : children) {
    if (!registry.get_log(child) || wanted.contains(child)) continue;
    const bool sent = async::testing::block_on(
        rt, [](InProcessSpawner& spawner, std::string parent, std::string child) -> asio::awaitable<bool> {
          auto sent = co_await spawner.send_message(parent, child, "last");
          co_return sent.ok();
        }(*spawner, parent, child));
    if (!sent) continue;
    auto it = before.find(child);
    wanted[child] = (it == before.end() ? 0 : it->second) + 1;
  }
  EXPECT_FALSE(wanted.empty());
  auto all_settled = [&] {
    const std::map<std::string, int> now = parent_runner->settled();
    for (const auto& [child, count] : wanted) {
      auto it = now.find(child);
      if (it == now.end() || it->second < count) return false;
    }
    return true;
  };
  const auto patience = std::chrono::steady_clock::now() + actor::test::kPatience;
  while (!all_settled() && std::chrono::steady_clock::now() < patience) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(all_settled());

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
