/*
 * Checks the cell's bookkeeping with a hand-driven clock, so durations are exact and no test waits
 * for real time. The clock is tried alone first, then through the approval sink with an inner sink
 * that holds its answer until told. Call guards are checked through the steps they leave and the
 * events a recording sink collects. The result mapping is driven by a table of pipeline results
 * that share one small value limit, followed by two size checks.
 */
#include "code_mode/cell.h"

#include <gtest/gtest.h>

#include "async/oneshot.h"
#include "tools/test_support.h"

namespace brelm::code_mode {
namespace {

using namespace std::chrono_literals;
using code_protocol::ToolErr;
using code_protocol::ToolFailureKind;
using code_protocol::ToolOk;
using Step = protocol::ToolOutcome;
using PipelineResult = base::Result<protocol::ToolResultData, tools::ToolError>;

// Two waits overlap from t=3 to t=5. Adding their lengths would give 4 + 5 = 9 s of pause, while
// their union, from 1 to 8, is 7 s; the final check tells the two apart.
TEST(ActivityClock, OverlappingApprovalsPauseItOnce) {
  auto manual = std::make_shared<base::ManualClock>();
  auto clock = std::make_shared<ActivityClock>(manual);
  manual->advance(1s);
  std::optional<ApprovalWaitGuard> a(ActivityClock::approval_wait(clock));  // A from t=1
  manual->advance(2s);
  std::optional<ApprovalWaitGuard> b(ActivityClock::approval_wait(clock));  // B from t=3
  // At t=3 the total is 3 s and the open pause 2 s, which leaves 1 s.
  EXPECT_EQ(clock->active_elapsed(), 1s);  // still while waiting
  manual->advance(2s);
  a.reset();  // A ends at t=5: B still holds the clock
  EXPECT_EQ(clock->waiters(), 1u);
  // At t=5 the open pause has grown to 4 s, since the end of A did not close it: 5 - 4 is still 1
  // s.
  EXPECT_EQ(clock->active_elapsed(), 1s);
  manual->advance(3s);
  // The count drops from 1 to 0, so this is the end that moves the 7 s into the closed total.
  b.reset();  // B ends at t=8
  EXPECT_EQ(clock->waiters(), 0u);
  manual->advance(2s);
  // 10 s in all, paused 7 s (from 1 to 8).
  EXPECT_EQ(clock->active_elapsed(), 3s);
}

// An approval sink that answers only when the test says so.
class HeldSink final : public tools::ApprovalSink {
 public:
  asio::awaitable<tools::ApprovalResult> request_with_source(
      std::optional<std::string>, std::string, const json::Value&,
      std::optional<protocol::ApprovalSource> source, std::string) override {
    ++asked;
    seen = std::move(source);
    auto [tx, rx] = async::oneshot_channel<tools::ApprovalResponse>();
    // Filling release also signals that the request has arrived. It comes after seen is set, so a
    // test that waits for release can read seen at once.
    release.emplace(std::move(tx));
    auto answer = co_await rx.recv();
    // If the sender goes away without an answer, the request fails instead of yielding a response.
    if (!answer) co_return base::Fail(std::string("dropped"));
    co_return std::move(*answer);
  }
  int asked = 0;
  std::optional<protocol::ApprovalSource> seen;
  std::optional<async::OneshotSender<tools::ApprovalResponse>> release;
};

TEST(CellApprovalSink, PausesTheClockThenRefusesOncePromoted) {
  auto manual = std::make_shared<base::ManualClock>();
  auto cell = CellShared::create("c1", "let x = 1", manual);
  cell->set_job_id("job-1");
  auto inner = std::make_shared<HeldSink>();
  CellApprovalSink sink(inner, cell);
  // Passed by reference into a coroutine that suspends, so it has to outlive the pending request.
  const json::Value args;

  std::optional<tools::ApprovalResult> first;
  std::optional<tools::ApprovalResult> refused;
  // The closure is a temporary that lives to the end of this whole statement, so its captures stay
  // valid while run drives the coroutine.
  tools::testing::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Label and job are left blank here, so the values seen by the inner sink must have been
    // filled in on the way.
    protocol::ApprovalSource source{"code_cell", "c1", std::nullopt, "", 3};
    // The spawned coroutine uses this closure's captures after it suspends; ask stays in scope
    // until the join below.
    auto ask = [&]() -> asio::awaitable<void> {
      std::string no_place;
      first = co_await sink.request_with_source("s", "write", args, source, std::move(no_place));
    };
    auto pending = async::spawn(ex, ask());
    // Once the inner sink has been asked, the wait guard is already held, so the advance that
    // follows falls wholly inside the pause.
    co_await tools::testing::until([&] { return inner->release.has_value(); });
    // The request carries the cell's label and job; the clock stands still.
    EXPECT_EQ(inner->seen->label, "let x = 1");
    EXPECT_EQ(inner->seen->job_id, "job-1");
    // The index was set by the caller and must pass through unchanged.
    EXPECT_EQ(inner->seen->index, 3u);
    manual->advance(5s);
    EXPECT_EQ(cell->clock()->active_elapsed(), 0s);
    // Promoted while waiting: that request still completes normally.
    cell->promoted = true;
    (void)inner->release->send(tools::ApprovalResponse::allow());
    (void)co_await pending.join();
    // Goes through the base class's request, to show that this entry too reaches the promotion
    // check, here with neither session nor source.
    refused = co_await sink.request(std::nullopt, "write", args);
  }());
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE((*first)->is_allow());
  // The 5 s that passed were all spent waiting. The finished pause must still be subtracted after
  // its guard is gone.
  EXPECT_EQ(cell->clock()->active_elapsed(), 0s);
  ASSERT_TRUE(refused && *refused);
  EXPECT_EQ(**refused, tools::ApprovalResponse::deny(std::string(kPromotedApprovalReason)));
  // Counted in bytes: the dash in the text takes three in UTF-8. A change of wording has to change
  // this number as well.
  EXPECT_EQ(std::string(kPromotedApprovalReason).size(), 145u);
  // Still one: the refused request never reached the inner sink.
  EXPECT_EQ(inner->asked, 1);
  EXPECT_EQ(cell->approvals_refused.load(), 1u);
}

