// The spawner's rules over live sessions it reads, with a scripted engine:
// the ancestry of interrupts, steering a running child, child
// configuration and lineage queries, and the checks that hold a
// settlement back.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cctype>

#include "actor/test_support.h"
#include "async/test_support.h"
#include "subagents/settlement.h"
#include "subagents/test_children.h"
#include "tools/in_memory_job_registry.h"

namespace brelm::subagents {
namespace {

namespace asio = boost::asio;
namespace sl = session_log;
using protocol::Message;
using test::bare_spawner;
using test::got_interrupt;
using test::Held;
using test::hold_child;
using test::holds;
using test::log_with_id;
using test::uuid_of;
using Texts = std::vector<std::string>;
using Status = internal::Status;

// ---- ancestry of interrupts --------------------------------------------------------------

TEST(Interrupt, OnlyAncestorsThroughTheTableOrTheLiveSessions) {
  actor::test::Fixture f;
  f.run([](actor::test::Fixture& f) -> asio::awaitable<void> {
    InProcessSpawner spawner = bare_spawner();
    spawner.set_registry(f.registry);
    // root -> child -> grandchild, all in the table.
    const std::string root = uuid_of("root");
    Held child = hold_child(spawner, "child", root, true);
    Held grandchild = hold_child(spawner, "grandchild", child.id, true, Status::kRunning);
    // A live chain the table does not know: live_root -> live_child -> live_grandchild.
    actor::test::Session live_root = co_await f.create();
    actor::SessionMetadata m1;
    m1.parent_session = live_root.id;
    actor::test::Session live_child = co_await f.create(m1);
    actor::SessionMetadata m2;
    m2.parent_session = live_child.id;
    actor::test::Session live_grandchild = co_await f.create(m2);
    // A held child whose parent is a session nobody knows.
    Held stray = hold_child(spawner, "stray", uuid_of("gone"), true);
    const std::string caller_required =
        "UNAUTHORIZED: interrupt_agent requires a known caller session (agent ";
    auto refusal = [](const std::string& id) {
      return "UNAUTHORIZED: only an ancestor of agent " + id +
             " may interrupt (caller is not in its parent chain)";
    };

    struct Case {
      const char* name;
      std::optional<std::string> caller;
      std::string target;
      std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"direct parent, idle child", root, child.id, std::nullopt},
        {"grandparent through the table", root, grandchild.id, std::nullopt},
        {"upper-case target is the same child", root,
         [&] {
           std::string up = grandchild.id;
           for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
           return up;
         }(),
         std::nullopt},
        {"no caller, held target", std::nullopt, child.id, caller_required + child.id + ")"},
        {"no caller, unknown target", std::nullopt, "nobody", caller_required + "nobody)"},
        {"unknown target", root, "nobody", "agent nobody not found"},
        {"unknown target of a known form", root, uuid_of("never"), "agent " + uuid_of("never") + " not found"},
        // (The root is no session here: the id names no agent.)
        {"a child may not stop its parent", child.id, root, "agent " + root + " not found"},
        {"a sibling is no ancestor", uuid_of("other"), child.id, refusal(child.id)},
        {"ids differ in case",
         [&] {
           std::string up = root;
           for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
           return up;
         }(),
         child.id, refusal(child.id)},
        {"chain broken by an unknown session", root, stray.id, refusal(stray.id)},
        {"live grandchild, idle: nothing sent", live_root.id, live_grandchild.id, std::nullopt},
        {"live session, not an ancestor", live_grandchild.id, live_root.id, refusal(live_root.id)},
    };
    // (No SCOPED_TRACE here: its stack is per thread, and the coroutine
    // may resume on another one.)
    for (const Case& c : cases) {
      auto r = co_await spawner.interrupt(c.caller, c.target);
      if (c.error) {
        EXPECT_FALSE(r.ok()) << c.name;
        if (!r.ok()) {
          EXPECT_EQ(r.error(), *c.error) << c.name;
        }
      } else {
        EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error());
      }
    }
    EXPECT_TRUE(got_interrupt(child));  // idle children are told too
    EXPECT_TRUE(got_interrupt(grandchild));
    EXPECT_TRUE(got_interrupt(grandchild));  // the upper-case form
    EXPECT_FALSE(got_interrupt(stray));

    // A held child whose actor has ended stays held.
    Held ended = hold_child(spawner, "ended", root, true);
    { auto drop = std::move(ended.ops); }
    auto gone = co_await spawner.interrupt(root, ended.id);
    EXPECT_FALSE(gone.ok());
    if (!gone.ok()) {
      EXPECT_EQ(gone.error(), "agent " + ended.id + " shut down");
    }
    EXPECT_TRUE(holds(spawner, ended.id));
  });
}

