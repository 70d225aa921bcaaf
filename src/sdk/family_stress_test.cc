// One connection's feed family under concurrent use: subagent sessions end
// turns on threads of their own while their feeds restart and report what
// they have queued, other feeds come and go beside them, and every session
// with sessions below it asks, on the runtime's workers, whether its "idle"
// may go out. Run under ThreadSanitizer (-DTSAN=ON).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/runtime.h"
#include "async/task.h"
#include "base/uuid.h"
#include "persistence/session_log.h"
#include "sdk/internal/connection.h"
#include "session_log/entry.h"

namespace brelm::sdk::internal {
namespace {

namespace asio = boost::asio;
namespace sl = session_log;
using namespace std::chrono_literals;

constexpr int kTrees = 3;        // top sessions, each with two children and a grandchild under each
constexpr uint64_t kTurns = 300;  // turns each child ends; a grandchild ends twice as many
constexpr int kRepeats = 5;       // fresh families
// A bound for a wait that the family never ends, far above any real wake.
constexpr auto kHang = 30s;

struct Session {
  std::string key;
  std::optional<std::string> parent;
  uint64_t turns = kTurns;
  std::shared_ptr<persistence::SessionLog> log =
      persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4());
  std::shared_ptr<OutboxAccount> account = std::make_shared<OutboxAccount>();
  std::atomic<uint64_t> closed{0};     // the newest turn whose turn_end is in the log
  std::atomic<uint64_t> delivered{0};  // the newest turn whose end its feed has queued
  std::vector<const Session*> below;   // every session under it, at any depth
  const Session* top = nullptr;        // the top session above it
  // Its feeds, the last one live (stable addresses: their identities).
  std::deque<int> feeds = std::deque<int>(1);
  // Its turns are all told; a session with sessions below leaves then,
  // from the feed that judges its "idle".
  std::atomic<bool> finished{false};
  // Its "idle" judged: how many looks so far, and whether it waits for a wake.
  std::atomic<uint64_t> looks{0};
  std::atomic<bool> waiting{false};
};

struct Verdict {
  std::atomic<int> early{0};  // an "idle" let out while a session below still owed its end
  std::atomic<int> hung{0};   // a wait for a wake that never came
};

// A session's turns, as its actor closes them and its feed tells the host:
// the log closes the turn first, the feed queues its end a moment later
// and reports it, now and then an older turn again. Every few turns the
// end is queued only once the top session has looked (or waits), so that
// parents see ends owed and wait for them. Every few turns the feed is
// started again: the new one joins before the old one leaves, as a
// restarted feed does. Its first feed has joined; a session with sessions
// below leaves from its judge, one without them once every judge is done
// (a leave wakes the feeds above: it must not stand in for the wake of a
// reported end).
void run_turns(FeedFamily& family, Session& s) {
  std::deque<int>& feeds = s.feeds;
  for (uint64_t turn = 1; turn <= s.turns; ++turn) {
    EXPECT_TRUE(s.log->append_best_effort(sl::TurnStart{turn}).ok());
    EXPECT_TRUE(s.log->append_best_effort(sl::TurnEnd{turn, "completed"}).ok());
    s.closed.store(turn);
    if (turn % 3 == 0) {
      const uint64_t looked = s.top->looks.load();
      while (s.top->looks.load() == looked && !s.top->waiting.load()) std::this_thread::yield();
    }
    s.delivered.store(turn);
    family.ended(s.key, turn);
    if (turn % 5 == 0) family.ended(s.key, turn - 1);
    if (turn % 16 == 0) {
      const int* old = &feeds.back();
      feeds.emplace_back();
      family.join(&feeds.back(), s.key, s.parent, s.account, s.log, s.delivered.load());
      family.leave(old, s.key);
    }
  }
  s.finished.store(true);
}

// Feeds that come and go beside the trees: top sessions of their own (the
// table grows and shrinks under the others) and a session below `parent`
// that never runs a turn (its leave wakes the parent).
void churn(FeedFamily& family, const Session& parent, const std::atomic<int>& running) {
  auto account = std::make_shared<OutboxAccount>();
  std::shared_ptr<persistence::SessionLog> log = persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4());
  int feed = 0;
  for (int round = 0; running.load() > 0; ++round) {
    const std::string key = "other-" + std::to_string(round % 7);
    family.join(&feed, key, std::nullopt, account, log, 0);
    family.join(&feed, parent.key + "/visitor", parent.key, account, log, 0);
    family.leave(&feed, parent.key + "/visitor");
    family.leave(&feed, key);
  }
}

