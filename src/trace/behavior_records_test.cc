// The record text on hand-built values (omission rules, escaping, the
// joining of envelope and body), and which records a compact trace yields
// when, under which ids.
#include <gtest/gtest.h>

#include <set>

#include "trace/behavior_records.h"
#include "trace/compact.h"
#include "trace/test_support.h"

namespace brelm::trace::records_test {
namespace {

using namespace test;  // NOLINT
using std::nullopt;

// Calls the writer with two arguments only. A writer passed by name loses its default arguments,
// so write_step, which has a third parameter, has to come wrapped in a lambda.
template <class T, class W>
std::string text_of(const T& value, W writer) {
  std::string out;
  writer(out, value);
  return out;
}

// Each case compares the whole text, so a changed key order, a member written although it is
// absent, or one dropped although it is set all fail here.
TEST(RecordText, Objects) {
  struct Case {
    const char* name;
    std::string got;
    std::string_view expected;
  };
  // Holds the few members a call always shows. `succeeded` is not set here and still comes out as
  // true, which is its default.
  TraceToolCall bare;
  bare.tool_name = "t";
  bare.operation = "control";
  // Instant 0 is the epoch, so the expected text reads 1970-01-01T00:00:00.000Z.
  bare.started_at = 0;
  TraceToolCall full = bare;
  full.duration_ms = -5;
  full.target_entity_id = "f01";
  full.target_entity_kind = "file";
  full.target_access_count = 2;
  full.file_extension = "rs";
  // False and 0 are values here, not absence: both are optionals that are set, so the expected
  // text has "path_is_relative":false and "path_depth":0, while `bare` shows neither.
  full.path_is_relative = false;
  full.path_depth = 0;
  full.web_domain = "github.com";
  full.subagent_mode = "bg";
  full.child_session_id = "c";
  full.program_name = "git";
  // The keys are given as z, a and expected as a, z, because the object orders its members by key.
  // `arguments` and `shape` are named locals since `full` only points to them; they have to live
  // until the cases are built.
  const json::Object arguments{{"z", json::Value(1.5)}, {"a", json::Value(true)}};
  full.arguments = Borrowed<json::Object>(&arguments);
  full.ran_in_background = false;
  full.succeeded = false;
  full.error_code = "job_failed";
  full.still_running = true;
  // The three values are the job's status, duration and log position; the duration is negative to
  // show that the sign survives in a nested object too.
  full.tracked_job = TrackedJob{"failed", -1, 9};
  full.session_log_seq = 7;
  // Written without what says nothing: a false "truncated", an integer 0 "exit_code".
  const json::Value shape = js(R"({"exit_code":0,"lines":3,"total_lines":null,"truncated":false})");
  // The whole shape is handed over, hidden members included. Leaving out "exit_code" and
  // "truncated" is the writer's work, and "total_lines" stays although it is null.
  full.result_shape = Borrowed<json::Object>(&shape.as_object());
  full.replaced_text_tokens = 0;
  full.replacement_text_tokens = 1;
  full.written_content_tokens = 2;
  full.via = "code_cell";
  full.cell_id = "x";
  // Counts above 0 are needed for these two keys to appear; in `bare` both are 0 and the keys are
  // missing.
  full.nested_calls = 1;
  full.nested_omitted = 2;

  TraceStep step;
  step.step_number = 3;
  step.started_at = 0;
  step.tool_call_count = 1;
  step.tool_calls = {bare};
  // Copies the step with its call in it, so that the record form has something to leave out:
  // "tool_calls" must go while "tool_call_count":1 stays.
  TraceStep busy = step;
  busy.duration_ms = 10;
  busy.time_to_first_token_ms = -2;
  busy.token_usage = TraceTokenUsage{5, 1, 2, 0};
  busy.llm_finish_reason = "stop";
  // An error without any detail still tells that the step failed, so a set but empty value is
  // expected as "llm_error":{} and not dropped.
  busy.llm_error = TraceLlmError{};
  // Three zeros are written because the optional is set. Whether zeros are worth setting is
  // decided earlier, in the projection, which leaves the optional unset for them.
  busy.provider_server_tools = ServerToolUse{0, 0, 0};
  busy.still_running = true;
  // Instant 1 is one millisecond after the epoch, hence ".001Z" in the expected text.
  busy.context_injected_before_step = {{1, "goal", 3, "r"}};

  TraceTurn turn;
  turn.turn_number = 4;
  turn.started_at = 0;
  // An end before the epoch checks rounding toward the past: -20 ms is 980 ms into the second
  // 23:59:59 of 1969-12-31.
  turn.duration_ms = -20;
  turn.ended_at = -20;
  turn.time_breakdown_ms.idle_unaccounted = -20;

  const auto session_opened = [](std::string& out, const TraceSession& s) {
    write_session_opened_body(out, s);
  };
  TraceSession session;
  session.session_origin = "fresh";
  TraceSummary summary;
  summary.child_session_ids = {"a", "b"};

  // The texts are made while this array is built, so a writer's result is already fixed before the
  // first comparison runs.
  const Case kCases[] = {
      {"usage without reasoning", text_of(TraceTokenUsage{3, 1, 2, nullopt}, write_token_usage),
       R"({"input_tokens_total":3,"input_tokens_cached":1,"output_tokens":2})"},
      {"a call with nothing optional", text_of(bare, write_tool_call),
       R"({"tool_name":"t","operation":"control","started_at":"1970-01-01T00:00:00.000Z","succeeded":true})"},
      {"a call with everything", text_of(full, write_tool_call),
       R"({"tool_name":"t","operation":"control","started_at":"1970-01-01T00:00:00.000Z","duration_ms":-5,)"
       R"("target_entity_id":"f01","target_entity_kind":"file","target_access_count":2,)"
       R"("file_extension":"rs","path_is_relative":false,"path_depth":0,)"
       R"("web_domain":"github.com","subagent_mode":"bg","child_session_id":"c",)"
       R"("program_name":"git","arguments":{"a":true,"z":1.5},"ran_in_background":false,)"
       R"("succeeded":false,"error_code":"job_failed","still_running":true,)"
       R"("tracked_job":{"job_status":"failed","duration_ms":-1,"session_log_seq":9},)"
       R"("session_log_seq":7,"result_shape":{"lines":3,"total_lines":null},)"
       R"("replaced_text_tokens":0,"replacement_text_tokens":1,"written_content_tokens":2,)"
       R"("via":"code_cell","cell_id":"x","nested_calls":1,"nested_omitted":2})"},
      {"a step with its calls", text_of(step, [](std::string& o, const TraceStep& s) { write_step(o, s); }),
       R"({"step_number":3,"started_at":"1970-01-01T00:00:00.000Z","reasoning_text_tokens":0,"response_text_tokens":0,)"
       R"("llm_retry_count":0,"llm_retry_delay_ms":0,"tool_call_count":1,"tool_calls":[)"
       R"({"tool_name":"t","operation":"control","started_at":"1970-01-01T00:00:00.000Z","succeeded":true}]})"},
      {"a step as its own record: no calls, an empty error",
       text_of(busy, [](std::string& o, const TraceStep& s) { write_step(o, s, false); }),
       R"({"step_number":3,"started_at":"1970-01-01T00:00:00.000Z","duration_ms":10,"time_to_first_token_ms":-2,)"
       R"("token_usage":{"input_tokens_total":5,"input_tokens_cached":1,"output_tokens":2,)"
       R"("reasoning_tokens":0},"reasoning_text_tokens":0,"response_text_tokens":0,)"
       R"("llm_retry_count":0,"llm_retry_delay_ms":0,"llm_finish_reason":"stop","llm_error":{},)"
       R"("provider_server_tools":{"web_search_count":0,"web_fetch_count":0,"stall_ms":0},)"
       R"("still_running":true,"context_injected_before_step":[{"injected_at":"1970-01-01T00:00:00.001Z",)"
       R"("context_kind":"goal","context_tokens":3,"related_session_id":"r"}],"tool_call_count":1})"},
      {"a turn: [] only for stats and errors, negative times", text_of(turn, write_turn),
       R"({"turn_number":4,"started_at":"1970-01-01T00:00:00.000Z","ended_at":"1969-12-31T23:59:59.980Z","duration_ms":-20,)"
       R"("input_message_tokens":0,"llm_step_count":0,"token_usage":{"input_tokens_total":0,)"
       R"("input_tokens_cached":0,"output_tokens":0},"time_breakdown_ms":{"waiting_for_user":0,)"
       R"("running_tools":0,"waiting_for_subagents":0,"waiting_for_llm_first_token":0,)"
       R"("llm_streaming":0,"provider_server_tools":0,"waiting_for_background_jobs":0,)"
       R"("idle_unaccounted":-20},"tool_stats":[],"tool_errors":[]})"},
      {"a turn's head", text_of(turn, write_turn_started_body),
       R"({"turn_number":4,"started_at":"1970-01-01T00:00:00.000Z","input_message_tokens":0})"},
      {"a session's head", text_of(session, session_opened),
       R"({"session_origin":"fresh","agent_depth":0,"continuable":false})"},
      {"a summary", text_of(summary, write_summary),
       R"({"plan_mode_active":false,"turn_count":0,"llm_step_count":0,"total_turn_duration_ms":0,)"
       R"("token_usage":{"input_tokens_total":0,"input_tokens_cached":0,"output_tokens":0},)"
       R"("tool_call_count":0,"failed_tool_call_count":0,"entity_counts":{"file":0,"search":0,)"
       R"("web":0,"shell":0,"subagent":0},"child_session_ids":["a","b"]})"},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.got, c.expected) << c.name;
}

TEST(RecordText, Escaping) {
  TraceToolCall call;
  // The literal is split after \x01 because a hex escape takes every hex digit that follows:
  // "\x01d" would be the single byte 0x1D. Byte 0x7F, the two UTF-8 bytes C3 A9 and the slash are
  // expected unchanged.
  call.tool_name = "a\tb\"c\x01" "d\x7f" "\xc3\xa9\\\n\r\b\f\x1f/";
  call.operation = "control";
  call.started_at = 0;
  EXPECT_EQ(text_of(call, write_tool_call),
            "{\"tool_name\":\"a\\tb\\\"c\\u0001d\x7f\xc3\xa9\\\\\\n\\r\\b\\f\\u001f/\","
            "\"operation\":\"control\",\"started_at\":\"1970-01-01T00:00:00.000Z\",\"succeeded\":true}");
}

TEST(RecordText, EnvelopeAndJoin) {
  protocol::ClientIdentity device = test_identity();
  RecordEnvelope e;
  e.record_type = "tool_call";
  e.record_id = "id";
  e.occurred_at = "O";
  e.written_at = "W";
  e.session_id = "s";
  e.root_session_id = "r";
  e.device = &device;
  e.turn_number = 1;
  // Step 0 is a number like others: the optional is set, so "step_number":0 must appear.
  e.step_number = 0;
  std::string short_form;
  write_envelope(short_form, e, DeviceForm::kShort);
  EXPECT_EQ(short_form,
            R"({"log_schema":"behavior-trace/v3","record_type":"tool_call","record_id":"id",)"
            R"("occurred_at":"O","written_at":"W","session_id":"s","root_session_id":"r",)"
            R"("device":{"installation_id":"0b5c7f3e-8a41-4d2f-9c6e-1f2a3b4c5d6e",)"
            R"("product_version":"0.9.9","deployment_label":"production"},"turn_number":1,)"
            R"("step_number":0})");
  // The envelope holds a pointer to `device`, so this change reaches the next write without
  // touching `e`.
  device.deployment_label.reset();
  e.turn_number.reset();
  e.step_number.reset();
  std::string full;
  // The record type is still "tool_call" here: the form of the device object follows the argument
  // and not the type.
  write_envelope(full, e, DeviceForm::kFull);
  // Comparing from "device" to the end also proves that nothing follows the device object once
  // both numbers are reset, and that the missing label takes its key with it.
  EXPECT_EQ(full.substr(full.find("\"device\"")),
            R"("device":{"installation_id":"0b5c7f3e-8a41-4d2f-9c6e-1f2a3b4c5d6e","os":"macos",)"
            R"("cpu_arch":"x86_64","product":"Y-Lorn","product_version":"0.9.9"}})");

  // An empty body must add no comma; two empty objects must give "{}" and not "{,}".
  EXPECT_EQ(join_record_json(R"({"a":1})", "{}"), R"({"a":1})");
  EXPECT_EQ(join_record_json(R"({"a":1})", R"({"b":2})"), R"({"a":1,"b":2})");
  EXPECT_EQ(join_record_json("{}", "{}"), "{}");
  // In each pair one side is not an opening brace followed later by a closing one. A lone "{" or
  // "}" fails as well, since one character cannot be both ends.
  for (const auto& [env, body] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"{", "{}"}, {"{}", "}"}, {"[1]", "{}"}, {"{}", ""}, {"", "{}"}, {R"({"a":1})", "{\"b\""}}) {
    EXPECT_EQ(join_record_json(env, body), nullopt) << env << " " << body;
  }
}

