/*
 * Tests the path of a question from the asking call to the client's reply, layer by layer. The
 * first tests drive the hub directly with a manual clock, the next run the sink against a consumer
 * played by the test, and a stress test lets answers, cancels and drops race on several threads.
 * The last ones run both asking tools through a real sink and hub, with ask_through_hub acting as
 * the client, and check the error texts, the rendered results and the plan-mode state.
 */
#include "agent_tools/questions.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent_tools/question_tools.h"
#include "agent_tools/test_support.h"
#include "tools/test_support.h"

namespace brelm::agent_tools {
namespace {

using namespace std::chrono_literals;
using testing::js;
using tools::AskError;
using tools::AskResult;
using tools::testing::run;
using tools::testing::until;

const std::string kExpiredQ = "question expired or was cancelled before it was answered: ";

AskError dismissal() {
  return AskError{AskError::Kind::kDismissed, "the user dismissed the question to speak instead"};
}

struct QuestionHubFixture : ::testing::Test {
  // Time moves only when a test advances it, so ages can be checked to the exact limit.
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  QuestionHub hub{clock};
  std::vector<std::string> settled;  // "<id> <session or -> <outcome>"

  QuestionHubFixture() {
    // The callback keeps a bare `this`, so the hub must not settle anything after the fixture is
    // gone.
    hub.set_on_settle(std::make_shared<QuestionHub::SettleCallback>(
        [this](std::string_view id, std::optional<std::string_view> session,
               std::string_view outcome) {
          settled.push_back(std::string(id) + " " + std::string(session.value_or("-")) + " " +
                            std::string(outcome));
        }));
  }
  // Plays the consumer: registers the sending end and returns the end an asker would wait on. It
  // expects the hub to admit the id, so it suits only ids that have not been settled yet.
  async::OneshotReceiver<QuestionReply> pending(const std::string& id,
                                                std::optional<std::string> session = {}) {
    auto [tx, rx] = async::oneshot_channel<QuestionReply>();
    EXPECT_TRUE(hub.register_pending(id, std::move(session), std::move(tx)));
    // A structured binding is not moved implicitly on return, so the move has to be written out.
    return std::move(rx);
  }
  std::string answer(std::string_view id, AskResult r = js("{\"ok\":1}")) {
    auto out = hub.answer(id, std::move(r));
    return out ? "ok" : out.error();
  }
  // What the asker got: "answer <json>", "error <message>" or "closed".
  static std::string got(async::OneshotReceiver<QuestionReply>& rx) {
    auto r = rx.try_recv();
    if (!r) return "closed";
    return r->result ? "answer " + r->result->dump() : "error " + r->result.error().message;
  }
};

TEST_F(QuestionHubFixture, EachIdSettlesOnceAndLateAnswersAreToldWhy) {
  auto a = pending("a", "s1");
  EXPECT_EQ(answer("a"), "ok");
  EXPECT_EQ(got(a), "answer {\"ok\":1}");
  EXPECT_EQ(answer("a"), "duplicate answer for question: a");
  hub.cancel("a");  // an answered question stays answered
  EXPECT_EQ(answer("a"), "duplicate answer for question: a");
  EXPECT_EQ(answer("never"), "unknown question id: never");

  // A dismissal is delivered like an answer; answering after it is a duplicate.
  auto b = pending("b");
  EXPECT_EQ(answer("b", base::Fail(dismissal())), "ok");
  EXPECT_EQ(got(b), "error the user dismissed the question to speak instead");
  EXPECT_EQ(answer("b"), "duplicate answer for question: b");

  // Cancelled, or never seen and cancelled: expired, and not admitted again.
  auto c = pending("c");
  hub.cancel("c");
  EXPECT_EQ(got(c), "closed");
  EXPECT_EQ(answer("c"), kExpiredQ + "c");
  // This is the order that arises when an ask is dropped while its notice is still queued: the
  // cancel reaches the hub before the registration does.
  hub.cancel("d");
  {
    auto [tx, rx] = async::oneshot_channel<QuestionReply>();
    EXPECT_FALSE(hub.register_pending("d", std::nullopt, std::move(tx)));
    EXPECT_EQ(got(rx), "closed");
  }

  // An asker that stopped waiting: the answer finds nobody, once.
  auto e = pending("e");
  e.close();
  // The hub finds the receiver closed and reports a failure instead of "ok". The id then counts as
  // cancelled, so the second try gets the same text and not "duplicate answer".
  EXPECT_EQ(answer("e"), kExpiredQ + "e");
  EXPECT_EQ(answer("e"), kExpiredQ + "e");
  {
    auto [tx, rx] = async::oneshot_channel<QuestionReply>();
    rx.close();
    // A receiver closed before registration is refused at once, so no entry waits for an asker who
    // has left.
    EXPECT_FALSE(hub.register_pending("f", std::nullopt, std::move(tx)));
  }
  // Only delivered answers are told, with their kind.
  EXPECT_EQ(settled, (std::vector<std::string>{"a s1 answered", "b - dismissed"}));
  // Each id above was answered, cancelled, refused or found without an asker, and none of these
  // leaves an entry behind.
  EXPECT_EQ(hub.pending_count(), 0u);

  // An aborted kind from a client settles as cancelled.
  auto g = pending("g");
  // "ok" means that the reply was delivered. The outcome word comes from the error's kind, so a
  // delivered timeout is still told as "cancelled".
  EXPECT_EQ(answer("g", base::Fail(AskError{AskError::Kind::kTimedOut, "late"})), "ok");
  EXPECT_EQ(settled.back(), "g - cancelled");
}

// Old ids are removed only when another settled id is recorded, not by the passing of time alone,
// which is why the test cancels "c" before it expects "a" to be gone.
TEST_F(QuestionHubFixture, SettledIdsAreForgottenAnHourLaterAtTheNextRecording) {
  auto a = pending("a");
  ASSERT_EQ(answer("a"), "ok");  // at t0
  clock->advance(100ms);
  hub.cancel("b");  // at t0 + 0.1 s
  // Brings the clock to t0 + 3600 s in total, where "a" is 3600 s old and "b" 3599.9 s.
  clock->advance(3600s - 100ms);
  EXPECT_EQ(answer("a"), "duplicate answer for question: a");  // no recording since
  hub.cancel("c");  // t0 + 3600 s: "a" is exactly an hour old
  // Reaching the limit is enough to be forgotten; the id is then reported as one the hub never
  // saw.
  EXPECT_EQ(answer("a"), "unknown question id: a");
  // At 3599.9 s "b" is just under the limit, so its cancellation is still remembered.
  EXPECT_EQ(answer("b"), kExpiredQ + "b");
}

// The sink queues a notice, waits for the hub, and withdraws its question
// when the waiting call is dropped.
TEST(HubQuestionSink, AsksWaitsAndWithdrawsWhenDropped) {
  auto [sink, notices, hub] = HubQuestionSink::create();
  run([](std::shared_ptr<HubQuestionSink> sink, async::Receiver<PendingQuestion>& rx,
         QuestionHub& hub) -> asio::awaitable<void> {
    // The executor is needed to spawn each ask beside this coroutine. This coroutine plays the
    // consumer, so awaiting an ask directly would wait for an answer that only it can give.
    auto ex = co_await asio::this_coro::executor;
    // Answered.
    auto asked = async::spawn(ex, sink->ask("s1", js(R"([{"id":"q"}])")));
    std::optional<PendingQuestion> n = co_await rx.recv();
    EXPECT_EQ(n->session_id, "s1");
    EXPECT_EQ(n->questions, js(R"([{"id":"q"}])"));
    EXPECT_EQ(n->id.size(), 36u);
    EXPECT_EQ(base::parse_uuid(n->id)->version(), 4);
    EXPECT_TRUE(hub.register_pending(n->id, n->session_id, std::move(n->reply)));
    // A JSON null is a real answer and must not be taken for a missing one.
    EXPECT_TRUE(hub.answer(n->id, js("null")).ok());
    auto got = co_await asked.join();
    // The first value() unwraps the join, the second the result of the ask.
    EXPECT_EQ(got.value().value(), js("null"));

    // Dropped while waiting: the question is cancelled in the hub.
    auto dropped = async::spawn(ex, sink->ask(std::nullopt, js("1")));
    n = co_await rx.recv();
    EXPECT_EQ(n->session_id, std::nullopt);
    EXPECT_TRUE(hub.register_pending(n->id, std::nullopt, std::move(n->reply)));
    // Ending the call runs its withdraw guard, which cancels the id. The join makes sure that this
    // has happened before the hub is asked.
    dropped.abort();
    (void)co_await dropped.join();
    EXPECT_EQ(hub.answer(n->id, js("1")).error(), kExpiredQ + n->id);

    // Refused by the hub (an id settled before): the asker is told, and the
    // id is recorded as cancelled.
    auto refused = async::spawn(ex, sink->ask(std::nullopt, js("2")));
    n = co_await rx.recv();
    // Settles the id before it is registered. The refused registration drops the reply sender, and
    // the closed channel is what wakes the asker with an error.
    hub.cancel(n->id);
    EXPECT_FALSE(hub.register_pending(n->id, std::nullopt, std::move(n->reply)));
    auto r = co_await refused.join();
    EXPECT_EQ(r.value().error(), (AskError{AskError::Kind::kAborted, "user question reply dropped"}));
    EXPECT_EQ(hub.pending_count(), 0u);
  }(sink, notices, hub));

  // No consumer at all.
  auto [lonely, gone, lonely_hub] = HubQuestionSink::create();
  { auto drop = std::move(gone); }
  // The receiver was moved into an inner scope and destroyed there, so the send fails and the ask
  // ends without waiting for a reply.
  AskResult r = run(lonely->ask(std::nullopt, js("3")));
  EXPECT_EQ(r.error(), (AskError{AskError::Kind::kAborted,
                                 "user question channel closed -- no consumer"}));
}

// Seventeen asks compete for sixteen slots, so exactly one has to stay suspended in its send until
// a notice is taken.
TEST(HubQuestionSink, TheSeventeenthAskWaitsForASlot) {
  auto [sink, notices, hub] = HubQuestionSink::create();
  run([](std::shared_ptr<HubQuestionSink> sink, async::Receiver<PendingQuestion>& rx)
          -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<async::JoinHandle<AskResult>> asks;
    for (int i = 0; i < 17; ++i) asks.push_back(async::spawn(ex, sink->ask(std::nullopt, json::Value(i))));
    // Gives the spawned asks turns to run until they have queued their notice or are waiting for a
    // slot; without this the size could be read too early.
    for (int i = 0; i < 20; ++i) co_await tools::testing::yield();
    EXPECT_EQ(rx.size(), 16u);
    auto first = rx.try_recv();
    EXPECT_EQ(first->questions, json::Value(0));
    // Taking one notice leaves 15; the size returns to 16 only when the waiting ask gets the free
    // slot.
    co_await until([&] { return rx.size() == 16; });
    std::vector<json::Value> queued;
    while (auto n = rx.try_recv()) queued.push_back(n->questions);
    // The asks are numbered 0 to 16, so the last notice in the queue is the one that had to wait.
    EXPECT_EQ(queued.back(), json::Value(16));
    // `first` still owns its reply sender and nobody answers it, so without the abort the join of
    // that ask would not return.
    for (auto& a : asks) a.abort();
    for (auto& a : asks) (void)co_await a.join();
  }(sink, notices));
}

// Many askers, an answerer, a canceller and an asker-dropper at once, on
// several threads: every question is settled once, an asker that stayed
// gets its own answer exactly when `answer` reported success, the callback
// is told of exactly those, and nothing is left pending.
TEST(QuestionHubStress, ConcurrentAsksAnswersCancelsAndDropsSettleEachQuestionOnce) {
  constexpr int kAsks = 600;
  auto [sink, notices, hub] = HubQuestionSink::create();
  std::atomic<int> told{0};
  hub.set_on_settle(std::make_shared<QuestionHub::SettleCallback>(
      [&](std::string_view, std::optional<std::string_view>, std::string_view) { ++told; }));
  asio::io_context io;
  // Keeps io.run() from returning in the worker threads whenever there is briefly nothing to do.
  auto work = asio::make_work_guard(io);
  // Registered questions, in order: id and the asker's number.
  std::vector<std::pair<std::string, int>> registered;
  // Guards `registered`, which the consumer coroutine extends on a worker thread while the three
  // settler threads read it.
  std::mutex registered_mu;
  // The lambda is a temporary that is gone before its coroutine ends, so it captures nothing. The
  // receiver and the hub are passed by value into the coroutine frame; the two references name
  // locals that live until the workers are joined.
  async::spawn(io.get_executor(),
               [](async::Receiver<PendingQuestion> rx, QuestionHub hub,
                  std::vector<std::pair<std::string, int>>& out,
                  std::mutex& mu) -> asio::awaitable<void> {
                 while (auto n = co_await rx.recv()) {
                   const std::string id = n->id;
                   const int number = static_cast<int>(n->questions.as_u64());
                   // Each walker waits for all kAsks entries, so a refused registration would
                   // leave them spinning. None is refused here, because cancels and aborts are
                   // applied only to questions already in the list.
                   if (hub.register_pending(id, n->session_id, std::move(n->reply))) {
                     std::lock_guard lock(mu);
                     out.emplace_back(id, number);
                   }
                 }
               }(std::move(notices), hub, registered, registered_mu));
  // 0: waiting, 1: got its own answer, 2: aborted kind.
  std::vector<std::atomic<int>> outcome(kAsks);
  std::vector<async::JoinHandle<void>> askers;
  for (int i = 0; i < kAsks; ++i) {
    askers.push_back(async::spawn(
        io.get_executor(), [](std::shared_ptr<HubQuestionSink> sink, int i,
                              std::atomic<int>& outcome) -> asio::awaitable<void> {
          AskResult r = co_await sink->ask("s", json::Value(i));
          // 3 marks an answer that belonged to another asker; the final check accepts no such
          // value.
          outcome = r ? (*r == json::Value(i) ? 1 : 3) : 2;
        }(sink, i, outcome[i])));
  }
  // Each asker holds its own copy of the sink. With this one gone, the last asker to finish
  // releases the last notice sender, which ends the consumer's receive loop.
  sink.reset();
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t) workers.emplace_back([&] { io.run(); });