// Keeps events as text to check order across calls, and the full records to check their contents.
struct RecordingSink final : CellCallSink {
  void call_started(uint32_t index, std::string_view tool) override {
    events.push_back("started " + std::to_string(index) + " " + std::string(tool));
  }
  void call_finished(FinishedCall call) override {
    // The label is read before call is moved into finished below.
    events.push_back("finished " + call.call_id + " " + std::string(step_outcome_label(call.outcome)));
    finished.push_back(std::move(call));
  }
  std::vector<std::string> events;
  std::vector<FinishedCall> finished;
};

// Covers the three ways a guard can end: finished explicitly, destroyed before running, and
// destroyed while running. Each block's closing brace runs the destructor, which sets the order of
// the events.
TEST(CallGuard, RecordsOneStepPerCall) {
  auto manual = std::make_shared<base::ManualClock>();
  auto cell = CellShared::create("c7", "", manual);
  auto sink = std::make_shared<RecordingSink>();
  {
    CallGuard g(cell, sink, 2, "read", json::Value(json::Object{{"p", json::Value(1)}}));
    g.mark_running();
    manual->advance(12ms);
    // 12 ms have passed since the guard was built; the duration counts from construction, not from
    // mark_running.
    g.finish(Step::kOk, json::Value("r"));
    g.finish(Step::kDenied, json::Value());  // ignored
  }
  { CallGuard waiting(cell, sink, 3, "glob", json::Value()); }
  {
    CallGuard dropped(cell, sink, 4, "bash", json::Value());
    dropped.mark_running();
  }
  // Three steps for three guards: neither the second finish nor the first guard's destructor added
  // one. The clock does not move after the first call, so the other two last 0 ms.
  EXPECT_EQ(cell->steps(), (std::vector<StepInfo>{{"read", "ok", 12},
                                                  {"glob", "not_started", 0},
                                                  {"bash", "cancelled", 0}}));
  EXPECT_EQ(sink->events,
            (std::vector<std::string>{"started 2 read", "finished c7:2 ok", "started 3 glob",
                                      "finished c7:3 not_started", "started 4 bash",
                                      "finished c7:4 cancelled"}));
  // The arguments were held by the guard and handed over with the finish, not with the start
  // event.
  EXPECT_EQ(sink->finished[0].arguments, json::Value(json::Object{{"p", json::Value(1)}}));
  EXPECT_EQ(sink->finished[0].result, json::Value("r"));
  EXPECT_EQ(sink->finished[0].duration_ms, 12u);
}

// Resolves whatever its output says, which lets a case show that the tool's own verdict overrides
// the error flag.
class ResolvingTool final : public tools::Tool {
 public:
  std::string_view name() const override { return "grep"; }
  tools::ToolSpec spec() const override { return {}; }
  bool supports_parallel() const override { return true; }
  bool is_long_running() const override { return false; }
  asio::awaitable<tools::ToolResult> handle(const json::Value&, const tools::ToolContext&) override {
    co_return tools::ToolOutput{};
  }
  // A search without matches still resolves.
  bool code_mode_resolves(const tools::ToolOutput&) const override { return true; }
};