// ---- which records, when ---------------------------------------------------------------------

const base::Uuid kSid = *base::parse_uuid("11111111-2222-4333-8444-555555555555");
// Must spell the same id as kSid: `ids` checks each record id against this text and cuts off as
// many characters as it has.
constexpr std::string_view kSidText = "11111111-2222-4333-8444-555555555555";

// A settled call: it has a duration, does not run and tracks no job. The tests below unsettle
// copies of it one property at a time.
TraceToolCall done_call(std::string_view name = "read") {
  TraceToolCall c;
  c.tool_name = name;
  c.operation = "read";
  c.started_at = kT0;
  c.duration_ms = 1;
  return c;
}

TraceStep step_of(uint64_t n, std::vector<TraceToolCall> calls, bool running = false) {
  TraceStep s;
  s.step_number = n;
  // Step n starts n milliseconds after kT0, which lets TimesAndSummaries tell a step's instant
  // from that of its turn.
  s.started_at = kT0 + static_cast<int64_t>(n);
  s.duration_ms = running ? std::nullopt : std::optional<int64_t>(5);
  s.still_running = running;
  // The count is read before the calls are moved away on the next line; the other way round it
  // would be 0.
  s.tool_call_count = static_cast<uint32_t>(calls.size());
  s.tool_calls = std::move(calls);
  return s;
}

