// A connection against fault hosts (tests/code-hosts): every way a host can
// break it, with the texts its cells end with, and what does not break it.
#include <signal.h>

#include <gtest/gtest.h>

#include "base/test_files.h"
#include "code_protocol/frame.h"
#include "code_runtime/host.h"
#include "code_runtime/test_support.h"
#include "json/writer.h"
#include "log/capture.h"

namespace brelm::code_runtime {
namespace {

using namespace code_protocol;
using namespace test;
namespace asio = boost::asio;

// Unwraps a Result or throws the error's text. The coroutines below need a throw here, because
// gtest's ASSERT macros expand to a plain return, which a coroutine body may not contain.
template <class T, class E>
T must(base::Result<T, E> r) {
  if (!r) {
    // RunCellError keeps its text in a message member, while the other branch hands the error
    // itself to runtime_error. The choice must be made with if constexpr, since each branch
    // compiles for its own error type alone.
    if constexpr (std::is_same_v<E, RunCellError>) {
      throw std::runtime_error(r.error().message);
    } else {
      throw std::runtime_error(r.error());
    }
  }
  // The parameter is taken by value, so callers move their Result in and the value can be moved
  // out, which move-only types need.
  return std::move(*r);
}

// One script action that makes the host send a message. The object is spliced in as raw JSON, so
// it must already be valid.
std::string send(const std::string& obj) { return R"({"send":)" + obj + "}"; }
// The data goes between quotes without escaping, so it must hold no quote, backslash or control
// character. The script carries $cell for the cell's id because the wire id is not chosen until
// the cell is started.
std::string output(uint64_t seq, const std::string& data) {
  return send(R"({"type":"output","cell_id":"$cell","seq":)" + std::to_string(seq) +
              R"(,"kind":"text","data":")" + data + R"("})");
}
// Unlike output data, args is spliced in as raw JSON: an object, nested arrays, or a quoted
// placeholder such as "$last" for the last tool result.
std::string call(uint64_t id, const std::string& tool = "t", const std::string& args = "{}") {
  return send(R"({"type":"tool_call","cell_id":"$cell","call_id":)" + std::to_string(id) + R"(,"tool":")" +
              tool + R"(","args":)" + args + "}");
}
// The outputs argument must equal the number of output messages sent before it. A done that
// reports 2 after three outputs fails the connection.
std::string done_with(const std::string& value, uint64_t outputs = 0) {
  return send(R"({"type":"done","cell_id":"$cell","output_count":)" + std::to_string(outputs) +
              R"(,"outcome":{"status":"ok","value":)" + value + "}}");
}
// Joins actions into a JSON array. The text starts as a lone bracket, so a size above 1 means that
// an action is already there and a comma is due; an empty list gives [].
std::string actions(std::initializer_list<std::string> list) {
  std::string out = "[";
  for (const std::string& a : list) out += (out.size() > 1 ? "," : "") + a;
  return out + "]";
}

// The manifest that lets a cell make the calls built by call() with its default tool name. Calling
// any other name, such as write, is a protocol violation.
const std::vector<ManifestEntry> kTool = {{"t", "t"}};

// Fixture that starts hosts through a counting launcher and runs cells on them. Members are
// destroyed in reverse order, so the launcher and the harness go before the directory and the log
// capture.
class FaultHostTest : public ::testing::Test {
 protected:
  std::shared_ptr<ProcessHost> host_for(const fs::path& path,
                                        std::shared_ptr<async::Timer> timer = async::real_timer(),
                                        std::optional<security::SandboxRunner> runner = std::nullopt,
                                        bool allow_unconfined = true) {
    // Each call replaces launcher_, so a launch count read later belongs to the host made last. A
    // test that needs an earlier host's count must read it before making another.
    launcher_ = std::make_shared<CountingLauncher>(
        std::make_shared<ProcessLauncher>(options_for(dir_.path(), path, runner, allow_unconfined)));
    return h_.owned(ProcessHost::with_launcher(launcher_, SupervisorSettings{}, std::move(timer)));
  }
  std::shared_ptr<ProcessHost> scripted() { return host_for(fault_host("scripted")); }