TEST(SendMessage, ARunningChildIsSteeredWithEveryMessage) {
  actor::test::Fixture f;
  f.run([](actor::test::Fixture& f) -> asio::awaitable<void> {
    InProcessSpawner spawner(f.runner, nullptr);
    spawner.set_registry(f.registry);
    actor::test::Session parent = co_await f.create();
    auto spawned = co_await spawner.spawn("work", std::nullopt, true, parent.id);
    EXPECT_TRUE(spawned.ok());
    if (!spawned.ok()) co_return;
    const std::string child = *spawned->agent_id;
    actor::test::Call turn = co_await f.next_call();  // the child's first turn, held
    const std::optional<base::SteadyTime> finished = base::SteadyTime();
    spawner.children()->map.at(child).finished_at = finished;

    auto one = co_await spawner.send_message(parent.id, child, "one");
    auto two = co_await spawner.send_message(parent.id, child, "two");
    EXPECT_TRUE(one.ok() && two.ok());
    // Both reach the running turn as steering; the record's marks stay.
    std::vector<Message> steered;
    std::function<bool()> both = [&] {
      for (Message& m : turn.inbox.take_next_steps()) steered.push_back(std::move(m));
      return steered.size() == 2;
    };
    EXPECT_TRUE(co_await actor::test::eventually(std::move(both)));
    EXPECT_EQ(actor::test::texts(steered), (Texts{"one", "two"}));
    EXPECT_TRUE(std::none_of(steered.begin(), steered.end(),
                             [](const Message& m) { return m.source.has_value(); }));
    EXPECT_EQ(spawner.children()->map.at(child).finished_at, finished);
    // The turn's end reaches the parent after the settle delay on the manual
    // clock: let it through, or the watcher stays asleep on the registry's
    // timer, which the registry holds.
    const size_t sleeping = f.timer->sleepers();
    (void)turn.release.send(actor::test::Finish::kComplete);
    std::function<bool()> waiting = [&] { return f.timer->sleepers() > sleeping; };
    EXPECT_TRUE(co_await actor::test::eventually(std::move(waiting)));
    f.timer->advance(kSettleDelay);
  });
}

// A child's record holds its op sender and the child's settlement watcher
// waits on its events: once the spawner is gone and the child's session is
// removed, the child's loop and bridge end (the watcher held the records,
// keeping the child alive with nobody left to drop it).
TEST(SendMessage, AChildEndsOnceItsSpawnerAndSessionAreGone) {
  actor::test::Fixture f;
  f.run([](actor::test::Fixture& f) -> asio::awaitable<void> {
    actor::test::Session parent = co_await f.create();
    const actor::LiveActorTasks before = actor::live_actor_tasks();
    std::string child;
    {
      InProcessSpawner spawner(f.runner, nullptr);
      spawner.set_registry(f.registry);
      auto spawned = co_await spawner.spawn("work", std::nullopt, true, parent.id);
      EXPECT_TRUE(spawned.ok());
      if (!spawned.ok()) co_return;
      child = *spawned->agent_id;
      actor::test::Call turn = co_await f.next_call();
      const size_t sleeping = f.timer->sleepers();
      (void)turn.release.send(actor::test::Finish::kComplete);
      // The watcher sleeps out the settle delay on the manual clock.
      std::function<bool()> waiting = [&] { return f.timer->sleepers() > sleeping; };
      EXPECT_TRUE(co_await actor::test::eventually(std::move(waiting)));
    }
    f.registry.remove(child);
    std::function<bool()> ended = [&] { return actor::live_actor_tasks() == before; };
    EXPECT_TRUE(co_await actor::test::eventually(std::move(ended)));
    f.timer->advance(kSettleDelay);  // the watcher wakes, finds no records and ends
  });
}

// ---- child configuration and lineage queries ---------------------------------------------