TraceTurn turn_of(uint64_t n, std::vector<TraceStep> steps, bool running) {
  TraceTurn t;
  t.turn_number = n;
  // Turn n starts n seconds after kT0 and, when ended, lasts 100 ms: turn 2 runs from kT0 + 2000
  // to kT0 + 2100.
  t.started_at = kT0 + 1'000 * static_cast<int64_t>(n);
  t.still_running = running;
  if (!running) {
    t.duration_ms = 100;
    t.ended_at = kT0 + 1'000 * static_cast<int64_t>(n) + 100;
  }
  t.llm_step_count = static_cast<uint32_t>(steps.size());
  t.llm_steps = std::move(steps);
  return t;
}

CompactTrace trace_with_turns(std::vector<TraceTurn> turns, bool initialized = true) {
  CompactTrace t;
  t.session.initialized = initialized;
  t.session.session_origin = "fresh";
  t.session.identity = test_identity();
  t.turns = std::move(turns);
  // Summed from the turns already stored in the trace, because the parameter is empty after the
  // move.
  t.summary = summarize_turns(TraceSummary{}, t.turns);
  return t;
}

// The ids of the records, without the session id in front.
std::vector<std::string> ids(const BehaviorRecords& records) {
  std::vector<std::string> out;
  for (const BehaviorRecord& r : records) {
    EXPECT_TRUE(r.record_id().starts_with(kSidText)) << r.record_id();
    // Checks the position kept beside the line against the JSON itself: the bytes at `id_at` have
    // to be the value of "record_id", not just any text that looks like an id.
    EXPECT_NE(r.line.find("\"record_id\":\"" + std::string(r.record_id()) + "\""), std::string::npos);
    out.emplace_back(r.record_id().substr(kSidText.size()));
  }
  return out;
}