// A feed with sessions below it, deciding again and again whether its
// "idle" may go out: when a session below owes an end it waits for the
// family's wake; when none does, every end that was in a log before it
// looked must have been queued. A child's feed ends once its own turns
// are told, whether or not the sessions below it still run.
asio::awaitable<void> judge_idles(FeedFamily& family, Session& s, const std::atomic<int>& running,
                                  Verdict& verdict) {
  for (;;) {
    if (s.parent && s.finished.load()) {
      family.leave(&s.feeds.back(), s.key);
      co_return;
    }
    const bool last = running.load() == 0;  // every turn below is closed and told
    std::vector<uint64_t> closed;
    for (const Session* d : s.below) closed.push_back(d->closed.load());
    const bool owed = family.owed_below(s.key);
    ++s.looks;
    if (owed) {
      s.waiting.store(true);
      asio::awaitable<void> woken = s.account->wake().notified();
      auto within = co_await async::with_timeout(kHang, std::move(woken));
      if (!within) {
        ++verdict.hung;  // still "waiting": no session holds its ends back for it
        co_return;
      }
      s.waiting.store(false);
      continue;
    }
    for (std::size_t i = 0; i < s.below.size(); ++i) {
      if (s.below[i]->delivered.load() < closed[i]) ++verdict.early;
    }
    if (last) co_return;
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
  }
}

TEST(SdkFeedFamilyStress, AParentsIdleNeverPassesAnEndOwedBelowItAndEveryWaitEnds) {
  async::Runtime rt{{.worker_threads = 3, .blocking_threads = 1}};
  for (int repeat = 0; repeat < kRepeats; ++repeat) {
    SCOPED_TRACE(repeat);
    FeedFamily family;
    std::deque<Session> sessions;
    std::vector<Session*> tops, parents, children;
    for (int t = 0; t < kTrees; ++t) {
      Session& top = sessions.emplace_back();
      top.key = "top-" + std::to_string(t);
      tops.push_back(&top);
      parents.push_back(&top);
      for (int c = 0; c < 2; ++c) {
        Session& child = sessions.emplace_back();
        child.key = top.key + "/child-" + std::to_string(c);
        child.parent = top.key;
        child.top = &top;
        Session& grandchild = sessions.emplace_back();
        grandchild.key = child.key + "/grandchild";
        grandchild.parent = child.key;
        grandchild.top = &top;
        grandchild.turns = 2 * kTurns;  // it runs on after its parent's feed has ended
        child.below = {&grandchild};
        top.below.insert(top.below.end(), {&child, &grandchild});
        parents.push_back(&child);
        children.insert(children.end(), {&child, &grandchild});
      }
    }
    // Every feed joins before any turn runs: a session's feed starts
    // before those below it, as a child is announced after its parent.
    for (Session& s : sessions) family.join(&s.feeds.back(), s.key, s.parent, s.account, s.log, 0);

    Verdict verdict;
    std::atomic<int> running{static_cast<int>(children.size())};
    std::vector<async::JoinHandle<void>> judges;
    for (Session* p : parents) judges.push_back(rt.spawn(judge_idles(family, *p, running, verdict)));
    std::vector<std::thread> threads;
    for (Session* child : children) {
      threads.emplace_back([&, child] {
        run_turns(family, *child);
        --running;
      });
    }
    std::thread churner([&] { churn(family, *tops[0], running); });
    for (std::thread& th : threads) th.join();
    churner.join();
    rt.block_on([](std::vector<async::JoinHandle<void>>& handles) -> asio::awaitable<void> {
      for (async::JoinHandle<void>& h : handles) {
        async::JoinResult<void> ended = co_await h.join();
        EXPECT_TRUE(ended.ok());
      }
    }(judges));

    EXPECT_EQ(verdict.early.load(), 0);
    EXPECT_EQ(verdict.hung.load(), 0);
    for (const Session* child : children) EXPECT_EQ(child->delivered.load(), child->turns) << child->key;
    for (const Session* p : parents) EXPECT_FALSE(family.owed_below(p->key)) << p->key;
    for (Session* child : children) {
      if (child->below.empty()) family.leave(&child->feeds.back(), child->key);
    }
    for (Session* top : tops) family.leave(&top->feeds.back(), top->key);
    if (HasFailure()) break;  // once is enough: a hang costs its bound each time
  }
}

}  // namespace
}  // namespace brelm::sdk::internal
