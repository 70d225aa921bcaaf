// A live session's actor, driven through the registry with a scripted turn
// engine: what reaches which turn, how turns are stopped and closed, how an
// exception inside a turn is survived, and what followers see.
#include "actor/session.h"

#include <gtest/gtest.h>

#include "actor/test_support.h"
#include "persistence/session_log.h"
#include "log/capture.h"
#include "protocol/session_channels.h"

namespace brelm::actor {
namespace {

namespace asio = boost::asio;
namespace ev = protocol::event;
namespace op = protocol::op;
using protocol::status::Status;
using test::Call;
using test::Finish;
using test::Fixture;
using test::msg;
using test::Session;
using test::submit;
using test::texts;
using Texts = std::vector<std::string>;

std::vector<session_log::TurnEnd> turn_ends(const persistence::SessionLogStore& log) {
  std::vector<session_log::TurnEnd> out;
  for (const auto& e : log.entries()) {
    if (const auto* end = std::get_if<session_log::TurnEnd>(&e.kind)) out.push_back(*end);
  }
  return out;
}

protocol::SessionQueuedItem item(std::string id) {
  protocol::SessionQueuedItem q;
  q.item_id = std::move(id);
  return q;
}

std::vector<std::string> queue_ids(ActorRegistry& r, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& q : r.get_queue(id).value_or(std::vector<protocol::SessionQueuedItem>{})) {
    out.push_back(q.item_id);
  }
  return out;
}

const protocol::ModelSelection kSessionModel{"route", "session-model", std::nullopt};

TEST(ActorTurns, PromptsQueueForTheNextTurnAndSteeringGoesToTheRunningOne) {
  Fixture f;
  f.run([](Fixture& f) -> asio::awaitable<void> {
    Session s = co_await f.create();
    EXPECT_TRUE(f.registry.set_model_selection(s.id, kSessionModel));

    // Idle: the prompt starts a turn with its own model and time zone.
    protocol::ModelSelection own{"route", "own-model", std::nullopt};
    {
      op::Op o_ = submit({msg("first")}, own, "Europe/Paris");
      co_await test::send(s, std::move(o_));
    }
    Call first = co_await f.next_call();
    EXPECT_EQ(texts(first.prompt.messages), (Texts{"first"}));
    EXPECT_EQ(first.prompt.model_selection, own);
    EXPECT_EQ(first.prompt.client_time_zone, "Europe/Paris");
    EXPECT_TRUE(co_await test::status_becomes(s, Status::kRunning));

    // During the turn: two prompts queue as two groups (their model is
    // dropped), steering and injected text go to the running turn, and a
    // settings change waits for the next turn.
    const std::vector<std::string> queued_ids = {"q1", "other", "q2"};
    for (const std::string& id : queued_ids) f.registry.queue_push(s.id, item(id));
    protocol::ModelSelection dropped{"route", "dropped", std::nullopt};
    {
      op::Op o_ = submit({msg("q1a", "q1"), msg("q1b", "q1")}, dropped);
      co_await test::send(s, std::move(o_));
    }
    {
      op::Op o_ = submit({msg("q2", "q2")});
      co_await test::send(s, std::move(o_));
    }
    {
      op::Op o_ = op::Op{op::Steer{msg("steer")}};
      co_await test::send(s, std::move(o_));
    }
    {
      op::Op o_ = op::Op{op::Inject{"inject"}};
      co_await test::send(s, std::move(o_));
    }
    op::UpdateConfig update;
    update.sandbox_mode = protocol::SandboxMode::kReadOnly;
    {
      op::Op o_ = op::Op{update};
      co_await test::send(s, std::move(o_));
    }
    co_await f.settle(s);
    EXPECT_EQ(f.runner->aborted_titles(), (Texts{s.id}));

    std::vector<protocol::Message> steps = first.inbox.take_next_steps();
    EXPECT_EQ(texts(steps), (Texts{"steer", "inject"}));
    EXPECT_EQ(steps.at(1).role, protocol::Role::kUser);
    EXPECT_EQ(queue_ids(f.registry, s.id), (Texts{"q1", "other", "q2"}));

    // The turn ends: one turn starts with both groups in order and the
    // session's model; their items leave the display queue.
    (void)first.release.send(Finish::kComplete);
    Call second = co_await f.next_call();
    EXPECT_EQ(texts(second.prompt.messages), (Texts{"q1a", "q1b", "q2"}));
    EXPECT_EQ(second.prompt.model_selection, kSessionModel);
    EXPECT_EQ(second.prompt.client_time_zone, std::nullopt);
    EXPECT_EQ(second.config.security.sandbox_mode, protocol::SandboxMode::kReadOnly);
    EXPECT_EQ(first.config.security.sandbox_mode, protocol::SandboxMode::kWorkspaceWrite);
    EXPECT_EQ(second.config.security.approval_policy, first.config.security.approval_policy);
    EXPECT_EQ(queue_ids(f.registry, s.id), (Texts{"other"}));

    (void)second.release.send(Finish::kComplete);
    EXPECT_TRUE(co_await test::status_becomes(s, Status::kIdle));
    EXPECT_EQ(turn_ends(*s.log).size(), 2u);
  });
}

TEST(ActorTurns, WhatWaitsWhenATurnEndsStartsTheNextTurn) {
  struct Case {
    const char* name;
    std::vector<op::Op> during;  // sent while the first turn runs
    Texts next;                  // the next turn's input
    Texts steps_left;            // next-step input the next turn still finds
  };
  Case cases[] = {
      {"late steering alone starts a turn",
       {op::Op{op::Steer{msg("s1")}}, op::Op{op::Inject{"s2"}}},
       {"s1", "s2"},
       {}},
      {"groups go first; steering waits for the turn's first step",
       {op::Op{op::Steer{msg("s1")}}, submit({msg("g1")}), submit({msg("g2")})},
       {"g1", "g2"},
       {"s1"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.run([](Fixture& f, Case& c) -> asio::awaitable<void> {
      Session s = co_await f.create();
      co_await test::prompt(s, "first");
      Call first = co_await f.next_call();
      for (op::Op& o : c.during) co_await test::send(s, std::move(o));
      co_await f.settle(s);
      (void)first.release.send(Finish::kComplete);
      Call next = co_await f.next_call();
      EXPECT_EQ(texts(next.prompt.messages), c.next);
      EXPECT_EQ(texts(next.inbox.take_next_steps()), c.steps_left);
      EXPECT_TRUE(next.inbox.is_empty());
    }(f, c));
  }
}

TEST(ActorTurns, InputOnAnIdleSessionStartsATurnOrIsDropped) {
  using test::sourced;
  struct Case {
    const char* name;
    std::vector<std::vector<protocol::Message>> queued;  // groups waiting already
    op::Op input;
    Texts first_turn;  // a probe prompt follows `input`
    bool dropped_notice;
  };
  Case cases[] = {
      {"steer from a client", {}, op::Op{op::Steer{msg("s", "rpc-1")}}, {"s"}, false},
      {"settled subagent", {}, op::Op{op::Steer{sourced("s", {protocol::source::SubagentSettled{"c"}})}},
       {"s"}, false},
      {"job notice", {}, op::Op{op::Steer{sourced("s", {protocol::source::JobNotice{"j"}})}}, {"s"},
       false},
      {"agent message", {}, op::Op{op::Steer{sourced("s", {protocol::source::AgentMessage{"a"}})}},
       {"s"}, false},
      {"plan-mode notice", {}, op::Op{op::Steer{sourced("s", {protocol::source::PlanModeNotice{}})}},
       {"probe"}, true},
      {"plain steer", {}, op::Op{op::Steer{msg("s")}}, {"probe"}, true},
      {"inject", {}, op::Op{op::Inject{"s"}}, {"probe"}, false},
      {"promoted steer claims queued groups first",
       {{msg("g1a"), msg("g1b")}},
       op::Op{op::Steer{msg("s", "rpc-1")}},
       {"g1a", "g1b", "s"},
       false},
      {"prompt claims queued groups first",
       {{msg("g1a"), msg("g1b")}, {msg("g2")}},
       submit({msg("new")}),
       {"g1a", "g1b", "g2", "new"},
       false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture("actor=debug");
    Fixture f;
    f.run([](Fixture& f, Case& c) -> asio::awaitable<void> {
      Session s = co_await f.create();
      for (auto& g : c.queued) s.h.inbox.push_next_turn_group(std::move(g));
      co_await test::send(s, std::move(c.input));
      co_await test::prompt(s, "probe");
      Call first = co_await f.next_call();
      EXPECT_EQ(texts(first.prompt.messages), c.first_turn);
    }(f, c));
    bool notice = false;
    for (const auto& e : capture.events()) {
      notice |= e.message ==
                "steer dropped: no active turn (turn ended between status check and delivery)";
      if (e.message.starts_with("inject dropped")) {
        EXPECT_EQ(e.message,
                  "inject dropped: no active turn (turn ended between status check and delivery)");
      }
    }
    EXPECT_EQ(notice, c.dropped_notice);
  }
}

// A waiting prompt the user sends (released in the inbox, then a submit
// that leaves the waiting ones) runs alone; one removed between its
// release and the submit starts no turn at all.
TEST(ActorTurns, ASentWaitingPromptRunsAloneAndAGoneOneRunsNothing) {
  for (const bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "removed before the submit" : "sent");
    Fixture f;
    f.run([](Fixture& f, bool gone) -> asio::awaitable<void> {
      Session s = co_await f.create();
      for (const char* id : {"w1", "w2"}) s.h.inbox.push_next_turn_group({msg(id, id)}, true);
      EXPECT_EQ(s.h.inbox.release("w2"), turn_runner::Inbox::Release::kReleased);
      if (gone) {
        EXPECT_TRUE(s.h.inbox.remove_next_turn("w2"));
      }
      op::Op sent = submit({});
      std::get<op::Submit>(sent.value).leaves_waiting = true;
      co_await test::send(s, std::move(sent));
      if (gone) co_await test::prompt(s, "probe");
      Call first = co_await f.next_call();
      EXPECT_EQ(texts(first.prompt.messages), gone ? (Texts{"w1", "probe"}) : (Texts{"w2"}));
    }(f, gone));
  }
}

TEST(ActorTurns, TitleOperationsReachTheRunner) {
  Fixture f;
  f.run([](Fixture& f) -> asio::awaitable<void> {
    Session s = co_await f.create();
    auto follower = *f.registry.subscribe(s.id);
    co_await test::send_op<op::RefreshTitle>(s);
    auto e = co_await follower.recv();
    EXPECT_TRUE(e.ok() && std::holds_alternative<ev::TitleChanged>(e->value));
    EXPECT_EQ(f.runner->refreshed_titles(), 1u);
  });
}

// ---- stopping turns ------------------------------------------------------------------------

TEST(ActorStop, CancelClosesTheTurnInTheLogAndKeepsQueuedInput) {
  struct Case {
    bool completing;
    const char* reason;
    ev::TurnEndReason::Kind kind;
  };
  const Case cases[] = {{false, "interrupted", ev::TurnEndReason::Kind::kInterrupted},
                        {true, "completed", ev::TurnEndReason::Kind::kCompleted}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    Fixture f;
    f.run([](Fixture& f, const Case& c) -> asio::awaitable<void> {
      Session s = co_await f.create();
      co_await test::send_op<op::Cancel>(s);  // idle: nothing happens
      f.runner->script({.step_completing = c.completing});
      auto follower = *f.registry.subscribe(s.id);
      co_await test::prompt(s, "a");
      Call first = co_await f.next_call();
      co_await test::prompt(s, "queued");
      co_await test::send_op<op::Cancel>(s);
      EXPECT_TRUE(co_await test::status_becomes(s, Status::kIdle));

      auto ends = turn_ends(*s.log);
      EXPECT_EQ(ends.size(), 1u);
      if (!ends.empty()) {
        EXPECT_EQ(ends[0].turn, first.turn);
        EXPECT_EQ(ends[0].reason, c.reason);
      }
      std::optional<ev::TurnEnded> ended;
      while (!ended) {
        auto e = co_await follower.recv();
        if (!e.ok()) break;
        if (auto* t = std::get_if<ev::TurnEnded>(&e->value)) ended = *t;
      }
      EXPECT_TRUE(ended && ended->turn == first.turn && ended->reason.kind == c.kind);

      // The queued prompt waits for the next start, which claims it first.
      EXPECT_FALSE(s.h.inbox.is_empty());
      co_await test::prompt(s, "b");
      Call next = co_await f.next_call();
      EXPECT_EQ(texts(next.prompt.messages), (Texts{"queued", "b"}));
    }(f, c));
  }
}

TEST(ActorStop, ATurnThatIgnoresTheAbortHoldsTheSessionOnlyUntilTheDeadline) {
  struct Case {
    const char* name;
    op::Op stop;
  };
  Case cases[] = {{"cancel", op::Op{op::Cancel{}}}, {"shutdown", op::Op{op::Shutdown{}}}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.run([](Fixture& f, Case& c) -> asio::awaitable<void> {
      Session s = co_await f.create();
      f.runner->script({.ignore_abort = true});
      co_await test::prompt(s, "stubborn");
      Call stubborn = co_await f.next_call();
      const bool is_cancel = std::holds_alternative<op::Cancel>(c.stop.value);
      co_await test::send(s, std::move(c.stop));
      // The stop routine waits on the clock; operations wait behind it.
      {
        std::function<bool()> cond_ = [&] { return f.timer->sleepers() > 0; };
        EXPECT_TRUE(co_await test::eventually(std::move(cond_)));
      }
      co_await test::prompt(s, "after");
      EXPECT_EQ(s.h.status_rx.get(), Status::kRunning);
      f.timer->advance(std::chrono::seconds(5));
      // After a cancel the queued prompt starts at once, so Idle may be
      // skipped by the watch; the new turn shows the session went on.
      if (!is_cancel) {
        EXPECT_TRUE(co_await test::status_becomes(s, Status::kShutdown));
      }
      if (!is_cancel) {
        EXPECT_EQ(turn_ends(*s.log).size(), 1u);
        // The loop has ended: nobody takes operations any more.
        std::function<bool()> closed = [&] { return s.h.op_tx.is_closed(); };
        EXPECT_TRUE(co_await test::eventually(std::move(closed)));
        co_return;
      }
      Call after = co_await f.next_call();
      EXPECT_EQ(texts(after.prompt.messages), (Texts{"after"}));
      auto ends = turn_ends(*s.log);
      EXPECT_EQ(ends.size(), 1u);
      if (!ends.empty()) {
        EXPECT_EQ(ends[0].turn, stubborn.turn);
        EXPECT_EQ(ends[0].reason, "interrupted");
      }
      // The stubborn turn ends late; the session goes on with the new turn.
      (void)stubborn.after_abort.send(Finish::kThrow);
      {
        op::Op o_ = op::Op{op::Steer{msg("late steer")}};
        co_await test::send(s, std::move(o_));
      }
      {
        std::function<bool()> cond_ = [&] { return !after.inbox.is_empty(); };
        EXPECT_TRUE(co_await test::eventually(std::move(cond_)));
      }
      EXPECT_EQ(texts(after.inbox.take_next_steps()), (Texts{"late steer"}));
      EXPECT_EQ(s.h.status_rx.get(), Status::kRunning);
      (void)after.release.send(Finish::kComplete);
      EXPECT_TRUE(co_await test::status_becomes(s, Status::kIdle));
    }(f, c));
  }
}

TEST(ActorStop, ShutdownOfAnIdleSessionEndsTheLoopAndItsBridge) {
  Fixture f;
  f.run([](Fixture& f) -> asio::awaitable<void> {
    Session s = co_await f.create();
    auto follower = *f.registry.subscribe(s.id);
    co_await test::send_op<op::Shutdown>(s);
    EXPECT_TRUE(co_await test::status_becomes(s, Status::kShutdown));
    EXPECT_TRUE(turn_ends(*s.log).empty());
    // With the entry and the handles gone, the bridge ends and followers
    // see the broadcast close.
    f.registry.remove(s.id);
    s.h = ActorHandles{};
    auto e = co_await async::with_timeout(test::kPatience, follower.recv());
    EXPECT_TRUE(e.ok() && !e->ok() && e->error().is_closed());
  });
}

// ---- a log a dead process left ------------------------------------------------------------

// A session made live from a log whose last turn nobody closed (its process
// died in it) closes that turn as it claims the log, and tells the resume
// hook; a closed turn, however far back, is left alone.
TEST(ActorResume, ACutTurnIsClosedAsTheSessionClaimsItsLog) {
  namespace sl = session_log;
  struct Case {
    const char* name;
    std::vector<sl::LogEntryType> records;
    // The reasons of the log's turn_end records after creation, " (cut)"
    // after one that tells why the turn stopped is not known.
    std::vector<std::string> ends;
    int hooked;
  };
  std::vector<sl::LogEntryType> closed_long_ago{sl::TurnStart{1}, sl::TurnEnd{1, "completed"}};
  for (int i = 0; i < 30; ++i) {
    closed_long_ago.push_back(sl::JobStarted{std::to_string(i), "bash", "x"});
  }
  const std::vector<Case> kCases = {
      {"cut in a step",
       {sl::TurnStart{1}, sl::StepStart{1, 1}, sl::Message{1, 1, msg("working")}},
       {"interrupted (cut)"},
       1},
      {"cut after the completing step",
       {sl::TurnStart{1}, sl::StepStart{1, 1}, sl::StepEnd{1, 1, true, std::string("stop")}},
       {"completed (cut)"},
       1},
      {"closed long ago", closed_long_ago, {"completed"}, 1},
      {"new", {}, {}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    int hooked = 0;
    f.registry.set_resume_hook(
        [&](const boost::asio::any_io_executor&, const SessionLogHandle&) { ++hooked; });
    auto log = persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4());
    for (const sl::LogEntryType& kind : c.records) ASSERT_TRUE(log->append_best_effort(kind).ok());
    f.run([&](Fixture& f) -> asio::awaitable<void> {
      Session s = co_await f.create({}, log);
      (void)s;
    });
    std::vector<std::string> ends;
    for (const sl::TurnEnd& end : turn_ends(*log)) ends.push_back(end.reason + (end.cut ? " (cut)" : ""));
    EXPECT_EQ(ends, c.ends);
    EXPECT_EQ(hooked, c.hooked);
  }
}

// ---- exceptions inside a turn --------------------------------------------------------------

TEST(ActorPanics, AnExceptionEndsTheTurnNotTheActor) {
  struct Case {
    Finish finish;
    const char* text;  // the turn-ended error text; null when the turn had closed itself
  };
  const Case cases[] = {
      {Finish::kThrow, "boom"},
      {Finish::kThrowNonStd, "turn panicked with a non-string payload"},
      {Finish::kThrowAfterEnd, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "after turn_end");
    log::ScopedCapture capture("actor=error");
    Fixture f;
    std::string session;
    f.run([](Fixture& f, const Case& c, std::string& session) -> asio::awaitable<void> {
      Session s = co_await f.create();
      session = s.id;
      auto follower = *f.registry.subscribe(s.id);
      co_await test::prompt(s, "a");
      Call first = co_await f.next_call();
      co_await test::prompt(s, "next");
      co_await f.settle(s);
      (void)first.release.send(c.finish);
      Call next = co_await f.next_call();  // the actor goes on
      EXPECT_EQ(texts(next.prompt.messages), (Texts{"next"}));

      auto ends = turn_ends(*s.log);
      EXPECT_EQ(ends.size(), 1u);
      if (ends.size() != 1) co_return;
      EXPECT_EQ(ends[0].turn, first.turn);
      EXPECT_EQ(ends[0].reason, c.text ? "error" : "completed");
      std::vector<ev::TurnEnded> ended;
      for (;;) {
        auto e = co_await follower.recv();
        if (!e.ok()) break;
        if (auto* t = std::get_if<ev::TurnEnded>(&e->value)) ended.push_back(*t);
        if (std::holds_alternative<ev::TurnStarted>(e->value) &&
            std::get<ev::TurnStarted>(e->value).turn == next.turn) {
          break;
        }
      }
      EXPECT_EQ(ended.size(), 1u);
      if (ended.size() != 1) co_return;
      if (c.text) {
        EXPECT_EQ(ended[0].reason.kind, ev::TurnEndReason::Kind::kError);
        EXPECT_EQ(ended[0].reason.error, c.text);
      } else {
        EXPECT_EQ(ended[0].reason.kind, ev::TurnEndReason::Kind::kCompleted);
      }
    }(f, c, session));
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    const std::string text = c.text ? c.text : "late boom";
    EXPECT_EQ(events[0].message, "turn task panicked: " + text);
    EXPECT_EQ(events[0].field("session"), session);
  }
}

// ---- events ----------------------------------------------------------------------------------

constexpr uint64_t kDeltas = 1100;
// TurnStarted, StepStarted, the deltas, one direct event, TurnEnded.
constexpr uint64_t kEvents = kDeltas + 4;

TEST(ActorEvents, ASlowFollowerLosesTheOldestEventsAndTheBufferShowsTheStream) {
  Fixture f;
  f.run([](Fixture& f) -> asio::awaitable<void> {
    Session s = co_await f.create();
    auto slow = *f.registry.subscribe(s.id);
    f.runner->script({.deltas = kDeltas});
    {
      op::Op o = submit({msg("a")});
      co_await test::send(s, std::move(o));
    }
    Call first = co_await f.next_call();
    // The buffer has seen every delta, so the ring has overflowed.
    std::function<bool()> streamed = [&] {
      return f.registry.get_stream_snapshot(s.id)->text.size() == kDeltas;
    };
    EXPECT_TRUE(co_await test::eventually(std::move(streamed)));
    // Straight to the followers: not in the buffer.
    f.registry.emit_event(s.id, Event{ev::TextDelta{"direct"}});
    StreamSnapshot snap = *f.registry.get_stream_snapshot(s.id);
    EXPECT_TRUE(snap.active);
    EXPECT_EQ(snap.text, std::string(kDeltas, 'x'));
    EXPECT_EQ(snap.turn, first.turn);
    EXPECT_EQ(snap.step, 1u);
    (void)first.release.send(Finish::kComplete);

    // The slow follower is told what it missed, then reads on to the end.
    auto lag = co_await slow.recv();
    EXPECT_TRUE(!lag.ok() && lag.error().is_lagged());
    if (lag.ok()) co_return;
    uint64_t read = 0;
    bool ended = false;
    while (!ended) {
      auto e = co_await slow.recv();
      EXPECT_TRUE(e.ok());
      if (!e.ok()) co_return;
      ++read;
      ended = std::holds_alternative<ev::TurnEnded>(e->value);
    }
    EXPECT_EQ(lag.error().skipped + read, kEvents);
    EXPECT_GT(lag.error().skipped, 0u);
    EXPECT_FALSE(f.registry.get_stream_snapshot(s.id)->active);
  });
}

}  // namespace
}  // namespace brelm::actor
