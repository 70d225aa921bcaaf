// The fold of turns, steps and messages: instants, step timings, finish
// reasons, triggers, characters, injected context and the session's root.
#include <gtest/gtest.h>

#include <functional>

#include "derive/test_log.h"
#include "trace/test_support.h"

namespace brelm::trace::conversation_test {
namespace {

using derive::test::LogBuilder;
using namespace test;  // NOLINT
using std::nullopt;
namespace src = protocol::source;

// Puts a bare message at a place in the log. The tests pass step 0 for a prompt that comes before
// the turn's first step, and that is the only step at which a message here ever decides a trigger.
sl::Message in_turn(uint64_t turn, uint64_t step, protocol::Message m) {
  return sl::Message{turn, step, std::move(m)};
}

// Works on its own copy, so a fixture can be wrapped in place. The id does two jobs in these
// tests: its presence marks a request made by a user, and when it equals the id of an earlier
// QueuePush it ties the message to that queued prompt.
protocol::Message with_rpc(protocol::Message m, std::string rpc_id) {
  m.rpc_id = std::move(rpc_id);
  return m;
}

// An assistant message whose only block is reasoning, so that its text can be told apart from
// response text in the counts.
protocol::Message reasoning(std::string text) {
  return protocol::Message::create(
      protocol::Role::kAssistant,
      {protocol::message::ContentBlock{protocol::message::ReasoningData{std::move(text), nullopt, nullopt, nullopt}}});
}

// An argument given as nullopt leaves its field unset in the record, which is how the cases below
// log a session without a root.
sl::SessionInit init_origin(std::optional<sl::SessionOrigin> origin, std::optional<uint32_t> depth,
                            std::optional<std::string> parent, std::optional<std::string> root) {
  sl::SessionInit i;
  i.origin = origin;
  i.delegation_depth = depth;
  i.parent_session = std::move(parent);
  i.root_session = std::move(root);
  return i;
}

// One id in two spellings. Logs are fed the upper-case form and the model is expected to hold the
// lower-case one, so a fold that copied the logged text through would fail.
const char* const kUuid = "67E55044-10B1-426F-9247-BB680E5FE0C8";
const char* const kUuidText = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// A record carries whole seconds in `at` and, optionally, milliseconds in `ts_ms`. The millisecond
// value wins when present; otherwise the seconds are multiplied by 1000, so 86,400 becomes
// 86,400,000.
TEST(FoldConversation, InstantOfARecord) {
  sl::LogEntry e{7, sl::TurnStart{1}, 86'400, nullopt, false};
  EXPECT_EQ(reduce(e).at_ms, 86'400'000);  // whole seconds, as the log keeps `at`
  e.ts_ms = 86'400'999;
  EXPECT_EQ(reduce(e).at_ms, 86'400'999);
  e.ts_ms.reset();
  // A tenth of the range times 1000 is about a hundred times too large for int64_t, so the
  // conversion has to stop at the limit. The same holds at the negative end below.
  e.at = std::numeric_limits<int64_t>::max() / 10;  // saturates, never wraps
  EXPECT_EQ(reduce(e).at_ms, std::numeric_limits<int64_t>::max());
  e.at = std::numeric_limits<int64_t>::min() / 10;
  EXPECT_EQ(reduce(e).at_ms, std::numeric_limits<int64_t>::min());
}

// Each case pairs a function that writes a log with one that checks the model folded from it.
// Times are offsets from kT0, so an expected duration is the difference between two offsets.
TEST(FoldConversation, Steps) {
  const LogCase kCases[] = {
      {"a first token without its own time uses the record's; a stream end always its own",
       [](LogBuilder& b) {
         b.add(sl::StepStart{1, 1}, kT0 + 1000);
         // No time inside the record, so its own instant counts: 1300 - 1000 gives the 300 ms
         // expected below.
         b.add(sl::FirstToken{1, 1, nullopt}, kT0 + 1300);
         // The time inside the record, 400, is used and not the record's 5000. It lies before the
         // step's start at 1000, and the result of -600 is kept negative, not clamped to 0.
         b.add(sl::StreamEnd{1, 1, kT0 + 400, 25}, kT0 + 5000);
       },
       [](const BehaviorModel& m) {
         const LlmStep s = events_of<LlmStep>(m).at(0);
         EXPECT_EQ(s.time_to_first_token_ms, 300);
         EXPECT_EQ(s.duration_ms, -600);
         EXPECT_EQ(s.server_tool_stall_ms, 25u);
         EXPECT_FALSE(s.still_running);
       }},
      {"step_end after stream_end keeps the stream's duration and sets the reason",
       [](LogBuilder& b) {
         b.add(sl::StepStart{1, 1}, kT0);
         b.add(sl::StreamEnd{1, 1, kT0 + 700, 0}, kT0 + 800);
         // Were the step's end to set the duration, it would be 900. The stream's 700 has to
         // survive while the reason is still taken from this record.
         b.add(sl::StepEnd{1, 1, true, "end_turn"}, kT0 + 900);
       },
       [](const BehaviorModel& m) {
         const LlmStep s = events_of<LlmStep>(m).at(0);
         EXPECT_EQ(s.duration_ms, 700);
         EXPECT_EQ(s.finish_reason, "end_turn");
       }},
      {"stream_end after step_end replaces the duration",
       [](LogBuilder& b) {
         b.add(sl::StepStart{1, 1}, kT0);
         // Here the step's end comes first. Together with the case above this fixes the rule that
         // the stream's end decides the duration in either order.
         b.add(sl::StepEnd{1, 1, nullopt, "stop"}, kT0 + 900);
         b.add(sl::StreamEnd{1, 1, kT0 + 700, 0}, kT0 + 950);
       },
       [](const BehaviorModel& m) { EXPECT_EQ(events_of<LlmStep>(m).at(0).duration_ms, 700); }},
      {"a finish reason that is no identifier is dropped, replacing the earlier one",
       [](LogBuilder& b) {
         b.add(sl::StepStart{1, 1});
         b.add(sl::StepEnd{1, 1, nullopt, "end_turn"});
         // The capital letter is all that differs from the accepted "end_turn". The later record
         // still replaces the earlier reason, so the step ends with none and does not keep a stale
         // one.
         b.add(sl::StepEnd{1, 1, nullopt, "End_turn"});
         b.add(sl::StepStart{1, 2});
         b.add(sl::StepEnd{1, 2, nullopt, "stop!"});
         b.add(sl::StepStart{1, 3});
         // A control: the underscore is accepted, so the two empty reasons before it come from the
         // capital and the exclamation mark.
         b.add(sl::StepEnd{1, 3, nullopt, "tool_use"});
       },
       [](const BehaviorModel& m) {
         const auto steps = events_of<LlmStep>(m);
         EXPECT_EQ(steps[0].finish_reason, nullopt);
         EXPECT_EQ(steps[1].finish_reason, nullopt);
         EXPECT_EQ(steps[2].finish_reason, "tool_use");
       }},
      {"the second first_token wins; retries count and add their delays",
       [](LogBuilder& b) {
         b.add(sl::StepStart{2, 1}, kT0);
         b.add(sl::FirstToken{2, 1, kT0 + 100});
         // Both first tokens carry their own time, and the later one overwrites: 250, not 100.
         b.add(sl::FirstToken{2, 1, kT0 + 250});
         b.add(sl::LlmRetry{2, 1, "p", "r", config::RetryMode::kNormal, 1, 3, 1500, "f"});
         b.add(sl::LlmRetry{2, 1, "p", "r", config::RetryMode::kAlways, 2, 3, 500, "f"});
         // Step 9 was never started, so this retry is dropped. It must neither add to step 1's
         // count of 2 and delay of 1500 + 500, nor create a step event of its own.
         b.add(sl::LlmRetry{2, 9, "p", "r", config::RetryMode::kAlways, 2, 3, 500, "f"});
       },
       [](const BehaviorModel& m) {
         const LlmStep s = events_of<LlmStep>(m).at(0);
         EXPECT_EQ(s.time_to_first_token_ms, 250);
         EXPECT_EQ(s.retry_count, 2u);
         EXPECT_EQ(s.retry_delay_ms, 2000u);
         EXPECT_TRUE(s.still_running);
         EXPECT_EQ(events_of<LlmStep>(m).size(), 1u);
       }},
      {"a restarted step gets a second event, which takes the later updates",
       [](LogBuilder& b) {
         b.add(sl::StepStart{1, 1}, kT0);
         // Same turn and step number as the line before. The earlier event stays open and stops
         // receiving updates, so the stream's end at 50 goes to this one: 50 - 10 = 40.
         b.add(sl::StepStart{1, 1}, kT0 + 10);
         b.add(sl::StreamEnd{1, 1, kT0 + 50, 0}, kT0 + 50);
         // Closes what is still streaming, which is the first event only: 60 - 0 = 60. The second
         // already has its duration and keeps it.
         b.add(sl::TurnEnd{1, "completed"}, kT0 + 60);
       },
       [](const BehaviorModel& m) {
         const auto steps = events_of<LlmStep>(m);
         ASSERT_EQ(steps.size(), 2u);
         EXPECT_EQ(steps[0].duration_ms, 60);  // closed by the turn's end
         EXPECT_EQ(steps[1].duration_ms, 40);
         // Counts starts, not distinct step numbers.
         EXPECT_EQ(turn(m, 1)->llm_step_count, 2u);
       }},
      {"a turn's end closes its streaming steps and running calls; other turns keep theirs",
       [](LogBuilder& b) {
         b.add(sl::TurnStart{1}, kT0);
         b.add(sl::StepStart{1, 1}, kT0 + 100);
         b.add(tool_call(1, 1, "c1", "read"), kT0 + 200);
         // Belongs to turn 2, which has no TurnStart in this log. It must stay open when turn 1
         // ends, and its result at 1200 then gives 1200 - 300 = 900.
         b.add(tool_call(2, 1, "c2", "read"), kT0 + 300);
         // Closes the step at 1000 - 100 = 900 and call c1 at 1000 - 200 = 800, the latter as a
         // failure with the code "interrupted".
         b.add(sl::TurnEnd{1, "cancelled"}, kT0 + 1000);
         // If this result were still applied, c1 would last 900 and would not have failed.
         b.add(tool_result("c1", "{}"), kT0 + 1100);  // too late: closed by the end
         b.add(tool_result("c2", "{}"), kT0 + 1200);
       },
       [](const BehaviorModel& m) {
         const auto uses = events_of<ToolUse>(m);
         EXPECT_EQ(uses[0].error_code, "interrupted");
         EXPECT_TRUE(uses[0].failed);
         EXPECT_EQ(uses[0].duration_ms, 800);
         EXPECT_EQ(uses[1].duration_ms, 900);
         EXPECT_FALSE(uses[1].failed);
         EXPECT_EQ(events_of<LlmStep>(m).at(0).duration_ms, 900);
         const trace::TurnEnd end = events_of<trace::TurnEnd>(m).at(0);
         EXPECT_EQ(end.started_at, kT0);
         EXPECT_EQ(end.duration_ms, 1000);
         EXPECT_EQ(end.turn_outcome, "cancelled");
       }},
  };
  // The checks above run only through this call; the table by itself does nothing.
  run_log_cases(kCases);
}

// Covers how a turn comes to exist, what its start and end record, and how its first deciding
// message sets the trigger. Several cases give times that run backwards, because the order of the
// records, not their clock, drives the fold.
TEST(FoldConversation, TurnsAndTriggers) {
  const LogCase kCases[] = {
      {"a step of a turn never started makes the turn, without a start",
       [](LogBuilder& b) { b.add(sl::StepStart{7, 1}); },
       [](const BehaviorModel& m) {
         // The step alone creates the turn. The missing start stays nullopt and is not filled in
         // from the step's time.
         ASSERT_EQ(m.turns.size(), 1u);
         EXPECT_EQ(m.turns[0].turn_number, 7u);
         EXPECT_EQ(m.turns[0].started_at, nullopt);
         EXPECT_EQ(m.turns[0].llm_step_count, 1u);
       }},
      {"an end without a start lasts 0; a reason that is no identifier is not kept",
       [](LogBuilder& b) {
         b.add(sl::TurnEnd{4, "completed"});
         // The second end clears the outcome on the turn, since its text is not an identifier, yet
         // both ends remain as events, each with its own outcome.
         b.add(sl::TurnEnd{4, "Failed: disk full"});
       },
       [](const BehaviorModel& m) {
         EXPECT_EQ(turn(m, 4)->duration_ms, 0);
         EXPECT_EQ(turn(m, 4)->turn_outcome, nullopt);
         const auto ends = events_of<trace::TurnEnd>(m);
         EXPECT_EQ(ends[0].turn_outcome, "completed");
         EXPECT_EQ(ends[1].turn_outcome, nullopt);
       }},
      {"a start copies the current model, effort and API; a repeated start overwrites",
       [](LogBuilder& b) {
         b.add(sl::ModelSelection{{"openai", "gpt-x", "high"}, 1000,
                                  config::LlmApi::kOpenAiResponses});
         b.add(sl::TurnStart{1}, kT0 + 5000);
         // An empty model name with no effort and no API. Turn 1's second start copies this state
         // over "gpt-x" and "high", leaving all three empty.
         b.add(sl::ModelSelection{{"openai", "", std::nullopt}, nullopt, nullopt});
         b.add(sl::TurnStart{1}, kT0 + 9000);
         b.add(sl::TurnStart{2}, kT0 + 9500);
       },
       [](const BehaviorModel& m) {
         EXPECT_EQ(turn(m, 1)->started_at, kT0 + 9000);
         EXPECT_EQ(turn(m, 1)->llm_model, nullopt);
         EXPECT_EQ(turn(m, 1)->reasoning_effort, nullopt);
         EXPECT_EQ(turn(m, 1)->llm_api, nullopt);
         // The session differs from the turn here: an empty name does not displace the last model
         // really used.
         EXPECT_EQ(m.session.llm_model_last_used, "gpt-x");
       }},
      {"a plain first message of a fresh session decides nothing; later ones cannot",
       [](LogBuilder& b) {
         b.add(sl::TurnStart{1});
         // No request id and no source, so no trigger is named, but the decision is spent: the
         // message after it has an id and still cannot make the turn the user's.
         b.add(in_turn(1, 0, derive::test::user("hi")));
         b.add(in_turn(1, 0, with_rpc(derive::test::user("again"), "r1")));
       },
       [](const BehaviorModel& m) { EXPECT_EQ(turn(m, 1)->triggered_by, nullopt); }},
      {"a time-context message leaves the trigger open for the prompt after it",
       [](LogBuilder& b) {
         b.add(sl::TurnStart{1});
         // In contrast to a plain first message, this source does not use up the decision, so the
         // next prompt can still be recognised as the user's.
         b.add(in_turn(1, 0, derive::test::with_source(derive::test::user("t"), src::TimeContext{})));
         b.add(in_turn(1, 0, with_rpc(derive::test::user("do"), "r1")));
       },
       [](const BehaviorModel& m) { EXPECT_EQ(turn(m, 1)->triggered_by, "user"); }},
      {"a prompt queued in turn 3 and delivered in turn 5 after 3 ended was dequeued",
       [](LogBuilder& b) {
         b.add(sl::TurnStart{3}, kT0);
         // Turn 3 is open at this point, and the fold ties the queued prompt to it. That turn must
         // have ended before the prompt is delivered for it to count as dequeued.
         b.add(sl::QueuePush{"q1", {}}, kT0 + 1000);
         b.add(sl::TurnEnd{3, "completed"}, kT0 + 2000);
         b.add(sl::TurnStart{5}, kT0 + 4500);
         // The wait runs up to the start of turn 5, not to this message: 4500 - 1000 = 3500, where
         // the message's own time would give 3600.
         b.add(in_turn(5, 0, with_rpc(derive::test::user("next"), "q1")), kT0 + 4600);
       },
       [](const BehaviorModel& m) {
         EXPECT_EQ(turn(m, 5)->triggered_by, "queued_prompt");
         const auto dq = events_of<Dequeued>(m);
         ASSERT_EQ(dq.size(), 1u);
         EXPECT_EQ(dq[0].turn, 5u);
         EXPECT_EQ(dq[0].queued_at, kT0 + 1000);
         EXPECT_EQ(dq[0].waited_ms, 3500u);
       }},
      {"delivered while its turn still runs, it is the user's",
       [](LogBuilder& b) {
         b.add(sl::TurnStart{3}, kT0);
         b.add(sl::QueuePush{"q1", {}}, kT0 + 1000);
         // Turn 3 has no end in this log, so the matching id alone is not enough to report the
         // prompt as dequeued.
         b.add(sl::TurnStart{5}, kT0 + 500);
         b.add(in_turn(5, 0, with_rpc(derive::test::user("next"), "q1")));
       },
       [](const BehaviorModel& m) {
         EXPECT_EQ(turn(m, 5)->triggered_by, "user");
         EXPECT_TRUE(events_of<Dequeued>(m).empty());
       }},
      {"queued with no turn open, a prompt is never dequeued; a wait before its queueing counts 0",
       [](LogBuilder& b) {
         // No turn is open yet, so there is none whose end could release the prompt. Had it been
         // reported, its wait would be 10 and the check on the first Dequeued event would fail.
         b.add(sl::QueuePush{"q0", {}}, kT0);
         b.add(sl::TurnStart{1}, kT0 + 10);
         b.add(in_turn(1, 0, with_rpc(derive::test::user("a"), "q0")));
         b.add(sl::QueuePush{"q1", {}}, kT0 + 9000);
         b.add(sl::TurnEnd{1, "completed"}, kT0 + 9100);
         // The clock steps back: 200 - 9000 is negative, and the wait is held at 0.
         b.add(sl::TurnStart{2}, kT0 + 200);
         b.add(in_turn(2, 0, with_rpc(derive::test::user("b"), "q1")));
       },
       [](const BehaviorModel& m) {
         EXPECT_EQ(turn(m, 1)->triggered_by, "user");
         EXPECT_EQ(turn(m, 2)->triggered_by, "queued_prompt");
         EXPECT_EQ(events_of<Dequeued>(m).at(0).waited_ms, 0u);
       }},
      {"in a subagent session the parent speaks without a request id",
       [](LogBuilder& b) {
         // The origin changes how a message is read. Without a request id it comes from the parent
         // agent; with one, a user is talking to the subagent directly.
         b.add(init_origin(sl::SessionOrigin::kSubagent, 1, nullopt, nullopt));
         b.add(sl::TurnStart{1});
         b.add(in_turn(1, 0, derive::test::user("task")));
         b.add(sl::TurnStart{2});
         b.add(in_turn(2, 0, with_rpc(derive::test::user("more"), "r")));
       },
       [](const BehaviorModel& m) {
         EXPECT_EQ(turn(m, 1)->triggered_by, "parent_agent");
         EXPECT_EQ(turn(m, 2)->triggered_by, "user_to_subagent");
       }},
      {"sources that begin a turn name their trigger",
       [](LogBuilder& b) {
         const src::MessageSource sources[] = {src::Goal{"g", 1, 2}, src::JobNotice{"j"},
                                               src::AgentMessage{"s"}, src::SubagentSettled{"c"}};
         uint64_t t = 0;
         for (const auto& source : sources) {
           // Turns are numbered from 1 in the order of the array, which the expected triggers
           // below rely on.
           b.add(sl::TurnStart{++t});
           b.add(in_turn(t, 0, derive::test::with_source(derive::test::user("x"), source)));
         }
         b.add(sl::TurnStart{9});
         // Turn 9 shows the two conditions apart: a user message at step 1 and an assistant
         // message at step 0 each fail one of them, so the turn is left without a trigger.
         b.add(in_turn(9, 1, derive::test::user("not at step 0")));
         b.add(in_turn(9, 0, derive::test::assistant("not the user")));
       },
       [](const BehaviorModel& m) {
         EXPECT_EQ(turn(m, 1)->triggered_by, "goal_continuation");
         EXPECT_EQ(turn(m, 2)->triggered_by, "job_notice");
         EXPECT_EQ(turn(m, 3)->triggered_by, "agent_message");
         EXPECT_EQ(turn(m, 4)->triggered_by, "subagent_settled");
         EXPECT_EQ(turn(m, 9)->triggered_by, nullopt);
       }},
      {"a message of a turn never started decides nothing and makes no start",
       [](LogBuilder& b) { b.add(in_turn(3, 0, with_rpc(derive::test::user("x"), "r"))); },
       [](const BehaviorModel& m) {
         // The user's text does create turn 3, so the lookup finds it, but the request id that
         // would normally make it the user's has no effect without a TurnStart.
         EXPECT_EQ(turn(m, 3)->triggered_by, nullopt);
         EXPECT_EQ(turn(m, 3)->started_at, nullopt);
       }},
  };
  run_log_cases(kCases);
}

// Covers where message text is counted, which messages are treated as injected context, and what
// the session takes from messages and from its init record.
TEST(FoldConversation, MessagesAndSession) {
  const LogCase kCases[] = {
      {"text counts where its step and role say; a user's text makes its turn",
       [](LogBuilder& b) {
         b.add(in_turn(1, 1, derive::test::assistant("héllo")));  // no step_start: nowhere
         // The last four bytes encode one character, so this counts 3 and not 6.
         b.add(in_turn(2, 0, derive::test::user("ab\xf0\x9f\x98\x80")));
         b.add(sl::StepStart{2, 1});
         b.add(in_turn(2, 1, derive::test::assistant("four")));
         b.add(in_turn(2, 1, reasoning("think")));
         // User text goes to the turn's input even inside a step, adding 8 to the 3 above and
         // nothing to the step's response.
         b.add(in_turn(2, 1, derive::test::user("mid-step")));
         b.add(in_turn(5, 1, reasoning("r")));  // no step, no turn
         // A user message with no blocks has no text to count and so makes no turn 6.
         b.add(in_turn(6, 0, protocol::Message::create(protocol::Role::kUser, {})));
       },
       [](const BehaviorModel& m) {
         ASSERT_EQ(m.turns.size(), 1u);  // an assistant's text makes no turn
         EXPECT_EQ(turn(m, 2)->input_message_chars, 3u + 8u);
         const LlmStep s = events_of<LlmStep>(m).at(0);
         EXPECT_EQ(s.response_text_chars, 4u);
         EXPECT_EQ(s.reasoning_text_chars, 5u);
       }},
      {"a message with a source is injected context, counted nowhere else",
       [](LogBuilder& b) {
         b.add(sl::StepStart{1, 2});
         b.add(in_turn(1, 2, derive::test::with_source(derive::test::user("ctx"),
                                                       src::SubagentSettled{kUuid})),
               kT0 + 7000);
         // "agent-1" is not a UUID, so the kind of context is kept but no related session is
         // named.
         b.add(in_turn(1, 2, derive::test::with_source(derive::test::user("m"),
                                                       src::AgentMessage{"agent-1"})));
         // The source decides, not the role: an assistant message with one is injected context as
         // well.
         b.add(in_turn(1, 0, derive::test::with_source(derive::test::assistant("rc"),
                                                       src::RuntimeContext{"snapshot", "s"})));
       },
       [](const BehaviorModel& m) {
         const auto injected = events_of<ContextInjection>(m);
         ASSERT_EQ(injected.size(), 3u);
         // The related session is given in lower case, and the final 3 is the length of "ctx", not
         // the text itself.
         EXPECT_EQ(injected[0], (ContextInjection{1, 2, kT0 + 7000, "subagent-settled",
                                                  std::string(kUuidText), 3}));
         EXPECT_EQ(injected[1].context_kind, "agent-message");
         EXPECT_EQ(injected[1].related_session_id, nullopt);
         EXPECT_EQ(injected[2].context_kind, "runtime-context");
         EXPECT_EQ(events_of<LlmStep>(m).at(0).response_text_chars, 0u);
         EXPECT_EQ(turn(m, 1)->input_message_chars, 0u);
       }},
      {"messages name the model and provider; empty ones and paths do not stand",
       [](LogBuilder& b) {
         protocol::Message a = derive::test::assistant("x");
         a.model = "claude-x";
         a.provider = "anthropic";
         b.add(a);
         protocol::Message c = derive::test::assistant("y");
         c.model = "";
         // The two fields treat a bad value differently. The empty model leaves "claude-x"
         // standing, while the path replaces "anthropic" with "other", so no part of the path is
         // kept.
         c.provider = "/srv/PIIMARK-0/llama";
         b.add(c);
       },
       [](const BehaviorModel& m) {
         EXPECT_EQ(m.session.llm_model_last_used, "claude-x");
         EXPECT_EQ(m.session.llm_provider, "other");
       }},
      {"a child of depth 1 is rooted at its parent when no root is logged",
       [](LogBuilder& b) {
         // At depth 1 the parent has no parent of its own, so it can serve as the root.
         b.add(init_origin(sl::SessionOrigin::kSubagent, 1, kUuid, nullopt));
       },
       [](const BehaviorModel& m) {
         EXPECT_EQ(m.session.parent_session_id, kUuidText);
         EXPECT_EQ(m.session.root_session_id, kUuidText);
       }},
      {"at depth 2 it is not",
       [](LogBuilder& b) {
         // Here the parent is itself a child, so the root is some other session that this log does
         // not name, and it stays unset.
         b.add(init_origin(sl::SessionOrigin::kSubagent, 2, kUuid, nullopt));
       },
       [](const BehaviorModel& m) { EXPECT_EQ(m.session.root_session_id, nullopt); }},
  };
  run_log_cases(kCases);
}

// With no records, the session id passed by the caller is the only thing that may differ from a
// default model.
TEST(FoldConversation, EmptyLog) {
  const base::Uuid id = *base::parse_uuid(kUuid);
  const BehaviorModel m = fold(std::span<const FoldRecord>(), id);
  BehaviorModel want;
  want.session.session_id = id;
  EXPECT_EQ(m, want);
}

}  // namespace
}  // namespace brelm::trace::conversation_test
