// The delegation tools and ralph against real children: the in-process
// spawner running every child on the real turn engine over the scripted
// provider, file logs, and the real job registry and job tools.
#include <gtest/gtest.h>

#include <mutex>

#include "agent/test_support.h"
#include "agent_tools/ralph.h"
#include "agent_tools/round_report.h"
#include "agent_tools/subagent_tools.h"
#include "async/oneshot.h"
#include "async/task.h"
#include "async/timer.h"
#include "base/utf8.h"
#include "log/capture.h"
#include "persistence/session_log.h"
#include "subagents/deferred_spawner.h"
#include "subagents/test_support.h"
#include "tools/in_memory_job_registry.h"
#include "tools/job_tools.h"

namespace brelm::agent_tools {
namespace {

namespace asio = boost::asio;
namespace sl = session_log;
using subagents::test::eventually;
using subagents::test::Harness;
using subagents::test::Parent;
using subagents::test::records_of;
using subagents::test::ScriptedReply;
using Strings = std::vector<std::string>;

// Takes the parsed value without a check, so it is meant for literals known to be valid JSON.
json::Value js(std::string_view text) { return json::Value::parse(text).value(); }

// Every start and end a job reports, one line each.
class RecordingJobSink final : public tools::JobStatusSink {
 public:
  void on_started(std::string_view, std::string_view job, std::string_view kind,
                  std::string_view label) override {
    // One lock covers both pushes, so lines_[i] and jobs_[i] always belong to the same report. The
    // stress test relies on that to group lines by job.
    std::lock_guard lock(mu_);
    lines_.push_back("started " + std::string(kind) + " " + std::string(label));
    jobs_.emplace_back(job);
  }
  void on_finished(std::string_view, std::string_view job, tools::JobStatus status,
                   std::optional<tools::JobText> text, bool waited) override {
    std::lock_guard lock(mu_);
    // A report without text still has the space after the status, as in "finished Done ", so tests
    // can compare up to and including that space whatever the text is.
    lines_.push_back("finished " + std::string(tools::job_status_name(status)) + " " +
                     (text ? std::string(**text) : std::string()) + (waited ? " (waited)" : ""));
    jobs_.emplace_back(job);
  }
  // Returns a copy made under the lock, so tests can poll while jobs report from other threads.
  // lines() and jobs() lock separately; their indexes match up only once no more reports are
  // arriving.
  Strings lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The job id of each report, in order.
  Strings jobs() const {
    std::lock_guard lock(mu_);
    return jobs_;
  }

 private:
  mutable std::mutex mu_;
  Strings lines_;
  Strings jobs_;
};

// What one call gave.
struct Got {
  json::Value content;
  // True for a failed call and also for a result that the tool itself marks as an error. Only in
  // the first case is `error` set, with the content left null and the rendered text empty.
  bool is_error = false;
  std::optional<std::string> error;  // ToolError::display()
  std::string rendered;
};

// The arguments and the context are taken by value, so they live in the coroutine's frame across
// the await. The tool is only referred to and must outlive the call.
asio::awaitable<Got> call(tools::Tool& tool, json::Value arguments, tools::ToolContext context) {
  tools::ToolResult r = co_await tool.handle(arguments, context);
  if (!r) co_return Got{json::Value(), true, r.error().display(), {}};
  std::string rendered = tool.render(arguments, *r);
  co_return Got{r->content, r->is_error, std::nullopt, std::move(rendered)};
}

asio::awaitable<Got> call(tools::Tool& tool, const char* arguments, tools::ToolContext context) {
  json::Value parsed = js(arguments);
  Got got = co_await call(tool, std::move(parsed), std::move(context));
  co_return got;
}

// Starts a call that the test ends from outside; its result lands in `out`.
async::JoinHandle<void> start_call(const asio::any_io_executor& ex, tools::Tool& tool,
                                   const char* arguments, tools::ToolContext context,
                                   std::optional<Got>& out) {
  // The lambda captures nothing: a coroutine does not keep its closure alive, and this one is gone
  // at the end of the statement. Parameters are stored in the frame instead. `tool`, `arguments`
  // and `out` still refer to the caller's objects, so the caller must keep them until the handle
  // is joined.
  return async::spawn(ex, [](tools::Tool& tool, const char* arguments, tools::ToolContext context,
                             std::optional<Got>& out) -> asio::awaitable<void> {
    Got r = co_await call(tool, arguments, std::move(context));
    // Written as the last step, so an empty `out` after the join means that the call never
    // returned.
    out = std::move(r);
  }(tool, arguments, std::move(context), out));
}

// job_output's arguments that wait for the job's end.
json::Value waiting_for(const std::string& job) {
  return json::Value(json::Object{{"job_id", json::Value(job)},
                                  {"wait", json::Value(true)},
                                  {"timeout_ms", json::Value(60000)}});
}

// A missing member and one that is not a string both give "". Comparing with a non-empty text
// therefore also checks that the member exists and has the right type.
std::string member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

// Gives the names in the object's own iteration order, so the expected lists must follow it.
// Anything but an object, such as the null content of a failed call, gives an empty list.
Strings keys_of(const json::Value& v) {
  Strings out;
  if (const json::Object* o = v.if_object()) {
    for (const auto& [k, _] : *o) out.push_back(k);
  }
  return out;
}

std::size_t turns_ended(const persistence::SessionLogStore& log) {
  return records_of<sl::TurnEnd>(log).size();
}

// The tests read this as the number of children recorded for a parent: an unchanged count after a
// call means no child was entered.
std::size_t catalog_size(const persistence::SessionLogStore& log) {
  return records_of<sl::SubagentCatalog>(log).size();
}

// The subagent tools over the harness's spawner, a job registry and a
// recording status sink; the settlements of background children reach
// idle parents as turns, which get plain answers.
struct Delegation {
  log::ScopedCapture capture{"warn"};  // outlives the harness's threads
  Harness h;
  std::shared_ptr<tools::JobRegistry> jobs = tools::InMemoryJobRegistry::arc();
  std::shared_ptr<RecordingJobSink> sink = std::make_shared<RecordingJobSink>();

  Delegation() {
    // Answers are picked by a text found in the request. These eight serve the turns that a
    // background child's settlement starts in its parent; a test with more children has to queue
    // more.
    for (int i = 0; i < 8; ++i) h.answer("Background subagent", ScriptedReply().text("noted"));
  }