TEST(Lineage, ChildConfigDepthAndRootFromTheParent) {
  actor::test::Fixture f;
  f.run([](actor::test::Fixture& f) -> asio::awaitable<void> {
    InProcessSpawner spawner = bare_spawner();
    EXPECT_EQ(spawner.max_depth(), 1u);  // never configured

    config::Config base;
    base.security.mcp_tools_approval = config::McpToolsApproval::kAsk;
    base.subagent.max_depth = 3;
    spawner.set_config(base);
    // Before set_registry no parent is live: only the fixed changes, a
    // step cap among them where the settings set none.
    config::Config lone = spawner.child_config(std::string("p"));
    config::Config want = base;
    want.session.parent_session = "p";
    want.security.approval_policy = protocol::ApprovalPolicy::kNever;
    want.security.mcp_tools_approval = config::McpToolsApproval::kNever;
    want.agent_loop.max_steps_per_turn = kChildStepCap;
    EXPECT_EQ(lone, want);
    config::Config capped = base;
    capped.agent_loop.max_steps_per_turn = 7;
    spawner.set_config(capped);
    EXPECT_EQ(spawner.child_config(std::string("p")).agent_loop.max_steps_per_turn, 7u);
    spawner.set_config(base);

    spawner.set_registry(f.registry);
    struct Case {
      const char* name;
      std::optional<std::string> cwd, preset;
      std::optional<std::string> want_cwd;
      protocol::AgentMode want_mode;
    };
    const Case cases[] = {
        {"workspace and minimal mode", "/w", "minimal", "/w", protocol::AgentMode::kMinimal},
        {"blank cwd, unknown preset", "   ", "Minimal", std::nullopt,
         protocol::AgentMode::kStandard},
    };
    for (const Case& c : cases) {
      actor::SessionMetadata meta;
      meta.cwd = c.cwd;
      meta.agent_preset = c.preset;
      meta.sandbox_mode = protocol::SandboxMode::kReadOnly;
      meta.delegation_depth = 2;
      actor::test::Session parent = co_await f.create(meta);
      config::Config child = spawner.child_config(parent.id);
      EXPECT_EQ(child.session.cwd, c.want_cwd) << c.name;
      EXPECT_EQ(child.security.agent_mode, c.want_mode) << c.name;
      EXPECT_EQ(child.security.sandbox_mode, protocol::SandboxMode::kReadOnly) << c.name;
      EXPECT_EQ(spawner.depth_of_session(parent.id), 2u) << c.name;
    }
    base.security.mcp_tools_approval = config::McpToolsApproval::kAllow;
    spawner.set_config(base);
    EXPECT_EQ(spawner.child_config(std::nullopt).security.mcp_tools_approval,
              config::McpToolsApproval::kAllow);

    // Depth: held children first, then the live metadata, else 0.
    Held held = hold_child(spawner, "held", std::nullopt, true);
    spawner.children()->map.at(held.id).depth = 2;
    EXPECT_EQ(spawner.depth_of_session(held.id), 2u);
    actor::test::Session root = co_await f.create();
    EXPECT_EQ(spawner.depth_of_session(root.id), 0u);
    EXPECT_EQ(spawner.depth_of_session("unknown"), 0u);

    // Root: the first session_init that names one; else the id itself.
    auto log = log_with_id(uuid_of("rooted"));
    sl::SessionInit first;
    first.root_session = "root-1";
    sl::SessionInit second;
    second.root_session = "root-2";
    EXPECT_TRUE(log->append_best_effort(sl::SessionInit{}).ok());
    EXPECT_TRUE(log->append_best_effort(first).ok());
    EXPECT_TRUE(log->append_best_effort(second).ok());
    actor::test::Session rooted = co_await f.create({}, log);
    EXPECT_EQ(spawner.root_of_session(rooted.id), "root-1");
    EXPECT_EQ(spawner.root_of_session("unknown"), "unknown");
  });
}

TEST(Lineage, AncestorWalkEndsOnCycles) {
  actor::test::Fixture f;
  f.run([](actor::test::Fixture& f) -> asio::awaitable<void> {
    InProcessSpawner spawner = bare_spawner();
    spawner.set_registry(f.registry);
    // a -> b -> a, neither of them the caller.
    auto log_a = log_with_id(uuid_of("a"));
    auto log_b = log_with_id(uuid_of("b"));
    actor::SessionMetadata ma;
    ma.parent_session = uuid_of("b");
    actor::SessionMetadata mb;
    mb.parent_session = uuid_of("a");
    (void)co_await f.create(ma, log_a);
    (void)co_await f.create(mb, log_b);
    EXPECT_FALSE(spawner.is_ancestor("caller", uuid_of("a")));
    EXPECT_TRUE(spawner.is_ancestor(uuid_of("a"), uuid_of("a")));  // through b
  });
}

