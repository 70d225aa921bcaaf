/*
 * Tests the approval hub alone and then together with its sink. The fixture tests drive one hub by
 * a manual clock and record what the settle callback is told, registering ids themselves in place
 * of a consumer. The race test sets two threads on the same ids. The sink tests play the consumer:
 * they receive a notice, register its responder with the hub and then decide, abort or refuse,
 * since a decision can reach a request only after that registration.
 */
#include "tools/approval_hub.h"

#include <gtest/gtest.h>

#include <thread>

#include "tools/test_support.h"

namespace brelm::tools {
namespace {

using namespace std::chrono_literals;
using testing::run;
using testing::until;

// One call of the settle callback, kept in owning strings because the callback receives views that
// need not outlive the call.
struct Settled {
  std::string id;
  std::optional<std::string> session;
  std::string outcome;
};

// A fresh hub per test whose time moves only when a test advances the clock. The clock is declared
// before the hub because members are initialised in declaration order and the hub takes it.
struct HubFixture : ::testing::Test {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  ApprovalHub hub{clock};
  std::vector<Settled> settled;

  HubFixture() {
    hub.set_on_settle(std::make_shared<ApprovalHub::SettleCallback>(
        [this](std::string_view id, std::optional<std::string_view> session,
               std::string_view outcome) {
          settled.push_back({std::string(id),
                             session ? std::optional<std::string>(*session) : std::nullopt,
                             std::string(outcome)});
        }));
  }