  // Each settler walks the registered questions as they come.
  auto walk = [&](auto act) {
    for (std::size_t next = 0; next < kAsks;) {
      std::optional<std::pair<std::string, int>> q;
      {
        std::lock_guard lock(registered_mu);
        // Copies the pair while the lock is held, since the vector may reallocate as it grows.
        // `act` then runs without the lock, so a settler inside the hub does not hold up the
        // consumer.
        if (next < registered.size()) q = registered[next];
      }
      if (!q) {
        std::this_thread::yield();
        continue;
      }
      act(q->first, q->second);
      ++next;
    }
  };
  // Indexed by the asker's number, not by the order of registration. Only the answerer writes it,
  // and it is read after that thread has been joined.
  std::vector<char> answered_ok(kAsks, 0);
  std::thread answerer([&] {
    walk([&](const std::string& id, int i) { answered_ok[i] = hub.answer(id, json::Value(i)).ok(); });
  });
  // Cancels 200 of the 600 questions in a race with the answerer. Whichever reaches the hub first
  // settles the id, and the other has no effect on the asker.
  std::thread canceller([&] {
    walk([&](const std::string& id, int i) {
      if (i % 3 == 0) hub.cancel(id);
    });
  });
  std::thread dropper([&] {
    walk([&](const std::string&, int i) {
      // `askers` was filled before the settler threads started and does not change size
      // afterwards, so it is indexed without a lock.
      if (i % 5 == 0) askers[i].abort();
    });
  });
  answerer.join();
  canceller.join();
  dropper.join();
  // Released only after the settlers are done; the workers then return once the remaining
  // coroutines have finished.
  work.reset();
  for (auto& w : workers) w.join();