  // A cell that just waits, then `bad`; the events of both.
  std::pair<std::vector<CellEvent>, std::vector<CellEvent>> run_beside_bystander(
      std::shared_ptr<ProcessHost> host, CellRequest bad) {
    // The lambda captures nothing and takes its inputs as parameters, because parameters are
    // copied into the coroutine frame, while captures would live in the temporary closure.
    return h_.run([](std::shared_ptr<ProcessHost> host, CellRequest bad)
                      -> asio::awaitable<std::pair<std::vector<CellEvent>, std::vector<CellEvent>>> {
      // The bystander has an empty script and so reports no done of its own; what ends it is the
      // failure of the connection. Started first on a new host, it takes number 0, which makes the
      // other cell 1:bad on the wire.
      CellRequest by_request = scripted_cell("by", "[]");
      auto by_started = co_await host->run_cell(std::move(by_request));
    CellHandle by = must(std::move(by_started));
      CellRequest b_request = std::move(bad);
      auto b_started = co_await host->run_cell(std::move(b_request));
    CellHandle b = must(std::move(b_started));
      // The cells may be drained one after the other, because the bystander's events wait in its
      // own unbounded queue. The returned pair has the opposite order: bystander first.
      std::vector<CellEvent> bad_events = co_await collect(b);
      std::vector<CellEvent> by_events = co_await collect(by);
      co_return std::pair(std::move(by_events), std::move(bad_events));
    }(std::move(host), std::move(bad)));
  }

  // Runs one cell to its end and returns its events. The host stays usable afterwards, so
  // successive calls with one host test whether its connection survived.
  std::vector<CellEvent> run_one(std::shared_ptr<ProcessHost> host, CellRequest cell) {
    return h_.run([](std::shared_ptr<ProcessHost> host, CellRequest cell) -> asio::awaitable<std::vector<CellEvent>> {
      CellRequest handle_request = std::move(cell);
      auto handle_started = co_await host->run_cell(std::move(handle_request));
    CellHandle handle = must(std::move(handle_started));
      std::vector<CellEvent> events = co_await collect(handle);
      co_return events;
    }(std::move(host), std::move(cell)));
  }

  // Folds success and failure into one string, so that a table of cases can expect either
  // "started" or an error text in the same column.
  std::string ensure(std::shared_ptr<ProcessHost> host) {
    auto r = h_.run(host->ensure_started());
    return r ? "started" : r.error();
  }

  // Counts over everything captured so far, so a loop that expects one warning per case has to
  // clear the capture first.
  size_t warnings(std::string_view prefix) { return count_warnings(capture_, prefix); }

  log::ScopedCapture capture_;
  base::test::TempDir dir_;
  Harness h_;
  std::shared_ptr<CountingLauncher> launcher_;
};

// The reference points into the vector passed in, which must outlive it. An empty vector throws
// here, since back() on it would be undefined.
const CellEvent& last(const std::vector<CellEvent>& events) {
  if (events.empty()) throw std::runtime_error("no events");
  return events.back();
}

// Returns the value of a cell that ended well. An error outcome throws with the cell's error text,
// and a last event that is not a Done makes std::get throw, so neither can pass for a value.
json::Value done_value(const std::vector<CellEvent>& events) {
  const auto& done = std::get<CellEvent::Done>(last(events).value);
  if (const auto* ok = std::get_if<DoneOk>(&done.outcome.value)) return ok->value.to_value().value();
  throw std::runtime_error("cell failed: " + done_error(last(events)));
}

