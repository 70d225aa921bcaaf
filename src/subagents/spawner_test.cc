// The spawner's rules over records it holds and sessions it reads, without
// a model: settlement texts, results read from logs, the harvest, listing,
// the ancestry of interrupts, child configuration, the checks that hold a
// settlement back, and the deferred front.
#include <gtest/gtest.h>

#include "actor/test_support.h"
#include "async/test_support.h"
#include "persistence/session_log.h"
#include "subagents/deferred_spawner.h"
#include "subagents/in_process_spawner.h"
#include "subagents/internal/state.h"
#include "subagents/settlement.h"
#include "tools/in_memory_job_registry.h"

namespace brelm::subagents {
namespace {

namespace asio = boost::asio;
namespace sl = session_log;
using internal::Op;
using internal::Status;
using protocol::Message;
using protocol::Role;
using protocol::message::ContentBlock;
using Texts = std::vector<std::string>;

std::string uuid_of(std::string_view name) {
  return base::Uuid::new_v5(base::kUuidNamespaceOid, name).to_string();
}

std::shared_ptr<persistence::SessionLog> log_with_id(const std::string& id) {
  return persistence::SessionLog::in_memory_with_id(*base::parse_uuid(id));
}

Message text_message(Role role, Texts texts) {
  std::vector<ContentBlock> blocks;
  for (auto& t : texts) blocks.push_back(ContentBlock::text(std::move(t)));
  return Message::create(role, std::move(blocks));
}

Message tool_calls_only() {
  return Message::create(Role::kAssistant,
                         {ContentBlock{protocol::message::ToolCall{"c1", "read", nullptr}}});
}

// A child record whose channels the test holds.
struct Held {
  std::string id;
  async::Receiver<Op> ops;
  async::WatchSender<Status> status;
};

Held hold_child(InProcessSpawner& spawner, std::string_view name, std::optional<std::string> parent,
                bool continuable, Status status = Status::kIdle, bool dispatched = true) {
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

bool holds(const InProcessSpawner& spawner, const std::string& id) {
  std::shared_lock lock(spawner.children()->mu);
  return spawner.children()->map.contains(id);
}

bool got_interrupt(Held& h) {
  auto r = h.ops.try_recv();
  return r.ok() && std::holds_alternative<protocol::op::Cancel>(r->value);
}

InProcessSpawner bare_spawner() { return InProcessSpawner(nullptr, nullptr); }

// ---- settlement texts --------------------------------------------------------------------

TEST(SettlementText, SummaryByOutcomeAndTheClosingPart) {
  const std::string id = "0f6a0d8e-51c5-4a53-9bd0-6a36f1d2f6b1";
  struct Case {
    std::string outcome;
    std::optional<std::string> closing;
    std::string text;
  };
  const std::string who = "Background subagent " + id;
  const Case cases[] = {
      {"completed", "done",
       who + " finished and will do no further work unless you send it more.\n\nIts closing "
             "message:\ndone"},
      {"max-tokens", std::nullopt,
       who + " hit its max-tokens budget \u2014 its output may be truncated.\n\nIt left no "
             "closing message."},
      {"error", "", who + " failed before it finished.\n\nIts closing message:\n"},
      {"refused", "x", who + " was blocked by the provider before it finished.\n\nIts closing message:\nx"},
      {"interrupted", "x", who + " was stopped before it finished.\n\nIts closing message:\nx"},
      // Compared exactly: near misses read as a normal end.
      {"max_tokens", "x",
       who + " finished and will do no further work unless you send it more.\n\nIts closing "
             "message:\nx"},
      {"Error", "x",
       who + " finished and will do no further work unless you send it more.\n\nIts closing "
             "message:\nx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    Message m = settlement_message(id, LastTurnOutcome{c.outcome, c.closing});
    EXPECT_EQ(m.text(), c.text);
    EXPECT_EQ(m.role, Role::kUser);
    ASSERT_TRUE(m.source.has_value());
    EXPECT_EQ(m.source->value, protocol::source::MessageSource::Value(
                                   protocol::source::SubagentSettled{id}));
  }
}

// ---- results read from a log -------------------------------------------------------------

TEST(ChildResults, OutcomeAndTextOfTheLastTurn) {
  using Record = std::variant<sl::LogEntryType, Message>;
  struct Case {
    const char* name;
    std::vector<Record> records;
    ChildResult result;        // extract_result
    LastTurnOutcome settled;   // last_turn_outcome
  };
  const auto start = [](uint64_t t) { return Record(sl::LogEntryType(sl::TurnStart{t})); };
  const auto end = [](uint64_t t, std::string r) {
    return Record(sl::LogEntryType(sl::TurnEnd{t, std::move(r)}));
  };
  const auto said = [](Texts t) { return Record(text_message(Role::kAssistant, std::move(t))); };
  const std::string none = "(subagent produced no text output)";
  const Case cases[] = {
      {"empty log", {}, {none, std::nullopt, ChildOutcome::kCompleted}, {"completed", std::nullopt}},
      {"turns started, none ended", {start(1), said({"a"})},
       {"a", std::nullopt, ChildOutcome::kCompleted}, {"completed", "a"}},
      {"two text blocks", {start(1), said({"a", "b"}), end(1, "completed")},
       {"a\nb", std::nullopt, ChildOutcome::kCompleted}, {"completed", "a\nb"}},
      {"a newer turn started", {start(2), said({"a"}), end(2, "completed"), start(3)},
       {"a", std::nullopt, ChildOutcome::kInterrupted}, {"interrupted", "a"}},
      {"reason compared exactly", {start(1), said({"a"}), end(1, "Error")},
       {"a", std::nullopt, ChildOutcome::kCompleted}, {"Error", "a"}},
      {"max-tokens", {start(1), said({"a"}), end(1, "max-tokens")},
       {"a", std::nullopt, ChildOutcome::kMaxTokens}, {"max-tokens", "a"}},
      {"refused", {start(1), end(1, "refused")},
       {none, std::nullopt, ChildOutcome::kRefused}, {"refused", std::nullopt}},
      {"error", {start(1), end(1, "error")}, {none, std::nullopt, ChildOutcome::kError},
       {"error", std::nullopt}},
      // The result reads the last assistant message only; the closing
      // words pass over one without text.
      {"last answer is tool calls", {start(1), said({"earlier"}), Record(tool_calls_only()),
                                     end(1, "interrupted")},
       {none, std::nullopt, ChildOutcome::kInterrupted}, {"interrupted", "earlier"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4());
    uint64_t turn = 0;
    for (const Record& r : c.records) {
      if (const auto* kind = std::get_if<sl::LogEntryType>(&r)) {
        if (const auto* s = std::get_if<sl::TurnStart>(kind)) turn = s->turn;
        ASSERT_TRUE(log->append_best_effort(*kind).ok());
      } else {
        ASSERT_TRUE(log->append_best_effort(sl::Message{turn, 0, std::get<Message>(r)}).ok());
      }
    }
    EXPECT_EQ(InProcessSpawner::extract_result(*log), c.result);
    EXPECT_EQ(last_turn_outcome(*log), c.settled);
  }
}

TEST(ChildResults, TheReasonOfATurnEndedEvent) {
  using Kind = protocol::event::TurnEndReason::Kind;
  auto log = persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4());
  ASSERT_TRUE(log->append_best_effort(sl::TurnStart{1}).ok());
  ASSERT_TRUE(log->append_best_effort(sl::Message{1, 0, text_message(Role::kAssistant, {"ok"})}).ok());
  struct Case {
    protocol::event::TurnEndReason reason;
    ChildResult want;
  };
  const Case cases[] = {
      {{Kind::kCompleted, {}}, {"ok", std::nullopt, ChildOutcome::kCompleted}},
      {{Kind::kInterrupted, {}},
       {"subagent task was cancelled before completing", std::nullopt, ChildOutcome::kInterrupted}},
      {{Kind::kError, "boom"}, {"subagent turn failed: boom", std::nullopt, ChildOutcome::kError}},
      {{Kind::kMaxTokens, {}}, {"ok", std::nullopt, ChildOutcome::kMaxTokens}},
      {{Kind::kRefused, {}},
       {"subagent output was blocked by the provider (content filter)", std::nullopt,
        ChildOutcome::kRefused}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason.text());
    EXPECT_EQ(InProcessSpawner::turn_ended_result(c.reason, *log), c.want);
  }
  // The tools' words for two of them.
  EXPECT_EQ(to_subagent_outcome(cases[1].want).stop_reason, tools::SubagentStopReason::kAborted);
  EXPECT_EQ(to_subagent_outcome(cases[4].want).stop_reason, tools::SubagentStopReason::kRefusal);
}

// ---- harvest and list --------------------------------------------------------------------

TEST(Harvest, FinishedOneShotsGoAndAtMost64FinishedContinuableStay) {
  InProcessSpawner spawner = bare_spawner();
  std::vector<Held> held;
  for (int i = 0; i < 65; ++i) {
    held.push_back(hold_child(spawner, "c" + std::to_string(i), std::nullopt, true));
  }
  Held fresh = hold_child(spawner, "fresh", std::nullopt, false, Status::kIdle, false);
  Held done = hold_child(spawner, "done", std::nullopt, false);
  Held busy = hold_child(spawner, "busy", std::nullopt, false, Status::kRunning);

  // Each finished child is seen finished at its own time; "c0" first.
  auto& map = spawner.children()->map;
  const base::SteadyTime t0 = base::real_clock()->steady_now();
  for (int i = 0; i < 65; ++i) {
    map.at(held[i].id).finished_at = t0 + std::chrono::seconds(i);
  }
  spawner.harvest_and_reap();
  EXPECT_FALSE(holds(spawner, held[0].id));  // the oldest of 65
  for (int i = 1; i < 65; ++i) EXPECT_TRUE(holds(spawner, held[i].id)) << i;
  EXPECT_TRUE(holds(spawner, fresh.id));  // never dispatched
  EXPECT_FALSE(holds(spawner, done.id));
  EXPECT_TRUE(holds(spawner, busy.id));
  EXPECT_EQ(map.at(held[1].id).last_result, "(subagent produced no text output)");
}

TEST(List, ContinuableRowsSortedByIdThroughOneShotsAndCycles) {
  InProcessSpawner spawner = bare_spawner();
  const std::string root = uuid_of("root");
  Held a = hold_child(spawner, "a", root, true, Status::kRunning);
  Held b = hold_child(spawner, "b", root, false);  // one-shot: never listed
  Held c = hold_child(spawner, "c", b.id, true);   // below a one-shot
  Held d = hold_child(spawner, "d", c.id, true);
  // A cycle that does not reach the root: found by nobody, ends the walk.
  Held x = hold_child(spawner, "x", uuid_of("y"), true);
  Held y = hold_child(spawner, "y", x.id, true);
  Held orphan = hold_child(spawner, "orphan", std::nullopt, true);
  // Dispatched one-shots that finished would be harvested; b must stay.
  spawner.children()->map.at(b.id).dispatched = false;

  auto ids = [](const std::vector<tools::AgentInfo>& rows) {
    Texts out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  };
  auto sorted = [](Texts t) {
    std::sort(t.begin(), t.end());
    return t;
  };
  async::Runtime rt;
  auto direct = async::testing::block_on(rt, spawner.list(tools::AgentListScope::kChildren, root));
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(ids(*direct), (Texts{a.id}));
  EXPECT_FALSE((*direct)[0].inactive);
  EXPECT_EQ((*direct)[0].depth, 1u);

  auto all = async::testing::block_on(rt, spawner.list(tools::AgentListScope::kDescendants, root));
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(ids(*all), sorted({a.id, c.id, d.id}));
  for (const auto& row : *all) EXPECT_TRUE(row.continuable);

  auto none = async::testing::block_on(rt, spawner.list(tools::AgentListScope::kChildren, std::nullopt));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(ids(*none), (Texts{orphan.id}));
}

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
        {"a child may not stop its parent", child.id, root, refusal(root)},
        {"a sibling is no ancestor", uuid_of("other"), child.id, refusal(child.id)},
        {"ids differ in case", [&] {
           std::string up = root;
           for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
           return up;
         }(), child.id, refusal(child.id)},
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

TEST(Cancel, DirectChildrenAreInterruptedAndForgottenTheirSessionsStay) {
  async::Runtime rt;
  InProcessSpawner spawner = bare_spawner();
  const std::string p = uuid_of("p");
  Held one_shot = hold_child(spawner, "one-shot", p, false, Status::kRunning);
  Held idle_one_shot = hold_child(spawner, "idle-one-shot", p, false, Status::kIdle, false);
  Held resident = hold_child(spawner, "resident", p, true, Status::kRunning);
  Held grandchild = hold_child(spawner, "grandchild", resident.id, true, Status::kRunning);

  async::testing::block_on(rt, spawner.cancel_foreground_children_of(p));
  EXPECT_TRUE(got_interrupt(one_shot));
  EXPECT_FALSE(holds(spawner, one_shot.id));
  EXPECT_TRUE(holds(spawner, idle_one_shot.id));
  EXPECT_TRUE(holds(spawner, resident.id));

  async::testing::block_on(rt, spawner.cancel_children_of(p));
  EXPECT_TRUE(got_interrupt(idle_one_shot));
  EXPECT_TRUE(got_interrupt(resident));
  EXPECT_FALSE(holds(spawner, resident.id));
  EXPECT_TRUE(holds(spawner, grandchild.id));  // only direct children
  EXPECT_FALSE(got_interrupt(grandchild));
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
    (void)turn.release.send(actor::test::Finish::kComplete);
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
    // Before set_registry no parent is live: only the three fixed changes.
    config::Config lone = spawner.child_config(std::string("p"));
    config::Config want = base;
    want.session.parent_session = "p";
    want.security.approval_policy = protocol::ApprovalPolicy::kNever;
    want.security.mcp_tools_approval = config::McpToolsApproval::kNever;
    EXPECT_EQ(lone, want);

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
        case Hold::kGone: f.registry.remove(child.id); break;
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
              -> asio::awaitable<base::Result<std::string, std::string>> {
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
            waiter = async::spawn(ex, [](tools::InMemoryJobRegistry& jobs,
                                         tools::JobId id) -> asio::awaitable<void> {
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
        case Hold::kNothing: break;
      }
      auto skip = co_await settlement_skip(f.registry, *spawner.children(), child.id, &jobs);
      EXPECT_EQ(skip, c.want);
      if (turn) (void)turn->release.send(actor::test::Finish::kComplete);
      if (job_end) (void)job_end->send(1);
      if (waiter) (void)co_await waiter->join();
    }(f, c));
  }
}

// ---- the deferred front ------------------------------------------------------------------

// Answers every operation with what it was asked, so forwarding shows.
class EchoSpawner final : public tools::SubagentSpawner {
 public:
  bool fresh = false;
  std::vector<std::string> noted;
  bool is_fresh() const override { return fresh; }
  bool supports_structured_output() const override { return false; }
  asio::awaitable<tools::SpawnerResult<tools::SubagentOutcome>> spawn(
      std::string prompt, std::optional<std::string>, bool, std::optional<std::string>) override {
    co_return tools::SubagentOutcome{"spawned " + prompt, "id-1",
                                     tools::SubagentStopReason::kMaxTokens};
  }
  asio::awaitable<tools::SpawnerResult<tools::SubagentOutcome>> fork(
      std::string prompt, std::optional<std::string>, bool, std::vector<protocol::Message> seeds,
      std::optional<std::string>) override {
    co_return tools::SubagentOutcome{"forked " + prompt + " " + std::to_string(seeds.size()),
                                     std::nullopt, tools::SubagentStopReason::kCompleted};
  }
  asio::awaitable<tools::SpawnerResult<void>> send_message(std::optional<std::string>,
                                                           std::string id,
                                                           std::string) override {
    co_return base::Fail("agent " + id + " not found");
  }
  asio::awaitable<tools::SpawnerResult<void>> interrupt(std::optional<std::string>,
                                                        std::string) override {
    co_return tools::SpawnerResult<void>();
  }
  asio::awaitable<tools::SpawnerResult<std::vector<tools::AgentInfo>>> list(
      tools::AgentListScope, std::optional<std::string> caller) override {
    tools::AgentInfo row;
    row.id = caller.value_or("-");
    co_return std::vector<tools::AgentInfo>{row};
  }
  asio::awaitable<void> cancel_children_of(std::string id) override {
    noted.push_back("cancel " + id);
    co_return;
  }
  asio::awaitable<void> cancel_foreground_children_of(std::string id) override {
    noted.push_back("cancel-fg " + id);
    co_return;
  }
  void note_job(std::string_view id, const base::Uuid&) override {
    noted.push_back("job " + std::string(id));
  }
  asio::awaitable<tools::SpawnerResult<void>> ensure_child_live(std::string,
                                                                std::string id) override {
    co_return base::Fail("agent " + id + " not found");
  }
  asio::awaitable<tools::SpawnerResult<tools::SubagentOutcome>> await_child(std::string id) override {
    co_return tools::SubagentOutcome{"awaited " + id, std::nullopt,
                                     tools::SubagentStopReason::kAborted};
  }
};

TEST(DeferredSpawner, DefaultsUntilInstalledThenForwardsUnchanged) {
  async::Runtime rt;
  DeferredSpawner deferred;
  const std::string not_yet = "subagent spawner not yet initialized";
  EXPECT_TRUE(deferred.is_fresh());
  EXPECT_TRUE(deferred.supports_structured_output());
  deferred.note_job("a", base::Uuid::new_v4());
  auto spawned = async::testing::block_on(rt, deferred.spawn("p", std::nullopt, false, std::nullopt));
  ASSERT_FALSE(spawned.ok());
  EXPECT_EQ(spawned.error(), not_yet);
  auto listed = async::testing::block_on(rt, deferred.list(tools::AgentListScope::kChildren, std::nullopt));
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), not_yet);
  auto ensured = async::testing::block_on(rt, deferred.ensure_child_live("p", "c"));
  ASSERT_FALSE(ensured.ok());
  EXPECT_EQ(ensured.error(), not_yet);
  async::testing::block_on(rt, deferred.cancel_children_of("p"));  // nothing to do, no error