  int oks = 0;
  for (int i = 0; i < kAsks; ++i) {
    oks += answered_ok[i];
    // An aborted asker may never record an outcome, even if its answer was delivered, so 0 is
    // accepted for multiples of five. If it did record one, the check below applies to it as well.
    if (i % 5 == 0 && outcome[i] == 0) continue;  // dropped before it heard
    EXPECT_EQ(outcome[i], answered_ok[i] ? 1 : 2) << i;
  }
  // Ties the callback to delivery: one call for each successful answer and none for a cancel.
  EXPECT_EQ(told.load(), oks);
  // Of 600 numbers, 200 are multiples of 3, 120 of 5 and 40 of both, so 600 - 200 - 120 + 40 = 320
  // questions are neither cancelled nor dropped and have to be answered.
  EXPECT_GT(oks, 0);
  EXPECT_EQ(hub.pending_count(), 0u);
}

// ---- ask_user_question and exit_plan_mode ----------------------------------------------

// A tool call with a client that answers its question with `reply` (none:
// the tool must not ask). Also gives back what was asked.
struct Asked {
  testing::Called called;
  std::optional<json::Value> questions;
  std::optional<std::string> session;
};

// The sink the tools ask through, with the client's ends of it.
struct QuestionClient {
  std::shared_ptr<HubQuestionSink> sink;
  async::Receiver<PendingQuestion> notices;
  QuestionHub hub;

