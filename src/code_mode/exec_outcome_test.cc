// What an exec call makes of a cell's run, and the description the model
// reads, without a code host.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "agent_tools/goals.h"
#include "agent_tools/questions.h"
#include "agent_tools/skills.h"
#include "agent_tools/todo.h"
#include "async/runtime.h"
#include "base/test_files.h"
#include "brelm_test_paths.h"
#include "builtin/builtin.h"
#include "code_mode/exec_tool.h"
#include "file_tools/local_fs.h"
#include "json/writer.h"
#include "shell/local_shell.h"
#include "tools/in_memory_job_registry.h"
#include "tools/test_support.h"

namespace brelm::code_mode {
namespace {

using code_protocol::CellErrorKind;
using code_protocol::DoneErr;
using code_protocol::DoneOk;
using code_protocol::RunCellError;
using RunResult = base::Result<DriverOutcome, RunCellError>;

// A run whose cell ended with an error of its own. Its termination stays kNone, so a test about
// the driver stopping the cell has to set that field itself.
DriverOutcome failed_run(CellErrorKind kind, std::string message, std::optional<std::string> stack) {
  DriverOutcome o;
  o.done.outcome = code_protocol::DoneOutcome{DoneErr{kind, std::move(message), std::move(stack)}};
  return o;
}

// Sets off all the warnings in one run, with a different count for each, so that a swapped counter
// or a changed order shows up in the comparison.
TEST(MapCellOutcome, WarningsInTheirOrder) {
  DriverOutcome o;
  o.output = "printed";
  o.done.outcome = code_protocol::DoneOutcome{DoneOk{json::RawJson::from_value(json::Value(7))}};
  o.done.dangling_calls = 2;
  // 250 characters against the 200 that are quoted, so the expected text is 200 of them followed
  // by "...".
  o.done.unhandled_rejections = {3, std::string(250, 'r')};
  // Only the driver's flag is set; the done has a flag of its own, and either one gives the
  // warning.
  o.output_truncated = true;
  o.calls_over_limit = 4;
  o.results_too_large = 5;
  o.approvals_refused = 6;
  // Set so that the check for absent steps below means something: the run has a step, and the
  // result must still leave it out.
  o.steps = {{"read", "ok", 1}};
  auto [record, is_error] = map_cell_outcome(RunResult(o), "c1", 10000, 1800);
  EXPECT_FALSE(is_error);
  EXPECT_EQ(*record.find("status"), json::Value("completed"));
  EXPECT_EQ(*record.find("value"), json::Value(7));
  EXPECT_EQ(*record.find("output"), json::Value("printed"));
  EXPECT_EQ(record.find("steps"), nullptr);  // a completed cell lists no steps
  std::vector<std::string> warnings;
  for (const json::Value& w : record.find("warnings")->as_array()) warnings.push_back(w.as_string());
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "2 tool call(s) were still pending when the script ended and were cancelled "
                "(missing await?)",
                "3 promise rejection(s) were never handled; first one (text from the script, not "
                "from the system): \"" + std::string(200, 'r') + "...\"",
                "script output exceeded the output limit and was truncated",
                "4 tool call(s) were rejected with limit_exceeded (nested call limit); they did "
                "not run",
                "5 tool result(s) were too large for the script and were rejected with "
                "limit_exceeded",
                "6 tool call(s) needed an approval but the cell had been promoted to a background "
                "job, so they were denied with approval_unavailable; run those steps directly or "
                "re-run in the foreground"}));

  // Nothing to warn about: no warnings; a rejection without text, no quote.
  DriverOutcome quiet;
  quiet.done.outcome = code_protocol::DoneOutcome{DoneOk{}};
  quiet.done.unhandled_rejections = {1, std::nullopt};
  auto [plain, plain_error] = map_cell_outcome(RunResult(quiet), "c1", 10000, 1800);
  EXPECT_EQ(json::to_string(*plain.find("warnings")), R"(["1 promise rejection(s) were never handled"])");
}

// Each case pairs a run with the kind and message the model should see. The first two keep the
// host's own error, the next two have it replaced because the driver stopped the cell, and the
// last two never started.
TEST(MapCellOutcome, FailuresAndWhoEndedTheCell) {
  struct Case {
    const char* what;
    RunResult run;
    std::string_view kind;
    std::string_view message;
    bool has_stack;
  };
  // Kind and message of this error must give way to the timeout text, while the stack "at x" has
  // to survive.
  DriverOutcome wall = failed_run(CellErrorKind::kTerminated, "terminated: wall clock limit exceeded", "at x");
  wall.termination = Termination::kWallClock;
  // The same host error kind as above but another termination, so only that field can lead to the
  // different message.
  DriverOutcome yield = failed_run(CellErrorKind::kTerminated, "terminated", std::nullopt);
  yield.termination = Termination::kYieldNoCapacity;
  const Case cases[] = {
      {"host error", RunResult(failed_run(CellErrorKind::kCpuLimit, "cpu time exceeded", "at f")),
       "cpu_limit", "cpu time exceeded", true},
      {"crash", RunResult(failed_run(CellErrorKind::kHostCrash, "host exited", std::nullopt)),
       "host_crash", "host exited", false},
      {"wall clock", RunResult(wall), "timeout",
       "the script exceeded the wall-clock limit of 30 s and was terminated", true},
      {"yield", RunResult(yield), "timeout",
       "timed out, no background capacity: the script did not finish within yield_time_ms and "
       "no background job slot was free",
       false},
      {"unavailable", RunResult(base::Fail(RunCellError{RunCellError::Kind::kUnavailable, "busy"})),
       "runtime_unavailable", "code runtime unavailable: busy", false},
      {"invalid", RunResult(base::Fail(RunCellError{RunCellError::Kind::kInvalid, "bad manifest"})),
       "invalid_request", "invalid execute request: bad manifest", false},
  };
  for (const Case& c : cases) {
    // The 30 is the wall-clock limit in seconds, which reappears in the expected text of the wall
    // clock case.
    auto [record, is_error] = map_cell_outcome(c.run, "c9", 10000, 30);
    EXPECT_TRUE(is_error) << c.what;
    EXPECT_EQ(*record.find("status"), json::Value("failed")) << c.what;
    EXPECT_EQ(*record.find("cell_id"), json::Value("c9")) << c.what;
    const json::Value& error = *record.find("error");
    EXPECT_EQ(*error.find("kind"), json::Value(c.kind)) << c.what;
    EXPECT_EQ(*error.find("message"), json::Value(c.message)) << c.what;
    // Without a stack the key must be absent, not present with a null value.
    EXPECT_EQ(error.find("stack") != nullptr, c.has_stack) << c.what;
  }
  // A failed cell lists its steps.
  DriverOutcome with_steps = failed_run(CellErrorKind::kRuntimeError, "boom", std::nullopt);
  // A denied call is listed next to one that ran, each with its own status and its time in
  // milliseconds.
  with_steps.steps = {{"glob", "ok", 3}, {"read", "denied", 1}};
  auto [record, is_error] = map_cell_outcome(RunResult(with_steps), "c9", 10000, 30);
  EXPECT_EQ(render(record),
            "Error (runtime_error): boom\n\nTool calls made before the failure (their effects are "
            "not undone):\n- glob -> ok (3 ms)\n- read -> denied (1 ms)");
}