std::vector<std::string> ids_of(const CompactTrace& t, uint32_t opening = 0) {
  // A minute after kT0 lies behind every instant the helpers make here; the latest is the end of
  // turn 7 at kT0 + 7100.
  return ids(final_records(t, kSid, opening, kT0 + 60'000));
}

using Ids = std::vector<std::string>;

TEST(FinalRecords, WhatIsSettled) {
  struct Case {
    const char* name;
    CompactTrace trace;
    uint32_t opening;
    Ids expected;
  };
  // Both properties are changed together, as a call that runs has no duration yet.
  TraceToolCall running_call = done_call();
  running_call.still_running = true;
  running_call.duration_ms.reset();
  TraceToolCall job_running = done_call("bash");
  // The call itself is over and has a duration; only the job it started holds it back.
  job_running.tracked_job = TrackedJob{"running", nullopt, 4};
  TraceToolCall job_done = done_call("bash");
  job_done.tracked_job = TrackedJob{"completed", nullopt, 4};
  TraceTurn triggered = turn_of(1, {}, true);
  triggered.triggered_by = "user";

  // Two rules show in the expected ids. A turn is enough for "/opened/0" even when the session is
  // not initialised. And a call keeps its place in the step as its number: with call 0 still
  // running, the finished one beside it is tool_call/1, so its id does not change when call 0
  // settles.
  const Case kCases[] = {
      {"nothing", trace_with_turns({}, false), 0, {}},
      {"an initialised session without turns", trace_with_turns({}), 0, {"/opened/0"}},
      {"a second opening", trace_with_turns({}), 1, {"/opened/1"}},
      {"a running turn without steps or trigger: its session only",
       trace_with_turns({turn_of(1, {}, true)}, false), 0, {"/opened/0"}},
      {"a running turn with a trigger is started", trace_with_turns({triggered}), 0,
       {"/opened/0", "/turn/1/started"}},
      {"a running turn holds back its last step, not the finished calls",
       trace_with_turns({turn_of(7,
                                 {step_of(1, {done_call()}), step_of(2, {running_call, done_call()}),
                                  step_of(3, {done_call()})},
                                 true)}),
       0,
       {"/opened/0", "/turn/7/started", "/turn/7/step/1", "/turn/7/step/1/tool_call/0",
        "/turn/7/step/2", "/turn/7/step/2/tool_call/1", "/turn/7/step/3/tool_call/0"}},
      {"the ended turn gives it all",
       trace_with_turns({turn_of(7,
                                 {step_of(1, {done_call()}), step_of(2, {running_call, done_call()}),
                                  step_of(3, {done_call()})},
                                 false)}),
       0,
       {"/opened/0", "/turn/7/started", "/turn/7/step/1", "/turn/7/step/1/tool_call/0",
        "/turn/7/step/2", "/turn/7/step/2/tool_call/1", "/turn/7/step/3",
        "/turn/7/step/3/tool_call/0", "/turn/7/ended", "/summary/after_turn/7"}},
      {"a running step waits even in an ended turn; a call waits for its job",
       trace_with_turns({turn_of(2, {step_of(4, {job_running, job_done}, true)}, false)}), 0,
       {"/opened/0", "/turn/2/started", "/turn/2/step/4/tool_call/1", "/turn/2/ended",
        "/summary/after_turn/2"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids_of(c.trace, c.opening), c.expected);
  }
}

// Returns the first record whose id ends in `suffix`, so the suffix has to be long enough to be
// unique. The result views into `records`, which must outlive it.
BehaviorRecord record(const BehaviorRecords& records, std::string_view suffix) {
  for (const BehaviorRecord& r : records) {
    if (r.record_id().ends_with(suffix)) return r;
  }
  ADD_FAILURE() << "no record " << suffix;
  return {};
}

// Gives the value as JSON text, so strings keep their quotes. A missing member gives "", which no
// JSON value prints as, and the tests use that to assert absence. Objects print with sorted keys,
// not in the order of the line.
std::string member(const BehaviorRecord& r, std::string_view key) {
  const json::Value v = js(r.line);
  const json::Value* m = v.find(key);
  return m ? m->dump() : "";
}

TEST(FinalRecords, TimesAndSummaries) {
  TraceTurn first = turn_of(1, {step_of(1, {done_call()})}, false);
  first.token_usage = TraceTokenUsage{10, 0, 1, nullopt};
  first.turn_outcome = "completed";
  TraceTurn second = turn_of(2, {step_of(1, {})}, false);
  second.token_usage = TraceTokenUsage{20, 5, 2, 7};
  CompactTrace t = trace_with_turns({first, second});
  // Set after the trace is made, since trace_with_turns sums up from an empty base and would leave
  // title and model unset.
  t.summary.llm_model_last_used = "gpt-x";
  t.summary.session_title_tokens = 3;
  const BehaviorRecords records = final_records(t, kSid, 0, kT0 + 60'000);

  const std::string now = "\"" + iso(kT0 + 60'000) + "\"";
  for (const BehaviorRecord& r : records) EXPECT_EQ(member(r, "written_at"), now) << r.record_id();
  EXPECT_EQ(member(record(records, "/opened/0"), "occurred_at"), now);
  EXPECT_EQ(member(record(records, "/after_turn/1"), "occurred_at"), now);
  EXPECT_EQ(member(record(records, "/turn/1/ended"), "occurred_at"),
            member(record(records, "/turn/1/started"), "occurred_at"));
  // The end record carries the turn's start, kT0 + 1000, and not its end at kT0 + 1100.
  EXPECT_EQ(member(record(records, "/turn/1/ended"), "occurred_at"), "\"" + iso(kT0 + 1'000) + "\"");
  EXPECT_EQ(member(record(records, "/turn/1/step/1"), "occurred_at"), "\"" + iso(kT0 + 1) + "\"");
  EXPECT_EQ(member(record(records, "/turn/1/step/1"), "turn_number"), "1");
  // The empty text means that the step record does not hold its calls; each has a record of its
  // own.
  EXPECT_EQ(member(record(records, "/turn/1/step/1"), "tool_calls"), "");
  EXPECT_EQ(member(record(records, "/turn/1/step/1/tool_call/0"), "step_number"), "1");
  EXPECT_EQ(member(record(records, "/turn/1/started"), "turn_number"), "1");
  EXPECT_EQ(member(record(records, "/turn/1/ended"), "step_number"), "");

  // Each summary covers its turn and those before; title and model are the session's.
  const BehaviorRecord after1 = record(records, "/after_turn/1");
  // The summary after turn 1 must not yet know turn 2, although the trace holds both.
  EXPECT_EQ(member(after1, "turn_count"), "1");
  EXPECT_EQ(member(after1, "token_usage"), R"({"input_tokens_cached":0,"input_tokens_total":10,"output_tokens":1})");
  EXPECT_EQ(member(after1, "llm_model_last_used"), "\"gpt-x\"");
  EXPECT_EQ(member(after1, "session_title_tokens"), "3");
  EXPECT_EQ(member(after1, "last_turn_outcome"), "\"completed\"");
  const BehaviorRecord after2 = record(records, "/after_turn/2");
  EXPECT_EQ(member(after2, "turn_count"), "2");
  // Counted from the turns' calls (a held turn keeps those, not its statistics).
  EXPECT_EQ(member(after2, "tool_call_count"), "1");
  // Sums of both turns: 10 + 20 input, 0 + 5 cached, 1 + 2 output. Reasoning is 7 because only the
  // second turn reports it; the first summary has no such key.
  EXPECT_EQ(member(after2, "token_usage"),
            R"({"input_tokens_cached":5,"input_tokens_total":30,"output_tokens":3,"reasoning_tokens":7})");
  // The second turn has no outcome, so the one of the first turn stays.
  EXPECT_EQ(member(after2, "last_turn_outcome"), "\"completed\"");
}

// Leaving out what is written already gives the filtered list, and no
// predicate gives the whole list.
TEST(FinalRecords, AlreadyWrittenIsTheFilteredList) {
  const auto log = generated_log(7, 12);
  // Without a given `now` the trace takes the latest instant of the log, so the result does not
  // depend on the clock.
  const CompactTrace t = trace_with(std::span<const sl::LogEntry>(log), kSid, test_identity(),
                                    nullopt, nullopt);
  const BehaviorRecords all = final_records(t, kSid, 0, kT0);
  // Guards the test itself: with few records the strides below would hardly mix kept and skipped
  // ones.
  ASSERT_GT(all.size(), 30u);
  // Stride 1 marks every record as written and expects an empty list; stride 7 marks one in seven,
  // starting with the first.
  for (size_t stride : {1, 2, 3, 7}) {
    // The transparent comparison lets `contains` take a string_view without making a string for
    // each id.
    std::set<std::string, std::less<>> written;
    BehaviorRecords expected;
    for (size_t i = 0; i < all.size(); ++i) {
      if (i % stride == 0) {
        written.emplace(all[i].record_id());
      } else {
        // `id_at` counts from the start of the line and not of the block, so it can be carried
        // over to another list unchanged.
        expected.add(all[i].line, all[i].id_at, all[i].id_size);
      }
    }
    const auto got = final_records(t, kSid, 0, kT0, [&written](std::string_view id) {
      return written.contains(id);
    });
    EXPECT_EQ(got.text(), expected.text()) << stride;
    EXPECT_TRUE(got == expected) << stride;
  }
}

// A list of many blocks (a turn's end copies its calls from records in
// blocks before its own), a list that held records before, and records
// handed out one by one (the blocks emptied at each turn) give the same
// lines, each a whole object.
TEST(FinalRecords, ListsOfManyBlocksReusedOrHandedOutGiveTheSameRecords) {
  const auto log = generated_log(7, 40);
  const CompactTrace t = trace_with(std::span<const sl::LogEntry>(log), kSid, test_identity(),
                                    nullopt, nullopt);
  const BehaviorRecords all = final_records(t, kSid, 0, kT0);
  // Without several blocks the test would pass without ever reading a record from an earlier
  // block.
  ASSERT_GT(all.blocks().size(), 3u);
  const std::string text = all.text();
  // Makes sure that at least one record embeds its calls, which is the case of copying from other
  // records.
  ASSERT_NE(text.find("\"tool_calls\":[{"), std::string::npos);
  for (const BehaviorRecord& r : all) {
    const json::Value v = js(r.line);
    ASSERT_TRUE(v.is_object()) << r.line;
    EXPECT_EQ(v.find("record_id")->as_string(), r.record_id());
  }

  BehaviorRecords one_by_one;
  // The views end with this call, so the sink has to copy; `add` puts the line into the blocks of
  // its own list.
  final_records(t, kSid, 0, kT0, [&one_by_one](const BehaviorRecord& r) {
    one_by_one.add(r.line, r.id_at, r.id_size);
  });
  EXPECT_EQ(one_by_one.text(), text);
  EXPECT_TRUE(one_by_one == all);

  // The first filling differs in opening number and instant, so any text left over from it would
  // show in the comparison below.
  BehaviorRecords reused = final_records(t, kSid, 1, kT0 + 1);
  final_records(t, kSid, 0, kT0, reused);
  EXPECT_EQ(reused.text(), text);
  // The text alone would not reveal a wrong id position, so the lists are compared as well.
  EXPECT_TRUE(reused == all);
}

}  // namespace
}  // namespace brelm::trace::records_test