  // The members are default-constructed and then assigned from the tuple. One client can serve
  // many calls, as each ask uses a fresh id.
  QuestionClient() { std::tie(sink, notices, hub) = HubQuestionSink::create(); }
};

// Runs the tool and plays its client in one coroutine: wait for a notice, register it, answer it,
// then collect the tool's result. `client` is taken by reference so that the hub and channel carry
// over between cases.
Asked ask_through_hub(tools::Tool& tool, const json::Value& args, const tools::ToolContext& ctx,
                      std::optional<AskResult> reply, QuestionClient& client) {
  Asked out;
  run([](tools::Tool& tool, const json::Value& args, const tools::ToolContext& ctx,
         std::optional<AskResult> reply, async::Receiver<PendingQuestion>& rx, QuestionHub& hub,
         Asked& out) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto call = async::spawn(ex, tool.handle(args, ctx));
    // A call that fails its checks finishes without a notice, so waiting for the notice alone
    // would hang.
    co_await until([&] { return call.is_finished() || rx.size() > 0; });
    if (auto n = rx.try_recv()) {
      out.questions = n->questions;
      out.session = n->session_id;
      // A notice in a case without a reply means that the tool asked when it should have refused.
      EXPECT_TRUE(reply.has_value());
      EXPECT_TRUE(hub.register_pending(n->id, n->session_id, std::move(n->reply)));
      if (reply) {
        EXPECT_TRUE(hub.answer(n->id, std::move(*reply)).ok());
      }
    }
    auto r = (co_await call.join()).value();
    if (!r) {
      out.called.error = r.error().display();
    } else {
      out.called.content = r->content;
      // Only successful results are rendered; after an error `content` and `rendered` keep their
      // initial values.
      out.called.rendered = tool.render(args, *r);
    }
  }(tool, args, ctx, std::move(reply), client.notices, client.hub, out));
  return out;
}

