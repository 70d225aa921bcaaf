// Test helpers of the behaviour fold: readable dumps of models and records,
// and short builders of log records. Test-only; defined in test_support.cc
// (library brelm_trace_test_support).
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "derive/test_log.h"
#include "json/value.h"
#include "protocol/client_identity.h"
#include "session_log/entry.h"
#include "trace/fold.h"
#include "trace/model.h"
#include "trace/record.h"

namespace brelm::trace::test {

namespace sl = session_log;

// 2025-12-16T00:00:00Z, the instant most test logs start at.
inline constexpr int64_t kT0 = 1'765'843'200'000;

// Every field of the model, one "path=value" line each (events by their
// position and variant), every text included.
std::string dump(const BehaviorModel& model);

// Every text a record holds (ids, keys, labels, contents), each with the
// name of the field holding it.
std::vector<std::pair<std::string, std::string>> record_texts(const FoldRecord& record);

// The JSON value of `text`; a test fails on text that does not parse.
json::Value js(std::string_view text);

// The events of one variant, in model order.
template <class E>
std::vector<E> events_of(const BehaviorModel& model) {
  std::vector<E> out;
  for (const BehaviorEvent& e : model.events) {
    if (const E* v = std::get_if<E>(&e)) out.push_back(*v);
  }
  return out;
}

// The model of a log's records.
BehaviorModel fold_of(const std::vector<sl::LogEntry>& records);

// One row of a table of logs: the records, then checks of their model.
struct LogCase {
  const char* name;
  std::function<void(derive::test::LogBuilder&)> build;
  std::function<void(const BehaviorModel&)> expect;
};

// Builds and folds each row's log, runs its checks, and checks that a
// second fold gives the same model.
void run_log_cases(std::span<const LogCase> cases);

// "f01 file ext=rs rel=1 depth=1": an entity's id, kind and attributes.
std::string describe(const BehaviorEntity& entity);

// The entity of an id; a test fails when there is none.
const BehaviorEntity& entity(const BehaviorModel& model, std::string_view id);
// The turn of a number, or nullptr.
const BehaviorTurn* turn(const BehaviorModel& model, uint64_t number);

sl::ToolCall tool_call(uint64_t turn, uint64_t step, std::string id, std::string name,
                       std::string_view arguments_json = "{}");
sl::ToolResult tool_result(std::string id, std::string_view canonical_json, bool is_error = false);
// A call of `tool` made from code cell `cell` (turn 1, step 2).
sl::CodeCellDispatch cell_call(std::string cell, std::string tool, sl::ToolOutcome outcome,
                               uint64_t duration_ms = 0, std::string_view arguments_json = "{}",
                               bool args_truncated = false);

// Logs with a distinct marker ("PIIMARK-n", or a path holding one) in every
// text that a user, the model or a tool wrote, and in every name the log
// records as it came; each opens turn 1 first, some leave it open.
struct MarkedLog {
  std::string name;
  std::vector<sl::LogEntry> records;
};
std::vector<MarkedLog> marked_logs();
// Whether `text` holds a marker, in any letter case.
bool holds_marker(std::string_view text);

// The client identity the trace tests write.
const protocol::ClientIdentity& test_identity();

// A session of `turns` turns drawn from `seed`: steps with first tokens,
// retries, usage, server tools and errors; calls of every tool category with
// results, failures, approvals and questions over them; background jobs
// (finished or not, some with the call that started them), code cells,
// subagents, injected context, todos, goals, plan mode and queued prompts.
// Every record names the turn it is in; instants rise by 1 to 3,000 ms.
std::vector<sl::LogEntry> generated_log(uint64_t seed, int turns);

}  // namespace brelm::trace::test

namespace brelm::trace {
// Failure messages show the dump.
void PrintTo(const BehaviorModel& model, std::ostream* os);
}  // namespace brelm::trace
