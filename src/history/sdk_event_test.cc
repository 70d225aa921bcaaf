// The record an SDK host receives for each live event: the live session
// event with the notification's number and time, and the SDK's own surface
// rule.
#include "history/sdk_event.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/writer.h"
#include "protocol/event_data.h"
#include "protocol/live_event_cases.h"
#include "protocol/session.h"

namespace brelm::history {
namespace {

namespace ev = protocol::event;
namespace ph = protocol::history;

// Restates the append rule separately from the switch in sdk_event.cc, so changing only one of the
// two makes the comparison below fail for the affected types.
bool appends(ph::SessionEventType t) {
  return t == ph::SessionEventType::kUserMessage || t == ph::SessionEventType::kSystemMessage ||
         t == ph::SessionEventType::kAssistantMessage || t == ph::SessionEventType::kToolResult;
}

// Every live event: the live record but for the surface operation, which
// is an append exactly on messages and tool results, never a replace; a
// compaction summary gives none.
TEST(SdkNotifications, TheLiveRecordWithItsOwnSurface) {
  // Coverage is what live_event_cases() supplies: an event type without a case there is not
  // compared here.
  for (const protocol::test::LiveEventCase& c : protocol::test::live_event_cases()) {
    // All cases share the same assertion lines, so the trace is what tells which event failed.
    SCOPED_TRACE(ev::event_name(c.event));
    // The same 41 and -7 go to the direct conversion below, so a number or time altered on the way
    // shows up as a mismatch.
    std::optional<ph::SessionEvent> sdk = event_to_sdk_notification(c.event, 41, -7);
    if (std::holds_alternative<ev::CompactionSummarized>(c.event.value)) {
      EXPECT_FALSE(sdk);
      continue;
    }
    // ASSERT rather than EXPECT, because the comparison dereferences the optional; a missing
    // record ends the whole test here.
    ASSERT_TRUE(sdk);
    // The expected value comes from the same shared conversion, so this test pins only what the
    // SDK path changes. The literal rows in the next test pin the mapping itself.
    ph::SessionEvent live = ph::event_to_session_event(c.event, 41, -7);
    if (appends(live.type)) {
      live.surface_op = ph::SurfaceOp{serde::Unit{}};
    } else {
      live.surface_op.reset();
    }
    EXPECT_EQ(*sdk, live);
  }
}

// Pins the exact JSON text. Members appear in alphabetical order at each level (data, seq,
// surface_op, time, type), and the comparison is by string, so expected rows must keep that order.
TEST(SdkNotifications, Rows) {
  auto text = [](ev::EventValue e) {
    std::optional<ph::SessionEvent> r = event_to_sdk_notification(ev::Event{std::move(e)}, 8, 9);
    // The word none is not valid JSON, so a withheld event cannot be mistaken for a written
    // record.
    return r ? json::to_string(*ph::write_history_event(*r)) : std::string("none");
  };
  // The produced text is built at run time and must be owned; the expected text can be a view
  // because it refers to a string literal.
  struct Case {
    std::string text;
    std::string_view want;
  };
  // With seq 8 and time 9, TextDelta becomes an assistant-message and carries the append, while
  // TurnEnded becomes a turn-end with no surface_op member at all. Unset values are not written
  // uniformly: the max-tokens turn end omits its error, but SessionConfigChanged writes null for
  // each setting left empty.
  const Case kCases[] = {
      {text(ev::TextDelta{"x"}),
       R"({"data":{"delta":"x"},"seq":8,"surface_op":{"op":"append"},"time":9,"type":"assistant-message"})"},
      {text(ev::TurnEnded{3, {ev::TurnEndReason::Kind::kError, "bad"}}),
       R"({"data":{"error":"bad","reason":"error","turn":3},"seq":8,"time":9,"type":"turn-end"})"},
      {text(ev::TurnEnded{3, {ev::TurnEndReason::Kind::kMaxTokens, ""}}),
       R"({"data":{"reason":"max-tokens","turn":3},"seq":8,"time":9,"type":"turn-end"})"},
      // no max_retries member, but a null request count
      {text(ev::LlmRetryScheduled{1, 1, "p", "r", protocol::RetryMode::kNormal, 1, std::nullopt, 10, "f"}),
       R"({"data":{"delay_ms":10,"failure":"f","mode":"normal","provider":"p","retry":1,"retry_id":"r","step":1,"turn":1},)"
       R"("seq":8,"time":9,"type":"llm-retry"})"},
      {text(ev::UsageReported{1, 2, 0, 0, 0, std::nullopt, 1}),
       R"({"data":{"usage":{"cache_read_tokens":0,"cache_write_tokens":0,"input_tokens":1,"output_tokens":2,)"
       R"("reasoning_tokens":0,"web_fetch_requests":1,"web_search_requests":null}},"seq":8,"surface_op":{"op":"append"},)"
       R"("time":9,"type":"assistant-message"})"},
      {text(ev::AssistantMessage{2, 1, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
       R"({"data":{"message":{"content":[]},"step":1,"stream":[],"turn":2,"usage":null},"seq":8,)"
       R"("surface_op":{"op":"append"},"time":9,"type":"assistant-message"})"},
      {text(ev::SessionConfigChanged{protocol::SandboxMode::kReadOnly, std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt}),
       R"({"data":{"agent_preset":null,"approval_policy":null,"plan_mode":null,"sandbox_mode":"read-only",)"
       R"("tool_mode":null},"seq":8,"time":9,"type":"session-config-changed"})"},
      {text(ev::StatusChanged{protocol::status::Status::kInterrupted}),
       R"({"data":{"status":"interrupted"},"seq":8,"time":9,"type":"request-context"})"},
      {text(ev::ApprovalRequested{"a", "bash", json::Value(), std::nullopt}),
       R"({"data":{"approval_request":{"approval_id":"a","arguments":null,"tool_name":"bash"}},"seq":8,)"
       R"("surface_op":{"op":"append"},"time":9,"type":"assistant-message"})"},
      {text(ev::CompactionSummarized{1, 2, protocol::Message::create(protocol::Role::kSystem, {})}), "none"},
  };
  // The rows were already converted while the array was built; EXPECT lets one run report every
  // row that differs.
  for (const Case& c : kCases) EXPECT_EQ(c.text, c.want);
}

}  // namespace
}  // namespace brelm::history
