// The snapshot value of a compact trace: member order and omissions as a
// client reads them, and the same members as the behaviour records.
#include <gtest/gtest.h>

#include <string>

#include "trace/behavior_records.h"
#include "trace/compact.h"
#include "trace/reply.h"
#include "trace/test_support.h"

namespace brelm::trace::reply_test {
namespace {

using namespace test;  // NOLINT

// Compares the whole dump as text, so member order, number format and left-out members are all
// pinned at once. One finished and one running turn show which members depend on the turn's state.
TEST(TraceReply, MembersInKeyOrderWithoutAbsentOnes) {
  CompactTrace t;
  // Instants are in milliseconds: kT0 prints as 2025-12-16T00:00:00.000Z, so adding 5'000 gives
  // the expected "snapshot_as_of" of 00:00:05.000Z.
  t.snapshot_as_of = kT0 + 5'000;
  t.session.root_session_id = "root";
  t.session.session_origin = "fresh";
  t.session.identity = test_identity();
  t.session.identity.deployment_label.reset();
  TraceTurn done;
  done.turn_number = 1;
  done.started_at = kT0;
  done.ended_at = kT0 + 1'000;
  // Deliberately at odds with the 1'000 ms between start and end: the output must show -5, which
  // proves that the stored duration is passed on with its sign and not worked out again from the
  // two instants.
  done.duration_ms = -5;
  done.turn_outcome = "completed";
  done.triggered_by = "user";
  done.input_message_tokens = 3;
  done.llm_model = "m";
  done.reasoning_effort = "low";
  done.llm_api = "api";
  done.llm_step_count = 1;
  TraceTurn running;
  running.turn_number = 2;
  running.started_at = kT0 + 2'000;
  running.still_running = true;
  // The largest unsigned 64-bit count must survive being written, parsed and dumped with every
  // digit, as 18446744073709551615. A detour through a double would round it, and a signed 64-bit
  // integer could not hold it.
  running.token_usage.input_tokens_total = UINT64_MAX;
  // A zero that was set is not the same as an unset count: this turn prints "reasoning_tokens":0,
  // while the finished turn, which never sets it, has no such member.
  running.token_usage.reasoning_tokens = 0;
  t.turns = {done, running};
  // Set by hand, since nothing here folds the turns into a summary. That is why the expected
  // summary shows two turns but zero steps and zero duration, although the first turn has one
  // step.
  t.summary.turn_count = 2;

  const std::string usage = R"({"input_tokens_cached":0,"input_tokens_total":0,"output_tokens":0})";
  const std::string breakdown =
      R"({"idle_unaccounted":0,"llm_streaming":0,"provider_server_tools":0,"running_tools":0,)"
      R"("waiting_for_background_jobs":0,"waiting_for_llm_first_token":0,"waiting_for_subagents":0,)"
      R"("waiting_for_user":0})";
  // False flags are not treated alike: "continuable" is printed as false, while "initialized" is
  // left out. The running turn has no "ended_at", "duration_ms" or "turn_outcome".
  EXPECT_EQ(trace_reply_value(t).dump(),
            R"({"session":{"agent_depth":0,"continuable":false,)"
            R"("device":{"cpu_arch":"x86_64","installation_id":"0b5c7f3e-8a41-4d2f-9c6e-1f2a3b4c5d6e",)"
            R"("os":"macos","product":"Y-Lorn","product_version":"0.9.9"},)"
            R"("root_session_id":"root","session_origin":"fresh"},)"
            R"("snapshot_as_of":"2025-12-16T00:00:05.000Z",)"
            R"("summary":{"entity_counts":{"file":0,"search":0,"shell":0,"subagent":0,"web":0},)"
            R"("failed_tool_call_count":0,"llm_step_count":0,"plan_mode_active":false,)"
            R"("token_usage":)" + usage + R"(,"tool_call_count":0,"total_turn_duration_ms":0,"turn_count":2},)"
            R"("turns":[{"duration_ms":-5,"ended_at":"2025-12-16T00:00:01.000Z","input_message_tokens":3,)"
            R"("llm_api":"api","llm_model":"m","llm_step_count":1,"reasoning_effort":"low",)"
            R"("started_at":"2025-12-16T00:00:00.000Z","time_breakdown_ms":)" + breakdown +
                R"(,"token_usage":)" + usage + R"(,"tool_errors":[],"tool_stats":[],)"
            R"("triggered_by":"user","turn_number":1,"turn_outcome":"completed"},)"
            R"({"input_message_tokens":0,"llm_step_count":0,"started_at":"2025-12-16T00:00:02.000Z",)"
            R"("still_running":true,"time_breakdown_ms":)" + breakdown +
                R"(,"token_usage":{"input_tokens_cached":0,"input_tokens_total":18446744073709551615,)"
            R"("output_tokens":0,"reasoning_tokens":0},"tool_errors":[],"tool_stats":[],"turn_number":2}]})");

  // No turn: no "turns" at all. The identity block names what it has.
  t.turns.clear();
  // Parsed from upper-case hex, while the check below expects lower case: the reply prints the id
  // in its canonical form, not as it was typed.
  t.session.session_id = base::parse_uuid("5F0E3C1A-9B2D-4E8F-A7C6-1D2E3F405162").value();
  t.session.initialized = true;
  t.session.identity.deployment_label = "production";
  const json::Value value = trace_reply_value(t);
  EXPECT_EQ(value.find("turns"), nullptr);
  const json::Value& session = *value.find("session");
  EXPECT_EQ(session.find("session_id")->as_string(), "5f0e3c1a-9b2d-4e8f-a7c6-1d2e3f405162");
  EXPECT_TRUE(session.find("initialized")->as_bool());
  EXPECT_EQ(session.find("device")->find("deployment_label")->as_string(), "production");
}

// A turn and the summary read as the sidecar's records give them, for
// sessions of every kind of event.
TEST(TraceReply, TheRecordsMembers) {
  const base::Uuid sid = base::parse_uuid("5f0e3c1a-9b2d-4e8f-a7c6-1d2e3f405162").value();
  // Members that belong to the record around a body, not to the body itself. They are erased
  // before comparing, because turns and the summary in the reply do not carry them.
  const char* const kEnvelope[] = {"log_schema", "record_type",     "record_id", "occurred_at",
                                   "written_at", "session_id", "root_session_id", "device"};
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    const auto log = generated_log(seed, 4);
    const CompactTrace t = trace_with(log, sid, test_identity(), std::nullopt, INT64_MAX);
    const json::Value value = trace_reply_value(t);
    ASSERT_TRUE(value.is_object()) << seed;
    // The pointer is used unchecked, so each generated log has to yield at least one turn; with
    // none, "turns" would be absent and find would give null.
    const json::Array& turns = value.find("turns")->as_array();
    json::Value summary;
    size_t ended = 0;
    for (const BehaviorRecord& r : final_records(t, sid, 0, kT0)) {
      json::Value record = js(r.line);
      // Copied out before the loop below erases "record_type" from the record.
      const std::string type = record.find("record_type")->as_string();
      for (const char* key : kEnvelope) record.as_object().erase(key);
      if (type == "turn_ended") {
        // Stops the test before the index can run past the array when there are more "turn_ended"
        // records than turns. Matching by position also checks that both sides list the turns in
        // the same order.
        ASSERT_LT(ended, turns.size());
        EXPECT_EQ(turns[ended++], record) << "seed " << seed << " turn " << ended;
      } else if (type == "session_summary") {
        summary = std::move(record);
      }
    }
    // Catches the opposite case, a turn in the reply that has no record; the loop alone would pass
    // over it.
    EXPECT_EQ(ended, turns.size()) << seed;
    // If no "session_summary" record came, the summary is still null here and differs from the
    // object in the reply, so a missing record fails the test too.
    EXPECT_EQ(*value.find("summary"), summary) << seed;
  }
}

}  // namespace
}  // namespace brelm::trace::reply_test