TEST_F(FaultHostTest, EveryViolationFailsTheConnectionAndAllItsCells) {
  std::string many_calls;
  // The bound is inclusive: ids 0 to 256 make 257 unanswered calls in ascending order, one more
  // than the 256 allowed in flight.
  for (int i = 0; i <= 256; ++i) many_calls += (i ? "," : "") + call(i);
  std::string deep = "1";
  // Wraps the number 1 in 65 arrays, one level deeper than the 64 allowed.
  for (int i = 0; i < 65; ++i) deep = "[" + deep + "]";
  // Two chunks make 2524 bytes, exactly the cap reported for a limit of 1000, and are accepted.
  // The single byte "z" after them makes 2525 and breaks it.
  const std::string chunk(1262, 'x');
  struct Case {
    std::string name;
    std::string actions;
    uint64_t max_output = 4u << 20;
    std::string reason;
  };
  // Most rows first send input that is still allowed, so the reason pins the exact border. Call
  // ids 1, 2, 5 pass, since gaps are fine, and 3 after 5 fails; output seq 0 and 1 pass, and 3
  // fails because 2 was due. The frame prefix 8388609 is one byte over the cap.
  const std::vector<Case> cases = {
      {"ready again", actions({send(R"({"type":"ready","proto_version":{"major":1,"minor":0},)"
                                    R"("engine":{"name":"x","version":"1"},"caps":{"max_concurrent_cells":1,)"
                                    R"("output_kinds":["text"],"ceilings":{"heap_bytes":1,"cpu_ms":1,)"
                                    R"("max_value_bytes":1,"max_output_bytes":1}}})")}),
       4u << 20, "protocol violation: unexpected Ready"},
      {"fatal", actions({send(R"({"type":"fatal","reason":"boom"})")}), 4u << 20, "host reported fatal: boom"},
      {"unknown cell", actions({send(R"({"type":"output","cell_id":"nope","seq":0,"kind":"text","data":"a"})")}),
       4u << 20, "protocol violation: frame for unknown cell `nope`"},
      // The host names cells by their wire ids.
      {"output after done", actions({done_with("1"), output(0, "late")}), 4u << 20,
       "protocol violation: frame for unknown cell `1:bad`"},
      {"call ids", actions({call(1), call(2), call(5), call(3)}), 4u << 20,
       "protocol violation: call_id 3 not greater than previous 5"},
      {"unknown tool", actions({call(0, "write")}), 4u << 20,
       "protocol violation: tool `write` is not in the cell's manifest"},
      {"in flight", "[" + many_calls + "]", 4u << 20, "protocol violation: more than 256 tool calls in flight"},
      {"deep args", actions({call(0, "t", deep)}), 4u << 20, "protocol violation: tool args nested deeper than 64"},
      {"seq", actions({output(0, "a"), output(1, "b"), output(3, "c")}), 4u << 20,
       "protocol violation: output seq 3, expected 2"},
      {"kind", actions({send(R"({"type":"output","cell_id":"$cell","seq":0,"kind":"image","data":"a"})")}),
       4u << 20, "protocol violation: output kind not allowed for this host"},
      {"too much output", actions({output(0, chunk), output(1, chunk), output(2, "z")}), 1000,
       "protocol violation: total output of 2525 bytes exceeds the cap of 2524"},
      {"count", actions({output(0, "a"), output(1, "b"), output(2, "c"), done_with("1", 2)}), 4u << 20,
       "protocol violation: done.output_count 2, but 3 outputs were received"},
      {"empty output", actions({output(0, "")}), 4u << 20, "protocol violation: empty Output data"},
      {"host_crash", actions({send(R"({"type":"done","cell_id":"$cell","output_count":0,)"
                                   R"("outcome":{"status":"err","kind":"host_crash","message":"x"}})")}),
       4u << 20, "protocol violation: host sent core-only error kind host_crash"},
      {"oversize frame", actions({R"({"prefix":8388609})"}), 4u << 20,
       "protocol violation: invalid frame: frame of 8388609 bytes exceeds the 8388608-byte cap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    Limits limits = default_limits();
    limits.max_output_bytes = c.max_output;
    // Every case gets a new host, because the violation ends the connection of the one before. The
    // limits apply to the bad cell, not to the bystander.
    auto [by, bad] = run_beside_bystander(scripted(), scripted_cell("bad", c.actions, kTool, limits));
    // A cell that completed before the violation keeps its result.
    const bool completed = c.name == "output after done";
    // An accepted done stands even though the late output then kills the connection, so this cell
    // shows no error text.
    EXPECT_EQ(done_error(last(bad)), completed ? "" : c.reason);
    for (const auto* events : {&by, &bad}) {
      // Only the finished cell is skipped; the bystander must still end with the violation of its
      // neighbour.
      if (events == &bad && completed) continue;
      const auto& done = std::get<CellEvent::Done>(last(*events).value);
      EXPECT_EQ(std::get<DoneErr>(done.outcome.value).kind, CellErrorKind::kHostCrash);
      EXPECT_EQ(done_error(last(*events)), c.reason);
    }
    // Two cells ended, but the warning belongs to the connection and is logged once.
    EXPECT_EQ(warnings("code host failed: " + c.reason), 1u);
  }
}

TEST_F(FaultHostTest, RefusalsEndACallOrACellButKeepTheConnection) {
  // One host serves the whole test. The single launch and the absence of failure warnings checked
  // at the end show that no refusal cost the connection.
  auto host = scripted();
  Limits limits = default_limits();
  limits.max_value_bytes = 150;
  // The JSON text is 208 bytes: 6 before the letters, 200 letters and 2 after them. That is over
  // the limit of 150 set above.
  const std::string big_args = R"({"a":")" + std::string(200, 'a') + R"("})";
  // Arguments over max_value_bytes: no event; the host gets limit_exceeded.
  auto refused = run_one(host, scripted_cell("big-args", actions({call(0, "t", big_args), R"({"wait":"result"})",
                                                                     done_with(R"("$last")")}),
                                             kTool, limits));
  // The one event is the Done: the oversized call was answered without reaching the cell's driver.
  ASSERT_EQ(refused.size(), 1u);
  // The script returns the last result the host received, so the refusal is seen here as the host
  // saw it.
  EXPECT_EQ(json::to_string(done_value(refused)),
            R"({"kind":"limit_exceeded","message":"tool args of 208 bytes exceed max_value_bytes 150","status":"err"})");

  // A returned value over max_value_bytes: marshaling_error for that cell.
  auto rejected = run_one(host, scripted_cell("big-value", actions({done_with(big_args)}), {}, limits));
  const auto& done = std::get<CellEvent::Done>(last(rejected).value);
  EXPECT_EQ(std::get<DoneErr>(done.outcome.value).kind, CellErrorKind::kMarshalingError);
  EXPECT_EQ(done_error(last(rejected)),
            "returned value rejected by the core: value of 208 bytes exceeds max_value_bytes 150");

  // Error texts and the first unhandled rejection are cut at 4 KiB.
  const std::string long_text(5000, 'e');
  auto cut = run_one(host, scripted_cell("long", actions({send(
      R"({"type":"done","cell_id":"$cell","output_count":0,"unhandled_rejections":{"count":2,"first_message":")" +
      long_text + R"("},"outcome":{"status":"err","kind":"runtime_error","message":")" + long_text + R"("}})")})));
  const auto& cut_done = std::get<CellEvent::Done>(last(cut).value);
  // The cut keeps 4096 of the 5000 bytes and appends the marker after them, so the final text is
  // somewhat longer than 4 KiB.
  const std::string expected = std::string(4096, 'e') + "\u2026[truncated]";
  EXPECT_EQ(done_error(last(cut)), expected);
  // Only the message is shortened; the count of rejections passes through unchanged.
  EXPECT_EQ(cut_done.unhandled_rejections.count, 2u);
  EXPECT_EQ(cut_done.unhandled_rejections.first_message, expected);

  // A cell whose driver stopped listening still ends on the host's done.
  h_.run_void([](std::shared_ptr<ProcessHost> host) -> asio::awaitable<void> {
    CellRequest handle_request = scripted_cell("deaf", actions({output(0, "a"), done_with("1", 1)}));
    auto handle_started = co_await host->run_cell(std::move(handle_request));
    CellHandle handle = must(std::move(handle_started));
    // The driver closes its event queue without reading, while the host may still send an output
    // and a done. Messages for a cell that nobody listens to must not count as a violation.
    handle.events().close();
    handle.mark_finished();
    co_return;
  }(host));
  // A further cell on the same host completes, which shows that the deaf cell did not harm the
  // connection.
  EXPECT_EQ(json::to_string(done_value(run_one(host, scripted_cell("after", actions({done_with("7")}))))), "7");
  EXPECT_EQ(launcher_->launches(), 1);
  EXPECT_EQ(warnings("code host failed"), 0u);
}

TEST_F(FaultHostTest, TwoCellsOfOneIdRunSideBySide) {
  auto host = scripted();
  auto [a, b] = h_.run([](std::shared_ptr<ProcessHost> host)
                           -> asio::awaitable<std::pair<std::vector<CellEvent>, std::vector<CellEvent>>> {
    // Both cells use call id 0 as well as the same cell id, so only the wire id can tell their
    // messages apart. Each returns the result it was given.
    const std::string wait = actions({call(0), R"({"wait":"result"})", done_with(R"("$last")")});
    CellRequest first_request = scripted_cell("call_x", wait, kTool);
    auto first_started = co_await host->run_cell(std::move(first_request));
    CellHandle first = must(std::move(first_started));
    CellRequest second_request = scripted_cell("call_x", wait, kTool);
    auto second_started = co_await host->run_cell(std::move(second_request));
    CellHandle second = must(std::move(second_started));
    if (first.cell_id() != "call_x" || second.cell_id() != "call_x") throw std::runtime_error("ids changed");
    // Wait for each call to arrive before answering it: a result for a call that is not in flight
    // is dropped, and the cell would then wait on.
    std::optional<CellEvent> c1 = co_await first.next_event();
    std::optional<CellEvent> c2 = co_await second.next_event();
    first.send(CellCommand{CellToolResult{0, ToolOutcome{ToolOk{json::Value("one")}}}});
    // The two answers differ so that a result routed to the wrong cell would show in the returned
    // values.
    second.send(CellCommand{CellToolResult{0, ToolOutcome{ToolOk{json::Value("two")}}}});
    std::vector<CellEvent> ea = co_await collect(first);
    std::vector<CellEvent> eb = co_await collect(second);
    co_return std::pair(std::move(ea), std::move(eb));
  }(host));
  EXPECT_EQ(json::to_string(done_value(a)), R"({"status":"ok","value":"one"})");
  EXPECT_EQ(json::to_string(done_value(b)), R"({"status":"ok","value":"two"})");
}

TEST_F(FaultHostTest, CommandsBecomeFramesOnlyWhenTheyMayBeSent) {
  auto host = scripted();
  auto [asked, result] = h_.run([](std::shared_ptr<ProcessHost> host)
                                    -> asio::awaitable<std::pair<json::Value, std::vector<CellEvent>>> {
    // The host asks again with the result it got for its first call, and
    // reports the last result and how many terminates came before it:
    // frames keep the order of the commands. Its second call keeps the
    // cell running until every command before that call's result is taken.
    CellRequest handle_request = scripted_cell(
        "cmds", actions({call(0), R"({"wait":"result"})", call(1, "t", R"("$last")"), R"({"wait":"result"})",
                         done_with(R"({"last":"$last","terminates":"$terminates"})")}),
        kTool);
    auto handle_started = co_await host->run_cell(std::move(handle_request));
    CellHandle handle = must(std::move(handle_started));
    std::optional<CellEvent> first = co_await handle.next_event();
    // No call 7 was made, so this result is dropped and logged instead of becoming a frame.
    handle.send(CellCommand{CellToolResult{7, ToolOutcome{ToolOk{json::Value("never asked")}}}});
    handle.send(CellCommand{CellTerminate{"first"}});
    // The cell is already terminating, so this second request sends nothing. That is why the host
    // counts one terminate at the end.
    handle.send(CellCommand{CellTerminate{"second"}});
    handle.send(CellCommand{CellToolResult{0, ToolOutcome{ToolOk{json::Value("answer")}}}});
    // The answer before this one took call 0 out of flight, so the repeat is dropped like the
    // result for call 7.
    handle.send(CellCommand{CellToolResult{0, ToolOutcome{ToolOk{json::Value("again")}}}});
    // The next event is the host's second call, whose args are the result it got for call 0. They
    // show that "answer" arrived and "again" did not.
    std::optional<CellEvent> second = co_await handle.next_event();
    // Stays at its default when no second call comes, so the comparison after the run reports the
    // problem instead of a throw here.
    json::Value second_args;
    if (second) {
      if (const auto* c = std::get_if<CellEvent::ToolCall>(&second->value)) second_args = c->args;
    }
    handle.send(CellCommand{CellToolResult{1, ToolOutcome{ToolOk{json::Value("last")}}}});
    std::vector<CellEvent> events = co_await collect(handle);
    co_return std::pair(std::move(second_args), std::move(events));
  }(host));
  EXPECT_EQ(json::to_string(asked), R"({"status":"ok","value":"answer"})");
  EXPECT_EQ(json::to_string(done_value(result)), R"({"last":{"status":"ok","value":"last"},"terminates":1})");
  auto events = capture_.events();
  std::vector<std::pair<std::string, std::string>> not_in_flight;
  for (const auto& e : events) {
    // Collects the dropped results in log order: call 7, then the repeated call 0. The logged cell
    // id is the caller's own, without the wire number.
    if (e.message == "tool_result for a call not in flight") {
      not_in_flight.emplace_back(*e.field("cell_id"), *e.field("call_id"));
    }
  }
  EXPECT_EQ(not_in_flight, (std::vector<std::pair<std::string, std::string>>{{"cmds", "7"}, {"cmds", "0"}}));

  // A result too large for a frame reaches the host as an error.
  json::Value huge(std::string(kMaxFrameBytes, 'h'));
  // Encodes the same message by hand to learn the exact error text expected below. The wire id is
  // 1:huge because the cell before it on this connection took number 0.
  auto too_large = write_core_message(CoreMessage{ToolResult{"1:huge", 0, ToolOutcome{ToolOk{huge}}}});
  ASSERT_FALSE(too_large);
  auto answered = h_.run([](std::shared_ptr<ProcessHost> host, json::Value huge) -> asio::awaitable<std::vector<CellEvent>> {
    CellRequest handle_request = 
        scripted_cell("huge", actions({call(0), R"({"wait":"result"})", done_with(R"("$last")")}), kTool);
    auto handle_started = co_await host->run_cell(std::move(handle_request));
    CellHandle handle = must(std::move(handle_started));
    std::optional<CellEvent> c = co_await handle.next_event();
    handle.send(CellCommand{CellToolResult{0, ToolOutcome{ToolOk{std::move(huge)}}}});
    std::vector<CellEvent> events = co_await collect(handle);
    co_return events;
  }(host, std::move(huge)));
  // The call still gets an answer, an error in place of the value, so the cell can finish instead
  // of waiting for a result that cannot be sent.
  EXPECT_EQ(json::to_string(done_value(answered)),
            R"({"kind":"tool_error","message":"tool result could not be sent: )" + too_large.error().text() +
                R"(","status":"err"})");
  EXPECT_EQ(launcher_->launches(), 1);
}