  // An operation made before installation forwards when first awaited.
  asio::awaitable<tools::SpawnerResult<void>> early = deferred.send_message("p", "c", "m");
  auto echo = std::make_shared<EchoSpawner>();
  deferred.set_machine(echo);
  auto sent = async::testing::block_on(rt, std::move(early));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "agent c not found");

  EXPECT_FALSE(deferred.is_fresh());
  EXPECT_FALSE(deferred.supports_structured_output());
  auto again = async::testing::block_on(rt, deferred.spawn("p", std::nullopt, false, std::nullopt));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, (tools::SubagentOutcome{"spawned p", "id-1", tools::SubagentStopReason::kMaxTokens}));
  std::vector<protocol::Message> seeds(2);
  auto forked = async::testing::block_on(rt, deferred.fork("q", std::nullopt, true, std::move(seeds), std::nullopt));
  ASSERT_TRUE(forked.ok());
  EXPECT_EQ(forked->result, "forked q 2");
  auto awaited = async::testing::block_on(rt, deferred.await_child("c"));
  ASSERT_TRUE(awaited.ok());
  EXPECT_EQ(awaited->stop_reason, tools::SubagentStopReason::kAborted);
  auto rows = async::testing::block_on(rt, deferred.list(tools::AgentListScope::kDescendants, "me"));
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->at(0).id, "me");
  deferred.note_job("a", base::Uuid::new_v4());
  async::testing::block_on(rt, deferred.cancel_foreground_children_of("p"));
  EXPECT_EQ(echo->noted, (Texts{"job a", "cancel-fg p"}));
}

}  // namespace
}  // namespace brelm::subagents
