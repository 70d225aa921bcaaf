/*
 * Checks the cell sink end to end against an in-memory session log and a real event channel. The
 * first test drives one sink through a capped value, small values and an exhausted budget, then
 * reads back both the records and the events. The second shows that records do not depend on
 * anyone receiving events.
 */
#include "agent/cell_log.h"

#include <gtest/gtest.h>

#include "async/channel.h"
#include "json/writer.h"
#include "persistence/session_log.h"

namespace brelm::agent {
namespace {

namespace ev = protocol::event;
namespace sl = session_log;

// The call id is built from cell and index, so "c7" and 2 give "c7:2", which the assertions use to
// tell records apart. Tool name, duration and outcome are fixed.
code_mode::FinishedCall finished_call(std::string cell, uint32_t index, json::Value args,
                                      json::Value result) {
  code_mode::FinishedCall call;
  call.cell_id = cell;
  call.call_id = cell + ":" + std::to_string(index);
  call.tool_name = "read";
  call.arguments = std::move(args);
  call.result = std::move(result);
  call.duration_ms = 12;
  call.index = index;
  call.outcome = protocol::ToolOutcome::kOk;
  return call;
}

// Keeps log order and skips other entry kinds, so positions in the result match the order of the
// finished calls.
std::vector<sl::CodeCellDispatch> dispatches(const persistence::SessionLogStore& log) {
  std::vector<sl::CodeCellDispatch> out;
  for (const auto& e : log.entries()) {
    if (const auto* d = std::get_if<sl::CodeCellDispatch>(&e.kind)) out.push_back(*d);
  }
  return out;
}

TEST(LogCellObserver, AnnouncesEachCallAndRecordsItWithinTheCellsBudget) {
  auto log = persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4());
  auto [tx, rx] = async::unbounded_channel<ev::Event>();
  auto step = std::make_shared<std::atomic<uint64_t>>(3);
  LogCellObserver observer(log, tx, step, 2);
  std::shared_ptr<code_mode::CellCallSink> sink = observer.open_cell("c7", "label");
  // Changing the shared counter after the cell opens proves the sink took a copy: the records must
  // show 3, not 9.
  step->store(9);  // the step is the one the cell opened in

  sink->call_started(2, "read");
  // 150,000 bytes of arguments are cut to the per-value cap.
  sink->call_finished(finished_call("c7", 2, json::Value(std::string(150000, 'a')), json::Value("ok")));
  // A small result under a large budget is kept as it is.
  sink->call_finished(finished_call("c7", 3, json::Value(), json::Value(json::Object{{"n", json::Value(1)}})));
  // Spend the rest of the cell's megabyte: ten more capped values.
  for (uint32_t i = 4; i < 14; ++i) {
    // The budget is 1,048,576 bytes and a capped value takes up to 102,400. Together with the
    // first call's arguments, eleven such values would need about 1,126,400, so the budget runs
    // out within this loop.
    sink->call_finished(finished_call("c7", i, json::Value(std::string(200000, 'b')), json::Value()));
  }
  sink->call_finished(finished_call("c7", 14, json::Value("x"), json::Value(std::string(10, 'r'))));

  const auto d = dispatches(*log);
  // One oversized call, one small one, ten from the loop and the last one make 13; an exhausted
  // budget must not drop records.
  ASSERT_EQ(d.size(), 13u);
  EXPECT_EQ(d[0].turn, 2u);
  EXPECT_EQ(d[0].step, 3u);
  EXPECT_EQ(d[0].call_id, "c7:2");
  EXPECT_EQ(d[0].index, 2u);
  EXPECT_TRUE(d[0].args_truncated);
  // Kept as a preview of the value's JSON text, at most 100 KiB of it.
  ASSERT_TRUE(d[0].arguments && d[0].arguments->is_string());
  // The size is checked as a range, since only the cap matters and not the exact length of the
  // preview.
  EXPECT_LE(d[0].arguments->as_string().size(), 102400u);
  EXPECT_GT(d[0].arguments->as_string().size(), 102000u);
  EXPECT_EQ(d[0].result, json::Value("ok"));
  EXPECT_FALSE(d[0].result_truncated);
  // Sizes count the JSON text, quotes included: "ok" is 4 bytes, and the ten-character result
  // below is 12.
  EXPECT_EQ(d[0].result_bytes, 4u);
  EXPECT_EQ(d[0].duration_ms, 12u);
  // Arguments that were null from the start are also stored as none, but without the truncated
  // mark. That mark is what separates them from values lost to the budget.
  EXPECT_FALSE(d[1].arguments);
  EXPECT_FALSE(d[1].args_truncated);
  EXPECT_FALSE(d[1].result_truncated);
  // Once the budget is spent: null payloads marked truncated, sizes kept.
  const sl::CodeCellDispatch& last = d.back();
  EXPECT_FALSE(last.arguments);
  EXPECT_FALSE(last.result);
  EXPECT_TRUE(last.args_truncated);
  EXPECT_TRUE(last.result_truncated);
  EXPECT_EQ(last.result_bytes, 12u);

  std::vector<std::string> seen;
  // The sink still holds a sender, so the channel stays open; try_recv ends the loop once the
  // queue is empty instead of waiting for more.
  while (auto e = rx.try_recv()) {
    if (const auto* c = std::get_if<ev::CodeCellCallUpdated>(&e->value)) {
      seen.push_back(std::to_string(c->index) +
                     (c->phase == ev::CellCallPhase::kStarted ? " started" : " finished"));
    }
  }
  // Guards the two index reads below. Only the first call was announced as started, so its pair
  // must lead the list.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "2 started");
  EXPECT_EQ(seen[1], "2 finished");
}

TEST(LogCellObserver, RecordsWithNobodyFollowing) {
  auto log = persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4());
  auto channel = async::unbounded_channel<ev::Event>();
  auto tx = std::move(channel.first);
  { auto gone = std::move(channel.second); }
  // The receiver was destroyed in the block above, so every event sent from here on has no taker,
  // while the dispatch record must still be written.
  LogCellObserver observer(log, tx, std::make_shared<std::atomic<uint64_t>>(1), 1);
  auto sink = observer.open_cell("c1", "");
  sink->call_started(0, "read");
  sink->call_finished(finished_call("c1", 0, json::Value(1), json::Value(2)));
  EXPECT_EQ(dispatches(*log).size(), 1u);
}

}  // namespace
}  // namespace brelm::agent
