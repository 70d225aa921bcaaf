// Whole logs to behaviour records.
//
// Each testdata/<name>.log.jsonl is a session log with fixed instants;
// testdata/<name>.records.jsonl holds its records, made with the present,
// seal and opening number of the fixture's row below. Run with
// BRELM_REWRITE_GOLDEN=1 to rewrite them after an intended change, then
// review the diff line by line.
//
// Beside the bytes, every fixture and a few generated logs are checked for
// what must hold of any trace: each turn's time adds up to its length, the
// flags and codes that go together do, every entity named is known, every
// line is compact JSON with its keys in order and no null outside a result
// shape, no written text gets through, and the records that the sidecar
// writes while the log grows are the ones the whole log yields.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "base/test_files.h"
#include "json/content.h"
#include "session_log/codec.h"
#include "trace/behavior_records.h"
#include "trace/compact.h"
#include "trace/test_support.h"
#include "brelm_test_paths.h"

namespace brelm::trace::golden_test {
namespace {

using namespace test;  // NOLINT
using std::nullopt;

// The folder in the source tree itself, so a run that rewrites the goldens changes the files the
// next run compares with.
const std::filesystem::path kTestdata =
    std::filesystem::path(BRELM_SOURCE_DIR) / "src/trace/testdata";
// One fixed id for all logs here. check_trace folds the log again under this id, the same one the
// trace was made with, so that the entity ids of both can be compared.
const base::Uuid kSession = *base::parse_uuid("5f0e3c1a-9b2d-4e8f-a7c6-1d2e3f405162");
// In milliseconds, like the instants it is added to.
constexpr int64_t kHour = 3'600'000;

// One row of the table below: the inputs besides the log that decide the golden bytes. A changed
// default changes the records of each row that does not set that field.
struct Fixture {
  const char* name;
  int64_t now = kT0 + kHour;
  // With no value the trace is left open; a value is handed to trace_with as the seal instant.
  std::optional<int64_t> seal = std::nullopt;
  uint32_t opening = 0;
  bool deployment_label = true;
};

// Fields a row leaves out keep the defaults of Fixture, and those it names must stand in the order
// of their declaration there. A row needs its log file in testdata, and a log file there without a
// row fails the Fixtures test.
const Fixture kFixtures[] = {
    {.name = "session_only"},
    {.name = "simple_turn"},
    {.name = "tool_categories"},
    {.name = "superseded_turn"},
    {.name = "sealed_turn", .now = kT0 + 6'000, .seal = kT0 + 5'700},
    {.name = "running_turn", .now = kT0 + 3'000},
    {.name = "background_jobs"},
    {.name = "job_outcomes"},
    {.name = "code_cell"},
    {.name = "server_tools"},
    {.name = "injected_context"},
    {.name = "waits"},
    {.name = "subagents"},
    {.name = "todos_goals_queue"},
    {.name = "step_errors"},
    {.name = "negative_durations"},
    {.name = "turn_without_start"},
    {.name = "third_opening", .opening = 2, .deployment_label = false},
    {.name = "between_turns"},
};

// Reads one entry per line. A line that does not parse fails the test but is skipped, so the rest
// of the log is still read and one run reports each bad line.
std::vector<sl::LogEntry> read_log(const std::filesystem::path& path) {
  std::vector<sl::LogEntry> out;
  std::istringstream in(base::test::read_file(path));
  for (std::string line; std::getline(in, line);) {
    auto e = sl::read_log_entry(line);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on an entry that parsed.
    EXPECT_TRUE(e) << line << "\n" << e.error().display();
    if (e) out.push_back(std::move(*e));
  }
  return out;
}

// The identity all fixtures share; a row may drop its deployment label, which covers a device
// object without that optional key.
protocol::ClientIdentity identity_of(const Fixture& f) {
  protocol::ClientIdentity id = test_identity();
  if (!f.deployment_label) id.deployment_label.reset();
  return id;
}

// Builds the golden text from the single lines, with a newline after each one, the last included.
// The Fixtures test holds records.text() to the same bytes.
std::string lines_of(const BehaviorRecords& records) {
  std::string out;
  for (const BehaviorRecord& r : records) {
    out += r.line;
    out += '\n';
  }
  return out;
}

// ---- the form of a line ----------------------------------------------------------------------

// A member of a record object: its key and what its value is: "" a
// scalar (or an array of scalars), "*" a free JSON value, else the name
// of the object (or of the array's objects) in kObjects.
struct Member {
  std::string_view key;
  std::string_view type;
};
using Members = std::vector<Member>;

// The tables are ordered: a line's keys must follow the order of its table, though keys may be
// missing. A new key needs an entry at its exact place here and a fixture that shows it, else the
// Fixtures test fails. Objects used in two places share one table: "step" describes both an
// llm_step record and an element of a turn's llm_steps.
const std::map<std::string_view, Members> kObjects = {
    {"device", {{"installation_id", ""}, {"os", ""}, {"cpu_arch", ""}, {"product", ""},
                {"product_version", ""}, {"deployment_label", ""}}},
    {"token_usage", {{"input_tokens_total", ""}, {"input_tokens_cached", ""},
                     {"output_tokens", ""}, {"reasoning_tokens", ""}}},
    {"llm_error", {{"error_code", ""}, {"error_kind", ""}, {"http_status", ""},
                   {"message_tokens", ""}}},
    {"provider_server_tools", {{"web_search_count", ""}, {"web_fetch_count", ""}, {"stall_ms", ""}}},
    {"injected", {{"injected_at", ""}, {"context_kind", ""}, {"context_tokens", ""},
                  {"related_session_id", ""}}},
    {"tracked_job", {{"job_status", ""}, {"duration_ms", ""}, {"session_log_seq", ""}}},
    {"entity_counts", {{"file", ""}, {"search", ""}, {"web", ""}, {"shell", ""}, {"subagent", ""}}},
    {"time_breakdown", {{"waiting_for_user", ""}, {"running_tools", ""},
                        {"waiting_for_subagents", ""}, {"waiting_for_llm_first_token", ""},
                        {"llm_streaming", ""}, {"provider_server_tools", ""},
                        {"waiting_for_background_jobs", ""}, {"idle_unaccounted", ""}}},
    {"tool_stat", {{"tool_name", ""}, {"call_count", ""}, {"failed_count", ""}, {"duration_ms", ""}}},
    {"tool_error", {{"tool_name", ""}, {"error_code", ""}, {"count", ""}}},
    {"queued_prompt", {{"queued_at", ""}, {"waited_ms", ""}}},
    {"injected_summary", {{"context_kind", ""}, {"count", ""}, {"total_context_tokens", ""}}},
    {"job", {{"started_at", ""}, {"duration_ms", ""}, {"job_kind", ""}, {"program_name", ""},
             {"job_status", ""}, {"entity_id", ""}, {"still_running", ""}, {"session_log_seq", ""}}},
    {"wait", {{"started_at", ""}, {"duration_ms", ""}, {"wait_kind", ""}, {"wait_outcome", ""}}},
    {"spawn", {{"spawned_at", ""}, {"entity_id", ""}, {"subagent_mode", ""}, {"child_session_id", ""}}},
    {"todo", {{"updated_at", ""}, {"item_count", ""}, {"pending_count", ""},
              {"in_progress_count", ""}, {"completed_count", ""}, {"changes", ""}}},
    {"goal", {{"updated_at", ""}, {"goal_action", ""}, {"goal_phase", ""}, {"goal_revision", ""}}},
    {"plan_toggle", {{"changed_at", ""}, {"plan_mode_active", ""}}},
    {"tool_call",
     {{"tool_name", ""},         {"operation", ""},          {"started_at", ""},
      {"duration_ms", ""},       {"target_entity_id", ""},   {"target_entity_kind", ""},
      {"target_access_count", ""}, {"file_extension", ""},   {"path_is_relative", ""},
      {"path_depth", ""},        {"web_domain", ""},         {"subagent_mode", ""},
      {"child_session_id", ""},  {"program_name", ""},       {"arguments", "*"},
      {"ran_in_background", ""}, {"succeeded", ""},          {"error_code", ""},
      {"still_running", ""},     {"tracked_job", "tracked_job"}, {"session_log_seq", ""},
      {"result_shape", "*"},     {"replaced_text_tokens", ""}, {"replacement_text_tokens", ""},
      {"written_content_tokens", ""}, {"via", ""},           {"cell_id", ""},
      {"nested_calls", ""},      {"nested_omitted", ""}}},
    {"step",
     {{"step_number", ""}, {"started_at", ""}, {"duration_ms", ""}, {"time_to_first_token_ms", ""},
      {"token_usage", "token_usage"}, {"reasoning_text_tokens", ""}, {"response_text_tokens", ""},
      {"llm_retry_count", ""}, {"llm_retry_delay_ms", ""}, {"llm_finish_reason", ""},
      {"llm_error", "llm_error"}, {"provider_server_tools", "provider_server_tools"},
      {"still_running", ""}, {"context_injected_before_step", "injected"},
      {"tool_call_count", ""}, {"tool_calls", "tool_call"}}},
    {"turn",
     {{"turn_number", ""}, {"started_at", ""}, {"ended_at", ""}, {"duration_ms", ""},
      {"turn_outcome", ""}, {"still_running", ""}, {"triggered_by", ""},
      {"input_message_tokens", ""}, {"llm_model", ""}, {"reasoning_effort", ""}, {"llm_api", ""},
      {"llm_step_count", ""}, {"token_usage", "token_usage"}, {"time_breakdown_ms", "time_breakdown"},
      {"tool_stats", "tool_stat"}, {"tool_errors", "tool_error"}, {"queued_prompts", "queued_prompt"},
      {"injected_context_summary", "injected_summary"}, {"unbound_background_jobs", "job"},
      {"user_waits", "wait"}, {"subagent_spawns", "spawn"}, {"todo_updates", "todo"},
      {"goal_updates", "goal"}, {"plan_mode_changes", "plan_toggle"}, {"llm_steps", "step"}}},
    {"turn_started",
     {{"turn_number", ""}, {"started_at", ""}, {"triggered_by", ""}, {"input_message_tokens", ""},
      {"llm_model", ""}, {"reasoning_effort", ""}, {"llm_api", ""}}},
    {"session_opened",
     {{"session_origin", ""}, {"parent_session_id", ""}, {"agent_depth", ""}, {"continuable", ""},
      {"client_kind", ""}, {"llm_provider", ""}, {"llm_api", ""}, {"sandbox_mode", ""},
      {"approval_policy", ""}, {"agent_preset", ""}}},
    {"summary",
     {{"llm_model_last_used", ""}, {"session_title_tokens", ""}, {"plan_mode_active", ""},
      {"turn_count", ""}, {"llm_step_count", ""}, {"total_turn_duration_ms", ""},
      {"token_usage", "token_usage"}, {"tool_call_count", ""}, {"failed_tool_call_count", ""},
      {"entity_counts", "entity_counts"}, {"child_session_ids", ""}, {"last_turn_outcome", ""}}},
};

// The keys that come before the body in a record. check_line reads the first three by position, as
// schema, type and id, so these must stay at indexes 0, 1 and 2.
const Members kEnvelope = {{"log_schema", ""},  {"record_type", ""}, {"record_id", ""},
                           {"occurred_at", ""}, {"written_at", ""},  {"session_id", ""},
                           {"root_session_id", ""}, {"device", "device"}, {"turn_number", ""},
                           {"step_number", ""}};

// Maps a record_type to the name of its body's table in kObjects, since the two differ for some:
// "turn_ended" has the body "turn" and "llm_step" the body "step". A type without an entry fails
// check_line.
const std::map<std::string_view, std::string_view> kBodies = {
    {"session_opened", "session_opened"}, {"turn_started", "turn_started"},
    {"llm_step", "step"},                 {"tool_call", "tool_call"},
    {"turn_ended", "turn"},               {"session_summary", "summary"}};

// Every (object, key) some line of the fixtures held.
std::set<std::pair<std::string, std::string>>& keys_seen() {
  // Lives as long as the process, so it also gathers keys from the other tests that call
  // check_line; the Fixtures test clears it before it counts.
  static std::set<std::pair<std::string, std::string>> seen;
  return seen;
}

// Walks a free JSON value, for which there is no table. Whether null may occur is settled once by
// the caller and holds at each depth; the path serves only the failure messages.
void check_free(const json::Content& v, bool null_allowed, const std::string& path) {
  if (v.is_null()) {
    EXPECT_TRUE(null_allowed) << path << " is null";
  }
  if (const auto* seq = v.if_seq()) {
    for (const json::Content& e : *seq) check_free(e, null_allowed, path + "[]");
  } else if (const auto* map = v.if_map()) {
    for (size_t i = 0; i < map->size(); ++i) {
      const std::string& key = (*map)[i].first.as_string();
      if (i > 0) {
        // Strictly ascending keys also rule out a key that occurs twice in one object.
        EXPECT_LT((*map)[i - 1].first.as_string(), key) << path;
      }
      check_free((*map)[i].second, null_allowed, path + "." + key);
    }
  }
}

// Checks one object against its table and descends into the objects it holds. A fatal failure
// leaves only the current call, so the caller goes on with its next member.
void check_object(const json::Content& v, const Members& members, std::string_view type,
                  const std::string& path) {
  ASSERT_TRUE(v.is_map()) << path;
  // The index of the first table entry still allowed. Each match moves it past the matched entry,
  // which permits gaps but neither a repeat nor a step back: after a match at index 4 the search
  // starts at 5, so a key listed at index 2 is no longer found and the check fails.
  size_t next = 0;
  for (const auto& [key_content, value] : v.as_map()) {
    const std::string& key = key_content.as_string();
    const auto it = std::find_if(members.begin() + static_cast<ptrdiff_t>(next), members.end(),
                                 [&key](const Member& m) { return m.key == key; });
    ASSERT_NE(it, members.end()) << path << ": key " << key << " unknown or out of order";
    next = static_cast<size_t>(it - members.begin()) + 1;
    // Noted under the table's name, not the path, so a "step" seen inside a turn and one seen as
    // its own record count alike.
    keys_seen().emplace(type, key);
    const std::string at = path + "." + key;
    if (it->type == "*") {
      // Of the two free values in the tables, "arguments" must hold no null at any depth, while
      // "result_shape" may.
      check_free(value, key == "result_shape", at);
      continue;
    }
    ASSERT_FALSE(value.is_null()) << at << " is null";
    const auto check_nested = [&](const json::Content& x, const std::string& p) {
      // A scalar member may also be an array of scalars, but not an array of arrays: the elements
      // are checked here one by one, and a sequence among them fails.
      if (it->type.empty()) {
        EXPECT_FALSE(x.is_map() || x.is_seq() || x.is_null()) << p;
      } else {
        check_object(x, kObjects.at(it->type), it->type, p);
      }
    };
    // The tables do not tell a single object from an array of them, so either form passes for a
    // member with an object type. An empty array has no element to check and passes too.
    if (const auto* seq = value.if_seq()) {
      for (const json::Content& e : *seq) check_nested(e, at + "[]");
    } else {
      check_nested(value, at);
    }
  }
}

// Compact JSON, keys in the order of their tables, no null outside a
// result shape.
void check_line(const BehaviorRecord& r) {
  SCOPED_TRACE(std::string(r.record_id()));
  auto parsed = json::Content::parse(r.line);
  ASSERT_TRUE(parsed) << r.line;
  // Parsing and writing the line again must give the same bytes, so a stray space, as in {"a": 1},
  // shows up as a difference.
  EXPECT_EQ(parsed->dump(), r.line);
  const auto* map = parsed->if_map();
  // Guards the reads at indexes 0 to 2 in this function.
  ASSERT_TRUE(map && map->size() > 2);
  const std::string type = (*map)[1].second.as_string();
  ASSERT_TRUE(kBodies.contains(type)) << type;
  Members all = kEnvelope;
  const std::string_view body = kBodies.at(type);
  // The envelope's and the body's tables may both list a key, as they do turn_number for "turn".
  // The search finds the envelope's entry first, and the body's own is then passed over as a gap.
  // The key still counts as seen for the body's type.
  for (const Member& m : kObjects.at(body)) all.push_back(m);
  check_object(*parsed, all, body, type);
  EXPECT_EQ((*map)[0].second.as_string(), "behavior-trace/v3");
  EXPECT_EQ((*map)[2].second.as_string(), r.record_id());
}

// ---- what holds of any trace -----------------------------------------------------------------

void check_trace(std::span<const sl::LogEntry> entries, const CompactTrace& trace, int64_t now) {
  const BehaviorModel model = fold(entries, kSession);
  std::set<std::string, std::less<>> entities;
  for (const BehaviorEntity& e : model.entities) entities.insert(e.entity_id);
  std::map<uint64_t, int64_t> starts;
  for (const BehaviorTurn& t : model.turns) {
    // A turn whose start the log does not hold has no place on the time line, and the size check
    // below expects the trace to leave it out.
    if (t.started_at) starts[t.turn_number] = *t.started_at;
  }
  EXPECT_EQ(trace.turns.size(), starts.size());
  for (const TraceTurn& t : trace.turns) {
    SCOPED_TRACE("turn " + std::to_string(t.turn_number));
    EXPECT_EQ(t.ended_at.has_value(), t.duration_ms.has_value());
    EXPECT_EQ(t.still_running, !t.duration_ms.has_value());
    const TimeBreakdown& b = t.time_breakdown_ms;
    const int64_t sum = b.waiting_for_user + b.running_tools + b.waiting_for_subagents +
                        b.waiting_for_llm_first_token + b.llm_streaming + b.provider_server_tools +
                        b.waiting_for_background_jobs + b.idle_unaccounted;
    // An ended turn is measured by its own duration, a running one from its start to now: started
    // at kT0 + 1'000 and seen at kT0 + 3'000, its eight parts must add up to 2'000.
    const int64_t window =
        t.duration_ms ? *t.duration_ms : now - starts.at(t.turn_number);
    // When clocks run backwards a window can be negative; its parts must then add up to 0.
    EXPECT_EQ(sum, std::max<int64_t>(window, 0));
    for (const TraceStep& s : t.llm_steps) {
      for (const TraceToolCall& c : s.tool_calls) {
        EXPECT_EQ(c.error_code.has_value(), !c.succeeded) << c.tool_name;
        if (c.target_entity_id) {
          EXPECT_TRUE(entities.contains(*c.target_entity_id));
        }
        // The access count belongs to the target: a call has both or neither.
        EXPECT_EQ(c.target_access_count.has_value(), c.target_entity_id.has_value());
      }
    }
    for (const TraceSpawn& s : t.subagent_spawns) EXPECT_TRUE(entities.contains(s.entity_id));
    for (const TraceJob& j : t.unbound_background_jobs) EXPECT_TRUE(entities.contains(j.entity_id));
  }
}

// The latest instant of each leading run of `entries`: the sidecar's clock
// never runs behind what it was fed.
int64_t clock_after(std::span<const sl::LogEntry> entries) {
  int64_t latest = kT0;
  for (const sl::LogEntry& e : entries) latest = std::max(latest, e.ts_ms.value_or(e.at * 1000));
  return latest;
}

// Cuts the member out of a line so that records written at different instants compare equal. The
// line must hold the member, else erase throws.
std::string without_written_at(std::string_view text) {
  std::string line(text);
  const size_t at = line.find("\"written_at\":\"");
  // The searched text has 14 characters, so the value begins at `at` + 14 and `end` is its closing
  // quote. The cut takes that quote and the comma after it: with a value of 3 characters, 14 + 3 +
  // 2 = 19 characters go. This relies on another member following, as session_id does in the
  // envelope.
  const size_t end = line.find('"', at + 14);
  return line.erase(at, end + 2 - at);
}

// Whether a background job of the turn is still running, be it listed on the turn or tracked by
// the call that started it. Such a turn's end record can still change when the job finishes.
bool job_runs(const TraceTurn& t) {
  for (const TraceJob& j : t.unbound_background_jobs) {
    if (j.still_running) return true;
  }
  for (const TraceStep& s : t.llm_steps) {
    for (const TraceToolCall& c : s.tool_calls) {
      if (c.tracked_job && c.tracked_job->job_status == "running") return true;
    }
  }
  return false;
}

// Fed one record at a time, as the sidecar is, every step, call and turn
// end record the log yields so far is the one the whole log yields.
void check_prefixes(const std::vector<sl::LogEntry>& entries) {
  // Makes the records with the clock as it stood after `part`, not after the whole log, and hands
  // out the trace when the caller asks for it.
  const auto records_of = [](std::span<const sl::LogEntry> part, CompactTrace* out) {
    const int64_t now = clock_after(part);
    CompactTrace t = trace_with(part, kSession, test_identity(), now, nullopt);
    auto records = final_records(t, kSession, 0, now);
    if (out) *out = std::move(t);
    return records;
  };
  std::map<std::string, std::string> whole;
  for (const BehaviorRecord& r : records_of(entries, nullptr)) {
    whole.emplace(r.record_id(), without_written_at(r.line));
  }
  // Stops one short of the full log, which would only be compared with itself.
  for (size_t n = 1; n < entries.size(); ++n) {
    CompactTrace trace;
    const auto records = records_of(std::span(entries).first(n), &trace);
    // Turns whose end record is not compared at this length. Their step and call records still
    // are.
    std::set<uint64_t> exempt;
    for (const TraceTurn& t : trace.turns) {
      if (job_runs(t)) exempt.insert(t.turn_number);
    }
    for (const BehaviorRecord& r : records) {
      const bool ended = r.record_id().ends_with("/ended");
      // What remains is neither a step, a call nor a turn's end; a session summary, for one,
      // changes as the log grows.
      if (!ended && r.record_id().find("/step/") == std::string::npos) continue;
      if (ended) {
        // The number starts after the 6 characters of "/turn/", and stoull stops at the first
        // character that is not a digit, so "12/ended" gives 12.
        const size_t turn_at = r.record_id().find("/turn/") + 6;
        if (exempt.contains(std::stoull(std::string(r.record_id().substr(turn_at))))) continue;
      }
      auto it = whole.find(std::string(r.record_id()));
      ASSERT_NE(it, whole.end()) << "after " << n << " records: " << r.record_id();
      ASSERT_EQ(without_written_at(r.line), it->second) << "after " << n << " records";
    }
  }
}

// Flushed after every record as a sidecar task flushes, once with the
// turns each flush completed held (projected for the summary only) and
// once without: the same records at every flush. Returns the number of
// turns held at the end.
size_t check_held_turns(const std::vector<sl::LogEntry>& entries) {
  // The state one run carries from flush to flush: the ids it has written, the turns the last
  // flush found complete, and all lines so far in order.
  struct Sidecar {
    std::set<std::string, std::less<>> ids;
    HeldTurns held;
    std::vector<std::string> lines;
  };
  Sidecar plain, holding;
  const auto flush = [](Sidecar& s, std::span<const sl::LogEntry> part, bool hold) {
    const int64_t now = clock_after(part);
    const BehaviorModel model = fold(part, kSession);
    // Reads the turns held by the previous flush, so `held` may be replaced only after this
    // projection and its records are done.
    const CompactTrace t = project_with(model, test_identity(), now, nullopt,
                                        hold ? &s.held : nullptr);
    std::vector<uint64_t> complete;
    // Ids already written are filtered out, so `fresh` has only the new records; `complete`
    // receives the turns to hold for the next flush.
    const auto fresh = final_records(
        t, kSession, 0, now, [&s](std::string_view id) { return s.ids.contains(id); }, &complete);
    for (const BehaviorRecord& r : fresh) {
      s.ids.emplace(r.record_id());
      s.lines.emplace_back(r.line);
    }
    // The set is replaced, not added to: it mirrors what this flush reported, together with the
    // number of events in the model it was made from.
    s.held.turns.clear();
    s.held.turns.insert(complete.begin(), complete.end());
    s.held.events = model.events.size();
  };
  for (size_t n = 1; n <= entries.size(); ++n) {
    const auto part = std::span(entries).first(n);
    flush(plain, part, false);
    flush(holding, part, true);
    // Both runs use the same clock at each flush, so the lines are compared whole, written_at
    // included.
    if (holding.lines != plain.lines) {
      ADD_FAILURE() << "after " << n << " records: " << ::testing::PrintToString(holding.lines)
                    << "\n  without held turns: " << ::testing::PrintToString(plain.lines);
      // The function returns a value, which gtest's ASSERT macros do not allow, hence the added
      // failure and the return by hand.
      return 0;
    }
  }
  return holding.held.turns.size();
}

// ---- the fixtures --------------------------------------------------------------------------------

TEST(RecordsGolden, Fixtures) {
  std::set<std::string> named;
  for (const Fixture& f : kFixtures) named.insert(f.name);
  for (const auto& entry : std::filesystem::directory_iterator(kTestdata)) {
    const std::string file = entry.path().filename().string();
    if (file.ends_with(".log.jsonl")) {
      // The ending ".log.jsonl" has 10 characters: "waits.log.jsonl", 15 long, leaves "waits".
      EXPECT_TRUE(named.contains(file.substr(0, file.size() - 10))) << file << " has no row";
    }
  }

  // Without this, keys from a test that ran earlier, as with a shuffled or repeated run, could
  // hide a member that no fixture shows.
  keys_seen().clear();
  // Only the variable's presence counts; an empty value or "0" rewrites as well.
  const bool rewrite = std::getenv("BRELM_REWRITE_GOLDEN") != nullptr;
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.name);
    const std::vector<sl::LogEntry> log = read_log(kTestdata / (std::string(f.name) + ".log.jsonl"));
    ASSERT_FALSE(log.empty());
    const CompactTrace trace =
        trace_with(std::span<const sl::LogEntry>(log), kSession, identity_of(f), f.now, f.seal);
    const BehaviorRecords records = final_records(trace, kSession, f.opening, f.now);
    const std::filesystem::path golden = kTestdata / (std::string(f.name) + ".records.jsonl");
    const std::string text = lines_of(records);
    EXPECT_EQ(records.text(), text);
    // Written before the comparison below reads the file, so a rewriting run compares with its own
    // output, while the checks after it still apply in full.
    if (rewrite) base::test::write_file(golden, text);
    EXPECT_EQ(text, base::test::read_file(golden))
        << "set BRELM_REWRITE_GOLDEN=1 to rewrite " << golden;

    check_trace(log, trace, f.now);
    for (const BehaviorRecord& r : records) check_line(r);
    check_prefixes(log);
    check_held_turns(log);
  }