// The settings name no runtime and the tool has no job registry, so these calls must be refused
// before handle gets as far as starting a host.
TEST(ExecArguments, CodeMustBeANonEmptyString) {
  tools::ToolRegistry registry;
  auto turn = CodeModeTurn::create(registry, CodeModeSettings{});
  ASSERT_TRUE(turn);
  ExecTool exec(*turn, nullptr);
  // In turn: no code, code of another type, code made of white space only, and another argument
  // without code. All four get the same message.
  for (const char* args : {R"({})", R"({"code":5})", R"({"code":" \n\t "})", R"({"yield_time_ms":1})"}) {
    auto parsed = json::Value::parse(args);
    ASSERT_TRUE(parsed);
    tools::ToolContext context;
    tools::ToolResult r = tools::testing::run(exec.handle(*parsed, context));
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.error().display(), "tool error (exec): `code` (a non-empty string) is required");
  }
  const tools::ToolSpec spec = exec.spec();
  EXPECT_EQ(spec.name, "exec");
  EXPECT_EQ(json::to_string(*spec.parameters.find("required")), R"(["code"])");
  EXPECT_EQ(exec.code_mode_exposure(), tools::CodeModeExposure::kDirectOnly);
}

// Reads in binary so that line ends are compared as they are. A file that cannot be opened gives
// an empty string, so a missing golden file shows up as a mismatch.
std::string slurp_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The description the model reads over the built-in script tools, byte for
// byte (BRELM_REWRITE_GOLDEN=1 rewrites the file).
TEST(ExecDescription, OverTheBuiltInScriptTools) {
  base::test::TempDir tmp;
  // Declared ahead of the services, the registry and the turn, so it is destroyed after whatever
  // holds the LocalFs built on it.
  async::BlockingPool pool(async::BlockingPoolOptions{.threads = 1});
  // The test reads only the specs of the tools and runs none of them, so a temporary directory and
  // in-memory stores are enough.
  builtin::BuiltinServices services;
  services.fs = std::make_shared<file_tools::LocalFs>(tmp.path().string(), pool);
  services.shell = std::make_shared<shell::LocalShell>(shell::ShellDialect::bash(), tmp.path(),
                                                       protocol::SandboxMode::kWorkspaceWrite,
                                                       std::nullopt);
  services.jobs = tools::InMemoryJobRegistry::arc();
  services.questions = std::get<0>(agent_tools::HubQuestionSink::create());
  services.skills = std::make_shared<agent_tools::DiskSkillCatalog>(
      tmp.path(), std::vector<std::filesystem::path>{});
  services.todos = std::make_shared<agent_tools::InMemoryTodoStore>(false);
  services.goals = std::make_shared<agent_tools::InMemoryGoalStore>(3);
  tools::ToolRegistry registry;
  std::vector<tools::Disposer> keep = builtin::register_all(registry, services);

  CodeModeSettings settings;  // the defaults: 10,000 tokens, 10,000 ms
  auto turn = CodeModeTurn::create(registry, std::move(settings));
  ASSERT_TRUE(turn) << turn.error().text();
  ExecTool exec(*turn, nullptr);
  const std::string text = exec.spec().description;
  // The manifest must have one entry for each script tool of the registry, so none may be lost
  // while the SDK is built.
  EXPECT_EQ((*turn)->manifest.size(), registry.script_tools(config::CodeModeTools{}).size());

  // Taken from the source tree, because a rewrite has to change the file that the next test run
  // reads.
  const std::filesystem::path golden =
      std::filesystem::path(BRELM_SOURCE_DIR) / "src/code_mode/testdata/exec_description.txt";
  // The stream is a temporary, closed at the end of its statement, so the comparison below reads
  // the text just written and passes.
  if (std::getenv("BRELM_REWRITE_GOLDEN")) {
    std::ofstream(golden, std::ios::binary) << text;
  }
  EXPECT_EQ(text, slurp_file(golden));
}

}  // namespace
}  // namespace brelm::code_mode