  tools::ToolContext context_of(const Parent& p) const {
    tools::ToolContext c;
    // Dereferences the parse result, so the parent's id must be a valid UUID.
    c.session_id = *base::parse_uuid(p.id);
    c.job_sink = sink;
    return c;
  }
  asio::awaitable<bool> sink_has(std::size_t n) {
    // Waits for at least n reports. Reports come from other threads, possibly after the tool call
    // has returned, so tests wait here before reading the lines.
    std::function<bool()> enough = [this, n] { return sink->lines().size() >= n; };
    co_return co_await eventually(std::move(enough));
  }
  // The child the parent's catalog names last, once it streams `text`.
  asio::awaitable<std::optional<std::string>> streaming_child(const Parent& p, std::string text) {
    std::optional<std::string> child;
    std::function<bool()> streaming = [&] {
      // Looked up again on each poll, since the child may not be in the catalog yet when the wait
      // begins. `child` then holds whatever the last poll found.
      child = Harness::last_child_of(*p.log);
      if (!child) return false;
      auto snap = h.actors.get_stream_snapshot(*child);
      return snap && snap->text == text;
    };
    const bool seen = co_await eventually(std::move(streaming));
    // A child that was found but never showed exactly `text` counts as none, so callers can take a
    // result to mean that the turn is in flight.
    co_return seen ? child : std::nullopt;
  }
  asio::awaitable<bool> interrupted(const std::string& child) {
    auto log = h.actors.get_log(child);
    if (!log) co_return false;
    // The log is captured by value, which keeps it usable for as long as the polling runs. Only
    // the last turn end counts: an earlier interrupted turn followed by a completed one does not
    // pass.
    std::function<bool()> ended = [log] {
      auto ends = records_of<sl::TurnEnd>(*log);
      return !ends.empty() && ends.back().reason == "interrupted";
    };
    co_return co_await eventually(std::move(ended));
  }
};

// Brings its own finish reason and closing [DONE], so the reply that uses it is marked
// unfinished().
const std::string kContentFilter =
    "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"content_filter\"}]}\n\n"
    "data: [DONE]\n\n";

// ---- waited delegation ----------------------------------------------------------------------

TEST(SubagentTool, AWaitedCallAnswersWithTheChildsResultAndWhyItEnded) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string result;  // a prefix of the result
    std::string stop_reason;
    bool is_error;
  };
  // Only the failed turn is flagged as an error. Running out of tokens or being refused still
  // gives a usable answer, and the caller learns of it from stop_reason.
  const Case cases[] = {
      {"completed", ScriptedReply().text("all ").text("done"), "all done", "completed", false},
      {"max-tokens", ScriptedReply().text("cut sh").finish(ScriptedReply::End::kLength), "cut sh",
       "max-tokens", false},
      {"refusal", ScriptedReply().text("no").raw_event(kContentFilter).unfinished(),
       "subagent output was blocked by the provider", "refusal", false},
      {"error", ScriptedReply::http_error(400, "{\"error\":{\"message\":\"bad request\"}}"),
       "subagent turn failed: ", "error", true},
  };
  Delegation d;
  d.h.run([](Delegation& d, const Case* cases, std::size_t n) -> asio::awaitable<void> {
    Parent p = co_await d.h.parent();
    const tools::ToolContext ctx = d.context_of(p);
    // Waiting by default, or asked to wait in the continuable mode.
    SubagentTool waits(d.h.spawner, tools::DelegationModes{false, false}, d.jobs);
    SubagentTool asked(d.h.spawner, tools::DelegationModes{true, true}, d.jobs);
    for (std::size_t i = 0; i < n; ++i) {
      const Case& c = cases[i];
      // The case name makes each prompt unique, so a scripted reply cannot be taken by another
      // case's child.
      const std::string task = std::string("waited task ") + c.name;
      d.h.answer(task, c.reply);
      json::Value args(json::Object{{"prompt", json::Value(task)}});
      // Cases 1 and 3 use `asked`, which runs children in the background when the flag is left
      // out, so they must pass false to wait. Cases 0 and 2 leave it out and rely on the default
      // of `waits`.
      if (i % 2 == 1) args.as_object().insert_or_assign("run_in_background", json::Value(false));
      SubagentTool& tool = i % 2 == 0 ? waits : asked;
      Got r = co_await call(tool, std::move(args), ctx);
      EXPECT_EQ(r.error, std::nullopt) << c.name;
      // No agent_id or job_id: a waited call hands back nothing to follow up on.
      EXPECT_EQ(keys_of(r.content), (Strings{"result", "stop_reason"})) << c.name;
      EXPECT_EQ(member(r.content, "stop_reason"), c.stop_reason) << c.name;
      // Compared as a prefix because the failure text goes on with details after the part listed
      // in the case.
      EXPECT_EQ(member(r.content, "result").substr(0, c.result.size()), c.result) << c.name;
      EXPECT_EQ(r.rendered, member(r.content, "result")) << c.name;
      EXPECT_EQ(r.is_error, c.is_error) << c.name;
    }
    EXPECT_EQ(catalog_size(*p.log), n);
    // A waited child runs without a job, so the sink must stay silent even though a registry was
    // supplied.
    EXPECT_TRUE(d.sink->lines().empty());
  }(d, cases, std::size(cases)));
}

TEST(SubagentTool, AnInterruptedChildAnswersAborted) {
  Delegation d;
  d.h.run([](Delegation& d) -> asio::awaitable<void> {
    Parent p = co_await d.h.parent();
    // The reply stalls after its first text, so the child cannot finish by itself and only the
    // interrupt can end the waiting call.
    d.h.answer("long task", ScriptedReply().text("working").stall());
    SubagentTool subagent(d.h.spawner, tools::DelegationModes{false, false}, d.jobs);
    InterruptAgentTool interrupt(d.h.spawner);
    const auto ex = co_await asio::this_coro::executor;
    std::optional<Got> waited;
    const tools::ToolContext ctx = d.context_of(p);
    auto task = start_call(ex, subagent, R"({"prompt":"long task"})", ctx, waited);
    // Waiting for the text makes sure the child's turn is running; an interrupt sent straight
    // after start_call could come before there was a child to name.
    std::optional<std::string> child = co_await d.streaming_child(p, "working");
    EXPECT_TRUE(child);
    if (!child) co_return;
    json::Value target(json::Object{{"agent_id", json::Value(*child)}});
    Got accepted = co_await call(interrupt, target, ctx);
    // The tool confirms only that the request was accepted. That the child really stopped is seen
    // from the waiting call, which is joined next.
    EXPECT_EQ(accepted.content.dump(), R"({"accepted":true,"agent_id":")" + *child + "\"}");
    EXPECT_EQ(accepted.rendered, "interrupt requested for agent " + *child);
    (void)co_await task.join();
    EXPECT_TRUE(waited);
    if (!waited) co_return;
    // The tool's word for this ending is "aborted", while the child's log records "interrupted".
    // It is not an error either, since the stop was asked for.
    EXPECT_EQ(member(waited->content, "stop_reason"), "aborted");
    EXPECT_FALSE(waited->is_error);
  }(d));
}

