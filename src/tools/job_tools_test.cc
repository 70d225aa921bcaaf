/*
 * Drives the three job tools against an in-memory registry and checks both the JSON they answer
 * with and the text rendered from it. Test bodies are coroutines run by with_jobs, and jobs make
 * progress while a body awaits. The registry's clock is a manual timer, so a wait of ten minutes
 * takes no real time, but a test has to see the sleeper registered before it advances the clock.
 * Jobs belong to one of two fixed sessions or to none, which is how visibility is tested.
 */
#include "tools/job_tools.h"

#include <gtest/gtest.h>

#include "async/oneshot.h"
#include "tools/in_memory_job_registry.h"
#include "tools/test_support.h"

namespace brelm::tools {
namespace {

using namespace std::chrono_literals;
using json::Object;
using json::Value;
using testing::run;
using testing::until;

const base::Uuid kSessionS = *base::parse_uuid("11111111-1111-4111-8111-111111111111");
const base::Uuid kSessionT = *base::parse_uuid("22222222-2222-4222-8222-222222222222");

ToolContext in_session(std::optional<base::Uuid> id) {
  ToolContext c;
  c.session_id = id;
  return c;
}

// The lambda captures nothing on purpose: the closure is gone after the return statement, while
// the coroutine lives on in the registry. The job ends when it is stopped.
JobBody forever_body() {
  return []() -> JobBody {
    co_await async::testing::forever();
    co_return std::string();
  }();
}

// Members are initialised in the order of declaration: the registry needs the timer and the tools
// need the registry, so the order must stay.
struct JobToolsFixture : ::testing::Test {
  std::shared_ptr<async::ManualTimer> timer = std::make_shared<async::ManualTimer>();
  std::shared_ptr<InMemoryJobRegistry> jobs = std::make_shared<InMemoryJobRegistry>(timer);
  JobListTool list_tool{jobs};
  JobOutputTool output_tool{jobs};
  JobKillTool kill_tool{jobs};

