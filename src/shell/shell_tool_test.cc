// The bash tool: argument rules, policy resolution and rendering as tables;
// the three ways a command runs, end to end with the local shell and the
// in-memory job registry.
#include "shell/shell_tool.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/test_files.h"
#include "security/rule.h"
#include "shell/local_shell.h"
#include "tools/approval.h"
#include "tools/in_memory_job_registry.h"
#include "tools/pipeline.h"
#include "tools/test_support.h"

namespace brelm::shell {
namespace {

using json::Object;
using json::Value;
using protocol::SandboxMode;

// Builds the arguments object of a call from key and value pairs; args({}) is an empty object,
// which stands for a call that names no argument.
Value args(std::initializer_list<Object::value_type> pairs) { return Value(Object(pairs)); }

// Notes job events as plain strings such as "started bash echo hi", so that a test can compare
// kind, order and text in one go. The mutex is needed because the callbacks can run on the
// fixture's io threads while the test thread polls.
struct RecordingSink final : tools::JobStatusSink {
  std::mutex mu;
  std::vector<std::string> events;
  // The text of the latest finish, kept as the JobText that was handed over, so that a test can
  // ask with same_as whether it is the one the pipeline returned. A finish without a text resets
  // it to empty.
  std::optional<tools::JobText> last_text;
  void on_started(std::string_view, std::string_view, std::string_view kind, std::string_view label) override {
    std::lock_guard l(mu);
    events.push_back("started " + std::string(kind) + " " + std::string(label));
  }
  void on_finished(std::string_view, std::string_view, tools::JobStatus status,
                   std::optional<tools::JobText> text, bool waited) override {
    std::lock_guard l(mu);
    // A missing text leaves nothing after the status and its space, and " waited" is added only
    // when the flag is set. This string must be built before the text is moved from below.
    events.push_back("finished " + std::string(tools::job_status_name(status)) + " " +
                     (text ? std::string(**text) : std::string()) + (waited ? " waited" : ""));
    last_text = std::move(text);
  }
  std::optional<tools::JobText> text() {
    std::lock_guard l(mu);
    return last_text;
  }
  // Returns a copy made under the lock, so the caller can compare it while further events are
  // appended.
  std::vector<std::string> snapshot() {
    std::lock_guard l(mu);
    return events;
  }
};

// Runs the tool against a real, unconfined bash in a temporary directory. Coroutines run on two io
// threads while the test body stays on its own thread and blocks in run() for each result. Every
// test gets a fresh fixture, so changes to ctx_ and jobs in the registry don't carry over.
class ShellToolTest : public ::testing::Test {
 protected:
  // The work guard keeps io_.run() from returning while nothing is queued; without it the threads
  // could end before the first coroutine is spawned. The threads start in the constructor's body,
  // when every member already exists.
  ShellToolTest() : guard_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    shell_ = std::make_shared<LocalShell>(ShellDialect::bash(), tmp_.path(), SandboxMode::kDangerFullAccess,
                                          std::nullopt);
    jobs_ = tools::InMemoryJobRegistry::arc();
    // The registry is asked for jobs by session, so tests pass this same id, as session_text(), to
    // list, read, output, wait and kill.
    ctx_.session_id = base::parse_uuid("0b6c1b6e-1c2f-4a8e-9f3e-0d1c2b3a4f5e").value();
    ctx_.job_sink = sink_;
  }
  // The threads must be joined here, before any member they use is destroyed; a std::thread
  // destroyed while joinable would also terminate the program. stop() makes run() return without
  // waiting for handlers that are still pending.
  ~ShellToolTest() override {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  // Runs an awaitable on the io threads and blocks the caller until it ends. The value goes
  // through the promise; an exception skips set_value, reaches the completion handler and is
  // thrown again by get(). T can't be void, since the result is passed to set_value. Call it from
  // the test thread, because get() would hold up an io thread.
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    // Shared, because both the coroutine and its completion handler hold the promise.
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    // On a strand, as brelm runs every tool call: a time-out's loser is
    // cancelled where it runs, never on the other thread.
    boost::asio::co_spawn(boost::asio::make_strand(io_), [p, a = std::move(a)]() mutable -> boost::asio::awaitable<void> {
      p->set_value(co_await std::move(a));
    }, [p](std::exception_ptr e) { if (e) p->set_exception(e); });
    return f.get();
  }
  // Calls the tool without the pipeline. handle() takes its arguments by reference, so `a` and
  // ctx_ have to outlive the coroutine; they do, as run() returns only once it has ended.
  tools::ToolResult call(BashTool& tool, Value a) { return run(tool.handle(a, ctx_)); }