TEST(AskUserTool, AsksOnlyForAHumanTurnAndPassesTheAnswerThrough) {
  QuestionClient client;
  AskUserTool tool(client.sink);
  tools::ToolContext ctx;
  ctx.direct_human_turn = true;
  ctx.session_id = *base::parse_uuid("11111111-1111-4111-8111-111111111111");
  const std::string prefix = "tool error (ask_user_question): ";

  // Neither side has a sensible shape here: the number goes out and the odd answer comes back
  // untouched, as the tool checks neither.
  Asked a = ask_through_hub(tool, js(R"({"questions":5})"), ctx, js(R"({"answers":[1]})"), client);
  EXPECT_EQ(a.questions, json::Value(5));
  EXPECT_EQ(a.session, "11111111-1111-4111-8111-111111111111");
  EXPECT_EQ(a.called.content, js(R"({"answers":[1]})"));
  EXPECT_EQ(a.called.rendered, R"({"answers":[1]})");
  EXPECT_EQ(ask_through_hub(tool, js(R"({"questions":[]})"), ctx, js("null"), client).called.rendered, "null");

  struct Case {
    json::Value args;
    std::optional<AskResult> reply;
    std::string error;
  };
  // A case without a reply also asserts that the tool failed before it asked anything.
  const std::vector<Case> cases = {
      {js("{}"), std::nullopt, "questions is required"},
      {js("[1]"), std::nullopt, "questions is required"},
      {js(R"({"questions":1})"), AskResult(base::Fail(dismissal())),
       "The user dismissed the question to speak instead; stop here and wait for their message."},
      {js(R"({"questions":1})"), AskResult(base::Fail(AskError{AskError::Kind::kAborted, "gone"})),
       "ASK_ABORTED: gone"},
      {js(R"({"questions":1})"), AskResult(base::Fail(AskError{AskError::Kind::kTimedOut, "late"})),
       "ASK_TIMED_OUT: late"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ask_through_hub(tool, c.args, ctx, c.reply, client).called.error, prefix + c.error)
        << c.args.dump();
  }
  // A subagent or automated continuation never reaches the user.
  ctx.direct_human_turn = false;
  Asked refused = ask_through_hub(tool, js(R"({"questions":1})"), ctx, std::nullopt, client);
  EXPECT_EQ(refused.questions, std::nullopt);
  EXPECT_EQ(refused.called.error,
            prefix + "DELEGATED_CALLER: ask_user_question can only be called from a direct human "
                     "top-level turn \u2014 subagents and automated continuations cannot ask the "
                     "user");
}