TEST_F(FaultHostTest, HostStreamsAndExitEndTheConnection) {
  struct Case {
    std::string name;
    std::string actions;
    std::string reason;
  };
  // 952 and 2048 make 3000 bytes. The expected text keeps the last 2048, all y, behind a
  // truncation mark, so a cut at the wrong end would show x.
  const std::string stderr_3000 = std::string(952, 'x') + std::string(2048, 'y');
  // The stderr of the second row loses its escape character, carriage return and newline, but
  // keeps the printable [31m. The exit code does not appear in any reason, and a host that wrote
  // nothing gets no stderr label.
  const std::vector<Case> cases = {
      {"closes stdout", actions({R"({"close_stdout":1})"}), "host closed stdout"},
      {"exits", actions({R"({"stderr":"bye\u001b[31m\r\n"})", R"({"exit":3})"}),
       "host process exited; host stderr (untrusted): bye[31m"},
      {"exits quietly", actions({R"({"exit":0})"}), "host process exited"},
      {"long stderr", actions({R"({"stderr":")" + stderr_3000 + R"("})", R"({"exit":1})"}),
       "host process exited; host stderr (untrusted): \u2026[truncated]" + std::string(2048, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    auto host = scripted();
    auto [by, bad] = run_beside_bystander(host, scripted_cell("bad", c.actions));
    EXPECT_EQ(done_error(last(by)), c.reason);
    EXPECT_EQ(done_error(last(bad)), c.reason);
    // A host that exits also closes its stdout, so more than one task can notice the end. The
    // first reason wins and one warning is logged.
    EXPECT_EQ(warnings("code host failed: "), 1u);
  }
}

TEST_F(FaultHostTest, AHostThatStopsReadingOrClosesStdinFailsTheWriter) {
  // Closed stdin: the next frame cannot be written.
  auto host = scripted();
  auto closed = h_.run([](std::shared_ptr<ProcessHost> host) -> asio::awaitable<std::vector<CellEvent>> {
    CellRequest first_request = scripted_cell("first", actions({R"({"close_stdin":1})", output(0, "closed")}));
    auto first_started = co_await host->run_cell(std::move(first_request));
    CellHandle first = must(std::move(first_started));
    // The script runs in order, so this output tells that stdin is already closed. Starting the
    // second cell earlier could let its frame get through.
    std::optional<CellEvent> out = co_await first.next_event();
    CellRequest second_request = scripted_cell("second", "[]");
    auto second_started = co_await host->run_cell(std::move(second_request));
    CellHandle second = must(std::move(second_started));
    std::vector<CellEvent> events = co_await collect(second);
    co_return events;
  }(host));
  EXPECT_EQ(done_error(last(closed)), "write to host stdin failed: Broken pipe");

  // A host that stops reading: the frame that does not fit stalls for 5 s.
  auto timer = std::make_shared<async::ManualTimer>();
  auto deaf = host_for(fault_host("scripted"), timer);
  std::atomic<bool> queued{false};
  // Runs in the background, because this thread has to move the clock while the coroutine waits.
  // The flag is passed by pointer to a local, which stays alive until the task is joined below.
  auto task = h_.start([](std::shared_ptr<ProcessHost> host, std::atomic<bool>* queued)
                           -> asio::awaitable<std::vector<CellEvent>> {
    CellRequest first_request = scripted_cell("first", actions({R"({"pause_stdin":1})", output(0, "paused")}));
    auto first_started = co_await host->run_cell(std::move(first_request));
    CellHandle first = must(std::move(first_started));
    std::optional<CellEvent> out = co_await first.next_event();
    // Far more than a pipe holds.
    CellRequest second_request = scripted_cell("second", std::string(4 << 20, ' '));
    auto second_started = co_await host->run_cell(std::move(second_request));
    CellHandle second = must(std::move(second_started));
    // Starting a cell hands its frame to the writer without waiting for the write, so this point
    // is reached although the host reads nothing.
    queued->store(true);
    std::vector<CellEvent> events = co_await collect(first);
    co_return events;
  }(deaf, &queued));
  // The writer waits on the clock only while it writes the big frame.
  wait_until([&] { return queued.load() && timer->sleepers() > 0; });
  timer->advance(5s);
  auto stalled = h_.run(task.join());
  ASSERT_TRUE(stalled);
  EXPECT_EQ(done_error(last(*stalled)), "write to host stdin stalled for over 5s");
}

TEST_F(FaultHostTest, ATerminatedCellHasTheGraceToReportDone) {
  auto timer = std::make_shared<async::ManualTimer>();
  auto host = host_for(fault_host("scripted"), timer);
  // Done within the grace: the connection lives on.
  auto polite = h_.run([](std::shared_ptr<ProcessHost> host) -> asio::awaitable<std::vector<CellEvent>> {
    CellRequest handle_request = scripted_cell(
        "polite", actions({R"({"wait":"terminate"})",
                           send(R"({"type":"done","cell_id":"$cell","output_count":0,)"
                                R"("outcome":{"status":"err","kind":"terminated","message":"stopped"}})")}));
    auto handle_started = co_await host->run_cell(std::move(handle_request));
    CellHandle handle = must(std::move(handle_started));
    handle.send(CellCommand{CellTerminate{"wall clock limit exceeded"}});
    std::vector<CellEvent> events = co_await collect(handle);
    co_return events;
  }(host));
  EXPECT_EQ(done_error(last(polite)), "stopped");
  // The watchdog sleeps on after the cell's done. When the clock passes its 5 s, it must find the
  // cell gone and leave the connection alone.
  wait_until([&] { return timer->sleepers() == 1; });  // the watchdog
  timer->advance(5s);
  EXPECT_EQ(ensure(host), "started");
  EXPECT_EQ(launcher_->launches(), 1);

  // No done within the grace: the host and all its cells go.
  std::atomic<bool> terminated{false};
  auto task = h_.start([](std::shared_ptr<ProcessHost> host, std::atomic<bool>* terminated)
                           -> asio::awaitable<std::pair<std::vector<CellEvent>, std::vector<CellEvent>>> {
    CellRequest by_request = scripted_cell("by", "[]");
    auto by_started = co_await host->run_cell(std::move(by_request));
    CellHandle by = must(std::move(by_started));
    // This script answers the terminate with an output but no done, so the test learns that the
    // frame arrived while the cell stays open.
    CellRequest stuck_request = scripted_cell("stuck", actions({R"({"wait":"terminate"})", output(0, "got it")}));
    auto stuck_started = co_await host->run_cell(std::move(stuck_request));
    CellHandle stuck = must(std::move(stuck_started));
    stuck.send(CellCommand{CellTerminate{"wall clock limit exceeded"}});
    stuck.send(CellCommand{CellTerminate{"again"}});  // one frame, one watchdog
    // The output proves that the host has read the terminate, so the writer is finished with that
    // frame and no longer on the clock.
    std::optional<CellEvent> got = co_await stuck.next_event();
    terminated->store(true);
    std::vector<CellEvent> a = co_await collect(stuck);
    std::vector<CellEvent> b = co_await collect(by);
    co_return std::pair(std::move(a), std::move(b));
  }(host, &terminated));
  // The host has the terminate: only the watchdog waits on the clock.
  wait_until([&] { return terminated.load() && timer->sleepers() == 1; });
  timer->advance(5s);
  auto ended = h_.run(task.join());
  ASSERT_TRUE(ended);
  // The reason names the cell by its own id, not by its wire id, and the bystander ends with the
  // same text.
  const std::string reason = "cell stuck sent no Done within 5s of Terminate";
  EXPECT_EQ(done_error(last(ended->first)), reason);
  EXPECT_EQ(done_error(last(ended->second)), reason);
  // The failure starts a pause of about 1 s in which requests are turned away without a launch.
  // The pause runs on the manual clock, so advancing it by 1 s ends it, and the count below is 2
  // and not 3.
  EXPECT_EQ(ensure(host), "code host restarting after a failure; retry in about 1 s");
  timer->advance(1s);
  EXPECT_EQ(ensure(host), "started");
  EXPECT_EQ(launcher_->launches(), 2);
}

TEST_F(FaultHostTest, HandshakeFailures) {
  // The file exists, so it passes the check that rejects the missing path, and the failure comes
  // from the spawn itself.
  const fs::path not_executable = dir_.write("plain-file", "#!/bin/sh\n");
  struct Case {
    std::string name;
    fs::path path;
    std::string error;
    std::string next;  // what the next request gets
    int launches_after_next;
  };
  const std::string retry = "code host restarting after a failure; retry in about 1 s";
  // Each row asks twice. A counted failure answers the second request with the retry text and no
  // new launch; a wrong major repeats its error, also with 1 launch; a missing binary repeats its
  // error after a second attempt, so 2. A different minor version is accepted, and the second
  // request finds the host running.
  const std::vector<Case> cases = {
      {"fatal", fault_host("fatal_first"), "handshake failed: host reported fatal before Ready: no engine", retry, 1},
      {"call first", fault_host("call_first"), "handshake failed: first host message was not Ready", retry, 1},
      {"exit first", fault_host("exit_first"), "handshake failed: host closed stdout before Ready", retry, 1},
      {"oversize", fault_host("oversize_first"),
       "handshake failed: frame of 8388609 bytes exceeds the 8388608-byte cap", retry, 1},
      {"spawn", not_executable, "failed to spawn host: " + not_executable.string() + ": Permission denied", retry, 1},
      // Disabled for good, without another launch.
      {"major", fault_host("major2"), "host protocol major 2 != ours 1", "host protocol major 2 != ours 1", 1},
      // Not counted: the next request tries again.
      {"missing", dir_ / "missing",
       "host binary not usable: host path `" + (dir_ / "missing").string() + "` is not an existing regular file",
       "host binary not usable: host path `" + (dir_ / "missing").string() + "` is not an existing regular file", 2},
      {"minor", fault_host("minor7"), "started", "started", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock of this host stands still, so the retry pause cannot run out between the two
    // requests and the handshake cannot time out.
    auto host = host_for(c.path, std::make_shared<async::ManualTimer>());
    EXPECT_EQ(ensure(host), c.error);
    EXPECT_EQ(ensure(host), c.next);
    EXPECT_EQ(launcher_->launches(), c.launches_after_next);
  }

  // No sandbox and unconfined not allowed: refused, not counted.
  auto refused = host_for(fault_host("scripted"), std::make_shared<async::ManualTimer>(), std::nullopt, false);
  const std::string not_launched =
      "host not launched: sandbox runner unavailable for isolated process -- refusing to run unconfined; "
      "refusing to run the code host unconfined";
  // Asked twice with the clock unmoved: the same text both times, not the retry text, shows that
  // the refusal starts no pause. The launcher was tried each time, hence the count of 2.
  EXPECT_EQ(ensure(refused), not_launched);
  EXPECT_EQ(ensure(refused), not_launched);
  EXPECT_EQ(launcher_->launches(), 2);
  EXPECT_EQ(launcher_->confinement(), std::nullopt);

  // Silent: killed after the handshake timeout, counted.
  auto timer = std::make_shared<async::ManualTimer>();
  auto silent = host_for(fault_host("silent"), timer);
  auto task = h_.start(silent->ensure_started());
  // The handshake must be waiting on the clock before it moves; 10 s is the default time from
  // Hello to Ready.
  wait_until([&] { return timer->sleepers() > 0; });
  timer->advance(10s);
  auto r = h_.run(task.join());
  ASSERT_TRUE(r);
  // There are two layers: the join succeeded, checked above, and the start it returned must have
  // failed.
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), "no Ready within 10s");
  EXPECT_EQ(ensure(silent), retry);
}

}  // namespace
}  // namespace brelm::code_runtime