  // Registers `id` and returns the waiting end.
  async::OneshotReceiver<ApprovalResponse> pending(const std::string& id,
                                                   std::optional<std::string> session = {}) {
    auto [tx, rx] = async::oneshot_channel<ApprovalResponse>();
    // A failed expectation is recorded but does not stop the helper, so the receiver is returned
    // either way. The tests use pending() where registration must succeed and call
    // register_pending directly where it must be refused.
    EXPECT_TRUE(hub.register_pending(id, std::move(session), std::move(tx)));
    return std::move(rx);
  }
  // What the waiter got: the response, or nullopt for a closed channel.
  static std::optional<ApprovalResponse> got(async::OneshotReceiver<ApprovalResponse>& rx) {
    // Does not wait, so the hub must have settled the request before this is called. A request
    // that is still pending would give an error other than kClosed and fail the expectation below.
    auto r = rx.try_recv();
    if (r) return *r;
    EXPECT_EQ(r.error(), async::TryRecvError::kClosed);
    return std::nullopt;
  }
  // Turns the result of decide() into one string, "ok" for success, so that a test can compare
  // either case in one line.
  std::string error_of(std::string_view id, ApprovalResponse r = ApprovalResponse::allow()) {
    auto out = hub.decide(id, std::move(r));
    return out ? "ok" : out.error();
  }
};

TEST_F(HubFixture, DecideDeliversOnceAndLaterAnswersAreTold) {
  auto rx = pending("a", "s1");
  EXPECT_EQ(error_of("a"), "ok");
  EXPECT_EQ(got(rx), ApprovalResponse::allow());
  EXPECT_EQ(error_of("a"), "duplicate decision for approval: a");
  hub.cancel("a");  // a decision is never turned into a cancellation
  EXPECT_EQ(error_of("a"), "duplicate decision for approval: a");
  EXPECT_EQ(error_of("never"), "unknown approval id: never");

  // A second request without a session, denied with a reason. The callback is told the bare word
  // "deny", not the reason, and sees no session.
  auto rx2 = pending("b");
  EXPECT_EQ(error_of("b", ApprovalResponse::deny("some reason")), "ok");
  // Two entries although decide() ran five times: the two duplicates, the unknown id and the
  // cancel in between told the callback nothing. ASSERT stops the test here, as the lines below
  // index the vector.
  ASSERT_EQ(settled.size(), 2u);
  EXPECT_EQ(settled[0].id, "a");
  EXPECT_EQ(settled[0].session, "s1");
  EXPECT_EQ(settled[0].outcome, "allow");
  EXPECT_EQ(settled[1].session, std::nullopt);
  EXPECT_EQ(settled[1].outcome, "deny");
}

TEST_F(HubFixture, CancelledAndAbandonedRequestsExpire) {
  const std::string expired = "approval expired or was cancelled before it was decided: ";
  auto rx = pending("a");
  hub.cancel("a");
  EXPECT_EQ(got(rx), std::nullopt);  // the waiter sees its channel close
  EXPECT_EQ(error_of("a"), expired + "a");

  // Unlike "a", this entry is not cancelled through the hub. The hub finds out that the waiter is
  // gone when it tries to deliver, and has to report that as expired, not as success.
  auto gone = pending("b");
  gone.close();  // the waiter stopped waiting; the entry is still pending
  EXPECT_EQ(error_of("b"), expired + "b");
  EXPECT_EQ(error_of("b"), expired + "b");  // remembered as cancelled
  // Neither a cancellation nor a failed delivery reaches the settle callback, and neither leaves
  // an entry pending.
  EXPECT_TRUE(settled.empty());
  EXPECT_EQ(hub.pending_count(), 0u);
}

TEST_F(HubFixture, RegisterRefusesSettledIdsAndGoneWaitersAndReplacesDuplicates) {
  auto rx = pending("a");
  ASSERT_EQ(error_of("a"), "ok");
  {
    // A settled id cannot be registered again. The refused responder is dropped, so the new waiter
    // sees a closed channel at once instead of waiting for a decision that was already given.
    auto [tx, again] = async::oneshot_channel<ApprovalResponse>();
    EXPECT_FALSE(hub.register_pending("a", std::nullopt, std::move(tx)));
    EXPECT_EQ(got(again), std::nullopt);
  }
  {
    // Here the waiter closes its end before registration, so the hub refuses the id and keeps no
    // entry for it.
    auto [tx, gone] = async::oneshot_channel<ApprovalResponse>();
    gone.close();
    EXPECT_FALSE(hub.register_pending("c", std::nullopt, std::move(tx)));
    EXPECT_EQ(hub.pending_count(), 0u);
  }
  // Registering a pending id again succeeds and replaces the entry: the first waiter's channel
  // closes and the decision goes to the second.
  auto first = pending("d");
  auto second = pending("d");
  EXPECT_EQ(got(first), std::nullopt);
  EXPECT_EQ(error_of("d"), "ok");
  EXPECT_EQ(got(second), ApprovalResponse::allow());
}

TEST_F(HubFixture, SettledIdsAreForgottenAfterAnHourAtTheNextRecording) {
  auto a = pending("a");
  ASSERT_EQ(error_of("a"), "ok");  // recorded at t0
  clock->advance(100ms);
  hub.cancel("b");  // recorded at t0 + 0.1 s
  // Brings the clock to exactly t0 + 3600 s. At that point "a" is 3600 s old and is forgotten,
  // while "b" is 3599.9 s old and is still remembered, which pins the limit from both sides.
  clock->advance(3600s - 100ms);
  hub.cancel("c");  // a recording at t0 + 3600 s: "a" is exactly an hour old
  EXPECT_EQ(error_of("a"), "unknown approval id: a");
  EXPECT_EQ(error_of("b"), "approval expired or was cancelled before it was decided: b");
}

TEST_F(HubFixture, WithoutACallbackDecideStillSucceeds) {
  // Removes the callback that the fixture's constructor installed.
  hub.set_on_settle(nullptr);
  auto rx = pending("a");
  EXPECT_EQ(error_of("a"), "ok");
}

// Decisions and cancellations of the same ids from two threads: each id is
// settled once, its waiter gets the decision exactly when `decide` reported
// success, and the callback is told of exactly those.
TEST(ApprovalHubRace, DecideAgainstCancelSettlesEachIdOnce) {
  constexpr int kIds = 2000;
  ApprovalHub hub;
  std::atomic<int> told{0};
  hub.set_on_settle(std::make_shared<ApprovalHub::SettleCallback>(
      [&](std::string_view, std::optional<std::string_view>, std::string_view) { ++told; }));
  // Waiters and ids are filled before the threads start. From then on the threads only read the
  // ids, so no lock is needed around them.
  std::vector<async::OneshotReceiver<ApprovalResponse>> waiters;
  std::vector<std::string> ids;
  for (int i = 0; i < kIds; ++i) {
    ids.push_back("id-" + std::to_string(i));
    auto [tx, rx] = async::oneshot_channel<ApprovalResponse>();
    ASSERT_TRUE(hub.register_pending(ids.back(), std::nullopt, std::move(tx)));
    waiters.push_back(std::move(rx));
  }
  // Written by the decider thread alone and read after both joins.
  std::vector<char> decided(kIds, 0);
  std::thread decider([&] {
    for (int i = 0; i < kIds; ++i) decided[i] = hub.decide(ids[i], ApprovalResponse::allow()).ok();
  });
  std::thread canceller([&] {
    // Runs backwards while the decider runs forwards, so the two meet somewhere in the middle. Low
    // ids tend to be decided and high ones cancelled, with the contention where they cross.
    for (int i = kIds - 1; i >= 0; --i) hub.cancel(ids[i]);
  });
  decider.join();
  canceller.join();
  int oks = 0;
  for (int i = 0; i < kIds; ++i) {
    auto got = waiters[i].try_recv();
    // A cancelled id has its channel closed without a value, so a receive that succeeds has to
    // match a decide() that did.
    EXPECT_EQ(got.ok(), decided[i] != 0) << ids[i];
    oks += decided[i];
  }
  EXPECT_EQ(told.load(), oks);
  EXPECT_EQ(hub.pending_count(), 0u);
}

TEST(HubApprovalSink, RequestWaitsForTheHubsDecision) {
  auto [sink, notices, hub] = HubApprovalSink::create();
  std::vector<std::string> outcomes;
  hub.set_on_settle(std::make_shared<ApprovalHub::SettleCallback>(
      [&](std::string_view, std::optional<std::string_view> s, std::string_view o) {
        outcomes.push_back(std::string(s.value_or("-")) + ":" + std::string(o));
      }));
  // The coroutine takes what it needs as parameters, which live in its frame. Captures would live
  // in the lambda object instead, and that has to outlast the coroutine.
  auto out = run([](std::shared_ptr<HubApprovalSink> sink, async::Receiver<PendingApproval>& rx,
                    ApprovalHub& hub) -> asio::awaitable<ApprovalResult> {
    auto ex = co_await asio::this_coro::executor;
    const json::Value args(json::Object{{"file_path", "/x"}});
    auto req = async::spawn(ex, sink->request("s1", "write", args));
    // Waits until the spawned request has sent its notice. The id is made inside the request, so
    // the notice is where the test learns it.
    std::optional<PendingApproval> n = co_await rx.recv();
    EXPECT_EQ(n->session_id, "s1");
    EXPECT_EQ(n->tool_name, "write");
    EXPECT_EQ(n->arguments, args);
    EXPECT_EQ(n->source, std::nullopt);
    const std::string id = n->approval_id;
    // The text form of a UUID is 32 hex digits and 4 hyphens, 36 characters.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(base::parse_uuid(id)->version(), 4);
    // The consumer's part: without this call the hub does not know the id, and the decision below
    // would fail as unknown.
    EXPECT_TRUE(hub.register_pending(id, n->session_id, std::move(n->responder)));
    EXPECT_TRUE(hub.decide(id, ApprovalResponse::deny("no")).ok());
    // join() wraps the request's own result in that of the task. value() takes off the outer
    // layer, and the test takes off the inner one.
    co_return (co_await req.join()).value();
  }(sink, notices, hub));
  EXPECT_EQ(out.value(), ApprovalResponse::deny("no"));
  EXPECT_EQ(outcomes, (std::vector<std::string>{"s1:deny"}));
}

TEST(HubApprovalSink, DroppingAWaitingRequestWithdrawsIt) {
  auto [sink, notices, hub] = HubApprovalSink::create();
  std::string error = run([](std::shared_ptr<HubApprovalSink> sink,
                             async::Receiver<PendingApproval>& rx,
                             ApprovalHub& hub) -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto req = async::spawn(ex, sink->request_with_source(
                                    std::nullopt, "t", json::Value(),
                                    protocol::ApprovalSource{"code_cell", "c", {}, "", 2},
                                    std::string("x is in a credential place")));
    std::optional<PendingApproval> n = co_await rx.recv();
    EXPECT_EQ(n->source->index, 2u);
    EXPECT_EQ(n->kept_place, "x is in a credential place");
    EXPECT_TRUE(hub.register_pending(n->approval_id, std::nullopt, std::move(n->responder)));
    // Aborting drops the request while it waits for its reply, so its guard cancels the id. The
    // checks below see this from three sides: the task reports cancellation, no entry is pending,
    // and a late decision is told that the request expired.
    req.abort();
    EXPECT_TRUE((co_await req.join()).error().is_cancelled());
    EXPECT_EQ(hub.pending_count(), 0u);
    auto decided = hub.decide(n->approval_id, ApprovalResponse::allow());
    co_return decided ? "ok" : decided.error();
  }(sink, notices, hub));
  // rfind with position 0 tests for a prefix. The id after it is random, so the full text cannot
  // be compared.
  EXPECT_EQ(error.rfind("approval expired or was cancelled before it was decided: ", 0), 0u);
}

TEST(HubApprovalSink, ChannelCapacityRefusalsAndAGoneConsumer) {
  auto [sink, notices, hub] = HubApprovalSink::create();
  run([](std::shared_ptr<HubApprovalSink> sink, async::Receiver<PendingApproval> rx,
         ApprovalHub& hub) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<async::JoinHandle<ApprovalResult>> reqs;
    // One request more than the channel holds: sixteen notices fill it and the seventeenth request
    // is suspended in send().
    for (int i = 0; i < 17; ++i) reqs.push_back(async::spawn(ex, sink->request({}, "t", {})));
    co_await until([&] { return rx.size() == 16; });
    // Gives the other coroutines another turn before the size is checked again.
    co_await testing::yield();
    EXPECT_EQ(rx.size(), 16u);  // the seventeenth waits for room

    std::optional<PendingApproval> first = co_await rx.recv();
    co_await until([&] { return rx.size() == 16; });  // the waiting one got in

    // The consumer refuses a notice (its id was settled): the request ends.
    hub.cancel(first->approval_id);
    // The cancel came before any registration, yet the hub remembers it and refuses the id. The
    // refused responder is dropped, which ends the request.
    EXPECT_FALSE(hub.register_pending(first->approval_id, {}, std::move(first->responder)));
    EXPECT_EQ((co_await reqs[0].join()).value().error(), "approval reply dropped");

    // The consumer goes away: queued notices are dropped unanswered, and
    // later requests fail at once.
    { auto gone = std::move(rx); }
    // Starts at 1 because request 0 was joined above. The other sixteen all had notices in the
    // queue, so each loses its responder with the receiver.
    for (std::size_t i = 1; i < reqs.size(); ++i) {
      EXPECT_EQ((co_await reqs[i].join()).value().error(), "approval reply dropped");
    }
    // Fails in send(), before there is any reply to wait for, hence the other error text.
    auto late = co_await sink->request({}, "t", {});
    EXPECT_EQ(late.error(), "approval channel closed -- no consumer");
  }(sink, std::move(notices), hub));
}

}  // namespace
}  // namespace brelm::tools