TEST(ExitPlanModeTool, PlanShapesAndReviewOutcomes) {
  QuestionClient client;
  ExitPlanModeTool tool(client.sink);
  // The state is shared with the context, so the test can watch the tool switch it off.
  auto plan_mode = tools::PlanModeState::make(true);
  auto sinks = std::make_shared<testing::RecordingSinks>();
  tools::ToolContext ctx;
  ctx.plan_mode = plan_mode;
  ctx.plan_mode_sink = sinks;
  const std::string prefix = "tool error (exit_plan_mode): ";
  // Starts with a line feed and spaces, which the shape checks must skip to find the heading.
  const json::Value good = js(R"({"plan":"\n  # Fix it\n\n  - step one\n"})");
  auto review = [](std::string_view entries) { return AskResult(js(R"({"answers":)" + std::string(entries) + "}")); };

  struct Case {
    json::Value args;
    std::optional<AskResult> reply;
    std::string error;
  };
  // "#Title", "##x" and "-y" fail because the mark has to be followed by a space. The later cases
  // use a valid plan, so they reach the user and fail on the reply.
  const std::vector<Case> cases = {
      {js("{}"), std::nullopt, "plan is required (a markdown string)"},
      {js(R"({"plan":3})"), std::nullopt, "plan is required (a markdown string)"},
      {js(R"({"plan":"#Title\n- a"})"), std::nullopt, "plan must start with a # heading that names it"},
      {js(R"({"plan":"# T\nprose\n##x\n-y"})"), std::nullopt,
       "plan must contain at least one step (a ## subheading or - list item)"},
      {good, AskResult(base::Fail(dismissal())),
       "The user dismissed the plan review to speak instead; stay in plan mode, stop here, and wait "
       "for their message."},
      {good, AskResult(base::Fail(AskError{AskError::Kind::kAborted, "x"})), "ASK_ABORTED: x"},
      {good, review(R"([{"id":"plan-review","selected":["Keep planning"],"custom":""}])"),
       "The user chose to keep planning; revise the plan and present it again."},
      {good, review(R"([{"id":"plan-review","selected":["Keep planning"],"custom":"add tests"}])"),
       "The user chose to keep planning; their feedback: add tests"},
      // The first plan-review entry alone decides.
      {good, review(R"([{"id":"other","selected":["Approve"]},{"id":"plan-review"},)"
                    R"({"id":"plan-review","selected":["Approve"]}])"),
       "The user chose to keep planning; revise the plan and present it again."},
      {good, AskResult(js("null")),
       "The user chose to keep planning; revise the plan and present it again."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ask_through_hub(tool, c.args, ctx, c.reply, client).called.error, prefix + c.error)
        << c.args.dump();
  }
  // None of the refusals above may have switched the mode off or written to the log.
  EXPECT_TRUE(plan_mode->active());
  EXPECT_TRUE(sinks->plan_modes.empty());

  // An indented "## " line counts as a step, a CR before the line feed is
  // dropped; the plan reaches the user untrimmed.
  const json::Value crlf = js(R"({"plan":"# P\r\n   ## Step\r\n"})");
  Asked approved = ask_through_hub(
      tool, crlf, ctx, review(R"([{"id":"plan-review","selected":["Approve"],"custom":"go"}])"), client);
  ASSERT_FALSE(approved.called.error) << *approved.called.error;
  EXPECT_EQ(approved.questions, plan_review_question("# P\r\n   ## Step\r\n"));
  EXPECT_EQ(approved.questions->as_array()[0].find("detail")->as_string(), "# P\r\n   ## Step\r\n");
  EXPECT_EQ(approved.called.content, js(R"({"approved":true,"feedback":"go"})"));
  EXPECT_EQ(approved.called.rendered,
            "Plan approved -- plan mode exited; carry out the plan starting with your next "
            "step.\n\nUser feedback: go");
  EXPECT_FALSE(plan_mode->active());
  // Exactly one entry: the approval is recorded once, as a change to off.
  EXPECT_EQ(sinks->plan_modes, std::vector<bool>{false});

  // Plan mode off: nothing is asked.
  EXPECT_EQ(ask_through_hub(tool, good, ctx, std::nullopt, client).called.error,
            prefix + "plan mode is not active -- present the plan as a normal reply and proceed; "
                     "exit_plan_mode is only usable while in plan mode");
  // Clears only the context's pointer; the local `plan_mode` keeps the state for the last part. A
  // missing state has its own error, distinct from an inactive one.
  ctx.plan_mode.reset();
  EXPECT_EQ(ask_through_hub(tool, good, ctx, std::nullopt, client).called.error,
            prefix + "plan mode state is not available");

  // A log that refuses the exit does not undo it.
  plan_mode->set_active(true);
  ctx.plan_mode = plan_mode;
  // Makes the recording sink fail its append; the call must still succeed and the mode must still
  // end up off.
  sinks->refuse = "disk full";
  Asked logged = ask_through_hub(tool, good, ctx,
                                 review(R"([{"id":"plan-review","selected":["Approve"]}])"), client);
  EXPECT_FALSE(logged.called.error);
  // The answer had no custom text, so the feedback is empty and its paragraph is left out.
  EXPECT_EQ(logged.called.rendered,
            "Plan approved -- plan mode exited; carry out the plan starting with your next step.");
  EXPECT_FALSE(plan_mode->active());
}

}  // namespace
}  // namespace brelm::agent_tools