  base::test::TempDir tmp_;
  // Declared before guard_, whose initializer uses it, and therefore destroyed after it.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::shared_ptr<LocalShell> shell_;
  std::shared_ptr<tools::JobRegistry> jobs_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  tools::ToolContext ctx_;
};

TEST(ShellToolRulesTest, ArgumentsAndBudgets) {
  LocalShell shell(ShellDialect::bash(), "/", SandboxMode::kDangerFullAccess, std::nullopt);
  // The deleter does nothing because the shell lives on the stack; the tool must not be used after
  // this scope. There is no job registry, and none is needed, since every call below is refused
  // for its arguments.
  auto tool = BashTool(std::shared_ptr<LocalShell>(&shell, [](LocalShell*) {}), nullptr);
  tools::ToolContext ctx;
  struct Case {
    Value arguments;
    std::string error;
  };
  // A missing, null, non-string or empty command gives one and the same message, while a bad
  // time-out is quoted back as it was written. The workdir is built with its length, 10, because a
  // plain literal would end at the NUL and leave just "sub".
  const Case cases[] = {
      {args({}), "tool error (bash): command must be a non-empty string"},
      {args({{"command", Value(nullptr)}}), "tool error (bash): command must be a non-empty string"},
      {args({{"command", Value(5)}}), "tool error (bash): command must be a non-empty string"},
      {args({{"command", Value("")}}), "tool error (bash): command must be a non-empty string"},
      {args({{"command", Value("true")}, {"timeout_ms", Value(0)}}),
       "tool error (bash): invalid timeout_ms: expected a positive integer, got 0"},
      {args({{"command", Value("true")}, {"timeout_ms", Value(1.5)}}),
       "tool error (bash): invalid timeout_ms: expected a positive integer, got 1.5"},
      {args({{"command", Value("true")}, {"timeout_ms", Value(-3)}}),
       "tool error (bash): invalid timeout_ms: expected a positive integer, got -3"},
      {args({{"command", Value("pwd")}, {"workdir", Value(std::string("sub\0/../..", 10))}}),
       "tool error (bash): workdir contains a NUL byte"},
  };
  for (const Case& c : cases) {
    auto r = tools::testing::run(tool.handle(c.arguments, ctx));
    ASSERT_FALSE(r) << c.arguments.dump();
    EXPECT_EQ(r.error().display(), c.error);
  }
  using std::chrono::seconds;
  // The time-out is capped at the maximum before the margin is added: 700000 ms becomes 600 s,
  // plus 30 s is 630 s.
  EXPECT_EQ(execution_budget(args({{"timeout_ms", Value(700000)}})), seconds(630));
  // The budget doesn't report bad input: 1.5 counts as no time-out, so the default applies, 120 s
  // + 30 s = 150 s. Refusing the value is left to handle(), as in the table above.
  EXPECT_EQ(execution_budget(args({{"timeout_ms", Value(1.5)}})), seconds(150));
  EXPECT_EQ(execution_budget(args({})), seconds(150));
  // A background run has no budget even when a time-out is given. The flag must be the boolean
  // true; the string "yes" below counts as a foreground call.
  EXPECT_EQ(execution_budget(args({{"run_in_background", Value(true)}, {"timeout_ms", Value(5)}})), std::nullopt);
  EXPECT_EQ(execution_budget(args({{"run_in_background", Value("yes")}})), seconds(150));
}

TEST(ShellToolRulesTest, PolicyResolution) {
  LocalShell shell(ShellDialect::bash(), "/", SandboxMode::kWorkspaceWrite, std::nullopt);
  struct Case {
    std::optional<SandboxMode> session;
    const char* requested;
    SandboxMode mode;
  };
  // A request can widen the session's mode but not narrow it: asking for read-only under
  // workspace-write changes nothing. Mode names are matched with their case, so the upper-case
  // spelling is no request and read-only stays.
  const Case cases[] = {
      {SandboxMode::kReadOnly, "workspace-write", SandboxMode::kWorkspaceWrite},
      {SandboxMode::kWorkspaceWrite, "workspace-write", SandboxMode::kWorkspaceWrite},
      {SandboxMode::kDangerFullAccess, "workspace-write", SandboxMode::kDangerFullAccess},
      {SandboxMode::kReadOnly, "danger-full-access", SandboxMode::kDangerFullAccess},
      {SandboxMode::kReadOnly, "DANGER-FULL-ACCESS", SandboxMode::kReadOnly},
      {SandboxMode::kWorkspaceWrite, "read-only", SandboxMode::kWorkspaceWrite},
      // Without a session policy nothing judged the request: the shell's mode stays.
      {std::nullopt, "danger-full-access", SandboxMode::kWorkspaceWrite},
  };
  for (const Case& c : cases) {
    tools::ToolContext ctx;
    // The root must come from the context: the shell itself was made with "/", and the policy gets
    // no root of its own here.
    ctx.cwd = "/work/space";
    if (c.session) {
      auto f = security::RuleSecurity::with_workspace_root(*c.session, false, std::nullopt);
      f.read_grants = {"/granted/file"};
      ctx.security = std::make_shared<security::RuleSecurity>(std::move(f));
    }
    auto p = resolve_policy(shell, args({{"sandbox_permissions", Value(c.requested)}}), ctx);
    EXPECT_EQ(p.mode, c.mode) << c.requested;
    EXPECT_EQ(p.workspace_root, std::filesystem::path("/work/space"));
    // The one grant comes from the session's policy, so a context without a policy yields none.
    EXPECT_EQ(p.read_grants.size(), c.session ? 1u : 0u);
  }
}

TEST(ShellToolRulesTest, Rendering) {
  const std::string out120k(120'000, 'o');
  // The flag passed in is false, yet the truncation line appears, because the renderer's own cut
  // counts too. Stdout keeps its first 99744 bytes, and the exit code still follows the cut.
  EXPECT_EQ(render_settled_output(out120k, "", 0, false),
            out120k.substr(0, 99'744) + "\n[... stdout cut: 99744 of 120000 bytes shown ...]\n[exit code: 0]\n[output truncated]");
  const std::string out90k(90'000, 'o');
  const std::string err20k(20'000, 'e');
  // Stderr is cut from the front, so that its last 16384 bytes stay: 20000 - 16384 = 3616 bytes
  // go. With no exit code there is no exit line.
  const std::string rendered = render_settled_output(out90k, err20k, std::nullopt, false);
  const std::string stderr_part = "[... 3616 earlier stderr bytes cut ...]\n" + std::string(16'384, 'e');
  // Stdout gets what stderr leaves. The stderr part is a 40-byte note plus 16384 bytes, 16424 in
  // all; the 10 are "[stderr]" with the line breaks around it. That gives 99744 - 16434 = 83310,
  // so 90000 bytes are cut here although they would fit alone.
  const std::size_t room = 99'744 - (stderr_part.size() + 10);
  EXPECT_EQ(rendered, std::string(room, 'o') + "\n[... stdout cut: " + std::to_string(room) +
                          " of 90000 bytes shown ...]\n[stderr]\n" + stderr_part + "\n[output truncated]");
  // Here nothing is cut by the renderer; the last line comes from the flag, which says that output
  // was already lost before.
  EXPECT_EQ(render_settled_output("a", "b", 2, true), "a\n[stderr]\nb\n[exit code: 2]\n[output truncated]");

  struct Case {
    tools::ToolOutput output;
    std::string text;
  };
  // The command's own final newline is kept, hence the blank line before the exit code. The second
  // denied object has neither the code nor the error mark, so it isn't taken for a denial and is
  // printed as JSON, like the array, which has no known shape.
  const Case cases[] = {
      {foreground_outcome(tools::ShellOutput{"hi\n", "", 0, false, false}), "hi\n\n[exit code: 0]"},
      {tools::ToolOutput{args({{"denied", Value(true)}, {"reason", Value("no")}, {"code", Value("sandbox_denied")}}), true}, "no"},
      {tools::ToolOutput{args({{"denied", Value(true)}, {"reason", Value("no")}}), false},
       "{\"denied\":true,\"reason\":\"no\"}"},
      {tools::ToolOutput{args({{"job_id", Value("j")}, {"killed", Value(true)}, {"output", Value("partial")}}), true},
       "partial\n[job killed]"},
      {tools::ToolOutput{args({{"job_id", Value("j")}, {"promoted", Value(true)}, {"output", Value("(no output)")},
                               {"timeout_ms", Value(1000)}}), false},
       "(no output)\n[still running after 1000ms; moved to background job j]"},
      {tools::ToolOutput{args({{"background", Value(true)}, {"job_id", Value("j")}}), false}, "Background job started: j"},
      {tools::ToolOutput{Value(json::Array{Value(1)}), false}, "[1]"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_output(c.output), c.text);
  EXPECT_TRUE(foreground_outcome(tools::ShellOutput{"", "", 2, false, false}).is_error);
  // A command without an exit code counts as failed, just like one with a non-zero code.
  EXPECT_TRUE(foreground_outcome(tools::ShellOutput{"", "", std::nullopt, false, false}).is_error);
  EXPECT_EQ(denial_marker("sandbox denied (matched: permission denied)", SandboxMode::kWorkspaceWrite)
                .content.find("reason")->as_string(),
            security::sandbox_denial(SandboxMode::kWorkspaceWrite, "command") +
                "\nsandbox denied (matched: permission denied)");
  BashTool tool(nullptr, nullptr);
  // For a code cell a failed command is still an answer, so the call resolves; a sandbox denial
  // does not. The check looks at the output alone, so the tool can do without shell and jobs here.
  EXPECT_TRUE(tool.code_mode_resolves(foreground_outcome(tools::ShellOutput{"", "", 1, false, false})));
  EXPECT_FALSE(tool.code_mode_resolves(denial_marker("x", SandboxMode::kReadOnly)));
}

TEST_F(ShellToolTest, ForegroundJobSettlesAndIsReported) {
  BashTool tool(shell_, jobs_);
  auto r = call(tool, args({{"command", Value("echo hi")}}));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->content.find("stdout")->as_string(), "hi\n");
  EXPECT_FALSE(r->is_error);
  // The finish may reach the sink after the call has returned, so wait for both events, up to
  // about 2 s (200 times 10 ms). If they don't come, the comparison below fails and shows what did
  // arrive.
  for (int i = 0; i < 200 && sink_->snapshot().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(sink_->snapshot(), (std::vector<std::string>{"started bash echo hi",
                                                         "finished Done hi\n\n[exit code: 0] waited"}));
  // The call handed the output and result over: reading the job again
  // finds nothing new.
  auto listed = run(jobs_->list(ctx_.session_text()));
  // Must be an assertion that stops the test: front() on an empty list is undefined.
  ASSERT_EQ(listed.size(), 1u);
  auto again = run(jobs_->read(listed.front().id, ctx_.session_text()));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->new_output, "");
  EXPECT_EQ(again->result, std::nullopt);
}

// A settled foreground command hands the model the job's final text
// itself: the same bytes as rendering its canonical result, and as what the
// registry answers for the job afterwards.
TEST_F(ShellToolTest, SettledForegroundTextIsTheJobsFinalText) {
  BashTool tool(shell_, jobs_);
  // A text without a final newline, one with both streams and a failing exit code, and one long
  // enough to be cut.
  const std::vector<std::string> commands = {
      "printf 'one\\ntwo'",
      "echo out; echo err >&2; exit 3",
      "head -c 150000 /dev/zero | tr '\\0' y",  // over the model's budget: cut
  };
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    auto r = call(tool, args({{"command", Value(command)}}));
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(r->rendered.has_value());
    EXPECT_EQ(**r->rendered, render_output(*r));
    std::optional<tools::JobId> id;
    // Jobs of earlier rounds are still listed, so the job is found by its label, which is the
    // command line itself.
    for (const tools::JobHandle& h : run(jobs_->list(ctx_.session_text()))) {
      if (h.label == command) id = h.id;
    }
    ASSERT_TRUE(id);
    auto final_text = run(jobs_->output(*id, ctx_.session_text()));
    ASSERT_TRUE(final_text);
    EXPECT_EQ(final_text->text, **r->rendered);
  }
}

// A settled command's output is held once: the text the model reads is
// the job's final text that the status sink keeps, and the structured
// result's stdout lies inside it when the text begins with it (not when
// the text is cut, nor for a short output).
TEST_F(ShellToolTest, ASettledOutputIsHeldOnceThroughThePipeline) {
  tools::Pipeline pipeline;
  auto disposer = pipeline.registry.register_tool(std::make_shared<BashTool>(shell_, jobs_));
  struct Case {
    std::string command;
    bool shared;
  };
  // The first command prints 1092 bytes (9 × 2 + 90 × 3 + 201 × 4) and is shared; the third prints
  // 6 and is not. Stderr in the second comes after stdout, so the text still begins with stdout.
  const Case cases[] = {
      {"seq 1 300", true},
      {"seq 1 300; echo err >&2; exit 2", true},
      {"seq 1 3", false},
      {"head -c 150000 /dev/zero | tr '\\0' y", false},
  };
  int step = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    tools::ToolCall call{"call-" + std::to_string(++step), "bash", args({{"command", Value(c.command)}})};
    auto r = run(pipeline.run(call, ctx_));
    ASSERT_TRUE(r) << r.error().display();
    const Value* out = r->canonical->find("stdout");
    ASSERT_TRUE(out && out->is_string());
    EXPECT_EQ(out->is_shared_text(), c.shared);
    if (c.shared) {
      // Compares addresses, not contents: equal bytes in a second buffer would fail here.
      EXPECT_EQ(out->as_text().data(), r->rendered->data());
    }
    EXPECT_EQ(*r->rendered, render_output(tools::ToolOutput{*r->canonical, r->is_error}));
    // Waiting for just any text would not do, since the sink may still hold the previous
    // command's; the loop waits for this very one.
    for (int i = 0; i < 200 && !(sink_->text() && sink_->text()->same_as(r->rendered)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(sink_->text());
    EXPECT_TRUE(sink_->text()->same_as(r->rendered));
  }
}

TEST_F(ShellToolTest, SlowForegroundCommandMovesToTheBackgroundAndCanBeKilled) {
  BashTool tool(shell_, jobs_);
  // The command outlasts its 300 ms time-out by far, so the call returns while it still runs, with
  // the job's id in place of a result.
  auto r = call(tool, args({{"command", Value("sleep 30")}, {"timeout_ms", Value(300)}}));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r->content.find("promoted"));
  // sleep prints nothing, so the placeholder text stands in for the output.
  EXPECT_EQ(r->content.find("output")->as_string(), "(no output)");
  const std::string id = r->content.find("job_id")->as_string();
  EXPECT_TRUE(render_output(*r).ends_with("ms; moved to background job " + id + "]"));
  auto killed = run(jobs_->kill(base::parse_uuid(id).value(), ctx_.session_text()));
  ASSERT_TRUE(killed);
  for (int i = 0; i < 200 && sink_->snapshot().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // No " waited" at the end: the foreground call had already returned when the job finished.
  EXPECT_EQ(sink_->snapshot().back(), "finished Killed (background command killed)");
}

TEST_F(ShellToolTest, BackgroundJobStreamsBothPipesIntoItsOutput) {
  BashTool tool(shell_, jobs_);
  // The pause keeps the order fixed. The streams are two separate pipes, so without it "err" could
  // be read before "out".
  auto r = call(tool, args({{"command", Value("echo out; sleep 0.1; echo err >&2")}, {"run_in_background", Value(true)}}));
  ASSERT_TRUE(r) << r.error().display();
  const auto id = base::parse_uuid(r->content.find("job_id")->as_string()).value();
  auto done = run(jobs_->wait(id, std::chrono::seconds(20), ctx_.session_text()));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, tools::JobStatus::kDone);
  // Each stream keeps its own newline and a line break precedes each marker: "out\n",
  // "\n[stderr]\n", "err\n", "\n[exit code: 0]".
  EXPECT_EQ(done->text, "out\n\n[stderr]\nerr\n\n[exit code: 0]");

  BashTool without_jobs(shell_, nullptr);
  auto refused = call(without_jobs, args({{"command", Value("true")}, {"run_in_background", Value(true)}}));
  // The refusal is an ordinary result marked as an error, which the model can read, unlike bad
  // arguments, which make handle() return a tool error.
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->is_error);
  EXPECT_EQ(render_output(*refused), "background bash requires a JobRegistry -- not wired in this composition");
}

TEST_F(ShellToolTest, CodeCellCallsRunDirectlyWithTheTimeoutKill) {
  BashTool tool(shell_, jobs_);
  // The source alone selects the direct run: the tool does have a registry here, yet no job is
  // made.
  ctx_.source = tools::CallSource::code_cell("cell-1", 0);
  auto r = call(tool, args({{"command", Value("sleep 30")}, {"timeout_ms", Value(300)}}));
  ASSERT_TRUE(r) << r.error().display();
  // At the time-out the command is killed instead of moved to the background, so there is no exit
  // code, and the notice is found in stderr.
  EXPECT_TRUE(r->content.find("exit_code")->is_null());
  EXPECT_NE(r->content.find("stderr")->as_string().find("[command timed out after 300ms"), std::string::npos);
  // No job was registered, so the sink heard of neither a start nor a finish.
  EXPECT_TRUE(sink_->snapshot().empty());
}

}  // namespace
}  // namespace brelm::shell

namespace brelm::shell {
namespace {

// Approves every request and counts them.
struct ApproveAll final : tools::ApprovalSink {
  // Atomic, because requests are counted on an io thread and read on the test thread.
  std::atomic<int> asked{0};
  boost::asio::awaitable<tools::ApprovalResult> request_with_source(
      std::optional<std::string>, std::string, const json::Value&,
      std::optional<protocol::ApprovalSource>, std::string) override {
    ++asked;
    co_return tools::ApprovalResponse::allow();
  }
};

TEST_F(ShellToolTest, ThroughThePipelineUnderBubblewrap) {
  if (security::probe_runner() != security::SandboxRunner::kBwrap) GTEST_SKIP() << "bubblewrap cannot run here";
  base::test::TempDir outside_tmp;
  const std::filesystem::path ws = tmp_ / "ws";
  std::filesystem::create_directories(ws);
  // Read-only under the sandbox wherever the build tree lives (the
  // temporary directories are writable).
  const std::string denied_target = "/usr/brelm-shell-e2e-outside.txt";
  // Takes the place of the fixture's shell_, which has no sandbox.
  auto shell = LocalShell::probe_sandboxed_shell(ShellDialect::bash(), ws, SandboxMode::kWorkspaceWrite);
  tools::Pipeline pipeline;
  auto disposer = pipeline.registry.register_tool(std::make_shared<BashTool>(shell, jobs_));
  pipeline.security = std::make_shared<security::RuleSecurity>(
      security::RuleSecurity::with_workspace_root(SandboxMode::kWorkspaceWrite, false, ws));
  auto approvals = std::make_shared<ApproveAll>();
  ctx_.approval_sink = approvals;
  // The context carries the same policy as the pipeline. resolve_policy reads it from the context;
  // without one, the escalation below would be ignored and the command would stay in the shell's
  // mode.
  ctx_.security = pipeline.security;
  ctx_.cwd = ws.string();
  // Hides the fixture's call(): these calls go through the pipeline, so that approval takes part.
  auto call = [&](Value arguments) {
    tools::ToolCall c{"call-1", "bash", std::move(arguments)};
    return run(pipeline.run(c, ctx_));
  };
  auto denied = call(args({{"command", Value("echo x > " + denied_target)}}));
  ASSERT_TRUE(denied) << denied.error().display();
  EXPECT_TRUE(denied->is_error);
  EXPECT_EQ(denied->rendered, security::sandbox_denial(SandboxMode::kWorkspaceWrite, "command") +
                                  "\nsandbox denied (matched: read-only file system)");
  // A denial by itself asks nobody; approval comes up when a call requests a wider mode.
  EXPECT_EQ(approvals->asked, 0);

  // The temporary directory is the real one, both ways: what other tools
  // put there is seen, what the command writes there stays.
  base::test::write_file(outside_tmp / "in.txt", "from outside\n");
  const std::string out_file = (outside_tmp / "out.txt").string();
  // The && makes the write depend on the read, so the output file also shows that cat succeeded.
  auto shared = call(args({{"command", Value("cat " + (outside_tmp / "in.txt").string() +
                                             " && echo from inside > " + out_file)}}));
  ASSERT_TRUE(shared) << shared.error().display();
  EXPECT_FALSE(shared->is_error) << *shared->rendered;
  EXPECT_NE(shared->rendered->find("from outside"), std::string::npos) << *shared->rendered;
  EXPECT_EQ(base::test::read_file(out_file), "from inside\n");
  EXPECT_EQ(approvals->asked, 0);

  // The approved call runs unconfined: it may write where the sandbox
  // would not have let it (a scratch file here, not the system).
  const std::string target = (outside_tmp / "f.txt").string();
  auto escalated = call(args({{"command", Value("echo x > " + target)},
                              {"sandbox_permissions", Value("danger-full-access")},
                              {"justification", Value("write the report outside the workspace")}}));
  ASSERT_TRUE(escalated) << escalated.error().display();
  EXPECT_FALSE(escalated->is_error) << escalated->rendered;
  // Exactly one question for the three calls so far, raised by this one.
  EXPECT_EQ(approvals->asked, 1);
  EXPECT_EQ(base::test::read_file(target), "x\n");
  // The first, denied command must not have left even an empty file, which the shell's redirection
  // would create before echo runs.
  EXPECT_FALSE(std::filesystem::exists(denied_target));
}

}  // namespace
}  // namespace brelm::shell