  // Together the fixtures show every member of every object, but for the
  // calls a cell leaves out (after its first 200) and the running flag of
  // a turn, a step or a call: only a running turn has those, and it gets
  // no record that shows them.
  const std::set<std::pair<std::string_view, std::string_view>> kUnseen = {
      {"tool_call", "nested_omitted"}, {"tool_call", "still_running"},
      {"step", "still_running"}, {"turn", "still_running"}};
  for (const auto& [type, members] : kObjects) {
    for (const Member& m : members) {
      if (kUnseen.contains({type, m.key})) continue;
      EXPECT_TRUE(keys_seen().contains({std::string(type), std::string(m.key)}))
          << "no fixture shows " << type << "." << m.key;
    }
  }
}

TEST(RecordsGolden, GeneratedLogs) {
  for (uint64_t seed : {11, 12, 13}) {
    SCOPED_TRACE(seed);
    const std::vector<sl::LogEntry> log = generated_log(seed, 12);
    const int64_t now = clock_after(log);
    // Each log is projected open and then sealed at its last instant, so turns still running at
    // the end are checked in both forms.
    for (const std::optional<int64_t> seal : {std::optional<int64_t>(), std::optional(now)}) {
      const CompactTrace trace =
          trace_with(std::span<const sl::LogEntry>(log), kSession, test_identity(), now, seal);
      check_trace(log, trace, now);
      for (const BehaviorRecord& r : final_records(trace, kSession, 0, now)) check_line(r);
    }
    check_prefixes(log);
    // At least one turn must be held at the end, else the two runs might have been compared
    // without the held path being used.
    EXPECT_GT(check_held_turns(log), 0u);
  }
}

TEST(RecordsGolden, NoWrittenTextInAnyLine) {
  for (const MarkedLog& log : marked_logs()) {
    SCOPED_TRACE(log.name);
    const int64_t now = clock_after(log.records);
    for (const std::optional<int64_t> seal : {std::optional<int64_t>(), std::optional(now)}) {
      const CompactTrace trace = trace_with(std::span<const sl::LogEntry>(log.records), kSession,
                                            test_identity(), now, seal);
      const auto records = final_records(trace, kSession, 0, now);
      // With no records the loop below would pass without having looked at a line.
      EXPECT_FALSE(records.empty());
      for (const BehaviorRecord& r : records) EXPECT_FALSE(holds_marker(r.line)) << r.line;
    }
  }
}

}  // namespace
}  // namespace brelm::trace::golden_test
