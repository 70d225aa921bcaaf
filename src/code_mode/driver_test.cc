// The cell driver against the scripted fault host, which sends exactly the
// frames a test lists: output joining and its cap, the job output tap, and
// the end of a cell past its run limit.
#include <gtest/gtest.h>

#include "async/timer.h"
#include "base/test_files.h"
#include "code_mode/driver.h"
#include "code_mode/exec_tool.h"
#include "code_runtime/host.h"
#include "code_runtime/test_support.h"
#include "json/writer.h"
#include "tools/output_ring.h"
#include "tools/test_support.h"

namespace brelm::code_mode {
namespace {

using namespace std::chrono_literals;
namespace crt = code_runtime::test;
using RunResult = base::Result<DriverOutcome, code_protocol::RunCellError>;

// The raw strings stop right before the value of `data`; append_quoted escapes the chunk there,
// and the two braces close the inner and the outer object.
std::string output_frame(int seq, std::string_view data) {
  std::string out = R"({"send":{"type":"output","cell_id":"$cell","seq":)" + std::to_string(seq) +
                    R"(,"kind":"text","data":)";
  json::append_quoted(out, data);
  return out + "}}";
}

// Gives each test a process host running the scripted fault host and a registry with one tool,
// "t". A test picks the timer and output budget with make_turn and wraps its list of actions with
// request.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host keeps the real timer even when the turn gets a manual one, so a test that moves
    // time by hand moves only what reads the turn's timer.
    runtime_ = h_.owned(code_runtime::ProcessHost::with_launcher(
        std::make_shared<code_runtime::ProcessLauncher>(
            crt::options_for(dir_.path(), crt::fault_host("scripted"))),
        code_runtime::SupervisorSettings{}, async::real_timer()));
    // Registered before any make_turn, because CodeModeTurn::create builds the manifest from the
    // tools present at that moment.
    auto tool = std::make_shared<tools::testing::FakeTool>("t");
    keep_ = registry_.register_tool(tool);
  }

  std::shared_ptr<const CodeModeTurn> make_turn(std::shared_ptr<async::Timer> timer,
                                                uint64_t max_output_bytes = 4194304) {
    CodeModeSettings s;
    s.runtime = runtime_;
    s.parallel_pool = new_parallel_pool(2);
    s.max_output_bytes = max_output_bytes;
    s.timer = timer;
    auto turn = CodeModeTurn::create(registry_, std::move(s));
    EXPECT_TRUE(turn);
    return *turn;
  }

  DriveRequest request(std::shared_ptr<const CodeModeTurn> turn, std::string actions,
                       Duration limit = 1800s) {
    // Points at the timer's clock but shares ownership of the timer, so the clock stays valid as
    // long as the cell holds it.
    std::shared_ptr<const base::Clock> clock(turn->timer, &turn->timer->clock());
    DriveRequest r;
    r.cell = CellShared::create("c1", "", std::move(clock));
    r.turn = turn;
    code_protocol::Limits limits = crt::default_limits();
    limits.max_output_bytes = turn->max_output_bytes;
    r.request = crt::scripted_cell("c1", std::move(actions), turn->manifest, limits);
    r.limit = limit;
    return r;
  }

  base::test::TempDir dir_;
  crt::Harness h_;
  std::shared_ptr<code_runtime::ProcessHost> runtime_;
  tools::ToolRegistry registry_;
  tools::Disposer keep_;
};

TEST_F(DriverTest, OutputIsJoinedByLinesAndCappedAtTwiceTheBudget) {
  const std::string done =
      R"({"send":{"type":"done","cell_id":"$cell","output_count":5,"outcome":{"status":"ok","value":null}}})";
  auto tap_ring = std::make_shared<tools::OutputRing>();
  // A budget of 100 gives a cap of 200 bytes. The first three chunks and their line feeds make 6
  // bytes, the fourth brings that to 256, and only then does the fifth find the cap reached.
  DriveRequest r = request(make_turn(async::real_timer(), 100),
                           "[" + output_frame(0, "a") + "," + output_frame(1, "b\n") + "," +
                               output_frame(2, "c") + "," + output_frame(3, std::string(250, 'x')) +
                               "," + output_frame(4, "dropped") + "," + done + "]");
  r.tap = tools::JobOutputTap(tap_ring);
  RunResult run = h_.run(drive_cell(std::move(r)));
  ASSERT_TRUE(run) << run.error().message;
  // A line feed goes between chunks that do not end with one; the chunk
  // that reaches the cap (2 x 100 bytes) is kept whole, the next dropped.
  EXPECT_EQ(run->output, "a\nb\nc\n" + std::string(250, 'x'));
  EXPECT_TRUE(run->output_truncated);
  // Unlike the joined output, the tap ends with a line feed, since it gets one after each chunk
  // that lacks it.
  EXPECT_EQ(tap_ring->snapshot(), "a\nb\nc\n" + std::string(250, 'x') + "\n");
  auto [record, is_error] = map_cell_outcome(run, "c1", 10000, 1800);
  EXPECT_EQ(json::to_string(*record.find("warnings")),
            R"(["script output exceeded the output limit and was truncated"])");
}

TEST_F(DriverTest, PastItsLimitACellGetsOneTerminateAndItsCallsAreRefused) {
  auto timer = std::make_shared<async::ManualTimer>();
  auto turn = make_turn(timer);
  // Gives two actions, a call and the wait for its answer, without the enclosing brackets, so the
  // second call goes out only after the first was answered.
  auto calls = [](int id) {
    return R"({"send":{"type":"tool_call","cell_id":"$cell","call_id":)" + std::to_string(id) +
           R"(,"tool":"t","args":{}}},{"wait":"result"})";
  };
  // The done reports the last answer and how many terminates arrived.
  const std::string done =
      R"({"send":{"type":"done","cell_id":"$cell","output_count":0,"dangling_calls":"$terminates",)"
      R"("outcome":{"status":"ok","value":"$last"}}})";
  // The script starts by waiting for the Terminate, so both calls reach the driver after the limit
  // has passed.
  DriveRequest r = request(turn, R"([{"wait":"terminate"},)" + calls(0) + "," + calls(1) + "," + done + "]", 1s);
  auto cell = r.cell;
  auto running = h_.start(drive_cell(std::move(r)));
  // Time may move only once the driver sleeps on its deadline; otherwise the test would race with
  // the start of the cell.
  crt::wait_until([&] { return timer->sleepers() > 0; });
  // Exactly the limit of 1 s, which is enough because the driver tests active time with >=.
  timer->advance(1s);
  auto joined = h_.run(running.join());
  ASSERT_TRUE(joined);
  RunResult& run = *joined;
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->termination, Termination::kWallClock);
  EXPECT_EQ(run->done.dangling_calls, 1u);
  const auto value = std::get<code_protocol::DoneOk>(run->done.outcome.value).value.to_value();
  ASSERT_TRUE(value);
  // This is the answer to the second call: a refused call is answered even when it leaves no step.
  EXPECT_EQ(json::to_string(*value), R"({"kind":"cancelled","message":"cell is terminating","status":"err"})");
  // Only the first refused call leaves a step.
  EXPECT_EQ(run->steps, (std::vector<StepInfo>{{"t", "not_started", 0}}));
}

}  // namespace
}  // namespace brelm::code_mode