// ---- what holds a settlement back --------------------------------------------------------

TEST(SettlementSkip, TheChildMustBeLiveIdleAndHaveNothingMoreToDo) {
  enum class Hold { kNothing, kGone, kRunning, kQueued, kGrandchild, kJobWaited, kJobUnwaited };
  struct Case {
    const char* name;
    Hold hold;
    std::optional<SettlementSkip> want;
  };
  const Case cases[] = {
      {"settles", Hold::kNothing, std::nullopt},
      {"not live", Hold::kGone, SettlementSkip::kNotLive},
      {"running again", Hold::kRunning, SettlementSkip::kNotIdle},
      {"prompt queued", Hold::kQueued, SettlementSkip::kPromptQueued},
      {"grandchild running", Hold::kGrandchild, SettlementSkip::kChildRunning},
      {"job output awaited", Hold::kJobWaited, SettlementSkip::kJobWaiterReceives},
      {"job nobody waits on", Hold::kJobUnwaited, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    actor::test::Fixture f;
    f.run([](actor::test::Fixture& f, const Case& c) -> asio::awaitable<void> {
      InProcessSpawner spawner = bare_spawner();
      // The wait never times out on the manual clock.
      tools::InMemoryJobRegistry jobs(f.timer);
      actor::test::Session child = co_await f.create();
      std::optional<actor::test::Call> turn;
      std::optional<async::OneshotSender<int>> job_end;
      std::optional<async::JoinHandle<void>> waiter;
      switch (c.hold) {
        case Hold::kGone:
          f.registry.remove(child.id);
          break;
        case Hold::kRunning:
          co_await actor::test::prompt(child, "work");
          turn = co_await f.next_call();
          break;
        case Hold::kQueued: {
          protocol::SessionQueuedItem item;
          item.item_id = "q1";
          f.registry.queue_push(child.id, std::move(item));
          break;
        }
        case Hold::kGrandchild:
          (void)hold_child(spawner, "grandchild", child.id, true, Status::kRunning);
          break;
        case Hold::kJobWaited:
        case Hold::kJobUnwaited: {
          // The live child is held, running as a background job.
          Held held = hold_child(spawner, "self", std::nullopt, true);
          internal::Child record = std::move(spawner.children()->map.at(held.id));
          spawner.children()->map.erase(held.id);
          spawner.children()->map.insert_or_assign(child.id, std::move(record));
          auto [tx, rx] = async::oneshot_channel<int>();
          job_end.emplace(std::move(tx));
          tools::JobBody body = [](async::OneshotReceiver<int> rx)
              -> tools::JobBody {
            (void)co_await rx.recv();
            co_return std::string("done");
          }(std::move(rx));
          auto job = co_await jobs.spawn(tools::JobKind::kSubagent, "child", std::nullopt,
                                         std::move(body));
          EXPECT_TRUE(job.ok());
          if (!job.ok()) co_return;
          spawner.note_job(child.id, *job);
          if (c.hold == Hold::kJobWaited) {
            const auto ex = co_await asio::this_coro::executor;
            waiter = async::spawn(
                ex, [](tools::InMemoryJobRegistry& jobs, tools::JobId id) -> asio::awaitable<void> {
                  (void)co_await jobs.wait(id, std::chrono::hours(1), std::nullopt);
                }(jobs, *job));
            const tools::JobId id = *job;
            bool waiting = false;
            asio::steady_timer pause(ex);
            for (int i = 0; i < 20000 && !waiting; ++i) {
              const bool now = co_await jobs.has_waiter(id);
              waiting = now;
              pause.expires_after(std::chrono::milliseconds(1));
              co_await pause.async_wait(asio::use_awaitable);
            }
            EXPECT_TRUE(waiting);
          }
          break;
        }
        case Hold::kNothing:
          break;
      }
      auto skip = co_await settlement_skip(f.registry, *spawner.children(), child.id, &jobs);
      EXPECT_EQ(skip, c.want);
      if (turn) (void)turn->release.send(actor::test::Finish::kComplete);
      if (job_end) (void)job_end->send(1);
      if (waiter) (void)co_await waiter->join();
    }(f, c));
  }
}

}  // namespace
}  // namespace brelm::subagents