  template <class F>
  void with_jobs(F body) {
    testing::run_with_jobs(*jobs, std::move(body));
  }
  asio::awaitable<JobId> spawn(JobBody body, std::optional<base::Uuid> owner,
                               std::string label) {
    std::optional<std::string> text;
    // The owner is stored as text and has to equal what the context's session_text() gives, or the
    // tools would not see the job. Without an owner it stays null, which is different from an
    // empty string.
    if (owner) text = owner->to_string();
    auto r = co_await jobs->spawn(JobKind::kBash, std::move(label), std::move(text),
                                  std::move(body));
    co_return r.value();
  }
  // Runs the tool; the output, or the error's display text as a string value.
  static asio::awaitable<ToolOutput> call(Tool& tool, Value args, ToolContext ctx) {
    // args and ctx are by-value parameters so that they live in this coroutine's frame: handle
    // takes references and may still use them after it has suspended.
    ToolResult r = co_await tool.handle(args, ctx);
    if (!r) co_return ToolOutput{Value("error: " + r.error().display()), true};
    co_return std::move(*r);
  }
};

TEST_F(JobToolsFixture, ListShowsTheCallingSessionsJobsOnly) {
  with_jobs([this]() -> asio::awaitable<void> {
    ToolOutput empty = co_await call(list_tool, Value(), in_session(kSessionS));
    EXPECT_EQ(empty.content.dump(), R"({"jobs":[]})");
    EXPECT_EQ(list_tool.render(Value(), empty), "(no background jobs)");

    JobId mine = co_await spawn(forever_body(), kSessionS, "build");
    // A job without an owner is visible to a session too, so two lines are expected below: this
    // one with an empty label and the session's own. The other session's job must not show.
    co_await spawn(forever_body(), std::nullopt, "");
    co_await spawn(forever_body(), kSessionT, "theirs");
    ToolOutput out = co_await call(list_tool, Value(), in_session(kSessionS));
    EXPECT_FALSE(out.is_error);
    std::vector<std::string> lines;
    std::string rendered = list_tool.render(Value(), out);
    // The comparison is <= so that a trailing newline in the rendering would give one more, empty
    // line and fail the count below.
    for (std::size_t start = 0; start <= rendered.size();) {
      std::size_t end = rendered.find('\n', start);
      if (end == std::string::npos) end = rendered.size();
      lines.push_back(rendered.substr(start, end - start));
      start = end + 1;
    }
    // The registry's order is arbitrary: the labelled job first.
    std::sort(lines.begin(), lines.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    EXPECT_EQ(lines.size(), 2u);
    // The ASSERT macros contain a plain return, which a coroutine does not allow, so the check
    // before indexing is written out.
    if (lines.size() != 2) co_return;
    // The ids have equal length, so the five letters of "build" make this the longer line and sort
    // it first.
    EXPECT_EQ(lines[0], mine.to_string() + " [Bash] Running -- build");
    EXPECT_TRUE(lines[1].ends_with(" [Bash] Running -- "));

    // A call outside any session sees no jobs.
    ToolOutput outside = co_await call(list_tool, Value(), ToolContext{});
    EXPECT_EQ(outside.content.dump(), R"({"jobs":[]})");
    // Content without a jobs array is dumped as JSON and not mistaken for an empty list.
    EXPECT_EQ(list_tool.render(Value(), ToolOutput{Value(3), false}), "3");
  });
}

TEST_F(JobToolsFixture, OutputReadsNewOutputThenTheResultOnce) {
  with_jobs([this]() -> asio::awaitable<void> {
    auto [release, gate] = async::oneshot_channel<std::string>();
    // The receiver is passed as a parameter and so moves into the coroutine's frame. The job stays
    // Running until the test sends its result.
    JobId id = co_await spawn(
        [](async::OneshotReceiver<std::string> rx) -> JobBody {
          std::optional<std::string> r = co_await rx.recv();
          co_return r.value_or("");
        }(std::move(gate)),
        kSessionS, "job");
    const Value args(Object{{"job_id", id.to_string()}});
    ToolOutput quiet = co_await call(output_tool, args, in_session(kSessionS));
    EXPECT_EQ(quiet.content.dump(), R"j({"output":"(no new output)","status":"Running"})j");
    EXPECT_EQ(output_tool.render(args, quiet), "(no new output)\n[status: Running]");

    // Taken while the job runs, since an ended job gives out no new tap. "partial" lacks a
    // newline, so the tool has to add one before the result.
    std::optional<JobOutputTap> tap = co_await jobs->output_tap(id);
    tap->append("partial");
    (void)release.send("result text");
    // Sending just makes the body ready to go on; the yields let it finish. The status is polled
    // with output because read would use up the text that the tool is to hand out next.
    for (;;) {
      std::optional<JobSnapshot> s = co_await jobs->output(id, std::nullopt);
      if (s->status != JobStatus::kRunning) break;
      co_await testing::yield();
    }
    ToolOutput first = co_await call(output_tool, args, in_session(kSessionS));
    EXPECT_EQ(first.content.dump(), R"({"output":"partial\nresult text","status":"Done"})");
    ToolOutput second = co_await call(output_tool, args, in_session(kSessionS));
    EXPECT_EQ(second.content.dump(), R"j({"output":"(no new output)","status":"Done"})j");

    // The ring keeps 100000 bytes, so one of these is lost. The tap taken earlier still writes
    // although the job is done.
    tap->append(std::string(100'001, 'x'));  // lost in part before it was read
    ToolOutput dropped = co_await call(output_tool, args, in_session(kSessionS));
    const std::string& text = dropped.content.find("output")->as_string();
    EXPECT_TRUE(text.ends_with(std::string(10, 'x') +
                               "\n[some output was dropped from memory; only the retained tail "
                               "is available]"));

    // The job exists and has ended, yet the other session gets the answer for an unknown id.
    ToolOutput theirs = co_await call(output_tool, args, in_session(kSessionT));
    EXPECT_EQ(theirs.content.dump(), R"({"found":false})");
    EXPECT_TRUE(theirs.is_error);
    EXPECT_EQ(output_tool.render(args, theirs), "job not found");
    ToolOutput outside = co_await call(output_tool, args, ToolContext{});
    EXPECT_EQ(outside.content.dump(), R"({"found":false})");
  });
  // Rendering touches no registry and so needs no running context. With neither output nor status
  // in the content both parts come out empty.
  EXPECT_EQ(output_tool.render(Value(), ToolOutput{Value(1), false}), "\n[status: ]");
}

TEST_F(JobToolsFixture, OutputWaitsAtMostTheCappedTimeOut) {
  with_jobs([this]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    JobId id = co_await spawn(forever_body(), kSessionS, "slow");
    // 900 s are asked for and capped to 600 s, so the call has to be still waiting after 599 s and
    // return one second later.
    const Value args(Object{{"job_id", id.to_string()}, {"wait", true}, {"timeout_ms", 900'000}});
    // Runs as a task of its own, since this coroutine has to move the clock while the call waits.
    auto call_task = async::spawn(ex, call(output_tool, args, in_session(kSessionS)));
    // Advancing before the sleep is registered would leave the full 600 s still ahead of it.
    co_await until([&] { return timer->sleepers() == 1; });
    timer->advance(599s);
    // Gives the call a turn in which it could finish too early; without it the next check would
    // prove little.
    co_await testing::yield();
    EXPECT_FALSE(call_task.is_finished());
    timer->advance(1s);
    auto out = co_await call_task.join();
    // Running out of time is no error: the read still happens and shows the job as Running.
    EXPECT_EQ(out.value().content.dump(), R"j({"output":"(no new output)","status":"Running"})j");
  });
}

TEST_F(JobToolsFixture, OutputBudgetFollowsTheWait) {
  struct Case {
    Value args;
    std::optional<Duration> budget;
  };
  // Time-outs of the wrong type fall back to 30 s, hence 30 + 10 = 40 s. 1500 ms gives 11.5 s, and
  // 0 leaves the 10 s margin. A wait that is not the boolean true gives no budget, and neither do
  // arguments that are not an object.
  const Case cases[] = {
      {Value(Object{{"wait", true}, {"timeout_ms", 900'000}}), 610s},
      {Value(Object{{"wait", true}}), 40s},
      {Value(Object{{"wait", true}, {"timeout_ms", -1}}), 40s},
      {Value(Object{{"wait", true}, {"timeout_ms", 2.5}}), 40s},
      {Value(Object{{"wait", true}, {"timeout_ms", "100"}}), 40s},
      {Value(Object{{"wait", true}, {"timeout_ms", 1500}}), 11500ms},
      {Value(Object{{"wait", true}, {"timeout_ms", 0}}), 10s},
      {Value(Object{{"wait", "true"}, {"timeout_ms", 1500}}), std::nullopt},
      {Value(Object{{"wait", false}}), std::nullopt},
      {Value(Object{}), std::nullopt},
      {Value("wait"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(output_tool.execution_budget(c.args), c.budget) << c.args.dump();
  EXPECT_EQ(list_tool.execution_budget(Value()), std::nullopt);
}

TEST_F(JobToolsFixture, BadJobIdsFailTheCall) {
  with_jobs([this]() -> asio::awaitable<void> {
    struct Case {
      Value args;
      std::string message;
    };
    const std::string not_an_id = " is no job id: use an id that job_list shows or a call returned";
    // The first three stop before parsing: a missing id, a number and arguments that are no object
    // count alike as no id. The last is shown with 64 of its 100 bytes.
    const Case cases[] = {
        {Value(Object{}), "job_id is required"},
        {Value(Object{{"job_id", 5}}), "job_id is required"},
        {Value("x"), "job_id is required"},
        {Value(Object{{"job_id", "not-a-uuid"}}), "job_id \"not-a-uuid\"" + not_an_id},
        {Value(Object{{"job_id", "J1"}}), "job_id \"J1\"" + not_an_id},
        {Value(Object{{"job_id", std::string(100, 'z')}}),
         "job_id \"" + std::string(64, 'z') + "\"..." + not_an_id},
    };
    for (const Case& c : cases) {
      // Both tools share the id check, so the message is the same and just the tool name in the
      // error differs. The casts give the list one element type, without which it could not be
      // deduced.
      for (Tool* tool : {static_cast<Tool*>(&output_tool), static_cast<Tool*>(&kill_tool)}) {
        // Called directly, because the fixture's call would flatten the error to text and lose its
        // kind and tool.
        ToolResult r = co_await tool->handle(c.args, in_session(kSessionS));
        EXPECT_FALSE(r.ok());
        if (r.ok()) continue;
        EXPECT_EQ(r.error().kind, ToolError::Kind::kFailed);
        EXPECT_EQ(r.error().tool, tool->name());
        EXPECT_EQ(r.error().message, c.message);
      }
    }
  });
}

TEST_F(JobToolsFixture, KillReportsKilledOrAlreadyFinished) {
  with_jobs([this]() -> asio::awaitable<void> {
    JobId running = co_await spawn(forever_body(), kSessionS, "r");
    // Any standard form of the id is accepted; answers use the plain form.
    const Value braced(Object{{"job_id", "{" + running.to_string() + "}"}, {"reason", "stop"}});
    ToolOutput killed = co_await call(kill_tool, braced, in_session(kSessionS));
    EXPECT_EQ(killed.content.dump(), R"({"killed":")" + running.to_string() + R"("})");
    EXPECT_FALSE(killed.is_error);
    EXPECT_EQ(kill_tool.render(braced, killed), "Killed job " + running.to_string());
    // The second kill finds the job already Killed and must not report it as already finished.
    ToolOutput again = co_await call(kill_tool, braced, in_session(kSessionS));
    EXPECT_EQ(again.content, killed.content);

    JobId done = co_await spawn([]() -> JobBody { co_return std::string("ok"); }(), kSessionS, "d");
    // The body ends without waiting for anything, but it still needs a turn to run. A kill that
    // came before that would find a running job.
    for (;;) {
      std::optional<JobSnapshot> s = co_await jobs->output(done, std::nullopt);
      if (s->status != JobStatus::kRunning) break;
      co_await testing::yield();
    }
    const Value args(Object{{"job_id", done.to_string()}});
    ToolOutput finished = co_await call(kill_tool, args, in_session(kSessionS));
    // found is true although the output is marked as an error; that sets this answer apart from
    // the one for an unknown job.
    EXPECT_EQ(finished.content.dump(), R"({"already_finished":true,"found":true,"status":"done"})");
    EXPECT_TRUE(finished.is_error);
    EXPECT_EQ(kill_tool.render(args, finished), "job already finished (status: done); nothing to kill");

    ToolOutput theirs = co_await call(kill_tool, args, in_session(kSessionT));
    EXPECT_EQ(kill_tool.render(args, theirs), "job not found");
  });
  EXPECT_EQ(kill_tool.render(Value(), ToolOutput{Value(Object{{"x", 1}}), false}), R"({"x":1})");
}

}  // namespace
}  // namespace brelm::tools
