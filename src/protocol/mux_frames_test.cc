// The multiplexer's frames as a client receives them: byte-exact texts
// (keys sorted at every depth, optional members left out, the stream id
// added last), and read back the way a client without the server reads
// them.
#include "protocol/mux_frames.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/writer.h"
#include "protocol/records.h"

namespace brelm::protocol {
namespace {

using history::SessionEvent;
using history::SessionEventType;

// This overload and the next go through record_value and then mux_frame_text, so each expected
// text checks the record encoding and the final framing together. Passing nullopt as the stream id
// leaves the stream_id member out of the text.
std::string frame_text(const ControlFrame& f, std::optional<uint64_t> stream_id) {
  return mux_frame_text(record_value(f), stream_id);
}
std::string frame_text(const SessionFollowFrame& f, std::optional<uint64_t> stream_id) {
  return mux_frame_text(record_value(f), stream_id);
}

// The parse result is dereferenced without a check, so callers must pass valid JSON. The name is
// narrower than the behaviour: any JSON value will do, and FrameText below passes an array.
json::Value object_of(std::string_view text) { return *json::Value::parse(text); }

// A sample event that the exact and the read-back tests share, so its numbers appear in several
// expected texts: 3 is the seq and 7 the time. The surface op holds the Unit alternative, which is
// written as {"op":"append"}. The two empty members around it are left out of the text.
SessionEvent delta_event() {
  return SessionEvent{SessionEventType::kAssistantMessage, 3, 7, object_of(R"({"delta":"hi"})"),
                      {}, history::SurfaceOp{serde::Unit{}}, {}};
}

// The cursor comes first here but last in the aggregate being built, so the two arguments change
// places on the way.
SessionProjectionBaseline baseline(uint64_t cursor, std::string_view projections) {
  return SessionProjectionBaseline{object_of(projections), cursor};
}

TEST(ControlFrames, Exactly) {
  // Two sessions whose ids sort the other way round; the queue items come
  // from the display queue with the actor's own marks.
  ControlBaseline two;
  // The item is built with an empty session id and its last flag set to true, yet the expected
  // text shows session_id "b" and is_steer false. queue_items_to_wire stamps its first argument on
  // the items and clears the flag.
  two.queues["b"] = queue_items_to_wire("b", {SessionQueuedItem{"i1", "", {}, true}});
  // Item i2 arrives with a session id of its own, "x", and must still come out as "a", so the
  // stamp replaces an existing id and doesn't just fill an empty one. The two items keep their
  // given order; sorting applies to member names, not to list elements.
  two.queues["a"] = queue_items_to_wire(
      "a", {SessionQueuedItem{"i2", "x", {content::ContentBlock::text("x")}, true},
            SessionQueuedItem{"i3", "", {}, false}});
  // Only "a" has jobs and only "b" has projections. The expected baseline lists each session just
  // in the maps where it has an entry, so no empty entries are made up for the other one.
  two.jobs["a"] = {SessionJob{"j", "a", SessionJobStatus::kQueued, std::nullopt, std::nullopt}};
  two.projections["b"] = baseline(9, R"({"title":"T"})");

  // Each pair owns the produced text, while the expected side is a view of a string literal, which
  // lives as long as the program. Adjacent raw literals are joined into one string, so a long text
  // can be split anywhere. The jobs case shows optional members at work: j1 has neither label nor
  // kind and loses both, while j2 has "npm test" as label and "bash" as kind.
  const std::pair<std::string, std::string_view> kCases[] = {
      {frame_text(ControlFrame{ControlBaselineFrame{}}, 1),
       R"({"stream_id":1,"type":"baseline","value":{"jobs":{},"projections":{},"queues":{}}})"},
      {frame_text(ControlFrame{ControlQueue{"s1", {}}}, 7),
       R"({"items":[],"session_id":"s1","stream_id":7,"type":"queue"})"},
      {frame_text(ControlFrame{ControlProjection{"s1", "title", json::Value("Fix it"), 42}}, std::nullopt),
       R"({"key":"title","seq":42,"session_id":"s1","type":"projection","value":"Fix it"})"},
      {frame_text(ControlFrame{ControlJobs{
                      "s1",
                      {SessionJob{"j1", "s1", SessionJobStatus::kRunning, std::nullopt, std::nullopt},
                       SessionJob{"j2", "s1", SessionJobStatus::kCompleted, "npm test", "bash"}}}},
                  2),
       R"({"jobs":[{"job_id":"j1","session_id":"s1","status":"running"},)"
       R"({"job_id":"j2","kind":"bash","label":"npm test","session_id":"s1","status":"completed"}],)"
       R"("session_id":"s1","stream_id":2,"type":"jobs"})"},
      {frame_text(ControlFrame{ControlBaselineFrame{two}}, std::nullopt),
       R"({"type":"baseline","value":{"jobs":{"a":[{"job_id":"j","session_id":"a","status":"queued"}]},)"
       R"("projections":{"b":{"cursor":9,"projections":{"title":"T"}}},)"
       R"("queues":{"a":[{"content":[{"text":"x","type":"text"}],"is_steer":false,"item_id":"i2","session_id":"a"},)"
       R"({"content":[],"is_steer":false,"item_id":"i3","session_id":"a"}],)"
       R"("b":[{"content":[],"is_steer":false,"item_id":"i1","session_id":"b"}]}}})"},
  };
  // EXPECT_EQ doesn't stop at a mismatch, so one run reports every case that differs.
  for (const auto& [text, want] : kCases) EXPECT_EQ(text, want);
  EXPECT_TRUE(queue_items_to_wire("s", {}).empty());
}

TEST(FollowFrames, Exactly) {
  // With its optional members empty, the header shrinks to created_at, id, is_seeded and version.
  // is_seeded is a plain bool, so it is written even when false.
  SessionHeader bare{3, "s1", 1000, {}, {}, false, {}, {}, {}, {}, {}};
  // Every member is set here. The initialiser is positional, so after the time -5 come cwd,
  // parent_session, is_seeded, origin, delegation_depth, agent_preset, client_kind and title,
  // whereas the text lists them alphabetically. The negative time must keep its sign.
  SessionHeader full{3, "s1", -5, "/w", "p", true, SessionOrigin::kFork, 2, "standard", "tui", "T"};
  // This event has no surface op, so its text has no surface_op member, unlike the texts made from
  // delta_event.
  SessionEvent turn{SessionEventType::kTurnStart, 5, 6000, object_of(R"({"turn":1})"), {}, {}, {}};

  // The first two snapshots pin down a difference clients can rely on: a nullopt assistant stream
  // leaves the member out, while a default AssistantStreamState is written as {}. In the start
  // frame the numbers 9, 2, 1 are started_after_seq, turn and step. In the chunk frame, index and
  // type occur both in the frame and in the chunk inside it; each object is sorted on its own, so
  // they don't clash.
  const std::pair<std::string, std::string_view> kCases[] = {
      // a session without history, for a client that did not ask for the
      // assistant stream
      {frame_text(SessionFollowFrame{FollowSnapshot{bare, 0, {}, false, baseline(0, "{}"),
                                                    std::nullopt, false}},
                  4),
       R"({"cursor":0,"has_more":false,"header":{"created_at":1000,"id":"s1","is_seeded":false,"version":3},)"
       R"("projections":{"cursor":0,"projections":{}},"records":[],"running":false,"stream_id":4,"type":"snapshot"})"},
      // one that asked, while no attempt is in flight
      {frame_text(SessionFollowFrame{FollowSnapshot{full, 5, {SessionEventRecord{turn, std::nullopt}}, true,
                                                    baseline(5, R"({"title":"T"})"),
                                                    AssistantStreamState{}, true}},
                  std::nullopt),
       R"({"assistant_stream":{},"cursor":5,"has_more":true,)"
       R"("header":{"agent_preset":"standard","client_kind":"tui","created_at":-5,"cwd":"/w","delegation_depth":2,)"
       R"("id":"s1","is_seeded":true,"origin":"fork","parent_session":"p","title":"T","version":3},)"
       R"("projections":{"cursor":5,"projections":{"title":"T"}},)"
       R"("records":[{"event":{"data":{"turn":1},"seq":5,"time":6000,"type":"turn-start"}}],"running":true,"type":"snapshot"})"},
      // the follow stream's event frame has no session id, the all-sessions
      // stream's has one
      {frame_text(SessionFollowFrame{SessionEventRecord{delta_event(), std::nullopt}}, 1),
       R"({"event":{"data":{"delta":"hi"},"seq":3,"surface_op":{"op":"append"},"time":7,"type":"assistant-message"},)"
       R"("stream_id":1,"type":"event"})"},
      {frame_text(SessionFollowFrame{SessionEventRecord{delta_event(), "s2"}}, std::nullopt),
       R"({"event":{"data":{"delta":"hi"},"seq":3,"surface_op":{"op":"append"},"time":7,"type":"assistant-message"},)"
       R"("session_id":"s2","type":"event"})"},
      {frame_text(SessionFollowFrame{FollowError{"session/not-found", "session s9 not found"}}, 3),
       R"({"code":"session/not-found","message":"session s9 not found","stream_id":3,"type":"error"})"},
      {frame_text(SessionFollowFrame{FollowProjections{baseline(12, R"({"sessionStats":{"turns":1}})")}},
                  std::nullopt),
       R"({"projections":{"cursor":12,"projections":{"sessionStats":{"turns":1}}},"type":"projections"})"},
      {frame_text(SessionFollowFrame{FollowAssistantStream{AssistantStreamFrame{AttemptStart{"a1", 0, 9, 2, 1}}}}, 1),
       R"({"frame":{"attempt_id":"a1","revision":0,"started_after_seq":9,"step":1,"turn":2,"type":"start"},)"
       R"("stream_id":1,"type":"assistant-stream"})"},
      {frame_text(SessionFollowFrame{FollowAssistantStream{AssistantStreamFrame{
                      AttemptChunk{"a1", 0, 4, -1700, AssistantStreamChunk{ChunkTextDelta{4, "he"}}}}}},
                  std::nullopt),
       R"({"frame":{"attempt_id":"a1","chunk":{"index":4,"text":"he","type":"text-delta"},"index":4,)"
       R"("revision":0,"time":-1700,"type":"chunk"},"type":"assistant-stream"})"},
      {frame_text(SessionFollowFrame{FollowAssistantStream{AssistantStreamFrame{
                      AttemptEnd{"a1", 1, 5, AssistantStreamOutcome{OutcomeCommitted{14}}}}}},
                  std::nullopt),
       R"({"frame":{"attempt_id":"a1","index":5,"outcome":{"kind":"committed","seq":14},"revision":1,"type":"end"},)"
       R"("type":"assistant-stream"})"},
  };
  for (const auto& [text, want] : kCases) EXPECT_EQ(text, want);
}

// The members of assistant-stream frames, every kind of each, also those
// the follow stream never sends.
TEST(FollowFrames, AssistantStreamMembers) {
  // Only these two counters are set, and the usage case below expects exactly these two members,
  // so counters left unset must not appear in the text.
  TokenUsage usage;
  usage.input_tokens = 3;
  usage.output_tokens = 4;
  auto text = [](const json::Value& v) { return json::to_string(v); };
  // Takes one concrete chunk type and wraps it in AssistantStreamChunk before encoding, because
  // the type member in the text comes from which alternative is held. The outcome helper does the
  // same, with kind as the distinguishing member.
  auto chunk = [&](auto c) { return text(record_value(AssistantStreamChunk{std::move(c)})); };
  auto outcome = [&](auto o) { return text(record_value(AssistantStreamOutcome{std::move(o)})); };
  AssistantStreamOutcome interrupted;
  // The alternative is chosen by its position, not by a type: index 1 must be written as
  // "interrupted" and index 3, below, as "cancelled". Reordering the alternatives of
  // AssistantStreamOutcome would therefore change which outcome is built here and in ReadBack.
  interrupted.value.emplace<1>();
  AssistantStreamOutcome cancelled;
  cancelled.value.emplace<3>();

  // Empty strings and missing values are kept apart: an empty text or arguments_delta is still
  // written, while a nullopt tool name drops the name member. Tool arguments arrive in fragments
  // that need not be valid JSON, so {"p travels as an ordinary string with its quote escaped. Note
  // that blockType is the one member name here in camel case.
  const std::pair<std::string, std::string_view> kCases[] = {
      {chunk(ChunkBlockStart{0, "tool_use"}), R"({"blockType":"tool_use","index":0,"type":"block-start"})"},
      {chunk(ChunkTextDelta{1, "a"}), R"({"index":1,"text":"a","type":"text-delta"})"},
      {chunk(ChunkReasoningDelta{2, ""}), R"({"index":2,"text":"","type":"reasoning-delta"})"},
      {chunk(ChunkToolCallDelta{3, "c1", std::nullopt, ""}),
       R"({"arguments_delta":"","id":"c1","index":3,"type":"tool-call-delta"})"},
      {chunk(ChunkToolCallDelta{3, "c1", "read", R"({"p)"}),
       R"({"arguments_delta":"{\"p","id":"c1","index":3,"name":"read","type":"tool-call-delta"})"},
      {chunk(ChunkBlockEnd{1, content::ContentBlock::text("done")}),
       R"({"block":{"text":"done","type":"text"},"index":1,"type":"block-end"})"},
      {chunk(ChunkUsage{usage}), R"({"type":"usage","usage":{"input_tokens":3,"output_tokens":4}})"},
      {chunk(ChunkFinish{FinishReason::kToolCalls}), R"({"reason":"tool-calls","type":"finish"})"},
      {chunk(ChunkFinish{FinishReason::kContentFilter}), R"({"reason":"content-filter","type":"finish"})"},
      {outcome(OutcomeCommitted{14}), R"({"kind":"committed","seq":14})"},
      {text(record_value(interrupted)), R"({"kind":"interrupted"})"},
      {outcome(OutcomeError{"boom"}), R"({"kind":"error","message":"boom"})"},
      {text(record_value(cancelled)), R"({"kind":"cancelled"})"},
      {text(record_value(AssistantStreamState{"a1", 2, std::nullopt})), R"({"attempt_id":"a1","revision":2})"},
      {text(record_value(AssistantStreamState{std::nullopt, std::nullopt, ActiveAttempt{2, 1, 7, "", ""}})),
       R"({"active_attempt":{"reasoning":"","started_after_seq":7,"step":1,"text":"","turn":2}})"},
  };
  for (const auto& [got, want] : kCases) EXPECT_EQ(got, want);
}

// A client decodes every frame it receives, stream id and all, back into
// the frame the server sent.
TEST(MuxFrames, ReadBack) {
  AssistantStreamOutcome interrupted;
  interrupted.value.emplace<1>();
  // Set and empty optional members are mixed on purpose of coverage: parent_session, agent_preset
  // and title are empty and must read back as empty, not as empty strings.
  SessionHeader header{3, "s1", 1000, "/w", {}, true, SessionOrigin::kSubagent, 1, {}, "sdk", {}};
  // The cases include each kind of follow frame that the exact test writes. The system message
  // event also fills the three trailing members together, with true, a SurfaceReplace of 2 and 8,
  // and the list 4, 5; the exact texts above never set the first and the last of these.
  const SessionFollowFrame kFollow[] = {
      {FollowSnapshot{header, 3, {SessionEventRecord{delta_event(), std::nullopt}}, true, baseline(3, R"({"a":[1]})"),
                      AssistantStreamState{"a", 1, ActiveAttempt{1, 2, 3, "t", "r"}}, true}},
      {FollowSnapshot{header, 0, {}, false, baseline(0, "{}"), std::nullopt, false}},
      {SessionEventRecord{delta_event(), "s2"}},
      {SessionEventRecord{SessionEvent{SessionEventType::kSystemMessage, 9, 1, object_of("{}"), true,
                                       history::SurfaceOp{history::SurfaceReplace{2, 8}},
                                       std::vector<uint64_t>{4, 5}},
                          std::nullopt}},
      {FollowAssistantStream{AssistantStreamFrame{AttemptStart{"a", 0, 1, 2, 3}}}},
      {FollowAssistantStream{AssistantStreamFrame{
          AttemptChunk{"a", 0, 1, 5, AssistantStreamChunk{ChunkBlockStart{1, "text"}}}}}},
      {FollowAssistantStream{AssistantStreamFrame{AttemptChunk{
          "a", 0, 1, 5, AssistantStreamChunk{ChunkBlockEnd{1, content::ContentBlock::text("x")}}}}}},
      {FollowAssistantStream{AssistantStreamFrame{
          AttemptChunk{"a", 0, 1, 5, AssistantStreamChunk{ChunkToolCallDelta{1, "c", "n", "{"}}}}}},
      {FollowAssistantStream{AssistantStreamFrame{
          AttemptChunk{"a", 0, 1, 5, AssistantStreamChunk{ChunkFinish{FinishReason::kError}}}}}},
      {FollowAssistantStream{AssistantStreamFrame{AttemptEnd{"a", 0, 2, interrupted}}}},
      {FollowAssistantStream{AssistantStreamFrame{
          AttemptEnd{"a", 0, 2, AssistantStreamOutcome{OutcomeError{"e"}}}}}},
      {FollowProjections{baseline(7, R"({"title":"x"})")}},
      {FollowError{"session/busy", "held"}},
  };
  // Every text carries stream id 11, which is not part of the frame itself. The comparison with f
  // succeeds only if the parser accepts the extra member and leaves it out of the result.
  for (const SessionFollowFrame& f : kFollow) {
    const std::string text = frame_text(f, 11);
    auto back = parse_record_text<SessionFollowFrame>(text);
    // This must be an ASSERT, since it ends the test before the next line dereferences a failed
    // result. The error message is read only when the check fails.
    ASSERT_TRUE(back) << text << ": " << back.error().message;
    EXPECT_EQ(*back, f) << text;
  }
  ControlBaseline b;
  // The item is written directly in its wire form, with the session id already "s" and the flag
  // false, so nothing has to be stamped before the comparison.
  b.queues["s"] = {SessionQueuedItem{"i", "s", {content::ContentBlock::text("q")}, false}};
  // A projection whose value is null must survive the round trip as a null member instead of
  // vanishing like an unset optional. The ControlProjection case below checks the same for a
  // single value.
  b.projections["s"] = baseline(1, R"({"t":null})");
  const ControlFrame kControl[] = {
      {ControlBaselineFrame{b}},
      {ControlQueue{"s", b.queues["s"]}},
      {ControlJobs{"s", {SessionJob{"j", "s", SessionJobStatus::kFailed, "l", std::nullopt}}}},
      {ControlProjection{"s", "title", json::Value(), 3}},
  };
  // Control frames are read back without a stream id, so together with the loop above both forms
  // of the text are parsed.
  for (const ControlFrame& f : kControl) {
    const std::string text = frame_text(f, std::nullopt);
    auto back = parse_record_text<ControlFrame>(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message;
    EXPECT_EQ(*back, f) << text;
  }
  // An event must carry an object as its data; an unknown frame type is
  // refused by name.
  EXPECT_FALSE(parse_record_text<SessionFollowFrame>(
      R"({"type":"event","event":{"type":"turn-start","seq":1,"time":1,"data":[]}})"));
  auto unknown = parse_record_text<SessionFollowFrame>(R"({"type":"bogus"})");
  ASSERT_FALSE(unknown);
  // Only the offending type name is searched for, so the rest of the message may be reworded
  // freely.
  EXPECT_NE(unknown.error().message.find("bogus"), std::string::npos) << unknown.error().message;
}

// The stream id goes in last and wins over a member of that name; a frame
// that is not an object is written as it is.
TEST(MuxFrames, FrameText) {
  // Both objects are given out of order and come back sorted at both depths, and the string "x" is
  // replaced by the number 5.
  EXPECT_EQ(mux_frame_text(object_of(R"({"stream_id":"x","b":{"d":1,"c":2}})"), 5),
            R"({"b":{"c":2,"d":1},"stream_id":5})");
  // Without a stream id the frame's own member is left alone; nullopt means "add nothing", not
  // "remove it".
  EXPECT_EQ(mux_frame_text(object_of(R"({"stream_id":"x"})"), std::nullopt), R"({"stream_id":"x"})");
  // An array has no members to hold the id, so the 5 is dropped without an error.
  EXPECT_EQ(mux_frame_text(object_of("[1]"), 5), "[1]");
  // A null payload inside an event is written as the empty object.
  EXPECT_EQ(frame_text(SessionFollowFrame{SessionEventRecord{
                           SessionEvent{SessionEventType::kTurnEnd, 1, 2, json::Value(), {}, {}, {}},
                           std::nullopt}},
                       std::nullopt),
            R"({"event":{"data":{},"seq":1,"time":2,"type":"turn-end"},"type":"event"})");
}

}  // namespace
}  // namespace brelm::protocol