// The fork's child starts from the conversation's completed turns: the
// turn engine hands them over in the step that calls subagent_fork.
TEST(SubagentForkTool, TheChildsFirstRequestBeginsWithTheParentsConversationSoFar) {
  Delegation d;
  // Registered with the turn engine rather than called directly as in the other tests: the
  // conversation to fork from is supplied by the engine while it runs a step.
  auto disposer = d.h.turn->tools.register_tool(std::make_shared<SubagentForkTool>(d.h.spawner, tools::DelegationModes{}, d.jobs));
  d.h.run([](Delegation& d) -> asio::awaitable<void> {
    Parent p = co_await d.h.parent();
    // The four answers follow the path of the test: the parent's first turn, the step that calls
    // the fork, the child's own request, and the parent's next step, which is recognized by the
    // child's result inside it.
    d.h.answer("first question", ScriptedReply().text("first answer"));
    d.h.answer("please fork",
               ScriptedReply().tool_call(
                   "f1", "subagent_fork", {R"({"prompt":"forked task","run_in_background":false})"}));
    d.h.answer("forked task", ScriptedReply().text("fork done"));
    d.h.answer("fork done", ScriptedReply().text("parent done"));
    for (const char* text : {"first question", "please fork"}) {
      std::vector<protocol::Message> prompt;
      prompt.push_back(protocol::Message::create(
          protocol::Role::kUser, {protocol::message::ContentBlock::text(text)}));
      protocol::op::Op submit{protocol::op::Submit{std::move(prompt), std::nullopt, std::nullopt}};
      // Counted before the send: the turn may end before the send returns.
      const std::size_t before = turns_ended(*p.log);
      (void)co_await p.h.op_tx.send(std::move(submit));
      // The log already holds the ends of earlier turns, so the wait is for a count above the one
      // taken before sending. Without it the second prompt could be checked against the first
      // turn's end.
      std::function<bool()> ended = [&] { return turns_ended(*p.log) > before; };
      const bool ok1 = co_await eventually(std::move(ended));
      EXPECT_TRUE(ok1) << text;
    }
  }(d));
  std::optional<std::string> child_body;
  for (const std::string& body : d.h.step_bodies()) {
    // "forked task" alone is not enough: the parent's follow-up step also has it, in the arguments
    // of its tool call. That step carries the result "fork done" as well, which the child's
    // request cannot contain yet.
    if (body.find("forked task") != std::string::npos && body.find("fork done") == std::string::npos) {
      child_body = body;
    }
  }
  ASSERT_TRUE(child_body);
  const std::size_t question = child_body->find("first question");
  const std::size_t answer = child_body->find("first answer");
  const std::size_t asked = child_body->find("please fork");  // the running turn's prompt
  const std::size_t task = child_body->find("forked task");
  EXPECT_LT(question, answer);
  EXPECT_LT(answer, asked);
  EXPECT_LT(asked, task);
  // find gives npos, the largest size_t, when a text is missing. The chain of less-than checks
  // fails if any of the first three is missing, but a missing last one would pass, so it is tested
  // by itself.
  EXPECT_NE(task, std::string::npos);
  // Not the call that made it: the child is not told of a call still open.
  EXPECT_EQ(child_body->find("\"f1\""), std::string::npos);
  // The last request is the parent's step after the fork, which shows that the child's answer came
  // back as the tool's result.
  EXPECT_NE(d.h.step_bodies().back().find("fork done"), std::string::npos);
}

// ---- continuable background -----------------------------------------------------------------

TEST(SubagentTool, AContinuableBackgroundChildIsTrackedByAJobUntilItsTurnEnds) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string status;
    std::string text;  // a prefix of the job's text
  };
  const Case cases[] = {
      {"answers", ScriptedReply().text("report ready"), "Done", "report ready"},
      {"fails", ScriptedReply::http_error(400, "{\"error\":{\"message\":\"bad request\"}}"), "Failed",
       "subagent turn failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Delegation d;
    d.h.run([](Delegation& d, const Case& c) -> asio::awaitable<void> {
      Parent p = co_await d.h.parent();
      d.h.answer("report task", c.reply);
      SubagentTool subagent(d.h.spawner, tools::DelegationModes{true, true}, d.jobs);
      tools::JobOutputTool output(d.jobs);
      const tools::ToolContext ctx = d.context_of(p);
      // run_in_background is left out: in this mode the call goes to the background by default.
      Got r = co_await call(subagent, R"({"prompt":"report task","description":"reporter"})", ctx);
      EXPECT_EQ(keys_of(r.content), (Strings{"agent_id", "job_id", "result", "stop_reason"}));
      const std::string child = member(r.content, "agent_id");
      const std::string job = member(r.content, "job_id");
      EXPECT_EQ(member(r.content, "result"), "Subagent spawned: " + child + " (running in background)");
      EXPECT_EQ(r.rendered, member(r.content, "result"));
      // Describes the spawning, which succeeded, and not the child's turn. It therefore reads
      // "completed" in the failing case too; how the child ended shows only in the job.
      EXPECT_EQ(member(r.content, "stop_reason"), "completed");
      EXPECT_FALSE(r.is_error);

      // The tool is told to wait, so the status it returns is the final one and no polling is
      // needed here.
      Got out = co_await call(output, waiting_for(job), ctx);
      EXPECT_EQ(member(out.content, "status"), c.status);
      EXPECT_EQ(member(out.content, "output").substr(0, c.text.size()), c.text);
      auto listed = co_await d.jobs->list(p.id);
      EXPECT_EQ(listed.size(), 1u);
      if (!listed.empty()) {
        // The registry's label has the kind in front, while the sink gets kind and label as
        // separate arguments; hence "subagent: reporter" here and "started subagent reporter"
        // below.
        EXPECT_EQ(listed[0].label, "subagent: reporter");
        EXPECT_EQ(listed[0].kind, tools::JobKind::kSubagent);
      }
      const bool ok2 = co_await d.sink_has(2);
      EXPECT_TRUE(ok2);
      const Strings lines = d.sink->lines();
      EXPECT_EQ(lines[0], "started subagent reporter");
      // "finished " is 9 characters and the space after the status one more, so for Done the first
      // 14 characters are compared. Including the space rules out a longer status with the same
      // beginning.
      EXPECT_EQ(lines[1].substr(0, 10 + c.status.size()), "finished " + c.status + " ");
      EXPECT_EQ(d.sink->jobs(), (Strings{job, job}));
    }(d, c));
  }
}