// Each case checks three things separately, because they can differ: what the script gets, the
// step's outcome, and the recorded value. In the long-text cases the script's message is cut while
// the record stays whole.
TEST(MapNestedResult, EveryPipelineResult) {
  using E = tools::ToolError;
  auto data = [](json::Value canonical, std::string rendered, bool is_error) -> PipelineResult {
    return protocol::ToolResultData{"c:0", std::move(canonical), std::move(rendered), is_error};
  };
  auto err = [](ToolFailureKind kind, std::string message,
                std::optional<json::Value> result = std::nullopt) {
    return code_protocol::ToolOutcome{ToolErr{kind, std::move(message), std::move(result)}};
  };
  auto ok = [](json::Value v) { return code_protocol::ToolOutcome{ToolOk{std::move(v)}}; };
  const json::Value denial(json::Object{{"code", json::Value("approval_denied")},
                                        {"denied", json::Value(true)},
                                        {"reason", json::Value("no")}});
  const json::Value bare_denial(json::Object{{"denied", json::Value(true)}});
  const json::Value not_denial(json::Object{{"denied", json::Value("yes")}});
  // 499 one-byte characters, then a two-byte one in bytes 500 and 501, then 99 more: 600 bytes in
  // all. Used bare, the cut at 500 falls inside the two-byte character. Behind the 21-byte prefix
  // of the backend error it falls among the x's, after 479 of them.
  const std::string long_text = std::string(499, 'x') + "\xc3\xa9" + std::string(99, 'y');
  // 20002 bytes as JSON with its quotes, above the 16384 allowed for an error's attached value.
  const json::Value big_error(std::string(20000, 'e'));
  const json::Value exactly(std::string(14, 'v'));  // 16 bytes of JSON

  struct Case {
    const char* what;
    const tools::Tool* tool;
    PipelineResult result;
    code_protocol::ToolOutcome outcome;
    Step step;
    json::Value recorded;
  };
  ResolvingTool resolving;
  const Case cases[] = {
      {"not found", nullptr, base::Fail(E::not_found("x")),
       err(ToolFailureKind::kToolError, "tool no longer available"), Step::kToolError, json::Value()},
      {"failed", nullptr, base::Fail(E::failed("bash", "boom")),
       err(ToolFailureKind::kToolError, "tool error (bash): boom"), Step::kToolError,
       json::Value(json::Object{{"error", json::Value("tool error (bash): boom")}})},
      {"backend", nullptr, base::Fail(E::backend_unavailable(long_text)),
       err(ToolFailureKind::kToolError, cut_with_ellipsis("backend unavailable: " + long_text, 500)),
       Step::kToolError,
       json::Value(json::Object{{"error", json::Value("backend unavailable: " + long_text)}})},
      // The character that straddles byte 500 is left out whole.
      {"security", nullptr, base::Fail(E::security_service(long_text)),
       err(ToolFailureKind::kDenied, std::string(499, 'x') + "..."), Step::kDenied,
       json::Value(json::Object{{"error", json::Value(long_text)}})},
      {"timeout", nullptr, base::Fail(E::timed_out(1500ms)),
       err(ToolFailureKind::kTimeout, "tool timed out after 1.5s"), Step::kTimeout, json::Value()},
      {"denial", nullptr, data(denial, "no", true), err(ToolFailureKind::kDenied, "no"),
       Step::kDenied, denial},
      {"denial without reason", nullptr, data(bare_denial, "", true),
       err(ToolFailureKind::kDenied, "denied"), Step::kDenied, bare_denial},
      {"string denied is data", nullptr, data(not_denial, "x", false), ok(not_denial), Step::kOk,
       not_denial},
      {"at the limit", nullptr, data(exactly, "", false), ok(exactly), Step::kOk, exactly},
      {"error resolves for this tool", &resolving, data(json::Value(1), "", true), ok(json::Value(1)),
       Step::kOk, json::Value(1)},
      {"error, empty text", nullptr, data(json::Value(2), "", true),
       err(ToolFailureKind::kToolError, "tool reported an error", json::Value(2)), Step::kToolError,
       json::Value(2)},
      {"error, big value", nullptr, data(big_error, "bad", true),
       err(ToolFailureKind::kToolError, "bad",
           json::Value(cut_with_ellipsis(json::to_string(big_error), 16384))),
       Step::kToolError, big_error},
  };
  for (const Case& c : cases) {
    // The limit of 16 applies to values that resolve. The big error value passes through the same
    // call and is cut by its own, larger bound.
    NestedCallResult r = map_nested_result(c.tool, c.result, 16);
    EXPECT_EQ(r.outcome, c.outcome) << c.what;
    EXPECT_EQ(r.step, c.step) << c.what;
    EXPECT_EQ(r.recorded, c.recorded) << c.what;
  }
  // One byte over the limit.
  NestedCallResult over = map_nested_result(nullptr, data(json::Value(std::string(15, 'v')), "", false), 16);
  // 15 characters and two quotes make 17 bytes, and the message reports that size, not the
  // string's length.
  EXPECT_EQ(over.outcome, err(ToolFailureKind::kLimitExceeded, "result too large (17 bytes, limit 16)"));
  EXPECT_EQ(over.step, Step::kLimitExceeded);
  EXPECT_TRUE(over.recorded.is_null());
  // Even with a limit of 10 the failed call is not reported as too large. The attached value is a
  // string of 16384 bytes of JSON text plus the three dots.
  EXPECT_EQ(std::get<ToolErr>(map_nested_result(nullptr, data(big_error, "bad", true), 10).outcome.value)
                .result->as_string()
                .size(),
            16384u + 3);
}

}  // namespace
}  // namespace brelm::code_mode