TEST(SubagentTool, KillingAContinuableJobInterruptsItsChildAndReportsKilled) {
  Delegation d;
  d.h.run([](Delegation& d) -> asio::awaitable<void> {
    Parent p = co_await d.h.parent();
    d.h.answer("endless task", ScriptedReply().text("busy").stall());
    SubagentTool subagent(d.h.spawner, tools::DelegationModes{true, true}, d.jobs);
    tools::JobKillTool kill(d.jobs);
    const tools::ToolContext ctx = d.context_of(p);
    Got r = co_await call(subagent, R"({"prompt":"endless task","description":""})", ctx);
    const std::string child = member(r.content, "agent_id");
    const std::string job = member(r.content, "job_id");
    std::optional<std::string> streaming = co_await d.streaming_child(p, "busy");
    // Compares an optional with a string, so this fails both when no child started streaming and
    // when the catalog names another child than the tool did.
    EXPECT_EQ(streaming, child);
    const json::Value kill_args(json::Object{{"job_id", json::Value(job)}});
    Got killed = co_await call(kill, kill_args, ctx);
    EXPECT_EQ(killed.rendered, "Killed job " + job);
    // Killing the job must also end the child's turn. The interrupt takes effect in the child's
    // own session, so its log is polled rather than read once.
    const bool ok3 = co_await d.interrupted(child);
    EXPECT_TRUE(ok3);
    const bool ok4 = co_await d.sink_has(2);
    EXPECT_TRUE(ok4);
    // An empty description labels the job with the kind alone.
    EXPECT_EQ(d.sink->lines(),
              (Strings{"started subagent ",
                       "finished Killed (subagent job killed \u2014 child interrupted)"}));
    auto listed = co_await d.jobs->list(p.id);
    EXPECT_EQ(listed.size(), 1u);
    if (!listed.empty()) {
      EXPECT_EQ(listed[0].label, "subagent: ");
    }
    // The child's session stays, and can be continued.
    EXPECT_TRUE(d.h.actors.contains(child));
    // Killing it again reports nothing more.
    Got again = co_await call(kill, kill_args, ctx);
    // A kill that comes after the job's end is accepted without an error, and the sink still has
    // just the one start and the one end.
    EXPECT_EQ(again.error, std::nullopt);
    EXPECT_EQ(d.sink->lines().size(), 2u);
  }(d));
}

// With ten jobs of the session running, the registry refuses the next one.
TEST(SubagentTool, AJobTheRegistryRefusesLeavesAContinuableChildUntrackedAndStopsAOneShotOne) {
  Delegation d;
  d.h.run([](Delegation& d) -> asio::awaitable<void> {
    Parent p = co_await d.h.parent();
    // The bodies wait on the matching receivers, so the senders are kept here to hold the jobs
    // open. Letting one go would end its job and free a slot.
    std::vector<async::OneshotSender<std::string>> holds;
    for (std::size_t i = 0; i < tools::kMaxRunningJobsPerSession; ++i) {
      auto [tx, rx] = async::oneshot_channel<std::string>();
      holds.push_back(std::move(tx));
      auto body = [](async::OneshotReceiver<std::string> rx) -> tools::JobBody {
        std::optional<std::string> got = co_await rx.recv();
        co_return got.value_or("");
      }(std::move(rx));
      (void)co_await d.jobs->spawn(tools::JobKind::kBash, "hold", p.id, std::move(body));
    }
    // The same wording is expected twice: as a field of the logged warning and inside the tool's
    // error. The "10" is written out, so it has to follow kMaxRunningJobsPerSession if that
    // changes.
    const std::string refusal =
        "background job limit reached for this session \u2014 wait for a job to finish or kill "
        "one (10 active)";

    d.h.answer("untracked task", ScriptedReply().text("untracked done"));
    SubagentTool continuable(d.h.spawner, tools::DelegationModes{true, true}, d.jobs);
    const tools::ToolContext ctx = d.context_of(p);
    Got r = co_await call(continuable, R"({"prompt":"untracked task"})", ctx);
    // The call succeeds without a job_id, which is how the caller can tell that the child is not
    // tracked. The reason appears only in the captured warning.
    EXPECT_EQ(keys_of(r.content), (Strings{"agent_id", "result", "stop_reason"}));
    bool warned = false;
    for (const auto& e : d.capture.events()) {
      if (e.message == "background job limit reached \u2014 subagent runs untracked") {
        warned = e.field("error") == refusal;
      }
    }
    EXPECT_TRUE(warned);
    // The child still answers, through the settlement of its turn.
    std::function<bool()> settled = [&] { return !Harness::settlements(*p.log).empty(); };
    const bool ok5 = co_await eventually(std::move(settled));
    EXPECT_TRUE(ok5);

    // Counted after the continuable child, so that the comparison below is about the one-shot call
    // alone.
    const std::size_t children = catalog_size(*p.log);
    SubagentForkTool one_shot(d.h.spawner, tools::DelegationModes{false, false}, d.jobs);
    Got refused = co_await call(one_shot, R"({"prompt":"never started","run_in_background":true})", ctx);
    EXPECT_EQ(refused.error, "tool error (subagent_fork): " + refusal);
    // The refusal leaves no catalog entry behind. For a one-shot child the job is the only way to
    // its result, so it must not run without one.
    EXPECT_EQ(catalog_size(*p.log), children);
    // The holding jobs were spawned on the registry directly, without a context that carries the
    // sink, so they report nothing here.
    EXPECT_TRUE(d.sink->lines().empty());
    (void)co_await d.jobs->kill_all(std::chrono::seconds(5));
  }(d));
  // Checked once the run is over and against the requests themselves, so a child started late
  // would be noticed too.
  for (const std::string& body : d.h.step_bodies()) {
    EXPECT_EQ(body.find("never started"), std::string::npos);
  }
}

// ---- one-shot background --------------------------------------------------------------------

TEST(SubagentTool, AOneShotBackgroundCallReturnsAJobThatIsTheChildsWholeRun) {
  // The prompt is 5 ASCII characters and 100 two-byte ones. Its first 80 characters are those 5
  // and 75 more, which is 155 bytes, so a label cut by bytes instead of characters would not
  // match.
  std::string long_prompt = "long ";
  std::string label = long_prompt;
  for (int i = 0; i < 100; ++i) long_prompt += "\u00e9";
  for (int i = 0; i < 75; ++i) label += "\u00e9";  // 80 characters
  struct Case {
    const char* name;
    bool fork;
    std::string prompt;
    std::optional<std::string> description;
    ScriptedReply reply;
    std::string status;
    std::string kind;
    std::string label;
  };
  const Case cases[] = {
      {"spawn, labelled by the prompt's first 80 characters", false, long_prompt, std::nullopt,
       ScriptedReply().text("oneshot done"), "Done", "subagent-one-shot", label},
      {"fork, max-tokens fails the job", true, "forked oneshot", "fork job",
       ScriptedReply().text("cut").finish(ScriptedReply::End::kLength), "Failed",
       "subagent-fork-one-shot", "fork job"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Delegation d;
    d.h.run([](Delegation& d, const Case& c) -> asio::awaitable<void> {
      Parent p = co_await d.h.parent();
      d.h.answer(c.prompt, c.reply);
      SubagentTool spawn(d.h.spawner, tools::DelegationModes{false, false}, d.jobs);
      SubagentForkTool fork(d.h.spawner, tools::DelegationModes{false, false}, d.jobs);
      tools::JobOutputTool output(d.jobs);
      const tools::ToolContext ctx = d.context_of(p);
      json::Value args(json::Object{{"prompt", json::Value(c.prompt)},
                                    {"run_in_background", json::Value(true)}});
      if (c.description) args.as_object().insert_or_assign("description", json::Value(*c.description));
      // The cast gives both branches a common type: the two tools are different classes, and the
      // conditional operator would not convert either of them to the base by itself.
      tools::Tool& tool = c.fork ? static_cast<tools::Tool&>(fork) : spawn;
      Got r = co_await call(tool, args, ctx);
      // No agent_id, unlike a continuable child: the job is the only handle to a one-shot run.
      EXPECT_EQ(keys_of(r.content), (Strings{"background", "job_id"}));
      const std::string job = member(r.content, "job_id");
      EXPECT_EQ(r.content.find("background")->as_bool(), true);
      EXPECT_EQ(r.rendered, "Background job started: " + job);
      EXPECT_FALSE(r.is_error);

      Got out = co_await call(output, waiting_for(job), ctx);
      // Reaching the token limit makes a one-shot job end as Failed, although the same ending in a
      // waited call is not flagged as an error.
      EXPECT_EQ(member(out.content, "status"), c.status);
      const bool reported = co_await d.sink_has(2);
      EXPECT_TRUE(reported);
      const Strings lines = d.sink->lines();
      EXPECT_EQ(lines[0], "started " + c.kind + " " + c.label);
      EXPECT_EQ(lines[1].substr(0, 10 + c.status.size()), "finished " + c.status + " ");
      auto listed = co_await d.jobs->list(p.id);
      EXPECT_EQ(listed.size(), 1u);
      if (!listed.empty()) {
        EXPECT_EQ(listed[0].label, c.label);
        // Counts characters and not bytes: "fork job" has 8, and the label cut from the prompt has
        // exactly 80.
        EXPECT_EQ(base::count_scalars(listed[0].label), c.fork ? 8u : 80u);
      }
    }(d, c));
  }
}

TEST(SubagentTool, AOneShotBackgroundCallWithoutAJobRegistryStartsNoChild) {
  Delegation d;
  d.h.run([](Delegation& d) -> asio::awaitable<void> {
    Parent p = co_await d.h.parent();
    // The null registry stands for a composition without jobs. The call must be refused before
    // anything starts, which the empty catalog and the absence of any request confirm.
    SubagentTool subagent(d.h.spawner, tools::DelegationModes{false, false}, nullptr);
    const tools::ToolContext ctx = d.context_of(p);
    Got r = co_await call(subagent, R"({"prompt":"orphan task","run_in_background":true})", ctx);
    EXPECT_EQ(r.error,
              "tool error (subagent): background subagent requires a JobRegistry -- not wired in "
              "this composition");
    EXPECT_EQ(catalog_size(*p.log), 0u);
  }(d));
  EXPECT_TRUE(d.h.step_bodies().empty());
}

// ---- listing, messages and interrupts -------------------------------------------------------

TEST(AgentManagement, ListsSendsAndInterruptsThroughTheSpawnersRules) {
  Delegation d;
  config::Config deeper = d.h.config();
  // Two levels are needed: alpha is a child at depth 1 and beta, spawned under alpha, is at depth
  // 2.
  deeper.subagent.max_depth = 2;
  d.h.spawner->set_config(deeper);
  d.h.run([](Delegation& d) -> asio::awaitable<void> {
    Parent p = co_await d.h.parent();
    d.h.answer("alpha task", ScriptedReply().text("alpha idle"));
    d.h.answer("beta task", ScriptedReply().text("beta idle"));
    d.h.answer("a message for alpha", ScriptedReply().text("alpha again"));
    SubagentTool subagent(d.h.spawner, tools::DelegationModes{true, true}, d.jobs);
    ListAgentsTool list(d.h.spawner);
    SendMessageTool send(d.h.spawner);
    InterruptAgentTool interrupt(d.h.spawner);
    const tools::ToolContext ctx = d.context_of(p);
    const tools::ToolContext none;
    Got spawned = co_await call(subagent, R"({"prompt":"alpha task","description":"alpha"})", ctx);
    const std::string alpha = member(spawned.content, "agent_id");
    // Goes to the spawner directly, because a tool call with this context would make the parent
    // session, not alpha, the owner of beta.
    auto beta_spawned = co_await d.h.spawner->spawn("beta task", "beta", true, alpha);
    EXPECT_TRUE(beta_spawned.ok()) << (beta_spawned.ok() ? "" : beta_spawned.error());
    if (!beta_spawned.ok()) co_return;
    const std::string beta = *beta_spawned->agent_id;

    struct Listing {
      const char* scope;
      std::string want_scope;
      Strings ids;
    };
    // Only the exact lower-case word selects the whole tree; "Descendants" and the number 3 fall
    // back to direct children. The ids are random, so the expected order of the two rows is worked
    // out by comparing them.
    const Listing listings[] = {
        {R"({"scope":"Descendants"})", "children", {alpha}},
        {R"({"scope":3})", "children", {alpha}},
        {R"({"scope":"descendants"})", "descendants", alpha < beta ? Strings{alpha, beta} : Strings{beta, alpha}},
    };
    for (const Listing& l : listings) {
      Got r = co_await call(list, l.scope, ctx);
      EXPECT_EQ(member(r.content, "scope"), l.want_scope) << l.scope;
      Strings ids;
      Strings lines;
      for (const json::Value& row : r.content.find("agents")->as_array()) {
        const std::string id = member(row, "id");
        ids.push_back(id);
        const bool deep = id == beta;
        EXPECT_EQ(member(row, "label"), deep ? "beta" : "alpha");
        EXPECT_EQ(member(row, "mode"), "continuable");
        EXPECT_EQ(member(row, "parent"), deep ? alpha : p.id);
        EXPECT_EQ(row.find("depth")->as_u64(), deep ? 2u : 1u);
        // The status is copied from the row instead of being fixed, since a child may still be
        // running or already idle when it is listed.
        std::string line = id + " [" + member(row, "status") + "] [continuable]";
        // The rows carry parent and depth in both scopes, but the rendered text shows them only
        // for descendants, where they can differ from row to row.
        if (l.want_scope == "descendants") line += " parent=" + member(row, "parent") + " depth=" + (deep ? "2" : "1");
        lines.push_back(line + " \u2014 " + (deep ? "beta" : "alpha"));
      }
      EXPECT_EQ(ids, l.ids) << l.scope;
      std::string joined;
      for (const std::string& line : lines) joined += (joined.empty() ? "" : "\n") + line;
      EXPECT_EQ(r.rendered, joined) << l.scope;
    }

    const json::Value message(json::Object{{"agent_id", json::Value(alpha)},
                                           {"message", json::Value("a message for alpha")}});
    Got sent = co_await call(send, message, ctx);
    EXPECT_EQ(sent.content.dump(), R"({"agent_id":")" + alpha + R"(","delivered":true})");
    EXPECT_EQ(sent.rendered, "message delivered to agent " + alpha);

    // Refusals and lookups come back as the spawner words them.
    const std::string stranger = base::Uuid::new_v4().to_string();
    struct Refusal {
      tools::Tool* tool;
      json::Value arguments;
      bool with_session;
      std::string error;
    };
    // The parent session is beta's grandparent, which is not enough to send it messages. The last
    // case has no session at all, so it is turned down for lack of a caller.
    const Refusal refusals[] = {
        {&send, json::Value(json::Object{{"agent_id", json::Value(stranger)}, {"message", json::Value("hi")}}),
         true, "tool error (send_message): agent " + stranger + " not found"},
        {&send, json::Value(json::Object{{"agent_id", json::Value(beta)}, {"message", json::Value("hi")}}),
         true,
         "tool error (send_message): UNAUTHORIZED: only the direct parent of agent " + beta +
             " may send messages (caller is not the parent)"},
        {&interrupt, json::Value(json::Object{{"agent_id", json::Value(beta)}}), false,
         "tool error (interrupt_agent): UNAUTHORIZED: interrupt_agent requires a known caller "
         "session (agent " + beta + ")"},
    };
    for (const Refusal& r : refusals) {
      const tools::ToolContext& context = r.with_session ? ctx : none;
      Got got = co_await call(*r.tool, r.arguments, context);
      EXPECT_EQ(got.error, r.error);
    }
    // Without a session there is nobody whose children could be listed; this gives an empty list
    // and not an error, unlike the interrupt above.
    Got nobody = co_await call(list, "{}", none);
    EXPECT_EQ(nobody.content.dump(), R"({"agents":[],"scope":"children"})");
    EXPECT_EQ(nobody.rendered, "(no subagents)");
    (void)co_await d.jobs->kill_all(std::chrono::seconds(5));
  }(d));
}

// ---- ralph ----------------------------------------------------------------------------------

std::string report_json(RoundStatus status, std::string summary, Strings evidence, Strings next) {
  RoundReport r;
  r.status = status;
  r.summary = std::move(summary);
  r.evidence = std::move(evidence);
  r.next_steps = std::move(next);
  // Uses compact_text so that the string a worker answers with is also, character for character,
  // the handoff looked for in the next round's request.
  return compact_text(r);
}

// How a text appears inside a request body: as a JSON string's content.
std::string in_body(std::string_view text) {
  // Dumping escapes quotes and line breaks the way the request body does, turning a line break
  // into a backslash and an n. The first and last characters are the surrounding quotes and are
  // cut off, since the text sits in the middle of a longer string there.
  const std::string quoted = json::Value(std::string(text)).dump();
  return quoted.substr(1, quoted.size() - 2);
}

TEST(Ralph, RoundsRunUntilAWorkerReportsCompletionOrTheBudgetEnds) {
  const std::string round1 = report_json(RoundStatus::kContinue, "half way", {"wrote a.txt"}, {"write b.txt"});
  const std::string round2 = report_json(RoundStatus::kComplete, "all written", {"a.txt and b.txt exist"}, {});
  struct Case {
    const char* name;
    const char* arguments;
    std::vector<std::pair<std::string, std::string>> answers;  // needle, answer
    std::string status;
    std::uint64_t rounds;
    std::uint64_t max_rounds;
    std::string text_start;
    std::string report;
  };
  // The first case stops after 2 of 3 rounds because the worker reports completion; the second
  // uses up its single round with work remaining. The answers put prose before the report in the
  // first case, so the report must also be found at the end of a longer text.
  const Case cases[] = {
      {"continue, then complete", R"({"objective":"\n  write both files \n","maxRounds":3})",
       {{"Ralph round: 1 of 3.", "Half of it is done.\n" + round1},
        {"Ralph round: 2 of 3.", "Done:\n" + round2}},
       "complete", 2, 3, "Ralph worker reported completion after 2 rounds.\nFinal report:\n", round2},
      {"the budget ends", R"({"objective":"write both files","maxRounds":1})",
       {{"Ralph round: 1 of 1.", round1}},
       "budget-limited", 1, 1,
       "Ralph reached its 1 round limit; the worker reported work remaining.\nFinal report:\n", round1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Delegation d;
    d.h.run([](Delegation& d, const Case& c) -> asio::awaitable<void> {
      Parent p = co_await d.h.parent();
      for (const auto& [needle, answer] : c.answers) d.h.answer(needle, ScriptedReply().text(answer));
      RalphTool ralph(d.h.spawner);
      const tools::ToolContext ctx = d.context_of(p);
      Got r = co_await call(ralph, c.arguments, ctx);
      EXPECT_EQ(r.error, std::nullopt);
      EXPECT_EQ(member(r.content, "status"), c.status);
      EXPECT_EQ(r.content.find("rounds")->as_u64(), c.rounds);
      // The expected value and the text are both derived from the same parsed report, so the
      // structured content and the rendered form are checked against one source.
      const RoundReport report = *parse_report(c.report);
      EXPECT_EQ(*r.content.find("report"), report_value(report));
      EXPECT_EQ(member(r.content, "text"), c.text_start + indented_text(report));
      EXPECT_EQ(r.rendered, member(r.content, "text"));
      const auto catalog = records_of<sl::SubagentCatalog>(*p.log);
      // Each round runs in a child of its own, so the catalog grows by one entry per round.
      EXPECT_EQ(catalog.size(), c.rounds);
      for (const auto& entry : catalog) {
        EXPECT_EQ(entry.label, "ralph-round");
        EXPECT_EQ(entry.mode, "one-shot");
      }
    }(d, c));
    // Each round's worker got the trimmed objective and the previous
    // round's compact report, and nothing else of earlier rounds.
    const Strings bodies = d.h.step_bodies();
    // The tool is called directly and the parent takes no turn, so the recorded requests are the
    // workers' alone, one per round.
    ASSERT_EQ(bodies.size(), c.rounds);
    const std::string first =
        ralph_round_prompt("write both files", 1, c.max_rounds, "(none \u2014 this is the first round)");
    EXPECT_NE(bodies[0].find(in_body(first)), std::string::npos) << bodies[0];
    if (c.rounds == 2) {
      // The limit of 3 can be written out because the only case with two rounds sets maxRounds to
      // 3.
      EXPECT_NE(bodies[1].find(in_body(ralph_round_prompt("write both files", 2, 3, round1))),
                std::string::npos)
          << bodies[1];
      // This sentence stood before the report in the first worker's answer. Only the report is
      // handed on, so it must not appear in the second request.
      EXPECT_EQ(bodies[1].find("Half of it is done."), std::string::npos);
    }
  }
}

TEST(Ralph, ARoundThatFailsEndsTheCallWithTheLastHandoff) {
  const std::string round1 = report_json(RoundStatus::kContinue, "half way", {}, {"write b.txt"});
  // Well-formed, but it asks to continue without naming next steps, so it is turned down for its
  // content and not for its form.
  const std::string unfinished = report_json(RoundStatus::kContinue, "stuck", {}, {});
  struct Case {
    const char* name;
    ScriptedReply second_answer;
    std::string error;
  };
  // Round 1 succeeds in each case and round 2 goes wrong in a different way. The malformed and the
  // failed case quote round 1's report as the last handoff; the refused one ends with the rule
  // that was broken.
  const Case cases[] = {
      {"malformed", ScriptedReply().text("I finished, trust me."),
       "tool error (ralph): Ralph round 2 returned a malformed report: " +
           parse_report("I finished, trust me.").error() + "\nLast successful handoff:\n" + round1},
      {"refused", ScriptedReply().text(unfinished),
       "tool error (ralph): Ralph round 2: a continuing Ralph report needs nextSteps and an empty "
       "blocker"},
      // A worker whose turn failed: the failure names why, not a report.
      {"failed", ScriptedReply::http_error(400, "no such model"),
       "tool error (ralph): Ralph round 2 child ended error before producing a structured report: "
       "subagent turn failed: http 400: no such model\nLast successful handoff:\n" + round1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Delegation d;
    d.h.run([](Delegation& d, const Case& c, const std::string& round1) -> asio::awaitable<void> {
      Parent p = co_await d.h.parent();
      d.h.answer("Ralph round: 1 of 2.", ScriptedReply().text(round1));
      d.h.answer("Ralph round: 2 of 2.", c.second_answer);
      RalphTool ralph(d.h.spawner);
      const tools::ToolContext ctx = d.context_of(p);
      Got r = co_await call(ralph, R"({"objective":"two files","maxRounds":2})", ctx);
      EXPECT_EQ(r.error, c.error);
    }(d, c, round1));
  }
  // A spawner that cannot start children fails the first round.
  async::Runtime rt({.worker_threads = 1});
  RalphTool ralph(std::make_shared<subagents::DeferredSpawner>());
  const tools::ToolContext none;
  const Got r = rt.block_on(call(ralph, R"({"objective":"x"})", none));
  // Fails in round 1, so there is no accepted report to quote and the message ends with the fixed
  // sentence instead.
  EXPECT_EQ(r.error,
            "tool error (ralph): Ralph round 1 child failed before producing a structured report: "
            "subagent spawner not yet initialized\nNo previous handoff was available.");
}

TEST(Ralph, MaxRoundsOutsideTheIntegersFallsBackToTheCeiling) {
  const std::string done = report_json(RoundStatus::kComplete, "done", {"checked"}, {});
  Delegation d;
  d.h.run([](Delegation& d, const std::string& done) -> asio::awaitable<void> {
    Parent p = co_await d.h.parent();
    RalphTool ralph(d.h.spawner);
    const tools::ToolContext ctx = d.context_of(p);
    const tools::ToolContext none;
    // Left out, negative, fractional and null: none is a usable round count, and each must give
    // the ceiling of 256. The scripted reply is keyed to "1 of 256.", so any other limit would
    // leave the worker without its answer.
    const char* arguments[] = {R"({"objective":"go"})", R"({"objective":"go","maxRounds":-1})",
                               R"({"objective":"go","maxRounds":2.5})",
                               R"({"objective":"go","maxRounds":null})"};
    for (const char* a : arguments) {
      d.h.answer("Ralph round: 1 of 256.", ScriptedReply().text(done));
      Got r = co_await call(ralph, a, ctx);
      EXPECT_EQ(member(r.content, "status"), "complete") << a;
      // rfind with position 0 can only match at the very start, so this is a prefix test. It also
      // pins the singular "1 round".
      EXPECT_EQ(member(r.content, "text").rfind("Ralph worker reported completion after 1 round.\n", 0), 0u)
          << a;
    }
    EXPECT_EQ(catalog_size(*p.log), std::size(arguments));
    // Without an owning session the rounds have no parent.
    d.h.answer("Ralph round: 1 of 256.", ScriptedReply().text(done));
    Got orphan = co_await call(ralph, R"({"objective":"go"})", none);
    EXPECT_EQ(member(orphan.content, "status"), "complete");
    // The count is still four: the run without a session completed, but the parent's catalog did
    // not gain an entry from it.
    EXPECT_EQ(catalog_size(*p.log), std::size(arguments));
  }(d, done));
}

TEST(Ralph, TheDeadlineStopsTheRoundInFlightAndReturnsWhatWasAccepted) {
  Delegation d;
  d.h.run([](Delegation& d) -> asio::awaitable<void> {
    Parent p = co_await d.h.parent();
    auto timer = std::make_shared<async::ManualTimer>();
    // The default limits are kept and only the clock is replaced, so the deadline passes when the
    // test advances it and not after an hour of waiting.
    RalphTool ralph(d.h.spawner, {}, timer);
    d.h.answer("Ralph round: 1 of 256.", ScriptedReply().text("thinking").stall());
    const auto ex = co_await asio::this_coro::executor;
    std::optional<Got> result;
    const tools::ToolContext ctx = d.context_of(p);
    auto task = start_call(ex, ralph, R"({"objective":"never ends"})", ctx, result);
    // The clock is moved only once the worker is streaming, so that the deadline meets a round in
    // flight rather than one not yet started.
    std::optional<std::string> child = co_await d.streaming_child(p, "thinking");
    EXPECT_TRUE(child);
    timer->advance(std::chrono::seconds(3600));
    (void)co_await task.join();
    EXPECT_TRUE(result);
    if (!result) co_return;
    EXPECT_EQ(result->error, std::nullopt);
    // The interrupted round is not counted, and since no report had been accepted the report is
    // null. Running out of time is a normal result here, with no error set.
    EXPECT_EQ(result->content.find("rounds")->as_u64(), 0u);
    EXPECT_EQ(member(result->content, "status"), "deadline-exceeded");
    EXPECT_TRUE(result->content.find("report")->is_null());
    EXPECT_EQ(result->rendered,
              "Ralph exceeded its total deadline (60 minutes) and was stopped after 0 rounds; the "
              "last worker did not report completion.\nNo previous handoff was available.");
    // The abandoned round's child is stopped.
    if (child) {
      // The result may be back before the child's turn has closed, so the child's log is polled.
      const bool stopped = co_await d.interrupted(*child);
      EXPECT_TRUE(stopped);
    }
  }(d));
}


// ---- races ----------------------------------------------------------------------------------

// Kills race the children's answers, in both background modes and over
// several sessions at once: every accepted job reports its start once and
// then exactly one end. Run under ThreadSanitizer for the data races.
TEST(SubagentStress, KillsRacingAnswersReportEachJobOnceStartedThenEnded) {
  constexpr int kParents = 3;
  constexpr int kPerParent = 8;  // within the registry's 10 per session
  Delegation d;
  // 24 jobs run in all, and each background child can start a turn in its parent. These 48 answers
  // come on top of the eight queued by Delegation.
  for (int i = 0; i < kParents * kPerParent * 2; ++i) {
    d.h.answer("Background subagent", ScriptedReply().text("noted"));
  }
  for (int i = 0; i < kParents * kPerParent; ++i) {
    // The full stop after the number matters: without it "race task 1" would also be found in the
    // requests of tasks 10 to 19.
    d.h.answer("race task " + std::to_string(i) + ".", ScriptedReply().text("answer " + std::to_string(i)));
  }
  Strings job_ids;
  d.h.run([](Delegation& d, Strings& job_ids) -> asio::awaitable<void> {
    std::vector<Parent> parents;
    for (int i = 0; i < kParents; ++i) parents.push_back(co_await d.h.parent());
    SubagentTool continuable(d.h.spawner, tools::DelegationModes{true, true}, d.jobs);
    SubagentTool one_shot(d.h.spawner, tools::DelegationModes{false, false}, d.jobs);
    tools::JobKillTool kill(d.jobs);
    const auto ex = co_await asio::this_coro::executor;
    std::mutex mu;
    std::vector<async::JoinHandle<void>> calls;
    for (int i = 0; i < kParents * kPerParent; ++i) {
      // i % 3 picks the session and i % 2 the mode, so each of the three sessions gets eight jobs,
      // four of each mode.
      const tools::ToolContext ctx = d.context_of(parents[static_cast<std::size_t>(i % kParents)]);
      SubagentTool& tool = i % 2 == 0 ? continuable : one_shot;
      // The flag is set for both tools because the one-shot tool waits by default and would then
      // return no job_id.
      json::Value args(json::Object{{"prompt", json::Value("race task " + std::to_string(i) + ".")},
                                    {"run_in_background", json::Value(true)}});
      // Every third job is killed as soon as its id is known.
      const bool doomed = i % 3 == 0;
      calls.push_back(async::spawn(ex, [](tools::Tool& tool, tools::JobKillTool& kill, json::Value args,
                                          tools::ToolContext ctx, bool doomed, std::mutex& mu,
                                          Strings& job_ids) -> asio::awaitable<void> {
        Got r = co_await call(tool, std::move(args), ctx);
        const std::string job = member(r.content, "job_id");
        EXPECT_FALSE(job.empty()) << r.content.dump();
        {
          // The calls may run on several worker threads, so adding to the shared list is guarded.
          // The list, the mutex and the tools are referred to by the tasks and stay valid because
          // all tasks are joined below.
          std::lock_guard lock(mu);
          job_ids.push_back(job);
        }
        if (doomed) {
          const json::Value kill_args(json::Object{{"job_id", json::Value(job)}});
          Got killed = co_await call(kill, kill_args, ctx);
          // The job may have finished before the kill arrives; that must not be an error,
          // whichever side wins.
          EXPECT_EQ(killed.error, std::nullopt);
        }
      }(tool, kill, std::move(args), ctx, doomed, mu, job_ids)));
    }
    for (auto& c : calls) (void)co_await c.join();
    // Each job owes two reports, a start and an end, so 24 jobs make 48. Reading the sink earlier
    // could miss the last ends.
    const bool all_ended = co_await d.sink_has(job_ids.size() * 2);
    EXPECT_TRUE(all_ended);
  }(d, job_ids));

  const Strings lines = d.sink->lines();
  const Strings jobs = d.sink->jobs();
  for (const std::string& job : job_ids) {
    Strings mine;
    Strings whole;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      if (jobs[i] != job) continue;
      // Keeps the first two words. "finished " is 9 characters, so the search for the next space
      // starts at the status: "finished Done answer 4" becomes "finished Done". A start line is
      // cut after its kind in the same way.
      mine.push_back(lines[i].substr(0, lines[i].find(' ', 9)));
      whole.push_back(lines[i]);
    }
    // Exactly two lines per job: a third would mean that the kill and the normal end had both been
    // reported.
    ASSERT_EQ(mine.size(), 2u) << job;
    EXPECT_EQ(mine[0].substr(0, 8), "started ") << job;
    // Both endings are accepted even for a job that was killed, because its answer may have
    // arrived first.
    EXPECT_TRUE(mine[1] == "finished Done" || mine[1] == "finished Killed")
        << job << ": " << whole[0] << " / " << whole[1];
  }
}

// The total deadline racing quick rounds: the call ends either way, with
// a completion or with the deadline's result.
TEST(SubagentStress, TheDeadlineRacingQuickRoundsEndsTheCallEitherWay) {
  RoundReport done;
  done.status = RoundStatus::kComplete;
  done.summary = "done";
  done.evidence = {"checked"};
  Delegation d;
  constexpr int kCalls = 12;
  // One answer for each call. When the deadline wins before the worker's request is made, an
  // answer may be left over, which does no harm.
  for (int i = 0; i < kCalls; ++i) d.h.answer("Ralph round: 1 of 1.", ScriptedReply().text(compact_text(done)));
  d.h.run([](Delegation& d) -> asio::awaitable<void> {
    Parent p = co_await d.h.parent();
    const tools::ToolContext ctx = d.context_of(p);
    const auto ex = co_await asio::this_coro::executor;
    std::vector<async::JoinHandle<void>> calls;
    for (int i = 0; i < kCalls; ++i) {
      tools::RalphLimits limits;
      limits.total_deadline_secs = 0;
      // Spreads the deadlines in steps of 2 ms: call 0 has none to spare, and call 11 has 22 ms in
      // which a quick round may complete.
      limits.total_deadline_nanos = static_cast<std::uint32_t>(i) * 2'000'000;  // 0 to 22 ms
      calls.push_back(async::spawn(ex, [](tools::RalphLimits limits, std::shared_ptr<tools::SubagentSpawner> spawner,
                                          tools::ToolContext ctx) -> asio::awaitable<void> {
        // Each task builds its own tool because the limits are fixed at construction. The tool
        // lives in the coroutine's frame and so lasts for the whole call.
        RalphTool ralph(std::move(spawner), limits);
        Got r = co_await call(ralph, R"({"objective":"race","maxRounds":1})", ctx);
        const std::string status = member(r.content, "status");
        // Either outcome is right, as it depends on timing. What must not happen is an error,
        // which would leave the content null and the status empty.
        EXPECT_TRUE(status == "complete" || status == "deadline-exceeded")
            << r.content.dump() << " " << r.error.value_or("");
      }(limits, d.h.spawner, ctx)));
    }
    for (auto& c : calls) (void)co_await c.join();
  }(d));
}

}  // namespace
}  // namespace brelm::agent_tools
